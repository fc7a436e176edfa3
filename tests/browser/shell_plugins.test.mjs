// Plugin frames: sandboxed frames, the context message, calls accepted only from the plugin's
// own frame window, and replies.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startWorkbench, stopWorkbench, waitView, json, frameAt } from "./harness.mjs";

let srv, browser, token;

before(async () => { ({ srv, browser, token } = await startWorkbench()); });
after(stopWorkbench);

const PAGE = `<!doctype html><html><body><p id="out">waiting</p><script>
  const out = document.getElementById("out");
  addEventListener("message", (ev) => {
    const d = ev.data || {};
    if (d.kind === "velmora-context") {
      out.dataset.context = JSON.stringify(d.context);
      parent.postMessage({ kind: "velmora-plugin-call", callId: "c1", action: "resources.summary", args: { n: 1 } }, "*");
      parent.postMessage({ kind: "velmora-plugin-call", callId: "c2", action: "boom" }, "*");
    }
    if (d.kind === "velmora-plugin-reply") {
      out.dataset[d.callId] = JSON.stringify(d);
      out.textContent = "replied";
    }
  });
</script></body></html>`;

test("a plugin page runs sandboxed and its calls go through the plugin call route", async () => {
  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  const calls = [];
  await page.route(/\/api\/plugins$/, (route) => json(route, 200, {
    builtin: [], knownPermissions: {},
    community: [{ id: "demo", kind: "velmora", name: "演示插件", enabled: true, page: { file: "ui/index.html", title: "演示" }, permissions: ["resources:read"], frameToken: "pf_demo" }],
  }));
  await page.route(/\/files\/plugin\/demo\/~t\/pf_demo\/ui\/index\.html/, (route) => route.fulfill({ status: 200, contentType: "text/html", body: PAGE }));
  await page.route(/\/api\/plugins\/[^/]+\/call$/, (route) => {
    const id = new URL(route.request().url()).pathname.split("/")[3];
    const body = JSON.parse(route.request().postData());
    calls.push({ id, body, token: route.request().headers()["x-velmora-token"] });
    if (body.action === "boom") return json(route, 400, { error: "动作不被允许", code: "permission_denied" });
    return json(route, 200, { counts: { styles: 3 } });
  });
  await page.goto(srv.url + "/#home");
  await waitView(page, "home");
  const entry = page.locator('.nav-item[data-view="plugin:demo:page"]');
  await entry.waitFor();
  assert.equal((await entry.textContent()).trim().endsWith("演示"), true);
  await entry.click();
  await waitView(page, "plugin:demo:page");

  const frameEl = page.locator("iframe.plugin-frame");
  assert.equal(await frameEl.getAttribute("sandbox"), "allow-scripts");
  const src = await frameEl.getAttribute("src");
  // The frame carries the plugin's own token, never the main one.
  assert.equal(src, `/files/plugin/demo/~t/pf_demo/ui/index.html`);

  const frame = await frameAt(page, "/files/plugin/demo/");
  await frame.waitForFunction(() => document.getElementById("out").textContent === "replied");
  await frame.waitForFunction(() => document.getElementById("out").dataset.c2);
  const data = await frame.evaluate(() => ({ ...document.getElementById("out").dataset }));
  assert.equal(JSON.parse(data.context).view, "plugin:demo:page");
  assert.deepEqual(JSON.parse(data.c1), { kind: "velmora-plugin-reply", callId: "c1", ok: true, result: { counts: { styles: 3 } } });
  assert.deepEqual(JSON.parse(data.c2), { kind: "velmora-plugin-reply", callId: "c2", ok: false, error: "动作不被允许" });
  assert.deepEqual(calls.map((c) => [c.id, c.body.action, c.token]), [["demo", "resources.summary", token], ["demo", "boom", token]]);
  assert.deepEqual(calls[0].body.args, { n: 1 });

  // The same message from any other window is ignored.
  await page.evaluate(() => window.postMessage({ kind: "velmora-plugin-call", callId: "x", action: "resources.summary" }, "*"));
  const other = await ctx.newPage();
  await other.goto(srv.url + "/img/logo.svg");
  await page.evaluate(() => new Promise((resolve) => {
    const f = document.createElement("iframe");
    // The frame's message is posted while it loads, so it is handled before its load event.
    f.addEventListener("load", () => resolve());
    f.srcdoc = "<script>parent.postMessage({kind:'velmora-plugin-call',callId:'y',action:'resources.summary'},'*')<\/script>";
    document.body.appendChild(f);
  }));
  // A call of the plugin's own frame after those goes through; whatever was let in before it
  // would have reached the route first.
  await frame.evaluate(() => parent.postMessage({ kind: "velmora-plugin-call", callId: "c3", action: "resources.summary", args: { n: 3 } }, "*"));
  await frame.waitForFunction(() => document.getElementById("out").dataset.c3);
  assert.equal(calls.length, 3, "no call for messages from windows that are not plugin frames");
  assert.deepEqual(calls[2].body.args, { n: 3 });
  await ctx.close();
});

test("DSH views: missing, unsupported and supported plugins", async () => {
  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  await page.route(/\/api\/plugins$/, (route) => json(route, 200, {
    builtin: [], knownPermissions: {},
    community: [
      { id: "okdsh", kind: "dsh", name: "画册", enabled: true, page: { file: "client.js", title: "画册" }, dsh: { compat: "partial", compatReasons: ["缺少会话"] } },
      { id: "baddsh", kind: "dsh", name: "大引擎", enabled: true, page: { file: "client.js", title: "大引擎" }, dsh: { compat: "unsupported", compatReasons: ["需要工作区"] } },
    ],
  }));
  await page.goto(srv.url + "/#home");
  await waitView(page, "home");
  const entries = await page.$$eval("#nav-list .nav-item", (as) => as.map((a) => a.dataset.view));
  assert.ok(entries.includes("dsh:okdsh"));
  assert.ok(!entries.includes("dsh:baddsh"), "an unsupported DSH plugin has no entry");

  await page.evaluate(() => window.__velmora.go("dsh:okdsh"));
  await waitView(page, "dsh:okdsh");
  assert.equal(await page.getAttribute("iframe.plugin-frame", "src"), "/dsh-host.html?plugin=okdsh");
  await page.getByText("部分兼容").waitFor();

  await page.evaluate(() => window.__velmora.go("dsh:baddsh"));
  await waitView(page, "dsh:baddsh");
  await page.getByText("「大引擎」需要完整 DSH 运行时").waitFor();
  await page.getByText("需要工作区").waitFor();

  await page.evaluate(() => window.__velmora.go("dsh:gone"));
  await waitView(page, "dsh:gone");
  await page.getByText("该 DSH 插件未启用或不存在。请先在侧栏「插件」中启用。").waitFor();
  await ctx.close();
});
