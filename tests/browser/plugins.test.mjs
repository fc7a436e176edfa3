// The plugins view against the real workbench: built-in module switches hide their pages, a
// community plugin from the plugins folder is switched on, and its page runs in a sandboxed frame
// that lists works through the host and is refused an action it holds no permission for.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { startWorkbench, stopWorkbench, openPage, waitView, apiCall, artifactsDir } from "./harness.mjs";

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
  assert.match(src, /\?t=pf_[0-9a-f]+$/);

  const frame = page.frames().find((f) => f.url().includes("/files/plugin/demo/"));
  assert.ok(frame);
  await frame.waitForFunction(() => document.getElementById("out").textContent.startsWith("作品"), null, { timeout: 15000 });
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
  const ft = new URL(src, srv.url).searchParams.get("t");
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
