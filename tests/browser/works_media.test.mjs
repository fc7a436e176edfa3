// Pictures and errors as a user meets them offline: the built-in pack's pictures come from the
// pack folder (the web service is a closed port here), the works' large view steps, zooms and
// downloads, the detail lists what a run was made with, "复制" and "打开位置" work in a browser
// tab, and a provider that cannot be reached is told once in words, the raw text in "详情".
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import path from "node:path";
import { startWorkbench, stopWorkbench, apiCall, waitView, openPage, pngBytes, artifactsDir, sleep } from "./harness.mjs";

// A real PNG whose red channel tells one generated picture from another.
function tintedPng(w, h, tint) {
  return pngBytes(w, h, (x, y) => [tint, Math.round((x / w) * 255), Math.round((y / h) * 255)]);
}

// An OpenAI-style image provider; each picture has its own tint so that stepping shows a change.
function startFakeProvider() {
  let n = 0;
  const server = http.createServer((req, res) => {
    req.resume();
    req.on("end", () => {
      const send = (status, obj) => { res.writeHead(status, { "Content-Type": "application/json" }); res.end(JSON.stringify(obj)); };
      if (req.url.endsWith("/models")) return send(200, { object: "list", data: [{ id: "fake-image", object: "model" }] });
      if (req.url.endsWith("/images/generations")) {
        n++;
        return send(200, { created: 1, data: [{ b64_json: tintedPng(96, 128, (n * 90) % 256).toString("base64") }] });
      }
      send(404, { error: { message: "not found" } });
    });
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({ server, url: `http://127.0.0.1:${server.address().port}` })));
}

function closedPort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, "127.0.0.1", () => { const p = s.address().port; s.close(() => resolve(p)); });
  });
}

let srv, browser, token, out, provider;

before(async () => {
  provider = await startFakeProvider();
  ({ srv, browser, token } = await startWorkbench());
  out = artifactsDir();
  const down = await closedPort();
  for (const [id, base] of [["fake", provider.url + "/v1"], ["down", `http://127.0.0.1:${down}/v1`]]) {
    const saved = await apiCall(srv.url, token, "POST", "/api/providers", {
      id, name: id === "fake" ? "测试接口" : "离线接口", kind: "openai", purpose: "image", baseUrl: base, enabled: true,
      models: [{ id: "fake-image", label: "测试图像模型", kind: "image" }], apiKey: "sk-test-key",
    });
    assert.equal(saved.status, 200, JSON.stringify(saved.data));
  }
});
after(async () => {
  await stopWorkbench();
  if (provider) provider.server.close();
});

const open = (hash) =>
  openPage(hash, { context: { acceptDownloads: true, permissions: ["clipboard-read", "clipboard-write"] } });

async function shoot(page, name) {
  await page.waitForFunction(() => [...document.images].every((i) => i.complete), null, { timeout: 5000 }).catch(() => {});
  await sleep(250);
  await page.screenshot({ path: path.join(out, name) });
}

async function generate(modelRef, theme, count) {
  const styles = await apiCall(srv.url, token, "GET", "/api/resources/styles");
  const style = styles.data.items[0].number;
  const r = await apiCall(srv.url, token, "POST", "/api/generate", {
    modelRef, confirmed: true, title: theme, originalRequest: theme,
    items: Array.from({ length: count }, () => ({ theme, style, ratio: "3:4" })),
    recipe: { styleIds: [style], ratio: "3:4", colors: [], tones: [] },
  });
  assert.equal(r.status, 200, JSON.stringify(r.data));
  const runId = (r.data.run && r.data.run.id) || r.data.runId || r.data.id;
  assert.ok(runId, JSON.stringify(r.data));
  for (const end = Date.now() + 120000; Date.now() < end;) {
    const w = await apiCall(srv.url, token, "GET", `/api/works/${encodeURIComponent(runId)}`);
    if (w.status === 200 && ["done", "failed", "partial"].includes(w.data.status)) return { run: w.data, style };
    await sleep(100);
  }
  throw new Error("run did not end");
}

test("offline: the built-in pack's pictures come from the pack folder, in the picker and from /files/pack", async () => {
  const { ctx, page, errors } = await open("/#create");
  await waitView(page, "create");
  await page.click("#st-style");
  await page.waitForSelector(".st-pick-dialog .st-pick-item img");
  // Every visible tile shows its picture, though the service cannot be reached.
  await page.waitForFunction(() => {
    const imgs = [...document.querySelectorAll(".st-pick-dialog .st-pick-item img")].slice(0, 6);
    return imgs.length > 0 && imgs.every((i) => i.complete && i.naturalWidth > 0);
  }, null, { timeout: 10000 });
  // A name cut to its tile is whole in its tooltip.
  const cut = await page.$$eval(".st-pick-dialog .st-pick-title", (ts) => ts.filter((t) => t.scrollWidth > t.clientWidth + 1)
    .map((t) => [t.title, t.textContent.replace(/\s+/g, " ").trim()]));
  for (const [title, text] of cut) assert.equal(title, text);
  const src = await page.getAttribute(".st-pick-dialog .st-pick-item img", "src");
  assert.match(src, /^\/files\/pack\/images\/[^?]*\?w=\d+$/);
  await shoot(page, "works-media-picker-offline.png");

  // The route itself: a pack picture is a picture; one the pack lacks is asked of the (closed)
  // service and refused at once, as is the next one.
  const styles = await apiCall(srv.url, token, "GET", "/api/resources/styles");
  const withImage = styles.data.items.find((s) => typeof s.image === "string" && s.image.startsWith("images/"));
  assert.ok(withImage, "a built-in style has a pack picture");
  const got = await fetch(`${srv.url}/files/pack/${withImage.image}?t=${token}`, { headers: { "X-Velmora-Token": token } });
  assert.equal(got.status, 200);
  assert.match(got.headers.get("content-type"), /^image\//);
  for (const name of ["missing-1", "missing-2"]) {
    const miss = await fetch(`${srv.url}/files/pack/images/individual/${name}.webp?t=${token}`, { headers: { "X-Velmora-Token": token } });
    assert.ok(miss.status >= 400, `status ${miss.status}`);
  }
  assert.deepEqual(errors, []);
  await ctx.close();
});

test("works: the large view steps, zooms and downloads; the detail lists the run's parameters; copy and location work in a tab", async () => {
  const { run } = await generate("fake:fake-image", "三张连拍", 3);
  assert.equal(run.status, "done");
  const { ctx, page, errors } = await open("/#works");
  await waitView(page, "works");
  await page.click(`.wk-card[data-id="${run.id}"]`);
  await page.waitForSelector('.wk-dialog .st-img[data-status="done"] img');

  const params = await page.textContent("#wk-params");
  assert.match(params, /画风编号/);
  assert.match(params, /比例3:4/);
  assert.match(params, /尺寸96 × 128/);
  await shoot(page, "works-media-detail.png");

  await page.click('.wk-dialog .st-img[data-status="done"] .st-img-open');
  const large = page.locator("dialog.st-large");
  await large.waitFor();
  assert.equal(await large.locator(".st-large-pos").textContent(), "1 / 3");
  assert.equal(await page.isDisabled("#st-large-prev"), true);
  const first = await page.getAttribute(".st-large-img", "src");
  await page.click("#st-large-next");
  assert.equal(await large.locator(".st-large-pos").textContent(), "2 / 3");
  assert.notEqual(await page.getAttribute(".st-large-img", "src"), first);
  await page.keyboard.press("ArrowRight");
  assert.equal(await large.locator(".st-large-pos").textContent(), "3 / 3");
  assert.equal(await page.isDisabled("#st-large-next"), true);
  await page.keyboard.press("ArrowLeft");
  assert.equal(await large.locator(".st-large-pos").textContent(), "2 / 3");
  await page.click(".st-large-img");
  assert.equal(await page.$eval(".st-large-img", (i) => i.classList.contains("zoomed")), true);
  // Zoomed in, the picture is the file itself, not the 960 px preview; no address carries the token.
  await page.waitForFunction(() => { const i = document.querySelector(".st-large-img"); return i.complete && i.naturalWidth > 0 && !/[?&]w=/.test(i.src); });
  assert.doesNotMatch(await page.getAttribute(".st-large-img", "src"), /[?&](w|t)=/);
  await shoot(page, "works-media-large.png");

  // Download: the image file itself, not a preview, by a link that carries no token.
  assert.doesNotMatch(await page.getAttribute("#st-large-download", "href"), /[?&]t=/);
  const [dl] = await Promise.all([page.waitForEvent("download"), page.click("#st-large-download")]);
  const saved = await dl.path();
  const bytes = fs.readFileSync(saved);
  assert.equal(bytes.subarray(1, 4).toString("ascii"), "PNG");
  const second = run.images.slice().sort((a, b) => a.idx - b.idx)[1];
  assert.deepEqual(bytes, fs.readFileSync(second.path));
  // Named after the work, then the picture's number: downloads of different works never collide.
  assert.equal(dl.suggestedFilename(), `${run.title}-${path.basename(second.path)}`);
  await large.getByRole("button", { name: "关闭" }).click();

  // 复制 puts the picture on the browser's clipboard.
  await page.locator(".wk-dialog .st-img").first().getByRole("button", { name: "复制" }).click();
  await page.waitForSelector(".toast", { state: "attached" });
  await page.getByText("已复制到剪贴板").waitFor();
  const types = await page.evaluate(async () => (await navigator.clipboard.read()).flatMap((i) => i.types));
  assert.ok(types.includes("image/png"), JSON.stringify(types));

  // 打开位置 says where the file is.
  const firstImg = run.images.slice().sort((a, b) => a.idx - b.idx)[0];
  await page.locator(".wk-dialog .st-img").first().getByRole("button", { name: "打开位置" }).click();
  await page.waitForFunction((p) => [...document.querySelectorAll(".toast")].some((t) => t.textContent.includes(p)), firstImg.path);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test("a provider that cannot be reached: one friendly message per failure, the raw text in 详情", async () => {
  const { run } = await generate("down:fake-image", "连不上的接口", 1);
  assert.equal(run.status, "failed");
  // What failed, then what to do; the transport text after it.
  assert.match(run.error, /^请求生图接口失败：无法连接到服务器/);
  const { ctx, page, errors } = await open("/#works");
  await waitView(page, "works");
  await page.click(`.wk-card[data-id="${run.id}"]`);
  await page.waitForSelector('.wk-dialog .st-img[data-status="failed"]');
  const text = await page.textContent(".wk-dialog");
  assert.equal(text.split("无法连接到服务器").length - 1, 1, text);
  assert.doesNotMatch(text.replace(/详情.*$/s, ""), /Failed to connect|Couldn't connect|Post "/);
  const fold = page.locator(".wk-dialog details.err-detail");
  assert.equal(await fold.count(), 1);
  assert.equal(await fold.locator("summary").textContent(), "详情");
  await fold.locator("summary").click();
  assert.match(await fold.locator("code").textContent(), /127\.0\.0\.1/);
  await shoot(page, "works-media-error.png");
  await page.locator("dialog.wk-dialog").getByRole("button", { name: "关闭" }).click();

  // The studio's run card says it once too.
  await page.click('.nav-item[data-view="create"]');
  await waitView(page, "create");
  const card = page.locator(`.st-run[data-run="${run.id}"]`);
  if (await card.count()) {
    const t = await card.textContent();
    assert.equal(t.split("无法连接到服务器").length - 1, 1, t);
  }
  assert.deepEqual(errors, []);
  await ctx.close();
});
