// Coming back to 聊天: the session opens at its end, on the question still waiting for an
// answer, however tall the pictures of earlier replies are once they load; and a question whose
// answer was stopped keeps its "已停止" note after other messages followed it.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { startWorkbench, stopWorkbench, apiCall, waitView, openPage, pngBytes, artifactsDir, startFakeProvider, generateWork } from "./harness.mjs";

let srv, token, provider;

before(async () => {
  provider = await startFakeProvider({ png: pngBytes(600, 1200) });
  ({ srv, token } = await startWorkbench());
  const saved = await apiCall(srv.url, token, "POST", "/api/providers", {
    id: "fake", name: "测试接口", kind: "openai", purpose: "image", baseUrl: provider.url + "/v1", enabled: true,
    models: [{ id: "fake-image", label: "测试图像模型", kind: "image" }], apiKey: "sk-test",
  });
  assert.equal(saved.status, 200, JSON.stringify(saved.data));
});
after(async () => {
  await stopWorkbench();
  if (provider) provider.server.close();
});

test("a session opens at its pending question, and a stopped question keeps its note", async () => {
  const style = (await apiCall(srv.url, token, "GET", "/api/resources/styles")).data.items[0].number;
  const runs = [];
  for (const theme of ["雨夜书店", "窗台上的猫"]) {
    const run = await generateWork(srv.url, token, { modelRef: "fake:fake-image", title: theme, originalRequest: theme,
      items: [{ theme, style, ratio: "1:2" }], recipe: { styleIds: [style], ratio: "1:2" } });
    assert.equal(run.status, "done", JSON.stringify(run));
    runs.push(run.id);
  }
  const messages = [
    { role: "user", content: "画一张雨夜书店插画" },
    { role: "assistant", content: "画好了。", runIds: [runs[0]] },
    { role: "user", content: "再画一张窗台上的猫" },
    { role: "assistant", content: "这张也好了。", runIds: [runs[1]] },
    { role: "user", content: "换成水彩风格", stopped: true },
    { role: "user", content: "还是画成铅笔素描吧" },
  ];
  const put = await apiCall(srv.url, token, "PUT", "/api/docs/chat_session/cs-return", { name: "回来看看", data: { messages, ratio: "3:4" } });
  assert.equal(put.status, 200, JSON.stringify(put.data));

  const { ctx, page, errors } = await openPage("/#chat", { width: 1440, height: 900 });
  await waitView(page, "chat");
  await page.waitForSelector('.chat-msg[data-role="user"] >> text=还是画成铅笔素描吧');
  // Every picture of the earlier replies has loaded, and the log still ends on the question.
  await page.waitForFunction(() => {
    const imgs = [...document.querySelectorAll("#chat-log img")];
    return imgs.length >= 2 && imgs.every((i) => i.complete && i.naturalWidth > 0);
  });
  await page.waitForFunction(() => {
    const log = document.getElementById("chat-log");
    return log.scrollHeight - log.scrollTop - log.clientHeight < 4;
  });
  const seen = await page.evaluate(() => {
    const log = document.getElementById("chat-log").getBoundingClientRect();
    const q = [...document.querySelectorAll('.chat-msg[data-role="user"]')].pop().getBoundingClientRect();
    return q.top >= log.top && q.bottom <= log.bottom + 1;
  });
  assert.ok(seen, "the pending question is in view");
  const notes = await page.$$eval('.chat-msg[data-role="user"]', (ns) => ns.map((n) => !!n.querySelector('[data-note="stopped"]')));
  assert.deepEqual(notes, [false, false, true, false]);
  await page.screenshot({ path: path.join(artifactsDir(), "chat-return.png") });
  assert.deepEqual(errors, []);
  await ctx.close();
});

test("at 800 px the side bar keeps to its icons and 聊天 puts its sessions above the conversation", async () => {
  const { ctx, page, errors } = await openPage("/#chat", { width: 800, height: 900 });
  await waitView(page, "chat");
  await page.waitForSelector(".chat-page");
  const got = await page.evaluate(() => ({
    side: Math.round(document.querySelector(".sidebar").getBoundingClientRect().width),
    columns: getComputedStyle(document.querySelector(".chat-page")).gridTemplateColumns.split(" ").length,
    label: getComputedStyle(document.querySelector(".nav-item .nav-label")).display,
  }));
  assert.ok(got.side <= 64, `side bar ${got.side}px`);
  assert.equal(got.columns, 1);
  assert.equal(got.label, "none");
  await page.screenshot({ path: path.join(artifactsDir(), "chat-800.png") });
  assert.deepEqual(errors, []);
  await ctx.close();
});
