// A DSH plugin in the real workbench: its host entry runs in the Node.js sidecar and registers a
// route; its client entry runs in the DSH client host page, renders a panel with React and calls
// that route through the emulated client API.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { startWorkbench, stopWorkbench, openPage, waitView, apiCall, artifactsDir } from "./harness.mjs";

let srv, token;

const HOST = `
export function apply(ctx, config) {
  ctx.connection.fetch.register({
    path: "/demo-dsh/greet",
    methods: ["POST"],
    fetch: async (req) => {
      const body = await req.json();
      return Response.json({ type: "server-response", result: { text: config.greeting + "，" + body.payload.name, from: "sidecar" } });
    },
  });
}
`;

const CLIENT = `
window.__ModuleLoader__.load({
  id: "demo-dsh-client",
  factory(require) {
    const React = require("react");
    const { jsx, jsxs } = require("react/jsx-runtime");
    function Panel(props) {
      const [text, setText] = React.useState("尚未调用");
      const call = async () => {
        try {
          const r = await props.ctx.connection.rpc.call("/demo-dsh", "greet", { name: "访客" });
          setText(r.text + "（" + r.from + "）");
        } catch (e) { setText("失败：" + e.message); }
      };
      return jsxs("section", { className: "notice-card", children: [
        jsx("h2", { children: props.t("title") }),
        jsx("p", { id: "dsh-out", children: text }),
        jsx("button", { type: "button", className: "btn btn-primary", id: "dsh-call", onClick: call, children: props.t("call") }),
      ] });
    }
    return {
      default(ctx) {
        ctx.locale.register("demo", { zh: { title: "演示面板", call: "调用宿主路由" }, en: { title: "Demo panel" } });
        const t = ctx.locale.bind("demo");
        ctx.slots.register({ name: "sidebar.panellist", label: () => "演示面板" });
        ctx.slots.register({ name: "main", key: "main", inject: () => ({ ctx, t }) }, Panel);
      },
    };
  },
});
`;

function writePlugin(home) {
  const dir = path.join(home, "data", "plugins", "demo-dsh");
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, "package.json"), JSON.stringify({
    name: "demo-dsh", version: "0.3.0", description: "演示 DSH 插件",
    exports: { ".": "./host.mjs", "./client": "./client.js" },
    dsh: { bundle: { patch: "./patch.yaml" } },
  }));
  fs.writeFileSync(path.join(dir, "host.mjs"), HOST);
  fs.writeFileSync(path.join(dir, "client.js"), CLIENT);
  fs.writeFileSync(path.join(dir, "patch.yaml"), "- id: demo\n  config:\n    greeting: 你好\n");
}

before(async () => {
  ({ srv, token } = await startWorkbench());
  writePlugin(srv.home);
});
after(stopWorkbench);

test("the DSH client host page without a plugin says what is missing", async () => {
  const { ctx, page, errors } = await openPage("/dsh-host.html");
  await page.waitForSelector("text=缺少插件标识");
  assert.match(await page.textContent("#dsh-root"), /URL 缺少 \?plugin=<id> 参数。/);
  assert.equal(await page.title(), "DSH 插件容器 · Velmora");
  assert.deepEqual(errors, []);
  await ctx.close();
});

test("an enabled DSH plugin renders its panel, which calls its own sidecar route", async () => {
  const refused = await apiCall(srv.url, token, "PATCH", "/api/plugins/community:demo-dsh", { enabled: true });
  assert.equal(refused.status, 409, JSON.stringify(refused.data));
  const on = await apiCall(srv.url, token, "PATCH", "/api/plugins/community:demo-dsh", { enabled: true, confirmed: true });
  assert.equal(on.status, 200, JSON.stringify(on.data));
  assert.equal(on.data.dshStatus.running, true, JSON.stringify(on.data.dshStatus));
  const status = await apiCall(srv.url, token, "GET", "/api/plugins/dsh/status");
  assert.deepEqual(status.data.exactRoutes, ["/demo-dsh/greet"]);

  const zh = { context: { locale: "zh-CN" } };
  const runs = [
    ["dsh-view", zh, "演示面板", "调用宿主路由"],
    ["dsh-view-dark", { ...zh, scheme: "dark" }, "演示面板", "调用宿主路由"],
    // An English browser: the English dictionary lacks "call", so the key itself shows, although
    // the Chinese one has it.
    ["dsh-view-narrow-en", { width: 420, height: 800, context: { locale: "en-US" } }, "Demo panel", "call"],
  ];
  for (const [name, opts, heading, button] of runs) {
    const theme = opts.scheme || "light";
    await apiCall(srv.url, token, "PATCH", "/api/settings", { theme });
    const { ctx, page, errors } = await openPage("/#dsh:demo-dsh", opts);
    await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
    await waitView(page, "dsh:demo-dsh");
    const frame = page.frameLocator("iframe.plugin-frame");
    await frame.locator("#dsh-call").waitFor({ timeout: 60000 });
    // The panel's label reached the view's title through the page's message.
    await page.waitForFunction(() => document.querySelector(".view-title")?.textContent === "演示面板");
    assert.match(await page.textContent(".view-head"), /DSH 兼容插件/);
    assert.equal(await frame.locator("h2").textContent(), heading);
    assert.equal(await frame.locator("#dsh-call").textContent(), button);
    await frame.locator("#dsh-call").click();
    await frame.locator("#dsh-out", { hasText: "你好，访客（sidecar）" }).waitFor({ timeout: 60000 });
    // The panel follows the workbench's theme.
    const bg = await frame.locator("body").evaluate((b) => getComputedStyle(b).backgroundColor);
    const [r] = bg.match(/\d+/g).map(Number);
    assert.ok(theme === "dark" ? r < 80 : r > 200, theme + " " + bg);
    await page.screenshot({ path: path.join(artifactsDir(), name + ".png"), fullPage: true });
    assert.deepEqual(errors, []);
    await ctx.close();
  }

  // Without the token the route is refused; switched off, the sidecar lets it go.
  const bare = await fetch(srv.url + "/demo-dsh/greet", { method: "POST", body: "{}" });
  assert.equal(bare.status, 403);
  const off = await apiCall(srv.url, token, "PATCH", "/api/plugins/community:demo-dsh", { enabled: false });
  assert.equal(off.status, 200);
  assert.equal(off.data.dshStatus.running, false);
});

test("a client entry that asks for a module the page does not carry ends in the initialisation card", async () => {
  const dir = path.join(srv.home, "data", "plugins", "demo-dsh");
  fs.writeFileSync(path.join(dir, "client.js"), `window.__ModuleLoader__.load({ factory(require) { require("lodash"); return {}; } });`);
  // Other code than the user confirmed: asked again, and its script is not served meanwhile.
  const asked = await apiCall(srv.url, token, "PATCH", "/api/plugins/community:demo-dsh", { enabled: true });
  assert.equal(asked.status, 409, JSON.stringify(asked.data));
  const script = await fetch(srv.url + "/files/dsh-client/demo-dsh?t=" + token);
  assert.equal(script.status, 403);
  const on = await apiCall(srv.url, token, "PATCH", "/api/plugins/community:demo-dsh", { enabled: true, confirmed: true });
  assert.equal(on.status, 200, JSON.stringify(on.data));
  const { ctx, page } = await openPage("/dsh-host.html?plugin=demo-dsh", { scheme: "dark" });
  await page.waitForSelector("text=DSH 插件初始化失败");
  assert.match(await page.textContent("#dsh-root"), /DSH 兼容容器暂未提供前端模块：lodash/);
  await page.screenshot({ path: path.join(artifactsDir(), "dsh-host-error-dark.png"), fullPage: true });
  await ctx.close();
  fs.writeFileSync(path.join(dir, "client.js"), CLIENT);
});

test("installing a DSH plugin with the install dialog asks before its code runs", async () => {
  const work = path.join(srv.home, "work", "dlg-dsh");
  fs.mkdirSync(work, { recursive: true });
  fs.writeFileSync(path.join(work, "package.json"), JSON.stringify({
    name: "dlg-dsh", version: "1.0.0", description: "从安装对话框安装的 DSH 插件",
    exports: { ".": "./host.mjs" }, dsh: { bundle: { patch: "./patch.yaml" } },
  }));
  fs.writeFileSync(path.join(work, "host.mjs"), HOST.replaceAll("/demo-dsh/greet", "/dlg-dsh/greet"));
  fs.writeFileSync(path.join(work, "patch.yaml"), "- id: dlg\n  config:\n    greeting: 你好\n");
  const running = async () => (await apiCall(srv.url, token, "GET", "/api/plugins/dsh/status")).data.plugins.map((p) => p.id);

  const { ctx, page, errors } = await openPage("/#plugins");
  await waitView(page, "plugins");
  const install = async () => {
    await page.click("#plugin-install-open");
    await page.fill("#plugin-install-source", work);
    assert.equal(await page.isChecked("#plugin-install-enable"), true);
    await page.click('.dialog:not(.dsh-confirm) .btn-primary');
    await page.locator(".dialog.dsh-confirm").waitFor();
  };

  // Cancelled: installed, off, nothing of it runs.
  await install();
  assert.match(await page.textContent(".dialog.dsh-confirm"), /代码会在本机运行/);
  await page.screenshot({ path: path.join(artifactsDir(), "dsh-install-confirm.png"), fullPage: true });
  await page.click('.dialog.dsh-confirm button:has-text("取消")');
  await page.locator('[data-plugin-id="dlg-dsh"]').waitFor();
  assert.equal(await page.isChecked("#plugin-dlg-dsh"), false);
  assert.ok(!(await running()).includes("dlg-dsh"));

  // Confirmed: switched on and loaded by the sidecar.
  await install();
  await page.click('.dialog.dsh-confirm button:has-text("信任并启用")');
  await page.waitForFunction(() => document.querySelector("#plugin-dlg-dsh")?.checked === true);
  assert.ok((await running()).includes("dlg-dsh"));
  const greet = await apiCall(srv.url, token, "POST", "/dlg-dsh/greet", { payload: { name: "访客" } });
  assert.equal(greet.data.result.text, "你好，访客");

  // The code changes behind it: listed off and waiting for a new answer.
  fs.appendFileSync(path.join(work, "host.mjs"), "\n// changed\n");
  await page.reload();
  await waitView(page, "plugins");
  await page.locator('[data-needs-confirmation="dlg-dsh"]').waitFor();
  assert.equal(await page.isChecked("#plugin-dlg-dsh"), false);
  await page.screenshot({ path: path.join(artifactsDir(), "dsh-needs-confirmation.png"), fullPage: true });
  assert.deepEqual(errors, []);
  await ctx.close();
  await apiCall(srv.url, token, "DELETE", "/api/plugins/dlg-dsh");
});
