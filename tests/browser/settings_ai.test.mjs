// Settings, "模型与接口", against the real workbench: a provider is added through the form against
// a fake OpenAI-style service (its models fetched, the connection tested), listed with the key
// badge while the key itself never reaches the settings answer or the page, edited and deleted;
// the local tool list renders and a rescan finds a tool placed in the home folder afterwards.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { startWorkbench, stopWorkbench, apiCall, waitView, watchErrors, watchToasts, artifactsDir } from "./harness.mjs";

const KEY = "sk-settings-ui-secret-1234";

function startFakeProvider() {
  const seen = [];
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (c) => { body += c; });
    req.on("end", () => {
      seen.push({ method: req.method, path: req.url, auth: req.headers.authorization || "" });
      const send = (status, obj) => { res.writeHead(status, { "Content-Type": "application/json" }); res.end(JSON.stringify(obj)); };
      if ((req.headers.authorization || "") !== `Bearer ${KEY}`) return send(401, { error: { message: "invalid api key" } });
      if (req.method === "GET" && req.url.endsWith("/models")) {
        return send(200, { object: "list", data: [{ id: "fake-image", object: "model" }, { id: "fake-chat", object: "model" }] });
      }
      if (req.method === "POST" && req.url.endsWith("/chat/completions")) {
        return send(200, { id: "c1", object: "chat.completion", choices: [{ index: 0, message: { role: "assistant", content: "OK" }, finish_reason: "stop" }] });
      }
      send(404, { error: { message: "not found" } });
    });
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({ url: `http://127.0.0.1:${server.address().port}`, server, seen })));
}

let srv, browser, token, fake;

before(async () => {
  fake = await startFakeProvider();
  ({ srv, browser, token } = await startWorkbench());
});
after(async () => {
  await stopWorkbench();
  if (fake) fake.server.close();
});

async function openSettings() {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await ctx.newPage();
  const errors = watchErrors(page);
  const toasts = await watchToasts(page);
  await page.goto(srv.url + "/#settings");
  await waitView(page, "settings");
  await page.waitForSelector("#ai-providers");
  return { ctx, page, errors, toasts };
}

const providerRow = (page) => page.locator("#prov-list li.provider");

test("providers: add through the form, key badge without the key, test, edit, delete", async () => {
  const { ctx, page, errors, toasts } = await openSettings();
  await page.waitForSelector("#prov-empty");

  await page.click("#prov-add");
  await page.waitForSelector("#prov-form");
  assert.equal(await page.getAttribute("#prov-key", "type"), "password");

  // A bad address is refused beside the form, before any request.
  await page.fill("#prov-name", "测试服务");
  await page.fill("#prov-base", "ftp://example.com");
  await page.click("#prov-save");
  assert.match(await page.textContent("#prov-form-msg"), /http:\/\/ 或 https:\/\//);

  // A wrong key: the service's refusal is shown beside the form, not as a toast.
  await page.fill("#prov-base", fake.url + "/v1");
  await page.fill("#prov-key", "sk-wrong");
  // The address refusal is still shown: the answer is in once the message is another one.
  await page.click("#prov-fetch");
  await page.waitForFunction(() => { const t = document.querySelector("#prov-form-msg").textContent; return t !== "" && !/http:\/\/ 或 https:\/\//.test(t); });
  assert.deepEqual(toasts, []);

  await page.fill("#prov-key", KEY);
  await page.click("#prov-fetch");
  await page.waitForSelector('#prov-models input[data-model="fake-image"]');
  assert.equal(await page.textContent("#prov-form-msg"), "");
  await page.check('#prov-models input[data-model="fake-image"]');
  await page.selectOption('#prov-models select[data-kind-for="fake-image"]', "image");
  // What the model takes is set by hand: the switches follow the model's own tick.
  const refSwitch = '#prov-models input[data-cap="canRefImage"][data-cap-for="fake-image"]';
  assert.equal(await page.isDisabled('#prov-models input[data-cap="canEdit"][data-cap-for="fake-chat"]'), true);
  await page.check(refSwitch);
  await page.check('#prov-models input[data-model="fake-chat"]');
  // A text model takes no reference pictures and does no edits: its switches cannot be ticked.
  await page.check('#prov-models input[data-cap="canRefImage"][data-cap-for="fake-chat"]');
  await page.selectOption('#prov-models select[data-kind-for="fake-chat"]', "text");
  for (const cap of ["canRefImage", "canEdit"]) {
    const sel = `#prov-models input[data-cap="${cap}"][data-cap-for="fake-chat"]`;
    assert.deepEqual([await page.isDisabled(sel), await page.isChecked(sel)], [true, false], cap);
  }

  // The unsaved provider can be tried with the key typed in: the chosen text model is asked,
  // though an image model was ticked first.
  const asked = fake.seen.length;
  await page.click("#prov-test");
  await page.waitForFunction(() => /测试成功/.test(document.querySelector("#prov-form-result").textContent) || document.querySelector("#prov-form-msg").textContent);
  assert.equal(await page.textContent("#prov-form-msg"), "");
  assert.match(await page.textContent("#prov-form-result"), /模型 fake-chat/);
  assert.ok(fake.seen.slice(asked).some((r) => r.method === "POST" && r.path.endsWith("/chat/completions")), "the text model was asked");

  await page.click("#prov-save");
  await page.waitForSelector("#prov-form", { state: "detached" });
  await providerRow(page).first().waitFor();
  const rowText = await providerRow(page).first().textContent();
  assert.match(rowText, /测试服务/);
  assert.match(rowText, /已保存密钥/);
  assert.match(rowText, /fake-image/);
  assert.ok(!(await page.content()).includes(KEY), "the key is on the page");

  const s = await apiCall(srv.url, token, "GET", "/api/settings");
  assert.equal(s.status, 200);
  assert.ok(!JSON.stringify(s.data).includes(KEY), "the key is in the settings answer");
  const stored = s.data.providers.find((p) => p.name === "测试服务");
  assert.ok(stored && stored.hasKey && stored.id, JSON.stringify(s.data.providers));
  assert.deepEqual(stored.models.map((m) => [m.id, m.kind, !!m.canRefImage, !!m.canEdit]),
    [["fake-image", "image", true, false], ["fake-chat", "text", false, false]]);
  // The default-model menus offer the new service's models at once, named with the service.
  await page.waitForSelector(`#set-default-model option[value="${stored.id}:fake-image"]`, { state: "attached" });
  assert.equal(await page.textContent(`#set-default-model option[value="${stored.id}:fake-image"]`), "测试服务 · fake-image");
  await page.waitForSelector(`#set-default-text option[value="${stored.id}:fake-chat"]`, { state: "attached" });
  assert.equal(await page.textContent(`#set-default-text option[value="${stored.id}:fake-chat"]`), "测试服务 · fake-chat");

  // The saved provider is tested from its row with the stored key.
  const before = fake.seen.length;
  await providerRow(page).first().locator('[data-act="test"]').click();
  await page.waitForFunction(() => /测试成功/.test(document.querySelector("#prov-list .ai-result").textContent));
  assert.ok(fake.seen.slice(before).some((r) => r.auth === `Bearer ${KEY}`));

  // Edit: the key field comes back empty, a blank key keeps the stored one.
  await providerRow(page).first().locator('[data-act="edit"]').click();
  await page.waitForSelector("#prov-form");
  assert.equal(await page.inputValue("#prov-key"), "");
  assert.equal(await page.inputValue("#prov-name"), "测试服务");
  await page.fill("#prov-name", "改名的服务");
  assert.equal(await page.isChecked(refSwitch), true, "the stored switch comes back");
  await page.check('#prov-models input[data-cap="canEdit"][data-cap-for="fake-image"]');
  await page.uncheck('#prov-models input[data-model="fake-chat"]');
  await page.click("#prov-save");
  await page.waitForSelector("#prov-form", { state: "detached" });
  await page.waitForFunction(() => /改名的服务/.test(document.querySelector("#prov-list").textContent));
  const s2 = await apiCall(srv.url, token, "GET", "/api/settings");
  const edited = s2.data.providers.find((p) => p.id === stored.id);
  assert.equal(edited.name, "改名的服务");
  assert.equal(edited.hasKey, true);
  assert.deepEqual(edited.models.map((m) => [m.id, !!m.canRefImage, !!m.canEdit]), [["fake-image", true, true]]);
  assert.equal(s2.data.providers.length, 1);
  await page.screenshot({ path: path.join(artifactsDir(), "settings-ai-providers.png") });

  // Delete asks first; cancelling keeps it.
  await providerRow(page).first().locator('[data-act="delete"]').click();
  await page.click('dialog button:has-text("取消")');
  assert.equal(await providerRow(page).count(), 1);
  await providerRow(page).first().locator('[data-act="delete"]').click();
  await page.click('dialog button:has-text("删除")');
  await page.waitForSelector("#prov-empty");
  const s3 = await apiCall(srv.url, token, "GET", "/api/settings");
  assert.deepEqual(s3.data.providers || [], []);

  assert.deepEqual(errors, []);
  assert.deepEqual(toasts, []);
  await ctx.close();
});

test("harnesses: the list renders, a rescan finds a tool placed afterwards, settings save", async () => {
  const { ctx, page, errors, toasts } = await openSettings();
  // Tools not on this machine share one folded line instead of a row of controls each.
  await page.waitForSelector('#harn-missing li.harness[data-id="claude"]', { state: "attached" });
  assert.match(await page.textContent("#harn-missing > summary"), /未在本机找到 \d+ 个工具/);
  assert.equal(await page.isVisible('#harn-list li.harness[data-id="claude"]'), false);
  const before = await page.textContent('#harn-list li.harness[data-id="claude"]');
  assert.match(before, /未找到/);
  // No part of the list stands in as a literal "null" (none of the tools was found here).
  const strays = await page.$$eval("#harn-list", ([l]) => [...l.childNodes].filter((n) => n.nodeType === 3 && n.textContent.trim()).map((n) => n.textContent));
  assert.deepEqual(strays, []);

  // The tool is looked for in ~/.local/bin among other places; the workbench's HOME is the test home.
  const bin = path.join(srv.home, ".local", "bin");
  fs.mkdirSync(bin, { recursive: true });
  fs.writeFileSync(path.join(bin, "claude"), "#!/bin/sh\necho 1.0.0\n", { mode: 0o755 });
  await page.click("#harn-rescan");
  await page.waitForFunction(() => /已找到/.test(document.querySelector('#harn-list li.harness[data-id="claude"]').textContent));
  assert.match(await page.textContent('#harn-list li.harness[data-id="claude"]'), new RegExp(bin.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")));

  // Model and timeout are saved through the route.
  await page.fill("#harn-model-claude", "fake-model");
  await page.fill("#harn-timeout-claude", "45");
  await page.click('#harn-list li.harness[data-id="claude"] [data-act="save"]');
  await page.waitForFunction(() => /已保存/.test(document.querySelector('#harn-list li.harness[data-id="claude"] .ai-result').textContent));
  const h = await apiCall(srv.url, token, "GET", "/api/harnesses");
  const claude = h.data.harnesses.find((x) => x.id === "claude");
  assert.equal(claude.model, "fake-model");
  assert.equal(claude.timeoutSec, 45);

  // A bad timeout stays beside the row.
  await page.fill("#harn-timeout-claude", "-3");
  await page.click('#harn-list li.harness[data-id="claude"] [data-act="save"]');
  assert.match(await page.textContent('#harn-list li.harness[data-id="claude"] .field-msg'), /超时/);

  await page.click("#harn-reset");
  await page.waitForFunction(() => /已重置会话/.test(document.querySelector("#harn-status").textContent));

  // Keyboard focus is visible on the section's buttons.
  await page.focus("#harn-rescan");
  await page.keyboard.press("Tab");
  assert.notEqual(await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle), "none");

  assert.deepEqual(errors, []);
  assert.deepEqual(toasts, []);
  await ctx.close();
});

test("the contents menu marks the section being read, also after a jump to 模型与接口", async () => {
  const { ctx, page, errors } = await openSettings();
  const current = () => page.evaluate(() => [...document.querySelectorAll(".settings-toc a[aria-current='true']")].map((a) => a.getAttribute("href")));
  await page.waitForFunction(() => document.querySelectorAll(".settings-toc a[aria-current='true']").length === 1);
  assert.deepEqual(await current(), ["#settings-general"]);
  await page.click('.settings-toc a[href="#settings-models"]');
  await page.waitForFunction(() => {
    const a = document.querySelector(".settings-toc a[aria-current='true']");
    return a && a.getAttribute("href") === "#settings-models";
  });
  assert.deepEqual(await current(), ["#settings-models"]);
  await page.screenshot({ path: path.join(artifactsDir(), "settings-toc.png") });
  assert.deepEqual(errors, []);
  await ctx.close();
});
