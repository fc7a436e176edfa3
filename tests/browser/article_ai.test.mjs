// The article view's AI tools against the real workbench and a fake OpenAI-style provider: a
// Word file is imported as a new note, one paragraph is rewritten by the model and applied from
// its diff, the article gets an illustration plan, and it is exported as the WeChat HTML form
// into the works folder. Screenshots in light and dark theme and in a narrow window.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { startWorkbench, stopWorkbench, apiCall, waitView, watchErrors, watchToasts, artifactsDir, sleep } from "./harness.mjs";

// As Word writes it: no white space between the elements.
const DOCUMENT_XML = [
  `<?xml version="1.0" encoding="UTF-8" standalone="yes"?>`,
  `<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>`,
  `<w:p><w:r><w:t>春天的早晨</w:t></w:r></w:p>`,
  `<w:p><w:r><w:t>公园里的老人</w:t></w:r><w:r><w:t>在慢慢地打太极。</w:t></w:r></w:p>`,
  `<w:p><w:r><w:t>孩子们在草地上追风筝。</w:t></w:r></w:p>`,
  `<w:p><w:r><w:t>傍晚的湖面映着晚霞。</w:t></w:r></w:p>`,
  `</w:body></w:document>`,
].join("");

// A real .docx: the document part inside a zip archive.
function makeDocx(dir) {
  const src = fs.mkdtempSync(path.join(dir, "docx-"));
  fs.mkdirSync(path.join(src, "word"));
  fs.writeFileSync(path.join(src, "[Content_Types].xml"), "<Types/>");
  fs.writeFileSync(path.join(src, "word", "document.xml"), DOCUMENT_XML);
  const out = path.join(dir, "周报.docx");
  execFileSync("zip", ["-q", "-X", "-r", out, "[Content_Types].xml", "word"], { cwd: src });
  return out;
}

function startFakeProvider() {
  const seen = [];
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (c) => { body += c; });
    req.on("end", () => {
      let data = null;
      try { data = body ? JSON.parse(body) : null; } catch { data = body; }
      seen.push({ method: req.method, path: req.url, body: data });
      const send = (status, obj) => { res.writeHead(status, { "Content-Type": "application/json" }); res.end(JSON.stringify(obj)); };
      const chat = (content) => send(200, { id: "c", object: "chat.completion", choices: [{ index: 0, message: { role: "assistant", content }, finish_reason: "stop" }] });
      if (req.method === "GET" && req.url.endsWith("/models")) return send(200, { object: "list", data: [{ id: "fake-text" }] });
      if (req.method === "POST" && req.url.endsWith("/chat/completions")) {
        const system = String(((data && data.messages) || [])[0]?.content || "");
        if (system.includes("局部润色")) return chat(JSON.stringify({ replacement: "孩子们在青草地上放飞五彩的风筝。", summary: "让画面更生动" }));
        if (system.includes("视觉总监")) {
          return chat(JSON.stringify({ recommendedStyles: ["FA-013"], slots: [
            { role: "cover", anchor: "", title: "春日封面", theme: "晨光里的公园，老人打太极，远处孩子放风筝", layout: "" },
            { role: "inline", anchor: "傍晚的湖面映着晚霞", title: "湖面晚霞", theme: "夕阳下波光粼粼的湖面与天边的晚霞", layout: "" }] }));
        }
        return chat(JSON.stringify({ noEdit: true, reply: "你好" }));
      }
      send(404, { error: { message: "not found" } });
    });
  });
  const fake = { seen, server };
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => { fake.url = `http://127.0.0.1:${server.address().port}`; resolve(fake); }));
}

let srv, browser, token, provider, tmp;
const out = artifactsDir();

before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), "article-ai-"));
  provider = await startFakeProvider();
  ({ srv, browser, token } = await startWorkbench());
  const saved = await apiCall(srv.url, token, "POST", "/api/providers", {
    id: "fake", name: "测试接口", kind: "openai", purpose: "text", baseUrl: provider.url + "/v1", enabled: true,
    models: [{ id: "fake-text", label: "测试文字模型", kind: "text" }], apiKey: "sk-test",
  });
  assert.equal(saved.status, 200, JSON.stringify(saved.data));
});
after(async () => {
  await stopWorkbench();
  if (provider) provider.server.close();
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

async function shoot(page, name) {
  await sleep(250);
  await page.screenshot({ path: path.join(out, name), fullPage: true });
}

test("article AI: import a Word file, rewrite a paragraph from its diff, plan, export the WeChat HTML", async () => {
  const ctx = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  const page = await ctx.newPage();
  const errors = watchErrors(page);
  const toasts = await watchToasts(page);
  await page.goto(srv.url + "/#article");
  await waitView(page, "article");
  await page.waitForSelector("#av-tree");

  // Import: the Word file becomes the note "周报.md" with its paragraphs.
  await page.click("#av-import");
  await page.setInputFiles("#aa-import-file", makeDocx(tmp));
  await shoot(page, "article-ai-import.png");
  await page.click("dialog .btn-primary");
  await page.waitForFunction(() => document.getElementById("av-current").textContent === "周报.md");
  await page.waitForSelector('.cm-line:has-text("孩子们在草地上追风筝。")');
  const note = await apiCall(srv.url, token, "GET", "/api/article/vault/file?path=" + encodeURIComponent("周报.md"));
  assert.equal(note.status, 200);
  assert.match(note.data.content, /^# 周报\n\n春天的早晨\n\n公园里的老人在慢慢地打太极。\n\n孩子们在草地上追风筝。/);

  // AI edit of the selected paragraph: the proposal shows as a diff and is applied on request.
  await page.click("#av-ai-toggle");
  await page.waitForSelector("#aa-panel");
  assert.equal(await page.isHidden("#av-links"), true);
  await page.click('.cm-line:has-text("孩子们在草地上追风筝。")');
  await page.keyboard.press("End");
  await page.keyboard.press("Shift+Home");
  await page.waitForFunction(() => /已选中 11 字/.test(document.getElementById("aa-sel-hint").textContent));
  await page.fill("#aa-instruction", "改得更生动");
  await page.click("#aa-send");
  await page.waitForSelector("#aa-apply");
  assert.equal(await page.textContent("#ad-stat"), "+1 行 / −1 行");
  assert.equal(await page.textContent(".ad-del .ad-hl"), "草地上追");
  assert.equal(await page.textContent(".ad-add .ad-hl"), "青草地上放飞五彩的");
  assert.match(await page.textContent("#aa-summary"), /让画面更生动/);
  assert.match(await page.textContent("#aa-edit-meta"), /自定义接口 · fake-text/);
  const sent = provider.seen.filter((r) => r.path.endsWith("/chat/completions")).at(-1).body;
  assert.match(sent.messages.at(-1).content, /【选中待改片段】\n（只改写并输出这一段，严禁带入标题或前后文）\n孩子们在草地上追风筝。/);
  await shoot(page, "article-ai-diff.png");
  await page.click("#aa-apply");
  await page.waitForSelector("#aa-applied");
  await page.waitForSelector('.cm-line:has-text("孩子们在青草地上放飞五彩的风筝。")');
  await page.click("#av-save");
  await page.waitForFunction(async () => true);
  await sleep(300);
  const edited = await apiCall(srv.url, token, "GET", "/api/article/vault/file?path=" + encodeURIComponent("周报.md"));
  assert.match(edited.data.content, /\n孩子们在青草地上放飞五彩的风筝。\n/);
  assert.doesNotMatch(edited.data.content, /草地上追风筝/);

  // The plan: a cover and an inline slot anchored to the article's text.
  await page.click("#aa-plan");
  await page.waitForSelector("#aa-slots .aa-slot >> nth=1");
  assert.equal(await page.getAttribute("#aa-slots .aa-slot >> nth=0", "data-role"), "cover");
  assert.match(await page.textContent("#aa-slots .aa-slot >> nth=1"), /位置：傍晚的湖面映着晚霞/);
  assert.match(await page.textContent("#aa-plan-meta"), /自定义接口/);

  // Export as the WeChat HTML form: the file lands in the works folder's "articles".
  await page.selectOption("#aa-format", "wechat_html");
  await page.click("#aa-export");
  await page.waitForSelector("#aa-export-path");
  const file = await page.textContent("#aa-export-path");
  assert.match(file, /[\\/]articles[\\/]周报\.wechat\.html$/);
  const html = fs.readFileSync(file, "utf8");
  assert.match(html, /^<section style="/);
  assert.match(html, /<h1 style="[^"]*">周报<\/h1>/);
  assert.doesNotMatch(html, /<h2[^>]*>周报<\/h2>/);  // the title heading is not repeated
  assert.match(html, /<p style="margin:0 0 14px;">孩子们在青草地上放飞五彩的风筝。<\/p>/);
  await shoot(page, "article-ai-light.png");
  assert.deepEqual(errors, []);
  assert.deepEqual(toasts, []);
  await ctx.close();
});

test("article AI: dark theme and a narrow window", async () => {
  await apiCall(srv.url, token, "PATCH", "/api/settings", { theme: "dark" });
  try {
    const ctx = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    const page = await ctx.newPage();
    const errors = watchErrors(page);
    await page.goto(srv.url + "/#article");
    await waitView(page, "article");
    await page.waitForFunction(() => document.documentElement.dataset.theme === "dark");
    await page.click('#av-tree button[data-path="周报.md"]');
    await page.waitForSelector(".cm-content");
    await page.click("#av-ai-toggle");
    await page.fill("#aa-instruction", "你好");
    await page.selectOption("#aa-mode", "edit");
    await page.click("#aa-send");
    await page.waitForSelector("#aa-reply");
    assert.equal(await page.textContent("#aa-reply"), "你好");
    await page.click("#aa-plan");
    await page.waitForSelector("#aa-slots .aa-slot >> nth=1");
    await shoot(page, "article-ai-dark.png");
    await page.setViewportSize({ width: 420, height: 860 });
    await sleep(400);
    const overflow = await page.evaluate(() => document.querySelector("#main").scrollWidth - document.querySelector("#main").clientWidth);
    assert.ok(overflow <= 1, `horizontal overflow ${overflow}px`);
    await shoot(page, "article-ai-narrow.png");
    assert.deepEqual(errors, []);
    await ctx.close();
  } finally {
    await apiCall(srv.url, token, "PATCH", "/api/settings", { theme: "light" });
  }
});
