// Writing plugins that work inside the article editor itself (tests/obsidian-plugins, bundled as
// community plugins are): editor extensions built from the editor's own modules, completion while
// typing, commands that check whether they can run, suggestion lists over the settings window,
// the note's sections and list items, and absolute paths from the vault adapter. What the user
// sees, what lands on disk, and that it all keeps working when the view is entered again.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { startWorkbench, stopWorkbench, apiCall, openPage, waitView } from "./harness.mjs";
import { buildPlugin } from "../obsidian-plugins/build.mjs";

const PLUGINS = ["word-tally", "list-tools", "folder-links", "date-complete"];
const TALLY = "# Tally\n\nsome words here\n\n## Second\n\nmore text\n";
const LISTS = "# Groceries\n\n- pears\n- apples\n  - green\n  - red\n- [x] bananas\n\nA paragraph with a block ^keep\n\nFootnote here[^f1].\n\n[^f1]: the note\n";

let srv, token, work, vaultRoot;
const plugins = {};

const call = async (method, p, body) => {
  const r = await apiCall(srv.url, token, method, p, body);
  assert.ok(r.status < 300, `${method} ${p}: ${r.status} ${JSON.stringify(r.data)}`);
  return r.data;
};
const disk = (rel) => fs.readFileSync(path.join(vaultRoot, rel), "utf8");

before(async () => {
  ({ srv, token } = await startWorkbench());
  work = fs.mkdtempSync(path.join(os.tmpdir(), "obs-editor-"));
  const notes = {
    "tally.md": TALLY, "lists.md": LISTS, "plain.md": "# Plain\n\nNothing to see.\n", "dates.md": "Due \n", "links.md": "Links: \n",
    "projects/a.md": "a\n", "projects/archive/b.md": "b\n", "people/c.md": "c\n",
  };
  for (const [p, content] of Object.entries(notes)) await call("PUT", "/api/article/vault/file", { path: p, content });
  vaultRoot = (await call("GET", "/api/article/obsidian/vault/list")).rootDir;
  for (const id of PLUGINS) {
    const dir = await buildPlugin(id, path.join(work, id));
    plugins[id] = (await call("POST", "/api/article/obsidian/install", { sourceType: "local", dir })).plugin;
    await call("PATCH", `/api/article/obsidian/plugins/${id}`, { trustedDesktop: true, enabled: true });
  }
});

after(async () => {
  await stopWorkbench();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

async function openNote(page, note) {
  await page.click(`#av-tree button[data-path="${note}"]`);
  await page.waitForFunction((n) => document.getElementById("av-current").textContent === n && !!window.__VELMORA_CM6_BRIDGE__.view, note);
  for (const id of PLUGINS) await page.waitForSelector(`[data-running="${id}"]`, { state: "attached", timeout: 60000 });
}

async function openEditor(note) {
  const o = await openPage("/#article");
  const consoleErrors = [];
  o.page.on("console", (m) => { if (m.type() === "error" && !/Failed to load resource/.test(m.text())) consoleErrors.push(m.text()); });
  o.consoleErrors = consoleErrors;
  await waitView(o.page, "article");
  await openNote(o.page, note);
  for (const id of PLUGINS) assert.doesNotMatch(await o.page.textContent(`[data-running="${id}"]`), /加载失败/, id);
  o.host = () => o.page.frameLocator("#av-obs-frame");
  o.frame = () => o.page.frame({ url: /obsidian-host/ });
  return o;
}

const editorText = (page) => page.evaluate(() => window.__VELMORA_CM6_BRIDGE__.view().state.doc.toString());
const select = (page, anchor, head) => page.evaluate(([a, h]) => {
  const v = window.__VELMORA_CM6_BRIDGE__.view();
  v.focus();
  v.dispatch({ selection: { anchor: a, head: h } });
}, [anchor, head ?? anchor]);
const waitText = (page, sel, re, timeout = 60000) => page.waitForFunction(([s, src, flags]) => {
  const n = document.querySelector(s);
  return !!n && new RegExp(src, flags).test(n.textContent);
}, [sel, re.source, re.flags], { timeout });
const waitEditor = (page, re) => page.waitForFunction(([src, flags]) => new RegExp(src, flags).test(window.__VELMORA_CM6_BRIDGE__.view().state.doc.toString()), [re.source, re.flags], { timeout: 60000 });
const tallyStatus = (page) => page.textContent('#av-obs-status [data-plugin="word-tally"]');
const countOf = (text) => `${text.split(/\s+/).filter(Boolean).length} words, ${text.length} characters`;

// Esc first clears the palette's search field, then closes the palette.
async function closePalette(page) {
  while (await page.locator("#palette[open]").count()) await page.keyboard.press("Escape");
}

async function runCommand(page, id) {
  if (await page.isHidden("#av-obs")) await page.click("#av-obs-open");
  await page.click(`[data-command="${id}"]`);
}

// The palette's entries for a query: the plugin's commands come in one answer, so once one of
// them is listed the list is the whole answer.
async function paletteOffers(page, query) {
  await page.keyboard.press("Control+k");
  await page.fill(".palette-input", query);
  await page.waitForFunction((q) => [...document.querySelectorAll("#palette-list .palette-label")].some((l) => l.textContent.startsWith(q + ":")), query);
  return page.locator("#palette-list .palette-label").allTextContents();
}

test("editor modules: heading marks from the syntax tree and counts that follow typing and selecting, also after the view is entered again", async () => {
  const { page, ctx, errors, toasts, consoleErrors } = await openEditor("tally.md");
  await waitText(page, '#av-obs-status [data-plugin="word-tally"]', new RegExp(`^${countOf(TALLY)}$`));
  await page.waitForFunction(() => document.querySelectorAll(".cm-content .tally-heading").length === 2);
  assert.deepEqual(await page.locator(".cm-content .tally-heading").allTextContents(), ["# Tally", "## Second"]);

  // Typing a heading: a new mark, and the counts of the new text.
  await select(page, TALLY.length);
  await page.keyboard.type("## Third");
  await page.waitForFunction(() => document.querySelectorAll(".cm-content .tally-heading").length === 3);
  const typed = TALLY + "## Third";
  await waitText(page, '#av-obs-status [data-plugin="word-tally"]', new RegExp(`^${countOf(typed)}$`));
  const at = typed.indexOf("some");
  await select(page, at, at + "some words".length);
  await waitText(page, '#av-obs-status [data-plugin="word-tally"]', /^selected 2 words, 10 characters$/);

  // The plugin's editor command sees the editor's own view, its state field and a Markdown tree.
  await select(page, typed.length - 2);
  await runCommand(page, "word-tally:where-am-i");
  await waitEditor(page, /\[ATXHeading2 on line 8, \d+ edits, tree whole, tally\]/);
  const edits = Number(/(\d+) edits/.exec(await editorText(page))[1]);
  assert.ok(edits >= "## Third".length, `every keystroke was an edit the field saw: ${edits}`);
  const before = await editorText(page);
  await page.click("#av-save");
  for (let i = 0; disk("tally.md") !== before; i++) {
    assert.ok(i < 1200, "the edited note reached the disk");
    await page.waitForTimeout(50);
  }
  await page.click("#av-obs-close");

  // The same view again from the side bar: the new view's editor keeps the plugins connected.
  const old = await page.$('#main > .view[data-view="article"]');
  await page.click('.nav-item[data-view="article"]');
  await old.waitForElementState("hidden");
  await page.waitForFunction((o) => !o.isConnected, old);
  await waitView(page, "article");
  await openNote(page, "tally.md");
  const saved = disk("tally.md");
  await waitText(page, '#av-obs-status [data-plugin="word-tally"]', new RegExp(`^${countOf(saved)}$`));
  await page.waitForFunction(() => document.querySelectorAll(".cm-content .tally-heading").length === 3);
  await select(page, saved.length);
  await page.keyboard.type("\n# Fourth");
  await page.waitForFunction(() => document.querySelectorAll(".cm-content .tally-heading").length === 4);
  await waitText(page, '#av-obs-status [data-plugin="word-tally"]', new RegExp(`^${countOf(saved + "\n# Fourth")}$`));
  await runCommand(page, "word-tally:where-am-i");
  await waitEditor(page, /# Fourth\[ATXHeading1 on line \d+, \d+ edits, tree whole, tally\]$/);
  assert.doesNotMatch(await editorText(page), /no editor view/);
  assert.deepEqual(errors, []);
  assert.deepEqual(toasts, []);
  assert.deepEqual(consoleErrors, []);
  await ctx.close();
});

test("command checks and the note's structure: a command is offered and run only where its check allows it; lists are sorted from sections and list items", async () => {
  const { page, ctx, errors, toasts, consoleErrors } = await openEditor("lists.md");
  // On the heading the sorter says no: the palette leaves it out, and its button runs nothing.
  await select(page, 0);
  assert.deepEqual(await paletteOffers(page, "List Tools"), ["List Tools: List blocks and footnotes"]);
  await closePalette(page);
  await runCommand(page, "list-tools:sort-list");
  await waitText(page, "#av-obs-log", /「List Tools: Sort list under cursor」现在不能运行/);
  assert.equal(await editorText(page), LISTS);

  await runCommand(page, "list-tools:list-blocks");
  await waitText(page, "#av-obs-notices", /blocks /);
  assert.match(await page.textContent("#av-obs-notices"), /blocks \^keep@8-8 \| footnotes \[\^f1\]@12 \| tasks 6:x/);
  await page.click("#av-obs-close");

  // In the list (on a child item too) it is offered, and sorts the root items with their children.
  await select(page, LISTS.indexOf("green"));
  assert.deepEqual(await paletteOffers(page, "List Tools"), ["List Tools: Sort list under cursor", "List Tools: List blocks and footnotes"]);
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("ArrowUp");
  await page.keyboard.press("Enter");
  await waitText(page, "#av-obs-notices", /Sorted 3 items/);
  assert.equal(await editorText(page), LISTS.replace("- pears\n- apples\n  - green\n  - red\n- [x] bananas", "- apples\n  - green\n  - red\n- [x] bananas\n- pears"));
  await page.click("#av-save");
  for (let i = 0; !/- \[x\] bananas\n- pears/.test(disk("lists.md")); i++) {
    assert.ok(i < 1200, "the sorted list reached the disk");
    await page.waitForTimeout(50);
  }

  // A note without blocks or footnotes: neither command has anything to do there.
  await openNote(page, "plain.md");
  await page.keyboard.press("Control+k");
  await page.fill(".palette-input", "List Tools");
  await waitText(page, "#palette-list", /没有匹配的命令/);
  await closePalette(page);
  assert.deepEqual(errors, []);
  assert.deepEqual(toasts, []);
  assert.deepEqual(consoleErrors, []);
  await ctx.close();
});

test("a folder suggestion over the settings window, picked with keys and with the mouse; absolute paths from the vault adapter", async () => {
  const { page, ctx, errors, toasts, host, frame, consoleErrors } = await openEditor("links.md");
  const dataFile = path.join(plugins["folder-links"].dir, "data.json");
  const saved = async (folder) => {
    for (let i = 0; ; i++) {
      let d = {};
      try { d = JSON.parse(fs.readFileSync(dataFile, "utf8")); } catch { d = {}; }
      if (d.folder === folder) return;
      assert.ok(i < 1200, `data.json never held folder ${folder}`);
      await page.waitForTimeout(50);
    }
  };
  await page.click("#av-obs-open");
  await page.click('[data-settings="folder-links"]');
  await page.waitForSelector("#av-obs-frame.open");
  const field = host().locator(".modal.mod-settings input.folder-links-folder");
  await field.click();
  await field.pressSequentially("pro");
  const choices = host().locator(".suggestion-container .folder-links-choice");
  await choices.first().waitFor();
  assert.deepEqual(await choices.allTextContents(), ["projects", "projects/archive"]);
  // The list is drawn over the settings window: what lies at its rows is the list itself.
  const onTop = await frame().evaluate(() => [...document.querySelectorAll(".suggestion-container .suggestion-item")].map((el) => {
    const r = el.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return !!hit && el.contains(hit);
  }));
  assert.deepEqual(onTop, [true, true]);
  await page.keyboard.press("ArrowDown");
  await host().locator(".suggestion-item.is-selected", { hasText: "projects/archive" }).waitFor();
  await page.keyboard.press("ArrowUp");
  await host().locator(".suggestion-item.is-selected", { hasText: /^projects$/ }).waitFor();
  await page.keyboard.press("Enter");
  await host().locator(".suggestion-container").waitFor({ state: "detached" });
  assert.equal(await field.inputValue(), "projects");
  await saved("projects");

  await field.fill("");
  await field.pressSequentially("arch");
  await choices.first().waitFor();
  assert.deepEqual(await choices.allTextContents(), ["projects/archive"]);
  await choices.first().click();
  await host().locator(".suggestion-container").waitFor({ state: "detached" });
  await saved("projects/archive");
  assert.equal(await field.inputValue(), "projects/archive");

  // Esc closes the list first, then the settings window.
  await field.fill("");
  await field.pressSequentially("peo");
  await choices.first().waitFor();
  await page.keyboard.press("Escape");
  await host().locator(".suggestion-container").waitFor({ state: "detached" });
  assert.equal(await host().locator(".modal.mod-settings").count(), 1);
  await page.keyboard.press("Escape");
  await page.waitForSelector("#av-obs-frame:not(.open)", { state: "attached" });

  await select(page, "Links: ".length);
  await runCommand(page, "folder-links:insert-absolute-path");
  const want = `Links: ${vaultRoot}/projects/archive/Lighthouse.md (${path.basename(vaultRoot)}, same)\n`;
  await waitEditor(page, /Lighthouse\.md/);
  assert.equal(await editorText(page), want);
  await page.click("#av-save");
  for (let i = 0; disk("links.md") !== want; i++) {
    assert.ok(i < 1200, `links.md never held the absolute path: ${JSON.stringify(disk("links.md"))}`);
    await page.waitForTimeout(50);
  }
  assert.deepEqual(errors, []);
  assert.deepEqual(toasts, []);
  assert.deepEqual(consoleErrors, []);
  await ctx.close();
});

test("completion while typing: an editor suggest shows at the cursor and takes arrows, Enter, Esc and a click", async () => {
  const { page, ctx, errors, toasts, consoleErrors } = await openEditor("dates.md");
  const list = page.locator(".obs-editor-suggest");
  const items = list.locator(".suggestion-item");
  await select(page, "Due ".length);
  await page.keyboard.type("@to");
  await items.first().waitFor();
  assert.deepEqual(await items.allTextContents(), ["today2024-03-05", "tomorrow2024-03-06"]);
  assert.equal(await list.locator(".suggestion-item.is-selected").textContent(), "today2024-03-05");
  assert.match(await list.locator(".prompt-instructions").textContent(), /↵ to insert/);
  // Under the cursor, not somewhere else on the page.
  const caret = await page.evaluate(() => { const v = window.__VELMORA_CM6_BRIDGE__.view(); return v.coordsAtPos(v.state.selection.main.head); });
  const box = await list.boundingBox();
  assert.ok(box.y >= caret.bottom - 1 && box.y - caret.bottom < 40 && Math.abs(box.x - caret.left) < 40, `the list is at the cursor: ${JSON.stringify([caret, box])}`);

  await page.keyboard.press("ArrowDown");
  await list.locator(".suggestion-item.is-selected", { hasText: "tomorrow" }).waitFor();
  await page.keyboard.press("Enter");
  await list.waitFor({ state: "detached" });
  assert.equal(await editorText(page), "Due 2024-03-06\n");

  // Esc leaves what was typed; typing on with no match closes the list too.
  await page.keyboard.type(" @y");
  await items.first().waitFor();
  assert.deepEqual(await items.allTextContents(), ["yesterday2024-03-04"]);
  await page.keyboard.press("Escape");
  await list.waitFor({ state: "detached" });
  assert.equal(await editorText(page), "Due 2024-03-06 @y\n");
  await page.keyboard.press("Backspace");
  await items.first().waitFor();
  assert.equal(await items.count(), 4);
  await page.keyboard.type("q");
  await list.waitFor({ state: "detached" });
  await page.keyboard.press("Backspace");
  await items.first().waitFor();
  await items.filter({ hasText: "next week" }).click();
  await list.waitFor({ state: "detached" });
  assert.equal(await editorText(page), "Due 2024-03-06 2024-03-12\n");
  assert.deepEqual(errors, []);
  assert.deepEqual(toasts, []);
  assert.deepEqual(consoleErrors, []);
  await ctx.close();
});
