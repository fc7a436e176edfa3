// The quick-generate window: default recipe, theme from the address, keys, and the request it
// sends to POST /api/generate (confirmation included).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startWorkbench, stopWorkbench, watchErrors, json } from "./harness.mjs";

let srv, browser, token;

before(async () => { ({ srv, browser, token } = await startWorkbench()); });
after(stopWorkbench);

test("the quick window generates with the default recipe and asks before a costly run", async () => {
  const ctx = await browser.newContext({ viewport: { width: 560, height: 420 } });
  const page = await ctx.newPage();
  const errors = watchErrors(page);
  const generated = [];
  const hidden = [];
  await page.route(/\/api\/mine\/recipes$/, (route) => json(route, 501, { error: "该功能尚未实现", code: "not_implemented" }));
  await page.route(/\/api\/models$/, (route) => json(route, 501, { error: "该功能尚未实现", code: "not_implemented" }));
  await page.route(/\/api\/quote$/, (route) => json(route, 200, { totalCents: 80 }));
  await page.route(/\/api\/quick\/hide$/, (route) => { hidden.push(route.request().headers()["x-velmora-token"]); return json(route, 200, { ok: true }); });
  await page.route(/\/api\/generate$/, (route) => {
    const body = JSON.parse(route.request().postData());
    generated.push(body);
    if (!body.confirmed) return json(route, 200, { needConfirm: true, estimateCents: 480 });
    return json(route, 200, { run: { id: "run_1", status: "queued" }, images: [{ id: "img_1", status: "queued" }] });
  });
  const theme = "一只在雨中撑伞的小狐狸，站在石板路上，远处是亮着灯的书店和咖啡馆";
  await page.goto(srv.url + "/quick.html?theme=" + encodeURIComponent(theme));
  await page.waitForSelector("body.ready");
  assert.equal(await page.textContent("#q-recipe"), "默认画风");
  assert.equal(await page.inputValue("#q-theme"), theme);
  assert.equal(await page.inputValue("#q-model"), "site:gpt-image-2.6");
  await page.waitForFunction(() => document.getElementById("q-price").textContent === "¥0.80");

  await page.focus("#q-theme");
  await page.keyboard.press("Enter");
  await page.getByRole("button", { name: "确认生成" }).click();
  await page.getByText("排队中…").waitFor();
  assert.equal(generated.length, 2);
  const [first, second] = generated;
  assert.deepEqual(first, {
    mode: "quick", title: Array.from(theme).slice(0, 28).join(""), modelRef: "site:gpt-image-2.6", resolution: "1k", count: 1,
    confirmed: false,
    input: { style: "FA-002", style2: "", layout: "", color: "", tone: "", ratio: "3:4", mode: "graphic-text", theme },
    recipe: { id: "", name: "默认画风", styles: ["FA-002"], ratio: "3:4", mode: "graphic-text" },
  });
  assert.equal(second.confirmed, true);

  // Answered by the route above, after it has noted the request.
  const hid = page.waitForResponse(/\/api\/quick\/hide$/);
  await page.keyboard.press("Escape");
  await hid;
  assert.deepEqual(hidden, [token]);
  assert.deepEqual(errors, []);
  await ctx.close();
});
