// Galleries against the real workbench: the gallery view's "图库" tab lists the galleries, a
// built-in gallery of the pack is opened, searched and one of its pictures is taken into the
// studio as a reference; a second one is picked in the studio's gallery picker; the generation
// sends both pictures to a fake OpenAI-style provider. Then a pack is installed from a gallery
// market served by a local fake, its pictures are seen and it is removed again. Screenshots in
// light, dark and narrow.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import path from "node:path";
import zlib from "node:zlib";
import { startWorkbench, stopWorkbench, apiCall, waitView, watchErrors, artifactsDir, sleep, nextRun, runDone, pngBytes as harnessPng } from "./harness.mjs";

// A tiny valid PNG (1×1) answered for every picture request.
const PNG_B64 = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

// A real PNG (a colour gradient, hue by index) for the market's pictures.
function gradientPNG(hue, w = 64, h = 80) {
  return harnessPng(w, h, (x, y) => [(hue * 80 + x * 2) % 256, 120 + Math.round((y / h) * 100), 200 - hue * 40]);
}

// Records every request with its raw body; /images/generations and /images/edits answer a picture.
function startFakeProvider() {
  const seen = [];
  const server = http.createServer((req, res) => {
    const parts = [];
    req.on("data", (c) => parts.push(c));
    req.on("end", () => {
      const body = Buffer.concat(parts);
      seen.push({ method: req.method, path: req.url, type: req.headers["content-type"] || "", body });
      const send = (status, obj) => { res.writeHead(status, { "Content-Type": "application/json" }); res.end(JSON.stringify(obj)); };
      if (req.method === "GET" && req.url.endsWith("/models")) return send(200, { object: "list", data: [{ id: "fake-image" }] });
      if (req.method === "POST" && (req.url.endsWith("/images/generations") || req.url.endsWith("/images/edits"))) {
        return send(200, { created: 1, data: [{ b64_json: PNG_B64 }] });
      }
      send(404, { error: { message: "not found" } });
    });
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({ server, seen, url: `http://127.0.0.1:${server.address().port}` })));
}

// A ZIP archive with stored (uncompressed) entries: [name, bytes] pairs in order.
function zipOf(entries) {
  const locals = [], centrals = [];
  let offset = 0;
  for (const [name, data] of entries) {
    const n = Buffer.from(name), body = Buffer.from(data), crc = zlib.crc32(body) >>> 0;
    const head = Buffer.alloc(30);
    head.writeUInt32LE(0x04034b50, 0); head.writeUInt16LE(20, 4); head.writeUInt16LE(0x21, 12);
    head.writeUInt32LE(crc, 14); head.writeUInt32LE(body.length, 18); head.writeUInt32LE(body.length, 22);
    head.writeUInt16LE(n.length, 26);
    const cen = Buffer.alloc(46);
    cen.writeUInt32LE(0x02014b50, 0); cen.writeUInt16LE(20, 4); cen.writeUInt16LE(20, 6); cen.writeUInt16LE(0x21, 14);
    cen.writeUInt32LE(crc, 16); cen.writeUInt32LE(body.length, 20); cen.writeUInt32LE(body.length, 24);
    cen.writeUInt16LE(n.length, 28); cen.writeUInt32LE(offset, 42);
    locals.push(head, n, body);
    centrals.push(cen, n);
    offset += head.length + n.length + body.length;
  }
  const cd = Buffer.concat(centrals), end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0); end.writeUInt16LE(entries.length, 8); end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(cd.length, 12); end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, cd, end]);
}

// A ZIP pack that carries its pictures: gallery.json inside a folder, two costume pictures.
const ZIP_PACK = zipOf([
  ["costumes/gallery.json", JSON.stringify({ id: "test-costumes", name: "测试服装", items: [
    { id: "coat", name: "长风衣", promptZh: "长风衣穿搭", image: "img/coat.png" },
    { id: "dress", name: "连衣裙", promptZh: "连衣裙穿搭", image: "img\\dress.png" },
  ] })],
  ["costumes/img/coat.png", gradientPNG(2)],
  ["costumes/img/dress.png", gradientPNG(3)],
]);

// A gallery market: index.json, one JSON pack whose pictures are relative to the pack file, and
// the pictures themselves, and one ZIP pack with its pictures inside. The JSON pack is answered
// once `gate` opens (open unless a test holds it), so that the download shows its progress.
function startFakeMarket() {
  const seen = [];
  const fake = { gate: Promise.resolve() };
  const server = http.createServer((req, res) => {
    seen.push(req.url);
    const base = `http://127.0.0.1:${server.address().port}`;
    if (req.url === "/index.json") {
      res.writeHead(200, { "Content-Type": "application/json" });
      return res.end(JSON.stringify({ format: 1, title: { zh: "本机测试市场" }, galleries: [{
        id: "test-poses", name: "测试姿态", version: "1.0.0", description: "三张姿态参考", categories: ["pose"],
        source: { type: "json", url: `${base}/packs/test-poses.json` },
      }, {
        id: "test-costumes", name: "测试服装", version: "1.0.0", description: "压缩包里的两张服装参考", categories: ["costume"],
        source: { url: `${base}/packs/test-costumes.ZIP` },
      }] }));
    }
    if (req.url === "/packs/test-costumes.ZIP") {
      res.writeHead(200, { "Content-Type": "application/octet-stream" });
      return res.end(ZIP_PACK);
    }
    if (req.url === "/packs/test-poses.json") {
      return fake.gate.then(() => {
        res.writeHead(200, { "Content-Type": "application/json" });
        res.end(JSON.stringify({ name: "测试姿态", promptRole: "pose", items: ["站立", "坐姿", "奔跑"].map((name, i) => ({
          id: `pose-${i + 1}`, name, promptZh: `${name}的人物姿态`, remoteImage: `img/pose-${i + 1}.png`,
        })) }));
      });
    }
    const pic = /^\/packs\/img\/pose-(\d)\.png$/.exec(req.url);
    if (pic) {
      res.writeHead(200, { "Content-Type": "image/png" });
      return res.end(gradientPNG(Number(pic[1])));
    }
    res.writeHead(404);
    res.end();
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(Object.assign(fake, { server, seen, url: `http://127.0.0.1:${server.address().port}` }))));
}

let srv, browser, token, out, provider, market;

before(async () => {
  provider = await startFakeProvider();
  market = await startFakeMarket();
  // Test builds let the workbench download from 127.0.0.1, where the fake market listens.
  // The official markets point at a closed loopback port, so that no listing leaves the machine.
  const closed = (id, name) => [{ id, name, url: "http://127.0.0.1:9/index.json", official: true, enabled: true }];
  ({ srv, browser, token } = await startWorkbench({
    env: { VELMORA_TEST_LOOPBACK_DOWNLOADS: "1" },
    settings: {
      galleryMarkets: closed("velmora-galleries-official", "Velmora官方图库市场"),
      skillMarkets: closed("velmora-skills-official", "Velmora官方 Skills 市场"),
    },
  }));
  out = artifactsDir();
  const saved = await apiCall(srv.url, token, "POST", "/api/providers", {
    id: "fake", name: "测试接口", kind: "openai", purpose: "image", baseUrl: provider.url + "/v1", enabled: true,
    models: [{ id: "fake-image", label: "测试图像模型", kind: "image", canRefImage: true }], apiKey: "sk-test-key",
  });
  assert.equal(saved.status, 200, JSON.stringify(saved.data));
});
after(async () => {
  // A workbench that ended on its own says why.
  if (srv && (srv.proc.exitCode !== null || srv.proc.signalCode !== null)) console.log(srv.output().slice(-6000));
  await stopWorkbench();
  if (provider) provider.server.close();
  if (market) market.server.close();
});

async function open(hash, { scheme = "light", width = 1280, height = 860 } = {}) {
  const ctx = await browser.newContext({ viewport: { width, height }, colorScheme: scheme });
  const page = await ctx.newPage();
  const errors = watchErrors(page);
  await page.goto(srv.url + hash);
  return { ctx, page, errors };
}

async function shoot(page, name) {
  await page.waitForFunction(() => [...document.images].every((i) => i.complete), null, { timeout: 5000 }).catch(() => {});
  await sleep(250);
  await page.screenshot({ path: path.join(out, name) });
}

// The bytes of a gallery picture as the workbench serves it.
async function pictureBytes(kind, id) {
  const res = await fetch(`${srv.url}/api/galleries/${encodeURIComponent(kind)}/items/${encodeURIComponent(id)}/image`, { headers: { "X-Velmora-Token": token } });
  assert.equal(res.status, 200);
  return Buffer.from(await res.arrayBuffer());
}

test("galleries: browse a built-in gallery, take pictures as references and generate with them", async () => {
  const list = await apiCall(srv.url, token, "GET", "/api/galleries");
  assert.equal(list.status, 200, JSON.stringify(list.data));
  const ids = list.data.galleries.map((g) => g.id);
  assert.deepEqual(ids.slice(0, 5), ["styles", "layouts", "colors", "tones", "assets"]);
  const characters = list.data.galleries.find((g) => g.id === "characters");
  const props = list.data.galleries.find((g) => g.id === "props");
  assert.ok(characters && characters.count > 0 && props && props.count > 0, "the built-in pack has characters and props");

  const { ctx, page, errors } = await open("/#atlas");
  await waitView(page, "atlas");
  await page.click("#tab-galleries");
  await page.waitForSelector('.gal-card[data-gallery="characters"]');
  assert.match(await page.textContent("#atlas-count"), new RegExp(`共 ${ids.length} 个图库`));
  await shoot(page, "galleries-list.png");

  // Searching the list narrows it down; opening a gallery pages its items.
  await page.fill("#atlas-search", "角色");
  await page.waitForFunction(() => document.querySelectorAll(".gal-card").length === 1);
  await page.click('.gal-card[data-gallery="characters"]');
  await page.waitForSelector(".gal-item");
  assert.equal(await page.inputValue("#atlas-search"), "");
  assert.match(await page.textContent("#atlas-count"), new RegExp(`共 ${characters.count} 项`));
  const shown = await page.$$eval(".gal-item", (els) => els.length);
  assert.equal(shown, Math.min(60, characters.count));
  const firstImg = await page.getAttribute(".gal-item img", "src");
  assert.match(firstImg, /^\/api\/galleries\/characters\/items\/[^?]+\/image$/);
  await page.waitForFunction(() => { const i = document.querySelector(".gal-item img"); return i && i.complete && i.naturalWidth > 0; });
  await shoot(page, "galleries-characters.png");

  const page1 = await apiCall(srv.url, token, "GET", "/api/galleries/characters/items?limit=1");
  const item = page1.data.items[0];
  await page.fill("#atlas-search", item.name);
  await page.waitForFunction((id) => document.querySelector(".gal-item") && [...document.querySelectorAll(".gal-item")].some((b) => b.dataset.id === id), item.id);
  await page.click(`.gal-item[data-id="${item.id}"]`);
  const dialog = page.locator("dialog.gal-dialog");
  await dialog.waitFor();
  assert.match(await dialog.textContent(), new RegExp(item.name));
  await shoot(page, "galleries-item.png");
  await dialog.getByRole("button", { name: "用作参考图生图" }).click();

  // The studio holds the reference among its reference pictures, with their look; the galleries
  // tab of the one reference picker adds a prop.
  await waitView(page, "create");
  const chip = `#st-refs .ref-item[data-kind="characters"][data-id="${item.id}"]`;
  await page.waitForSelector(chip);
  await page.waitForFunction((sel) => { const i = document.querySelector(`${sel} img`); return i && i.complete && i.naturalWidth > 0; }, chip);
  const box = await page.locator(chip).boundingBox();
  assert.ok(box.width >= 60 && box.width <= 90, `the gallery picture is a tile like the others (${box.width}px)`);
  await page.click("#st-ref-add");
  await page.click("dialog[open].ref-dialog #ref-tab-gallery");
  await page.waitForSelector(".ref-dialog .gal-pick-g");
  assert.equal(await page.$$eval('.gal-pick-g[data-gallery="styles"]', (e) => e.length), 0, "styles are chosen with their own picker");
  await page.click('.gal-pick-g[data-gallery="props"]');
  await page.waitForSelector(".ref-dialog .gal-pick-grid .st-pick-item");
  await shoot(page, "galleries-picker.png");
  const propId = await page.getAttribute(".gal-pick-grid .st-pick-item", "data-id");
  await page.click(".gal-pick-grid .st-pick-item");
  await page.waitForSelector("dialog[open].ref-dialog", { state: "detached" });
  await page.waitForSelector(`#st-refs .ref-item[data-kind="props"][data-id="${propId}"]`);
  // The same picture is not taken twice: the galleries tab shows it as chosen.
  await page.click("#st-ref-add");
  await page.click("dialog[open].ref-dialog #ref-tab-gallery");
  await page.click('.ref-dialog .gal-pick-g[data-gallery="props"]');
  await page.waitForSelector(`.ref-dialog .gal-pick-grid .st-pick-item[data-id="${propId}"][disabled]`);
  await page.keyboard.press("Escape");
  await page.waitForSelector("dialog[open].ref-dialog", { state: "detached" });
  assert.equal(await page.locator("#st-refs .ref-item").count(), 2);

  // A style is still chosen with its picker; the run sends both pictures to the provider.
  await page.waitForSelector('#st-model option[value="fake:fake-image"]', { state: "attached" });
  await page.selectOption("#st-model", "fake:fake-image");
  const styles = await apiCall(srv.url, token, "GET", "/api/resources/styles");
  const style = styles.data.items[0].number;
  await page.click("#st-style");
  await page.fill(".st-pick-search", style);
  await page.click(`.st-pick-item[data-code="${style}"]`);
  await page.waitForSelector(".st-pick-dialog", { state: "detached" });
  await page.fill("#st-theme", "森林里的野餐");
  await shoot(page, "galleries-studio-refs.png");
  const sent = page.waitForRequest((r) => r.url().endsWith("/api/generate") && r.method() === "POST");
  const made = nextRun(page);
  await page.click("#st-go");
  const body = JSON.parse((await sent).postData());
  assert.deepEqual(body.galleryRefs, [{ kind: "characters", id: item.id }, { kind: "props", id: propId }]);
  const runId = await made;
  await runDone(page, runId);

  const edits = provider.seen.filter((r) => r.path.endsWith("/images/edits"));
  assert.equal(edits.length, 1, "a run with references goes to the edit endpoint");
  assert.match(edits[0].type, /^multipart\/form-data/);
  for (const [kind, id] of [["characters", item.id], ["props", propId]]) {
    const bytes = await pictureBytes(kind, id);
    assert.ok(edits[0].body.indexOf(bytes) >= 0, `the ${kind} picture reaches the provider`);
  }
  // The run keeps where its references came from.
  const run = await apiCall(srv.url, token, "GET", `/api/works/${runId}`);
  const refs = (run.data.run || run.data).meta?.refs || JSON.parse((run.data.run || run.data).meta || "{}").refs || [];
  if (refs.length) assert.equal(refs[0].source, "gallery");
  assert.deepEqual(errors, []);
  await ctx.close();
});

test("galleries: the tab in dark theme and in a narrow window", async () => {
  for (const [scheme, width, name] of [["dark", 1280, "galleries-dark.png"], ["light", 420, "galleries-narrow.png"]]) {
    await apiCall(srv.url, token, "PATCH", "/api/settings", { theme: scheme });
    const { ctx, page, errors } = await open("/#atlas?tab=galleries", { scheme, width, height: 900 });
    await page.waitForFunction((t) => document.documentElement.dataset.theme === t, scheme);
    await waitView(page, "atlas");
    if ((await page.getAttribute("#tab-galleries", "aria-selected")) !== "true") await page.click("#tab-galleries");
    await page.waitForSelector('.gal-card[data-gallery="styles"]');
    await page.click('.gal-card[data-gallery="styles"]');
    await page.waitForSelector(".gal-item img");
    await page.waitForSelector("#gal-back");
    // Nothing spills out of the page sideways.
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    assert.ok(overflow <= 1, `no sideways scroll (${overflow}px)`);
    await shoot(page, name);
    await page.click("#gal-back");
    await page.waitForSelector('.gal-card[data-gallery="styles"] .gal-cover img');
    if (scheme === "dark") await shoot(page, "galleries-list-dark.png");
    // The studio's reference picker with its galleries tab.
    await page.goto(srv.url + "/#create");
    await waitView(page, "create");
    await page.click("#st-ref-add");
    await page.click("dialog[open].ref-dialog #ref-tab-gallery");
    await page.waitForSelector(".ref-dialog .gal-pick-grid .st-pick-item img");
    const wide = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    assert.ok(wide <= 1, `no sideways scroll with the picker open (${wide}px)`);
    await shoot(page, name.replace("galleries-", "galleries-picker-"));
    assert.deepEqual(errors, []);
    await ctx.close();
  }
});

test("gallery market: subscribe a market, install a pack, see its pictures, remove it", async () => {
  const { ctx, page, errors } = await open("/#plugins");
  await waitView(page, "plugins");
  await page.waitForSelector("#plugins-gallery-market #gallery-market-body:not([aria-busy])");
  await page.click("#gallery-market-add");
  await page.fill("#gallery-market-url", market.url + "/index.json");
  await page.click(".dialog .btn-primary");
  const row = page.locator('[data-gallery-id="test-poses"]');
  await row.waitFor();
  assert.match(await row.textContent(), /测试姿态/);
  assert.match(await page.textContent("#plugins-gallery-market .market-sources"), /本机测试市场/);
  const install = row.locator('[data-gallery-install="test-poses"]');
  // While the pack downloads the button says so and a progress bar runs.
  let release;
  market.gate = new Promise((r) => { release = r; });
  try {
    await install.click();
    await page.waitForSelector('[data-gallery-id="test-poses"] progress.gm-progress', { timeout: 60000 });
    await shoot(page, "gallery-market-installing.png");
  } finally {
    release();
    market.gate = Promise.resolve();
  }
  await page.waitForFunction(() => document.querySelector('[data-gallery-install="test-poses"]')?.textContent === "已安装", null, { timeout: 60000 });
  await shoot(page, "gallery-market.png");

  // The gallery view shows the new pack; its pictures come from the market once, then from the cache.
  await page.click('.nav-item[data-view="atlas"]');
  await waitView(page, "atlas");
  await page.click("#tab-galleries");
  await page.waitForSelector('.gal-card[data-gallery="test-poses"]');
  await page.click('.gal-card[data-gallery="test-poses"]');
  await page.waitForFunction(() => [...document.querySelectorAll(".gal-item img")].length === 3 &&
    [...document.querySelectorAll(".gal-item img")].every((i) => i.complete && i.naturalWidth > 0));
  await shoot(page, "gallery-market-pack.png");
  assert.equal(market.seen.filter((u) => u === "/packs/img/pose-1.png").length, 1);

  await page.click("#gal-remove");
  await page.locator("dialog").getByRole("button", { name: "移除" }).click();
  await page.waitForSelector('.gal-card[data-gallery="styles"]');
  assert.equal(await page.$$eval('.gal-card[data-gallery="test-poses"]', (e) => e.length), 0);
  const after = await apiCall(srv.url, token, "GET", "/api/galleries/test-poses/items");
  assert.equal(after.status, 404);

  // 图库市场 in the gallery view opens the plugins page at its gallery market, not at its top.
  await page.click("#gal-market");
  await waitView(page, "plugins");
  await page.waitForFunction(() => {
    const r = document.querySelector("#plugins-gallery-market")?.getBoundingClientRect();
    return r && r.top > -5 && r.top < 150;
  });
  assert.deepEqual(errors, []);
  await ctx.close();
});

test("gallery market: a ZIP pack brings its pictures along, also in dark theme and a narrow window", async () => {
  const { ctx, page, errors } = await open("/#plugins");
  await waitView(page, "plugins");
  await page.waitForSelector("#plugins-gallery-market #gallery-market-body:not([aria-busy])");
  // The market was subscribed by the test before; subscribe it when this test runs alone.
  if (!(await page.$('[data-gallery-id="test-costumes"]'))) {
    await page.click("#gallery-market-add");
    await page.fill("#gallery-market-url", market.url + "/index.json");
    await page.click(".dialog .btn-primary");
  }
  const row = page.locator('[data-gallery-id="test-costumes"]');
  await row.waitFor();
  await row.locator('[data-gallery-install="test-costumes"]').click();
  await page.waitForFunction(() => document.querySelector('[data-gallery-install="test-costumes"]')?.textContent === "已安装", null, { timeout: 60000 });
  assert.match(await row.textContent(), /2 项/);
  await ctx.close();

  const seenBefore = market.seen.length;
  for (const [scheme, width, name] of [["light", 1280, "gallery-market-zip.png"], ["dark", 1280, "gallery-market-zip-dark.png"], ["light", 420, "gallery-market-zip-narrow.png"]]) {
    await apiCall(srv.url, token, "PATCH", "/api/settings", { theme: scheme });
    const v = await open("/#atlas?tab=galleries", { scheme, width, height: 900 });
    await v.page.waitForFunction((t) => document.documentElement.dataset.theme === t, scheme);
    await waitView(v.page, "atlas");
    if ((await v.page.getAttribute("#tab-galleries", "aria-selected")) !== "true") await v.page.click("#tab-galleries");
    await v.page.waitForSelector('.gal-card[data-gallery="test-costumes"]');
    await v.page.click('.gal-card[data-gallery="test-costumes"]');
    await v.page.waitForFunction(() => [...document.querySelectorAll(".gal-item img")].length === 2 &&
      [...document.querySelectorAll(".gal-item img")].every((i) => i.complete && i.naturalWidth > 0));
    const overflow = await v.page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    assert.ok(overflow <= 1, `no sideways scroll (${overflow}px)`);
    await shoot(v.page, name);
    assert.deepEqual(v.errors, []);
    await v.ctx.close();
  }
  // The pictures came out of the archive, not from the market.
  assert.equal(market.seen.length, seenBefore);
  const bytes = await pictureBytes("test-costumes", "dress");
  assert.ok(bytes.equals(gradientPNG(3)), "the picture is the one packed in the archive");
  const removed = await apiCall(srv.url, token, "POST", "/api/galleries/packs/test-costumes/uninstall", {});
  assert.equal(removed.status, 200, JSON.stringify(removed.data));
  assert.equal((await apiCall(srv.url, token, "GET", "/api/galleries/test-costumes/items")).status, 404);
  assert.deepEqual(errors, []);
});

// Every toast the page shows, kept after it fades.
async function recordToasts(page) {
  await page.addInitScript(() => {
    window.__toasts = [];
    new MutationObserver((ms) => {
      for (const m of ms) for (const n of m.addedNodes) if (n.classList && n.classList.contains("toast")) window.__toasts.push(n.textContent);
    }).observe(document, { childList: true, subtree: true });
  });
}

test("gallery view: own styles have their own filter; a pack check that cannot run says so", async () => {
  await apiCall(srv.url, token, "PATCH", "/api/settings", { theme: "light" });
  const saved = await apiCall(srv.url, token, "POST", "/api/mine/style", { name: "雨夜霓虹", traits: "湿润路面的霓虹倒影，冷紫与品红" });
  assert.equal(saved.status, 200, JSON.stringify(saved.data));
  const all = await apiCall(srv.url, token, "GET", "/api/resources/styles");
  assert.ok(all.data.items.length > 1, "the pack's styles are listed too");

  const ctx = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  const page = await ctx.newPage();
  const errors = watchErrors(page);
  await recordToasts(page);
  await page.goto(srv.url + "/#atlas?tab=styles");
  await waitView(page, "atlas");
  await page.waitForFunction((n) => document.querySelector("#atlas-count")?.textContent === `共 ${n} 项`, all.data.items.length);

  const asked = page.waitForRequest((r) => r.url().includes("/api/resources/styles?") && new URL(r.url()).searchParams.get("source") === "mine");
  await page.locator(".filters .chip-btn", { hasText: /^我的$/ }).click();
  await asked;
  await page.waitForFunction(() => document.querySelector("#atlas-count")?.textContent === "共 1 项");
  const card = page.locator("#atlas-grid .res-card");
  assert.equal(await card.count(), 1);
  assert.match(await card.innerText(), /雨夜霓虹/);
  assert.equal(await page.getAttribute('.filters .chip-btn[aria-pressed="true"]', "aria-pressed"), "true");
  assert.equal((await page.textContent('.filters .chip-btn[aria-pressed="true"]')).trim(), "我的");
  await shoot(page, "atlas-styles-mine.png");

  // Back to every style, and a group chip drops the source filter again.
  await page.locator(".filters .chip-btn", { hasText: /^全部$/ }).click();
  await page.waitForFunction((n) => document.querySelector("#atlas-count")?.textContent === `共 ${n} 项`, all.data.items.length);

  // This build carries no update source: the check says it could not run, not that all is current.
  await page.click("#tab-galleries");
  await page.waitForSelector("#gal-pack-update");
  const checked = page.waitForResponse((r) => r.url().endsWith("/api/update/check"));
  await page.click("#gal-pack-update");
  assert.equal((await checked).status(), 200);
  await page.waitForFunction(() => window.__toasts.some((t) => t.startsWith("未能检查资源包更新")));
  const toasts = await page.evaluate(() => window.__toasts);
  assert.ok(toasts.includes("未能检查资源包更新：此版本未配置更新源"), JSON.stringify(toasts));
  assert.ok(!toasts.some((t) => t.includes("已是最新")), JSON.stringify(toasts));
  await page.waitForFunction(() => document.querySelector("#gal-pack-update").textContent === "检查资源包更新" && !document.querySelector("#gal-pack-update").disabled);
  assert.equal(await page.getAttribute("#gal-pack-update", "title"), "此版本未配置更新源");
  assert.deepEqual(errors, []);
  await ctx.close();
});

test("galleries: a built-in gallery has the name of its tab, and its card shows no code word", async () => {
  const { ctx, page, errors } = await open("/#atlas?tab=galleries", { width: 1440, height: 900 });
  await waitView(page, "atlas");
  if ((await page.getAttribute("#tab-galleries", "aria-selected")) !== "true") await page.click("#tab-galleries");
  await page.waitForSelector('.gal-card[data-gallery="tones"]');
  const list = (await apiCall(srv.url, token, "GET", "/api/galleries")).data.galleries;
  for (const id of ["styles", "layouts", "colors", "tones"]) {
    const g = list.find((x) => x.id === id);
    assert.ok(g && g.builtin, id);
    const card = page.locator(`.gal-card[data-gallery="${id}"]`);
    assert.equal(await page.$eval(`#tab-${id}`, (b) => b.firstChild.textContent), g.name, `tab and card of ${id}`);  // the count follows the label
    assert.equal(await card.locator(".res-title").textContent(), g.name);
    assert.equal(await card.locator(".res-meta code").count(), 0, `no raw id on ${id}`);
    assert.equal(await card.locator(".res-meta").textContent(), g.nameEn);
  }
  await shoot(page, "galleries-builtin-names.png");
  assert.deepEqual(errors, []);
  await ctx.close();
});
