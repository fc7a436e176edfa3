// The writing-plugin manager of the article view against the real workbench: a fixture plugin is
// imported from a local folder, its local port is whitelisted, it is trusted and enabled, and
// once it runs in the host frame it reads a note through the vault adapter, reaches a local
// fixture through requestUrl, and is refused when it asks for a private address.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { startWorkbench, stopWorkbench, apiCall, openPage, waitView, artifactsDir } from "./harness.mjs";

let srv, token, fixture, pluginDir;

function pluginSource(port) {
  return `const { Plugin, Notice, requestUrl } = require("obsidian");
const { EditorView } = require("@codemirror/view");
module.exports = class FixtureReader extends Plugin {
  async onload() {
    this.addCommand({ id: "run", name: "Fixture run", callback: () => this.run() });
    this.registerEditorExtension(EditorView.editorAttributes.of({ class: "fixture-ext" }));
    await this.run();
  }
  async run() {
    const text = await this.app.vault.adapter.read("hello.md");
    new Notice("note: " + text.split("\\n")[2]);
    const r = await requestUrl({ url: "http://127.0.0.1:${port}/ping" });
    new Notice("fixture: " + r.text);
    try {
      await requestUrl({ url: "http://10.0.0.1/secret" });
      new Notice("private: reached");
    } catch (e) {
      new Notice("private: " + e.message);
    }
  }
};
`;
}

before(async () => {
  ({ srv, token } = await startWorkbench());
  fixture = http.createServer((req, res) => {
    res.writeHead(req.url === "/ping" ? 200 : 404, { "Content-Type": "text/plain" });
    res.end(req.url === "/ping" ? "pong-from-fixture" : "no");
  });
  await new Promise((r) => fixture.listen(0, "127.0.0.1", r));
  pluginDir = fs.mkdtempSync(path.join(os.tmpdir(), "obs-fixture-"));
  fs.writeFileSync(path.join(pluginDir, "manifest.json"), JSON.stringify({ id: "fixture-reader", name: "Fixture Reader", version: "1.0.0", description: "读取笔记并发起请求的测试插件" }));
  fs.writeFileSync(path.join(pluginDir, "main.js"), pluginSource(fixture.address().port));
  const note = await apiCall(srv.url, token, "PUT", "/api/article/vault/file", { path: "hello.md", content: "# Hello\n\nsecret words in the note\n" });
  assert.equal(note.status, 200, JSON.stringify(note.data));
});

after(async () => {
  if (fixture) fixture.close();
  await stopWorkbench();
  if (pluginDir) fs.rmSync(pluginDir, { recursive: true, force: true });
});

async function openManager(opts) {
  const o = await openPage("/#article", opts);
  await waitView(o.page, "article");
  await o.page.click("#av-obs-open");
  await o.page.waitForSelector("#av-obs:not([hidden])");
  return o;
}

test("a trusted fixture plugin reads a note and its requests pass the proxy's rules", async () => {
  const { ctx, page, errors, toasts } = await openManager();
  await page.fill("#av-obs-dir", pluginDir);
  await page.click("#av-obs-install-dir");
  const card = '[data-plugin="fixture-reader"]';
  await page.waitForSelector(card);
  assert.match(await page.textContent(card), /完全兼容/);

  await page.fill(`[data-ports="fixture-reader"]`, String(fixture.address().port));
  await page.click(`[data-save-ports="fixture-reader"]`);
  // The field holds the typed ports before the save too: the save is through once it says so.
  await page.getByText("已保存端口白名单").first().waitFor({ timeout: 30000 });
  await page.waitForFunction((p) => {
    const i = document.querySelector('[data-ports="fixture-reader"]');
    return i && i.value === p;
  }, String(fixture.address().port));

  // Enabling asks for the full-access trust first (the switch stays off while it asks);
  // cancelling leaves it off.
  await page.click(`[data-enable="fixture-reader"]`);
  await page.waitForSelector("dialog[open]");
  assert.equal(await page.isChecked(`[data-enable="fixture-reader"]`), false);
  assert.equal(await page.isChecked(`[data-trust="fixture-reader"]`), false);
  await page.click("dialog[open] button:has-text('取消')");
  await page.waitForSelector("dialog[open]", { state: "detached" });
  assert.equal(await page.isChecked(`[data-enable="fixture-reader"]`), false);
  await page.click(`[data-enable="fixture-reader"]`);
  await page.waitForSelector("dialog[open]");
  await page.click("dialog[open] .btn-primary");

  const log = "#av-obs-log";
  await page.waitForFunction(() => /fixture: /.test(document.getElementById("av-obs-log").textContent), null, { timeout: 60000 });
  await page.waitForFunction(() => /private: /.test(document.getElementById("av-obs-log").textContent));
  const text = await page.textContent(log);
  assert.match(text, /note: secret words in the note/);
  assert.match(text, /fixture: pong-from-fixture/);
  assert.match(text, /private: .*安全策略已拦截对内网地址 10\.0\.0\.1/);
  assert.doesNotMatch(text, /private: reached/);
  await page.waitForSelector('[data-running="fixture-reader"] [data-command="fixture-reader:run"]');
  assert.equal(await page.isChecked(`[data-trust="fixture-reader"]`), true);
  await page.screenshot({ path: path.join(artifactsDir(), "obsidian-manager.png") });

  // The command runs the plugin again from the manager.
  const before = (await page.textContent(log)).split("fixture: ").length;
  await page.click('[data-command="fixture-reader:run"]');
  await page.waitForFunction((n) => document.getElementById("av-obs-log").textContent.split("fixture: ").length > n, before);

  // The plugin's editor extension reaches the article editor, also one made after it loaded.
  await page.click("#av-obs-close");
  await page.click('#av-tree button[data-path="hello.md"]');
  await page.waitForSelector(".cm-editor.fixture-ext");
  // Turning the plugin off takes it out again.
  await page.click("#av-obs-open");
  await page.click(`[data-enable="fixture-reader"]`);
  await page.waitForSelector(".cm-editor:not(.fixture-ext)");
  await page.click(`[data-enable="fixture-reader"]`);
  await page.waitForSelector(".cm-editor.fixture-ext");

  const listed = await apiCall(srv.url, token, "GET", "/api/article/obsidian/plugins");
  assert.equal(listed.data.plugins[0].enabled, true);
  assert.deepEqual(listed.data.plugins[0].localPorts, [fixture.address().port]);
  assert.deepEqual(errors, []);
  assert.deepEqual(toasts, []);
  await ctx.close();
});

test("the open drawer leaves the editor's toolbar and controls free, and the toolbar readable", async () => {
  const { ctx, page, errors } = await openPage("/#article", { width: 1700, height: 900 });
  await waitView(page, "article");
  await page.click('#av-tree button[data-path="hello.md"]');
  await page.waitForSelector(".av-body .cm-editor");
  await page.click("#av-obs-open");
  await page.waitForSelector("#av-obs:not([hidden])");
  for (const width of [1700, 1280, 1024]) {
    await page.setViewportSize({ width, height: 860 });
    await page.waitForFunction((w) => window.innerWidth === w, width);
    const r = await page.evaluate(() => {
      const box = (e) => { const b = e.getBoundingClientRect(); return { left: b.left, right: b.right, top: b.top, bottom: b.bottom, width: b.width, height: b.height }; };
      const drawer = box(document.getElementById("av-obs"));
      const controls = [...document.querySelectorAll(".av-path, .av-head button, .av-side .toolbar > *, #av-obs-status")]
        .filter((e) => e.getClientRects().length)
        .map((e) => ({ name: e.id || e.className, ...box(e), wraps: e.tagName === "BUTTON" && (e.scrollWidth > e.clientWidth + 1 || e.getClientRects().length > 1 || box(e).height > 40) }));
      return { drawer, controls, editor: box(document.querySelector(".av-body .cm-editor")), overflow: document.documentElement.scrollWidth - document.documentElement.clientWidth };
    });
    const meets = (a, b) => a.left < b.right - 1 && b.left < a.right - 1 && a.top < b.bottom - 1 && b.top < a.bottom - 1;
    for (const c of r.controls) {
      assert.ok(!meets(c, r.drawer), `${width} px: the drawer covers ${c.name}`);
      assert.ok(!c.wraps, `${width} px: ${c.name} is squeezed (${Math.round(c.width)}×${Math.round(c.height)})`);
    }
    assert.ok(!meets(r.editor, r.drawer), `${width} px: the drawer covers the editor`);
    assert.ok(r.editor.width >= 300, `${width} px: the editor keeps room to write (${Math.round(r.editor.width)} px)`);
    assert.ok(r.overflow <= 1, `${width} px: no sideways scrolling (${r.overflow} px)`);
    await page.screenshot({ path: path.join(artifactsDir(), `obsidian-drawer-${width}.png`) });
  }
  // Closed, the editor has its whole width again, and the focus is back on the button.
  await page.focus("#av-obs-close");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.getElementById("av-links").getClientRects().length > 0);
  assert.equal(await page.evaluate(() => document.activeElement.id), "av-obs-open");
  assert.deepEqual(errors, []);
  await ctx.close();
});

test("the manager in the dark theme and a narrow window", async () => {
  for (const [name, opts] of [["dark", {}], ["narrow", { width: 420, height: 860 }]]) {
    const { ctx, page, errors } = await openManager(opts);
    if (name === "dark") await page.evaluate(() => document.documentElement.setAttribute("data-theme", "dark"));
    await page.waitForSelector('[data-plugin="fixture-reader"]');
    await page.waitForFunction(() => /fixture: /.test(document.getElementById("av-obs-log").textContent), null, { timeout: 60000 });
    const box = await page.locator("#av-obs").boundingBox();
    const vw = page.viewportSize().width;
    assert.ok(box.x >= 0 && box.x + box.width <= vw + 1, `${name}: the drawer fits the window`);
    await page.screenshot({ path: path.join(artifactsDir(), `obsidian-manager-${name}.png`) });
    assert.deepEqual(errors, []);
    await ctx.close();
  }
});

test("the writing-plugin market section of the plugins view", async () => {
  const { ctx, page, errors } = await openPage("/#plugins");
  await waitView(page, "plugins");
  await page.waitForSelector("#plugins-writing-market [data-source]", { timeout: 30000 });
  // The official market is unreachable here, so its built-in picks stand in.
  await page.waitForSelector("#plugins-writing-market [data-wm-id]");
  assert.match(await page.textContent("#plugins-writing-market"), /暂时无法读取，显示内置精选/);
  assert.doesNotMatch(await page.textContent("#plugins-writing-market"), /null/);
  await page.locator("#plugins-writing-market").screenshot({ path: path.join(artifactsDir(), "obsidian-writing-market.png") });
  assert.deepEqual(errors, []);
  await ctx.close();
});
