// The shell and the browser's history: every view change is an entry (Back and Forward move
// between views, with the parameters they were opened with), a fragment typed in the address
// opens its view, and a view's cleanup runs when it is left or when it loses the race to
// the screen.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startWorkbench, stopWorkbench, waitView, openPage, fakeEvents } from "./harness.mjs";

let srv, browser;

before(async () => { ({ srv, browser } = await startWorkbench()); });
after(stopWorkbench);

const open = (pathAndHash, setup) => openPage(pathAndHash, { height: 800, setup });

const go = (page, id, params) => page.evaluate(([i, p]) => window.__velmora.go(i, p), [id, params || {}]);
const shown = (page) => page.evaluate(() => ({
  view: document.querySelector("#main > .view") && document.querySelector("#main > .view").dataset.view,
  hash: location.hash,
  active: [...document.querySelectorAll(".nav-item.active")].map((a) => a.dataset.view),
  params: window.__velmora.state.current.params,
}));

// Waits for the view and checks that the address and the side bar agree with it.
async function expectView(page, id, msg) {
  await waitView(page, id);
  const s = await shown(page);
  assert.equal(s.view, id, msg);
  assert.equal(s.hash, "#" + id, msg);
  assert.deepEqual(s.active, [id], msg);
  return s;
}

test("Back and Forward move between the views opened, with their parameters", async () => {
  const { ctx, page, errors } = await open("/#home");
  await expectView(page, "home");
  await page.click('.nav-item[data-view="atlas"]');
  await expectView(page, "atlas");
  await go(page, "atlas", { tab: "layouts" }); // the same view again: no new entry
  await expectView(page, "atlas");
  await go(page, "settings");
  await expectView(page, "settings");
  await page.click('.nav-item[data-view="works"]');
  await expectView(page, "works");

  const steps = [
    ["back", "settings", {}],
    ["back", "atlas", { tab: "layouts" }],
    ["back", "home", {}],
    ["forward", "atlas", { tab: "layouts" }],
    ["forward", "settings", {}],
    ["forward", "works", {}],
  ];
  for (const [step, view, params] of steps) {
    if (step === "back") await page.goBack(); else await page.goForward();
    const s = await expectView(page, view, `${step} to ${view}`);
    assert.deepEqual(s.params, params, `${step} to ${view}`);
  }
  await page.goBack();
  await page.goBack();
  await expectView(page, "atlas");
  assert.equal(await page.getAttribute("#tab-layouts", "aria-selected"), "true", "the gallery opens on the tab it had");
  assert.deepEqual(errors, []);
  await ctx.close();
});

test("the first view takes the page's own entry: Back from it leaves the workbench", async () => {
  for (const [address, view] of [["/#settings-plugins", "plugins"], ["/", "home"], ["/#create?style=FA-001", "create"]]) {
    const ctx = await browser.newContext();
    const page = await ctx.newPage();
    await page.goto("about:blank");
    await page.goto(srv.url + address);
    await expectView(page, view, address);
    await page.goBack();
    assert.equal(page.url(), "about:blank", address);
    await ctx.close();
  }
});

test("a fragment typed in the address opens its view and becomes an entry", async () => {
  const { ctx, page, errors } = await open("/#home");
  await expectView(page, "home");
  const cases = [
    // typed, view, params the view gets
    ["#atlas", "atlas", {}],
    ["#atlas?tab=colors", "atlas", { tab: "colors" }],
    ["#settings-plugins", "plugins", {}],
    ["#settings-account", "settings", { anchor: "settings-account" }],
    ["#recipes", "create", { recipes: "1" }],
    ["#community", "home", {}],
  ];
  for (const [typed, view, params] of cases) {
    // page.goto with only a new fragment navigates within the document, as the address bar does.
    await page.goto(srv.url + "/" + typed);
    await page.waitForFunction(([v, p]) => location.hash === "#" + v &&
      JSON.stringify(window.__velmora.state.current.params) === JSON.stringify(p), [view, params]);
    const s = await expectView(page, view, typed);
    assert.deepEqual(s.params, params, typed);
  }
  // Each typed fragment is an entry of its own.
  await page.goBack();
  const s = await expectView(page, "create");
  assert.deepEqual(s.params, { recipes: "1" });

  // The brand link is a plain link to #home.
  await page.click("a.brand");
  await expectView(page, "home");

  // An unknown name says so in place, with a retry.
  await page.goto(srv.url + "/#no-such-view");
  await page.waitForSelector(".view-error");
  assert.match(await page.textContent(".view-error"), /未知页面：no-such-view/);
  await page.goBack();
  await expectView(page, "home");

  // The skip link moves the focus to the page and opens nothing.
  await page.focus(".skip-link");
  await page.keyboard.press("Enter");
  assert.equal(await page.evaluate(() => document.activeElement.id), "main");
  await expectView(page, "home");
  assert.deepEqual(errors, []);
  await ctx.close();
});

// A settings module of the test's own: it counts its renders, the calls of the cleanup its
// render returns and of its unmount, and the events it hears; a render can be held back.
const FAKE_VIEW = `
const t = window.__fake || (window.__fake = { renders: 0, cleanups: 0, unmounts: [], heard: 0, hold: null });
export async function render(root, ctx) {
  t.renders++;
  if (t.hold) await t.hold;
  ctx.onEvent((ev) => { if (ev.type === "fake") t.heard++; });
  root.append(Object.assign(document.createElement("p"), { id: "fake-view", textContent: "fake " + t.renders }));
  return () => { t.cleanups++; };
}
export function unmount(root) { t.unmounts.push(root.dataset.view); }
`;

test("a view's cleanup and unmount run when it is left, and at once when it loses the race", async () => {
  let feed;
  const { ctx, page, errors } = await open("/#home", async (p) => {
    feed = await fakeEvents(p);
    await p.route(/\/js\/views\/settings\.js$/, (route) => route.fulfill({ status: 200, contentType: "text/javascript", body: FAKE_VIEW }));
  });
  await expectView(page, "home");
  const fake = () => page.evaluate(() => window.__fake);
  // Events reach the page in order; a theme change marks how far it has read.
  let mark = 0;
  const settle = async () => {
    const theme = ++mark % 2 ? "dark" : "light";
    feed.push("settings", { theme });
    await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
  };

  await go(page, "settings");
  await page.waitForSelector("#fake-view");
  feed.push("fake", {});
  await settle();
  assert.deepEqual(await fake(), { renders: 1, cleanups: 0, unmounts: [], heard: 1, hold: null });

  await go(page, "atlas");
  await expectView(page, "atlas");
  feed.push("fake", {});
  await settle();
  assert.deepEqual(await fake(), { renders: 1, cleanups: 1, unmounts: ["settings"], heard: 1, hold: null }, "left: cleaned up and deaf");

  // A render still running when another view wins: its cleanup runs as soon as it is done and
  // what it subscribed to is dropped, without it ever reaching the screen.
  await page.evaluate(() => { window.__fake.hold = new Promise((r) => { window.__release = r; }); });
  const lost = page.evaluate(() => window.__velmora.go("settings"));
  await page.waitForFunction(() => window.__fake.renders === 2);
  await go(page, "works");
  await expectView(page, "works");
  await page.evaluate(() => { window.__release(); });
  assert.equal(await lost, false);
  await page.waitForFunction(() => window.__fake.cleanups === 2);
  feed.push("fake", {});
  await settle();
  const t = await fake();
  assert.equal(t.heard, 1, "the view that lost hears nothing");
  assert.deepEqual(t.unmounts, ["settings", "settings"]);
  assert.equal(await page.locator("#fake-view").count(), 0);
  await expectView(page, "works");
  assert.deepEqual(errors, []);
  await ctx.close();
});
