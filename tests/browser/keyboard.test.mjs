// Keyboard use of the works view and the studio: Tab runs through the works wall and a work's
// detail row by row as they are seen (not down the wall's columns), a repaint keeps the focus
// where it was, and every dialog gives the focus back to what opened it when it closes, also
// when that control was painted anew while the dialog was open.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import path from "node:path";
import { startWorkbench, stopWorkbench, openPage, apiCall, waitView, artifactsDir, pngBytes, json, sleep, nextRun } from "./harness.mjs";

// A provider whose pictures come in several shapes, so that the wall's columns differ in height.
const SHAPES = [[96, 128], [128, 72], [96, 96], [72, 128], [128, 96], [96, 160], [120, 90], [90, 90], [80, 140], [128, 80], [96, 128], [100, 150]];
function startFakeProvider() {
  let n = 0;
  const server = http.createServer((req, res) => {
    req.resume();
    req.on("end", () => {
      const send = (obj) => { res.writeHead(200, { "Content-Type": "application/json" }); res.end(JSON.stringify(obj)); };
      if (req.method === "GET" && req.url.endsWith("/models")) return send({ object: "list", data: [{ id: "img" }] });
      const [w, h] = SHAPES[n++ % SHAPES.length];
      send({ created: 1, data: [{ b64_json: pngBytes(w, h).toString("base64") }] });
    });
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({ server, url: `http://127.0.0.1:${server.address().port}` })));
}

let srv, token, provider, seriesId;

async function allDone() {
  // Twelve pictures on a loaded machine: a deadline well above what they need.
  for (const end = Date.now() + 180000; Date.now() < end;) {
    const w = await apiCall(srv.url, token, "GET", "/api/works?limit=50");
    if (w.data.items.every((x) => x.status === "done")) return w.data.items;
    await sleep(100);
  }
  throw new Error("the works did not finish");
}

before(async () => {
  provider = await startFakeProvider();
  ({ srv, token } = await startWorkbench());
  const saved = await apiCall(srv.url, token, "POST", "/api/providers", {
    id: "prov", name: "测试接口", kind: "openai", purpose: "all", baseUrl: provider.url + "/v1", enabled: true, apiKey: "sk-test",
    models: [{ id: "img", label: "图像模型", kind: "image" }],
  });
  assert.equal(saved.status, 200, JSON.stringify(saved.data));
  for (let i = 0; i < 9; i++) {
    const r = await apiCall(srv.url, token, "POST", "/api/generate", { directPrompt: true, modelRef: "prov:img", title: `作品 ${i + 1}`, items: [{ prompt: `第 ${i + 1} 张` }] });
    assert.equal(r.status, 200, JSON.stringify(r.data));
  }
  const series = await apiCall(srv.url, token, "POST", "/api/generate", {
    directPrompt: true, modelRef: "prov:img", mode: "series", title: "三张一组",
    items: [{ prompt: "第一张", theme: "清晨" }, { prompt: "第二张", theme: "正午" }, { prompt: "第三张", theme: "傍晚" }],
  });
  assert.equal(series.status, 200, JSON.stringify(series.data));
  seriesId = series.data.run.id;
  await allDone();
});
after(async () => {
  await stopWorkbench();
  if (provider) provider.server.close();
});

// Where the focused control is, in the coordinates of the scrolling box `frame` (so that
// scrolling while tabbing does not change the figures), and the group it belongs to (a card or
// a picture tile, whose controls are read together).
const focused = (page, frame, group) => page.evaluate(([f, g]) => {
  const a = document.activeElement;
  const box = document.querySelector(f);
  const at = (n) => {
    const r = n.getBoundingClientRect();
    const b = box.getBoundingClientRect();
    return { top: Math.round(r.top - b.top + box.scrollTop), left: Math.round(r.left - b.left + box.scrollLeft) };
  };
  const inGroup = g ? a.closest(g) : null;
  const grp = inGroup || a;
  return {
    key: a.id || a.dataset.id || a.dataset.format || (a.textContent || "").trim().slice(0, 16) || a.tagName,
    inside: box.contains(a), dialog: !!a.closest("dialog"), at: at(a), group: inGroup ? (grp.dataset.image || grp.dataset.id || "g") : "", groupAt: at(grp),
  };
}, [frame, group]);

// a comes before b when b is on a lower row, or on the same row (tops a few pixels apart) and to
// the right.
const SLACK = 6;
function before_(a, b) {
  if (Math.abs(a.top - b.top) <= SLACK) return b.left > a.left;
  return b.top > a.top;
}

// The focus path of Tab presses, checked to follow the rows: groups one after another in row
// order, each read once, and the controls within a group in row order too.
function assertRows(steps, what) {
  const seen = new Set();
  for (let i = 1; i < steps.length; i++) {
    const a = steps[i - 1], b = steps[i];
    if (a.group && a.group === b.group) {
      assert.ok(before_(a.at, b.at), `${what}: ${a.key} → ${b.key} runs against the rows inside ${a.group}`);
      continue;
    }
    assert.ok(before_(a.groupAt, b.groupAt), `${what}: ${a.key} (${JSON.stringify(a.groupAt)}) → ${b.key} (${JSON.stringify(b.groupAt)}) runs against the rows`);
    const g = b.group || b.key;
    assert.ok(!seen.has(g), `${what}: ${g} is reached twice`);
    seen.add(a.group || a.key);
  }
}

test("works: Tab runs through the toolbar, then the wall's cards row by row, and Shift+Tab back", async () => {
  const { ctx, page, errors } = await openPage("/#works", { height: 900 });
  await waitView(page, "works");
  await page.waitForFunction(() => document.querySelectorAll(".wk-card img").length === 10 && [...document.images].every((i) => i.complete));
  const columns = await page.$$eval("#wk-wall .masonry-col", (cs) => cs.length);
  assert.ok(columns >= 3, `the wall has columns (${columns})`);
  await page.focus("#wk-search");
  const steps = [await focused(page, "#main", ".wk-card")];
  for (let i = 0; i < 30; i++) {
    await page.keyboard.press("Tab");
    const f = await focused(page, "#main", ".wk-card");
    if (!f.inside) break;
    steps.push(f);
  }
  const cards = steps.filter((s) => s.group);
  assert.equal(cards.length, 10, `every card is reached once: ${steps.map((s) => s.key).join(", ")}`);
  assert.deepEqual(steps.slice(0, 4).map((s) => s.key), ["wk-search", "wk-starred", "wk-status", "wk-autoshare"]);
  assertRows(steps, "works wall");

  // Shift+Tab walks the same cards back.
  await page.focus(`.wk-card[data-id="${cards[cards.length - 1].group}"]`);
  const back = [];
  for (let i = 0; i < cards.length - 1; i++) {
    await page.keyboard.press("Shift+Tab");
    back.push((await focused(page, "#main", ".wk-card")).group);
  }
  assert.deepEqual(back, cards.slice(0, -1).map((c) => c.group).reverse());
  await page.screenshot({ path: path.join(artifactsDir(), "keyboard-works.png") });

  // The command palette, closed with Escape, gives the focus back too.
  await page.focus("#wk-search");
  await page.keyboard.press("Control+K");
  await page.locator("dialog#palette").waitFor();
  await page.keyboard.press("Escape");
  await page.locator("dialog#palette").waitFor({ state: "hidden" });
  assert.equal(await page.evaluate(() => document.activeElement.id), "wk-search");
  // With text typed, one Escape closes it too (not a first one that only clears the text).
  await page.keyboard.press("Control+K");
  await page.locator("dialog#palette").waitFor();
  await page.keyboard.type("画风");
  await page.keyboard.press("Escape");
  await page.locator("dialog#palette").waitFor({ state: "hidden" });
  assert.equal(await page.evaluate(() => document.activeElement.id), "wk-search");
  assert.deepEqual(errors, []);
  await ctx.close();
});

test("work detail: opens at its first row, Tab follows the rows, starring keeps the focus, closing returns to the card", async () => {
  const { ctx, page, errors } = await openPage("/#works", { height: 900 });
  await waitView(page, "works");
  const card = `.wk-card[data-id="${seriesId}"]`;
  await page.waitForSelector(card);
  await page.focus(card);
  // Another work changes meanwhile and the wall is laid out anew: the focus stays on this card.
  const other = (await allDone()).find((x) => x.id !== seriesId);
  const renamed = await apiCall(srv.url, token, "PATCH", `/api/works/${encodeURIComponent(other.id)}`, { title: "改过的名字" });
  assert.equal(renamed.status, 200, JSON.stringify(renamed.data));
  await page.waitForSelector('.wk-card:has-text("改过的名字")');
  await page.waitForFunction((sel) => document.activeElement === document.querySelector(sel), card);
  await page.keyboard.press("Enter");
  await page.waitForSelector('.wk-dialog .st-img[data-status="done"] img');
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement.id), "wk-title-input", "the first Tab reaches the title");
  const steps = [await focused(page, ".wk-dialog .dialog-body", ".st-img")];
  for (let i = 0; i < 40; i++) {
    await page.keyboard.press("Tab");
    const f = await focused(page, ".wk-dialog .dialog-body", ".st-img");
    if (!f.dialog || f.key === "关闭") break;
    steps.push(f);
  }
  const keys = steps.map((s) => s.key);
  for (const k of ["wk-title-input", "wk-rename", "wk-star", "wk-remix", "wk-delete"]) assert.ok(keys.includes(k), `${k} is reached: ${keys.join(", ")}`);
  assert.equal(new Set(steps.filter((s) => s.group).map((s) => s.group)).size, 3, "every picture is reached");
  assertRows(steps, "work detail");

  // Starring repaints the detail; the focus stays on the star.
  await page.focus("#wk-star");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.querySelector("#wk-star").getAttribute("aria-pressed") === "true");
  await page.waitForFunction(() => !document.querySelector("#wk-star[aria-busy]"));
  assert.equal(await page.evaluate(() => document.activeElement.id), "wk-star");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.querySelector("#wk-star").getAttribute("aria-pressed") === "false");
  await page.waitForFunction(() => !document.querySelector("#wk-star[aria-busy]"));
  assert.equal(await page.evaluate(() => document.activeElement.id), "wk-star");

  // Closing gives the focus back to the work's card (painted anew meanwhile).
  await page.keyboard.press("Escape");
  await page.waitForSelector(".wk-dialog", { state: "detached" });
  await page.waitForFunction((sel) => document.activeElement === document.querySelector(sel), card);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test("the large picture view gives the focus back to its tile, also after the tile was painted anew", async () => {
  const { ctx, page, errors } = await openPage("/#works?id=" + encodeURIComponent(seriesId));
  await waitView(page, "works");
  await page.waitForSelector('.wk-dialog .st-img[data-status="done"] .st-img-open');
  const tile = await page.locator(".wk-dialog .st-img").nth(1).getAttribute("data-image");
  const opener = `.wk-dialog .st-img[data-image="${tile}"] .st-img-open`;
  await page.focus(opener);
  await page.evaluate((sel) => { document.querySelector(sel).__old = true; }, opener);
  await page.keyboard.press("Enter");
  await page.waitForSelector("dialog.st-large");
  // A change of the work from elsewhere repaints the detail under the large view.
  const renamed = await apiCall(srv.url, token, "PATCH", `/api/works/${encodeURIComponent(seriesId)}`, { title: "三张一组（改）" });
  assert.equal(renamed.status, 200, JSON.stringify(renamed.data));
  await page.waitForFunction((sel) => { const b = document.querySelector(sel); return b && !b.__old; }, opener);
  await page.keyboard.press("Escape");
  await page.waitForSelector("dialog.st-large", { state: "detached" });
  await page.waitForFunction((sel) => document.activeElement === document.querySelector(sel), opener);

  // Deleting from the detail: the confirmation goes, the detail goes, the focus lands on the
  // search field instead of the page's body.
  await page.focus("#wk-delete");
  await page.keyboard.press("Enter");
  await page.locator("dialog").filter({ hasText: "删除作品" }).getByRole("button", { name: "删除" }).focus();
  await page.keyboard.press("Enter");
  await page.waitForSelector(".wk-dialog", { state: "detached" });
  await page.waitForFunction(() => document.activeElement && document.activeElement.id === "wk-search");
  assert.deepEqual(errors, []);
  await ctx.close();
});

test("studio: the pickers, the reference dialog and the cost confirmation give the focus back", async () => {
  let confirmAsked = 0;
  const { ctx, page, errors } = await openPage("/#create", {
    setup: (p) => p.route(/\/api\/generate$/, async (route) => {
      const body = JSON.parse(route.request().postData() || "{}");
      if (!body.confirmed) { confirmAsked++; return json(route, 200, { needConfirm: true, count: 1, totalCents: 120 }); }
      return route.fallback();
    }),
  });
  await waitView(page, "create");
  await page.waitForSelector('#st-model option[value="prov:img"]', { state: "attached" });
  const focusedId = () => page.evaluate(() => document.activeElement && document.activeElement.id);

  // Style picker: closed with Escape, then a choice made with the keyboard.
  await page.focus("#st-style");
  await page.keyboard.press("Enter");
  await page.waitForSelector(".st-pick-dialog .st-pick-item");
  await page.keyboard.press("Escape");
  await page.waitForSelector(".st-pick-dialog", { state: "detached" });
  assert.equal(await focusedId(), "st-style");
  await page.keyboard.press("Enter");
  await page.waitForSelector(".st-pick-dialog .st-pick-item");
  await page.locator(".st-pick-dialog .st-pick-item").first().focus();
  await page.keyboard.press("Enter");
  await page.waitForSelector(".st-pick-dialog", { state: "detached" });
  assert.equal(await focusedId(), "st-style");
  assert.ok(await page.getAttribute("#st-style", "data-code"));

  // The reference dialog.
  await page.focus("#st-ref-add");
  await page.keyboard.press("Enter");
  await page.waitForSelector("dialog.ref-dialog");
  await page.keyboard.press("Escape");
  await page.waitForSelector("dialog.ref-dialog", { state: "detached" });
  assert.equal(await focusedId(), "st-ref-add");

  // The cost confirmation: cancelled, then confirmed, the focus is back on 生成 each time.
  // The studio lists the last works too (maybe only after this point), so the new run is the
  // one the confirmed request answers with.
  const started = nextRun(page);
  await page.fill("#st-theme", "窗边的猫");
  await page.focus("#st-go");
  await page.keyboard.press("Enter");
  await page.waitForSelector("dialog.st-confirm");
  await page.keyboard.press("Escape");
  await page.waitForSelector("dialog.st-confirm", { state: "detached" });
  assert.equal(await focusedId(), "st-go");
  await page.keyboard.press("Enter");
  await page.waitForSelector("dialog.st-confirm");
  await page.locator("dialog.st-confirm .btn-primary").focus();
  await page.keyboard.press("Enter");
  await page.waitForSelector("dialog.st-confirm", { state: "detached" });
  assert.equal(await focusedId(), "st-go");
  assert.equal(confirmAsked, 2);

  // The new picture's large view, opened while the run card may still repaint with its progress.
  const opener = `.st-run[data-run="${await started}"] .st-img[data-status="done"] .st-img-open`;
  await page.waitForSelector(opener, { timeout: 120000 });
  await page.focus(opener);
  await page.keyboard.press("Enter");
  await page.waitForSelector("dialog.st-large");
  await page.keyboard.press("Escape");
  await page.waitForSelector("dialog.st-large", { state: "detached" });
  await page.waitForFunction((sel) => document.activeElement === document.querySelector(sel), opener);
  assert.deepEqual(errors, []);
  await ctx.close();
});
