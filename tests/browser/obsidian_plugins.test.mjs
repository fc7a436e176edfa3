// Community writing plugins as their authors write them (tests/obsidian-plugins, bundled as the
// plugin template bundles them) run in the article editor: what the user sees in the editor,
// the status line, notices, modals, menus and settings, and what lands in the vault and in the
// plugins' settings files.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { startWorkbench, stopWorkbench, apiCall, openPage, waitView, artifactsDir } from "./harness.mjs";
import { buildPlugin } from "../obsidian-plugins/build.mjs";

const PLUGINS = ["tea-timer", "note-events", "quick-picker", "node-libs", "web-request"];
const HELLO = "---\ntitle: Hello\ntags: [intro]\n---\n# Hello\n\nSee [[world]] and #todo here.\n\n## Part two\n\nabc def\n";

let srv, token, work, fixture, vaultRoot;
const hooks = [];
const plugins = {};

const call = async (method, p, body) => {
  const r = await apiCall(srv.url, token, method, p, body);
  assert.ok(r.status < 300, `${method} ${p}: ${r.status} ${JSON.stringify(r.data)}`);
  return r.data;
};
const disk = (rel) => fs.readFileSync(path.join(vaultRoot, rel), "utf8");
const onDisk = (rel) => fs.existsSync(path.join(vaultRoot, rel));

before(async () => {
  ({ srv, token } = await startWorkbench());
  work = fs.mkdtempSync(path.join(os.tmpdir(), "obs-corpus-"));
  fixture = http.createServer((req, res) => {
    let body = "";
    req.on("data", (c) => { body += c; });
    req.on("end", () => {
      hooks.push({ method: req.method, url: req.url, plugin: req.headers["x-plugin"], body });
      res.writeHead(200, { "Content-Type": "text/plain" });
      res.end(`echo:${body.split("\n")[0]}`);
    });
  });
  await new Promise((r) => fixture.listen(0, "127.0.0.1", r));
  await call("PUT", "/api/article/vault/file", { path: "hello.md", content: HELLO });
  await call("PUT", "/api/article/vault/file", { path: "world.md", content: "# World\n\nBack to [[hello]].\n" });
  vaultRoot = (await call("GET", "/api/article/obsidian/vault/list")).rootDir;
  for (const id of PLUGINS) {
    const dir = await buildPlugin(id, path.join(work, id));
    const r = await call("POST", "/api/article/obsidian/install", { sourceType: "local", dir });
    plugins[id] = r.plugin;
    await call("PATCH", `/api/article/obsidian/plugins/${id}`, { trustedDesktop: true, enabled: true });
  }
  await call("PATCH", "/api/article/obsidian/plugins/web-request", { localPorts: [fixture.address().port] });
  await call("PUT", "/api/article/obsidian/plugins/web-request/data", { data: { endpoint: `http://127.0.0.1:${fixture.address().port}/hook` } });
});

after(async () => {
  if (fixture) fixture.close();
  await stopWorkbench();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

// The article view with every plugin loaded and hello.md open.
async function openEditor(note = "hello.md") {
  const o = await openPage("/#article");
  const consoleErrors = [];
  o.page.on("console", (m) => { if (m.type() === "error" && !/Failed to load resource/.test(m.text())) consoleErrors.push(m.text()); });
  o.consoleErrors = consoleErrors;
  await waitView(o.page, "article");
  await o.page.click(`#av-tree button[data-path="${note}"]`);
  await o.page.waitForSelector(".cm-editor");
  for (const id of PLUGINS) await o.page.waitForSelector(`[data-running="${id}"]`, { state: "attached", timeout: 60000 });
  o.host = () => o.page.frameLocator("#av-obs-frame");
  return o;
}

async function runCommand(page, id) {
  if (await page.isHidden("#av-obs")) await page.click("#av-obs-open");
  await page.click(`[data-command="${id}"]`);
}

const editorText = (page) => page.evaluate(() => window.__VELMORA_CM6_BRIDGE__.view().state.doc.toString());
const select = (page, anchor, head) => page.evaluate(([a, h]) => {
  const v = window.__VELMORA_CM6_BRIDGE__.view();
  v.dispatch({ selection: { anchor: a, head: h } });
}, [anchor, head ?? anchor]);
// Generous bounds: on a loaded machine the frame's ordered commands can take a while.
const waitText = (page, sel, re, timeout = 60000) => page.waitForFunction(([s, src, flags]) => {
  const n = document.querySelector(s);
  return !!n && new RegExp(src, flags).test(n.textContent);
}, [sel, re.source, re.flags], { timeout });
// Waits until a vault file holds what the plugin or the editor wrote through the vault route.
const waitDisk = async (page, rel, re) => {
  for (let i = 0; ; i++) {
    if (onDisk(rel) && re.test(disk(rel))) return disk(rel);
    if (i > 1200) assert.fail(`${rel} never matched ${re}: ${onDisk(rel) ? JSON.stringify(disk(rel)) : "missing"}`);
    await page.waitForTimeout(50);
  }
};
const overlayOpen = (page) => page.waitForSelector("#av-obs-frame.open");
const overlayClosed = (page) => page.waitForSelector("#av-obs-frame:not(.open)", { state: "attached" });

test("the grading matches what runs: served modules leave a plugin fully compatible, raw network modules partly", async () => {
  const list = (await call("GET", "/api/article/obsidian/plugins")).plugins;
  const level = Object.fromEntries(list.map((p) => [p.id, p.compat.level]));
  assert.deepEqual(level, { "tea-timer": "full", "note-events": "full", "quick-picker": "full", "node-libs": "full", "web-request": "partial" });
  const web = list.find((p) => p.id === "web-request");
  assert.deepEqual(web.compat.reasons.filter((r) => /Node 网络模块/.test(r)).length, 3);
  const { page, ctx, errors } = await openEditor();
  await page.click("#av-obs-open");
  for (const id of PLUGINS) assert.doesNotMatch(await page.textContent(`[data-running="${id}"]`), /加载失败/, id);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test("the everyday plugin shape: ribbon icon, status bar, palette entries, modal over the editor and its settings tab", async () => {
  const { page, ctx, errors, toasts, host, consoleErrors } = await openEditor();
  await waitText(page, "#av-obs-status", /Tea: idle/);
  await page.click("#av-obs-open");
  const ribbon = '[data-ribbon="tea-timer:ribbon-1"]';
  await page.waitForSelector(`${ribbon} svg`);
  assert.equal(await page.getAttribute(ribbon, "title"), "Tea Timer");
  assert.equal(await page.getAttribute(`${ribbon} svg`, "class"), "svg-icon lucide-coffee");
  // The element addRibbonIcon returned took the plugin's class.
  assert.equal(await host().locator(".side-dock-ribbon-action.tea-timer-ribbon").count(), 1);
  await page.click(ribbon);
  await waitText(page, "#av-obs-notices", /Steeping green tea for 4 min/);
  await page.click("#av-obs-close");

  // The palette lists the plugin's commands under its name.
  await page.keyboard.press("Control+k");
  await page.fill(".palette-input", "Tea Timer: Show brew");
  await waitText(page, "#palette-list", /Tea Timer: Show brew card/);
  await page.keyboard.press("Enter");
  await overlayOpen(page);
  const frameBox = await page.locator("#av-obs-frame").boundingBox();
  assert.ok(frameBox.height >= 800 && frameBox.width >= 1200, `the frame covers the page: ${JSON.stringify(frameBox)}`);
  await host().locator(".modal .modal-title", { hasText: "Brew card" }).waitFor();
  assert.match(await host().locator(".modal-content").textContent(), /4 minutes.*Pot of green/s);
  // The modal has the focus: typing goes into its field (the focus moves there as it opens).
  await page.frame({ url: /obsidian-host/ }).waitForFunction(() => document.hasFocus() && document.activeElement && document.activeElement.dataset.tea === "who", null, { timeout: 30000 });
  await page.keyboard.type("Ann");
  assert.equal(await host().locator('[data-tea="who"]').inputValue(), "Ann");
  await page.screenshot({ path: path.join(artifactsDir(), "obsidian-plugins-modal.png") });
  await page.keyboard.press("Escape");
  await overlayClosed(page);
  assert.equal(await host().locator(".modal").count(), 0);

  // close() from the plugin's own button.
  await runCommand(page, "tea-timer:log-a-brew");
  await overlayOpen(page);
  await host().locator('[data-tea="who"]').fill("Bea");
  await host().locator(".modal button.mod-cta").click();
  await overlayClosed(page);
  await waitText(page, "#av-obs-notices", /Enjoy, Bea/);

  // The editor command replaces the selection of the open note; saving writes it.
  const text = await editorText(page);
  const at = text.indexOf("abc");
  await select(page, at, at + 3);
  await runCommand(page, "tea-timer:label-selection");
  await page.waitForFunction(() => window.__VELMORA_CM6_BRIDGE__.view().state.doc.toString().includes("(green) abc def"));
  await page.click("#av-save");
  await waitDisk(page, "hello.md", /\(green\) abc def/);

  // Settings: built with containerEl.empty() and createEl, saved through saveData.
  await page.click('[data-settings="tea-timer"]');
  await overlayOpen(page);
  const tab = host().locator(".modal.mod-settings");
  await tab.locator("h2", { hasText: "Brewing" }).waitFor();
  const slider = tab.locator("input[type=range]");
  assert.deepEqual(await slider.evaluate((s) => [s.min, s.max, s.step, s.value]), ["1", "10", "1", "4"]);
  assert.equal(await tab.locator(".extra-setting-button svg.lucide-rotate-ccw").count(), 1);
  await page.screenshot({ path: path.join(artifactsDir(), "obsidian-plugins-settings.png") });
  await tab.locator("input[type=text]").fill("oolong");
  await slider.evaluate((s) => { s.value = "9"; s.dispatchEvent(new Event("input")); s.dispatchEvent(new Event("change")); });
  await tab.locator(".checkbox-container").click();
  const dataFile = path.join(plugins["tea-timer"].dir, "data.json");
  const settings = async (want) => {
    for (const end = Date.now() + 60000; Date.now() < end;) {
      // The store writes data.json in place, so a read can meet it half written.
      let d = {};
      try { d = JSON.parse(fs.readFileSync(dataFile, "utf8")); } catch { d = {}; }
      if (Object.entries(want).every(([k, v]) => d[k] === v)) return d;
      await page.waitForTimeout(50);
    }
    assert.fail(`data.json never held ${JSON.stringify(want)}: ${fs.existsSync(dataFile) ? fs.readFileSync(dataFile, "utf8") : "missing"}`);
  };
  await settings({ tea: "oolong", minutes: 9, ring: false });
  await waitText(page, "#av-obs-status", /Tea: oolong/);
  await tab.locator(".extra-setting-button").click();
  await settings({ minutes: 4 });
  // display() draws the tab again once the setting is saved.
  await page.frame({ url: /obsidian-host/ }).waitForFunction(() => document.querySelector(".mod-settings input[type=range]").value === "4");
  await page.keyboard.press("Escape");
  await overlayClosed(page);

  // Turning the plugin off takes its status item, ribbon and commands away.
  await page.click('[data-enable="tea-timer"]');
  await page.waitForSelector('[data-running="tea-timer"]', { state: "detached" });
  await page.waitForFunction(() => !/Tea: /.test(document.getElementById("av-obs-status").textContent));
  await page.click("#av-obs-close");
  await page.keyboard.press("Control+k");
  await page.fill(".palette-input", "Tea Timer");
  await waitText(page, "#palette-list", /没有匹配的命令/);
  await page.keyboard.press("Escape");
  await call("PATCH", "/api/article/obsidian/plugins/tea-timer", { enabled: true });
  assert.deepEqual(errors, []);
  assert.deepEqual(toasts, []);
  assert.deepEqual(consoleErrors, []);
  await ctx.close();
});

test("note events: the user's saves, new notes, renames and deletions reach the vault events; the cache and front matter follow", async () => {
  // The log of an earlier page's plugin would answer the checks below before this one writes.
  if (onDisk("note-events-log.md")) await call("DELETE", "/api/article/vault/file?path=note-events-log.md");
  const { page, ctx, errors, toasts, consoleErrors } = await openEditor("world.md");
  await page.click('#av-tree button[data-path="hello.md"]');
  await waitText(page, "#av-obs-status", /open: hello\.md/);
  assert.equal(await page.getAttribute('#av-obs-status [data-plugin="note-events"]', "title"), "markdown leaf");
  await page.click(".cm-content");
  await page.keyboard.press("Control+End");
  await page.keyboard.type("typed");
  await waitText(page, "#av-obs-status", /typed: \d+ · \d+ lines/);
  await page.click("#av-save");
  await waitText(page, "#av-obs-status", /modify: hello\.md/);
  await waitDisk(page, "note-events-log.md", /- modify: hello\.md\n- changed hello\.md: Hello \/ Part two/);

  // Metadata of the open note.
  await runCommand(page, "note-events:show-outline");
  await waitText(page, "#av-obs-notices", /outline hello/);
  const outline = await page.textContent("#av-obs-notices");
  assert.match(outline, /headings: # Hello@4, ## Part two@8/);
  assert.match(outline, /links: world \|/);
  assert.match(outline, /tags: #intro #todo/);
  assert.match(outline, /fm: title\+tags/);
  assert.match(outline, /resolved: world\.md/);
  assert.match(outline, /world→world\.md/);

  // processFrontMatter writes the note, and the open editor shows what was written.
  await runCommand(page, "note-events:stamp-front-matter");
  const stamped = await waitDisk(page, "hello.md", /reviewed: true/);
  assert.match(stamped, /^---\ntitle: Hello\ntags:\n {2}- intro\n {2}- checked\nreviewed: true\nreviews: 1\n---\n# Hello\n/);
  await page.waitForFunction(() => window.__VELMORA_CM6_BRIDGE__.view().state.doc.toString().includes("reviews: 1"));

  // New note, rename, delete from the article view.
  await page.click("#av-obs-close");
  await page.click("#av-new-note");
  await page.fill("#av-ask-input", "fresh.md");
  await page.click("dialog[open] .btn-primary");
  await waitText(page, "#av-obs-status", /open: fresh\.md/);
  await waitDisk(page, "note-events-log.md", /- create: fresh\.md/);
  await page.click("#av-rename");
  await page.fill("#av-ask-input", "renamed.md");
  await page.click("dialog[open] .btn-primary");
  await waitDisk(page, "note-events-log.md", /- rename: fresh\.md -> renamed\.md/);
  await waitText(page, "#av-current", /renamed\.md/);
  await page.click("#av-delete");
  await page.click("dialog[open] .btn-danger, dialog[open] button:has-text('删除')");
  await waitDisk(page, "note-events-log.md", /- delete: renamed\.md/);
  await waitText(page, "#av-obs-status", /open: none/);

  // A note the plugin makes opens in the editor.
  await runCommand(page, "note-events:new-daily-note");
  await waitText(page, "#av-current", /Daily 2024-03-05\.md/);
  assert.equal(disk("Daily 2024-03-05.md"), "# Today\n\nSee [[hello]].\n");
  await waitText(page, "#av-tree", /Daily 2024-03-05/);
  await page.screenshot({ path: path.join(artifactsDir(), "obsidian-plugins-events.png") });
  assert.deepEqual(errors, []);
  assert.deepEqual(toasts, []);
  assert.deepEqual(consoleErrors, []);
  await ctx.close();
});

test("quick picker: fuzzy and plain suggestion modals, a menu, and editor positions in line/ch form", async () => {
  await call("PUT", "/api/article/vault/file", { path: "pick.md", content: "one\ntwo three\n" });
  const { page, ctx, errors, toasts, host, consoleErrors } = await openEditor("pick.md");
  await runCommand(page, "quick-picker:open-note");
  await overlayOpen(page);
  const input = host().locator(".prompt-input");
  await input.waitFor();
  assert.equal(await input.getAttribute("placeholder"), "Type a note name");
  await page.keyboard.type("wrld");
  await host().locator(".suggestion-item.is-selected", { hasText: "world" }).waitFor();
  assert.equal(await host().locator(".suggestion-item.is-selected .suggestion-highlight").first().textContent(), "w");
  await page.screenshot({ path: path.join(artifactsDir(), "obsidian-plugins-suggest.png") });
  await page.keyboard.press("Enter");
  await overlayClosed(page);
  await waitText(page, "#av-current", /^world\.md$/);
  await page.click('#av-tree button[data-path="pick.md"]');
  await page.waitForFunction(() => window.__VELMORA_CM6_BRIDGE__.view().state.doc.toString().startsWith("one"));

  // A snippet goes in at the cursor; positions are lines and characters.
  await select(page, 7); // line 1, ch 3 ("two| three")
  await runCommand(page, "quick-picker:insert-snippet");
  await overlayOpen(page);
  await page.keyboard.type("zzz");
  await host().locator(".suggestion-empty", { hasText: "No snippet matches" }).waitFor();
  await input.fill("");
  await page.keyboard.type("tod");
  await page.keyboard.press("Enter");
  await overlayClosed(page);
  await waitText(page, "#av-obs-notices", /Inserted Todo at 1:3/);
  assert.equal(await editorText(page), "one\ntwo- [ ]  three\n");
  assert.deepEqual(await page.evaluate(() => window.__VELMORA_CM6_BRIDGE__.view().state.selection.main.head), 13);

  await select(page, 4, 7); // "two" on line 1
  await runCommand(page, "quick-picker:stamp-position");
  await page.waitForFunction(() => window.__VELMORA_CM6_BRIDGE__.view().state.doc.toString().startsWith("{"));
  assert.equal(await editorText(page), '{1:28}one\n[1:0-1:3 "two" of 3 in pick]- [ ]  three\n');
  const end = await page.evaluate(() => { const s = window.__VELMORA_CM6_BRIDGE__.view().state; return [s.selection.main.head, s.doc.length]; });
  assert.equal(end[0], end[1]);

  await select(page, 0);
  await runCommand(page, "quick-picker:duplicate-line");
  await page.waitForFunction(() => window.__VELMORA_CM6_BRIDGE__.view().state.doc.toString().startsWith("{1:28}one\n{1:28}one\n"));

  // The ribbon menu opens where it was clicked and closes on a choice or on Esc.
  const ribbon = '[data-ribbon="quick-picker:ribbon-1"]';
  await page.click(ribbon);
  await overlayOpen(page);
  const menu = host().locator(".menu");
  await menu.waitFor();
  assert.deepEqual(await menu.locator(".menu-item-title").allTextContents(), ["Open note…", "Say hello"]);
  assert.equal(await menu.locator(".menu-item-icon svg").count(), 2);
  // The ribbon button draws the icon the plugin added: its own circle, in a 0 0 100 100 box.
  assert.equal(await page.getAttribute(`${ribbon} svg`, "viewBox"), "0 0 100 100");
  assert.equal(await page.locator(`${ribbon} svg circle`).count(), 1);
  const rb = await page.locator(ribbon).boundingBox(), mb = await menu.boundingBox();
  assert.ok(Math.abs(mb.y - (rb.y + rb.height / 2)) < 60, `the menu opens by the button: ${JSON.stringify([rb, mb])}`);
  await page.screenshot({ path: path.join(artifactsDir(), "obsidian-plugins-menu.png") });
  await page.keyboard.press("Escape");
  await overlayClosed(page);
  await page.click(ribbon);
  await menu.locator(".menu-item", { hasText: "Say hello" }).click();
  await overlayClosed(page);
  await waitText(page, "#av-obs-notices", /Hello from the menu/);
  assert.deepEqual(errors, []);
  assert.deepEqual(toasts, []);
  assert.deepEqual(consoleErrors, []);
  await ctx.close();
});

test("node libs: the served Node modules, moment and lucide work as in Node", async () => {
  const { page, ctx, errors, toasts, consoleErrors } = await openEditor();
  await page.waitForSelector('#av-obs-status [data-plugin="node-libs"]');
  assert.match(await page.textContent('#av-obs-status [data-plugin="node-libs"]'), /libs/);
  await runCommand(page, "node-libs:write-report");
  await waitText(page, "#av-obs-notices", /Node libs report: 17 lines/);
  assert.equal(disk("node-libs-report.md"), [
    "events: 2",
    "buffer: aMOpbGxv hi",
    "sha256: ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
    "md5: 900150983cd24fb0d6963f7d28e17f72",
    "random: 8",
    "util: n=42 { a: [ 1 ] }",
    "url: example.com two 8080",
    "querystring: a=1&b=x%20y v,w",
    "string_decoder: €",
    "stream: abc",
    "punycode: xn--maana-pta.com",
    "zlib: compress me",
    "timers: ok",
    "assert: ok",
    "process: function linux",
    "path: a/c.md .gz true",
    "moment: 2024-03-01 true",
  ].join("\n") + "\n");
  assert.deepEqual(errors, []);
  assert.deepEqual(toasts, []);
  assert.deepEqual(consoleErrors, []);
  await ctx.close();
});

test("web request: Node's http goes through the request proxy, a raw socket fails at the call", async () => {
  const { page, ctx, errors, toasts, consoleErrors } = await openEditor();
  await runCommand(page, "web-request:post-note");
  // The notice that said "Posting…" is the one that now holds the answer.
  await waitText(page, "#av-obs-notices", /posted: /);
  assert.deepEqual(await page.locator("#av-obs-notices .obs-notice").allTextContents(), ["posted: 200 text/plain echo:---"]);
  const hook = hooks.find((h) => h.url === "/hook");
  assert.equal(hook.method, "POST");
  assert.equal(hook.plugin, "web-request");
  assert.match(hook.body, /# Hello/);
  await runCommand(page, "web-request:private-address");
  await waitText(page, "#av-obs-notices", /private: /);
  assert.doesNotMatch(await page.textContent("#av-obs-notices"), /Reaching…/);
  assert.match(await page.textContent("#av-obs-notices"), /private: .*安全策略已拦截对内网地址 10\.0\.0\.1/);
  await runCommand(page, "web-request:raw-socket");
  await waitText(page, "#av-obs-notices", /socket: /);
  assert.match(await page.textContent("#av-obs-notices"), /socket: 写作插件运行在网页中，无法建立 net\.connect 连接：请改用 requestUrl/);
  assert.deepEqual(errors, []);
  assert.deepEqual(toasts, []);
  assert.deepEqual(consoleErrors, []);
  await ctx.close();
});
