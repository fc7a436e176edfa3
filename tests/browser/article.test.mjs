// The article view against the real workbench: two notes are made in the editor, one links the
// other, the linked note is renamed, and the link in the first note is rewritten and shows up
// as the renamed note's backlink; the note's board keeps a card; the table sets a status.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { startWorkbench, stopWorkbench, apiCall, waitView, watchErrors, watchToasts, artifactsDir } from "./harness.mjs";

let srv, browser, token;

before(async () => { ({ srv, browser, token } = await startWorkbench()); });
after(async () => { await stopWorkbench(); });

async function ask(page, value) {
  await page.waitForSelector("#av-ask-input");
  await page.fill("#av-ask-input", value);
  await page.click("dialog .btn-primary");
  await page.waitForSelector("#av-ask-input", { state: "detached" });
}

async function newNote(page, name) {
  await page.click("#av-new-note");
  await ask(page, name);
  await page.waitForFunction((n) => document.getElementById("av-current").textContent === n, `${name}.md`);
  await page.waitForSelector(".cm-content");
}

test("notes: create two, link, rename one, see the link rewritten and the backlink", async () => {
  const ctx = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  const page = await ctx.newPage();
  const errors = watchErrors(page);
  const toasts = await watchToasts(page);
  await page.goto(srv.url + "/#article");
  await waitView(page, "article");
  await page.waitForSelector("#av-tree");

  await newNote(page, "Alpha");
  assert.match(await page.textContent(".cm-content"), /# Alpha/);
  await newNote(page, "Beta");
  await page.click(".cm-content");
  await page.keyboard.press("Control+End");
  await page.keyboard.type("see [[Alpha]] here");
  await page.keyboard.press("Control+s");
  await page.waitForFunction(async () => true);
  // The links panel of Beta lists its outgoing link once the save is through.
  await page.waitForSelector('#av-outgoing .av-outlink button:has-text("Alpha.md")');

  await page.click('#av-tree button[data-path="Alpha.md"]');
  await page.waitForSelector('#av-backlinks .av-backlink[data-source="Beta.md"]');
  assert.match(await page.textContent("#av-backlinks"), /see \[\[Alpha\]\] here/);

  await page.click("#av-rename");
  await ask(page, "Gamma.md");
  await page.waitForFunction(() => document.getElementById("av-current").textContent === "Gamma.md");
  // The panel showed Beta's backlink before the rename too: wait for the rewritten one.
  await page.waitForFunction(() => {
    const b = document.querySelector('#av-backlinks .av-backlink[data-source="Beta.md"]');
    return b && /see \[\[Gamma\]\] here/.test(document.getElementById("av-backlinks").textContent);
  });
  assert.match(await page.textContent("#av-backlinks"), /see \[\[Gamma\]\] here/);
  assert.equal(await page.locator('#av-tree button[data-path="Alpha.md"]').count(), 0);
  await page.waitForSelector('#av-graph .av-node.current[data-id="Gamma.md"]');
  await page.screenshot({ path: path.join(artifactsDir(), "article-backlinks.png") });

  const beta = await apiCall(srv.url, token, "GET", "/api/article/vault/file?path=Beta.md");
  assert.equal(beta.status, 200);
  assert.match(beta.data.content, /see \[\[Gamma\]\] here/);
  await page.click('#av-backlinks button:has-text("Beta.md")');
  await page.waitForFunction(() => /\[\[Gamma\]\]/.test(document.querySelector(".cm-content").textContent));

  // The note's board: a card added is saved to the note's board file and comes back.
  await page.click("#av-tab-board");
  await page.click("#av-board-add");
  await page.waitForFunction(() => document.getElementById("av-board-status").textContent === "已保存");
  const board = await apiCall(srv.url, token, "GET", "/api/article/vault/canvas?note=Beta.md");
  assert.equal(board.data.exists, true);
  assert.equal(board.data.data.nodes.length, 1);
  await page.screenshot({ path: path.join(artifactsDir(), "article-board.png") });

  // The table lists both notes; a status chosen there is written into the note's front matter.
  await page.click("#av-table-open");
  await page.waitForSelector('#av-table tr[data-path="Gamma.md"]');
  await page.selectOption('#av-table select[data-path="Gamma.md"]', "写作中");
  await page.waitForFunction(async () => true);
  let gamma;
  for (const end = Date.now() + 30000; Date.now() < end;) {
    gamma = await apiCall(srv.url, token, "GET", "/api/article/vault/file?path=Gamma.md");
    if (/status: 写作中/.test(gamma.data.content)) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.match(gamma.data.content, /^---\nstatus: 写作中\n---\n\n# Alpha/);
  await page.screenshot({ path: path.join(artifactsDir(), "article-table.png") });

  assert.deepEqual(errors, []);
  assert.deepEqual(toasts, []);
  await ctx.close();
});

// Enter in the name dialogs does the action once: the key must not go on to the button that
// opened the dialog (focus returns there when it closes) and open the same dialog again.
test("dialogs: Enter confirms 新建笔记, 新建文件夹 and 重命名 once", async () => {
  const ctx = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  const page = await ctx.newPage();
  const errors = watchErrors(page);
  await page.goto(srv.url + "/#article");
  await waitView(page, "article");
  await page.waitForSelector("#av-tree");
  const enter = async (opener, value) => {
    await page.click(opener);
    await page.waitForSelector("#av-ask-input");
    await page.fill("#av-ask-input", value);
    await page.press("#av-ask-input", "Enter");
  };
  // A dialog opened again would stand in the page as soon as the action's result shows.
  const noDialog = async (what) => assert.equal(await page.locator("#av-ask-input").count(), 0, `${what}: the dialog opened again`);

  await enter("#av-new-note", "Enter note");
  await page.waitForFunction(() => document.getElementById("av-current").textContent === "Enter note.md");
  await noDialog("新建笔记");
  // The new note is for writing: the keyboard is in its editor, not back on the button.
  await page.waitForFunction(() => document.activeElement && document.activeElement.closest(".cm-editor"));
  await enter("#av-new-dir", "EnterDir");
  await page.waitForSelector('#av-tree li.dir button[data-path="EnterDir"]');
  await noDialog("新建文件夹");
  await enter("#av-rename", "Renamed by Enter.md");
  await page.waitForFunction(() => document.getElementById("av-current").textContent === "Renamed by Enter.md");
  await noDialog("重命名");
  const listed = await apiCall(srv.url, token, "GET", "/api/article/vault/file?path=" + encodeURIComponent("Renamed by Enter.md"));
  assert.equal(listed.status, 200);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test("editor and board: [[ offers note names; file, link and group nodes and a connection are saved; dark and narrow", async () => {
  for (const [p, content] of [["Delta.md", "# Delta\n"], ["sub/Echo.md", "# Echo\n"]]) {
    const r = await apiCall(srv.url, token, "PUT", "/api/article/vault/file", { path: p, content });
    assert.equal(r.status, 200);
  }
  const ctx = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  const page = await ctx.newPage();
  const errors = watchErrors(page);
  const toasts = await watchToasts(page);
  await page.goto(srv.url + "/#article");
  await waitView(page, "article");
  await page.click('#av-tree button[data-path="Delta.md"]');
  await page.waitForSelector(".cm-content");

  // Typing "[[Ec" offers Echo; taking it closes the link once.
  await page.click(".cm-content");
  await page.keyboard.press("Control+End");
  await page.keyboard.type("\nsee [[Ec");
  // The list follows the typing a moment later, and the editor ignores Enter in the list's first
  // instants (against accidental picks): take Echo with the pointer once it is the chosen entry.
  await page.click('.cm-tooltip-autocomplete li[aria-selected="true"]:has-text("Echo")');
  await page.waitForFunction(() => /see \[\[Echo\]\]$/m.test(document.querySelector(".cm-content").textContent));
  assert.doesNotMatch(await page.textContent(".cm-content"), /\]\]\]\]/);
  await page.keyboard.press("Control+s");
  await page.waitForSelector('#av-outgoing .av-outlink button:has-text("sub/Echo.md")');

  // The board: a group, a file card, a link card, then a connection from the file to the link.
  await page.click("#av-tab-board");
  await page.waitForSelector("#av-board-surface");
  // The status reads "已保存" from the last save already, so each change waits for its own
  // write of the board and then for the status it leaves. Call before the change.
  const saving = () => {
    const put = page.waitForResponse((r) => r.request().method() === "PUT" && new URL(r.url()).pathname === "/api/article/vault/canvas", { timeout: 60000 });
    return async () => {
      await put;
      await page.waitForFunction(() => document.getElementById("av-board-status").textContent === "已保存");
    };
  };
  let saved = saving();
  await page.click("#av-board-add-group");
  await page.fill("#av-node-label", "资料");
  await page.click("dialog .btn-primary");
  await saved();
  saved = saving();
  await page.click("#av-board-add-file");
  await page.fill("#av-node-file", "sub/Echo.md");
  await page.click("dialog .btn-primary");
  await saved();
  await page.click("#av-board-add-link");
  await page.fill("#av-node-url", "javascript:alert(1)");
  await page.click("dialog .btn-primary");
  assert.match(await page.textContent("#av-node-error"), /http/);
  await page.fill("#av-node-url", "https://example.com/ref");
  await page.selectOption("#av-node-color", "4");
  saved = saving();
  await page.click("dialog .btn-primary");
  await saved();
  await page.click("#av-board-connect");
  await page.click('.av-card[data-type="file"] .av-card-name');
  saved = saving();
  await page.click('.av-card[data-type="link"]', { position: { x: 20, y: 50 } });
  await saved();
  await page.waitForSelector(".av-board-edge", { state: "attached" });

  const board = (await apiCall(srv.url, token, "GET", "/api/article/vault/canvas?note=Delta.md")).data.data;
  const byType = Object.fromEntries(board.nodes.map((n) => [n.type, n]));
  assert.equal(byType.group.label, "资料");
  assert.equal(byType.file.file, "sub/Echo.md");
  assert.equal(byType.link.url, "https://example.com/ref");
  assert.equal(byType.link.color, "4");
  assert.equal(board.edges.length, 1);
  assert.equal(board.edges[0].fromNode, byType.file.id);
  assert.equal(board.edges[0].toNode, byType.link.id);
  assert.ok(["top", "bottom", "left", "right"].includes(board.edges[0].fromSide));
  await page.screenshot({ path: path.join(artifactsDir(), "article-board-nodes.png") });

  // Clicking the connection offers to delete it.
  await page.click("#av-board-connect");
  await page.locator(".av-board-edge .av-edge-hit").dispatchEvent("click");
  saved = saving();
  await page.click('dialog button:has-text("删除连线")');
  await saved();
  assert.equal((await apiCall(srv.url, token, "GET", "/api/article/vault/canvas?note=Delta.md")).data.data.edges.length, 0);

  await page.evaluate(() => document.documentElement.setAttribute("data-theme", "dark"));
  await page.waitForTimeout(300);  // the buttons' colour transition
  await page.screenshot({ path: path.join(artifactsDir(), "article-board-dark.png") });
  await page.click("#av-tab-edit");
  await page.waitForSelector(".cm-content");
  await page.screenshot({ path: path.join(artifactsDir(), "article-dark.png") });
  await page.setViewportSize({ width: 420, height: 860 });
  await page.waitForTimeout(400);  // the navigation folds away
  await page.screenshot({ path: path.join(artifactsDir(), "article-narrow.png"), fullPage: true });
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  assert.ok(overflow <= 1, `the narrow page scrolls sideways by ${overflow}px`);

  assert.deepEqual(errors, []);
  assert.deepEqual(toasts, []);
  await ctx.close();
});
