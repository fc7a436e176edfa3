// Start-up of the workbench page: token from the cookie and from GET /api/boot, start-up
// requests that fail, the first-run consent gate, and the first-paint time.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { startWorkbench, stopWorkbench, apiCall, waitView, watchErrors, firstPaintMs, json } from "./harness.mjs";

let srv, browser, token;

before(async () => { ({ srv, browser, token } = await startWorkbench({ consent: false })); });
after(stopWorkbench);

test("the page carries the token and every API call sends it in the header", async () => {
  assert.match(token, /^[0-9a-f]{16,}$/, "the page holds the local API token");
  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  const errors = watchErrors(page);
  const seen = [];
  page.on("request", (r) => {
    const u = new URL(r.url());
    if (u.pathname.startsWith("/api/") && u.pathname !== "/api/events") seen.push({ path: u.pathname, token: r.headers()["x-velmora-token"] });
  });
  await page.goto(srv.url + "/");
  await waitView(page, "home");
  const boot = seen.find((s) => s.path === "/api/boot");
  const settings = seen.find((s) => s.path === "/api/settings");
  assert.ok(boot && settings, "boot and settings are asked at start");
  assert.ok(seen.indexOf(boot) < seen.indexOf(settings), "boot comes first");
  for (const s of seen) assert.equal(s.token, token, `${s.path} carries the token header`);
  const fp = await firstPaintMs(page);
  console.log(`first contentful paint: ${fp === null ? "n/a" : fp + " ms"}`);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test("a page of another program on a loopback port reads no token", async () => {
  const other = http.createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end("<!doctype html><title>other</title>");
  });
  await new Promise((resolve) => other.listen(0, "127.0.0.1", resolve));
  const ctx = await browser.newContext();
  try {
    const page = await ctx.newPage();
    await page.goto(srv.url + "/");
    await waitView(page, "home");
    await page.goto(`http://127.0.0.1:${other.address().port}/`);
    const seen = await page.evaluate(async (url) => {
      let text = "";
      try { text = await (await fetch(url + "/")).text(); } catch { /* refused without CORS */ }
      try { text += await (await fetch(url + "/", { mode: "no-cors" })).text(); } catch { /* opaque */ }
      return { cookie: document.cookie, text };
    }, srv.url);
    assert.ok(!seen.cookie.includes(token), "the cookie is HttpOnly");
    assert.ok(!seen.text.includes(token), "the page text is not readable from another origin");
  } finally {
    await ctx.close();
    await new Promise((resolve) => other.close(resolve));
  }
});

test("a token from GET /api/boot replaces a stale one in the page", async () => {
  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  // The document answer keeps its body but its token and cookie are replaced by stale ones.
  // (Fetched outside the browser context, whose cookie jar would take the real cookie.)
  await page.route((u) => u.pathname === "/", async (route) => {
    const resp = await fetch(srv.url + "/");
    const body = (await resp.text()).replace(`content="${token}"`, 'content="stale-token"');
    await route.fulfill({ status: 200, contentType: "text/html; charset=utf-8", body });
  });
  await ctx.addCookies([{ name: "vm", value: "stale-token", url: srv.url }]);
  const calls = [];
  page.on("request", (r) => {
    const u = new URL(r.url());
    if (u.pathname.startsWith("/api/") && u.pathname !== "/api/events") calls.push({ path: u.pathname, token: r.headers()["x-velmora-token"] });
  });
  // The stale cookie would be refused by the server, so boot is answered for it with the real token.
  // Later reads (the home view's figures) already carry the new token, checked below.
  let boots = 0;
  await page.route(/\/api\/boot$/, async (route) => {
    if (boots++ > 0) return route.fallback();
    assert.equal(route.request().headers()["x-velmora-token"], "stale-token");
    const real = await apiCall(srv.url, token, "GET", "/api/boot");
    await json(route, 200, real.data);
  });
  await page.goto(srv.url + "/");
  await waitView(page, "home");
  const after = calls.filter((c) => c.path !== "/api/boot");
  assert.ok(after.length > 0);
  for (const c of after) assert.equal(c.token, token, `${c.path} uses the boot token`);
  await ctx.close();
});

test("start-up requests that fail still open the page", async () => {
  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  const errors = watchErrors(page);
  await page.route(/\/api\/(boot|settings|plugins|deeplink\/pending)$/, (route) => json(route, 500, { error: "坏了", code: "" }));
  await page.route(/\/api\/telemetry\/event$/, (route) => json(route, 200, { ok: true }));
  await page.goto(srv.url + "/");
  await waitView(page, "home");
  // Core navigation stands without the plugin list; the consent gate needs the settings, so
  // it stays closed when they could not be read.
  const entries = await page.$$eval("#nav-list .nav-item", (as) => as.map((a) => a.dataset.view));
  assert.deepEqual(entries, ["home", "atlas", "create", "chat", "works", "inspirations", "plugins"]);
  assert.equal(await page.locator("dialog.consent-dialog").count(), 0);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test("the first-run consent gate sends the chosen options and cannot be dismissed", async () => {
  const before = await apiCall(srv.url, token, "GET", "/api/settings");
  assert.equal(before.status, 200);
  assert.ok(!before.data.settings.privacyConsentVersion, "fresh data root has no consent");

  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  const patches = [];
  page.on("request", (r) => {
    if (r.method() === "PATCH" && new URL(r.url()).pathname === "/api/settings") patches.push(JSON.parse(r.postData()));
  });
  await page.goto(srv.url + "/");
  const dialog = page.locator("dialog.consent-dialog");
  await dialog.waitFor();
  assert.equal(await page.locator("#consent-telemetry").isChecked(), true);
  // In the browser, start at login starts nothing the user sees: it waits to be chosen.
  assert.equal(await page.locator("#consent-login").isChecked(), false);
  await page.keyboard.press("Escape");
  assert.equal(await dialog.isVisible(), true, "Escape does not close the gate");

  await page.locator("#consent-telemetry").uncheck();
  await page.locator("#consent-login").uncheck();
  await page.getByRole("button", { name: "同意并开始使用" }).click();
  await dialog.waitFor({ state: "detached" });
  const consent = patches.find((p) => p.acceptPrivacyConsent);
  assert.deepEqual(consent, {
    acceptPrivacyConsent: true, telemetryDisabled: true, launchAtLogin: false, autoUpdateMode: "auto", autoCheckUpdate: true,
  });
  const afterSettings = await apiCall(srv.url, token, "GET", "/api/settings");
  assert.equal(afterSettings.data.settings.privacyConsentVersion, "2026-11");
  assert.equal(afterSettings.data.settings.telemetryDisabled, true);

  // Then the auto-share introduction follows; "以后再说" marks it seen.
  await page.getByRole("button", { name: "以后再说" }).click();
  for (const end = Date.now() + 30000; Date.now() < end;) {
    if ((await apiCall(srv.url, token, "GET", "/api/settings")).data.settings.autoShareOnboarded) break;
    await page.waitForTimeout(100);
  }
  assert.equal((await apiCall(srv.url, token, "GET", "/api/settings")).data.settings.autoShareOnboarded, true);

  // Once accepted, a new page opens without the gate or the introduction.
  const page2 = await ctx.newPage();
  await page2.goto(srv.url + "/");
  await waitView(page2, "home");
  await page2.waitForTimeout(300);
  assert.equal(await page2.locator("dialog[open]").count(), 0);
  await ctx.close();
});
