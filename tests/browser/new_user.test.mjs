// What a new user meets first, on a fresh data root: one first-run dialog at a time, a labelled
// side bar, home figures that follow new works, and a studio whose hint, rule and refusal agree.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import {
  startWorkbench, stopWorkbench, apiCall, waitView, openPage, artifactsDir, fakeEvents, json, sleep,
} from "./harness.mjs";

let srv, browser, token, out;

before(async () => {
  ({ srv, browser, token } = await startWorkbench({ consent: false }));
  out = artifactsDir();
});
after(stopWorkbench);

// Pictures of the web service (unreachable here) fail at once instead of holding connections.
const open = (hash, setup) => openPage(hash, { height: 820, blockRemote: true, setup });

// Samples the number of open dialogs for `ms` and gives the largest.
async function mostDialogs(page, ms = 600) {
  let most = 0;
  const end = Date.now() + ms;
  while (Date.now() < end) {
    most = Math.max(most, await page.locator("dialog[open]").count());
    await sleep(50);
  }
  return most;
}

test("first run: one dialog at a time, opt-in diagnostics, start at login only in the desktop shell, a labelled side bar", async () => {
  assert.ok(!(await apiCall(srv.url, token, "GET", "/api/settings")).data.settings.privacyConsentVersion);

  // In the desktop shell (its boot answer says so) starting at login is offered ticked.
  const desk = await open("/", (p) => p.route(/\/api\/boot$/, async (route) => {
    const real = await apiCall(srv.url, token, "GET", "/api/boot");
    await json(route, 200, { ...real.data, desktop: true });
  }));
  await desk.page.locator("dialog.consent-dialog").waitFor();
  assert.equal(await desk.page.locator("#consent-login").isChecked(), true);
  await desk.ctx.close();

  // Signed out at first; the account answer changes once the user has signed in elsewhere.
  let signedIn = false;
  let events;
  const { ctx, page, errors } = await open("/", async (p) => {
    events = await fakeEvents(p);
    await p.route(/\/api\/account$/, (route) => json(route, 200, signedIn ? { loggedIn: true, user: { nickname: "小林" } } : { loggedIn: false }));
  });
  const gate = page.locator("dialog.consent-dialog");
  await gate.waitFor();
  assert.equal(await mostDialogs(page), 1, "the consent gate stands alone");
  assert.equal(await page.locator("#consent-telemetry").isChecked(), false, "diagnostics are opt-in");
  assert.equal(await page.locator("#consent-login").count(), 0, "a browser tab has nothing to start at login");
  // The notice the consent names is one click away, in place.
  assert.equal(await page.locator("#consent-notice").isVisible(), false);
  await page.click("#consent-notice-link");
  await page.locator("#consent-notice").waitFor();
  assert.match(await page.textContent("#consent-notice"), /隐私说明（版本 2026-11）/);
  // Behind the gate: the side bar with its labels, not bare icons.
  assert.equal(await page.evaluate(() => document.body.classList.contains("nav-collapsed")), false);
  for (const label of ["首页", "画廊", "生图", "作品", "设置"]) {
    assert.equal(await page.locator(".nav-item .nav-label", { hasText: label }).first().isVisible(), true, label);
  }
  await page.screenshot({ path: path.join(out, "first-run-consent.png") });
  await page.keyboard.press("Escape");
  await page.keyboard.press("Escape");
  assert.equal(await gate.isVisible(), true, "Esc leaves the gate open");

  await page.getByRole("button", { name: "同意并开始使用" }).click();
  await gate.waitFor({ state: "detached" });
  assert.equal(await mostDialogs(page), 0, "no auto-share question for a signed-out user");
  assert.equal(await page.evaluate(() => document.activeElement.id), "main", "the focus goes to the page's content, not the body");

  // Once signed in, the question comes, alone.
  signedIn = true;
  events.push("account", { loggedIn: true });
  const share = page.locator("dialog[open]", { hasText: "自动分享到社区" });
  await share.waitFor();
  assert.equal(await mostDialogs(page), 1, "the auto-share question comes alone");
  await page.screenshot({ path: path.join(out, "first-run-autoshare.png") });
  await share.getByRole("button", { name: "以后再说" }).click();
  await share.waitFor({ state: "detached" });
  assert.equal(await page.locator("dialog[open]").count(), 0);
  const s = (await apiCall(srv.url, token, "GET", "/api/settings")).data.settings;
  assert.equal(s.privacyConsentVersion, "2026-11");
  assert.equal(s.telemetryDisabled, true);
  assert.equal(!!s.launchAtLogin, false);
  assert.equal(s.autoShareOnboarded, true);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test("home's figures follow the works and run events", async () => {
  await apiCall(srv.url, token, "PATCH", "/api/settings", { acceptPrivacyConsent: true, telemetryDisabled: true, autoShareOnboarded: true });
  // The figures the server would give after new works: the real boot answer with other stats.
  let stats = null;
  let feed;
  const { ctx, page, errors } = await open("/#home", async (p) => {
    feed = await fakeEvents(p);
    await p.route(/\/api\/boot$/, async (route) => {
      const real = await apiCall(srv.url, token, "GET", "/api/boot");
      await json(route, 200, stats ? { ...real.data, stats } : real.data);
    });
  });
  await waitView(page, "home");
  const figures = () => page.evaluate(() => ["runs", "images", "cost"].map((k) => document.querySelector(`#stat-${k} .stat-value`).textContent));
  assert.deepEqual(await figures(), ["0", "0", "¥0.00"]);

  stats = { runs: 2, images: 3, costCents: 45 };
  feed.push("run", { runId: "run_1", status: "succeeded" });
  await page.waitForFunction(() => document.querySelector("#stat-runs .stat-value").textContent === "2", null, { timeout: 30000 });
  assert.deepEqual(await figures(), ["2", "3", "¥0.45"]);

  stats = { runs: 1, images: 1, costCents: 45 };
  feed.push("works", { reason: "deleted", deleted: "run_1" });
  await page.waitForFunction(() => document.querySelector("#stat-runs .stat-value").textContent === "1", null, { timeout: 30000 });
  assert.deepEqual(await figures(), ["1", "1", "¥0.45"]);
  await page.screenshot({ path: path.join(out, "home-figures.png") });
  assert.deepEqual(errors, []);
  await ctx.close();
});

test("studio: the hint, the rule and the refusal agree, and the refusal stays until the input changes", async () => {
  const generates = [];
  const { ctx, page, errors } = await open("/#create", async (p) => {
    await p.route(/\/api\/models$/, (route) => json(route, 200, {
      site: [], providers: [{ id: "fake", name: "测试接口", models: [{ id: "img", ref: "fake:img", label: "img" }] }], defaultModel: "",
    }));
    await p.route(/\/api\/quote$/, (route) => json(route, 200, { source: "provider", totalCents: 0, count: 1 }));
    await p.route(/\/api\/generate$/, (route) => {
      generates.push(JSON.parse(route.request().postData() || "null"));
      return json(route, 400, { error: "模型暂时不可用", code: "" });
    });
  });
  await waitView(page, "create");
  const kinds = await page.$$eval(".st-pick-kind", (ks) => ks.map((k) => k.textContent));
  const need = "请至少选择画风、图型或主题色之一";
  // The hint names the same three choices as the pickers and the server's message.
  const hint = await page.textContent(".st-chosen");
  assert.doesNotMatch(hint, /只写主题/);
  for (const k of ["画风", "图型", "主题色"]) {
    assert.ok(kinds.includes(k), `a picker is labelled ${k} (${kinds.join(", ")})`);
    assert.ok(hint.includes(k) && need.includes(k), `hint and message name ${k}`);
  }

  // A theme alone: the hint stays, and generating is refused before any request.
  await page.fill("#st-theme", "春天的早晨，小猫在窗台上晒太阳");
  await page.click("#st-go");
  const msg = page.locator("#st-form-msg");
  await page.waitForFunction((t) => document.getElementById("st-form-msg").textContent === t, need);
  await sleep(1000);
  assert.equal(await msg.textContent(), need, "the refusal outlives the delayed input handling");
  assert.match(await page.textContent(".st-chosen"), /至少选择画风、图型或主题色之一/, "the hint stays beside a written theme");
  assert.deepEqual(generates, []);
  await page.screenshot({ path: path.join(out, "studio-need-one.png") });

  // Typing something else is a change: the refusal goes.
  await page.type("#st-theme", "！");
  await page.waitForFunction(() => document.getElementById("st-form-msg").textContent === "", null, { timeout: 30000 });

  // Typed just before the click, with the server refusing: its message stays too.
  await page.click("#st-style");
  await page.locator(".st-pick-dialog .st-pick-item").first().click();
  await page.locator(".st-pick-dialog").waitFor({ state: "detached" });
  assert.equal(await page.locator("#st-need").count(), 0, "no hint once a style is chosen");
  await page.type("#st-theme", "再来");
  await page.click("#st-go");
  await page.waitForFunction(() => document.getElementById("st-form-msg").textContent.includes("模型暂时不可用"));
  await sleep(1000);
  assert.match(await msg.textContent(), /模型暂时不可用/);
  assert.equal(generates.length, 1);
  assert.ok(generates[0].input.style, "the chosen style is sent");
  assert.match(generates[0].input.theme, /再来$/, "the typing just before the click is sent");
  assert.deepEqual(errors, []);
  await ctx.close();
});
