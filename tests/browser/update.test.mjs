// Updates in the front end: the settings' update section against the real routes (the running
// version, a check that fails without any release feed built in, said once in the section), then
// the whole flow with the update routes answered by the test: check, download with progress
// from "update" events, restart into the new version, and the top bar's button with its retry
// state; the gallery's pack update. Screenshots in light, dark and a narrow window.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { startWorkbench, stopWorkbench, openPage, waitView, artifactsDir, fakeEvents, json } from "./harness.mjs";

let srv, token;

before(async () => {
  ({ srv, token } = await startWorkbench());
});
after(async () => { await stopWorkbench(); });

async function shot(page, name) {
  const out = artifactsDir();
  if (out) await page.screenshot({ path: path.join(out, name), fullPage: false });
}

// A stand-in for the updater behind the five routes; `fail` makes the next download fail.
function fakeUpdater() {
  const st = { current: "v0.6.28", latest: "", notes: "", available: false, checking: false, downloading: false,
    progress: 0, ready: false, autoMode: "auto" };
  const calls = [];
  const fake = { st, calls, failDownload: false, resourceNew: "" };
  fake.install = async (page) => {
    await page.route(/\/api\/update(\/[a-z]+)?$/, async (route) => {
      const req = route.request();
      const p = new URL(req.url()).pathname;
      calls.push(`${req.method()} ${p}`);
      if (req.method() === "GET") return json(route, 200, st);
      if (p === "/api/update/check") {
        Object.assign(st, { latest: "9.9.9", notes: "更快的出图\n新的画风", available: true, checkedAt: "2026-12-26T10:00:00Z",
          assetName: "velmora-linux-amd64" });
        if (fake.resourceNew) Object.assign(st, { resourceLocal: "1", resourceNew: fake.resourceNew, resourceFiles: 3, resourceBytes: 4096 });
        return json(route, 200, { status: st });
      }
      if (p === "/api/update/download") {
        if (fake.failDownload) Object.assign(st, { downloading: false, error: "下载失败：503" });
        else Object.assign(st, { downloading: true, progress: 0, error: undefined });
        return json(route, 200, { status: st });
      }
      if (p === "/api/update/apply") {
        if (!st.ready) return json(route, 400, { error: "没有已下载的更新", code: "" });
        Object.assign(st, { ready: false });
        return json(route, 200, { ok: true });
      }
      if (p === "/api/update/resources") {
        Object.assign(st, { resourceLocal: fake.resourceNew, resourceNew: undefined, resourceFiles: undefined, resourceBytes: undefined });
        return json(route, 200, { updated: true, changed: 3, catalogSynced: false, communityStyles: 0, communityLayouts: 0,
          minePulled: 0, skillUpdated: false, skillVersion: "", status: st });
      }
      return route.continue();
    });
  };
  return fake;
}

test("settings: the update section answers from the real routes", async () => {
  const { ctx, page, errors } = await openPage("/#settings?anchor=settings-update");
  await waitView(page, "settings");
  await page.waitForSelector("#update-current");
  assert.equal(await page.textContent("#update-current"), "v0.6.28");
  const answered = page.waitForResponse((r) => r.url().endsWith("/api/update/check"));
  await page.click("#update-check");
  assert.equal((await answered).status(), 200, "the check route is built");
  // A build without release feeds says so calmly, once, and shows no failure.
  await page.waitForSelector("#update-no-feeds");
  assert.match(await page.textContent("#update-no-feeds"), /没有配置更新源/);
  assert.equal(await page.locator("#update-no-feeds").count(), 1, "said once");
  assert.equal(await page.locator("#update-error").count(), 0);
  await page.locator("#settings-update").scrollIntoViewIfNeeded();
  await shot(page, "update-settings-real.png");
  assert.deepEqual(errors, []);
  await ctx.close();
});

test("settings: check, download with progress, restart into the new version", async () => {
  const fake = fakeUpdater();
  let events;
  const { ctx, page, errors } = await openPage("/#settings?anchor=settings-update", {
    setup: async (p) => { events = await fakeEvents(p); await fake.install(p); },
  });
  await waitView(page, "settings");
  await page.waitForSelector("#update-check");
  await page.click("#update-check");
  await page.waitForSelector("#update-download");
  assert.equal(await page.textContent("#update-latest"), "9.9.9");
  await page.click("#update-download");
  await page.waitForSelector("#update-progress");

  Object.assign(fake.st, { progress: 42 });
  events.push("update", { ...fake.st });
  await page.waitForFunction(() => document.querySelector("#update-progress progress")?.value === 42);
  assert.match(await page.textContent("#update-progress"), /42%/);
  await page.locator("#settings-update").scrollIntoViewIfNeeded();
  await shot(page, "update-settings-progress.png");

  Object.assign(fake.st, { downloading: false, progress: 100, ready: true, stagedVersion: "9.9.9", autoApplyOnQuit: true });
  events.push("update", { ...fake.st });
  await page.waitForSelector("#update-apply");
  assert.match(await page.textContent("#update-ready"), /9\.9\.9 已下载并校验/);
  await shot(page, "update-settings-ready.png");
  await page.click("#update-apply");
  await page.waitForSelector("#update-message");
  assert.equal(await page.textContent("#update-message"), "新版本已安装，正在重启…");
  assert.ok(fake.calls.includes("POST /api/update/apply"));
  assert.deepEqual(errors, []);
  await ctx.close();
});

test("top bar: the palette's check finds the new version and shows the button", async () => {
  const fake = fakeUpdater();
  const { ctx, page, errors } = await openPage("/#home", { setup: (p) => fake.install(p) });
  await waitView(page, "home");
  assert.equal(await page.isVisible("#update-btn"), false);
  await page.keyboard.press("Control+K");
  await page.locator("dialog#palette").waitFor();
  await page.keyboard.type("检查版本更新");
  await page.waitForFunction(() => document.querySelector("#palette-list .palette-label")?.textContent === "检查版本更新");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => [...document.querySelectorAll(".toast")].some((t) => /发现新版本 9\.9\.9/.test(t.textContent)));
  await page.waitForSelector("#update-btn:not([hidden])");
  assert.equal(await page.textContent("#update-btn .update-text"), "有新版本 9.9.9");
  assert.ok(fake.calls.includes("POST /api/update/check"));
  assert.deepEqual(errors, []);
  await ctx.close();
});

test("top bar: download with progress, apply, and the retry state", async () => {
  const fake = fakeUpdater();
  Object.assign(fake.st, { latest: "9.9.9", available: true });
  const { ctx, page, errors } = await openPage("/#home", { setup: (p) => fake.install(p) });
  await page.waitForSelector("#update-btn:not([hidden])");
  assert.equal(await page.textContent("#update-btn .update-text"), "有新版本 9.9.9");
  await shot(page, "update-topbar-available.png");

  // The download is followed by polling; the page reports its progress, then applies.
  await page.click("#update-btn");
  await page.waitForFunction(() => /下载中/.test(document.querySelector("#update-btn .update-text")?.textContent || ""));
  fake.st.progress = 57;
  await page.waitForFunction(() => document.querySelector("#update-btn .update-text")?.textContent === "下载中 57%");
  await shot(page, "update-topbar-progress.png");
  Object.assign(fake.st, { downloading: false, progress: 100, ready: true, stagedVersion: "9.9.9" });
  await page.waitForFunction(() => document.querySelector("#update-btn .update-text")?.textContent === "已更新");
  assert.ok(fake.calls.includes("POST /api/update/apply"));

  // A failing download leaves the button in its retry state, with the reason as its title.
  Object.assign(fake.st, { ready: false, available: true, downloading: false, progress: 0 });
  fake.failDownload = true;
  // The button is held for a moment after "已更新"; it takes clicks again once given back.
  await page.waitForSelector("#update-btn:not([disabled])", { timeout: 30000 });
  await page.click("#update-btn");
  await page.waitForFunction(() => document.querySelector("#update-btn .update-text")?.textContent === "更新失败，点击重试");
  assert.equal(await page.getAttribute("#update-btn", "title"), "下载失败：503");
  await shot(page, "update-topbar-retry.png");
  assert.deepEqual(errors, []);
  await ctx.close();
});

test("gallery: the reference pack is updated from the gallery list", async () => {
  const fake = fakeUpdater();
  fake.resourceNew = "2";
  const { ctx, page, errors, toasts } = await openPage("/#atlas?tab=galleries", { setup: (p) => fake.install(p) });
  await waitView(page, "atlas");
  if ((await page.getAttribute("#tab-galleries", "aria-selected")) !== "true") await page.click("#tab-galleries");
  await page.waitForSelector("#gal-pack-update");
  await page.click("#gal-pack-update");
  await page.waitForFunction(() => /更新资源包（3 个文件）/.test(document.querySelector("#gal-pack-update")?.textContent || ""));
  await shot(page, "update-gallery-pending.png");
  await page.click("#gal-pack-update");
  await page.waitForFunction(() => document.querySelector("#gal-pack-update")?.textContent === "检查资源包更新");
  assert.ok(fake.calls.includes("POST /api/update/resources"));
  await page.waitForFunction(() => [...document.querySelectorAll(".toast")].some((t) => /资源包已更新（3 个文件）/.test(t.textContent)));
  assert.deepEqual(errors, []);
  assert.deepEqual(toasts, []);
  await ctx.close();
});

test("settings: the update section in dark theme and in a narrow window", async () => {
  for (const [scheme, width, name] of [["dark", 1280, "update-settings-dark.png"], ["light", 390, "update-settings-narrow.png"]]) {
    const fake = fakeUpdater();
    Object.assign(fake.st, { latest: "9.9.9", available: true, downloading: true, progress: 63, notes: "更快的出图",
      resourceLocal: "1", resourceNew: "2", resourceFiles: 3, resourceBytes: 2 << 20 });
    const setup = async (p) => {
      if (scheme === "dark") await p.addInitScript(() => { try { localStorage.setItem("color-scheme", "dark"); } catch { /* ignore */ } });
      await fake.install(p);
    };
    const { ctx, page, errors } = await openPage("/#settings?anchor=settings-update", { scheme, width, height: 900, setup });
    await waitView(page, "settings");
    await page.waitForSelector("#update-progress");
    if (scheme === "dark" && (await page.evaluate(() => document.documentElement.dataset.theme)) !== "dark") {
      await page.click("#theme-toggle");
      await page.waitForFunction(() => document.documentElement.dataset.theme === "dark");
    }
    await page.locator("#settings-update").scrollIntoViewIfNeeded();
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    assert.ok(overflow <= 0, `the page scrolls sideways by ${overflow}px`);
    await shot(page, name);
    assert.deepEqual(errors, []);
    await ctx.close();
  }
});
