// Dialogs as a new user meets them on a laptop and in a narrow window, light and dark: the
// actions of 作品详情 and 灵感详情 stay in view however long the detail is, and the large view
// fits the picture above its footer of 上一张 / 下一张 / 下载 / 关闭. Shared element building is
// checked in the page too; 预览提示词 brings its answer into view, and a failed work on 首页 says it
// failed. Screenshots are kept in the
// artefacts folder.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { startWorkbench, stopWorkbench, apiCall, waitView, openPage, pngBytes, artifactsDir, offScreen, startFakeProvider, generateWork } from "./harness.mjs";

let srv, token, out, provider, run, inspirationId;

before(async () => {
  // Tall pictures: the shape that overflows a dialog.
  provider = await startFakeProvider({ png: pngBytes(768, 1024) });
  ({ srv, token } = await startWorkbench());
  out = artifactsDir();
  const saved = await apiCall(srv.url, token, "POST", "/api/providers", {
    id: "fake", name: "测试接口", kind: "openai", purpose: "image", baseUrl: provider.url + "/v1", enabled: true,
    models: [{ id: "fake-image", label: "测试图像模型", kind: "image" }], apiKey: "sk-test-key",
  });
  assert.equal(saved.status, 200, JSON.stringify(saved.data));
  const style = (await apiCall(srv.url, token, "GET", "/api/resources/styles")).data.items[0].number;
  const theme = "清晨的湖边，薄雾里的小船";
  run = await generateWork(srv.url, token, {
    modelRef: "fake:fake-image", title: theme, originalRequest: theme,
    items: Array.from({ length: 4 }, () => ({ theme, style, ratio: "3:4" })),
    recipe: { styleIds: [style], ratio: "3:4", colors: [], tones: [] },
  });
  assert.equal(run.status, "done", JSON.stringify(run));
  const made = await apiCall(srv.url, token, "POST", "/api/inspirations", {
    title: "雨夜霓虹", prompt: "neon street at night, rain, reflections, ".repeat(12), notes: "原始备注",
    imageDataUrl: "data:image/png;base64," + pngBytes(1000, 1500).toString("base64"),
  });
  assert.equal(made.status, 200, JSON.stringify(made.data));
  inspirationId = made.data.item.id;
});
after(async () => {
  await stopWorkbench();
  if (provider) provider.server.close();
});

async function shoot(page, name) {
  await page.waitForFunction(() => [...document.images].every((i) => i.complete), null, { timeout: 10000 }).catch(() => {});
  await page.screenshot({ path: path.join(out, name) });
}

test("el: a falsy value leaves a boolean attribute off; a true one sets it; other attributes keep their value", async () => {
  const { ctx, page, errors } = await openPage("/#home");
  await waitView(page, "home");
  const got = await page.evaluate(async () => {
    const { el } = await import("/js/api.js");
    const cases = [
      ["disabled", ""], ["disabled", 0], ["disabled", false], ["disabled", null], ["disabled", undefined], ["disabled", NaN],
      ["disabled", true], ["disabled", "yes"], ["checked", ""], ["checked", 1], ["hidden", ""], ["hidden", true],
      ["selected", ""], ["open", ""], ["readonly", 0], ["required", true],
      ["value", ""], ["value", 0], ["title", ""], ["aria-pressed", "false"],
    ];
    return cases.map(([k, v]) => {
      const n = el(k === "selected" ? "option" : k === "open" ? "details" : "input", { [k]: v });
      return [k, String(v), n.hasAttribute(k) ? n.getAttribute(k) : "(absent)"];
    });
  });
  assert.deepEqual(got, [
    ["disabled", "", "(absent)"], ["disabled", "0", "(absent)"], ["disabled", "false", "(absent)"], ["disabled", "null", "(absent)"],
    ["disabled", "undefined", "(absent)"], ["disabled", "NaN", "(absent)"], ["disabled", "true", ""], ["disabled", "yes", ""],
    ["checked", "", "(absent)"], ["checked", "1", ""], ["hidden", "", "(absent)"], ["hidden", "true", ""],
    ["selected", "", "(absent)"], ["open", "", "(absent)"], ["readonly", "0", "(absent)"], ["required", "true", ""],
    ["value", "", ""], ["value", "0", "0"], ["title", "", ""], ["aria-pressed", "false", "false"],
  ]);
  assert.deepEqual(errors, []);
  await ctx.close();
});

const SIZES = [
  { width: 1440, height: 900, scheme: "light" }, { width: 1440, height: 900, scheme: "dark" },
  { width: 800, height: 900, scheme: "light" }, { width: 800, height: 900, scheme: "dark" },
];

for (const size of SIZES) {
  const tag = `${size.width}x${size.height}-${size.scheme}`;
  test(`dialogs at ${tag}: the detail's actions and the large view's controls are in view, the picture fits`, async () => {
    // The workbench's own theme setting decides the scheme, over the browser's.
    await apiCall(srv.url, token, "PATCH", "/api/settings", { theme: size.scheme });
    const { ctx, page, errors } = await openPage("/#works", size);
    await waitView(page, "works");
    await page.click(`.wk-card[data-id="${run.id}"]`);
    await page.waitForFunction(() => {
      const imgs = [...document.querySelectorAll('.wk-dialog .st-img[data-status="done"] img')];
      return imgs.length === 4 && imgs.every((i) => i.complete && i.naturalWidth > 0);
    });
    await page.waitForSelector("#ws-open");
    const detail = ['.wk-dialog [data-format="zip"]', '.wk-dialog [data-format="images"]', "#wk-remix", "#wk-delete", "#ws-open",
      ".wk-dialog .dialog-actions > .btn"];
    assert.deepEqual(await offScreen(page, detail.join(",")), [], "作品详情's actions are on screen");
    // The body scrolls under a footer that says so, and scrolling it leaves the actions where they are.
    const scrolls = await page.evaluate(() => {
      const b = document.querySelector(".wk-dialog .dialog-body");
      return b.scrollHeight > b.clientHeight + 1;
    });
    if (scrolls) {
      assert.equal(await page.locator(".wk-dialog .dialog-body.scrolls").count(), 1, "a body that scrolls is marked");
      await page.evaluate(() => { const b = document.querySelector(".wk-dialog .dialog-body"); b.scrollTop = b.scrollHeight; });
      assert.deepEqual(await offScreen(page, detail.join(",")), []);
      await page.evaluate(() => { document.querySelector(".wk-dialog .dialog-body").scrollTop = 0; });
    }
    await shoot(page, `dialogs-work-detail-${tag}.png`);

    await page.click('.wk-dialog .st-img[data-status="done"] .st-img-open');
    await page.waitForFunction(() => { const i = document.querySelector(".st-large-img"); return i && i.complete && i.naturalWidth > 0; });
    assert.deepEqual(await offScreen(page, "#st-large-prev, #st-large-next, #st-large-download, dialog.st-large .dialog-actions > .btn"), [],
      "the large view's controls are on screen");
    const fit = await page.evaluate(() => {
      const img = document.querySelector(".st-large-img").getBoundingClientRect();
      const foot = document.querySelector("dialog.st-large .dialog-actions").getBoundingClientRect();
      const frame = document.querySelector(".st-large-frame");
      return { imgTop: img.top, imgBottom: img.bottom, footTop: foot.top, frameScrolls: frame.scrollHeight > frame.clientHeight + 1 };
    });
    assert.ok(fit.imgTop >= 0 && fit.imgBottom <= fit.footTop, `the picture fits above the footer: ${JSON.stringify(fit)}`);
    assert.equal(fit.frameScrolls, false, "the fitted picture is whole, not cut");
    await shoot(page, `dialogs-large-${tag}.png`);
    await page.keyboard.press("Escape");
    await page.waitForSelector("dialog.st-large", { state: "detached" });
    await page.keyboard.press("Escape");
    await page.waitForSelector(".wk-dialog", { state: "detached" });

    await page.goto(srv.url + "/#inspirations");
    await waitView(page, "inspirations");
    await page.click(`.insp-card[data-id="${inspirationId}"] .insp-open`);
    await page.waitForFunction(() => { const i = document.querySelector("#insp-d-pic"); return i && i.complete && i.naturalWidth > 0; });
    await page.waitForSelector("#insp-d-publish-open");
    assert.deepEqual(await offScreen(page, "#insp-d-save, #insp-d-organize, #insp-d-use, #insp-d-delete, #insp-d-publish-open, .insp-dialog .dialog-actions > .btn"), [],
      "灵感详情's actions are on screen");
    await shoot(page, `dialogs-inspiration-${tag}.png`);
    assert.deepEqual(errors, []);
    await ctx.close();
  });
}

test("预览提示词 at 800×900 brings its answer into view", async () => {
  const style = (await apiCall(srv.url, token, "GET", "/api/resources/styles")).data.items[0].number;
  const { ctx, page, errors } = await openPage(`/#create?style=${style}&theme=${encodeURIComponent("清晨的湖边")}`, { width: 800, height: 900 });
  await waitView(page, "create");
  await page.click("#st-preview-btn");
  await page.waitForSelector("#st-preview pre.prompt");
  await page.waitForFunction(() => {
    const r = document.querySelector("#st-preview").getBoundingClientRect();
    return r.top >= 0 && r.top < innerHeight - 40;
  });
  assert.deepEqual(errors, []);
  await ctx.close();
});

test("a failed work on 首页 says it failed instead of showing a stand-in picture", async () => {
  provider.down = true;
  const style = (await apiCall(srv.url, token, "GET", "/api/resources/styles")).data.items[0].number;
  let failed;
  try {
    failed = await generateWork(srv.url, token, { modelRef: "fake:fake-image", title: "画不出来", originalRequest: "画不出来",
      items: [{ theme: "画不出来", style, ratio: "3:4" }], recipe: { styleIds: [style], ratio: "3:4" } });
  } finally { provider.down = false; }
  assert.equal(failed.status, "failed", JSON.stringify(failed));
  const { ctx, page, errors } = await openPage("/#home", { width: 1440, height: 900 });
  await waitView(page, "home");
  const tile = page.locator(`.thumb[data-id="${failed.id}"]`);
  await tile.waitFor();
  assert.equal(await tile.locator("img").count(), 0, "no picture stands in");
  assert.equal(await tile.locator(".thumb-state").textContent(), "生成失败");
  assert.equal(await page.locator(`.thumb[data-id="${run.id}"] img`).count(), 1, "a done work shows its picture");
  assert.deepEqual(errors, []);
  await ctx.close();
});
