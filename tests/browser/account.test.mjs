// Account in the top bar against the real workbench and a fake web service: a device-code
// sign-in (the code shown while the service answers "not yet", then granted), the name, balance
// and level afterwards, sign-out with the token revoked; and, with the service unreachable, one
// notice and a workbench that still works.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import path from "node:path";
import { startWorkbench, stopWorkbench, apiCall, waitView, watchErrors, artifactsDir } from "./harness.mjs";

const TOKEN = "tok-browser-secret-77";

function startFakeSite() {
  const seen = [];
  let exchanges = 0;
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (c) => { body += c; });
    req.on("end", () => {
      const url = new URL(req.url, "http://x");
      seen.push({ method: req.method, path: url.pathname, body });
      const send = (status, obj) => { res.writeHead(status, { "Content-Type": "application/json" }); res.end(JSON.stringify(obj)); };
      const p = url.pathname;
      if (req.method === "POST" && p === "/api/auth/device") {
        return send(200, { deviceCode: "dev-browser", userCode: "QWER-5678", verificationUrl: "/device", interval: 1, expiresIn: 300 });
      }
      if (req.method === "POST" && p === "/api/auth/device/token") {
        exchanges++;
        if (exchanges < 2) return send(400, { code: "authorization_pending" });
        return send(200, { token: TOKEN, user: { id: 1, username: "lin", displayName: "林同学" } });
      }
      if (p === "/api/works/feed") {
        return send(200, { items: [
          { id: "w1", title: "雨中小镇", author: "ann", authorName: "安", coverUrl: "/generated/w1.png", width: 600, height: 800, publishedAtMs: 2 },
          { id: "w2", title: "旧作", author: "ann", coverUrl: "/generated/w2.png", publishedAtMs: 1 },
        ] });
      }
      if (p === "/api/boot") return send(200, { topics: [{ id: "t1", title: "本周话题" }], inspirations: [] });
      if (p === "/data/catalog.json") return send(200, { resources: [] });
      if (p.startsWith("/generated/")) {
        res.writeHead(200, { "Content-Type": "image/svg+xml" });
        return res.end('<svg xmlns="http://www.w3.org/2000/svg" width="600" height="800"><rect width="600" height="800" fill="#c96"/></svg>');
      }
      if ((req.headers.authorization || "") !== `Bearer ${TOKEN}`) return send(401, { code: "login_required" });
      if (p === "/api/auth/me") return send(200, { id: 1, username: "lin", displayName: "林同学" });
      if (p === "/api/economy") return send(200, { wallet: { cashCents: 1250, points: 42 }, freeImages: 3 });
      if (p === "/api/me/level") return send(200, { level: 3, levelName: "新星创作者" });
      if (p === "/api/auth/tokens") return send(200, { items: [{ id: "t-current", current: true }, { id: "t-old", current: false }] });
      if (req.method === "POST" && p.startsWith("/api/auth/tokens/")) return send(200, { ok: true });
      send(404, { code: "not_found" });
    });
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({ url: `http://127.0.0.1:${server.address().port}`, server, seen, exchanges: () => exchanges })));
}

let srv, browser, token, fake;

before(async () => {
  fake = await startFakeSite();
  // The backend opens the verification page with the system's opener; keep it from starting one.
  ({ srv, browser, token } = await startWorkbench({ env: { BROWSER: "true" } }));
});
after(async () => {
  await stopWorkbench();
  if (fake) fake.server.close();
});

test("device-code sign-in from the top bar, balance and level, sign-out", async () => {
  const r = await apiCall(srv.url, token, "PATCH", "/api/settings", { siteBase: fake.url });
  assert.equal(r.status, 200);
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  const page = await ctx.newPage();
  const errors = watchErrors(page);
  await page.goto(srv.url + "/#home");
  await waitView(page, "home");
  // The discovery wall: one card per author (with the count of the others) and the topic.
  await page.waitForSelector("#home-discover-section .discover-card");
  assert.equal(await page.locator("#home-discover-section .discover-card").count(), 2);
  assert.match(await page.locator('.discover-card[data-id="w1"]').textContent(), /等 1 件作品/);
  const accBtn = page.locator("#account-btn");
  await page.waitForFunction(() => document.querySelector("#account-btn").dataset.state === "out");
  assert.equal((await accBtn.textContent()).trim(), "登录");

  await accBtn.click();
  await page.waitForSelector("#signin-code");
  assert.equal((await page.locator("#signin-code").textContent()).trim(), "QWER-5678");
  assert.equal(await page.locator("#signin-link").getAttribute("href"), fake.url + "/device");
  await page.screenshot({ path: path.join(artifactsDir(), "account-signin-code.png") });

  // The service said "not yet" once; the poll goes on by itself and the dialog reports success.
  await page.waitForSelector(".signin-ok", { timeout: 15000 });
  assert.ok(fake.exchanges() >= 2);
  await page.waitForFunction(() => document.querySelector("#account-btn").dataset.state === "in", null, { timeout: 10000 });
  await page.waitForSelector("dialog.signin-dialog", { state: "detached", timeout: 5000 });
  assert.match(await accBtn.textContent(), /林同学/);
  const pill = page.locator("#balance-slot .pill");
  await pill.waitFor();
  assert.match(await pill.textContent(), /42 积分/);
  await pill.click();
  await page.waitForSelector("#creator-level");
  assert.equal(/null/.test(await page.locator("#balance-pop").textContent()), false);
  assert.match(await page.locator("#creator-level").textContent(), /Lv\.3 新星创作者/);
  await page.screenshot({ path: path.join(artifactsDir(), "account-signed-in.png") });
  // The token is the back end's secret: never in the page.
  assert.equal((await page.content()).includes(TOKEN), false);
  const acc = await apiCall(srv.url, token, "GET", "/api/account");
  assert.equal(JSON.stringify(acc.data).includes(TOKEN), false);
  assert.equal(acc.data.loggedIn, true);

  await page.keyboard.press("Escape");
  await accBtn.click();
  await waitView(page, "settings");
  await page.locator("#settings-logout").click();
  await page.waitForFunction(() => document.querySelector("#account-btn").dataset.state === "out", null, { timeout: 10000 });
  await page.waitForSelector("#settings-login");
  assert.ok(fake.seen.some((q) => q.method === "POST" && q.path === "/api/auth/tokens/t-current/revoke"));
  assert.equal(fake.seen.some((q) => q.path === "/api/auth/tokens/t-old/revoke"), false);
  await page.screenshot({ path: path.join(artifactsDir(), "account-signed-out.png") });
  assert.deepEqual(errors, []);
  await ctx.close();
});

test("without the web service the home view and the sign-in say so and nothing breaks", async () => {
  const r = await apiCall(srv.url, token, "PATCH", "/api/settings", { siteBase: "http://127.0.0.1:9" });
  assert.equal(r.status, 200);
  await apiCall(srv.url, token, "POST", "/api/account/logout");
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  const page = await ctx.newPage();
  const errors = watchErrors(page);
  await page.goto(srv.url + "/#home");
  await waitView(page, "home");
  await page.waitForSelector("#home-discover-section");
  assert.match(await page.locator("#home-discover-section").textContent(), /暂时无法加载网站内容。/);
  await page.locator("#account-btn").click();
  await page.waitForSelector("#signin-panel .field-msg");
  assert.match(await page.locator("#signin-panel .field-msg").textContent(), /无法连接/);
  await page.screenshot({ path: path.join(artifactsDir(), "account-service-unreachable.png") });
  assert.deepEqual(errors, []);
  await ctx.close();
});
