// The inspirations view: a link served by a local fixture page is pasted and read (its picture
// and text shown), saved, moved into a new folder with the batch bar, opened and handed to the
// studio as a reference. Screenshots in light and dark theme and in a narrow window.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import path from "node:path";
import { startWorkbench, stopWorkbench, waitView, apiCall, watchErrors, artifactsDir, sleep, pngBytes as harnessPng } from "./harness.mjs";

let srv, browser, token, fixture, base;
const hits = [];

function png(w = 120, h = 90) {
  return harnessPng(w, h, (x, y) => [60 + Math.round((x / w) * 160), 90, 150 + Math.round((y / h) * 100)]);
}

const NOTE = `<!doctype html><html><head><title>雨夜霓虹 &amp; 橘猫</title>
<meta property="og:image" content="/cat.png"><meta name="author" content="街头摄影师">
<script>document.title = "not this"</script></head><body><nav><p>菜单 首页 关于</p></nav>
<p>A cinematic photo of an orange cat walking through a neon-lit street on a rainy night, reflections on the wet asphalt, 35mm lens</p>
</body></html>`;

before(async () => {
  fixture = http.createServer((req, res) => {
    hits.push(req.url);
    if (req.url === "/note") { res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" }); return res.end(NOTE); }
    if (req.url === "/cat.png") { res.writeHead(200, { "Content-Type": "image/png" }); return res.end(png()); }
    res.writeHead(404);
    res.end("not found");
  });
  await new Promise((r) => fixture.listen(0, "127.0.0.1", r));
  // The pasted link names a host, as real links do; the test build maps it to the fixture.
  base = `http://fixture.test:${fixture.address().port}`;
  ({ srv, browser, token } = await startWorkbench({
    env: { VELMORA_TEST_LOOPBACK_DOWNLOADS: "1", VELMORA_TEST_HOSTS: "fixture.test=127.0.0.1" },
  }));
});
after(async () => {
  await stopWorkbench();
  await new Promise((r) => fixture.close(r));
});

const shoot = (page, name) => page.screenshot({ path: path.join(artifactsDir(), name), fullPage: true });

test("paste a link, read its picture and text, save it and move it to a folder", async () => {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await ctx.newPage();
  const errors = watchErrors(page);
  await page.goto(srv.url + "/#inspirations");
  await waitView(page, "inspirations");
  await page.locator("#insp-empty").waitFor();
  // The default folders are there from the first visit.
  await page.locator('#insp-folders [data-folder="海报排版"]').waitFor();
  await shoot(page, "inspirations-empty.png");

  await page.fill("#insp-input", `${base}/note`);
  await page.click("#insp-read");
  await page.locator("#insp-preview-title").waitFor();
  assert.equal(await page.textContent("#insp-preview-title"), "雨夜霓虹 & 橘猫");
  assert.match(await page.textContent("#insp-preview-body"), /orange cat walking through a neon-lit street/);
  assert.ok(hits.includes("/note"), "the page was read by the workbench");
  await shoot(page, "inspirations-preview.png");

  await page.click("#insp-save");
  const card = page.locator("#insp-wall .insp-card").first();
  await card.waitFor();
  assert.match(await card.textContent(), /雨夜霓虹 & 橘猫/);
  // The picture was downloaded into the library and is shown from the local copy.
  const src = await card.locator("img").getAttribute("src");
  assert.match(src, /^\/files\/local\?p=/);
  await page.waitForFunction(() => {
    const img = document.querySelector("#insp-wall .insp-card img");
    return img && img.complete && img.naturalWidth > 0;
  });
  const list = (await apiCall(srv.url, token, "GET", "/api/inspirations?sync=0")).data;
  assert.equal(list.items.length, 1);
  const item = list.items[0];
  assert.equal(item.source, "web");
  assert.equal(item.sourceUrl, `${base}/note`);
  assert.equal(item.sourceAuthor, "街头摄影师");
  assert.match(item.imagePath, /library\/inspirations\/insp_/);

  // A new folder, then the batch bar moves the selected item into it.
  await page.click("#insp-new-folder");
  await page.fill("#insp-folder-name", "猫咪街拍");
  await page.keyboard.press("Enter");
  await page.locator('#insp-folders [data-folder="猫咪街拍"]').waitFor();
  await card.locator(".insp-select").check();
  await page.locator("#insp-batch").waitFor();
  assert.equal(await page.textContent("#insp-selected-count"), "已选 1 条");
  await shoot(page, "inspirations-selected.png");
  await page.selectOption("#insp-batch-folder", "猫咪街拍");
  await page.waitForFunction(() => document.querySelector('#insp-folders [data-folder="猫咪街拍"] .insp-folder-count')?.textContent === "1");
  assert.equal((await apiCall(srv.url, token, "GET", "/api/inspirations?sync=0")).data.items[0].folder, "猫咪街拍");

  await page.click('#insp-folders [data-folder="猫咪街拍"]');
  await page.waitForFunction(() => document.querySelectorAll("#insp-wall .insp-card").length === 1 &&
    document.querySelector('#insp-folders [data-folder="猫咪街拍"]').classList.contains("active"));
  await page.click('#insp-folders [data-folder="海报排版"]');
  await page.locator("#insp-empty").waitFor();
  await page.click('#insp-folders [data-folder="猫咪街拍"]');
  await page.locator("#insp-wall .insp-card").first().waitFor();
  await shoot(page, "inspirations-folder.png");

  // Detail: the source is a link (a web address), and "用作参考" opens the studio with it.
  await page.locator("#insp-wall .insp-open").first().click();
  await page.locator("#insp-d-title").waitFor();
  assert.equal(await page.getAttribute("#insp-d-source", "href"), `${base}/note`);
  assert.equal(await page.inputValue("#insp-d-folder"), "猫咪街拍");
  await shoot(page, "inspirations-detail.png");
  await page.click("#insp-d-use");
  await waitView(page, "create");
  await page.locator("#st-refs .ref-item img").waitFor();
  assert.match(await page.inputValue("#st-theme"), /orange cat/);
  await shoot(page, "inspirations-to-studio.png");

  assert.deepEqual(errors, []);
  await ctx.close();
});

test("a local or private link is refused with a clear message", async () => {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await ctx.newPage();
  await page.goto(srv.url + "/#inspirations");
  await waitView(page, "inspirations");
  await page.fill("#insp-input", `http://127.0.0.1:${fixture.address().port}/note`);
  await page.click("#insp-read");
  await page.getByText("出于安全限制，不支持抓取本机或局域网地址").first().waitFor();
  await ctx.close();
});

test("dark theme and a narrow window", async () => {
  await apiCall(srv.url, token, "PATCH", "/api/settings", { theme: "dark" });
  try {
    const ctx = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    const page = await ctx.newPage();
    const errors = watchErrors(page);
    await page.goto(srv.url + "/#inspirations");
    await waitView(page, "inspirations");
    await page.waitForFunction(() => document.documentElement.dataset.theme === "dark");
    await page.locator("#insp-wall .insp-card").first().waitFor();
    await sleep(200);
    await shoot(page, "inspirations-dark.png");
    await page.setViewportSize({ width: 420, height: 860 });
    await sleep(400);
    // The folder list moves above the wall; nothing is wider than the window.
    const overflow = await page.evaluate(() => document.querySelector("#main").scrollWidth - document.querySelector("#main").clientWidth);
    assert.ok(overflow <= 1, `horizontal overflow ${overflow}px`);
    await shoot(page, "inspirations-narrow.png");
    assert.deepEqual(errors, []);
    await ctx.close();
  } finally {
    await apiCall(srv.url, token, "PATCH", "/api/settings", { theme: "light" });
  }
});
