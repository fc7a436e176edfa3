// The studio's assistant card and the canvas against the real workbench and a fake
// OpenAI-style provider that plans (chat completions) and draws (image generations): a series
// of three planned and generated, a chat plan, inspiration themes, and a canvas assistant turn
// that puts nodes on the board. Screenshots (light, dark, narrow) are kept in the artefacts folder.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import path from "node:path";
import { startWorkbench, stopWorkbench, apiCall, waitView, watchErrors, artifactsDir, sleep, nextRun, runDone, pngBytes as harnessPng } from "./harness.mjs";

function pngBytes(w = 96, h = 128) {
  return harnessPng(w, h, (x, y) => [90, Math.round((x / w) * 255), Math.round((y / h) * 255)]);
}

const SERIES = [
  { title: "磨豆", theme: "把咖啡豆磨成砂糖粗细", text: "第一步", layout: "" },
  { title: "闷蒸", theme: "少量热水闷蒸 30 秒", text: "第二步", layout: "" },
  { title: "注水", theme: "画圈注水到 250 毫升", text: "第三步", layout: "" },
];
const CANVAS = {
  title: "手冲咖啡教程",
  nodes: [
    { id: "params", type: "parameters", mode: "cartesian", x: 36, y: 36, fieldOrder: ["prompt", "style1", "ratio"],
      fields: { prompt: ["磨豆", "闷蒸", "注水"], style1: ["FA-001", "FA-001", "FA-001"], ratio: ["3:4"] } },
    { id: "output", type: "output", mode: "cartesian", repeat: 3, resolution: "1k", x: 500, y: 36 },
    { id: "copy1", type: "copy", title: "小红书文案", platform: "xiaohongshu", tone: "干货种草", x: 500, y: 330 },
  ],
  edges: [{ id: "e1", from: "params", to: "output" }, { id: "e2", from: "params", to: "copy1" }, { id: "e3", from: "params", to: "output" }],
};

function startFakeProvider() {
  const seen = [];
  const png = pngBytes().toString("base64");
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (c) => { body += c; });
    req.on("end", () => {
      let data = null;
      try { data = body ? JSON.parse(body) : null; } catch { data = body; }
      seen.push({ method: req.method, path: req.url, body: data });
      const send = (status, obj) => { res.writeHead(status, { "Content-Type": "application/json" }); res.end(JSON.stringify(obj)); };
      const chat = (content) => send(200, { id: "c", object: "chat.completion", choices: [{ index: 0, message: { role: "assistant", content }, finish_reason: "stop" }] });
      if (req.method === "GET" && req.url.endsWith("/models")) return send(200, { object: "list", data: [{ id: "fake-text" }, { id: "fake-image" }] });
      if (req.method === "POST" && req.url.endsWith("/chat/completions")) {
        const text = JSON.stringify((data && data.messages) || []);
        if (text.includes("灵感选题策划师")) {
          return chat(JSON.stringify({ themes: [{ tag: "单图", text: "清晨菜市场门口的豆花摊" }, { tag: "多图", text: "画 4 张阳台番茄种植日记" }, { tag: "海报", text: "做一张社区旧物交换日海报" }] }));
        }
        if (text.includes("系列配图分镜")) return chat("好的，分镜如下：\n" + JSON.stringify(SERIES));
        if (text.includes("配方匹配助手")) {
          return chat(JSON.stringify({ intent: "multi", kind: "multi", reply: "拆成三张一日三餐", common: { mode: "graphic-text", ratio: "3:4" },
            items: [{ title: "早餐", subject: "早餐" }, { title: "午餐", subject: "午餐" }, { title: "晚餐", subject: "晚餐" }] }));
        }
        if (text.includes("节点画布")) return chat(JSON.stringify(CANVAS));
        if (text.includes("小红书图文笔记")) return chat(JSON.stringify({ titles: ["3 步手冲不翻车"], content: "磨豆、闷蒸、注水，三步就够。", tags: ["咖啡", "#手冲"] }));
        return chat("好的");
      }
      if (req.method === "POST" && req.url.endsWith("/images/generations")) return send(200, { created: 1, data: [{ b64_json: png }] });
      send(404, { error: { message: "not found" } });
    });
  });
  const fake = { seen, server };
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => { fake.url = `http://127.0.0.1:${server.address().port}`; resolve(fake); }));
}

let srv, browser, token, out, provider;

before(async () => {
  provider = await startFakeProvider();
  ({ srv, browser, token } = await startWorkbench());
  out = artifactsDir();
  const saved = await apiCall(srv.url, token, "POST", "/api/providers", {
    id: "fake", name: "测试接口", kind: "openai", purpose: "all", baseUrl: provider.url + "/v1", enabled: true,
    models: [{ id: "fake-text", label: "测试文字模型", kind: "text" }, { id: "fake-image", label: "测试图像模型", kind: "image" }], apiKey: "sk-test",
  });
  assert.equal(saved.status, 200, JSON.stringify(saved.data));
});
after(async () => {
  await stopWorkbench();
  if (provider) provider.server.close();
});

async function open(hash, { scheme = "light", width = 1280, height = 900 } = {}) {
  const ctx = await browser.newContext({ viewport: { width, height }, colorScheme: scheme });
  const page = await ctx.newPage();
  const errors = watchErrors(page);
  await page.goto(srv.url + hash);
  return { ctx, page, errors };
}

async function shoot(page, name) {
  await page.waitForFunction(() => [...document.images].every((i) => i.complete), null, { timeout: 5000 }).catch(() => {});
  await sleep(250);
  await page.screenshot({ path: path.join(out, name), fullPage: true });
}

async function pickStyle(page) {
  const styles = await apiCall(srv.url, token, "GET", "/api/resources/styles");
  const style = styles.data.items[0].number;
  await page.click("#st-style");
  await page.waitForSelector(".st-pick-dialog .st-pick-item");
  await page.fill(".st-pick-search", style);
  await page.click(`.st-pick-item[data-code="${style}"]`);
  await page.waitForSelector(".st-pick-dialog", { state: "detached" });
  return style;
}

test("studio: inspiration themes, a chat plan, and a series of three planned and generated", async () => {
  const { ctx, page, errors } = await open("/#create");
  await waitView(page, "create");
  await page.waitForSelector('#st-model option[value="fake:fake-image"]', { state: "attached" });
  await page.selectOption("#st-model", "fake:fake-image");

  // Three themes from the provider; one click makes it the theme.
  await page.waitForSelector("#as-themes .as-theme >> nth=2");
  assert.deepEqual(await page.$$eval("#as-themes .as-tag", (t) => t.map((x) => x.textContent)), ["单图", "多图", "海报"]);
  await page.click('#as-themes .as-theme[data-tag="单图"]');
  assert.equal(await page.inputValue("#st-theme"), "清晨菜市场门口的豆花摊");
  await pickStyle(page);

  // A chat plan: the note becomes three pictures.
  await page.fill("#as-plan-input", "1. 早餐\n2. 午餐\n3. 晚餐");
  await page.click("#as-plan-go");
  await page.waitForSelector("#as-plan .as-item >> nth=2");
  assert.equal(await page.textContent("#as-plan .as-reply"), "拆成三张一日三餐");
  assert.match(await page.textContent("#as-plan-run"), /生成这 3 张/);
  await shoot(page, "planning-chat-light.png");

  // The series planner: three cards planned by the provider, then generated as one set.
  await page.click("#as-tab-series");
  await page.fill("#sr-topic", "新手手冲咖啡");
  await page.selectOption("#sr-count", "3");
  await page.click("#sr-plan");
  await page.waitForSelector("#sr-cards .sr-card >> nth=2");
  assert.equal(await page.getAttribute("#sr-source", "data-source"), "provider");
  assert.deepEqual(await page.$$eval("#sr-cards .sr-title", (t) => t.map((x) => x.textContent)), ["磨豆", "闷蒸", "注水"]);
  const planned = provider.seen.filter((r) => r.path.endsWith("/chat/completions") && JSON.stringify(r.body).includes("系列配图分镜"));
  assert.equal(planned.length, 1);
  assert.match(planned[0].body.messages[0].content, /新手手冲咖啡/);
  assert.match(planned[0].body.messages[0].content, /3 张/);

  const made = nextRun(page);
  await page.click("#sr-go");
  const runId = await made;
  await runDone(page, runId, 3, 180000);
  const gens = provider.seen.filter((r) => r.path.endsWith("/images/generations"));
  assert.equal(gens.length, 3);
  const work = await apiCall(srv.url, token, "GET", `/api/works/${runId}`);
  const run = work.data.run || work.data;
  assert.equal((run.images || []).length, 3);
  assert.ok(gens.some((g) => g.body.prompt.includes("闷蒸")), "the cards' themes reach the prompts");
  await shoot(page, "planning-series-light.png");
  assert.doesNotMatch(await page.textContent("#main"), /\b(null|undefined)\b/);
  assert.deepEqual(errors, []);
  await ctx.close();

  // Dark theme and a narrow window: the card stays readable and inside the page.
  for (const [scheme, width, name] of [["dark", 1280, "planning-series-dark.png"], ["light", 420, "planning-series-narrow.png"]]) {
    await apiCall(srv.url, token, "PATCH", "/api/settings", { theme: scheme });
    const v = await open("/#create", { scheme, width });
    await waitView(v.page, "create");
    await v.page.waitForFunction((t) => document.documentElement.dataset.theme === t, scheme);
    await v.page.waitForSelector("#as-themes .as-theme >> nth=2");
    await v.page.click("#as-tab-series");
    await v.page.fill("#sr-topic", "新手手冲咖啡");
    await v.page.click("#sr-plan");
    await v.page.waitForSelector("#sr-cards .sr-card >> nth=2");
    const overflow = await v.page.evaluate(() => document.querySelector("#as-card").scrollWidth - document.querySelector("#as-card").clientWidth);
    assert.ok(overflow <= 1, `the card does not overflow (${overflow}px)`);
    await shoot(v.page, name);
    assert.deepEqual(v.errors, []);
    await v.ctx.close();
  }
  await apiCall(srv.url, token, "PATCH", "/api/settings", { theme: "light" });
});

test("canvas: an assistant turn puts a repaired graph on the board, the copy node writes, the output generates", async () => {
  const { ctx, page, errors } = await open("/#canvas");
  await waitView(page, "canvas");
  await page.waitForSelector("#cv-empty");
  await page.fill("#cv-prompt", "做一组 3 张小红书图文，讲新手手冲咖啡");
  await page.click("#cv-ask");
  await page.waitForSelector('#cv-board .cv-node[data-id="copy1"]');
  assert.equal(await page.getAttribute("#cv-ask-source", "data-source"), "provider");
  assert.deepEqual(await page.$$eval("#cv-board .cv-node", (n) => n.map((x) => x.dataset.type)), ["parameters", "output", "copy"]);
  // The repair: one style instead of three repeats, the output's repeat back to 1, one edge per pair.
  await page.waitForFunction(() => document.querySelectorAll("#cv-board .cv-edge").length === 2);
  assert.match(await page.textContent('.cv-node[data-id="output"] .cv-node-sum'), /^3 张/);
  await page.waitForFunction(() => document.querySelector("#cv-saved").textContent === "已保存");
  const docs = await apiCall(srv.url, token, "GET", "/api/docs/canvas");
  assert.equal(docs.data.items.length, 1);
  assert.equal(docs.data.items[0].name, "手冲咖啡教程");
  assert.deepEqual(docs.data.items[0].data.nodes[0].fields.style1, ["FA-001"]);
  assert.equal(docs.data.items[0].data.nodes[1].repeat, 1);
  await shoot(page, "canvas-light.png");

  await page.click('.cv-node[data-id="copy1"]');
  await page.click("#cv-copy-go");
  await page.waitForSelector("#cv-copy-result");
  assert.equal(await page.textContent("#cv-copy-result strong"), "3 步手冲不翻车");
  const copyAsk = provider.seen.filter((r) => JSON.stringify(r.body || {}).includes("配图分镜清单")).pop();
  assert.match(copyAsk.body.messages[1].content, /1\. 主题：磨豆/);

  await page.selectOption("#cv-model", "fake:fake-image");
  await page.click('.cv-node[data-id="output"]');
  const before = provider.seen.filter((r) => r.path.endsWith("/images/generations")).length;
  await page.click("#cv-generate");
  await page.waitForFunction(() => document.querySelectorAll('.cv-node[data-id="output"] .cv-thumbs img').length >= 3, null, { timeout: 90000 });
  assert.equal(provider.seen.filter((r) => r.path.endsWith("/images/generations")).length - before, 3);
  await shoot(page, "canvas-generated-light.png");
  assert.doesNotMatch(await page.textContent("#main"), /\b(null|undefined)\b/);
  assert.deepEqual(errors, []);
  await ctx.close();

  for (const [scheme, width, name] of [["dark", 1280, "canvas-dark.png"], ["light", 420, "canvas-narrow.png"]]) {
    await apiCall(srv.url, token, "PATCH", "/api/settings", { theme: scheme });
    const v = await open("/#canvas", { scheme, width });
    await waitView(v.page, "canvas");
    await v.page.waitForFunction((t) => document.documentElement.dataset.theme === t, scheme);
    await v.page.waitForSelector('#cv-board .cv-node[data-id="copy1"]');
    await v.page.click('.cv-node[data-id="params"]');
    await v.page.waitForSelector("#cv-inspector textarea");
    await shoot(v.page, name);
    assert.deepEqual(v.errors, []);
    await v.ctx.close();
  }
  await apiCall(srv.url, token, "PATCH", "/api/settings", { theme: "light" });
});
