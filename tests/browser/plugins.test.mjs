// The plugins view against the real workbench: built-in module switches hide their pages, a
// community plugin from the plugins folder is switched on, and its page runs in a sandboxed frame
// that lists works through the host and is refused an action it holds no permission for.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { startWorkbench, stopWorkbench, openPage, waitView, apiCall, artifactsDir, pngBytes, json, frameAt } from "./harness.mjs";

let srv, token;

const PAGE = `<!doctype html><html><body style="font:14px sans-serif"><h3>演示插件页面</h3><p id="out">waiting</p><script>
  const out = document.getElementById("out");
  const replies = {};
  addEventListener("message", (ev) => {
    const d = ev.data || {};
    if (d.kind === "velmora-context") {
      let cookie = "";
      try { cookie = document.cookie; } catch (e) { cookie = "blocked"; }
      out.dataset.cookie = cookie;
      out.dataset.href = location.href;
      parent.postMessage({ kind: "velmora-plugin-call", callId: "works", action: "works.list" }, "*");
      parent.postMessage({ kind: "velmora-plugin-call", callId: "copy", action: "clipboard.copyText", args: { text: "x" } }, "*");
    }
    if (d.kind === "velmora-plugin-reply") {
      replies[d.callId] = d;
      out.dataset[d.callId] = JSON.stringify(d);
      if (replies.works && replies.copy) out.textContent = "作品 " + replies.works.result.total + " 个；复制：" + replies.copy.error;
    }
  });
</script></body></html>`;

// A page of several files, as a bundler writes it: a module script that imports another, a style
// sheet and an image, all by relative address.
const KIT_PAGE = `<!doctype html><html><head><meta charset="utf-8"><title>画册工具</title>
<link rel="stylesheet" href="./assets/style.css"></head>
<body><h3 class="kit-title">画册工具</h3><img id="logo" src="assets/logo.png" alt="logo" width="64" height="64"><p id="out">waiting</p>
<script type="module" crossorigin src="./assets/app.js"></script></body></html>`;
const KIT_APP = `import { label } from "./label.js";
const out = document.getElementById("out");
const logo = document.getElementById("logo");
const shown = () => logo.complete && logo.naturalWidth > 0;
const paint = (extra) => {
  out.dataset.color = getComputedStyle(document.querySelector(".kit-title")).color;
  out.dataset.logo = String(logo.naturalWidth);
  out.textContent = label + (extra || "");
};
if (shown()) paint(); else logo.addEventListener("load", () => paint());
addEventListener("message", (ev) => {
  const d = ev.data || {};
  if (d.kind === "velmora-context") out.dataset.context = JSON.stringify(d.context);
  if (d.kind === "velmora-context") parent.postMessage({ kind: "velmora-plugin-call", callId: "sum", action: "resources.summary" }, "*");
  if (d.kind === "velmora-plugin-reply" && d.callId === "sum") { out.dataset.sum = String(d.ok); if (shown()) paint("，宿主已应答"); }
});
`;

function writeKit(home) {
  const dir = path.join(home, "data", "plugins", "atlas-kit");
  fs.mkdirSync(path.join(dir, "dist", "assets"), { recursive: true });
  fs.writeFileSync(path.join(dir, "dist", "index.html"), KIT_PAGE);
  fs.writeFileSync(path.join(dir, "dist", "assets", "app.js"), KIT_APP);
  fs.writeFileSync(path.join(dir, "dist", "assets", "label.js"), `export const label = "脚本已运行";\n`);
  fs.writeFileSync(path.join(dir, "dist", "assets", "style.css"), ".kit-title { color: rgb(200, 30, 60); }\n#logo { border: 2px solid rgb(200, 30, 60); }\n");
  fs.writeFileSync(path.join(dir, "dist", "assets", "logo.png"), pngBytes(64, 64));
  fs.writeFileSync(path.join(dir, "dist", "panel.html"), `<!doctype html><meta charset="utf-8"><link rel="stylesheet" href="assets/style.css">
<p class="kit-title" id="panel">waiting</p><script src="assets/panel.js"></script>`);
  fs.writeFileSync(path.join(dir, "dist", "assets", "panel.js"), `addEventListener("message", (ev) => {
  const d = ev.data || {};
  if (d.kind !== "velmora-context") return;
  const p = document.getElementById("panel");
  p.dataset.slot = d.context.slot;
  p.textContent = "画册面板：" + d.context.slot;
});
`);
  fs.writeFileSync(path.join(dir, "package.json"), JSON.stringify({
    name: "@kit/atlas-kit", version: "0.3.1", description: "多文件页面的插件", author: { name: "kit" },
    velmora: { id: "atlas-kit", name: "画册工具", api: "^1", permissions: ["resources:read"], page: { file: "dist/index.html", title: "画册工具" },
      panels: [{ slot: "home", file: "dist/panel.html", title: "画册速览" }, { slot: "work-detail", file: "dist/panel.html", title: "画册速览" },
        { slot: "create-footer", file: "dist/panel.html", title: "画册速览" }, { slot: "settings", file: "dist/panel.html", title: "画册设置" }],
      actions: [{ id: "kit-style", menu: "style", title: "用画册工具打开" }, { id: "kit-work", menu: "work", title: "送到画册" }] },
  }));
}

function writePlugin(home) {
  const dir = path.join(home, "data", "plugins", "demo");
  fs.mkdirSync(path.join(dir, "ui"), { recursive: true });
  fs.writeFileSync(path.join(dir, "ui", "index.html"), PAGE);
  fs.writeFileSync(path.join(dir, "package.json"), JSON.stringify({
    name: "demo", version: "1.0.0", description: "列出作品的演示插件",
    velmora: { id: "demo", name: "演示插件", permissions: ["works:read"], page: { file: "ui/index.html", title: "演示" } },
  }));
  const broken = path.join(home, "data", "plugins", "broken");
  fs.mkdirSync(broken, { recursive: true });
}

before(async () => {
  ({ srv, token } = await startWorkbench());
  writePlugin(srv.home);
  writeKit(srv.home);
});
after(stopWorkbench);

test("module switches and a community plugin page in a sandboxed frame", async () => {
  const { ctx, page, errors } = await openPage("/#plugins");
  await waitView(page, "plugins");
  await page.waitForSelector('#plugin-module-list [data-module-id="canvas"]');
  assert.equal(await page.locator('.nav-item[data-view="canvas"]').count(), 1);
  assert.match(await page.textContent('[data-module-id="canvas"]'), /参数与自由画布/);
  assert.match(await page.textContent('[data-plugin-id="broken"]'), /缺少 package\.json/);
  await page.screenshot({ path: path.join(artifactsDir(), "plugins-view.png"), fullPage: true });

  // Switching the canvas module off hides its page from the navigation.
  await page.locator("label[for=module-canvas]").click();
  await page.waitForFunction(() => !document.querySelector('.nav-item[data-view="canvas"]'));
  const list = await apiCall(srv.url, token, "GET", "/api/plugins");
  assert.equal(list.data.builtin.find((m) => m.id === "canvas").state, "off");

  // Switching the plugin on adds its page to the navigation.
  await page.locator("label[for=plugin-demo]").click();
  const entry = page.locator('.nav-item[data-view="plugin:demo:page"]');
  await entry.waitFor();
  await page.screenshot({ path: path.join(artifactsDir(), "plugins-enabled.png"), fullPage: true });
  await entry.click();
  await waitView(page, "plugin:demo:page");
  const frameEl = page.locator("iframe.plugin-frame");
  assert.equal(await frameEl.getAttribute("sandbox"), "allow-scripts");
  const src = await frameEl.getAttribute("src");
  assert.ok(!src.includes(token), "the frame address must not carry the main token");
  assert.match(src, /^\/files\/plugin\/demo\/~t\/pf_[0-9a-f]+\/ui\/index\.html$/);

  const frame = await frameAt(page, "/files/plugin/demo/");
  assert.ok(frame);
  await frame.waitForFunction(() => document.getElementById("out").textContent.startsWith("作品"), null, { timeout: 60000 });
  const data = await frame.evaluate(() => ({ ...document.getElementById("out").dataset }));
  const works = JSON.parse(data.works);
  assert.equal(works.ok, true);
  assert.equal(works.result.total, 0);
  assert.deepEqual(works.result.items, []);
  const copy = JSON.parse(data.copy);
  assert.equal(copy.ok, false);
  assert.equal(copy.error, "插件未声明权限：clipboard");
  assert.ok(!data.cookie.includes(token), "the sandboxed page must not read the token cookie");
  await page.screenshot({ path: path.join(artifactsDir(), "plugins-frame.png"), fullPage: true });

  // The frame's own token opens only its files: the API refuses it.
  const ft = src.split("/")[5];
  const res = await fetch(srv.url + "/api/works?t=" + ft);
  assert.equal(res.status, 403);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test("the plugins view in the dark scheme and a narrow window", async () => {
  await apiCall(srv.url, token, "PATCH", "/api/settings", { theme: "dark" });
  const { ctx, page, errors } = await openPage("/#plugins", { width: 390, height: 800, scheme: "dark" });
  await waitView(page, "plugins");
  await page.waitForFunction(() => document.documentElement.dataset.theme === "dark");
  await page.waitForSelector('#plugin-community-list [data-plugin-id="demo"]');
  assert.match(await page.textContent('[data-plugin-id="demo"] .plugin-perms'), /读取本地作品列表和图片/);
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  assert.ok(overflow <= 1, `the page scrolls sideways by ${overflow}px`);
  await page.screenshot({ path: path.join(artifactsDir(), "plugins-dark-narrow.png"), fullPage: true });
  assert.deepEqual(errors, []);
  await ctx.close();
});

test("a plugin page of several files loads its script, style and image in the sandboxed frame", async () => {
  const on = await apiCall(srv.url, token, "PATCH", "/api/plugins/community:atlas-kit", { enabled: true });
  assert.equal(on.status, 200, JSON.stringify(on.data));
  const { ctx, page, errors } = await openPage("/#plugin:atlas-kit:page");
  await waitView(page, "plugin:atlas-kit:page");
  const src = await page.locator("iframe.plugin-frame").getAttribute("src");
  assert.ok(!src.includes(token));
  const frame = await frameAt(page, "/files/plugin/atlas-kit/");
  await frame.waitForFunction(() => document.getElementById("out").textContent === "脚本已运行，宿主已应答", null, { timeout: 60000 });
  const data = await frame.evaluate(() => ({ ...document.getElementById("out").dataset, origin: String(self.origin) }));
  assert.equal(data.color, "rgb(200, 30, 60)", "the style sheet applies");
  assert.equal(data.logo, "64", "the image loads");
  assert.equal(data.sum, "true");
  assert.equal(data.origin, "null", "the page keeps its opaque origin");
  await page.screenshot({ path: path.join(artifactsDir(), "plugins-multifile.png"), fullPage: true });

  // The page's files need its token: without it, or with another plugin's, they are refused.
  const ft = src.split("/")[5];
  const demoTok = (await apiCall(srv.url, token, "GET", "/api/plugins")).data.community.find((c) => c.id === "demo")?.frameToken;
  assert.equal((await fetch(srv.url + "/files/plugin/atlas-kit/~t/" + ft + "/dist/assets/app.js")).status, 200);
  assert.equal((await fetch(srv.url + "/files/plugin/atlas-kit/dist/assets/app.js")).status, 403);
  if (demoTok) assert.equal((await fetch(srv.url + "/files/plugin/atlas-kit/~t/" + demoTok + "/dist/assets/app.js")).status, 403);
  assert.equal((await fetch(srv.url + "/api/plugins/atlas-kit/~t/" + ft + "/")).status, 403);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test("a plugin's panel shows in the slot it names and its menu item opens its page with the item", async () => {
  const { ctx, page, errors } = await openPage("/#home");
  await waitView(page, "home");
  const slot = page.locator('.plugin-slot[data-slot="home"] .plugin-panel[data-plugin-id="atlas-kit"]');
  await slot.waitFor();
  assert.equal((await slot.locator(".plugin-panel-title").textContent()).trim(), "画册速览");
  const panelSrc = await slot.locator("iframe").getAttribute("src");
  assert.match(panelSrc, /^\/files\/plugin\/atlas-kit\/~t\/pf_[0-9a-f]+\/dist\/panel\.html$/);
  assert.equal(await slot.locator("iframe").getAttribute("sandbox"), "allow-scripts");
  const panel = page.frameLocator('.plugin-slot[data-slot="home"] iframe').locator("#panel");
  await panel.filter({ hasText: "画册面板：home" }).waitFor();
  assert.equal(await panel.evaluate((n) => getComputedStyle(n).color), "rgb(200, 30, 60)");
  await slot.scrollIntoViewIfNeeded();
  await page.screenshot({ path: path.join(artifactsDir(), "plugins-home-panel.png"), fullPage: true });
  // The settings view shows its own slot's panel, not the home one.
  await page.evaluate(() => window.__velmora.go("settings"));
  await waitView(page, "settings");
  await page.frameLocator('.plugin-slot[data-slot="settings"] iframe').locator("#panel").filter({ hasText: "画册面板：settings" }).waitFor();
  assert.deepEqual(await page.$$eval(".plugin-panel-title", (ns) => ns.map((n) => n.textContent)), ["画册设置"]);

  // The style menu offers the plugin's item; it opens the plugin page with the style.
  await page.evaluate(() => window.__velmora.go("atlas"));
  await waitView(page, "atlas");
  const card = page.locator(".res-card").first();
  await card.waitFor();
  const code = (await card.locator(".res-meta code").textContent()).trim();
  await card.click();
  await page.locator("dialog.detail-dialog button", { hasText: "用画册工具打开" }).click();
  await waitView(page, "plugin:atlas-kit:page");
  const out = page.frameLocator("iframe.plugin-frame").locator("#out");
  await out.filter({ hasText: "脚本已运行，宿主已应答" }).waitFor();
  const context = JSON.parse(await out.getAttribute("data-context"));
  assert.equal(context.action, "kit-style");
  assert.equal(context.menu, "style");
  assert.equal(context.item.kind, "style");
  assert.equal(context.item.id, code);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test("the work detail and the studio mount their slots' panels; the work menu item carries the work", async () => {
  const run = { id: "run_kit1", title: "海边小屋", status: "done", model: "m", createdAt: "2026-12-01T10:00:00Z",
    images: [{ id: "img_kit1", idx: 0, status: "done", path: "/home/u/works/a.png" }] };
  const { ctx, page, errors } = await openPage("/#home", { setup: async (pg) => {
    await pg.route(/\/api\/works\/run_kit1$/, (route) => json(route, 200, run));
    await pg.route(/\/api\/works(\?.*)?$/, (route) => json(route, 200, { items: [run], total: 1 }));
  } });
  await waitView(page, "home");
  await page.evaluate(() => window.__velmora.go("works", { id: "run_kit1" }));
  await waitView(page, "works");
  const dlg = page.locator("dialog.wk-dialog");
  await dlg.locator('.plugin-slot[data-slot="work-detail"] .plugin-panel[data-plugin-id="atlas-kit"]').waitFor();
  await page.frameLocator('dialog.wk-dialog .plugin-slot iframe').locator("#panel").filter({ hasText: "画册面板：work-detail" }).waitFor();
  await page.screenshot({ path: path.join(artifactsDir(), "plugins-work-detail.png") });
  await dlg.locator('button[data-plugin-action="atlas-kit:kit-work"]').click();
  await waitView(page, "plugin:atlas-kit:page");
  const out = page.frameLocator("iframe.plugin-frame").locator("#out");
  await out.filter({ hasText: "脚本已运行" }).waitFor();
  const context = JSON.parse(await out.getAttribute("data-context"));
  assert.equal(context.action, "kit-work");
  assert.deepEqual(context.item, { kind: "work", id: "run_kit1", title: "海边小屋", status: "done", imageIds: ["img_kit1"] });
  assert.ok(!JSON.stringify(context).includes("/home/u/"), "a plugin is not told local paths");

  await page.evaluate(() => window.__velmora.go("create"));
  await waitView(page, "create");
  await page.locator('.plugin-slot[data-slot="create-footer"] .plugin-panel[data-plugin-id="atlas-kit"]').waitFor();
  await page.frameLocator('.plugin-slot[data-slot="create-footer"] iframe').locator("#panel").filter({ hasText: "画册面板：create-footer" }).waitFor();
  assert.deepEqual(errors, []);
  await ctx.close();
});
