// The user's own styles against the real workbench: one is created in the gallery's editor from
// an uploaded picture whose traits a fake vision provider extracts, found in the gallery and in
// the studio's style picker, edited and then deleted. Screenshots are kept in the artefacts folder.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import path from "node:path";
import { startWorkbench, stopWorkbench, apiCall, waitView, openPage, pngBytes, artifactsDir, sleep } from "./harness.mjs";

// A real 64×48 PNG so that the intake can read its size.
function coverPng(w = 64, h = 48) {
  return pngBytes(w, h, (x, y) => [240, Math.round((x / w) * 200), Math.round((y / h) * 255)]);
}

// A fake OpenAI-style provider whose chat answers the extraction of a style from pictures.
function startFakeVision() {
  const seen = [];
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (c) => { body += c; });
    req.on("end", () => {
      const send = (status, obj) => { res.writeHead(status, { "Content-Type": "application/json" }); res.end(JSON.stringify(obj)); };
      if (req.method === "GET" && req.url.endsWith("/models")) return send(200, { object: "list", data: [{ id: "fake-vision", object: "model" }] });
      if (req.method === "POST" && req.url.endsWith("/chat/completions")) {
        seen.push(JSON.parse(body || "{}"));
        const content = JSON.stringify({ name: "暖阳水彩", description: "水彩晕染，柔和笔触，暖色调" });
        return send(200, { id: "c1", object: "chat.completion", choices: [{ index: 0, message: { role: "assistant", content }, finish_reason: "stop" }] });
      }
      send(404, { error: { message: "not found" } });
    });
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({ server, seen, url: `http://127.0.0.1:${server.address().port}` })));
}

let srv, browser, token, out, vision;

before(async () => {
  vision = await startFakeVision();
  ({ srv, browser, token } = await startWorkbench());
  out = artifactsDir();
  const saved = await apiCall(srv.url, token, "POST", "/api/providers", {
    id: "fakev", name: "测试视觉接口", kind: "openai", purpose: "all", baseUrl: vision.url + "/v1", enabled: true,
    models: [{ id: "fake-vision", label: "测试视觉模型", kind: "text", canVision: true }], apiKey: "sk-test-key",
  });
  assert.equal(saved.status, 200, JSON.stringify(saved.data));
});
after(async () => {
  await stopWorkbench();
  if (vision) vision.server.close();
});

async function shoot(page, name) {
  await page.waitForFunction(() => [...document.images].every((i) => i.complete), null, { timeout: 5000 }).catch(() => {});
  await sleep(200);
  await page.screenshot({ path: path.join(out, name) });
}

const dialogButton = (page, label) => page.locator("dialog[open] .dialog-actions button", { hasText: label });
const card = (page, code) => page.locator("#atlas-grid .res-card", { hasText: code });

// Searches the gallery for a code. A save re-renders the view, which may replace the search box
// just typed into; the search is typed again until the card shows.
async function openCard(page, code) {
  for (let i = 0; ; i++) {
    await page.fill("#atlas-search", code);
    try {
      await card(page, code).first().waitFor({ timeout: 5000 });
      break;
    } catch (err) {
      if (i >= 3) throw err;
    }
  }
  await card(page, code).first().click();
  await page.waitForSelector("dialog[open].detail-dialog");
}

test("own style: created from an uploaded picture, found in the gallery and the picker, edited, deleted", async () => {
  const { ctx, page, errors, toasts } = await openPage("/#atlas", { setup: (page) => page.on("dialog", (d) => d.accept()) });
  await waitView(page, "atlas");

  // Create.
  await page.click("button:has-text('新建我的资源')");
  await page.waitForSelector("dialog[open] #re-name");
  await page.fill("#re-generation_name", "warm watercolor");
  await page.setInputFiles("#re-file", { name: "cover.png", mimeType: "image/png", buffer: coverPng() });
  await page.waitForFunction(() => { const i = document.querySelector("#re-images img"); return i && i.complete && i.naturalWidth > 0; }, null, { timeout: 15000 });
  // The traits and the name come from the picture through the fake vision provider.
  await page.click("#re-extract");
  await page.waitForFunction(() => document.querySelector("#re-traits").value !== "", null, { timeout: 15000 });
  assert.equal(await page.inputValue("#re-traits"), "水彩晕染，柔和笔触，暖色调");
  assert.equal(await page.inputValue("#re-name"), "暖阳水彩");
  assert.equal(vision.seen.length, 1);
  const parts = vision.seen[0].messages[0].content;
  assert.equal(parts[1].type, "image_url");
  assert.match(parts[1].image_url.url, /^data:image\/png;base64,/);
  await shoot(page, "mine-editor.png");
  await dialogButton(page, "保存").click();
  await page.waitForSelector("dialog[open] #re-name", { state: "detached" });

  const mine = await apiCall(srv.url, token, "GET", "/api/mine/styles");
  assert.equal(mine.status, 200);
  assert.equal(mine.data.total, 1);
  const rec = mine.data.items[0];
  assert.equal(rec.number, "MY-S-001");
  assert.equal(rec.nameZh, "暖阳水彩");
  assert.match(rec.image, /uploads\/[0-9a-f]{16}\.png$/);

  // The gallery shows it, with its picture, marked as the user's own.
  await openCard(page, "MY-S-001");
  await shoot(page, "mine-gallery-detail.png");
  assert.ok(await page.locator("dialog[open]", { hasText: "暖阳水彩" }).count());

  // Edit from the detail.
  await dialogButton(page, "编辑").click();
  await page.waitForSelector("dialog[open] #re-name");
  assert.equal(await page.inputValue("#re-name"), "暖阳水彩");
  assert.equal(await page.locator("#re-images img").count(), 1);
  await page.fill("#re-name", "晨光水彩");
  await dialogButton(page, "保存").click();
  await page.waitForSelector("dialog[open] #re-name", { state: "detached" });
  const edited = await apiCall(srv.url, token, "GET", "/api/mine/styles");
  assert.equal(edited.data.total, 1);
  assert.equal(edited.data.items[0].nameZh, "晨光水彩");
  assert.equal(edited.data.items[0].number, "MY-S-001");
  assert.equal(edited.data.items[0].docId, rec.docId);
  for (let i = 0; ; i++) {
    await page.fill("#atlas-search", "MY-S-001");
    try {
      await page.locator("#atlas-grid .res-card", { hasText: "晨光水彩" }).waitFor({ timeout: 5000 });
      break;
    } catch (err) {
      if (i >= 3) throw err;
    }
  }
  await shoot(page, "mine-gallery.png");

  // The studio's style picker lists it and takes it.
  await page.goto(srv.url + "/#create");
  await waitView(page, "create");
  await page.click("#st-style");
  await page.fill(".st-pick-search", "MY-S-001");
  await page.click('.st-pick-item[data-code="MY-S-001"]');
  assert.equal(await page.getAttribute("#st-style", "data-code"), "MY-S-001");
  await shoot(page, "mine-picker.png");

  // Delete from the editor.
  await page.goto(srv.url + "/#atlas");
  await waitView(page, "atlas");
  await openCard(page, "MY-S-001");
  await dialogButton(page, "编辑").click();
  await page.waitForSelector("dialog[open] #re-name");
  await dialogButton(page, "删除").click();
  await page.waitForSelector("dialog[open] #re-name", { state: "detached" });
  const gone = await apiCall(srv.url, token, "GET", "/api/mine/styles");
  assert.equal(gone.data.total, 0);
  const styles = await apiCall(srv.url, token, "GET", "/api/resources/styles?q=MY-S-001");
  assert.ok(!styles.data.items.some((s) => s.number === "MY-S-001"), "the merged pack no longer has it");

  assert.deepEqual(errors, []);
  assert.deepEqual(toasts, []);
  await ctx.close();
});

test("own asset: created with a picture in the gallery's asset tab, listed first, marked as the user's", async () => {
  const { ctx, page, errors, toasts } = await openPage("/#atlas?tab=assets");
  await waitView(page, "atlas");
  await page.click("#tab-assets");
  await page.click("button:has-text('新建我的资源')");
  await page.waitForSelector("dialog[open] #ra-name");
  await page.fill("#ra-name", "红围巾小猫");
  await page.selectOption("#ra-kind", "character");
  await page.setInputFiles("#ra-file", { name: "cat.png", mimeType: "image/png", buffer: coverPng(40, 40) });
  await dialogButton(page, "保存").click();
  await page.waitForSelector("dialog[open] #ra-name", { state: "detached" });
  const first = page.locator("#atlas-grid .res-card").first();
  await first.waitFor();
  assert.match(await first.innerText(), /MY-CH-001[\s\S]*我的/);
  assert.equal(await page.locator("#atlas-grid .res-card", { hasText: "MY-CH-001" }).count(), 1, "listed once");
  await shoot(page, "mine-assets.png");
  const mine = await apiCall(srv.url, token, "GET", "/api/mine/assets");
  assert.equal(mine.data.items[0].id, "MY-CH-001");
  assert.equal(mine.data.items[0].kind, "character");
  assert.match(mine.data.items[0].image, /uploads\/[0-9a-f]{16}\.png$/);
  assert.deepEqual(errors, []);
  assert.deepEqual(toasts, []);
  await ctx.close();
});
