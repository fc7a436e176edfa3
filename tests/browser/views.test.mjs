// The real views: home, gallery and settings, against the running workbench; a screenshot of
// each (light and dark) is kept in the artefacts folder.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import {
  startWorkbench, stopWorkbench, apiCall, waitView, openPage, artifactsDir, firstPaintMs, sleep, json,
} from "./harness.mjs";

let srv, browser, token, out;

before(async () => {
  ({ srv, browser, token } = await startWorkbench());
  out = artifactsDir();
});
after(stopWorkbench);

const open = (hash, { scheme = "light", width = 1280 } = {}) => openPage(hash, { scheme, width, height: 820 });

async function shoot(page, name) {
  // (Not "networkidle": the event stream keeps a connection open for the page's lifetime.)
  await page.waitForFunction(() => [...document.images].every((i) => i.complete), null, { timeout: 5000 }).catch(() => {});
  await sleep(250);
  await page.screenshot({ path: path.join(out, name) });
}

test("home shows the overview and answers for routes not built yet with notices, not error toasts", async () => {
  for (const scheme of ["light", "dark"]) {
    await apiCall(srv.url, token, "PATCH", "/api/settings", { theme: scheme });
    const { ctx, page, errors, toasts } = await open("/#home", { scheme });
    await waitView(page, "home");
    assert.equal(await page.textContent("#stat-runs .stat-value"), "0");
    const fp = await firstPaintMs(page);
    console.log(`home first contentful paint (${scheme}): ${fp} ms`);
    fs.appendFileSync(path.join(out, "first-paint.txt"), `${new Date().toISOString()} home ${scheme} first-contentful-paint ${fp} ms\n`);
    await shoot(page, `home-${scheme}.png`);
    assert.deepEqual(errors, []);
    assert.deepEqual(toasts, [], "no error toasts on the home page");
    await ctx.close();
  }
  await apiCall(srv.url, token, "PATCH", "/api/settings", { theme: "light" });
});

test("gallery: tabs, search and a style's details", async () => {
  const { ctx, page, errors, toasts } = await open("/#atlas");
  await waitView(page, "atlas");
  const summary = await apiCall(srv.url, token, "GET", "/api/resources/summary");
  assert.equal(summary.status, 200);
  const styles = await apiCall(srv.url, token, "GET", "/api/resources/styles");
  assert.equal(styles.status, 200);
  assert.ok(styles.data.items.length, "the built-in pack has styles");
  // Long lists are painted in slices; all of them arrive.
  await page.waitForFunction((n) => document.querySelectorAll("#atlas-grid .res-card").length === n, styles.data.items.length);
  await shoot(page, "atlas-light.png");

  // Search narrows the list to what the route answers for the same query.
  const first = styles.data.items[0];
  await page.fill("#atlas-search", first.number);
  const want = (await apiCall(srv.url, token, "GET", "/api/resources/styles?q=" + encodeURIComponent(first.number))).data.items.length;
  await page.waitForFunction((n) => document.querySelectorAll("#atlas-grid .res-card").length === n && !document.querySelector("#atlas-grid.loading"), want);
  assert.equal(await page.textContent("#atlas-count"), `共 ${want} 项`);

  // Names come from the API as text, never as markup.
  await page.locator("#atlas-grid .res-card").first().click();
  const dlg = page.locator("dialog.detail-dialog");
  await dlg.waitFor();
  assert.match(await dlg.textContent(), new RegExp(first.number));
  // The details name the style once and describe it by its traits and references.
  const rows = await dlg.locator(".detail-info dl.kv").evaluate((dl) => {
    const out = {};
    let key = "";
    for (const n of dl.children) {
      if (n.tagName === "DT") key = n.textContent;
      else out[key] = n.textContent;
    }
    return out;
  });
  assert.equal(rows["特征"], first.traits);
  assert.equal(rows["参考"], first.reference);
  assert.equal(Object.values(rows).filter((v) => v === first.generation_name).length, 1, JSON.stringify(rows));
  await shoot(page, "atlas-style-detail.png");
  await page.keyboard.press("Escape");
  await dlg.waitFor({ state: "detached" });

  for (const tab of ["layouts", "colors", "tones", "assets"]) {
    await page.click(`#tab-${tab}`);
    await page.waitForFunction(() => !document.querySelector("#atlas-grid.loading"));
    assert.equal(await page.getAttribute(`#tab-${tab}`, "aria-selected"), "true");
  }
  // Keyboard: arrows move between tabs.
  await page.focus("#tab-assets");
  await page.keyboard.press("ArrowLeft");
  assert.equal(await page.getAttribute("#tab-tones", "aria-selected"), "true");
  assert.deepEqual(errors, []);
  assert.deepEqual(toasts, []);
  await ctx.close();
});

test("gallery text from the API is shown as text", async () => {
  const { ctx, page } = await open("/#home");
  await waitView(page, "home");
  await page.route(/\/api\/resources\/styles(\?|$)/, (route) => json(route, 200, {
    items: [{ number: "XX-001", nameZh: "<img src=x onerror=window.__pwned=1>", groupZh: "<b>组</b>", image: "" }], total: 1,
  }));
  await page.evaluate(() => window.__velmora.go("atlas"));
  await waitView(page, "atlas");
  await page.waitForSelector("#atlas-grid .res-card");
  assert.equal(await page.textContent("#atlas-grid .res-title"), "<img src=x onerror=window.__pwned=1>");
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.locator("#atlas-grid b").count(), 0);
  await ctx.close();
});

test("settings: changes save through PATCH and validation errors stay beside the field", async () => {
  const { ctx, page, errors } = await open("/#settings");
  await waitView(page, "settings");
  await shoot(page, "settings-light.png");

  // Desktop-only options (hotkey, tray, start at login) are not offered in a browser tab.
  assert.equal(await page.locator("#set-tray, #set-login, #set-hotkey, #settings-quick").count(), 0);
  // A switch saves at once.
  const before = !!(await apiCall(srv.url, token, "GET", "/api/settings")).data.settings.keepSiteGenerationsPrivate;
  await page.locator('label[for="set-private"]').click();
  for (const end = Date.now() + 30000; Date.now() < end;) {
    if (!!(await apiCall(srv.url, token, "GET", "/api/settings")).data.settings.keepSiteGenerationsPrivate === !before) break;
    await sleep(100);
  }
  assert.equal(!!(await apiCall(srv.url, token, "GET", "/api/settings")).data.settings.keepSiteGenerationsPrivate, !before);

  // The cost limit is entered in yuan and stored in cents.
  await page.fill("#set-cost-limit", "3.50");
  await page.locator("#set-cost-limit").press("Tab");
  for (const end = Date.now() + 30000; Date.now() < end;) {
    if ((await apiCall(srv.url, token, "GET", "/api/settings")).data.settings.costLimitCents === 350) break;
    await sleep(100);
  }
  assert.equal((await apiCall(srv.url, token, "GET", "/api/settings")).data.settings.costLimitCents, 350);

  // An auto-share price outside its range is refused by the server; the message shows in place.
  await page.fill("#as-inspirations-price", "25");
  await page.locator("#as-inspirations-price").press("Tab");
  const msg = page.locator("#as-inspirations-price ~ .field-msg, .as-row:has(#as-inspirations-price) .field-msg");
  await page.waitForFunction(() => [...document.querySelectorAll(".as-row .field-msg")].some((m) => m.textContent.trim()));
  assert.match(await msg.first().textContent(), /灵感库默认积分须在 1~20 之间/);
  assert.equal((await apiCall(srv.url, token, "GET", "/api/settings")).data.settings.autoShare.inspirations.defaultPrice, 2);

  // Keyboard focus is visible on the controls.
  await page.focus("#set-theme");
  const outline = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
  assert.notEqual(outline, "none");
  assert.deepEqual(errors, []);
  await ctx.close();

  const dark = await open("/#settings", { scheme: "dark" });
  await apiCall(srv.url, token, "PATCH", "/api/settings", { theme: "system" });
  await dark.page.reload();
  await waitView(dark.page, "settings");
  await shoot(dark.page, "settings-dark.png");
  await dark.ctx.close();
});

test("narrow windows get a side bar that slides in", async () => {
  const { ctx, page } = await open("/#home", { width: 420 });
  await waitView(page, "home");
  const hidden = await page.evaluate(() => document.getElementById("sidebar").getBoundingClientRect().right <= 0);
  assert.equal(hidden, true);
  await page.click("#nav-toggle");
  await page.waitForFunction(() => document.getElementById("sidebar").getBoundingClientRect().left >= 0);
  await shoot(page, "home-narrow-nav.png");
  await page.click('.nav-item[data-view="atlas"]');
  await waitView(page, "atlas");
  assert.equal(await page.evaluate(() => document.body.classList.contains("nav-open")), false);
  await ctx.close();
});

test("views not built yet show their place, what they will hold and whether their route answers", async () => {
  const { ctx, page, errors, toasts } = await open("/#home");
  await waitView(page, "home");
  // Every view of the table is built now; the place-holder page is drawn by its own helper, the
  // one a placeholder row of the view table renders.
  const rows = await page.evaluate(async () => (await import("/js/views/registry.js")).VIEWS.filter((v) => v.placeholder).map((v) => v.id));
  assert.deepEqual(rows, []);
  await page.evaluate(async () => {
    const { placeholderView } = await import("/js/views/common.js");
    const host = document.createElement("div");
    host.className = "view";
    host.dataset.view = "sample-placeholder";
    document.getElementById("main").replaceChildren(host);
    await placeholderView(host, { title: "示例", subtitle: "示例视图", iconName: "chat", features: ["多轮对话与会话记录"], probe: "/api/plugins/updates" });
  });
  const host = page.locator('#main > .view[data-view="sample-placeholder"]');
  assert.equal(await host.locator("h1.view-title").textContent(), "示例");
  assert.equal(await host.locator(".placeholder h2").textContent(), "这里将是「示例」");
  assert.ok((await host.locator(".feature-list li").allTextContents()).includes("多轮对话与会话记录"));
  await host.locator(".placeholder-status .notice").waitFor();
  await shoot(page, "placeholder-sample.png");
  assert.deepEqual(errors, []);
  assert.deepEqual(toasts, []);
  await ctx.close();
});
