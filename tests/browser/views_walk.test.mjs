// The smaller dead ends of a new user's walk: a canvas whose parameter group has no style is
// refused at that node's style choice, and two untitled nodes read on the canvas as the menus
// name them; a new result in a narrow studio comes into sight; a works export offers 下载 and
// 打开位置 under a name with the work's title and no run id; the style detail closes and names its
// similar styles; 新会话 puts the focus in the message box; 新建笔记 without a name says so; a link
// saved without a page title shows its address, not its cut start.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { startWorkbench, stopWorkbench, apiCall, openPage, waitView, artifactsDir, sleep, startFakeProvider, generateWork, nextRun, offScreen } from "./harness.mjs";

let srv, token, provider;
const out = artifactsDir();
const SCHEMES = ["light", "dark"];
const WIDTHS = [1440, 800];

before(async () => {
  provider = await startFakeProvider();
  ({ srv, token } = await startWorkbench());
  const r = await apiCall(srv.url, token, "POST", "/api/providers", {
    id: "fake", name: "测试图像", kind: "openai", purpose: "image", baseUrl: provider.url + "/v1", enabled: true,
    models: [{ id: "fake-image", label: "fake-image", kind: "image" }], apiKey: "sk-test",
  });
  assert.equal(r.status, 200, JSON.stringify(r.data));
  await apiCall(srv.url, token, "PATCH", "/api/settings", { theme: "system", defaultModel: "fake:fake-image" });
});
after(async () => {
  await stopWorkbench();
  if (provider) provider.server.close();
});

test("canvas: a parameter group without a style is refused at its style choice; untitled nodes are numbered", async () => {
  const put = await apiCall(srv.url, token, "PUT", "/api/docs/canvas/cv-walk", { name: "没有画风", data: {
    nodes: [
      { id: "params", type: "parameters", x: 40, y: 40, mode: "cartesian", fieldOrder: ["prompt", "style1"], fields: { prompt: ["窗台上的猫"], style1: [] } },
      { id: "out1", type: "output", x: 340, y: 40, mode: "cartesian", repeat: 1, resolution: "1k" },
      { id: "out2", type: "output", x: 340, y: 240, mode: "cartesian", repeat: 1, resolution: "1k" },
    ],
    edges: [{ id: "e1", from: "params", to: "out1" }],
  } });
  assert.equal(put.status, 200, JSON.stringify(put.data));
  for (const scheme of SCHEMES) {
    for (const width of WIDTHS) {
      const { ctx, page, errors } = await openPage("/#canvas", { width, height: 900, scheme });
      const sent = [];
      page.on("request", (r) => { if (r.method() === "POST" && r.url().endsWith("/api/generate")) sent.push(r); });
      await waitView(page, "canvas");
      await page.selectOption("#cv-docs", "cv-walk");
      await page.waitForSelector('.cv-node[data-id="out2"]');
      // On the canvas as in 连接到…: "出图 1" and "出图 2", the only 参数组 without a number.
      const heads = await page.$$eval(".cv-node .cv-node-head", (hs) => hs.map((h) => h.innerText.replace(/\s+/g, " ").trim()));
      assert.deepEqual(heads, ["参数组", "出图 1", "出图 2"]);
      await page.waitForSelector('#cv-model option[value="fake:fake-image"]', { state: "attached" });
      await page.selectOption("#cv-model", "fake:fake-image");
      await page.click('.cv-node[data-id="out1"]');
      await page.click("#cv-generate");
      // The parameter group is opened, the message names it and its 画风, the focus is on its style
      // picker; nothing was sent.
      await page.waitForSelector("#cv-ask-style");
      assert.match(await page.textContent("#cv-ask-style"), /参数组还没有画风：请在它的「画风」中选择一个（或填写图型、主题色），出图 1 才能生成图片/);
      assert.equal(await page.getAttribute(".cv-node.selected", "data-id"), "params");
      assert.equal(await page.evaluate(() => document.activeElement.id), "cv-pick-style");
      assert.equal(sent.length, 0);
      await page.screenshot({ path: path.join(out, `views-walk-canvas-${scheme}-${width}.png`) });
      // The message's action opens the style choice.
      await page.click("#cv-ask-style-open");
      await page.waitForSelector("dialog[open]");
      await page.keyboard.press("Escape");
      await page.waitForSelector("dialog[open]", { state: "detached" });
      assert.deepEqual(errors, []);
      await ctx.close();
    }
  }
});

test("studio: in a narrow window the new result comes into sight", async () => {
  const styles = await apiCall(srv.url, token, "GET", "/api/resources/styles");
  const style = styles.data.items[0].number;
  for (const scheme of SCHEMES) {
    const { ctx, page, errors } = await openPage("/#create?style=" + encodeURIComponent(style), { width: 800, height: 900, scheme });
    await waitView(page, "create");
    await page.waitForSelector('#st-model option[value="fake:fake-image"]', { state: "attached" });
    await page.selectOption("#st-model", "fake:fake-image");
    await page.fill("#st-theme", "窗台上的猫");
    const run = nextRun(page);
    await page.click("#st-go");
    const id = await run;
    await page.waitForFunction((rid) => {
      const card = document.querySelector(`.st-run[data-run="${rid}"]`);
      if (!card) return false;
      const r = card.getBoundingClientRect();
      return r.top >= 0 && r.top < innerHeight - 80;
    }, id);
    // The smooth scroll has come to rest before the picture is taken.
    await page.waitForFunction(() => new Promise((r) => { const m = document.getElementById("main"); const a = m.scrollTop; setTimeout(() => r(m.scrollTop === a), 200); }));
    await page.screenshot({ path: path.join(out, `views-walk-studio-${scheme}-800.png`) });
    // In sight, and not under anything (the form above it).
    assert.deepEqual(await offScreen(page, `.st-run[data-run="${id}"] .st-run-title`), []);
    assert.deepEqual(errors, []);
    await ctx.close();
  }
});

test("works: the ZIP export offers 下载 and 打开位置, named by the work's title", async () => {
  const work = await generateWork(srv.url, token, { mode: "single", modelRef: "fake:fake-image", title: "窗台小猫", items: [{ theme: "窗台上的猫", style: "FA-013", ratio: "3:4", mode: "pure-image" }] });
  for (const scheme of SCHEMES) {
    for (const width of WIDTHS) {
      const { ctx, page, errors } = await openPage("/#works", { width, height: 900, scheme });
      await waitView(page, "works");
      await page.click(`.wk-card[data-id="${work.id}"]`);
      await page.waitForSelector("#wk-actions");
      await page.click('#wk-actions button[data-format="zip"]');
      await page.waitForSelector("#wk-export-path");
      const file = await page.textContent("#wk-export-path");
      const name = path.basename(file);
      assert.match(name, /^窗台小猫 \d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d\.zip$/);
      assert.ok(!name.includes(work.id), name);
      const [dl] = await Promise.all([page.waitForEvent("download"), page.click("#wk-export-download")]);
      assert.equal(dl.suggestedFilename(), name);
      assert.deepEqual(fs.readFileSync(await dl.path()), fs.readFileSync(file));
      await page.click("#wk-export-reveal");
      await page.waitForFunction((n) => [...document.querySelectorAll(".toast")].some((t) => t.textContent.includes(n)), name);
      await page.screenshot({ path: path.join(out, `views-walk-works-${scheme}-${width}.png`) });
      // The folder export has nothing to download; it is still shown with 打开位置.
      await page.click('#wk-actions button[data-format="images"]');
      await page.waitForFunction(() => !/\.zip$/.test(document.getElementById("wk-export-path")?.textContent || ".zip"));
      assert.equal(await page.locator("#wk-export-download").count(), 0);
      assert.equal(await page.locator("#wk-export-reveal").count(), 1);
      assert.deepEqual(errors, []);
      await ctx.close();
    }
  }
});

test("style detail: 关闭, and the similar styles by name", async () => {
  for (const scheme of SCHEMES) {
    for (const width of WIDTHS) {
      const { ctx, page, errors } = await openPage("/#atlas?tab=styles", { width, height: 900, scheme });
      await waitView(page, "atlas");
      await page.locator(".res-card").first().click();
      await page.waitForSelector("dialog[open].detail-dialog .similar .chip-btn");
      const chips = await page.$$eval("dialog[open] .similar .chip-btn .chip-name", (cs) => cs.map((c) => c.textContent));
      assert.ok(chips.length > 0);
      for (const c of chips) assert.doesNotMatch(c, /^[A-Z]{2}-\d{3}$/, "a name, not a bare code");
      await page.screenshot({ path: path.join(out, `views-walk-style-${scheme}-${width}.png`) });
      await page.click('dialog[open] .dialog-actions button:has-text("关闭")');
      await page.waitForSelector("dialog[open]", { state: "detached" });
      assert.deepEqual(errors, []);
      await ctx.close();
    }
  }
});

test("新会话 focuses the message box; 新建笔记 without a name says so", async () => {
  const { ctx, page, errors } = await openPage("/#chat", { width: 1440, height: 900 });
  await waitView(page, "chat");
  await page.click("#chat-new");
  assert.equal(await page.evaluate(() => document.activeElement.id), "chat-input");
  await page.goto(srv.url + "/#article");
  await waitView(page, "article");
  await page.waitForSelector("#av-tree");
  await page.click("#av-new-note");
  await page.waitForSelector("#av-ask-input");
  await page.fill("#av-ask-input", "  ");
  await page.click('dialog[open] .btn-primary');
  assert.equal(await page.textContent("#av-ask-msg"), "请填写笔记名称");
  assert.equal(await page.locator("dialog[open]").count(), 1, "the dialog stays open");
  assert.equal(await page.evaluate(() => document.activeElement.id), "av-ask-input");
  await page.screenshot({ path: path.join(out, "views-walk-new-note.png") });
  await page.fill("#av-ask-input", "新的一篇");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.getElementById("av-current").textContent === "新的一篇.md");
  assert.deepEqual(errors, []);
  await ctx.close();
});

test("inspirations: a link saved without a page title shows its address, not its cut start", async () => {
  // An address the guarded reader does not fetch is kept as a plain, unread link.
  const link = "http://192.168.1.20/articles/spring-garden-notes";
  const made = await apiCall(srv.url, token, "POST", "/api/inspirations", { rawText: link });
  assert.equal(made.status, 200, JSON.stringify(made.data));
  const item = made.data.item || made.data;
  // What the library keeps as its title: the start of the address.
  assert.ok(link.startsWith(item.title) && item.title.length < link.length, item.title);
  for (const scheme of SCHEMES) {
    for (const width of WIDTHS) {
      const { ctx, page, errors } = await openPage("/#inspirations", { width, height: 900, scheme });
      await waitView(page, "inspirations");
      const title = page.locator(`.insp-card[data-id="${item.id}"] .wk-title`);
      await title.waitFor();
      assert.equal(await title.textContent(), "192.168.1.20/articles/spring-garden-notes");
      await page.screenshot({ path: path.join(out, `views-walk-inspirations-${scheme}-${width}.png`) });
      assert.deepEqual(errors, []);
      await ctx.close();
    }
  }
});
