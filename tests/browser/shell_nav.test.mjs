// Navigation of the workbench page: fragments, aliases, built-in module entries and the
// "plugins" event, deep-link intents, view changes that lose the race, the palette, the theme
// switch and the top bar.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startWorkbench, stopWorkbench, apiCall, waitView, openPage, fakeEvents, json, sleep } from "./harness.mjs";

let srv, browser, token;

before(async () => { ({ srv, browser, token } = await startWorkbench()); });
after(stopWorkbench);

const open = (pathAndHash, setup) => openPage(pathAndHash, { height: 800, setup });

const currentView = (page) => page.$eval("#main > .view", (v) => v.dataset.view);
const go = (page, id, params) => page.evaluate(([i, p]) => window.__velmora.go(i, p), [id, params || {}]);

function pluginList({ canvas = false, article = false, community = [], outdated = 0 } = {}) {
  return {
    builtin: [
      { id: "article", name: "文章", state: article ? "active" : "off", enabled: article },
      { id: "canvas", name: "画布", state: canvas ? "active" : "off", enabled: canvas },
    ],
    community,
    knownPermissions: {},
    ...(outdated ? { updates: { at: Date.now(), outdatedCount: outdated, plugins: [] } } : {}),
  };
}

test("fragments and the view query open the right view", async () => {
  const cases = [
    ["/#atlas", "atlas", "#atlas"],
    ["/?view=settings", "settings", "#settings"],
    ["/#settings-plugins", "plugins", "#plugins"],
    ["/#no-such-view", null, null],
    ["/", "home", "#home"],
    ["/settings", "home", "#home"], // an unknown path serves the workbench page
  ];
  for (const [address, view, hash] of cases) {
    const { ctx, page, errors } = await open(address);
    if (view) {
      await waitView(page, view);
      assert.equal(new URL(page.url()).hash, hash, address);
    } else {
      await page.waitForSelector(".view-error");
      assert.match(await page.textContent(".view-error"), /页面加载遇到问题/);
      await page.getByRole("button", { name: "重试" }).waitFor();
    }
    assert.deepEqual(errors, [], address);
    await ctx.close();
  }
});

test("settings-* fragments open the settings at that anchor", async () => {
  const { ctx, page } = await open("/#settings-account", (p) => p.setViewportSize({ width: 1280, height: 600 }));
  await waitView(page, "settings");
  const anchor = page.locator('#main [id="settings-account"]');
  await anchor.waitFor();
  await page.waitForFunction(() => {
    const el = document.querySelector('#main [id="settings-account"]');
    const r = el.getBoundingClientRect();
    return r.top >= 0 && r.top < 200;
  });
  await ctx.close();
});

test("aliases: series, recipes, community, empty id and settings with the plugins anchor", async () => {
  const { ctx, page } = await open("/#home");
  await waitView(page, "home");
  const cases = [
    ["series", {}, "create", {}],
    ["recipes", {}, "create", { recipes: "1" }],
    ["community", {}, "home", {}],
    ["", {}, "home", {}],
    ["settings", { anchor: "settings-plugins" }, "plugins", {}],
    ["settings-update", {}, "settings", { anchor: "settings-update" }],
  ];
  for (const [id, params, view, wantParams] of cases) {
    await go(page, id, params);
    await waitView(page, view);
    assert.equal(new URL(page.url()).hash, "#" + view, `go(${JSON.stringify(id)})`);
    const got = await page.evaluate(() => window.__velmora.state.current);
    assert.equal(got.id, view);
    for (const [k, v] of Object.entries(wantParams)) assert.equal(got.params[k], v, `${id}: ${k}`);
    const active = await page.$$eval(".nav-item.active", (as) => as.map((a) => a.dataset.view));
    assert.deepEqual(active, [view]);
  }
  await ctx.close();
});

test("a view change sends client_tab_view only when the kind changes", async () => {
  const views = [];
  const { ctx, page } = await open("/#home", (p) => p.route(/\/api\/telemetry\/event$/, (route) => {
    const b = JSON.parse(route.request().postData());
    if (b.event === "client_tab_view") views.push(b.props.tab);
    return json(route, 200, { ok: true });
  }));
  await waitView(page, "home");
  await go(page, "atlas");
  await waitView(page, "atlas");
  await go(page, "atlas", { tab: "layouts" });
  await waitView(page, "atlas");
  await go(page, "settings");
  await waitView(page, "settings");
  // Sent in order: once the last view's event is in, an extra one for the tab would be too.
  for (const end = Date.now() + 30000; !views.includes("settings") && Date.now() < end;) await sleep(20);
  assert.deepEqual(views, ["home", "atlas", "settings"]);
  await ctx.close();
});

test("module entries follow the plugin list and a plugins event rebuilds the navigation", async () => {
  let list = pluginList({ canvas: false, article: true, outdated: 3 });
  let feed;
  const { ctx, page } = await open("/#home", async (p) => {
    await p.route(/\/api\/plugins$/, (route) => json(route, 200, list));
    feed = await fakeEvents(p);
  });
  await waitView(page, "home");
  const entries = () => page.$$eval("#nav-list .nav-item", (as) => as.map((a) => a.dataset.view));
  assert.deepEqual(await entries(), ["home", "atlas", "create", "chat", "article", "works", "inspirations", "plugins"]);
  assert.equal(await page.textContent('.nav-item[data-view="plugins"] .nav-badge'), "3");
  assert.deepEqual(await page.$$eval("#nav-foot .nav-item", (as) => as.map((a) => a.dataset.view)), ["settings"]);

  list = pluginList({ canvas: true, article: true });
  feed.push("plugins", list.builtin);
  await page.waitForSelector('#nav-list .nav-item[data-view="canvas"]');
  assert.deepEqual(await entries(), ["home", "atlas", "create", "chat", "article", "canvas", "works", "inspirations", "plugins"]);
  assert.equal(await page.locator('.nav-item[data-view="plugins"] .nav-badge').count(), 0);
  await ctx.close();
});

test("deep-link intents: an asset code opens the gallery tab it belongs to, a studio intent fills the studio", async () => {
  const cases = [
    [{ action: "asset", code: "ip-002" }, "atlas", "layouts", "IP-002"],
    [{ action: "asset", code: "c-01" }, "atlas", "colors", "C-01"],
    [{ action: "asset", code: "FA-002" }, "atlas", "styles", "FA-002"],
  ];
  for (const [intent, view, tab, q] of cases) {
    const { ctx, page } = await open("/#settings", (p) => p.route(/\/api\/deeplink\/pending$/, (route) => json(route, 200, { pending: intent })));
    await waitView(page, view);
    assert.equal(await page.getAttribute(`#tab-${tab}`, "aria-selected"), "true", intent.code);
    assert.equal(await page.inputValue("#atlas-search"), q);
    // The searched item is what the grid shows.
    const list = await apiCall(srv.url, token, "GET", `/api/resources/${tab}?q=${encodeURIComponent(q)}`);
    assert.equal(list.status, 200, intent.code);
    if (tab !== "colors") {
      assert.ok(list.data.items.length, `the built-in pack has ${q}`);
      await page.waitForSelector("#atlas-grid .res-card");
      assert.match(await page.textContent("#atlas-grid .res-card code"), new RegExp(q, "i"));
    }
    await ctx.close();
  }

  let pending = null;
  let feed;
  const { ctx, page } = await open("/#home", async (p) => {
    await p.route(/\/api\/deeplink\/pending$/, (route) => { const v = pending; pending = null; return json(route, 200, { pending: v }); });
    feed = await fakeEvents(p);
  });
  await waitView(page, "home");
  pending = { action: "studio", style: "FA-002", layout: "SB-001", theme: "春天" };
  feed.push("deeplink", pending);
  await waitView(page, "create");
  await page.getByText("已载入配方：FA-002 · SB-001").waitFor();
  const chips = await page.$$eval('#main .chip', (cs) => cs.map((c) => `${c.dataset.key}=${c.textContent}`));
  assert.deepEqual(chips, ["style=FA-002", "layout=SB-001", "theme=春天"]);
  await ctx.close();
});

test("a view change that loses the race does not paint", async () => {
  let release;
  const gate = new Promise((r) => { release = r; });
  let heldOn;
  const held = new Promise((r) => { heldOn = r; });
  let slow = false;
  const { ctx, page, errors } = await open("/#home", async (p) => {
    await p.route(/\/api\/settings$/, async (route) => {
      if (slow && route.request().method() === "GET") { heldOn(); await gate; }
      await route.fallback();
    });
  });
  await waitView(page, "home");
  slow = true;
  // settings (slow) starts first, atlas starts once settings is waiting for its answer, and wins.
  const settingsDone = page.evaluate(() => window.__velmora.go("settings"));
  await held;
  await go(page, "atlas");
  await waitView(page, "atlas");
  release();
  const painted = await settingsDone;
  assert.equal(painted, false, "the earlier view reports that it did not paint");
  await sleep(200);
  assert.equal(await currentView(page), "atlas");
  assert.equal(new URL(page.url()).hash, "#atlas");
  assert.deepEqual(errors, []);
  await ctx.close();
});

test("the palette opens with Ctrl+K, filters, runs a command and closes", async () => {
  const { ctx, page } = await open("/#home");
  await waitView(page, "home");
  await page.keyboard.press("Control+K");
  const dlg = page.locator("dialog#palette");
  await dlg.waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.classList.contains("palette-input")), true);
  const labels = () => page.$$eval("#palette-list .palette-label", (ls) => ls.map((l) => l.textContent));
  assert.ok((await labels()).includes("检查版本更新"));
  await page.keyboard.type("设置");
  await page.waitForFunction(() => [...document.querySelectorAll("#palette-list .palette-label")].every((l) => l.textContent.includes("设置")));
  assert.equal((await labels())[0], "打开设置");
  await page.keyboard.press("Enter");
  await waitView(page, "settings");
  assert.equal(await dlg.isVisible(), false);

  await page.keyboard.press("Control+K");
  await dlg.waitFor();
  await page.keyboard.press("Escape");
  await dlg.waitFor({ state: "hidden" });
  // The top-bar button opens it too.
  await page.click("#search-btn");
  await dlg.waitFor();

  // Styles and layouts of the pack are offered, at most 8 and 5.
  const styles = await apiCall(srv.url, token, "GET", "/api/resources/styles");
  assert.equal(styles.status, 200);
  assert.ok(styles.data.items.length, "the built-in pack has styles");
  const prefix = styles.data.items[0].number.slice(0, 3); // e.g. "FA-"
  await page.keyboard.type(prefix);
  await page.waitForFunction(() => [...document.querySelectorAll("#palette-list .palette-hint")].some((h) => h.textContent === "画风"));
  const hints = await page.$$eval("#palette-list .palette-hint", (hs) => hs.map((h) => h.textContent));
  const n = hints.filter((h) => h === "画风").length;
  const want = styles.data.items.filter((x) => x.number.toLowerCase().includes(prefix.toLowerCase())).length;
  assert.equal(n, Math.min(8, want));
  await page.keyboard.press("ArrowDown");
  const firstStyle = hints.indexOf("画风");
  for (let i = 1; i < firstStyle; i++) await page.keyboard.press("ArrowDown");
  await page.keyboard.press("Enter");
  await waitView(page, "atlas");
  assert.match(await page.inputValue("#atlas-search"), new RegExp("^" + prefix));
  await ctx.close();
});

test("the palette finds styles by the route's search, and only its newest answer shows", async () => {
  // "水彩" stands in no style's code or name, only in traits: the route's own search finds it.
  const routed = await apiCall(srv.url, token, "GET", "/api/resources/styles?q=" + encodeURIComponent("水彩"));
  assert.ok(routed.data.items.length > 0, "the pack has watercolour styles");
  const asked = [];
  let releaseFirst = null;
  const { ctx, page, errors } = await open("/#home", (p) => p.route(/\/api\/resources\/styles\?q=/, (route) => {
    const q = new URL(route.request().url()).searchParams.get("q");
    asked.push(q);
    // The answer to the first word is held until the second has painted, then comes in stale.
    if (q === "水" && !releaseFirst) {
      return new Promise((ok) => { releaseFirst = ok; }).then(() => json(route, 200, { items: [{ number: "ZZ-999", nameZh: "过时的答案" }], total: 1 }));
    }
    return route.fallback();
  }));
  await waitView(page, "home");
  // The page has heard from the route once (reads of a route not heard from yet wait for its
  // first answer, which would hold the second word behind the first).
  await page.evaluate(() => import("/js/api.js").then((m) => m.api("GET", "/api/resources/styles?q=FA-001")));
  asked.splice(0);
  await page.keyboard.press("Control+K");
  await page.locator("dialog#palette").waitFor();
  await page.keyboard.type("水");
  await page.waitForFunction(() => document.querySelector(".palette-input").value === "水");
  for (const end = Date.now() + 30000; !releaseFirst && Date.now() < end;) await sleep(25);
  assert.ok(releaseFirst, "the first word was asked");
  await page.keyboard.type("彩");
  const styleLabels = () => page.$$eval("#palette-list .palette-item", (li) => li
    .filter((x) => x.querySelector(".palette-hint").textContent === "画风").map((x) => x.querySelector(".palette-label").textContent));
  await page.waitForFunction(() => [...document.querySelectorAll("#palette-list .palette-hint")].some((h) => h.textContent === "画风"));
  const want = routed.data.items.slice(0, 8).map((s) => `${s.number} ${s.nameZh || s.generation_name || ""}`.trim());
  assert.deepEqual(await styleLabels(), want);
  // Typing pauses before asking: the two words were asked once each, not letter by letter again.
  assert.deepEqual(asked, ["水", "水彩"]);

  const stale = page.waitForResponse((r) => new URL(r.url()).searchParams.get("q") === "水");
  releaseFirst();
  await stale;
  await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
  assert.deepEqual(await styleLabels(), want, "the older answer does not paint over the newer");

  // Choosing one opens it in the atlas.
  await page.locator("#palette-list .palette-item", { hasText: want[0] }).click();
  await waitView(page, "atlas");
  assert.equal(await page.inputValue("#atlas-search"), routed.data.items[0].number);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test("the theme switch applies, stores and saves the colour scheme", async () => {
  const { ctx, page } = await open("/#home");
  await waitView(page, "home");
  const before = await page.evaluate(() => document.documentElement.dataset.theme || "");
  const bg = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  const lightBg = await bg();
  await page.click("#theme-toggle");
  const next = before === "dark" ? "light" : "dark";
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), next);
  assert.equal(await page.evaluate(() => localStorage.getItem("color-scheme")), next);
  assert.notEqual(await bg(), lightBg);
  await page.waitForFunction(async () => true);
  for (const end = Date.now() + 30000; Date.now() < end;) {
    const s = await apiCall(srv.url, token, "GET", "/api/settings");
    if (s.data.settings.theme === next) break;
    await sleep(100);
  }
  assert.equal((await apiCall(srv.url, token, "GET", "/api/settings")).data.settings.theme, next);

  // A new page applies the stored scheme before its first paint.
  const page2 = await ctx.newPage();
  await page2.addInitScript(() => {
    document.addEventListener("DOMContentLoaded", () => { window.__themeAtDCL = document.documentElement.dataset.theme || ""; });
  });
  await page2.goto(srv.url + "/#home");
  await waitView(page2, "home");
  assert.equal(await page2.evaluate(() => window.__themeAtDCL), next);

  // Back to light for the other tests.
  await page2.click("#theme-toggle");
  await ctx.close();
});

test("top bar: merged refreshes, a failed answer keeps the last state", async () => {
  let mode = "ok";
  let accountCalls = 0;
  const { ctx, page } = await open("/#home", async (p) => {
    await p.route(/\/api\/account$/, async (route) => {
      accountCalls++;
      await sleep(150);
      if (mode === "ok") return json(route, 200, { loggedIn: true, user: { nickname: "小满" }, skillDetected: false, skillUsername: "", siteBase: "" });
      return json(route, 502, { error: "官网暂时不可用", code: "" });
    });
    await p.route(/\/api\/queue$/, (route) => (mode === "ok" ? json(route, 200, { queued: 1, running: 1, count: 2 }) : route.abort()));
    await p.route(/\/api\/telemetry\/event$/, (route) => json(route, 200, { ok: true }));
  });
  await waitView(page, "home");
  await page.waitForFunction(() => document.querySelector("#account-btn .account-name").textContent === "小满");
  assert.equal(await page.textContent("#queue-pill .queue-text"), "绘图中 2");
  assert.equal(await page.isVisible("#queue-pill"), true);

  // Five refreshes at once: one runs, one more is queued behind it.
  accountCalls = 0;
  await page.evaluate(() => Promise.all([1, 2, 3, 4, 5].map(() => window.__velmora.refreshTopbar())));
  assert.equal(accountCalls, 2);

  mode = "fail";
  await page.evaluate(() => window.__velmora.refreshTopbar());
  assert.equal(await page.textContent("#account-btn .account-name"), "小满");
  assert.equal(await page.textContent("#queue-pill .queue-text"), "绘图中 2");
  await ctx.close();
});

test("side bar: starts expanded with labels, drags within 156..340, collapses below 104, double click restores", async () => {
  const { ctx, page } = await open("/#home");
  await waitView(page, "home");
  const width = () => page.evaluate(() => Math.round(document.getElementById("sidebar").getBoundingClientRect().width));
  const stored = () => page.evaluate(() => [localStorage.getItem("nav-expanded"), localStorage.getItem("nav-width")]);
  // The width animates; on a busy machine the transition can outlast a fixed pause.
  const waitWidth = async (want, msg) => {
    const end = Date.now() + 20000;
    let w = await width();
    while (w !== want && Date.now() < end) {
      await page.waitForTimeout(50);
      w = await width();
    }
    assert.equal(w, want, msg);
  };
  // A first run sees what each entry is; collapsing is the user's choice, and it is kept.
  assert.equal(await page.evaluate(() => document.body.classList.contains("nav-collapsed")), false, "expanded until collapsed once");
  assert.equal(await page.isVisible("#nav-list .nav-item[data-view=\"create\"] .nav-label"), true, "entries are labelled");

  // Let the bar settle before taking the handle's place.
  await waitWidth(216);
  const drag = async (toX) => {
    const h = await page.locator("#sidebar-handle").boundingBox();
    await page.mouse.move(h.x + h.width / 2, h.y + 200);
    await page.mouse.down();
    await page.mouse.move(toX, h.y + 200, { steps: 6 });
    await page.mouse.up();
    await page.waitForTimeout(250); // width transition
  };
  await drag(300);
  await waitWidth(300);
  assert.deepEqual(await stored(), ["1", "300"]);
  await drag(600);
  await waitWidth(340, "clamped to 340");
  await drag(130);
  await waitWidth(156, "clamped to 156");
  await drag(60);
  assert.equal(await page.evaluate(() => document.body.classList.contains("nav-collapsed")), true);
  assert.equal((await stored())[0], "0");
  await page.dblclick("#sidebar-handle");
  await page.waitForTimeout(250);
  await waitWidth(216);
  assert.deepEqual(await stored(), ["1", "216"]);

  // A new page restores the stored state; an out-of-range width falls back to the default.
  await page.evaluate(() => localStorage.setItem("nav-width", "280"));
  await page.reload();
  await waitView(page, "home");
  await page.waitForTimeout(250);
  await waitWidth(280);
  await page.evaluate(() => localStorage.setItem("nav-width", "999"));
  await page.reload();
  await waitView(page, "home");
  await page.waitForTimeout(250);
  await waitWidth(216);
  await ctx.close();
});

test("events: a settings theme applies, update status paints the button, a ready version notice shows once", async () => {
  let feed;
  let status = { current: "0.1.0", latest: "", available: false, downloading: false, progress: 0, ready: false };
  const applied = [];
  const { ctx, page } = await open("/#home", async (p) => {
    feed = await fakeEvents(p);
    await p.route(/\/api\/update$/, (route) => json(route, 200, status));
    await p.route(/\/api\/update\/apply$/, (route) => { applied.push(1); return json(route, 200, { ok: true }); });
  });
  await waitView(page, "home");
  assert.equal(await page.isVisible("#update-btn"), false);

  feed.push("settings", { theme: "dark" });
  await page.waitForFunction(() => document.documentElement.dataset.theme === "dark");
  feed.push("settings", { theme: "light" });
  await page.waitForFunction(() => document.documentElement.dataset.theme === "light");

  feed.push("update", { ...status, available: true, latest: "1.2.3" });
  await page.waitForFunction(() => !document.getElementById("update-btn").hidden);
  assert.equal(await page.textContent("#update-btn .update-text"), "有新版本 1.2.3");

  status = { ...status, available: true, latest: "1.2.3", ready: true, stagedVersion: "1.2.3" };
  feed.push("update", status);
  await page.locator("#update-notice").waitFor();
  assert.equal(await page.textContent("#update-btn .update-text"), "重启更新");
  await page.click("#update-notice button");
  assert.equal(await page.evaluate(() => localStorage.getItem("velmora_upd_toast_v:1.2.3")), "1");
  feed.push("update", status);
  // Events come in order: once a later one has applied, the update event has been handled.
  feed.push("settings", { theme: "dark" });
  await page.waitForFunction(() => document.documentElement.dataset.theme === "dark");
  assert.equal(await page.locator("#update-notice").count(), 0, "a dismissed version is not shown again");
  feed.push("settings", { theme: "light" });
  await page.waitForFunction(() => document.documentElement.dataset.theme === "light");

  // A click on a ready update applies it and says so.
  await page.click("#update-btn");
  await page.waitForFunction(() => document.querySelector("#update-btn .update-text").textContent === "已更新");
  assert.equal(applied.length, 1);
  await ctx.close();
});

test("update button: download, poll until ready, apply; a failure offers a retry", async () => {
  let polls = 0;
  let failDownload = false;
  const calls = [];
  const base = { current: "0.1.0", latest: "2.0.0", available: true, downloading: false, progress: 0, ready: false };
  const { ctx, page } = await open("/#home", async (p) => {
    await p.route(/\/api\/update(\/\w+)?$/, (route) => {
      const path = new URL(route.request().url()).pathname;
      calls.push(`${route.request().method()} ${path}`);
      if (path === "/api/update/download") return failDownload ? json(route, 500, { error: "下载失败", code: "" }) : json(route, 200, { ok: true });
      if (path === "/api/update/apply") return json(route, 200, { ok: true });
      if (calls.includes("POST /api/update/download") && !failDownload) {
        polls++;
        return json(route, 200, polls < 3 ? { ...base, downloading: true, progress: 40 } : { ...base, ready: true, stagedVersion: "2.0.0" });
      }
      return json(route, 200, base);
    });
    await p.route(/\/api\/telemetry\/event$/, (route) => json(route, 200, { ok: true }));
  });
  await waitView(page, "home");
  await page.waitForFunction(() => !document.getElementById("update-btn").hidden);
  await page.click("#update-btn");
  await page.waitForFunction(() => document.querySelector("#update-btn .update-text").textContent === "已更新", null, { timeout: 60000 });
  assert.deepEqual(calls.filter((c) => c.startsWith("POST")), ["POST /api/update/download", "POST /api/update/apply"]);
  assert.ok(polls >= 3, "polled until ready");
  await ctx.close();

  calls.length = 0;
  polls = 0;
  failDownload = true;
  const second = await open("/#home", async (p) => {
    await p.route(/\/api\/update(\/\w+)?$/, (route) => {
      const path = new URL(route.request().url()).pathname;
      calls.push(path);
      if (path === "/api/update/download") return json(route, 500, { error: "下载失败", code: "" });
      return json(route, 200, base);
    });
    await p.route(/\/api\/telemetry\/event$/, (route) => json(route, 200, { ok: true }));
  });
  await waitView(second.page, "home");
  await second.page.waitForFunction(() => !document.getElementById("update-btn").hidden);
  await second.page.click("#update-btn");
  await second.page.waitForFunction(() => document.querySelector("#update-btn .update-text").textContent === "更新失败，点击重试");
  await second.ctx.close();
});
