// The article's AI panel as a user meets it: the WeChat export goes on the clipboard as formatted
// text (a paste into a rich editor gives the article, not its markup) or, when the clipboard is
// refused, says so and offers the file; a slot without a style is refused at the style choice;
// the plan prints no stray "null"; the panel shows only the open note's answers and exports; a
// failed AI edit offers 重试, and a plan the local rules made says so with a way to ask the AI again.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { startWorkbench, stopWorkbench, apiCall, openPage, waitView, artifactsDir, sleep, startFakeProvider } from "./harness.mjs";

let srv, token, provider;
const out = artifactsDir();
// What the fake text model answers: plan "styles" (with recommended styles), "bare" (none, and no
// layouts) or null (down); edits "ok" or null (down).
const answers = { plan: "bare", edit: "ok" };

const ARTICLE = "# 湖边的早晨\n\n清晨的湖边很安静，只有水鸟掠过。\n\n傍晚的湖面映着晚霞，像一幅画。\n";

before(async () => {
  provider = await startFakeProvider({
    chat: (messages) => {
      if (messages.includes("视觉总监")) {
        if (!answers.plan) return null;
        return JSON.stringify({
          ...(answers.plan === "styles" ? { recommendedStyles: ["FA-013"] } : {}),
          slots: [{ role: "cover", anchor: "", title: "湖边封面", theme: "清晨安静的湖边，水鸟掠过水面", layout: "" },
            { role: "inline", anchor: "傍晚的湖面映着晚霞", title: "湖面晚霞", theme: "夕阳下的湖面与晚霞", layout: "" }],
        });
      }
      if (!answers.edit) return null;
      return JSON.stringify({ content: ARTICLE.replace("很安静", "静悄悄的"), summary: "润色了第一段" });
    },
  });
  ({ srv, token } = await startWorkbench());
  // The page follows the browser's colour scheme: the dark screenshots are dark.
  await apiCall(srv.url, token, "PATCH", "/api/settings", { theme: "system" });
  for (const [id, purpose, model] of [["fake", "text", "fake-text"], ["fakeimg", "image", "fake-image"]]) {
    const r = await apiCall(srv.url, token, "POST", "/api/providers", {
      id, name: id === "fake" ? "测试文字" : "测试图像", kind: "openai", purpose, baseUrl: provider.url + "/v1", enabled: true,
      models: [{ id: model, label: model, kind: purpose }], apiKey: "sk-test",
    });
    assert.equal(r.status, 200, JSON.stringify(r.data));
  }
  for (const [p, content] of [["湖边.md", ARTICLE], ["另一篇.md", "# 另一篇\n\n别的内容。\n"]]) {
    const r = await apiCall(srv.url, token, "PUT", "/api/article/vault/file", { path: p, content });
    assert.equal(r.status, 200, JSON.stringify(r.data));
  }
});
after(async () => {
  await stopWorkbench();
  if (provider) provider.server.close();
});

async function openNote(page, name) {
  await page.click(`#av-tree button[data-path="${name}"]`);
  await page.waitForFunction((n) => document.getElementById("av-current").textContent === n, name);
  await page.waitForSelector(".cm-content");
}

async function openArticle(opts = {}) {
  const o = await openPage("/#article", opts);
  await waitView(o.page, "article");
  await o.page.waitForSelector("#av-tree");
  await openNote(o.page, "湖边.md");
  await o.page.click("#av-ai-toggle");
  await o.page.waitForSelector("#aa-panel");
  return o;
}

// No text node of the page is the word "null" (what a null handed to the DOM's own append shows).
const strayNulls = (page) => page.evaluate(() => {
  const w = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  const found = [];
  for (let n = w.nextNode(); n; n = w.nextNode()) if (n.nodeValue.trim() === "null") found.push(n.parentElement ? n.parentElement.id || n.parentElement.className : "");
  return found;
});

test("the WeChat export pastes as an article, and a refused clipboard offers the file", async () => {
  const { ctx, page, errors } = await openArticle({ width: 1440, height: 900 });
  await ctx.grantPermissions(["clipboard-read", "clipboard-write"], { origin: srv.url });
  await page.selectOption("#aa-format", "wechat_html");
  await page.click("#aa-export");
  await page.waitForSelector("#aa-export-note");
  assert.equal(await page.getAttribute("#aa-export-note", "data-copied"), "true");
  assert.match(await page.textContent("#aa-export-note"), /已复制到剪贴板，可直接粘贴到公众号编辑器/);
  // Both forms are there: the markup as text/html, the article's words as text/plain.
  const kinds = await page.evaluate(async () => {
    const [item] = await navigator.clipboard.read();
    return { types: item.types, text: await (await item.getType("text/plain")).text() };
  });
  assert.deepEqual([...kinds.types].sort(), ["text/html", "text/plain"]);
  assert.match(kinds.text, /^湖边的早晨\n\n清晨的湖边很安静/);
  assert.doesNotMatch(kinds.text, /<|style=/);
  // A paste into a rich editor is the article: a heading and paragraphs, no visible markup.
  await page.evaluate(() => {
    const d = document.createElement("div");
    d.id = "paste-here";
    d.contentEditable = "true";
    d.style.cssText = "position:fixed;left:8px;bottom:8px;width:420px;height:160px;overflow:auto;background:#fff;color:#000;z-index:99";
    document.body.append(d);
    d.focus();
  });
  await page.keyboard.press("Control+V");
  await page.waitForFunction(() => document.querySelector("#paste-here h1"));
  const pasted = await page.evaluate(() => ({ h1: document.querySelector("#paste-here h1").textContent, text: document.getElementById("paste-here").innerText }));
  assert.equal(pasted.h1, "湖边的早晨");
  assert.doesNotMatch(pasted.text, /<\/?(section|p|h1)|style=|data:/);
  assert.match(pasted.text, /傍晚的湖面映着晚霞/);
  await page.screenshot({ path: path.join(out, "article-walk-paste.png") });
  await page.evaluate(() => document.getElementById("paste-here").remove());
  assert.deepEqual(errors, []);
  await ctx.close();

  // The clipboard refused (a browser that does not allow it): no claim that it was copied, and
  // the file's download is the way offered.
  const refused = await openArticle({ width: 1440, height: 900, setup: (p) => p.addInitScript(() => {
    Object.defineProperty(navigator.clipboard, "write", { value: () => Promise.reject(new DOMException("denied", "NotAllowedError")) });
    document.execCommand = () => false;
  }) });
  await refused.page.selectOption("#aa-format", "wechat_html");
  await refused.page.click("#aa-export");
  await refused.page.waitForSelector("#aa-export-note");
  assert.equal(await refused.page.getAttribute("#aa-export-note", "data-copied"), "false");
  const note = await refused.page.textContent("#aa-export-note");
  assert.doesNotMatch(note, /已复制/);
  assert.match(note, /没有允许写入剪贴板：请下载文件/);
  assert.match(await refused.page.getAttribute("#aa-export-download", "class"), /btn-primary/);
  const [dl] = await Promise.all([refused.page.waitForEvent("download"), refused.page.click("#aa-export-download")]);
  assert.equal(dl.suggestedFilename(), "湖边的早晨.wechat.html");
  await refused.page.locator("#aa-export-out").screenshot({ path: path.join(out, "article-walk-export-refused.png") });
  assert.deepEqual(refused.errors, []);
  await refused.ctx.close();
});

test("a slot without a style is refused at the style choice, and the plan prints no null", async () => {
  answers.plan = "bare";
  const { ctx, page, errors } = await openArticle({ width: 1440, height: 900 });
  const generateCalls = [];
  page.on("request", (r) => { if (r.method() === "POST" && r.url().endsWith("/api/generate")) generateCalls.push(r); });
  await page.click("#aa-plan");
  await page.waitForSelector("#aa-slots .aa-slot >> nth=1");
  assert.deepEqual(await strayNulls(page), []);
  assert.doesNotMatch(await page.textContent("#aa-plan-out"), /null/);
  await page.waitForSelector('#aa-model option[value="fakeimg:fake-image"]', { state: "attached" });
  await page.selectOption("#aa-model", "fakeimg:fake-image");
  assert.equal(await page.inputValue("#aa-style-pick"), "");
  await page.click('#aa-slots button[data-slot="0"]');
  await page.waitForSelector("#aa-plan-refusal");
  // The words name the slot and the control; the focus is on that control; nothing was sent.
  assert.match(await page.textContent("#aa-plan-refusal"), /配图「湖边封面」还没有画风：请在「画风」中选择一个/);
  assert.equal(await page.evaluate(() => document.activeElement.id), "aa-style-pick");
  assert.equal(generateCalls.length, 0);
  assert.notEqual(await page.getAttribute('#aa-slots .aa-slot >> nth=0', "data-status"), "failed");
  await page.screenshot({ path: path.join(out, "article-walk-no-style.png") });
  // The message's action opens the style choice; choosing one answers the refusal.
  await page.focus("#aa-instruction");
  await page.click("#aa-style-open");
  assert.equal(await page.evaluate(() => document.activeElement.id), "aa-style-pick");
  await page.selectOption("#aa-style-pick", "FA-013");
  await page.waitForFunction(() => !document.getElementById("aa-plan-refusal"));
  assert.equal(await page.evaluate(() => document.activeElement.id), "aa-style-pick");
  assert.deepEqual(errors, []);
  await ctx.close();
});

test("the panel belongs to the open note; failed edits and local plans offer the AI again", async () => {
  for (const scheme of ["light", "dark"]) {
    answers.edit = "ok";
    answers.plan = "styles";
    const { ctx, page, errors } = await openArticle({ width: 1440, height: 900, scheme });
    // An applied edit and an export on 湖边.md …
    await page.fill("#aa-instruction", "润色第一段");
    await page.click("#aa-send");
    await page.waitForSelector("#aa-apply");
    await page.click("#aa-apply");
    await page.waitForSelector("#aa-applied");
    await page.selectOption("#aa-format", "markdown_zip");
    await page.click("#aa-export");
    await page.waitForSelector("#aa-export-download");
    // … are not shown on the next note.
    await openNote(page, "另一篇.md");
    await page.waitForFunction(() => !document.getElementById("aa-applied") && !document.getElementById("aa-export-download"));
    assert.equal(await page.textContent("#aa-edit-out"), "");
    assert.equal(await page.textContent("#aa-export-out"), "");
    // An answer that comes after the switch is not shown on the other note either.
    let letGo;
    const held = new Promise((r) => { letGo = r; });
    await page.route("**/api/article/edit", async (route) => { await held; await route.continue(); });
    await page.fill("#aa-instruction", "再润色一次");
    await page.click("#aa-send");
    await openNote(page, "湖边.md");
    letGo();
    await page.waitForFunction(() => !document.querySelector("#aa-send").disabled);
    await sleep(200);
    assert.equal(await page.locator("#aa-apply").count(), 0);
    await page.unroute("**/api/article/edit");

    // A failed edit says why and offers 重试, which sends it again.
    answers.edit = null;
    await page.fill("#aa-instruction", "润色第一段");
    await page.click("#aa-send");
    await page.waitForSelector("#aa-edit-retry");
    assert.match(await page.textContent("#aa-edit-error"), /\S/);
    await page.screenshot({ path: path.join(out, `article-walk-edit-failed-${scheme}.png`) });
    answers.edit = "ok";
    await page.click("#aa-edit-retry");
    await page.waitForSelector("#aa-apply");

    // The AI's plan failed: the local rules' plan says so, and 重新用 AI 规划 asks the AI again.
    answers.plan = null;
    await page.click("#aa-plan");
    await page.waitForSelector("#aa-plan-fallback");
    assert.match(await page.textContent("#aa-plan-fallback"), /AI 没能规划配图，下面是按本地规则排出的配图位置/);
    assert.equal(await page.locator("#aa-plan-fallback details").count(), 1, "the AI's reason is folded");
    await page.screenshot({ path: path.join(out, `article-walk-plan-local-${scheme}.png`) });
    await page.setViewportSize({ width: 800, height: 900 });
    await page.locator("#aa-plan-fallback").scrollIntoViewIfNeeded();
    await sleep(300);
    await page.screenshot({ path: path.join(out, `article-walk-plan-local-${scheme}-800.png`) });
    await page.setViewportSize({ width: 1440, height: 900 });
    answers.plan = "styles";
    await page.click("#aa-plan-ai-again");
    await page.waitForFunction(() => !document.getElementById("aa-plan-fallback") && document.querySelector("#aa-plan-meta"));
    assert.match(await page.textContent("#aa-plan-meta"), /自定义接口/);
    assert.deepEqual(await strayNulls(page), []);
    assert.deepEqual(errors, []);
    await ctx.close();
  }
});
