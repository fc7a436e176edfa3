// Settings as a new user meets them: a service saved with no model ticked is questioned first;
// the contents menu marks the section in view (the one chosen in it, however short); auto-share
// switched on while signed out says it needs an account; 上次检查 is local time; and the top
// bar's theme button names the scheme the page is not showing, 跟随系统 included.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { startWorkbench, stopWorkbench, apiCall, openPage, waitView, artifactsDir, sleep, startFakeProvider, json } from "./harness.mjs";

let srv, token, provider;
const out = artifactsDir();

before(async () => {
  provider = await startFakeProvider();
  ({ srv, token } = await startWorkbench());
});
after(async () => {
  await stopWorkbench();
  if (provider) provider.server.close();
});

async function openSettings(opts = {}) {
  const o = await openPage("/#settings", { width: 1440, height: 900, ...opts });
  await waitView(o.page, "settings");
  await o.page.waitForSelector("#ai-providers");
  return o;
}

const marked = (page) => page.$$eval(".settings-toc a[aria-current]", (as) => as.map((a) => a.textContent));

test("a service with no model ticked is questioned before it is saved", async () => {
  const { ctx, page, errors } = await openSettings();
  await page.click("#prov-add");
  await page.fill("#prov-name", "没有模型的服务");
  await page.fill("#prov-base", provider.url + "/v1");
  await page.fill("#prov-key", "sk-test");
  await page.click("#prov-fetch");
  await page.waitForSelector('#prov-models input[data-model="fake-image"]');
  await page.click("#prov-save");
  await page.waitForSelector("dialog[open]");
  assert.match(await page.textContent("dialog[open]"), /已获取到 2 个模型，但一个都没有勾选/);
  await page.screenshot({ path: path.join(out, "settings-walk-no-model.png") });
  // 去选择模型: nothing saved, the form stays, the focus on the first model.
  await page.click('dialog[open] button:has-text("去选择模型")');
  await page.waitForSelector("dialog[open]", { state: "detached" });
  assert.equal(await page.evaluate(() => document.activeElement.dataset.model), "fake-text");
  let list = await apiCall(srv.url, token, "GET", "/api/settings");
  assert.equal((list.data.settings.providers || []).length, 0);
  // Ticked: saved without a question.
  await page.check('#prov-models input[data-model="fake-image"]');
  await page.click("#prov-save");
  await page.waitForSelector("#prov-form", { state: "detached" });
  assert.equal(await page.locator("dialog[open]").count(), 0);
  list = await apiCall(srv.url, token, "GET", "/api/settings");
  assert.deepEqual(list.data.settings.providers.map((p) => p.models.map((m) => m.id)), [["fake-image"]]);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test("the contents menu marks the section in view", async () => {
  const { ctx, page, errors } = await openSettings();
  // A section chosen in the menu is the one marked, the short ones too (账号 is a few lines, and
  // 隐私 cannot be brought to the top of the page).
  for (const [href, label] of [["#settings-account", "账号"], ["#settings-models", "模型与接口"], ["#settings-privacy", "隐私"], ["#settings-general", "通用"]]) {
    await page.click(`.settings-toc a[href="${href}"]`);
    await sleep(600);
    assert.deepEqual(await marked(page), [label], href);
  }
  // Scrolled by the user: the section filling the top of the page, not one scrolled nearly away.
  await page.mouse.move(900, 500);
  const topOf = (id) => page.evaluate((i) => document.getElementById(i).getBoundingClientRect().top, id);
  const mainTop = await page.evaluate(() => document.getElementById("main").getBoundingClientRect().top);
  for (let i = 0; i < 60 && (await topOf("settings-models")) > mainTop + 20; i++) await page.mouse.wheel(0, 40);
  await sleep(300);
  assert.deepEqual(await marked(page), ["模型与接口"]);
  await page.screenshot({ path: path.join(out, "settings-walk-toc.png") });
  assert.deepEqual(errors, []);
  await ctx.close();
});

test("auto-share while signed out says it needs an account; 上次检查 is local time", async () => {
  const { ctx, page, errors } = await openSettings({
    context: { timezoneId: "Asia/Shanghai" },
    setup: (p) => p.route(/\/api\/update$/, (route) => route.request().method() === "GET"
      ? json(route, 200, { current: "1.0.0", latest: "1.0.0", checkedAt: "2026-12-28T05:06:07Z" }) : route.continue()),
  });
  await page.waitForSelector("#settings-login");
  await page.click('label[for="as-works"]');
  await page.waitForFunction(() => /需要登录官网账号/.test(document.querySelector("#as-works").closest(".as-row").textContent));
  const row = await page.locator("#as-works").locator("xpath=ancestor::div[contains(@class,'as-row')]").textContent();
  assert.match(row, /已保存，但自动分享需要登录官网账号：登录后才会开始分享/);
  const saved = await apiCall(srv.url, token, "GET", "/api/settings");
  assert.equal(saved.data.settings.autoShare.works.enabled, true, "the choice is kept for when signed in");
  await page.locator("#settings-autoshare").screenshot({ path: path.join(out, "settings-walk-autoshare.png") });
  await page.click('#settings-autoshare a[data-act="signin"]');
  await page.waitForFunction(() => document.activeElement && document.activeElement.id === "settings-login");

  // The server's clock is UTC; the page shows the machine's local time, as the rest of the app.
  await page.waitForSelector("#update-checked");
  assert.equal(await page.textContent("#update-checked"), "2026-12-28 13:06");
  assert.deepEqual(errors, []);
  await ctx.close();
});

test("the theme button names the scheme not shown, also under 跟随系统", async () => {
  await apiCall(srv.url, token, "PATCH", "/api/settings", { theme: "light" });
  const { ctx, page, errors } = await openSettings({ scheme: "dark" });
  const label = () => page.getAttribute("#theme-toggle", "aria-label");
  const shown = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  assert.equal(await label(), "切换到深色");
  const light = await shown();
  await page.selectOption("#set-theme", "system");
  await page.waitForFunction(() => document.getElementById("theme-toggle").getAttribute("aria-label") === "切换到浅色");
  assert.notEqual(await shown(), light, "the page went dark");
  await page.screenshot({ path: path.join(out, "settings-walk-system-dark.png") });
  // The system turns light: page and button follow.
  await page.emulateMedia({ colorScheme: "light" });
  await page.waitForFunction(() => document.getElementById("theme-toggle").getAttribute("aria-label") === "切换到深色");
  assert.equal(await shown(), light);
  // And after a reload under 跟随系统 in a dark system.
  await page.emulateMedia({ colorScheme: "dark" });
  await page.reload();
  await waitView(page, "settings");
  await page.waitForFunction(() => document.getElementById("theme-toggle").getAttribute("aria-label") === "切换到浅色");
  assert.deepEqual(errors, []);
  await ctx.close();
  await apiCall(srv.url, token, "PATCH", "/api/settings", { theme: "light" });
});

test("settings screenshots in light and dark at 1440 and 800", async () => {
  for (const scheme of ["light", "dark"]) {
    await apiCall(srv.url, token, "PATCH", "/api/settings", { theme: scheme });
    for (const width of [1440, 800]) {
      const { ctx, page, errors } = await openSettings({ width });
      await page.waitForSelector("#settings-login");
      await sleep(300);
      await page.screenshot({ path: path.join(out, `settings-walk-${scheme}-${width}.png`) });
      await page.locator("#settings-update").scrollIntoViewIfNeeded();
      await sleep(300);
      await page.screenshot({ path: path.join(out, `settings-walk-update-${scheme}-${width}.png`) });
      assert.deepEqual(errors, []);
      await ctx.close();
    }
  }
  await apiCall(srv.url, token, "PATCH", "/api/settings", { theme: "light" });
});
