// A new user's walk with only an own provider, signed out: reference pictures go only to a model
// that takes them, the studio keeps its form and refuses an empty theme in words, pickers search
// through the resource routes, series remember their recipe and a remix brings it back with the
// references; the chat draws with the default model, shows labels, keeps a turn across a view
// change, stops one and retries a failed one. Screenshots are kept in the artefacts folder.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import path from "node:path";
import {
  startWorkbench, stopWorkbench, openPage, apiCall, waitView, artifactsDir, sleep, pngBytes, json, nextRun,
} from "./harness.mjs";

// The fake provider. chat: "ok" answers, "hold" answers on release(), "fail" answers 500.
function startFakeProvider() {
  const seen = [];
  const held = [];
  let aborted = 0;
  const png = pngBytes(96, 128).toString("base64");
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const raw = Buffer.concat(chunks).toString("latin1");
      let data = null;
      try { data = raw ? JSON.parse(raw) : null; } catch { data = raw; }
      seen.push({ method: req.method, path: req.url, body: data, type: req.headers["content-type"] || "" });
      const send = (status, obj) => { if (!res.writableEnded) { res.writeHead(status, { "Content-Type": "application/json" }); res.end(JSON.stringify(obj)); } };
      if (req.method === "GET" && req.url.endsWith("/models")) return send(200, { object: "list", data: [{ id: "img-ref" }, { id: "img-plain" }, { id: "chat" }] });
      if (req.method === "POST" && req.url.endsWith("/chat/completions")) {
        const reply = () => send(200, { id: "c", object: "chat.completion", choices: [{ index: 0, message: { role: "assistant", content: "好的，我在。" }, finish_reason: "stop" }] });
        if (fake.chat === "fail") return send(500, { error: { message: "模型暂时不可用" } });
        if (fake.chat === "hold") {
          res.on("close", () => { if (!res.writableEnded) aborted++; });
          return held.push(reply);
        }
        return reply();
      }
      if (req.method === "POST" && (req.url.endsWith("/images/generations") || req.url.endsWith("/images/edits"))) {
        return send(200, { created: 1, data: [{ b64_json: png }] });
      }
      send(404, { error: { message: "not found" } });
    });
  });
  const fake = {
    chat: "ok", seen, server,
    get aborted() { return aborted; },
    release: () => { for (const f of held.splice(0)) f(); },
    held,
  };
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => { fake.url = `http://127.0.0.1:${server.address().port}`; resolve(fake); }));
}

let srv, token, out, provider, refPath;

before(async () => {
  provider = await startFakeProvider();
  ({ srv, token } = await startWorkbench());
  out = artifactsDir();
  const saved = await apiCall(srv.url, token, "POST", "/api/providers", {
    id: "prov", name: "测试接口", kind: "openai", purpose: "all", baseUrl: provider.url + "/v1", enabled: true, apiKey: "sk-test",
    models: [
      { id: "img-ref", label: "参考图模型", kind: "image", canRefImage: true },
      { id: "img-plain", label: "普通模型", kind: "image" },
      { id: "chat", label: "聊天模型", kind: "text" },
    ],
  });
  assert.equal(saved.status, 200, JSON.stringify(saved.data));
  const up = await apiCall(srv.url, token, "POST", "/api/mine/upload", { dataUrl: "data:image/png;base64," + pngBytes(64, 64).toString("base64") });
  assert.equal(up.status, 200, JSON.stringify(up.data));
  refPath = up.data.path || up.data.localPath;
  assert.ok(refPath, JSON.stringify(up.data));
});
after(async () => {
  await stopWorkbench();
  if (provider) { provider.release(); provider.server.close(); }
});

async function shoot(page, name) {
  await page.waitForFunction(() => [...document.images].every((i) => i.complete), null, { timeout: 5000 }).catch(() => {});
  await sleep(200);
  await page.screenshot({ path: path.join(out, name) });
}

// Records the bodies of POST /api/generate and lets them through.
const recordGenerate = (bodies) => (p) => p.route(/\/api\/generate$/, async (route) => {
  bodies.push(JSON.parse(route.request().postData() || "{}"));
  return route.fallback();
});

async function pickStyle(page, query) {
  await page.click("#st-style");
  await page.waitForSelector(".st-pick-dialog .st-pick-item");
  await page.fill(".st-pick-search", query);
  // The route's own search: "水彩" matches traits and names the list's codes never show.
  await page.waitForFunction(() => {
    const items = document.querySelectorAll(".st-pick-dialog .st-pick-item");
    const empty = document.querySelector(".st-pick-dialog .empty");
    return empty || (items.length && items.length < 200);
  });
  const hits = await page.locator(".st-pick-dialog .st-pick-item").count();
  const code = hits ? await page.locator(".st-pick-dialog .st-pick-item").first().getAttribute("data-code") : "";
  if (hits) await page.locator(".st-pick-dialog .st-pick-item").first().click();
  await page.waitForSelector(".st-pick-dialog", { state: "detached" }).catch(async () => { await page.keyboard.press("Escape"); });
  return { hits, code };
}

async function runOf(id) {
  const r = await apiCall(srv.url, token, "GET", `/api/works/${encodeURIComponent(id)}`);
  assert.equal(r.status, 200, JSON.stringify(r.data));
  return r.data.run || r.data;
}

let refRunId = "";

test("studio: pickers search, references go only to a model that takes them, empty themes are refused, the form is kept", async () => {
  const bodies = [];
  const { ctx, page, errors } = await openPage("/#create?ref=" + encodeURIComponent(refPath), { setup: recordGenerate(bodies) });
  await waitView(page, "create");
  await page.waitForSelector(`#st-refs .ref-item[data-path]`);
  await page.waitForSelector('#st-model option[value="prov:img-plain"]', { state: "attached" });

  const routeHits = (await apiCall(srv.url, token, "GET", "/api/resources/styles?q=" + encodeURIComponent("水彩"))).data.items.length;
  assert.ok(routeHits > 0, "the pack has watercolour styles");
  const picked = await pickStyle(page, "水彩");
  assert.equal(picked.hits, Math.min(routeHits, 240), "the picker finds what the route finds");
  assert.equal(await page.getAttribute("#st-style", "data-code"), picked.code);

  // A model that takes no references: the notice shows, an empty theme is refused in words.
  await page.selectOption("#st-model", "prov:img-plain");
  await page.waitForSelector("#st-refs-unused:not([hidden])");
  await page.click("#st-go");
  await page.waitForFunction(() => /想画什么？请先写下主题/.test(document.querySelector("#st-form-msg").textContent));
  assert.equal(bodies.length, 0, "nothing is sent for an empty theme");
  await shoot(page, "walk-studio-empty-theme.png");

  await page.fill("#st-theme", "窗边的猫");
  const plainMade = nextRun(page);
  await page.click("#st-go");
  const plainId = await plainMade;
  await page.waitForSelector(`.st-run[data-run="${plainId}"] .st-img[data-status="done"]`, { timeout: 120000 });
  assert.deepEqual(bodies[0].refs, [], "no references for a model that takes none");
  const plainRun = await runOf(plainId);
  assert.deepEqual(plainRun.meta.refs, [], "the run records only references used");

  // A model that takes them gets them, through the edits call.
  await page.selectOption("#st-model", "prov:img-ref");
  await page.waitForSelector("#st-refs-unused[hidden]", { state: "attached" });
  const edits = provider.seen.filter((r) => r.path.endsWith("/images/edits")).length;
  const refMade = nextRun(page);
  await page.click("#st-go");
  // Both runs may carry the same creation time, so the new one is known by the id it came with.
  refRunId = await refMade;
  await page.waitForSelector(`.st-run[data-run="${refRunId}"] .st-img[data-status="done"]`, { timeout: 120000 });
  assert.deepEqual(bodies[1].refs, [refPath]);
  assert.equal(provider.seen.filter((r) => r.path.endsWith("/images/edits")).length, edits + 1);
  const refRun = await runOf(refRunId);
  assert.equal(refRun.meta.refs.length, 1);

  // Leaving and coming back finds the form as it was.
  await page.evaluate(() => { location.hash = "#works"; });
  await waitView(page, "works");
  await page.evaluate(() => { location.hash = "#create"; });
  await waitView(page, "create");
  await page.waitForSelector('#st-model option[value="prov:img-ref"]', { state: "attached" });
  assert.equal(await page.inputValue("#st-theme"), "窗边的猫");
  assert.equal(await page.getAttribute("#st-style", "data-code"), picked.code);
  assert.equal(await page.inputValue("#st-model"), "prov:img-ref");
  assert.equal(await page.locator("#st-refs .ref-item[data-path]").count(), 1);

  // Without references an empty theme is refused too; with them (and a model that takes them)
  // it goes as before.
  await page.fill("#st-theme", "");
  await page.locator("#st-refs .ref-remove").click();
  await page.click("#st-go");
  await page.waitForFunction(() => /想画什么？请先写下主题/.test(document.querySelector("#st-form-msg").textContent));
  assert.equal(bodies.length, 2);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test("series keep their recipe; a remix brings back the recipe, every card's theme and the references", async () => {
  const bodies = [];
  const { ctx, page, errors } = await openPage("/#create", { setup: recordGenerate(bodies) });
  await waitView(page, "create");
  await page.waitForSelector('#st-model option[value="prov:img-plain"]', { state: "attached" });
  await page.selectOption("#st-model", "prov:img-plain");
  const { code } = await pickStyle(page, "水彩");
  await page.click("#as-tab-series");
  await page.click("#sr-csv-open");
  await page.fill("#sr-csv", "主题,标题,文案\n磨豆的声音,第一步,\n闷蒸的香气,第二步,");
  await page.click("#sr-csv-go");
  await page.waitForSelector("#sr-cards .sr-card >> nth=1");
  // The studio also lists the last works made, so the new one is known by the id it came with.
  const made = nextRun(page);
  await page.click("#sr-go");
  const seriesId = await made;
  assert.equal((await runOf(seriesId)).mode, "series", "the series is stored");
  await page.waitForSelector(`.st-run[data-run="${seriesId}"]`, { timeout: 60000 });
  assert.equal(bodies.length, 1);
  assert.deepEqual(bodies[0].recipe.styleIds, [code], JSON.stringify(bodies[0].recipe));
  assert.deepEqual((await runOf(seriesId)).recipe.styleIds, [code]);

  // Remix of the series.
  await page.evaluate((id) => { location.hash = "#works?id=" + encodeURIComponent(id); }, seriesId);
  await waitView(page, "works");
  await page.click("#wk-remix");
  await waitView(page, "create");
  await page.waitForSelector("#sr-cards .sr-card >> nth=1");
  assert.deepEqual(await page.$$eval("#sr-cards .sr-theme", (ts) => ts.map((t) => t.value)), ["磨豆的声音", "闷蒸的香气"]);
  assert.equal(await page.getAttribute("#st-style", "data-code"), code);
  await shoot(page, "walk-remix-series.png");

  // Remix of the work made with a reference brings the reference back.
  await page.evaluate((id) => { location.hash = "#works?id=" + encodeURIComponent(id); }, refRunId);
  await waitView(page, "works");
  await page.click("#wk-remix");
  await waitView(page, "create");
  await page.waitForSelector("#st-refs .ref-item[data-path]");
  assert.equal(await page.getAttribute("#st-refs .ref-item[data-path]", "data-path"), refPath);
  assert.equal(await page.inputValue("#st-theme"), "窗边的猫");
  assert.deepEqual(errors, []);
  await ctx.close();
});

test("chat: the default image model, labels, a turn kept across a view change, stop and retry", async () => {
  const models = (await apiCall(srv.url, token, "GET", "/api/models")).data;
  assert.ok(models.defaultModel && models.defaultModel.startsWith("prov:"), JSON.stringify(models.defaultModel));
  const turns = [];
  const { ctx, page, errors } = await openPage("/#chat", {
    setup: (p) => p.route(/\/api\/chat\/turn$/, (route) => { turns.push(JSON.parse(route.request().postData() || "{}")); return route.fallback(); }),
  });
  await waitView(page, "chat");
  await page.waitForSelector('#chat-text-model option[value="prov:chat"]', { state: "attached" });
  assert.equal(await page.inputValue("#chat-image-model"), models.defaultModel, "chat draws with the catalog's default");
  await page.selectOption("#chat-text-model", "prov:chat");
  await page.selectOption("#chat-image-model", "prov:img-plain");

  await page.fill("#chat-input", "你好");
  await page.click("#chat-send");
  await page.waitForSelector('#chat-log .chat-msg[data-role="assistant"]');
  assert.equal(turns[0].imageModelRef, "prov:img-plain");
  const foot = await page.locator('#chat-log .chat-msg[data-role="assistant"] .chat-msg-foot').first().textContent();
  assert.match(foot, /测试接口 \/ 聊天模型/);
  assert.doesNotMatch(foot, /prov:/);

  // A new session keeps the choice.
  await page.click("#chat-new");
  await page.waitForSelector("#chat-empty");
  assert.equal(await page.inputValue("#chat-text-model"), "prov:chat");
  assert.equal(await page.inputValue("#chat-image-model"), "prov:img-plain");

  // Saved on send, shown with its answer after the user was away.
  provider.chat = "hold";
  await page.fill("#chat-input", "慢慢想");
  await page.click("#chat-send");
  await page.waitForSelector("#chat-stop:not([hidden])");
  const saved = async () => (await apiCall(srv.url, token, "GET", "/api/docs/chat_session")).data.items
    .some((d) => (d.data.messages || []).some((m) => m.content === "慢慢想"));
  for (const end = Date.now() + 30000; Date.now() < end && !(await saved());) await sleep(100);
  assert.ok(await saved(), "the question is stored before the answer");
  await page.evaluate(() => { location.hash = "#works"; });
  await waitView(page, "works");
  await page.evaluate(() => { location.hash = "#chat"; });
  await waitView(page, "chat");
  await page.waitForSelector("#chat-thinking");
  await shoot(page, "walk-chat-waiting.png");
  for (const end = Date.now() + 30000; Date.now() < end && !provider.held.length;) await sleep(50);
  provider.release();
  await page.waitForFunction(() => [...document.querySelectorAll('#chat-log .chat-msg[data-role="assistant"]')].length === 1 && !document.querySelector("#chat-thinking"), null, { timeout: 60000 });
  assert.equal(await page.locator('#chat-log .chat-msg[data-role="user"]', { hasText: "慢慢想" }).count(), 1);

  // Stop: the request is aborted and the model call with it.
  await page.fill("#chat-input", "这个要停下");
  await page.click("#chat-send");
  for (const end = Date.now() + 30000; Date.now() < end && !provider.held.length;) await sleep(50);
  assert.equal(provider.held.length, 1);
  await page.click("#chat-stop");
  await page.waitForSelector("#chat-retry");
  assert.match(await page.textContent("#chat-retry"), /已停止回复/);
  for (const end = Date.now() + 30000; Date.now() < end && provider.aborted < 1;) await sleep(50);
  assert.equal(provider.aborted, 1, "the model call was cancelled");
  provider.held.splice(0);

  // A failed send offers 重试 with the same text.
  provider.chat = "fail";
  await page.fill("#chat-input", "再试一次");
  await page.click("#chat-send");
  await page.waitForSelector("#chat-retry");
  assert.match(await page.textContent("#chat-retry"), /发送失败/);
  await shoot(page, "walk-chat-failed.png");
  provider.chat = "ok";
  const sent = turns.length;
  await page.click('#chat-retry [data-action="retry"]');
  await page.waitForFunction(() => !document.querySelector("#chat-retry") && !document.querySelector("#chat-thinking"), null, { timeout: 60000 });
  const last = turns[turns.length - 1];
  assert.equal(turns.length, sent + 1);
  assert.equal(last.messages[last.messages.length - 1].content, "再试一次");
  assert.equal(await page.locator('#chat-log .chat-msg[data-role="user"]', { hasText: "再试一次" }).count(), 1);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test("offline installs and markets say what failed and what to do, then the cause", async () => {
  const { ctx, page } = await openPage("/#plugins");
  await waitView(page, "plugins");
  const market = await apiCall(srv.url, token, "GET", "/api/plugins/market?refresh=1");
  const text = JSON.stringify(market.data);
  assert.match(text, /无法连接到服务器/, text.slice(0, 400));
  assert.match(text, /详情：/);
  assert.match(text, /127\.0\.0\.1:9/, "the address tried is named");
  await shoot(page, "walk-plugins-offline.png");
  await ctx.close();
});

test("works, home and settings: words instead of codes, named downloads, sign-in before publishing, fresh figures", async () => {
  const { ctx, page, errors } = await openPage("/#settings", { width: 800 });
  await waitView(page, "settings");
  // Default models are chosen from the configured ones.
  await page.waitForSelector('#set-default-model option[value="prov:img-ref"]', { state: "attached" });
  await page.waitForSelector('#set-default-text option[value="prov:chat"]', { state: "attached" });
  assert.equal(await page.locator("#set-tray").count(), 0, "no tray option in a browser tab");
  assert.equal(await page.locator("#update-error").count(), 0, "no red update failure before any check");
  await shoot(page, "walk-settings-800.png");

  // A work made after the page loaded is counted when home opens.
  const before = (await apiCall(srv.url, token, "GET", "/api/works?limit=1")).data.total;
  const made = await apiCall(srv.url, token, "POST", "/api/generate", { directPrompt: true, modelRef: "prov:img-plain", items: [{ prompt: "一只鸟" }] });
  assert.equal(made.status, 200, JSON.stringify(made.data));
  await page.evaluate(() => { location.hash = "#home"; });
  await waitView(page, "home");
  await page.waitForFunction((n) => document.querySelector("#stat-runs .stat-value").textContent === n, String(before + 1));
  // Six figures in even rows at 800 px.
  const tops = await page.$$eval(".stats > *", (xs) => xs.map((x) => Math.round(x.getBoundingClientRect().top)));
  const perRow = tops.filter((t) => t === tops[0]).length;
  assert.equal(tops.length % perRow, 0, `rows of ${perRow} leave a figure alone`);
  await shoot(page, "walk-home-800.png");

  // The work's details speak words; its download carries its title.
  await page.evaluate((id) => { location.hash = "#works?id=" + encodeURIComponent(id); }, refRunId);
  await waitView(page, "works");
  await page.waitForSelector("#wk-params");
  const params = await page.textContent("#wk-params");
  assert.match(params, /模式 图文/);
  assert.doesNotMatch(params, /graphic-text|standard/);
  await page.click("#ws-open");
  await page.waitForSelector("#ws-login");
  assert.equal(await page.locator("#ws-form").count(), 0, "no publish form for a signed-out user");
  assert.equal(await page.locator("#ws-signin").isVisible(), true);
  await shoot(page, "walk-works-signin.png");
  await page.locator(".wk-detail-images .st-img-open").first().click();
  await page.waitForSelector("#st-large-download");
  assert.match(await page.getAttribute("#st-large-download", "download"), /^窗边的猫-\d+\.png$/);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test("dark theme: a transport failure's toast says what failed and what to do, the cause below", async () => {
  await apiCall(srv.url, token, "PATCH", "/api/settings", { theme: "dark" });
  try {
    const { ctx, page } = await openPage("/#create", { scheme: "dark" });
    await waitView(page, "create");
    await page.waitForFunction(() => document.documentElement.dataset.theme === "dark");
    // The plugin market's source error, as the market view toasts it.
    const shown = await page.evaluate(async () => {
      const m = await import("/js/api.js");
      const r = await m.api("GET", "/api/plugins/market");
      const e = ((r && r.errors) || [])[0];
      if (!e) return null;
      const t = m.toast(e.error, "error");
      return { words: t.firstChild.textContent, cause: (t.querySelector(".toast-detail") || {}).textContent || "" };
    });
    assert.ok(shown, "the market could not be read");
    assert.match(shown.words, /无法连接到服务器，请确认服务已启动/);
    assert.doesNotMatch(shown.words, /https?:|Failed to connect|Couldn't connect/);
    assert.match(shown.cause, /127\.0\.0\.1:9/, "the cause names the address tried");
    await shoot(page, "walk-dark-toast.png");
    await ctx.close();
  } finally {
    await apiCall(srv.url, token, "PATCH", "/api/settings", { theme: "light" });
  }
});

test("canvas: styles picked into a node, mode as a choice, a failed run keeps its error on the node", async () => {
  const put = await apiCall(srv.url, token, "PUT", "/api/docs/canvas/cv-walk", { name: "走一遍", data: {
    nodes: [
      { id: "params", type: "parameters", title: "参数", x: 40, y: 40, mode: "cartesian", fieldOrder: ["prompt", "style1", "mode"], fields: { prompt: ["窗台上的猫"], style1: [], mode: ["graphic-text"] } },
      { id: "out", type: "output", title: "出图", x: 360, y: 40, mode: "cartesian", repeat: 1, resolution: "1k" },
    ],
    edges: [{ id: "e1", from: "params", to: "out" }],
  } });
  assert.equal(put.status, 200, JSON.stringify(put.data));
  let fail = true;
  const bodies = [];
  const { ctx, page, errors } = await openPage("/#canvas", { setup: (p) => p.route(/\/api\/generate$/, async (route) => {
    bodies.push(JSON.parse(route.request().postData() || "{}"));
    if (fail) return json(route, 500, { error: "生图服务暂时不可用" });
    return route.fallback();
  }) });
  await waitView(page, "canvas");
  await page.click('.cv-node[data-id="params"]');
  // Mode: two choices, no typed code.
  await page.waitForSelector('.cv-modes input[data-mode="pure-image"]');
  assert.equal(await page.isChecked('.cv-modes input[data-mode="graphic-text"]'), true);
  await page.check('.cv-modes input[data-mode="pure-image"]');
  // A style from the studio's picker lands in the style lines.
  await page.locator(".cv-pick .st-pick").first().click();
  await page.waitForSelector(".st-pick-dialog .st-pick-item");
  const code = await page.locator(".st-pick-dialog .st-pick-item").first().getAttribute("data-code");
  await page.locator(".st-pick-dialog .st-pick-item").first().click();
  await page.waitForFunction((c) => [...document.querySelectorAll("#main textarea")].some((t) => t.value.split("\n").includes(c)), code);

  await page.selectOption("#cv-model", "prov:img-plain");
  await page.click('.cv-node[data-id="out"]');
  await page.click("#cv-generate");
  await page.waitForSelector('.cv-node[data-id="out"] .cv-node-err');
  assert.match(await page.textContent('.cv-node[data-id="out"] .cv-node-err'), /生图服务暂时不可用/);
  assert.deepEqual(bodies[0].recipe.styleIds, [code], "the canvas sends its recipe");
  assert.deepEqual(bodies[0].items.map((i) => i.mode).sort(), ["graphic-text", "pure-image"]);
  // The error stays (a toast would be gone) until the next run, which clears it.
  await page.click('.cv-node[data-id="params"]');
  await page.click('.cv-node[data-id="out"]');
  assert.equal(await page.locator('.cv-node[data-id="out"] .cv-node-err').count(), 1);
  await shoot(page, "walk-canvas-error.png");
  fail = false;
  await page.click("#cv-generate");
  await page.waitForSelector('.cv-node[data-id="out"] .cv-node-err', { state: "detached" });
  assert.deepEqual(errors, []);
  await ctx.close();
});
