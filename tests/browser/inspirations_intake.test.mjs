// Adding to 灵感库 and taking a card to 生图 as a new user does it, with an own provider that is
// sometimes down: a picture comes in through a file chooser; a save whose AI step failed says so
// and offers to run it again; the studio says when its 灵感 themes are local stand-ins; and
// 用作参考 adds the card's picture to the studio's form without wiping the chosen style and theme.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { startWorkbench, stopWorkbench, apiCall, waitView, openPage, pngBytes, artifactsDir, startFakeProvider } from "./harness.mjs";

let srv, token, provider;

const ORGANIZED = { hasPrompt: true, title: "晨雾小镇", prompt: "misty town, stone road, watercolor", promptZh: "晨雾里的小镇，石板路，水彩",
  folder: "场景氛围", tags: ["水彩", "小镇"], suggestedStyle: "" };
const THEMES = { themes: [{ tag: "单图", text: "清晨菜市场门口的豆花摊" }, { tag: "多图", text: "画 4 张阳台番茄种植日记" }, { tag: "海报", text: "社区旧物交换日海报" }] };

before(async () => {
  provider = await startFakeProvider({
    chat: (text) => (text.includes("提示词整理助手") ? JSON.stringify(ORGANIZED) : text.includes("灵感选题策划师") ? JSON.stringify(THEMES) : "好的"),
  });
  ({ srv, token } = await startWorkbench());
  const saved = await apiCall(srv.url, token, "POST", "/api/providers", {
    id: "fake", name: "测试接口", kind: "openai", purpose: "all", baseUrl: provider.url + "/v1", enabled: true,
    models: [{ id: "fake-text", label: "测试文字模型", kind: "text" }, { id: "fake-image", label: "测试图像模型", kind: "image" }], apiKey: "sk-test",
  });
  assert.equal(saved.status, 200, JSON.stringify(saved.data));
});
after(async () => {
  await stopWorkbench();
  if (provider) provider.server.close();
});

const items = async () => (await apiCall(srv.url, token, "GET", "/api/inspirations")).data.items;

test("a picture comes in through 选择图片; a save whose AI step failed says so and runs it again on request", async () => {
  const { ctx, page, errors } = await openPage("/#inspirations", { width: 1440, height: 900 });
  await waitView(page, "inspirations");

  // The file chooser, reached from a button.
  const chooser = page.waitForEvent("filechooser");
  await page.click("#insp-file-btn");
  await (await chooser).setFiles({ name: "晨雾.png", mimeType: "image/png", buffer: pngBytes(120, 90) });
  await page.waitForSelector(".insp-picked:not([hidden])");

  provider.down = true;
  await page.check("#insp-organize");
  await page.fill("#insp-input", "晨雾里的小镇，石板路，水彩 #绘画 求赞");
  await page.click("#insp-save");
  const note = page.locator("#insp-intake-msg .notice");
  await note.waitFor();
  assert.match(await note.textContent(), /^已存入灵感库，但 AI 整理失败：/);
  await page.screenshot({ path: path.join(artifactsDir(), "inspirations-organize-failed.png") });
  let [item] = await items();
  assert.ok(item.imagePath, "the chosen picture was kept");
  assert.notEqual(item.title, ORGANIZED.title);

  provider.down = false;
  await page.click("#insp-organize-retry");
  await page.waitForSelector("#insp-intake-msg .notice", { state: "detached" });
  [item] = await items();
  assert.equal(item.title, ORGANIZED.title);
  assert.deepEqual(item.tags, ORGANIZED.tags);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test("the studio says when its 灵感 themes are local stand-ins, and a retry brings the AI's", async () => {
  provider.down = true;
  const { ctx, page, errors } = await openPage("/#create", { width: 1440, height: 900 });
  await waitView(page, "create");
  const note = page.locator("#as-themes-note .notice");
  await note.waitFor();
  assert.match(await note.textContent(), /AI 灵感暂不可用，先换成本地灵感：/);
  assert.ok(await page.locator("#as-themes .as-theme").count() > 0, "local themes stand in");
  provider.down = false;
  await page.click("#as-themes-retry");
  await page.waitForSelector("#as-themes-note .notice", { state: "detached" });
  assert.deepEqual(await page.$$eval("#as-themes .as-text", (ts) => ts.map((t) => t.textContent)), THEMES.themes.map((t) => t.text));
  assert.deepEqual(errors, []);
  await ctx.close();
});

test("用作参考 adds the picture and keeps the studio's style and theme; an empty theme takes the card's", async () => {
  const made = await apiCall(srv.url, token, "POST", "/api/inspirations", {
    title: "雨夜霓虹", prompt: "neon street at night, rain", promptZh: "雨夜的霓虹街道",
    imageDataUrl: "data:image/png;base64," + pngBytes(100, 140).toString("base64"),
  });
  assert.equal(made.status, 200, JSON.stringify(made.data));
  const style = (await apiCall(srv.url, token, "GET", "/api/resources/styles")).data.items[1].number;
  for (const c of [{ theme: "我自己的主题", expect: "我自己的主题" }, { theme: "", expect: "雨夜的霓虹街道" }]) {
    const { ctx, page, errors } = await openPage(`/#create?style=${style}`, { width: 1440, height: 900 });
    await waitView(page, "create");
    await page.fill("#st-theme", "草稿");
    await page.fill("#st-theme", c.theme);
    // The form is kept for the session once the typing has settled.
    await page.waitForFunction(([t, st]) => {
      const f = JSON.parse(sessionStorage.getItem("velmora-studio-form") || "null");
      return f && f.theme === t && f.style === st;
    }, [c.theme, style]);
    await page.click('.nav-item[data-view="inspirations"]');
    await waitView(page, "inspirations");
    await page.click(`.insp-card[data-id="${made.data.item.id}"] .insp-open`);
    await page.click("#insp-d-use");
    await waitView(page, "create");
    await page.waitForFunction(() => document.querySelectorAll("#st-refs .ref-item").length === 1);
    assert.deepEqual(await page.evaluate(() => ({ theme: document.querySelector("#st-theme").value, style: document.querySelector("#st-style").dataset.code })),
      { theme: c.expect, style }, JSON.stringify(c));
    assert.deepEqual(errors, []);
    await ctx.close();
  }
});

test("a link the guard will not fetch (a local address) is kept as a plain link, saying why it was not read", async () => {
  const { ctx, page, errors } = await openPage("/#inspirations", { width: 800, height: 900 });
  await waitView(page, "inspirations");
  // Refused by its address before any connection is made.
  const link = "http://127.0.0.1:1/notes/today";
  await page.fill("#insp-input", link);
  await page.click("#insp-save");
  await page.waitForSelector("#insp-intake-warning");
  assert.match(await page.textContent("#insp-intake-warning"), /没有读取本机或局域网地址的内容，已按链接保存/);
  const kept = (await items()).find((i) => i.sourceUrl === link);
  assert.ok(kept, "the link is in the library");
  assert.equal(kept.imagePath || "", "");
  await page.screenshot({ path: path.join(artifactsDir(), "inspirations-refused-link.png") });
  assert.deepEqual(errors, []);
  await ctx.close();
});
