// 同款再画 from 作品详情 brings the run back as it was made: a work of the single form returns
// with its mode, count, ratio, style, layout and references, never as a series; a series returns
// as the series planner's cards with its topic, and only one generate button for them.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { startWorkbench, stopWorkbench, apiCall, waitView, openPage, pngBytes, artifactsDir, startFakeProvider, generateWork } from "./harness.mjs";

let srv, token, provider, style, layout;

before(async () => {
  provider = await startFakeProvider();
  ({ srv, token } = await startWorkbench());
  const saved = await apiCall(srv.url, token, "POST", "/api/providers", {
    id: "fake", name: "测试接口", kind: "openai", purpose: "image", baseUrl: provider.url + "/v1", enabled: true,
    models: [{ id: "fake-image", label: "测试图像模型", kind: "image", canRefImage: true }], apiKey: "sk-test-key",
  });
  assert.equal(saved.status, 200, JSON.stringify(saved.data));
  style = (await apiCall(srv.url, token, "GET", "/api/resources/styles")).data.items[1].number;
  const layouts = (await apiCall(srv.url, token, "GET", "/api/resources/layouts")).data.items;
  assert.ok(layouts.length, "the built-in pack has layouts");
  layout = layouts[0].id || layouts[0].number;
});
after(async () => {
  await stopWorkbench();
  if (provider) provider.server.close();
});

async function remixFromDetail(runId) {
  const { ctx, page, errors } = await openPage("/#works", { width: 1440, height: 900 });
  await waitView(page, "works");
  await page.click(`.wk-card[data-id="${runId}"]`);
  await page.click("#wk-remix");
  await waitView(page, "create");
  await page.waitForSelector("#st-model option[value='fake:fake-image']", { state: "attached" });
  return { ctx, page, errors };
}

const form = (page) => page.evaluate(() => ({
  theme: document.querySelector("#st-theme").value,
  mode: document.querySelector("#st-mode").value,
  count: document.querySelector("#st-count").value,
  ratio: document.querySelector("#st-ratio").value,
  resolution: document.querySelector("#st-resolution").value,
  style: document.querySelector("#st-style").dataset.code,
  layout: document.querySelector("#st-layout").dataset.code,
  refs: document.querySelectorAll("#st-refs .ref-item").length,
  seriesCards: document.querySelectorAll("#sr-cards .sr-card").length,
  seriesGo: [...document.querySelectorAll("#sr-go")].filter((b) => !b.hidden).length,
}));

test("同款再画 of a single work of two pure pictures keeps its mode, count, ratio, style, layout and reference", async () => {
  const refPath = path.join(srv.home, "data", "refs", "my-ref.png");
  fs.mkdirSync(path.dirname(refPath), { recursive: true });
  fs.writeFileSync(refPath, pngBytes(64, 64));
  const theme = "窗台上晒太阳的橘猫";
  const input = { style, layout, color: "", tone: "", ratio: "16:9", mode: "pure-image", theme };
  const recipe = { ratio: "16:9", mode: "pure-image", styleIds: [style], layoutId: layout };
  // The body the studio's own form sends.
  const run = await generateWork(srv.url, token, {
    mode: "single", modelRef: "fake:fake-image", resolution: "2k", count: 2, input, recipe, refs: [refPath], galleryRefs: [],
  });
  assert.equal(run.status, "done", JSON.stringify(run));
  assert.equal(run.images.length, 2);

  const { ctx, page, errors } = await remixFromDetail(run.id);
  await page.waitForFunction(() => document.querySelectorAll("#st-refs .ref-item").length > 0);
  assert.deepEqual(await form(page), {
    theme, mode: "pure-image", count: "2", ratio: "16:9", resolution: "2k", style, layout, refs: 1, seriesCards: 0, seriesGo: 0,
  });
  await page.screenshot({ path: path.join(artifactsDir(), "remix-single.png") });
  assert.deepEqual(errors, []);
  await ctx.close();
});

test("同款再画 of a series brings back its cards and topic in the series planner, with one generate button", async () => {
  const topic = "新手手冲咖啡的三个步骤";
  const cards = ["把咖啡豆磨成砂糖粗细", "少量热水闷蒸 30 秒", "画圈注水到 250 毫升"];
  const run = await generateWork(srv.url, token, {
    mode: "series", modelRef: "fake:fake-image", resolution: "1k", quality: "standard", title: topic, originalRequest: topic,
    items: cards.map((theme) => ({ theme, text: "", layout: "", style, color: "", tone: "", ratio: "3:4", mode: "graphic-text" })),
    recipe: { styleIds: [style], ratio: "3:4", mode: "graphic-text" },
  });
  assert.equal(run.status, "done", JSON.stringify(run));

  const { ctx, page, errors } = await remixFromDetail(run.id);
  await page.waitForSelector("#sr-cards .sr-card");
  const got = await form(page);
  assert.equal(got.seriesCards, 3);
  assert.equal(got.seriesGo, 1);
  assert.equal(got.mode, "graphic-text");
  assert.equal(got.ratio, "3:4");
  assert.equal(got.style, style);
  assert.equal(await page.inputValue("#sr-topic"), topic);
  assert.equal(await page.inputValue("#sr-count"), "3");
  assert.deepEqual(await page.$$eval("#sr-cards .sr-theme", (ts) => ts.map((t) => t.value)), cards);
  assert.deepEqual(errors, []);
  await ctx.close();
});
