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
import { startWorkbench, stopWorkbench, apiCall, waitView, watchErrors, watchToasts, artifactsDir, sleep, pngBytes } from "./harness.mjs";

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

// The fake provider answers chat for the text model and pictures for the image model; in the
// "hold" mode pictures wait until release() is called, so the plan's progress can be seen.
function startFakeProvider() {
  const seen = [];
  const held = [];
  let drawn = 0;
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
      if (req.method === "POST" && req.url.endsWith("/images/generations")) {
        // Each picture of its own colour, so a redone picture is another file.
        const n = ++drawn;
        const png = pngBytes(64, 48, () => [(n * 70) % 256, 120, 200]).toString("base64");
        const answer = () => send(200, { created: 1, data: [{ b64_json: png }] });
        return fake.mode === "hold" ? held.push(answer) : answer();
      }
      send(404, { error: { message: "not found" } });
    });
  });
  const fake = { seen, server, mode: "ok", held, release: () => { for (const f of held.splice(0)) f(); } };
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
  const images = await apiCall(srv.url, token, "POST", "/api/providers", {
    id: "fakeimg", name: "测试图像接口", kind: "openai", purpose: "image", baseUrl: provider.url + "/v1", enabled: true,
    models: [{ id: "fake-image", label: "测试图像模型", kind: "image" }], apiKey: "sk-test",
  });
  assert.equal(images.status, 200, JSON.stringify(images.data));
});
after(async () => {
  await stopWorkbench();
  if (provider) { provider.release(); provider.server.close(); }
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
  // Applied is saved: no 保存 to remember.
  assert.equal(await page.textContent("#aa-applied"), "已应用修改并保存");
  // The file is read back until the save has reached it.
  let edited;
  for (const end = Date.now() + 30000; Date.now() < end;) {
    edited = await apiCall(srv.url, token, "GET", "/api/article/vault/file?path=" + encodeURIComponent("周报.md"));
    if (/\n孩子们在青草地上放飞五彩的风筝。\n/.test(edited.data.content || "")) break;
    await sleep(100);
  }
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
  // The file is handed over from the page: 下载 gives its bytes (the address carries no token),
  // 打开位置 says where it is.
  const href = await page.getAttribute("#aa-export-download", "href");
  assert.doesNotMatch(href, /[?&]t=/);
  const [dl] = await Promise.all([page.waitForEvent("download"), page.click("#aa-export-download")]);
  assert.equal(dl.suggestedFilename(), "周报.wechat.html");
  assert.equal(fs.readFileSync(await dl.path(), "utf8"), html);
  await page.click("#aa-export-reveal");
  await page.waitForFunction((p) => [...document.querySelectorAll(".toast")].some((t) => t.textContent.includes(p)), file);
  await shoot(page, "article-ai-light.png");
  await page.waitForFunction(() => !document.querySelector(".toast"), null, { timeout: 30000 });
  await page.locator("#aa-export-out").scrollIntoViewIfNeeded();
  await page.locator("#aa-export-out").screenshot({ path: path.join(out, "article-ai-export.png") });
  // The default vault is the export's folder; the export is still not listed among its notes.
  const tree = await apiCall(srv.url, token, "GET", "/api/article/vault/tree");
  assert.equal(path.dirname(file), tree.data.dir);
  assert.ok(tree.data.tree.some((n) => n.name === "周报.wechat.html"), "the export is in the vault folder");
  await page.reload();
  await waitView(page, "article");
  await page.waitForSelector('#av-tree button[data-path="周报.md"]');
  assert.equal(await page.locator('#av-tree button[data-path="周报.wechat.html"]').count(), 0);
  assert.equal(await page.textContent("#av-count"), `${tree.data.noteCount} 篇笔记 · ${tree.data.fileCount - 1} 个文件`);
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
    // The plan's ratio boxes say on screen what they are.
    assert.deepEqual(await page.$$eval("label.aa-ratio", (ls) => ls.map((l) => [l.htmlFor, l.textContent.trim()])),
      [["aa-cover-ratio", "封面比例"], ["aa-inline-ratio", "正文配图比例"]]);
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

// The plan is no dead end: all slots are drawn at once with the chosen style and image model,
// their progress and pictures show in the plan, one is drawn again, the plan is still there after
// switching notes and reloading the page, and the exports carry the pictures where they belong.
test("article AI: the plan's pictures are drawn, redone, kept with the note and exported", async () => {
  const article = "# 湖边\n\n清晨的湖边很安静。\n\n傍晚的湖面映着晚霞。\n";
  for (const [p, content] of [["湖边.md", article], ["另一篇.md", "# 另一篇\n\n别的内容。\n"]]) {
    const r = await apiCall(srv.url, token, "PUT", "/api/article/vault/file", { path: p, content });
    assert.equal(r.status, 200, JSON.stringify(r.data));
  }
  const ctx = await browser.newContext({ viewport: { width: 1400, height: 1000 } });
  const page = await ctx.newPage();
  const errors = watchErrors(page);
  const generateBodies = [];
  page.on("request", (r) => { if (r.method() === "POST" && r.url().endsWith("/api/generate")) generateBodies.push(JSON.parse(r.postData() || "{}")); });
  const open = async (name) => {
    await page.click(`#av-tree button[data-path="${name}"]`);
    await page.waitForFunction((n) => document.getElementById("av-current").textContent === n, name);
    await page.waitForSelector(".cm-content");
  };
  await page.goto(srv.url + "/#article");
  await waitView(page, "article");
  await page.waitForSelector("#av-tree");
  await open("湖边.md");
  await page.click("#av-ai-toggle");
  await page.click("#aa-plan");
  await page.waitForSelector("#aa-slots .aa-slot >> nth=1");
  await page.waitForSelector('#aa-model option[value="fakeimg:fake-image"]', { state: "attached" });
  await page.selectOption("#aa-model", "fakeimg:fake-image");
  await page.selectOption("#aa-style-pick", "FA-013");

  // Every freshly planned slot can be drawn on its own, not only through 批量生成.
  assert.deepEqual(await page.$$eval("#aa-slots button[data-slot]", (bs) => bs.map((b) => [b.textContent, b.disabled])), [["生成", false], ["生成", false]]);

  // 批量生成: one request for both slots, with the style, the ratios and pictures without text.
  provider.mode = "hold";
  // While the request is still out (no run yet), neither 批量生成 nor a slot's own button can send
  // the same pictures again.
  let letGenerateGo;
  const generateHeld = new Promise((resolve) => { letGenerateGo = resolve; });
  await page.route("**/api/generate", async (route) => { await generateHeld; await route.continue(); });
  await page.click("#aa-batch");
  await page.waitForFunction(() => [...document.querySelectorAll("#aa-slots .aa-status")].every((s) => /排队中/.test(s.textContent)));
  assert.equal(await page.isDisabled("#aa-batch"), true);
  assert.deepEqual(await page.$$eval("#aa-slots button[data-slot]", (bs) => bs.map((b) => b.disabled)), [true, true]);
  letGenerateGo();
  await page.waitForFunction(() => [...document.querySelectorAll("#aa-slots .aa-status")].every((s) => /排队中|绘制中/.test(s.textContent)));
  assert.equal(generateBodies.length, 1);
  const sent = generateBodies[0];
  assert.equal(sent.mode, "series");
  assert.equal(sent.modelRef, "fakeimg:fake-image");
  assert.deepEqual(sent.items.map((i) => [i.style, i.ratio, i.mode]), [["FA-013", "2.35:1", "pure-image"], ["FA-013", "4:3", "pure-image"]]);
  assert.match(sent.items[1].theme, /夕阳下波光粼粼的湖面/);
  assert.equal(await page.isDisabled("#aa-batch"), true);
  await shoot(page, "article-ai-plan-progress.png");
  const picturesShown = () => page.waitForFunction(() => {
    const imgs = [...document.querySelectorAll("#aa-slots .aa-pic")];
    return imgs.length === 2 && imgs.every((i) => i.complete && i.naturalWidth > 0);
  }, null, { timeout: 60000 });
  for (const end = Date.now() + 30000; Date.now() < end && provider.held.length < 2;) await sleep(100);
  provider.mode = "ok";
  provider.release();
  await picturesShown();
  await page.waitForFunction(() => [...document.querySelectorAll("#aa-slots .aa-status")].every((s) => s.textContent === "已生成"));
  await shoot(page, "article-ai-plan-pictures.png");

  // The plan with its pictures is kept with the note, stored after they show.
  let docs, planDoc;
  for (const end = Date.now() + 60000; Date.now() < end;) {
    docs = await apiCall(srv.url, token, "GET", "/api/docs/article");
    planDoc = docs.data.items.find((d) => d.name === "湖边.md");
    if (planDoc && (planDoc.data.slots || []).every((s) => s.imagePath)) break;
    await sleep(100);
  }
  assert.ok(planDoc, JSON.stringify(docs.data));
  const firstPaths = planDoc.data.slots.map((s) => s.imagePath);
  assert.ok(firstPaths.every((p) => p && fs.existsSync(p)), JSON.stringify(firstPaths));
  assert.equal(planDoc.data.styleId, "FA-013");

  // Redo the inline picture: a new picture takes its place, the cover stays.
  // (The picture shown may be the thumbnail: the new one is told apart by its address.)
  const shownBefore = await page.$$eval("#aa-slots .aa-pic", (ps) => ps[1].getAttribute("src"));
  await page.click('#aa-slots .aa-slot >> nth=1 >> button:has-text("重新生成")');
  await page.waitForFunction((old) => {
    const docPic = document.querySelectorAll("#aa-slots .aa-pic")[1];
    return docPic && docPic.getAttribute("src") !== old && docPic.complete && docPic.naturalWidth > 0;
  }, shownBefore, { timeout: 60000 });
  assert.equal(generateBodies.length, 2);
  assert.equal(generateBodies[1].mode, "single");
  assert.equal(generateBodies[1].items.length, 1);
  assert.equal(generateBodies[1].items[0].ratio, "4:3");
  // The stored plan follows once the new picture is in (bounded only by the test's own limit).
  let kept;
  for (let i = 0; i < 1200; i++) {
    kept = (await apiCall(srv.url, token, "GET", "/api/docs/article")).data.items.find((d) => d.name === "湖边.md");
    if (kept.data.slots[1].imagePath && kept.data.slots[1].imagePath !== firstPaths[1]) break;
    await sleep(100);
  }
  assert.equal(kept.data.slots[0].imagePath, firstPaths[0]);
  assert.notEqual(kept.data.slots[1].imagePath, firstPaths[1]);

  // Another note has no plan; coming back, and after a reload, the plan and pictures are there.
  await open("另一篇.md");
  await page.waitForFunction(() => !document.querySelector("#aa-slots"));
  await open("湖边.md");
  await picturesShown();
  await page.reload();
  await waitView(page, "article");
  await page.waitForSelector("#av-tree");
  await open("湖边.md");
  await page.click("#av-ai-toggle");
  await picturesShown();
  assert.equal(await page.inputValue("#aa-style-pick"), "FA-013");

  // The exports place the pictures: the cover after the title, the inline one after its paragraph.
  await page.selectOption("#aa-format", "markdown_zip");
  await page.click("#aa-export");
  await page.waitForSelector("#aa-export-path");
  const zip = await page.textContent("#aa-export-path");
  assert.match(zip, /[\\/]articles[\\/]湖边\.zip$/);
  const md = execFileSync("unzip", ["-p", zip, "湖边.md"]).toString("utf8");
  assert.match(md, /^# 湖边\n\n!\[[^\]]*\]\(images\/01\.png\)\n\n清晨的湖边很安静。\n\n傍晚的湖面映着晚霞。\n\n!\[湖面晚霞\]\(images\/02\.png\)/);
  const listing = execFileSync("unzip", ["-Z1", zip]).toString("utf8").trim().split("\n");
  assert.deepEqual(listing, ["images/01.png", "images/02.png", "湖边.md"]);
  assert.deepEqual(execFileSync("unzip", ["-p", zip, "images/02.png"]), fs.readFileSync(kept.data.slots[1].imagePath));
  await page.selectOption("#aa-format", "wechat_html");
  await page.waitForFunction(() => true);
  await page.click("#aa-export");
  await page.waitForFunction(() => /wechat\.html$/.test(document.getElementById("aa-export-path")?.textContent || ""));
  const html = fs.readFileSync(await page.textContent("#aa-export-path"), "utf8");
  assert.equal((html.match(/<img src="data:image\/png;base64,/g) || []).length, 2);
  assert.match(html, /傍晚的湖面映着晚霞。<\/p><p style="margin:18px 0;text-align:center;"><img src="data:image\/png;base64,[^"]+" alt="湖面晚霞"/);
  await shoot(page, "article-ai-plan-export.png");
  assert.deepEqual(errors, []);
  await ctx.close();
});
