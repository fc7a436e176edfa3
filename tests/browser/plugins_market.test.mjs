// The plugin market against the real workbench: a market index on a local fake host whose plugin
// comes from a fake npm registry (metadata and a .tgz tarball), installed from the plugins view
// with its progress, then a newer version is published, the update check flags it and the plugin
// is updated from the view. Screenshots in light, dark and a narrow window.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import zlib from "node:zlib";
import path from "node:path";
import { startWorkbench, stopWorkbench, openPage, waitView, apiCall, artifactsDir } from "./harness.mjs";

// One ustar header + data blocks per file, two zero blocks at the end, gzip on top.
function tarGz(files) {
  const blocks = [];
  for (const [name, text] of Object.entries(files)) {
    const data = Buffer.from(text);
    const h = Buffer.alloc(512);
    h.write(name, 0, 100);
    h.write("0000644\0", 100);
    h.write("0000000\0", 108);
    h.write("0000000\0", 116);
    h.write(data.length.toString(8).padStart(11, "0") + "\0", 124);
    h.write(Math.floor(Date.now() / 1000).toString(8).padStart(11, "0") + "\0", 136);
    h.write("        ", 148);
    h.write("0", 156);
    h.write("ustar\0", 257);
    h.write("00", 263);
    let sum = 0;
    for (const b of h) sum += b;
    h.write(sum.toString(8).padStart(6, "0") + "\0 ", 148);
    blocks.push(h, data, Buffer.alloc((512 - (data.length % 512)) % 512));
  }
  blocks.push(Buffer.alloc(1024));
  return zlib.gzipSync(Buffer.concat(blocks));
}

const ICON = `<svg xmlns="http://www.w3.org/2000/svg" width="36" height="36"><rect width="36" height="36" rx="8" fill="#4f7cff"/><text x="18" y="24" font-size="16" text-anchor="middle" fill="#fff">M</text></svg>`;

function pluginPackage(version) {
  return tarGz({
    "package/package.json": JSON.stringify({
      name: "market-demo", version, description: "从插件市场安装的演示插件",
      velmora: { id: "market-demo", name: "市场演示插件", page: { file: "index.html", title: "市场演示" } },
    }),
    "package/index.html": `<!doctype html><p>market demo ${version}</p>`,
  });
}

// The npm registry and the market index on one local server; publish() adds a version. A package
// download waits for `gate` (open unless a test holds it), so that the view's progress is seen.
function startFakes() {
  const seen = [];
  const fakes = { gate: Promise.resolve() };
  const versions = new Map();
  let latest = "";
  const server = http.createServer((req, res) => {
    seen.push(req.url);
    const base = `http://127.0.0.1:${server.address().port}`;
    const json = (status, obj) => { res.writeHead(status, { "Content-Type": "application/json" }); res.end(JSON.stringify(obj)); };
    if (req.url === "/market/index.json") {
      return json(200, { format: 1, title: { zh: "本机测试插件市场" }, metadata: { categories: { tools: { title: { zh: "工具" } } } },
        plugins: [{ name: "market-demo", title: { zh: "市场演示插件" }, description: { zh: "打开一个演示页面的小插件" }, icon: "icons/demo.svg",
          author: "测试作者", metadata: { categories: ["tools"], labels: ["official"], sortKeys: { featured: 1 } },
          versions: [{ version: latest, publishTimestamp: 1766700000, source: { type: "npm", registry: `${base}/npm` } }] }] });
    }
    if (req.url === "/market/icons/demo.svg") { res.writeHead(200, { "Content-Type": "image/svg+xml" }); return res.end(ICON); }
    const meta = /^\/npm\/market-demo\/([^/]+)$/.exec(req.url);
    if (meta) {
      const v = meta[1] === "latest" ? latest : meta[1];
      if (!versions.has(v)) return json(404, { error: "not found" });
      return json(200, { name: "market-demo", version: v, dist: { tarball: `${base}/npm/-/market-demo-${v}.tgz` } });
    }
    const tgz = /^\/npm\/-\/market-demo-(.+)\.tgz$/.exec(req.url);
    if (tgz && versions.has(tgz[1])) {
      return fakes.gate.then(() => { res.writeHead(200, { "Content-Type": "application/octet-stream" }); res.end(versions.get(tgz[1])); });
    }
    json(404, { error: "not found" });
  });
  const publish = (v) => { versions.set(v, pluginPackage(v)); latest = v; };
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(Object.assign(fakes, {
    server, seen, publish, url: `http://127.0.0.1:${server.address().port}`,
  }))));
}

let fakes, srv, token;

before(async () => {
  fakes = await startFakes();
  fakes.publish("1.0.0");
  // Test builds admit the fake market on 127.0.0.1 for its icon, too.
  ({ srv, token } = await startWorkbench({ env: { VELMORA_TEST_LOOPBACK_DOWNLOADS: "1" }, settings: {
    pluginMarkets: [{ id: "local-test", name: "本机测试插件市场", url: `${fakes.url}/market/index.json`, enabled: true }],
  } }));
});
after(async () => {
  await stopWorkbench();
  if (fakes) fakes.server.close();
});

test("install a plugin from the market, then update it", async () => {
  const { ctx, page, errors, toasts } = await openPage("/#plugins");
  await waitView(page, "plugins");
  const row = page.locator('#plugin-market-list [data-plugin-market="market-demo"]');
  await row.waitFor();
  assert.match(await row.textContent(), /市场演示插件/);
  assert.match(await row.textContent(), /v1\.0\.0/);
  await page.waitForFunction(() => {
    const img = document.querySelector('[data-plugin-market="market-demo"] img.plugin-market-icon');
    return img && img.complete && img.naturalWidth > 0;
  });
  await page.locator("#plugins-market").screenshot({ path: path.join(artifactsDir(), "plugins-market.png") });

  let release;
  fakes.gate = new Promise((r) => { release = r; });
  try {
    await row.locator("button[data-plugin-market-install]").click();
    await page.waitForSelector('#plugins-market progress.gm-progress', { timeout: 60000 });
    await page.locator("#plugins-market").screenshot({ path: path.join(artifactsDir(), "plugins-market-installing.png") });
  } finally {
    release();
    fakes.gate = Promise.resolve();
  }
  await page.waitForSelector('#plugin-community-list [data-plugin-id="market-demo"]', { timeout: 60000 });
  await page.waitForFunction(() => /重新安装/.test(document.querySelector('[data-plugin-market="market-demo"] button')?.textContent || ""));
  const list = await apiCall(srv.url, token, "GET", "/api/plugins");
  const installed = list.data.community.find((c) => c.id === "market-demo");
  assert.equal(installed.version, "1.0.0");
  assert.equal(installed.enabled, true);
  assert.equal(installed.install.type, "market");
  assert.equal(installed.install.marketSource, "local-test");
  assert.ok(fakes.seen.some((u) => u === "/npm/market-demo/1.0.0"), "the registry metadata was read");
  // The plugin is on: its page is in the navigation.
  await page.locator('.nav-item[data-view="plugin:market-demo:page"]').waitFor();

  // A newer version appears; the check flags it and the plugin is updated from the view.
  fakes.publish("1.1.0");
  await page.locator("#plugin-check-updates").click();
  const upd = page.locator('#plugin-update-list [data-update-id="market-demo"][data-status="update"]');
  await upd.waitFor({ timeout: 30000 });
  assert.match(await upd.textContent(), /v1\.0\.0 → v1\.1\.0/);
  assert.equal(await page.locator("#plugin-update-all").isVisible(), true);
  await page.locator("#plugins-updates").screenshot({ path: path.join(artifactsDir(), "plugins-updates.png") });
  await upd.locator("button[data-plugin-update]").click();
  await page.waitForSelector('#plugin-update-list [data-update-id="market-demo"][data-status="current"]', { timeout: 30000 });
  const after = await apiCall(srv.url, token, "GET", "/api/plugins");
  const updated = after.data.community.find((c) => c.id === "market-demo");
  assert.equal(updated.version, "1.1.0");
  assert.equal(updated.enabled, true);
  assert.equal(updated.install.updatedFrom, "1.0.0");
  assert.equal(updated.install.updatedTo, "1.1.0");
  await page.waitForFunction(() => /v1\.1\.0/.test(document.querySelector('#plugin-community-list [data-plugin-id="market-demo"]')?.textContent || ""));
  assert.equal(await page.locator("#plugin-update-all").isVisible(), false);
  await page.screenshot({ path: path.join(artifactsDir(), "plugins-market-updated.png"), fullPage: true });
  assert.deepEqual(errors, []);
  assert.deepEqual(toasts, []);
  await ctx.close();
});

test("the market in the dark scheme and a narrow window", async () => {
  await apiCall(srv.url, token, "PATCH", "/api/settings", { theme: "dark" });
  const { ctx, page, errors } = await openPage("/#plugins", { width: 390, height: 800, scheme: "dark" });
  await waitView(page, "plugins");
  await page.waitForFunction(() => document.documentElement.dataset.theme === "dark");
  await page.locator('#plugin-market-list [data-plugin-market="market-demo"]').waitFor();
  await page.locator('#plugin-update-list [data-update-id="market-demo"]').waitFor();
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  assert.ok(overflow <= 1, `the page scrolls sideways by ${overflow}px`);
  await page.locator("#plugins-updates").scrollIntoViewIfNeeded();
  await page.screenshot({ path: path.join(artifactsDir(), "plugins-market-dark-narrow.png"), fullPage: true });
  await page.locator("#plugins-market").screenshot({ path: path.join(artifactsDir(), "plugins-market-dark-narrow-market.png") });
  assert.deepEqual(errors, []);
  await ctx.close();
});

test("the submission dialog from the palette", async () => {
  const { ctx, page, errors } = await openPage("/#home", { width: 390, height: 800, scheme: "dark" });
  await waitView(page, "home");
  await page.keyboard.press("Control+K");
  await page.locator("dialog#palette").waitFor();
  await page.keyboard.type("提交插件");
  await page.locator("#palette-list .palette-label", { hasText: /^提交插件$/ }).click();
  const dialog = page.locator("dialog.dialog:has(#sub-form)");
  await dialog.waitFor();
  // Links inside this machine are never read for a submission.
  await page.fill("#sub-repo", `${fakes.url}/market/index.json`);
  await page.click("#sub-inspect");
  await page.waitForFunction(() => /无法读取该链接内容/.test(document.getElementById("sub-status").textContent));
  await page.fill("#sub-repo", "bad address");
  await page.click("#sub-inspect");
  await page.waitForFunction(() => /请输入有效的 http\(s\) 仓库地址/.test(document.getElementById("sub-status").textContent));
  await dialog.screenshot({ path: path.join(artifactsDir(), "plugins-submit-dialog.png") });
  await page.click("#sub-tab-mine");
  await page.waitForFunction(() => /登录后可查看/.test(document.getElementById("sub-mine").textContent));
  const res = await apiCall(srv.url, token, "POST", "/api/extensions/submissions", { name: "x" });
  assert.equal(res.status, 401);
  assert.deepEqual(errors, []);
  await ctx.close();
});
