// Studio and works views against the real workbench and a fake OpenAI-style image provider:
// the provider is added through the provider routes, one picture is generated in the studio
// (through the cost confirmation) and then found, renamed, starred, exported and deleted in the
// works view. Screenshots are kept in the artefacts folder.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import {
  startWorkbench, stopWorkbench, apiCall, waitView, openPage, pngBytes, artifactsDir, json, sleep,
} from "./harness.mjs";

// The fake provider: /models, /chat/completions and /images/generations under any prefix.
// `mode`: "ok" answers at once, "fail" refuses the picture, "hold" answers when release() is called.
function startFakeProvider() {
  const seen = [];
  const held = [];
  const png = pngBytes(96, 128).toString("base64");  // decodable, so the workbench makes a thumbnail
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (c) => { body += c; });
    req.on("end", () => {
      let data = null;
      try { data = body ? JSON.parse(body) : null; } catch { data = body; }
      seen.push({ method: req.method, path: req.url, auth: req.headers.authorization || "", body: data });
      const send = (status, obj) => { res.writeHead(status, { "Content-Type": "application/json" }); res.end(JSON.stringify(obj)); };
      if (req.method === "GET" && req.url.endsWith("/models")) return send(200, { object: "list", data: [{ id: "fake-image", object: "model" }] });
      if (req.method === "POST" && req.url.endsWith("/chat/completions")) {
        return send(200, { id: "c1", object: "chat.completion", choices: [{ index: 0, message: { role: "assistant", content: "好的" }, finish_reason: "stop" }] });
      }
      if (req.method === "POST" && req.url.endsWith("/images/generations")) {
        if (fake.mode === "fail") return send(400, { error: { message: "图片内容不合规", type: "invalid_request_error" } });
        if (fake.mode === "hold") return held.push(() => send(200, { created: 1, data: [{ b64_json: png }] }));
        return send(200, { created: 1, data: [{ b64_json: png }] });
      }
      send(404, { error: { message: "not found" } });
    });
  });
  const fake = { mode: "ok", seen, server, release: () => { for (const f of held.splice(0)) f(); }, held };
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => { fake.url = `http://127.0.0.1:${server.address().port}`; resolve(fake); }));
}

let srv, browser, token, out, provider;

before(async () => {
  provider = await startFakeProvider();
  ({ srv, browser, token } = await startWorkbench());
  out = artifactsDir();
  const saved = await apiCall(srv.url, token, "POST", "/api/providers", {
    id: "fake", name: "测试接口", kind: "openai", purpose: "image", baseUrl: provider.url + "/v1", enabled: true,
    models: [{ id: "fake-image", label: "测试图像模型", kind: "image" }], apiKey: "sk-test-key",
  });
  assert.equal(saved.status, 200, JSON.stringify(saved.data));
});
after(async () => {
  await stopWorkbench();
  if (provider) { provider.release(); provider.server.close(); }
});

async function shoot(page, name) {
  await page.waitForFunction(() => [...document.images].every((i) => i.complete), null, { timeout: 5000 }).catch(() => {});
  await sleep(250);
  await page.screenshot({ path: path.join(out, name) });
}

const imgLoaded = (page, sel, timeout = 60000) =>
  page.waitForFunction((s) => { const i = document.querySelector(s); return !!i && i.complete && i.naturalWidth > 0; }, sel, { timeout });

test("studio: a picture drawn by the user's provider, through the cost confirmation, then managed in the works view", async () => {
  const bodies = [];
  const { ctx, page, errors, toasts } = await openPage("/#create", {
    setup: (p) => p.route(/\/api\/generate$/, async (route) => {
      const body = JSON.parse(route.request().postData() || "{}");
      bodies.push(body);
      // The first request is answered as one over the spending limit; the confirmed one goes through.
      if (bodies.length === 1) return json(route, 200, { needConfirm: true, totalCents: 560, freeCount: 0, limitCents: 200, count: 1 });
      return route.fallback();
    }),
  });
  await waitView(page, "create");
  await page.waitForSelector('#st-model option[value="fake:fake-image"]', { state: "attached" });
  await page.selectOption("#st-model", "fake:fake-image");
  await page.waitForFunction(() => document.querySelector("#st-price").textContent === "自带接口直出");

  const theme = "窗台上晒太阳的小猫";
  await page.fill("#st-theme", theme);
  // Keyboard focus is visible: Tab from the theme reaches the style picker with an outline.
  await page.focus("#st-theme");
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.id), "st-style");
  assert.notEqual(await page.$eval("#st-style", (b) => getComputedStyle(b).outlineStyle), "none");

  const styles = await apiCall(srv.url, token, "GET", "/api/resources/styles");
  assert.equal(styles.status, 200);
  assert.ok(styles.data.items.length, "the built-in pack has styles");
  const style = styles.data.items[0].number;
  await page.click("#st-style");
  await page.waitForSelector(".st-pick-dialog .st-pick-item");
  await page.fill(".st-pick-search", style);
  await page.click(`.st-pick-item[data-code="${style}"]`);
  await page.waitForSelector(".st-pick-dialog", { state: "detached" });
  assert.equal(await page.getAttribute("#st-style", "data-code"), style);
  const chips = await page.$$eval("#main .chip", (cs) => cs.map((c) => c.dataset.key));
  assert.deepEqual(chips, ["style", "theme"]);

  // The preview shows what POST /api/prompt builds for the same choice, as text.
  await page.click("#st-preview-btn");
  await page.waitForSelector("#st-preview pre");
  const built = await apiCall(srv.url, token, "POST", "/api/prompt",
    { style, theme, ratio: "3:4", mode: "graphic-text", modelRef: "fake:fake-image" });
  assert.equal(built.status, 200, JSON.stringify(built.data));
  assert.equal(await page.textContent("#st-preview pre"), built.data.zh);

  await page.click("#st-go");
  const confirm = page.locator("dialog.st-confirm");
  await confirm.waitFor();
  assert.match(await confirm.textContent(), /¥5\.60/);
  await confirm.getByRole("button", { name: "确认生成" }).click();

  const tile = '.st-run .st-img[data-status="done"] img';
  await imgLoaded(page, tile);
  assert.equal(bodies.length, 2);
  assert.equal(bodies[0].confirmed, false);
  assert.equal(bodies[1].confirmed, true);
  assert.equal(bodies[1].modelRef, "fake:fake-image");
  assert.equal(bodies[1].input.theme, theme);
  assert.equal(bodies[1].input.style, style);
  assert.match(await page.getAttribute(tile, "src"), /^\/files\/local\?p=/);
  const gen = provider.seen.filter((r) => r.path.endsWith("/images/generations"));
  assert.equal(gen.length, 1);
  assert.equal(gen[0].body.model, "fake-image");
  assert.equal(gen[0].auth, "Bearer sk-test-key");
  assert.equal(await page.textContent(".st-run .badge"), "已完成");
  await shoot(page, "studio-light.png");
  assert.doesNotMatch(await page.textContent("#main"), /\b(null|undefined)\b/);

  // Works view: the wall shows the new work with its preview.
  await page.click('.nav-item[data-view="works"]');
  await waitView(page, "works");
  await imgLoaded(page, ".wk-card img");
  assert.equal(await page.textContent("#wk-count"), "共 1 个作品");
  // The cookie authorises the picture: its address carries no token to be copied along.
  assert.match(await page.getAttribute(".wk-card img", "src"), /^\/files\/local\?p=[^&]*&w=480$/);
  await shoot(page, "works-light.png");
  assert.doesNotMatch(await page.textContent("#main"), /\b(null|undefined)\b/);
  assert.equal(await page.isVisible("#wk-more"), false, "everything is shown: no more button");

  const list = await apiCall(srv.url, token, "GET", "/api/works");
  const id = list.data.items[0].id;
  await page.click(`.wk-card[data-id="${id}"]`);
  await imgLoaded(page, '.wk-dialog .st-img[data-status="done"] img');

  await page.fill("#wk-title-input", "晒太阳 <b>改名</b>");
  await page.click("#wk-rename");
  await page.waitForFunction(() => document.querySelector(".wk-card .wk-title")?.textContent.includes("改名"));
  // The title is shown as text, never as markup.
  assert.equal(await page.$$eval(".wk-card .wk-title b", (b) => b.length), 0);
  assert.equal((await apiCall(srv.url, token, "GET", `/api/works/${id}`)).data.title, "晒太阳 <b>改名</b>");

  await page.click("#wk-star");
  await page.waitForSelector('#wk-star[aria-pressed="true"]');
  assert.equal((await apiCall(srv.url, token, "GET", `/api/works/${id}`)).data.starred, true);

  await page.click('.wk-dialog [data-format="zip"]');
  await page.waitForSelector(".wk-exported code");
  const zipPath = await page.textContent(".wk-exported code");
  assert.match(zipPath, /\.zip$/);
  assert.ok(fs.existsSync(zipPath), zipPath);
  await shoot(page, "works-detail-light.png");
  await page.locator("dialog.wk-dialog").getByRole("button", { name: "关闭" }).click();

  // Search and filters.
  await page.fill("#wk-search", "没有这个作品xyz");
  await page.getByText("没有符合条件的作品").waitFor();
  await page.fill("#wk-search", "");
  await page.waitForSelector(`.wk-card[data-id="${id}"]`);
  await page.click("#wk-starred");
  await page.waitForSelector('#wk-starred[aria-pressed="true"]');
  await page.waitForSelector(`.wk-card[data-id="${id}"] .wk-star`);
  await page.selectOption("#wk-status", "failed");
  await page.getByText("没有符合条件的作品").waitFor();
  await page.selectOption("#wk-status", "");
  await page.waitForSelector(`.wk-card[data-id="${id}"]`);

  // Dark theme through the settings event.
  await apiCall(srv.url, token, "PATCH", "/api/settings", { theme: "dark" });
  await page.waitForFunction(() => document.documentElement.dataset.theme === "dark");
  await shoot(page, "works-dark.png");
  await page.click('.nav-item[data-view="create"]');
  await waitView(page, "create");
  await imgLoaded(page, tile);
  await shoot(page, "studio-dark.png");
  await apiCall(srv.url, token, "PATCH", "/api/settings", { theme: "light" });

  // Delete from the detail, after a confirmation.
  await page.click('.nav-item[data-view="works"]');
  await waitView(page, "works");
  await page.click(`.wk-card[data-id="${id}"]`);
  await page.click("#wk-delete");
  await page.locator("dialog").filter({ hasText: "删除作品" }).getByRole("button", { name: "删除" }).click();
  await page.getByText("还没有作品").waitFor();
  assert.equal((await apiCall(srv.url, token, "GET", "/api/works")).data.total, 0);

  assert.deepEqual(errors, []);
  assert.deepEqual(toasts, []);
  await ctx.close();
});

test("routes this build lacks or that fail show one notice in place, not error toasts", async () => {
  const notImpl = (route) => json(route, 501, { error: "not implemented", code: "not_implemented" });
  const { ctx, page, errors, toasts } = await openPage("/#works", {
    setup: async (p) => {
      await p.route(/\/api\/works(\?|$)/, notImpl);
      await p.route(/\/api\/models$/, (route) => json(route, 500, { error: "模型目录读取失败" }));
    },
  });
  await waitView(page, "works");
  await page.waitForSelector("#main .notice-pending");
  assert.equal(await page.locator("#main .notice").count(), 1);

  await page.click('.nav-item[data-view="create"]');
  await waitView(page, "create");
  await page.getByText("模型列表加载失败：模型目录读取失败").waitFor();
  // Without a model there is nothing to send.
  await page.fill("#st-theme", "小猫");
  await page.click("#st-go");
  await page.getByText("请先选择模型").waitFor();
  assert.deepEqual(errors, []);
  assert.deepEqual(toasts, []);
  await ctx.close();
});

// Starts one generation in the open studio and answers the new run's id.
async function generateIn(page, theme) {
  await page.fill("#st-theme", theme);
  const answer = page.waitForResponse((r) => r.url().endsWith("/api/generate") && r.request().method() === "POST");
  await page.click("#st-go");
  const res = await answer;
  assert.equal(res.status(), 200, await res.text());
  return (await res.json()).run.id;
}

test("studio: a refused image is retried, a running one is cancelled and then retried, each from its tile", async () => {
  // A style given to the view (as the gallery's "用此画风生图" does) is preselected.
  const styles = await apiCall(srv.url, token, "GET", "/api/resources/styles");
  assert.equal(styles.status, 200);
  const style = styles.data.items[0].number;
  const { ctx, page, errors, toasts } = await openPage("/#create?style=" + encodeURIComponent(style));
  await waitView(page, "create");
  await page.waitForSelector('#st-model option[value="fake:fake-image"]', { state: "attached" });
  await page.selectOption("#st-model", "fake:fake-image");
  assert.equal(await page.getAttribute("#st-style", "data-code"), style);

  provider.mode = "fail";
  const failedRun = await generateIn(page, "会被拒绝的一张");
  const card = (id) => `.st-run[data-run="${id}"]`;
  await page.waitForSelector(`${card(failedRun)} .st-img[data-status="failed"]`, { timeout: 60000 });
  assert.match(await page.textContent(`${card(failedRun)} .st-img-error`), /不合规/);
  provider.mode = "ok";
  await page.click(`${card(failedRun)} .st-img[data-status="failed"] button:has-text("重试")`);
  await imgLoaded(page, `${card(failedRun)} .st-img[data-status="done"] img`);
  assert.equal(await page.textContent(`${card(failedRun)} .badge`), "已完成");

  provider.mode = "hold";
  const heldRun = await generateIn(page, "画到一半取消");
  await page.waitForSelector(`${card(heldRun)} .st-img[data-status="running"]`, { timeout: 60000 });
  await page.click(`${card(heldRun)} .st-img[data-status="running"] button:has-text("取消")`);
  await page.waitForSelector(`${card(heldRun)} .st-img[data-status="canceled"]`);
  // The provider's late answer does not bring a cancelled image back.
  provider.release();
  await sleep(1500);
  const after = await apiCall(srv.url, token, "GET", `/api/works/${heldRun}`);
  assert.equal(after.data.images[0].status, "canceled");
  await shoot(page, "studio-retry-cancel.png");
  provider.mode = "ok";
  await page.click(`${card(heldRun)} .st-img[data-status="canceled"] button:has-text("重试")`);
  await imgLoaded(page, `${card(heldRun)} .st-img[data-status="done"] img`);

  assert.deepEqual(errors, []);
  assert.deepEqual(toasts, []);
  await ctx.close();
});

test("quick window: the provider's model is offered and Enter draws the theme", async () => {
  const { ctx, page, errors, toasts } = await openPage("/quick.html?theme=" + encodeURIComponent("快速生成的小狗"));
  await page.waitForSelector('#q-model option[value="fake:fake-image"]', { state: "attached" });
  await page.selectOption("#q-model", "fake:fake-image");
  await page.waitForFunction(() => document.querySelector("#q-price").textContent === "自带接口直出");
  assert.equal(await page.inputValue("#q-theme"), "快速生成的小狗");
  await page.focus("#q-theme");
  await page.keyboard.press("Enter");
  await page.waitForSelector("#q-status .q-result, #q-status .form-error", { timeout: 60000 });
  assert.equal(await page.$("#q-status .form-error"), null, await page.textContent("#q-status"));
  await imgLoaded(page, "#q-status .q-result");
  assert.match(await page.getAttribute("#q-status .q-result", "src"), /^\/files\/local\?p=.*\.thumbs/);
  const list = await apiCall(srv.url, token, "GET", "/api/works?mode=quick");
  assert.equal(list.data.items.length, 1);
  assert.equal(list.data.items[0].title, "快速生成的小狗");
  await shoot(page, "quick-done.png");
  assert.deepEqual(errors, []);
  assert.deepEqual(toasts, []);
  await ctx.close();
});

test("studio: a locked community style offers its unlock, and Ctrl+Enter generates again after it", async () => {
  const styles = await apiCall(srv.url, token, "GET", "/api/resources/styles");
  const style = styles.data.items[0].number;
  const sent = [];
  let unlocked = "";
  const { ctx, page, errors } = await openPage("/#create?style=" + encodeURIComponent(style), {
    setup: async (p) => {
      await p.route(/\/api\/generate$/, (route) => {
        sent.push(JSON.parse(route.request().postData() || "{}"));
        if (!unlocked) {
          return json(route, 402, { error: "资源 <i>社区画风</i> 尚未解锁，需 30 积分解锁后使用", code: "asset_locked", resourceCode: "CS-0042", kind: "style", unlockCost: 30 });
        }
        return route.fallback();
      });
      await p.route(/\/api\/resources\/community\/[^/]+\/unlock$/, (route) => {
        unlocked = decodeURIComponent(new URL(route.request().url()).pathname.split("/")[4]);
        return json(route, 200, { ok: true, targetId: unlocked });
      });
    },
  });
  await waitView(page, "create");
  await page.waitForSelector('#st-model option[value="fake:fake-image"]', { state: "attached" });
  await page.selectOption("#st-model", "fake:fake-image");
  await page.fill("#st-theme", "解锁后的一张");
  await page.focus("#st-theme");
  await page.keyboard.press("Control+Enter");
  await page.waitForSelector("#st-unlock");
  // The server's message is text, not markup.
  assert.equal(await page.$$eval("#st-form-msg i", (x) => x.length), 0);
  assert.match(await page.textContent("#st-form-msg"), /<i>社区画风<\/i>/);
  assert.equal(await page.textContent("#st-unlock"), "用 30 积分解锁并生成");
  const answer = page.waitForResponse((r) => r.url().endsWith("/api/generate") && r.status() === 200);
  await page.click("#st-unlock");
  const run = (await (await answer).json()).run.id;
  await imgLoaded(page, `.st-run[data-run="${run}"] .st-img[data-status="done"] img`);
  assert.equal(unlocked, "CS-0042");
  assert.equal(sent.length, 2);
  assert.equal(sent[1].input.theme, "解锁后的一张");
  assert.deepEqual(errors, []);
  await ctx.close();
});

test("works wall: pages of 48 are appended without repeats, and the columns follow the width", async () => {
  const run = (i) => ({
    id: `run_${String(i).padStart(3, "0")}`, title: `作品 ${i}`, status: "done", createdAt: "2026-12-01T10:00:00Z", starred: false,
    images: [{ id: `img_${i}`, idx: 0, status: "done", path: "", thumb: "", width: i % 2 ? 600 : 800, height: 800 }],
  });
  const asked = [];
  const { ctx, page, errors } = await openPage("/#works", {
    setup: (p) => p.route(/\/api\/works\?/, (route) => {
      const u = new URL(route.request().url());
      const offset = Number(u.searchParams.get("offset"));
      asked.push([u.searchParams.get("limit"), offset]);
      // The second page overlaps the first by one work, as if a new work had arrived meanwhile.
      const ids = offset === 0 ? Array.from({ length: 48 }, (_, i) => i) : Array.from({ length: 13 }, (_, i) => 47 + i);
      return json(route, 200, { items: ids.map(run), total: 60 });
    }),
  });
  await waitView(page, "works");
  await page.waitForSelector(".wk-card");
  assert.equal(await page.locator(".wk-card").count(), 48);
  assert.equal(await page.textContent("#wk-count"), "共 60 个作品");
  const cols = () => page.locator("#wk-wall > .masonry-col").count();
  const wide = await cols();
  await page.click("#wk-more");
  await page.waitForFunction(() => document.querySelectorAll(".wk-card").length === 60);
  const ids = await page.$$eval(".wk-card", (cs) => cs.map((c) => c.dataset.id));
  assert.equal(new Set(ids).size, 60);
  assert.deepEqual(asked, [["48", 0], ["48", 48]]);
  assert.equal(await page.isVisible("#wk-more"), false);
  // Cards keep the shape of their picture from the start.
  const shape = await page.$eval('.wk-card[data-id="run_001"] .wk-media', (m) => m.getBoundingClientRect().height / m.getBoundingClientRect().width);
  assert.ok(Math.abs(shape - 800 / 600) < 0.02, String(shape));
  await page.setViewportSize({ width: 620, height: 860 });
  await page.waitForFunction((n) => document.querySelectorAll("#wk-wall > .masonry-col").length < n, wide);
  assert.equal(await page.locator(".wk-card").count(), 60);
  assert.deepEqual(errors, []);
  await ctx.close();
});
