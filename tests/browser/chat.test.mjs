// The chat view against the real workbench and a fake OpenAI-style provider that answers with
// tool calls: a session in which the model draws a picture (it appears in the chat and in
// works), asks to install a skill (the user confirms it in the chat), and a reply is saved to
// the inspirations. Sessions outlive a reload. Screenshots (light, dark, narrow) are kept in the
// artefacts folder.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { startWorkbench, stopWorkbench, openPage, apiCall, waitView, artifactsDir, sleep, pngBytes } from "./harness.mjs";

function startFakeProvider(skillFile) {
  const seen = [];
  const png = pngBytes(96, 128).toString("base64");
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (c) => { body += c; });
    req.on("end", () => {
      let data = null;
      try { data = body ? JSON.parse(body) : null; } catch { data = body; }
      seen.push({ method: req.method, path: req.url, body: data });
      const send = (status, obj) => { res.writeHead(status, { "Content-Type": "application/json" }); res.end(JSON.stringify(obj)); };
      const reply = (message, finish) => send(200, { id: "c", object: "chat.completion", choices: [{ index: 0, message: { role: "assistant", ...message }, finish_reason: finish }] });
      const call = (name, args) => reply({ content: null, tool_calls: [{ id: "call_1", type: "function", function: { name, arguments: JSON.stringify(args) } }] }, "tool_calls");
      if (req.method === "GET" && req.url.endsWith("/models")) return send(200, { object: "list", data: [{ id: "fake-text" }, { id: "fake-image" }] });
      if (req.method === "POST" && req.url.endsWith("/chat/completions")) {
        const msgs = (data && data.messages) || [];
        const last = msgs[msgs.length - 1] || {};
        if (last.role === "tool") {
          // The second step waits for the test's word, so that the first step shows while the
          // turn still runs.
          return fake.toolGate.then(() => reply({ content: "需要你在上方确认后我才会安装这个技能。" }, "stop"));
        }
        const text = String(last.content || "");
        if (text.includes("画")) {
          return call("generate_images", { title: "雨夜书店", items: [{ theme: "雨夜里亮着暖灯的街角书店", style: "FA-001", ratio: "3:4" }] });
        }
        if (text.includes("技能")) return call("install_skill", { source: skillFile });
        return reply({ content: "你好！我可以帮你**画图**、写文案，也能管理 `技能`。\n\n- 说「画一张…」即可出图\n- 也可以让我安装技能" }, "stop");
      }
      if (req.method === "POST" && req.url.endsWith("/images/generations")) return send(200, { created: 1, data: [{ b64_json: png }] });
      send(404, { error: { message: "not found" } });
    });
  });
  const fake = { seen, server, toolGate: Promise.resolve() };
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => { fake.url = `http://127.0.0.1:${server.address().port}`; resolve(fake); }));
}

let srv, token, out, provider, tmp;

before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), "chat-browser-"));
  const skillFile = path.join(tmp, "rainy-notes.md");
  fs.writeFileSync(skillFile, "---\nname: rainy-notes\ndescription: 用雨夜的语气写短句\n---\n回答时带一点雨夜的氛围。\n");
  provider = await startFakeProvider(skillFile);
  ({ srv, token } = await startWorkbench());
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
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

async function shoot(page, name) {
  await page.waitForFunction(() => [...document.images].every((i) => i.complete), null, { timeout: 5000 }).catch(() => {});
  await sleep(250);
  await page.screenshot({ path: path.join(out, name) });
}

async function sendMessage(page, text) {
  const before = await page.$$eval('#chat-log .chat-msg[data-role="assistant"]', (n) => n.length);
  await page.fill("#chat-input", text);
  await page.click("#chat-send");
  await page.waitForFunction((n) => document.querySelectorAll('#chat-log .chat-msg[data-role="assistant"]').length > n, before, { timeout: 120000 });
  // The turn is over (and the session stored) once the send button is given back; it is held
  // from the click on.
  await page.waitForSelector("#chat-send:not([disabled])", { timeout: 60000 });
  return page.locator('#chat-log .chat-msg[data-role="assistant"]').last();
}

test("chat: the model draws a picture that shows in the chat and in works", async () => {
  const { ctx, page, errors, toasts } = await openPage("/#chat");
  await waitView(page, "chat");
  await page.waitForSelector("#chat-empty");
  await page.waitForSelector('#chat-text-model option[value="fake:fake-text"]', { state: "attached" });
  await page.waitForSelector('#chat-image-model option[value="fake:fake-image"]', { state: "attached" });
  await page.selectOption("#chat-text-model", "fake:fake-text");
  await page.selectOption("#chat-image-model", "fake:fake-image");
  await shoot(page, "chat-empty-light.png");

  const hello = await sendMessage(page, "你好");
  assert.equal(await hello.locator(".chat-md strong").first().textContent(), "画图");
  assert.equal(await hello.locator(".chat-md li").count(), 2);

  const drawn = await sendMessage(page, "画一张雨夜书店");
  assert.equal(await drawn.locator('.chat-step[data-tool="generate_images"] strong').textContent(), "提交生图任务");
  // The step names the model by its label, not by its reference.
  assert.match(await drawn.locator(".chat-step").textContent(), /已提交 1 张生图任务（模型 测试接口 \/ 测试图像模型）/);
  assert.match(await drawn.locator(".chat-md").textContent(), /生图任务已提交/);
  await page.waitForSelector('#chat-log .chat-run .st-img[data-status="done"] img', { timeout: 60000 });
  await shoot(page, "chat-picture-light.png");

  // The model got the tools and the session's cache key; the image provider drew one picture.
  const chats = provider.seen.filter((r) => r.path.endsWith("/chat/completions"));
  assert.equal(chats.length, 2, "one model call per turn (the picture turn stops early)");
  assert.equal(chats[1].body.tools.length, 9);
  assert.match(chats[1].body.prompt_cache_key, /^velmora-chat:chat-/);
  assert.equal(provider.seen.filter((r) => r.path.endsWith("/images/generations")).length, 1);

  // In works too.
  const works = await apiCall(srv.url, token, "GET", "/api/works?limit=5");
  assert.equal(works.data.items[0].title, "雨夜书店");
  const runId = works.data.items[0].id;
  assert.equal(await drawn.locator(".chat-run").getAttribute("data-run"), runId);

  // The session is stored with both turns, named after its first message, and outlives a reload.
  const docs = await apiCall(srv.url, token, "GET", "/api/docs/chat_session");
  assert.equal(docs.data.items.length, 1);
  assert.equal(docs.data.items[0].name, "你好");
  assert.equal(docs.data.items[0].data.messages.length, 4);
  assert.deepEqual(docs.data.items[0].data.messages[3].runIds, [runId]);
  await page.reload();
  await waitView(page, "chat");
  await page.waitForSelector('#chat-log .chat-run .st-img[data-status="done"] img');
  assert.equal(await page.locator("#chat-sessions .chat-session.active .chat-session-name").textContent(), "你好");

  await page.click(`#chat-log .chat-run[data-run="${runId}"] button:has-text("在作品中查看")`);
  await waitView(page, "works");
  await page.waitForSelector(`.wk-card[data-id="${runId}"] img`, { timeout: 60000 });
  assert.deepEqual(errors, []);
  assert.deepEqual(toasts, []);
  await ctx.close();
});

test("chat: a skill the model wants to install waits for the user; replies go to the inspirations", async () => {
  const { ctx, page, errors, toasts } = await openPage("/#chat");
  await waitView(page, "chat");
  await page.click("#chat-new");
  await page.waitForSelector("#chat-empty");
  await page.waitForSelector('#chat-text-model option[value="fake:fake-text"]', { state: "attached" });
  await page.selectOption("#chat-text-model", "fake:fake-text");

  let answer;
  provider.toolGate = new Promise((r) => { answer = r; });
  try {
    await page.fill("#chat-input", "帮我装一个雨夜技能");
    await page.click("#chat-send");
    // The step shows while the model is still answering.
    await page.waitForSelector('#chat-live-steps .chat-step[data-tool="install_skill"]', { timeout: 60000 });
    assert.equal(await page.locator('#chat-log .chat-msg[data-role="assistant"]').count(), 0);
  } finally {
    answer();
    provider.toolGate = Promise.resolve();
  }
  await page.waitForSelector("#chat-action", { timeout: 60000 });
  const asked = page.locator('#chat-log .chat-msg[data-role="assistant"]').last();
  assert.match(await page.textContent("#chat-action .chat-target"), /rainy-notes\.md$/);
  assert.match(await asked.locator(".chat-step.fail").textContent(), /等待你确认/);
  let skills = await apiCall(srv.url, token, "GET", "/api/skills");
  assert.ok(!skills.data.items.some((s) => s.id === "rainy-notes"), "nothing is installed before the user agrees");
  await shoot(page, "chat-confirm-light.png");

  const modelCalls = provider.seen.filter((r) => r.path.endsWith("/chat/completions")).length;
  await page.click('#chat-action [data-action="confirm-action"]');
  await page.waitForFunction(() => /已按你的确认完成/.test(document.querySelector("#chat-log .chat-msg[data-role=assistant]:last-of-type")?.textContent || ""), null, { timeout: 60000 });
  assert.equal(provider.seen.filter((r) => r.path.endsWith("/chat/completions")).length, modelCalls, "a confirmation runs without the model");
  skills = await apiCall(srv.url, token, "GET", "/api/skills");
  assert.ok(skills.data.items.some((s) => s.id === "rainy-notes"));
  await page.waitForSelector('#chat-skills input[data-skill="rainy-notes"]');
  assert.equal(await page.locator("#chat-action").count(), 0, "the card is gone once answered");

  await page.locator('#chat-log .chat-msg[data-role="assistant"]').last().locator('[data-action="save-inspiration"]').click();
  await page.waitForFunction(() => [...document.querySelectorAll('[data-action="save-inspiration"]')].some((b) => b.textContent === "已存入"));
  const insp = await apiCall(srv.url, token, "GET", "/api/inspirations");
  const items = (insp.data && (insp.data.items || insp.data.inspirations)) || [];
  assert.ok(items.some((i) => /rainy-notes/.test(JSON.stringify(i))), JSON.stringify(insp.data).slice(0, 300));
  assert.deepEqual(errors, []);
  assert.deepEqual(toasts, []);
  await ctx.close();
});

test("chat: dark theme and a narrow window stay readable", async () => {
  for (const [scheme, width, name] of [["dark", 1280, "chat-dark.png"], ["light", 420, "chat-narrow.png"]]) {
    await apiCall(srv.url, token, "PATCH", "/api/settings", { theme: scheme });
    const { ctx, page, errors } = await openPage("/#chat", { scheme, width });
    await waitView(page, "chat");
    await page.waitForFunction((t) => document.documentElement.dataset.theme === t, scheme);
    await page.waitForSelector("#chat-log .chat-msg");
    await page.locator("#chat-sessions .chat-session").last().click();
    await page.waitForSelector('#chat-log .chat-run .st-img[data-status="done"] img');
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    assert.ok(overflow <= 1, `no sideways scrolling (${overflow}px)`);
    const composer = await page.locator("#chat-form").boundingBox();
    assert.ok(composer && composer.y + composer.height <= 860 + 1, "the composer stays in the window");
    await shoot(page, name);
    assert.deepEqual(errors, []);
    await ctx.close();
  }
  await apiCall(srv.url, token, "PATCH", "/api/settings", { theme: "light" });
});

test("chat: a new picture is brought into sight in a long conversation, and stays there after a reload", async () => {
  // A long earlier conversation, so that the log scrolls.
  const messages = [];
  for (let i = 0; i < 30; i++) {
    messages.push({ role: "user", content: `第 ${i + 1} 个问题：换一种说法？` });
    messages.push({ role: "assistant", content: `第 ${i + 1} 个回答。\n\n- 一点想法\n- 另一点想法`, textModel: "fake:fake-text" });
  }
  const put = await apiCall(srv.url, token, "PUT", "/api/docs/chat_session/chat-long", {
    name: "长对话", data: { messages, textModelRef: "fake:fake-text", imageModelRef: "fake:fake-image", ratio: "3:4" },
  });
  assert.equal(put.status, 200, JSON.stringify(put.data));
  const { ctx, page, errors } = await openPage("/#chat", { height: 700 });
  await waitView(page, "chat");
  await page.locator("#chat-sessions .chat-session", { hasText: "长对话" }).click();
  await page.waitForFunction(() => document.querySelectorAll('#chat-log .chat-msg[data-role="assistant"]').length === 30);
  const inSight = (sel) => page.waitForFunction((s) => {
    const log = document.getElementById("chat-log").getBoundingClientRect();
    const imgs = document.querySelectorAll(s);
    const last = imgs[imgs.length - 1];
    if (!last || !last.complete) return false;
    const r = last.getBoundingClientRect();
    return r.height > 0 && r.top >= log.top - 1 && r.bottom <= log.bottom + 1;
  }, sel, { timeout: 30000 });

  await page.fill("#chat-input", "画一张海边的灯塔");
  await page.click("#chat-send");
  await page.waitForSelector('#chat-log .chat-run .st-img[data-status="done"] img', { timeout: 60000 });
  await inSight('#chat-log .chat-run .st-img[data-status="done"] img');
  await shoot(page, "chat-picture-long.png");

  // Opened again, the conversation shows its end, the picture included.
  await page.reload();
  await waitView(page, "chat");
  await page.locator("#chat-sessions .chat-session", { hasText: "长对话" }).click();
  // The long conversation with its answer, not the session shown before the click.
  await page.waitForFunction(() => document.querySelectorAll('#chat-log .chat-msg[data-role="assistant"]').length === 31, null, { timeout: 30000 });
  await page.waitForSelector('#chat-log .chat-run .st-img[data-status="done"] img');
  await inSight('#chat-log .chat-run .st-img[data-status="done"] img');
  assert.deepEqual(errors, []);
  await ctx.close();
});
