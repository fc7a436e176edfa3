// Sharing works against the real workbench and a fake web service: the first-run auto-share
// question comes once; a signed-in user publishes a work from its detail with a price, a title
// and the references shown; the works view's auto-share panel switches works on, lists a new
// work counting down and publishes it at once; light, dark and narrow.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import path from "node:path";
import { startWorkbench, stopWorkbench, apiCall, waitView, watchErrors, artifactsDir, sleep, pngBytes as harnessPng } from "./harness.mjs";

function pngBytes(w, h, tint) {
  return harnessPng(w, h, (x, y) => [tint, Math.round((x / w) * 255), Math.round((y / h) * 255)]);
}

function listen(handler) {
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (c) => { body += c; });
    req.on("end", () => {
      const send = (status, obj) => { res.writeHead(status, { "Content-Type": "application/json" }); res.end(JSON.stringify(obj)); };
      handler(req, body, send);
    });
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({ server, url: `http://127.0.0.1:${server.address().port}` })));
}

// The web service: device sign-in, the account, and work publication (recorded).
const published = [];
function startFakeSite() {
  let n = 0;
  return listen((req, body, send) => {
    const url = req.url.split("?")[0];
    if (url === "/api/auth/device") return send(200, { deviceCode: "dev", userCode: "ABCD-1234", verificationUrl: "/device", interval: 1, expiresIn: 120 });
    if (url === "/api/auth/device/token") return send(200, { token: "tok-b", user: { id: 7, username: "mia" } });
    if (req.headers.authorization !== "Bearer tok-b") return send(401, { code: "login_required", message: "请先登录" });
    if (url === "/api/auth/me") return send(200, { id: 7, username: "mia", level: 2 });
    if (url === "/api/v1/me/generations" && req.method === "POST") {
      n++;
      published.push(JSON.parse(body));
      return send(200, { workId: `w${n}`, url: `https://site.example/works/w${n}` });
    }
    if (url === "/api/media/resolve-refs") return send(200, { results: [] });
    send(404, { code: "not_found", message: "not found" });
  });
}

function startFakeProvider() {
  let n = 0;
  return listen((req, body, send) => {
    if (req.url.endsWith("/models")) return send(200, { object: "list", data: [{ id: "fake-image", object: "model" }] });
    if (req.url.endsWith("/images/generations")) {
      n++;
      return send(200, { created: 1, data: [{ b64_json: pngBytes(96, 128, (n * 90) % 256).toString("base64") }] });
    }
    send(404, { error: { message: "not found" } });
  });
}

let srv, browser, token, site, provider;

before(async () => {
  site = await startFakeSite();
  provider = await startFakeProvider();
  ({ srv, browser, token } = await startWorkbench({ settings: { siteBase: site.url } }));
  const saved = await apiCall(srv.url, token, "POST", "/api/providers", {
    id: "fake", name: "测试接口", kind: "openai", purpose: "image", baseUrl: provider.url + "/v1", enabled: true,
    models: [{ id: "fake-image", label: "测试图像模型", kind: "image" }], apiKey: "sk-test-key",
  });
  assert.equal(saved.status, 200, JSON.stringify(saved.data));
});
after(async () => {
  await stopWorkbench();
  if (site) site.server.close();
  if (provider) provider.server.close();
});

async function signIn() {
  await apiCall(srv.url, token, "POST", "/api/account/login");
  for (const end = Date.now() + 30000; Date.now() < end;) {
    const r = await apiCall(srv.url, token, "GET", "/api/account/login?check=1");
    if (r.data && r.data.status === "ok") return;
    await sleep(100);
  }
  throw new Error("sign-in did not complete");
}

async function generate(theme) {
  const styles = await apiCall(srv.url, token, "GET", "/api/resources/styles");
  const style = styles.data.items[0].number;
  const r = await apiCall(srv.url, token, "POST", "/api/generate", {
    modelRef: "fake:fake-image", confirmed: true, title: theme, originalRequest: theme,
    items: [{ theme, style, ratio: "3:4" }], recipe: { styleIds: [style], ratio: "3:4", colors: [], tones: [] },
  });
  assert.equal(r.status, 200, JSON.stringify(r.data));
  const runId = (r.data.run && r.data.run.id) || r.data.runId || r.data.id;
  for (const end = Date.now() + 120000; Date.now() < end;) {
    const w = await apiCall(srv.url, token, "GET", `/api/works/${encodeURIComponent(runId)}`);
    if (w.status === 200 && ["done", "failed", "partial"].includes(w.data.status)) return w.data;
    await sleep(100);
  }
  throw new Error("run did not end");
}

async function shoot(page, name) {
  await page.waitForFunction(() => [...document.images].every((i) => i.complete), null, { timeout: 5000 }).catch(() => {});
  await sleep(300);
  await page.screenshot({ path: path.join(artifactsDir(), name) });
}

test("the first-run auto-share question is asked once", async () => {
  // Sharing needs an account: the question is for a signed-in user.
  await signIn();
  assert.equal((await apiCall(srv.url, token, "PATCH", "/api/settings", { autoShareOnboarded: false })).status, 200);
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  const page = await ctx.newPage();
  const errors = watchErrors(page);
  await page.goto(srv.url + "/#home");
  await page.waitForSelector('dialog[open][aria-label="自动分享到社区"]');
  assert.equal(await page.locator("dialog[open]").count(), 1, "never over another dialog");
  await page.keyboard.press("Escape");
  await page.waitForSelector('dialog[aria-label="自动分享到社区"]', { state: "detached" });
  for (const end = Date.now() + 30000; Date.now() < end;) {
    const s = await apiCall(srv.url, token, "GET", "/api/settings");
    if (s.data.settings.autoShareOnboarded) break;
    await sleep(100);
  }
  await page.reload();
  await waitView(page, "home");
  await sleep(800);
  assert.equal(await page.locator('dialog[aria-label="自动分享到社区"]').count(), 0, "asked again after it was answered");
  assert.deepEqual(errors, []);
  await ctx.close();
});

test("publish a work from its detail, then auto-share a new one from the works view", async () => {
  await signIn();
  const run = await generate("窗台上的小猫");
  assert.equal(run.status, "done");

  const ctx = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  const page = await ctx.newPage();
  const errors = watchErrors(page);
  await page.goto(srv.url + "/#works");
  await waitView(page, "works");
  await page.click(`.wk-card[data-id="${run.id}"]`);
  await page.click("#ws-open");
  await page.waitForSelector("#ws-form");
  await page.fill("#ws-title", "晒太阳的小猫");
  await page.selectOption("#ws-price", "5");
  await page.fill("#ws-notes", "午后的光");
  assert.match(await page.textContent("#ws-specs"), /画风/);
  await shoot(page, "works-publish-form.png");
  await page.click("#ws-send");
  await page.waitForSelector("#ws-published");
  assert.equal(published.length, 1);
  assert.equal(published[0].title, "晒太阳的小猫");
  assert.equal(published[0].price, 5);
  assert.equal(published[0].notes, "午后的光");
  assert.equal(published[0].images.length, 1);
  await page.keyboard.press("Escape");

  // The auto-share panel: works on, then a new work counts down and is published at once.
  await page.click("#wk-autoshare");
  await page.waitForSelector("#as-panel");
  await page.check("#as-on-work");
  await page.waitForFunction(async () => true);
  for (const end = Date.now() + 30000; Date.now() < end;) {
    const s = await apiCall(srv.url, token, "GET", "/api/settings");
    if (s.data.settings.autoShare.works.enabled) break;
    await sleep(100);
  }
  const second = await generate("雨后的街道");
  await page.waitForSelector(`#as-list .as-item[data-status="pending"]`);
  assert.match(await page.textContent("#as-list"), /秒后发布/);
  await shoot(page, "works-autoshare-pending.png");
  await page.click(`#as-list .as-item[data-status="pending"] button[data-act="now"]`);
  await page.waitForSelector(`#as-list .as-item[data-status="published"]`);
  assert.equal(published.length, 2);
  assert.equal(published[1].externalRunId.length, 36);
  const runAfter = await apiCall(srv.url, token, "GET", `/api/works/${encodeURIComponent(second.id)}`);
  assert.equal(runAfter.data.publishedWorkId, "w2");
  await shoot(page, "works-autoshare-light.png");

  await page.evaluate(() => document.documentElement.setAttribute("data-theme", "dark"));
  await shoot(page, "works-autoshare-dark.png");
  await page.setViewportSize({ width: 420, height: 860 });
  await shoot(page, "works-autoshare-narrow.png");
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  assert.ok(overflow <= 1, `the narrow page scrolls sideways by ${overflow}px`);
  assert.deepEqual(errors, []);
  await ctx.close();
});
