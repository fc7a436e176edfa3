// The user's own styles against the real workbench: one is created in the gallery's editor from
// an uploaded picture whose traits a fake vision provider extracts, found in the gallery and in
// the studio's style picker, edited and then deleted. Screenshots are kept in the artefacts folder.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import path from "node:path";
import { startWorkbench, stopWorkbench, apiCall, waitView, watchErrors, watchToasts, openPage, pngBytes, artifactsDir, sleep, nextRun, runDone } from "./harness.mjs";

// A real 64×48 PNG so that the intake can read its size.
function coverPng(w = 64, h = 48) {
  return pngBytes(w, h, (x, y) => [240, Math.round((x / w) * 200), Math.round((y / h) * 255)]);
}

// A fake OpenAI-style provider whose chat answers the extraction of a style from pictures.
function startFakeVision() {
  const seen = [];
  const drawn = [];
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (c) => { body += c; });
    req.on("end", () => {
      const send = (status, obj) => { res.writeHead(status, { "Content-Type": "application/json" }); res.end(JSON.stringify(obj)); };
      if (req.method === "GET" && req.url.endsWith("/models")) return send(200, { object: "list", data: [{ id: "fake-vision", object: "model" }] });
      // Pictures: a prompt alone draws through generations, with references through edits.
      if (req.method === "POST" && /\/images\/(generations|edits)$/.test(req.url)) {
        drawn.push({ path: req.url, type: req.headers["content-type"] || "", body });
        return send(200, { created: 1, data: [{ b64_json: pngBytes(32, 40).toString("base64") }] });
      }
      if (req.method === "POST" && req.url.endsWith("/chat/completions")) {
        seen.push(JSON.parse(body || "{}"));
        const content = JSON.stringify({ name: "暖阳水彩", description: "水彩晕染，柔和笔触，暖色调" });
        return send(200, { id: "c1", object: "chat.completion", choices: [{ index: 0, message: { role: "assistant", content }, finish_reason: "stop" }] });
      }
      send(404, { error: { message: "not found" } });
    });
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({ server, seen, drawn, url: `http://127.0.0.1:${server.address().port}` })));
}

let srv, browser, token, out, vision;

before(async () => {
  vision = await startFakeVision();
  ({ srv, browser, token } = await startWorkbench());
  out = artifactsDir();
  const saved = await apiCall(srv.url, token, "POST", "/api/providers", {
    id: "fakev", name: "测试视觉接口", kind: "openai", purpose: "all", baseUrl: vision.url + "/v1", enabled: true,
    models: [{ id: "fake-vision", label: "测试视觉模型", kind: "text", canVision: true },
      { id: "fake-image", label: "测试图像模型", kind: "image", canRefImage: true },
      { id: "plain-image", label: "不收参考图的模型", kind: "image" }], apiKey: "sk-test-key",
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

// Saves the open editor. A save lays the gallery out anew; typing before the new view is in
// would go into the search box it replaces.
async function saveEditor(page, field = "#re-name") {
  await page.evaluate(() => { document.querySelector("#main > .view").dataset.stale = "1"; });
  await dialogButton(page, "保存").click();
  await page.waitForSelector(`dialog[open] ${field}`, { state: "detached" });
  await page.waitForSelector('#main > .view[data-view="atlas"]:not([data-stale])', { timeout: 60000 });
}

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
  await saveEditor(page);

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
  await saveEditor(page);
  const edited = await apiCall(srv.url, token, "GET", "/api/mine/styles");
  assert.equal(edited.data.total, 1);
  assert.equal(edited.data.items[0].nameZh, "晨光水彩");
  assert.equal(edited.data.items[0].number, "MY-S-001");
  assert.equal(edited.data.items[0].docId, rec.docId);
  // The gallery comes back with the search the user had typed, showing the edited card.
  assert.equal(await page.inputValue("#atlas-search"), "MY-S-001");
  await page.locator("#atlas-grid .res-card", { hasText: "晨光水彩" }).waitFor({ timeout: 30000 });
  assert.equal(await page.locator("#atlas-grid .res-card").count(), 1);
  await shoot(page, "mine-gallery.png");

  // The studio's style picker lists it and takes it.
  await page.goto(srv.url + "/#create");
  await waitView(page, "create");
  await page.click("#st-style");
  await page.fill(".st-pick-search", "MY-S-001");
  await page.click('.st-pick-item[data-code="MY-S-001"]');
  assert.equal(await page.getAttribute("#st-style", "data-code"), "MY-S-001");
  await shoot(page, "mine-picker.png");

  // Generate with it: the provider is asked for a picture whose prompt carries the own traits.
  await page.waitForSelector('#st-model option[value="fakev:fake-image"]', { state: "attached" });
  await page.selectOption("#st-model", "fakev:fake-image");
  await page.fill("#st-theme", "窗边的小猫");
  const made = nextRun(page);
  await page.click("#st-go");
  const runId = await made;
  await runDone(page, runId);
  assert.equal(vision.drawn.length, 1);
  assert.match(vision.drawn[0].path, /\/images\/generations$/);
  assert.match(JSON.parse(vision.drawn[0].body).prompt, /水彩晕染/);
  const work = await apiCall(srv.url, token, "GET", `/api/works/${runId}`);
  const raw = (work.data.run || work.data).recipe;
  const recipe = typeof raw === "string" ? JSON.parse(raw || "{}") : (raw || {});
  assert.deepEqual(recipe.styleIds, ["MY-S-001"]);
  await shoot(page, "mine-generated.png");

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
  // The grid before the save lists the built-in assets: the first card counts once it is new.
  await saveEditor(page, "#ra-name");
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

test("asset categories: created, an asset moved in, renamed, deleted with the asset moved to 其他; the asset as a studio reference", async () => {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  const page = await ctx.newPage();
  const errors = watchErrors(page);
  const toasts = await watchToasts(page);
  page.on("dialog", (d) => d.accept());
  await page.goto(srv.url + "/#atlas?tab=assets");
  await waitView(page, "atlas");
  await page.click("#tab-assets");
  await page.click("#atlas-cats");
  await page.waitForSelector("dialog[open].cat-dialog #cat-new");
  assert.match(await page.textContent("#cat-builtins"), /角色、道具、场景、其他/);
  await page.fill("#cat-new", "宠物");
  await page.keyboard.press("Enter");
  const row = page.locator("#cat-list .cat-row");
  await row.first().waitFor();
  const key = await row.first().getAttribute("data-key");
  assert.match(key, /^cat_[0-9a-f]{8}$/);
  // Refusals stay in the dialog: a label already used (any letter case), a built-in label.
  for (const [label, message] of [["宠物", "已存在同名分类：宠物"], ["其他", "已存在同名分类：其他"]]) {
    await page.fill("#cat-new", label);
    await page.click("#cat-add");
    await page.waitForFunction((m) => (document.querySelector(".cat-msg").textContent || "").includes(m), message);
  }
  assert.equal(await row.count(), 1);
  await shoot(page, "mine-categories.png");
  await dialogButton(page, "完成").click();

  // The new chip lists nothing yet; the asset is moved in from its editor.
  await page.locator("#atlas-grid .res-card", { hasText: "MY-CH-001" }).click();
  await page.waitForSelector("dialog[open] #ra-kind");
  await page.selectOption("#ra-kind", key);
  await saveEditor(page, "#ra-name");
  await page.locator(".chips .chip-btn", { hasText: "宠物" }).click();
  await page.locator("#atlas-grid .res-card", { hasText: "MY-CH-001" }).waitFor();
  assert.equal((await apiCall(srv.url, token, "GET", "/api/mine/assets")).data.items.find((a) => a.id === "MY-CH-001").kind, key);

  // Rename, then delete: the asset goes to 其他 and the filter falls back to all.
  await page.click("#atlas-cats");
  const r = page.locator(`#cat-list .cat-row[data-key="${key}"]`);
  await r.waitFor();
  assert.match(await r.textContent(), /1 个素材/);
  await r.locator("input").fill("小动物");
  await r.locator('[data-action="rename"]').click();
  await page.waitForFunction((k) => document.querySelector(`#cat-list .cat-row[data-key="${k}"] input`)?.value === "小动物" && !document.querySelector(".cat-msg").textContent, key);
  assert.equal((await apiCall(srv.url, token, "GET", "/api/mine/asset-categories")).data.custom[0].label, "小动物");
  await page.locator(`#cat-list .cat-row[data-key="${key}"] [data-action="delete"]`).click();
  await page.locator("#cat-list li", { hasText: "还没有自己的分类" }).waitFor();
  await dialogButton(page, "完成").click();
  assert.equal((await apiCall(srv.url, token, "GET", "/api/mine/assets")).data.items.find((a) => a.id === "MY-CH-001").kind, "other");
  await page.locator("#atlas-grid .res-card", { hasText: "MY-CH-001" }).waitFor();

  // The studio's reference picker offers the own asset; the generation sends it to the provider.
  await page.goto(srv.url + "/#create");
  await waitView(page, "create");
  await page.click("#st-ref-add");
  await page.waitForSelector('dialog[open].ref-dialog .st-pick-item[data-code="MY-CH-001"]');
  await shoot(page, "mine-ref-picker.png");
  await page.click('.ref-dialog .st-pick-item[data-code="MY-CH-001"]');
  await page.waitForSelector("dialog[open].ref-dialog", { state: "detached" });
  assert.equal(await page.locator("#st-refs .ref-item").count(), 1);
  const styles = await apiCall(srv.url, token, "GET", "/api/resources/styles");
  const style = styles.data.items[0].number;
  await page.click("#st-style");
  await page.fill(".st-pick-search", style);
  await page.click(`.st-pick-item[data-code="${style}"]`);
  await page.waitForSelector('#st-model option[value="fakev:fake-image"]', { state: "attached" });
  // A model that takes no reference pictures says so beside them.
  await page.selectOption("#st-model", "fakev:plain-image");
  await page.waitForSelector("#st-refs-unused", { state: "visible" });
  await page.selectOption("#st-model", "fakev:fake-image");
  await page.waitForSelector("#st-refs-unused", { state: "hidden" });
  await page.fill("#st-theme", "小猫围着红围巾");
  const before = vision.drawn.length;
  // The studio also shows the works made before: the new run is the one the request answers.
  const made = nextRun(page);
  await page.click("#st-go");
  await runDone(page, await made);
  assert.equal(vision.drawn.length, before + 1);
  const call = vision.drawn[vision.drawn.length - 1];
  assert.match(call.path, /\/images\/edits$/);
  assert.match(call.type, /^multipart\/form-data/);
  await shoot(page, "mine-ref-generated.png");

  // Dark theme and a narrow window: the picker row and the dialog stay usable.
  for (const [scheme, width, name] of [["dark", 1280, "mine-ref-dark.png"], ["light", 420, "mine-ref-narrow.png"]]) {
    assert.equal((await apiCall(srv.url, token, "PATCH", "/api/settings", { theme: scheme })).status, 200);
    const c2 = await browser.newContext({ viewport: { width, height: 860 }, colorScheme: scheme });
    const p2 = await c2.newPage();
    const errs = watchErrors(p2);
    await p2.goto(srv.url + "/#create");
    await p2.waitForFunction((t) => document.documentElement.dataset.theme === t, scheme);
    await waitView(p2, "create");
    await p2.click("#st-ref-add");
    await p2.waitForSelector('dialog[open].ref-dialog .st-pick-item[data-code="MY-CH-001"]');
    const box = await p2.locator("dialog[open].ref-dialog").boundingBox();
    assert.ok(box.x >= 0 && box.x + box.width <= width, "the dialog fits the window");
    await shoot(p2, name);
    await p2.keyboard.press("Escape");
    await p2.goto(srv.url + "/#atlas?tab=assets");
    await waitView(p2, "atlas");
    await p2.click("#tab-assets");
    await p2.click("#atlas-cats");
    await p2.waitForSelector("dialog[open].cat-dialog #cat-new");
    await shoot(p2, name.replace("ref", "categories"));
    assert.deepEqual(errs, []);
    await c2.close();
  }
  assert.deepEqual(errors, []);
  assert.deepEqual(toasts, []);
  await ctx.close();
});

// A fake web service that signs in at once and keeps the user's private library: styles and
// layouts with revisions (409 on a stale base), their publication, and empty recipe, category
// and asset lists.
function startFakeLibrary() {
  const items = new Map();
  let seq = 0;
  const seqOf = new Map();
  const seen = [];
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (c) => { body += c; });
    req.on("end", () => {
      const url = new URL(req.url, "http://x");
      const p = url.pathname;
      seen.push({ method: req.method, path: p });
      const send = (status, obj) => { res.writeHead(status, { "Content-Type": "application/json" }); res.end(JSON.stringify(obj)); };
      if (req.method === "POST" && p === "/api/auth/device") return send(200, { deviceCode: "d1", userCode: "AAAA-1111", verificationUrl: "/device", interval: 1, expiresIn: 300 });
      if (req.method === "POST" && p === "/api/auth/device/token") return send(200, { token: "tok-lib", user: { id: 3, username: "mei", displayName: "小美" } });
      if ((req.headers.authorization || "") !== "Bearer tok-lib") return send(401, { code: "login_required" });
      if (p === "/api/auth/me") return send(200, { id: 3, username: "mei", displayName: "小美" });
      if (p === "/api/economy") return send(200, { wallet: { cashCents: 0, points: 10 } });
      if (p === "/api/studio/asset-categories") return send(200, { items: [], custom: [] });
      if (p === "/api/library/assets" || p === "/api/v1/me/recipes") return send(200, { items: [], hasMore: false, nextCursor: "" });
      if (req.method === "GET" && p === "/api/v1/me/resources") {
        const since = Number(url.searchParams.get("since")) || 0;
        const list = [...items.values()].filter((it) => seqOf.get(it.id) > since).sort((a, b) => seqOf.get(a.id) - seqOf.get(b.id));
        return send(200, { items: list, hasMore: false, nextCursor: String(list.length ? seqOf.get(list[list.length - 1].id) : since) });
      }
      const m = p.match(/^\/api\/v1\/me\/resources\/([0-9a-f-]{36})(\/publish)?$/);
      if (m && req.method === "POST" && m[2]) {
        const it = items.get(m[1]);
        if (!it) return send(404, { code: "not_found" });
        it.published = { code: "CS-77", url: "/r/" + m[1], price: JSON.parse(body).price };
        return send(200, { published: it.published });
      }
      if (m && req.method === "PUT") {
        const b = JSON.parse(body);
        const cur = items.get(m[1]);
        if (cur && (b.baseRevision || 0) !== cur.revision) return send(409, { code: "revision_conflict", message: "已在别处修改" });
        const it = { ...b, id: m[1], revision: (cur ? cur.revision : 0) + 1, deletedAt: "" };
        delete it.baseRevision;
        items.set(m[1], it);
        seqOf.set(m[1], ++seq);
        return send(200, { resource: { id: m[1], revision: it.revision } });
      }
      send(404, { code: "not_found" });
    });
  });
  const editElsewhere = (id, name, zh) => {
    const it = items.get(id);
    it.name = name;
    it.definition = { zh, en: zh };
    it.revision += 1;
    seqOf.set(id, ++seq);
  };
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({ server, items, seen, editElsewhere, url: `http://127.0.0.1:${server.address().port}` })));
}

test("sync: sync now in settings, an edit made elsewhere forks the local one into a visible conflict copy, which is published from its editor", async () => {
  const lib = await startFakeLibrary();
  try {
    // Saves would start syncs of their own; here the user starts each one.
    assert.equal((await apiCall(srv.url, token, "PATCH", "/api/settings", { siteBase: lib.url, theme: "light", autoSyncResources: false })).status, 200);
    assert.equal((await apiCall(srv.url, token, "POST", "/api/account/login")).status, 200);
    for (let i = 0; ; i++) {
      const a = await apiCall(srv.url, token, "GET", "/api/account");
      if (a.data.loggedIn) break;
      if (i > 60) throw new Error("no sign-in");
      await sleep(250);
    }
    const saved = await apiCall(srv.url, token, "POST", "/api/mine/style", { name: "海边水彩", traits: "蓝绿晕染，留白" });
    assert.equal(saved.status, 200);
    const docId = saved.data.docId;
    const uid = docId.slice(5);

    const ctx = await browser.newContext({ viewport: { width: 1280, height: 860 } });
    const page = await ctx.newPage();
    const errors = watchErrors(page);
    const toasts = await watchToasts(page);
    await page.goto(srv.url + "/#settings-update");
    await waitView(page, "settings");
    await page.click("#mine-sync-now");
    await page.waitForFunction(() => /已同步：上传 \d+ 项/.test(document.querySelector("#mine-sync-state").textContent));
    assert.ok(lib.items.has(uid), "the style reached the service");
    await page.locator("#mine-sync-state").scrollIntoViewIfNeeded();
    await shoot(page, "mine-sync-settings.png");

    // Edited on the service and here: the next sync keeps both.
    lib.editElsewhere(uid, "海边水彩（网站版）", "网站上的特征");
    const mine = await apiCall(srv.url, token, "GET", "/api/mine/styles");
    const rec = mine.data.items.find((it) => it.docId === docId);
    assert.equal((await apiCall(srv.url, token, "POST", "/api/mine/style", { ...rec, name: "海边水彩（本机版）", traits: "本机的特征" })).status, 200);
    await page.goto(srv.url + "/#atlas");
    await waitView(page, "atlas");
    await page.click("#mine-sync-now");
    await page.waitForFunction(() => /本地冲突副本/.test(document.querySelector("#mine-sync-state").textContent));
    await page.fill("#atlas-search", "海边水彩");
    const copy = page.locator("#atlas-grid .res-card", { hasText: "冲突副本" });
    await copy.waitFor();
    assert.match(await copy.innerText(), /海边水彩（本机版） \(本地冲突副本\)/);
    assert.equal(await copy.locator(".badge", { hasText: "冲突副本" }).count(), 1);
    const original = page.locator("#atlas-grid .res-card", { hasText: "海边水彩（网站版）" });
    assert.equal(await original.count(), 1);
    assert.deepEqual(await original.locator(".badge").allTextContents(), ["我的"]);
    await shoot(page, "mine-sync-conflict.png");

    // The copy says what it is; publishing it first sends it, then offers it.
    await copy.click();
    await page.waitForSelector("dialog[open].detail-dialog");
    await dialogButton(page, "编辑").click();
    await page.waitForSelector("dialog[open] #re-conflict");
    await page.click("#re-publish summary");
    await page.fill("#re-price", "8");
    await page.click("#re-publish-go");
    await page.waitForSelector("#re-published");
    assert.match(await page.textContent("#re-published"), /编号 CS-77/);
    const published = [...lib.items.values()].find((it) => it.published);
    assert.equal(published.name, "海边水彩（本机版） (本地冲突副本)");
    assert.equal(published.published.price, 8);
    await shoot(page, "mine-publish.png");
    assert.deepEqual(errors, []);
    assert.deepEqual(toasts, []);
    await ctx.close();

    // The gallery with its sync line and the copy, dark and narrow.
    for (const [scheme, width, name] of [["dark", 1280, "mine-sync-dark.png"], ["light", 420, "mine-sync-narrow.png"]]) {
      assert.equal((await apiCall(srv.url, token, "PATCH", "/api/settings", { theme: scheme })).status, 200);
      const c2 = await browser.newContext({ viewport: { width, height: 860 }, colorScheme: scheme });
      const p2 = await c2.newPage();
      const errs = watchErrors(p2);
      await p2.goto(srv.url + "/#atlas?q=" + encodeURIComponent("海边水彩"));
      await waitView(p2, "atlas");
      await p2.waitForFunction((t) => document.documentElement.dataset.theme === t, scheme);
      await p2.locator("#atlas-grid .res-card", { hasText: "冲突副本" }).waitFor();
      await p2.click("#mine-sync-now");
      await p2.waitForFunction(() => /已同步/.test(document.querySelector("#mine-sync-state").textContent));
      await shoot(p2, name);
      assert.deepEqual(errs, []);
      await c2.close();
    }
  } finally {
    await apiCall(srv.url, token, "POST", "/api/account/logout");
    lib.server.close();
  }
});
