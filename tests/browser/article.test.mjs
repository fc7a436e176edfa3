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
  await page.waitForSelector('#av-backlinks .av-backlink[data-source="Beta.md"]');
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
  for (let i = 0; i < 50; i++) {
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
