// Writing plugins that live in the editor's keys and in their saved settings (tests/obsidian-plugins,
// bundled as community plugins are): a table plugin's Tab and hotkey, commands it runs by id, the
// editor's state fields and mode, the bare global `app`; a plugin whose key handlers throw beside
// it; and a plugin that saves its settings on every keystroke.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { startWorkbench, stopWorkbench, apiCall, openPage, waitView } from "./harness.mjs";
import { buildPlugin } from "../obsidian-plugins/build.mjs";

const PLUGINS = ["table-cells", "strict-keys", "draft-keeper"];
const TABLE = "# Stock\n\n| item | qty |\n| --- | --- |\n| pears | 4 |\n| figs | 12 |\n\n- one\n";

let srv, token, work;
const plugins = {};

const call = async (method, p, body) => {
  const r = await apiCall(srv.url, token, method, p, body);
  assert.ok(r.status < 300, `${method} ${p}: ${r.status} ${JSON.stringify(r.data)}`);
  return r.data;
};

before(async () => {
  ({ srv, token } = await startWorkbench());
  work = fs.mkdtempSync(path.join(os.tmpdir(), "obs-keys-"));
  await call("PUT", "/api/article/vault/file", { path: "stock.md", content: TABLE });
  await call("PUT", "/api/article/vault/file", { path: "other.md", content: "| a | b |\n| - | - |\n| c | d |\n" });
  for (const id of PLUGINS) {
    const dir = await buildPlugin(id, path.join(work, id));
    plugins[id] = (await call("POST", "/api/article/obsidian/install", { sourceType: "local", dir })).plugin;
  }
});

after(async () => {
  await stopWorkbench();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

async function enable(ids) {
  for (const id of PLUGINS) await call("PATCH", `/api/article/obsidian/plugins/${id}`, ids.includes(id) ? { trustedDesktop: true, enabled: true } : { enabled: false });
}

async function openNote(page, note, ids) {
  await page.click(`#av-tree button[data-path="${note}"]`);
  await page.waitForFunction((n) => document.getElementById("av-current").textContent === n && !!window.__VELMORA_CM6_BRIDGE__.view, note);
  for (const id of ids) await page.waitForSelector(`[data-running="${id}"]`, { state: "attached", timeout: 60000 });
}

// The article view with the given plugins running (and only them) and a note open. Reports the
// page sends are counted by category.
async function openEditor(note, ids) {
  await enable(ids);
  await call("PUT", "/api/article/vault/file", { path: "stock.md", content: TABLE });
  const o = await openPage("/#article");
  o.consoleErrors = [];
  o.page.on("console", (m) => { if (m.type() === "error" && !/Failed to load resource/.test(m.text())) o.consoleErrors.push(m.text()); });
  o.reports = [];
  o.page.on("request", (r) => {
    if (!r.url().endsWith("/api/telemetry/event")) return;
    try { const b = JSON.parse(r.postData() || "{}"); if (b.event === "client_error") o.reports.push(b.props); } catch { /* not ours */ }
  });
  await waitView(o.page, "article");
  await openNote(o.page, note, ids);
  for (const id of ids) assert.doesNotMatch(await o.page.textContent(`[data-running="${id}"]`), /加载失败/, id);
  o.host = () => o.page.frameLocator("#av-obs-frame");
  return o;
}

const editorText = (page) => page.evaluate(() => window.__VELMORA_CM6_BRIDGE__.view().state.doc.toString());
const cursor = (page) => page.evaluate(() => window.__VELMORA_CM6_BRIDGE__.view().state.selection.main.head);
const place = (page, at) => page.evaluate((a) => {
  const v = window.__VELMORA_CM6_BRIDGE__.view();
  v.focus();
  v.dispatch({ selection: { anchor: a } });
}, at);
const waitText = (page, sel, re, timeout = 60000) => page.waitForFunction(([s, src, flags]) => {
  const n = document.querySelector(s);
  return !!n && new RegExp(src, flags).test(n.textContent);
}, [sel, re.source, re.flags], { timeout });
const waitCursor = (page, at) => page.waitForFunction((a) => window.__VELMORA_CM6_BRIDGE__.view().state.selection.main.head === a, at, { timeout: 60000 });

async function runCommand(page, id) {
  if (await page.isHidden("#av-obs")) await page.click("#av-obs-open");
  await page.click(`[data-command="${id}"]`);
}

async function closePalette(page) {
  while (await page.locator("#palette[open]").count()) await page.keyboard.press("Escape");
}

test("a table plugin: Tab reads the view's mode and the editor's state fields, helpers run by id past their checks, the bare global app", async () => {
  const { page, ctx, errors, toasts, consoleErrors } = await openEditor("stock.md", ["table-cells"]);
  const pears = TABLE.indexOf("pears");
  await place(page, pears);
  await page.keyboard.press("Tab");
  await waitCursor(page, TABLE.indexOf("4 |"));
  assert.equal(await editorText(page), TABLE);
  // At a row's last cell, and outside a table, Tab is not the plugin's.
  await page.keyboard.press("Tab");
  assert.equal(await cursor(page), TABLE.indexOf("4 |"));

  await runCommand(page, "table-cells:editor-fields");
  await waitText(page, "#av-obs-notices", /info /);
  assert.match(await page.textContent("#av-obs-notices"), /info true \| view true \| cm true \| live false \| mode source\/true \| global true stock\.md/);

  // The helpers' checks say no: the palette offers only the visible command, which runs them.
  await page.keyboard.press("Control+k");
  await page.fill(".palette-input", "Table Cells");
  await page.waitForFunction(() => [...document.querySelectorAll("#palette-list .palette-label")].some((l) => l.textContent.startsWith("Table Cells:")));
  const offered = await page.locator("#palette-list .palette-label").allTextContents();
  assert.deepEqual(offered.filter((l) => /Align|Count/.test(l)), []);
  assert.ok(offered.includes("Table Cells: Tidy table"), offered.join(", "));
  await closePalette(page);
  await runCommand(page, "table-cells:tidy");
  await waitText(page, "#av-obs-notices", /Tidied: aligned true, counted true \(4 rows\), missing false/);
  assert.match(await editorText(page), /\| item  \| qty \|\n\| ----- \| --- \|\n\| pears \| 4   \|\n\| figs  \| 12  \|/);

  // A note opened afterwards gets a new editor: the fields are in its state too.
  await openNote(page, "other.md", ["table-cells"]);
  await place(page, 2);
  await page.keyboard.press("Tab");
  await waitCursor(page, 6);
  assert.deepEqual(errors, []);
  assert.deepEqual(toasts, []);
  assert.deepEqual(consoleErrors, []);
  await ctx.close();
});

test("default hotkeys: bound while the plugin runs and shown in the palette, asked their check, unbound once it is off", async () => {
  const { page, ctx, errors, toasts, consoleErrors } = await openEditor("stock.md", ["table-cells"]);
  // In a table row, where its check lets it run (the palette asks the frame about this very note).
  await place(page, TABLE.indexOf("figs"));
  await page.keyboard.press("Control+k");
  await page.fill(".palette-input", "Insert row");
  await page.waitForFunction(() => [...document.querySelectorAll("#palette-list .palette-label")].some((l) => l.textContent === "Table Cells: Insert row below"));
  assert.match(await page.textContent("#palette-list"), /Obsidian · Ctrl\+Shift\+↓/);
  await closePalette(page);

  await place(page, TABLE.indexOf("figs"));
  await page.keyboard.press("Control+Shift+ArrowDown");
  const withRow = TABLE.replace("| figs | 12 |\n", "| figs | 12 |\n| | |\n");
  await page.waitForFunction((t) => window.__VELMORA_CM6_BRIDGE__.view().state.doc.toString() === t, withRow, { timeout: 60000 });
  // Outside a table the check says no, and the key is the editor's as without plugins.
  await place(page, withRow.indexOf("one"));
  await page.keyboard.press("Control+Shift+ArrowDown");
  await page.keyboard.press("Control+Shift+ArrowDown");
  assert.equal(await editorText(page), withRow);

  await page.click("#av-obs-open");
  await page.uncheck('[data-enable="table-cells"]');
  await page.waitForSelector('[data-running="table-cells"]', { state: "detached", timeout: 60000 });
  await page.click("#av-obs-close");
  await place(page, withRow.indexOf("pears"));
  await page.keyboard.press("Control+Shift+ArrowDown");
  // The frame answers on the key press itself: with no plugin nothing is left to come.
  assert.equal(await editorText(page), withRow);
  assert.deepEqual(errors, []);
  assert.deepEqual(toasts, []);
  assert.deepEqual(consoleErrors, []);
  await ctx.close();
});

test("a plugin whose key handlers and cursor hook throw: the next binding runs, the editor keeps working, each error told once", async () => {
  const { page, ctx, errors, toasts, consoleErrors, reports } = await openEditor("stock.md", ["table-cells", "strict-keys"]);
  // Its cursor hook throws on every move: clicks and arrows still move the cursor.
  await place(page, TABLE.indexOf("pears"));
  await page.keyboard.press("ArrowRight");
  await waitCursor(page, TABLE.indexOf("pears") + 1);
  await page.click(".cm-content .cm-line >> text=figs");
  await page.waitForFunction((p) => window.__VELMORA_CM6_BRIDGE__.view().state.selection.main.head !== p, TABLE.indexOf("pears") + 1);
  // Its Tab throws ahead of the table plugin's, which then moves to the next cell; twice over.
  for (const [from, to] of [["figs", "12 |"], ["pears", "4 |"]]) {
    await place(page, TABLE.indexOf(from));
    await page.keyboard.press("Tab");
    await waitCursor(page, TABLE.indexOf(to));
  }
  // Its Enter throws ahead of the editor's own, which continues the list.
  await place(page, TABLE.length - 1);
  await page.keyboard.press("Enter");
  await page.keyboard.type("two");
  await page.keyboard.press("Enter");
  await page.waitForFunction((t) => window.__VELMORA_CM6_BRIDGE__.view().state.doc.toString() === t, TABLE + "- two\n- \n", { timeout: 60000 });

  // Each of its four failures once: in the plugin messages, on the console and in the page's reports.
  await page.click("#av-obs-open");
  await waitText(page, "#av-obs-log", /事务过滤/);
  const lines = (await page.locator("#av-obs-log li").allTextContents()).filter((l) => l.includes("Strict Keys"));
  assert.deepEqual(lines.map((l) => l.replace(/：.*/, "")).sort(), ["「Strict Keys」出错（事件 keydown）", "「Strict Keys」出错（事务过滤）", "「Strict Keys」出错（按键 Enter）", "「Strict Keys」出错（按键 Tab）"]);
  for (const l of lines) assert.match(l, /reading 'items'/);
  assert.equal(consoleErrors.filter((m) => m.includes("Strict Keys")).length, 4, consoleErrors.join("\n"));
  assert.equal(consoleErrors.length, 4, consoleErrors.join("\n"));
  for (let i = 0; reports.filter((r) => r.category === "plugin_error").length < 4; i++) {
    assert.ok(i < 1200, "the page reported the plugin's errors");
    await page.waitForTimeout(50);
  }
  const told = reports.filter((r) => r.category === "plugin_error");
  assert.equal(told.length, 4);
  assert.ok(told.every((r) => r.route === "writing-plugin:strict-keys"), JSON.stringify(told));
  assert.deepEqual(errors, []);
  assert.deepEqual(toasts, []);
  await ctx.close();
});

test("saved settings: every keystroke saved in order, fifty saves then a read give the last, an unreadable file is reported and kept", async () => {
  const dataFile = path.join(plugins["draft-keeper"].dir, "data.json");
  const { page, ctx, errors, toasts, host, consoleErrors } = await openEditor("stock.md", ["draft-keeper"]);
  const onDisk = () => { try { return JSON.parse(fs.readFileSync(dataFile, "utf8")); } catch { return null; } };
  const waitDisk = async (pred, what) => {
    for (let i = 0; !pred(onDisk()); i++) {
      assert.ok(i < 1200, `data.json never held ${what}: ${fs.existsSync(dataFile) ? fs.readFileSync(dataFile, "utf8").slice(0, 200) : "missing"}`);
      await page.waitForTimeout(50);
    }
  };
  await page.click("#av-obs-open");
  await page.click('[data-settings="draft-keeper"]');
  await page.waitForSelector("#av-obs-frame.open");
  const field = host().locator(".modal.mod-settings input[type=text]");
  await field.click();
  // Fifty keystrokes as fast as the page takes them: fifty saves, each with the text so far.
  const draft = "held back until the last keystroke is written 1234";
  assert.equal(draft.length, 50);
  await page.keyboard.type(draft);
  await waitDisk((d) => d && d.draft === draft, "the whole draft");
  await page.keyboard.press("Escape");
  await page.waitForSelector("#av-obs-frame:not(.open)", { state: "attached" });

  await runCommand(page, "draft-keeper:save-burst");
  await waitText(page, "#av-obs-notices", /burst read back/);
  assert.match(await page.textContent("#av-obs-notices"), /burst read back 50/);
  await waitDisk((d) => d && d.saves === 50, "the last of the burst");
  assert.equal(onDisk().draft, draft);
  await ctx.close();

  // What a write cut short would leave: the plugin's load fails with the reason, and the file stays.
  const cut = `{\n  "draft": "held-back "\n}}`;
  fs.writeFileSync(dataFile, cut);
  const again = await openPage("/#article");
  await waitView(again.page, "article");
  await again.page.click('#av-tree button[data-path="stock.md"]');
  await again.page.waitForSelector('[data-running="draft-keeper"]', { state: "attached", timeout: 60000 });
  await again.page.click("#av-obs-open");
  await waitText(again.page, '[data-running="draft-keeper"]', /加载失败.*data\.json/);
  assert.equal(fs.readFileSync(dataFile, "utf8"), cut);
  assert.deepEqual(errors, []);
  assert.deepEqual(toasts, []);
  assert.deepEqual(consoleErrors, []);
  await again.ctx.close();
  fs.rmSync(dataFile);
});
