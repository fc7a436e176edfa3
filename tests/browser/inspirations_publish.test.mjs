// Publishing to the community from the browser, against the real workbench and a fake web
// service that records what arrives: an inspiration card is published from its detail (sign-in
// asked first, the price checked in the form, the card then shown as published and synced); a
// direct-prompt work becomes a card of the library made from its run and is published as that
// card; a skill work's pictures and local references go out as WebP made in the browser, at
// most 1024 pixels on the longer side. Light, dark and 800 px wide.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { startWorkbench, stopWorkbench, apiCall, waitView, watchErrors, artifactsDir, sleep, pngBytes } from "./harness.mjs";

// Pictures larger than the 1024-pixel limit, so that a WebP that arrives small was made so.
const gradient = (w, h, tint) => pngBytes(w, h, (x, y) => [tint, Math.round((x / w) * 255), Math.round((y / h) * 255)]);

function listen(handler) {
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const send = (status, obj) => { res.writeHead(status, { "Content-Type": "application/json" }); res.end(JSON.stringify(obj)); };
      handler(req, Buffer.concat(chunks).toString("utf8"), send);
    });
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({ server, url: `http://127.0.0.1:${server.address().port}` })));
}

// What reached the web service, by path.
const arrived = new Map();
const bodies = (p) => arrived.get(p) || [];

function startFakeSite() {
  let cards = 0, works = 0;
  return listen((req, body, send) => {
    const url = req.url.split("?")[0];
    if (url === "/api/auth/device") return send(200, { deviceCode: "dev", userCode: "ABCD-1234", verificationUrl: "/device", interval: 1, expiresIn: 120 });
    if (url === "/api/auth/device/token") return send(200, { token: "tok-p", user: { id: 9, username: "lin" } });
    if (req.headers.authorization !== "Bearer tok-p") return send(401, { code: "login_required", message: "请先登录" });
    if (url === "/api/auth/me") return send(200, { id: 9, username: "lin", level: 1 });
    if (req.method === "POST") {
      let parsed = null;
      try { parsed = JSON.parse(body); } catch { parsed = body; }
      arrived.set(url, [...bodies(url), parsed]);
    }
    if (url === "/api/inspirations" && req.method === "POST") {
      cards++;
      return send(200, { id: `i${cards}`, url: `/inspirations/i${cards}` });
    }
    if (/^\/api\/inspirations\/[^/]+\/(update|pricing)$/.test(url)) return send(200, { ok: true });
    if (url === "/api/v1/me/generations" && req.method === "POST") {
      works++;
      return send(200, { workId: `w${works}`, url: `https://site.example/works/w${works}` });
    }
    if (url === "/api/media/resolve-refs") return send(200, { results: [] });
    send(404, { code: "not_found", message: "not found" });
  });
}

function startFakeProvider() {
  let n = 0;
  return listen((req, body, send) => {
    if (req.url.endsWith("/models")) return send(200, { object: "list", data: [{ id: "fake-image", object: "model" }] });
    if (req.url.endsWith("/images/generations") || req.url.endsWith("/images/edits")) {
      n++;
      return send(200, { created: 1, data: [{ b64_json: gradient(1500, 1000, (n * 70) % 256).toString("base64") }] });
    }
    send(404, { error: { message: "not found" } });
  });
}

// The size a WebP file states in its header (lossy, lossless and extended forms).
function webpSize(buf) {
  assert.equal(buf.toString("ascii", 0, 4), "RIFF");
  assert.equal(buf.toString("ascii", 8, 12), "WEBP");
  const kind = buf.toString("ascii", 12, 16);
  if (kind === "VP8X") return [1 + buf.readUIntLE(24, 3), 1 + buf.readUIntLE(27, 3)];
  if (kind === "VP8L") {
    const b = buf.readUInt32LE(21);
    return [1 + (b & 0x3fff), 1 + ((b >>> 14) & 0x3fff)];
  }
  if (kind === "VP8 ") return [buf.readUInt16LE(26) & 0x3fff, buf.readUInt16LE(28) & 0x3fff];
  throw new Error("not a WebP: " + kind);
}

// The size of a picture as a browser decodes it.
function decodedSize(page, dataUrl) {
  return page.evaluate(async (u) => {
    const img = new Image();
    img.src = u;
    await img.decode();
    return [img.naturalWidth, img.naturalHeight];
  }, dataUrl);
}

// A WebP data URL made in the browser from a picture larger than 1024 pixels (the server would
// have sent a JPEG): it decodes, to the size its header states, want ([w, h]); answers its bytes.
async function assertBrowserWebP(page, dataUrl, want, what) {
  assert.equal(typeof dataUrl, "string", what);
  assert.ok(dataUrl.startsWith("data:image/webp;base64,"), `${what}: ${dataUrl.slice(0, 40)}`);
  const bytes = Buffer.from(dataUrl.slice(dataUrl.indexOf(",") + 1), "base64");
  const [w, h] = await decodedSize(page, dataUrl);
  assert.ok(Math.max(w, h) <= 1024, `${what}: ${w} × ${h}`);
  assert.deepEqual([w, h], want, what);
  assert.deepEqual(webpSize(bytes), want, `${what}: the header`);
  return bytes;
}

const sha256 = (b) => crypto.createHash("sha256").update(b).digest("hex");

let srv, browser, token, site, provider, refPath;

before(async () => {
  site = await startFakeSite();
  provider = await startFakeProvider();
  ({ srv, browser, token } = await startWorkbench({ settings: { siteBase: site.url } }));
  const saved = await apiCall(srv.url, token, "POST", "/api/providers", {
    id: "fake", name: "测试接口", kind: "openai", purpose: "image", baseUrl: provider.url + "/v1", enabled: true,
    models: [{ id: "fake-image", label: "测试图像模型", kind: "image", canRefImage: true }], apiKey: "sk-test-key",
  });
  assert.equal(saved.status, 200, JSON.stringify(saved.data));
  // A reference picture of the user's, inside the data root.
  refPath = path.join(srv.home, "data", "refs", "my-ref.png");
  fs.mkdirSync(path.dirname(refPath), { recursive: true });
  fs.writeFileSync(refPath, gradient(1000, 1500, 30));
});
after(async () => {
  await stopWorkbench();
  if (site) site.server.close();
  if (provider) provider.server.close();
});

async function signIn() {
  if ((await apiCall(srv.url, token, "GET", "/api/account")).data?.loggedIn) return;
  await apiCall(srv.url, token, "POST", "/api/account/login");
  for (const end = Date.now() + 30000; Date.now() < end;) {
    const r = await apiCall(srv.url, token, "GET", "/api/account/login?check=1");
    if (r.data && r.data.status === "ok") return;
    await sleep(100);
  }
  throw new Error("sign-in did not complete");
}

async function generate(theme, { direct = false } = {}) {
  const body = { modelRef: "fake:fake-image", confirmed: true, title: theme, originalRequest: theme, refs: [refPath] };
  if (direct) Object.assign(body, { directPrompt: true, items: [{ prompt: theme }] });
  else {
    const style = (await apiCall(srv.url, token, "GET", "/api/resources/styles")).data.items[0].number;
    Object.assign(body, { items: [{ theme, style, ratio: "3:2" }], recipe: { styleIds: [style], ratio: "3:2", colors: [], tones: [] } });
  }
  const r = await apiCall(srv.url, token, "POST", "/api/generate", body);
  assert.equal(r.status, 200, JSON.stringify(r.data));
  const runId = (r.data.run && r.data.run.id) || r.data.runId || r.data.id;
  for (const end = Date.now() + 120000; Date.now() < end;) {
    const w = await apiCall(srv.url, token, "GET", `/api/works/${encodeURIComponent(runId)}`);
    if (w.status === 200 && ["done", "failed", "partial"].includes(w.data.status)) {
      assert.equal(w.data.status, "done", JSON.stringify(w.data));
      return w.data;
    }
    await sleep(100);
  }
  throw new Error("run did not end");
}

// A work's detail with its 发布到社区 form open.
async function openShareForm(run, width) {
  const ctx = await browser.newContext({ viewport: { width, height: 900 } });
  const page = await ctx.newPage();
  const errors = watchErrors(page);
  await page.goto(srv.url + "/#works?id=" + encodeURIComponent(run.id));
  await waitView(page, "works");
  await page.click("#ws-open");
  await page.waitForSelector("#ws-form");
  return { ctx, page, errors };
}

async function shoot(page, name) {
  await page.waitForFunction(() => [...document.images].every((i) => i.complete), null, { timeout: 5000 }).catch(() => {});
  await page.screenshot({ path: path.join(artifactsDir(), name) });
}

async function noSideScroll(page) {
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  assert.ok(overflow <= 1, `the page scrolls sideways by ${overflow}px`);
}

test("an inspiration card is published from its detail, shown as published and synced", async () => {
  const made = await apiCall(srv.url, token, "POST", "/api/inspirations", {
    title: "雨夜霓虹", prompt: "neon street at night, rain, reflections", notes: "原始备注",
    imageDataUrl: "data:image/png;base64," + gradient(1500, 1000, 200).toString("base64"),
  });
  assert.equal(made.status, 200, JSON.stringify(made.data));
  const id = made.data.item.id;

  const ctx = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await ctx.newPage();
  const errors = watchErrors(page);
  await page.goto(srv.url + "/#inspirations");
  await waitView(page, "inspirations");
  await page.click(`.insp-card[data-id="${id}"] .insp-open`);
  await page.waitForSelector("#insp-d-publish-open");

  // Signed out: the sign-in comes first, no form.
  await page.click("#insp-d-publish-open");
  await page.waitForSelector("#insp-d-login");
  assert.equal(await page.locator("#insp-p-form").count(), 0);
  await shoot(page, "insp-publish-signin.png");
  await page.locator("#insp-d-login button", { hasText: "取消" }).click();
  await signIn();
  await page.click("#insp-d-publish-open");
  await page.waitForSelector("#insp-p-form");
  assert.equal(await page.inputValue("#insp-p-prompt"), "neon street at night, rain, reflections");

  // The form refuses what the service would: a price outside 1–20, a source that is no address.
  await page.fill("#insp-p-title", "霓虹街头的雨夜");
  await page.fill("#insp-p-notes", "35mm 镜头更好");
  await page.fill("#insp-p-tags", "夜景，#霓虹, 街拍");
  for (const [price, source, message] of [
    ["21", "", /解锁积分须为 1~20 之间的整数/],
    ["0", "", /解锁积分须为 1~20 之间的整数/],
    ["2.5", "", /解锁积分须为 1~20 之间的整数/],
    ["5", "x.com/lin/status/1", /原文地址须是以 http:\/\/ 或 https:\/\/ 开头的网址/],
  ]) {
    await page.fill("#insp-p-price", price);
    await page.fill("#insp-p-source", source);
    // The cases before left a refusal that may read the same: each one must put its own there.
    await page.evaluate(() => { document.querySelector("#insp-p-error").textContent = ""; });
    await page.click("#insp-p-send");
    await page.waitForFunction((re) => new RegExp(re).test(document.querySelector("#insp-p-error").textContent), message.source);
  }
  assert.equal(bodies("/api/inspirations").length, 0, "nothing was sent for a refused form");
  await shoot(page, "insp-publish-form-error.png");

  await page.fill("#insp-p-source", "https://x.com/lin/status/1");
  await page.click("#insp-p-send");
  await page.waitForSelector("#insp-d-published");
  assert.match(await page.textContent("#insp-d-published"), /已发布到社区灵感库.*5 积分解锁/);
  const sent = bodies("/api/inspirations");
  assert.equal(sent.length, 1);
  const card = sent[0];
  assert.equal(card.title, "霓虹街头的雨夜");
  assert.equal(card.prompt, "neon street at night, rain, reflections");
  assert.equal(card.notes, "35mm 镜头更好");
  assert.equal(card.price, 5);
  assert.deepEqual(card.tags, ["夜景", "#霓虹", "街拍"]);
  assert.equal(card.sourceUrl, "https://x.com/lin/status/1");
  assert.equal(card.sourceRunId, undefined, "a card without a run names none");
  const bytes = await assertBrowserWebP(page, card.imageUrl, [1024, 682], "the card's picture");
  assert.equal(card.imageSha256, sha256(bytes));

  // The card on the wall says so, and the stored card knows its community copy.
  await page.waitForSelector(`.insp-card[data-id="${id}"][data-published="true"]`);
  const stored = (await apiCall(srv.url, token, "GET", "/api/inspirations?sync=0")).data.items.find((x) => x.id === id);
  assert.equal(stored.publishedId, "i1");
  assert.equal(stored.publishedUrl, site.url + "/inspirations/i1");
  assert.equal(stored.publishedPrice, 5);
  await shoot(page, "insp-published-light.png");

  // Its edits are pushed to the copy: the card's own sync and the library's.
  await page.click("#insp-d-sync");
  await page.waitForFunction(() => [...document.querySelectorAll(".toast")].some((t) => /已同步 1 条到社区/.test(t.textContent)));
  assert.equal(bodies("/api/inspirations/i1/update").length, 1);
  assert.equal(bodies("/api/inspirations/i1/update")[0].title, "霓虹街头的雨夜");

  // A changed price on a published card goes to the service as a price change, not a new card.
  await page.click("#insp-d-edit");
  await page.waitForSelector("#insp-p-form");
  assert.equal(await page.inputValue("#insp-p-price"), "5");
  await page.fill("#insp-p-price", "8");
  await page.click("#insp-p-send");
  await page.waitForFunction(() => /8 积分解锁/.test(document.querySelector("#insp-d-published")?.textContent || ""));
  assert.deepEqual(bodies("/api/inspirations/i1/pricing"), [{ price: 8 }]);
  assert.equal(bodies("/api/inspirations").length, 1, "never a second card");

  await page.keyboard.press("Escape");
  await page.waitForSelector("#insp-sync-published:not([hidden])");
  await page.click("#insp-sync-published");
  for (let i = 0; i < 600 && bodies("/api/inspirations/i1/update").length < 3; i++) await sleep(50);
  assert.equal(bodies("/api/inspirations/i1/update").length, 3, "the library's sync pushed the card too");

  await shoot(page, "insp-wall-published-light.png");
  assert.deepEqual(errors, []);
  await ctx.close();

  // Dark, and 800 px wide.
  await apiCall(srv.url, token, "PATCH", "/api/settings", { theme: "dark" });
  try {
    const dark = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    const p2 = await dark.newPage();
    const errors2 = watchErrors(p2);
    await p2.goto(srv.url + "/#inspirations");
    await waitView(p2, "inspirations");
    await p2.waitForFunction(() => document.documentElement.dataset.theme === "dark");
    await p2.click(`.insp-card[data-id="${id}"] .insp-open`);
    await p2.waitForSelector("#insp-d-published");
    await p2.locator("#insp-d-published").scrollIntoViewIfNeeded();
    await shoot(p2, "insp-published-dark.png");
    await p2.click("#insp-d-edit");
    await p2.waitForSelector("#insp-p-form");
    await p2.fill("#insp-p-price", "30");
    await p2.click("#insp-p-send");
    await p2.waitForFunction(() => /解锁积分须为/.test(document.querySelector("#insp-p-error").textContent));
    await shoot(p2, "insp-publish-form-dark.png");
    await p2.setViewportSize({ width: 800, height: 900 });
    await shoot(p2, "insp-publish-form-800.png");
    await noSideScroll(p2);
    await p2.keyboard.press("Escape");
    await p2.setViewportSize({ width: 800, height: 900 });
    await shoot(p2, "insp-wall-published-800.png");
    await noSideScroll(p2);
    assert.deepEqual(errors2, []);
    await dark.close();
  } finally {
    await apiCall(srv.url, token, "PATCH", "/api/settings", { theme: "light" });
  }
});

test("a direct-prompt work is published as a card made from its run", async () => {
  await signIn();
  const run = await generate("一只在月光下打盹的狐狸", { direct: true });
  const { ctx, page, errors } = await openShareForm(run, 1280);
  // The card's form, not the work's: a prompt and a free 1–20 price.
  assert.equal(await page.inputValue("#ws-prompt"), "一只在月光下打盹的狐狸");
  await page.fill("#ws-price", "25");
  await page.click("#ws-send");
  await page.waitForFunction(() => /解锁积分须为 1~20/.test(document.querySelector("#ws-error").textContent));
  const before = bodies("/api/inspirations").length;
  await page.fill("#ws-price", "3");
  await page.fill("#ws-title", "月光狐狸");
  await page.fill("#ws-tags", "狐狸");
  await shoot(page, "works-direct-publish-form.png");
  await page.click("#ws-send");
  await page.waitForSelector("#ws-published");
  assert.match(await page.textContent("#ws-published"), /已发布到社区灵感库/);

  const sent = bodies("/api/inspirations");
  assert.equal(sent.length, before + 1);
  const card = sent.at(-1);
  assert.equal(card.title, "月光狐狸");
  assert.equal(card.price, 3);
  assert.deepEqual(card.tags, ["狐狸"]);
  assert.equal(card.sourceRunId.length, 36, "the card names the run's work key");
  await assertBrowserWebP(page, card.imageUrl, [1024, 682], "the cover");
  assert.equal(card.images.length, 1);
  await assertBrowserWebP(page, card.images[0], [1024, 682], "the shown picture");
  assert.equal(card.refSpecs.length, 1);
  assert.equal(card.refSpecs[0].source, "upload");
  await assertBrowserWebP(page, card.refSpecs[0].dataUrl, [682, 1024], "the reference");
  assert.equal(bodies("/api/v1/me/generations").length, 0, "no work was published");

  // The library holds the card, made from the run; the run is published as a card.
  const items = (await apiCall(srv.url, token, "GET", "/api/inspirations?sync=0")).data.items.filter((x) => x.runId === run.id);
  assert.equal(items.length, 1);
  assert.ok(items[0].publishedId);
  assert.equal(items[0].imagePath, run.images[0].path);
  const after = (await apiCall(srv.url, token, "GET", `/api/works/${encodeURIComponent(run.id)}`)).data;
  assert.equal(after.publishedInspirationId, items[0].publishedId);
  await shoot(page, "works-direct-published.png");
  assert.deepEqual(errors, []);
  await ctx.close();
});

test("a skill work's pictures and local references go out as WebP made in the browser", async () => {
  await signIn();
  const run = await generate("山间的小木屋");
  const { ctx, page, errors } = await openShareForm(run, 800);
  assert.equal(await page.locator("#ws-prompt").count(), 0, "the work's own form");
  await page.selectOption("#ws-price", "3");
  await shoot(page, "works-skill-publish-800.png");
  await noSideScroll(page);
  await page.click("#ws-send");
  await page.waitForSelector("#ws-published");
  const sent = bodies("/api/v1/me/generations");
  assert.equal(sent.length, 1);
  assert.equal(sent[0].images.length, 1);
  const bytes = await assertBrowserWebP(page, sent[0].images[0].dataUrl, [1024, 682], "the work's picture");
  assert.equal(sent[0].images[0].sha256, sha256(bytes));
  assert.match(sent[0].images[0].name, /\.webp$/);
  assert.equal(sent[0].refSpecs.length, 1);
  assert.equal(sent[0].refSpecs[0].source, "upload");
  assert.equal(sent[0].refSpecs[0].rawSha256, sha256(fs.readFileSync(refPath)), "the digest of the file as stored");
  await assertBrowserWebP(page, sent[0].refSpecs[0].dataUrl, [682, 1024], "the reference");

  // A card of the library made from this work is not offered as a second publication.
  const made = await apiCall(srv.url, token, "POST", "/api/inspirations", {
    title: "木屋", prompt: "山间的小木屋", imagePath: run.images[0].path, runId: run.id, autoShareSkip: true,
  });
  assert.equal(made.status, 200, JSON.stringify(made.data));
  await page.keyboard.press("Escape");
  await page.evaluate(() => { location.hash = "#inspirations"; });
  await waitView(page, "inspirations");
  await page.click(`.insp-card[data-id="${made.data.item.id}"] .insp-open`);
  await page.waitForSelector("#insp-d-run-work");
  assert.equal(await page.locator("#insp-d-publish-open").count(), 0);
  assert.deepEqual(errors, []);
  await ctx.close();
});
