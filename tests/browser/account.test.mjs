// Account in the top bar against the real workbench and a fake web service: a device-code
// sign-in (the code shown while the service answers "not yet", then granted), the name, balance
// and level afterwards, sign-out with the token revoked; and, with the service unreachable, one
// notice and a workbench that still works.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import path from "node:path";
import { startWorkbench, stopWorkbench, apiCall, waitView, watchErrors, artifactsDir, sleep, pngBytes as harnessPng } from "./harness.mjs";

const TOKEN = "tok-browser-secret-77";

// A real PNG: the references of a remix are taken in only when they are pictures.
function pngBytes(w = 48, h = 48) {
  return harnessPng(w, h, (x, y) => { const i = y * (w * 3 + 1) + 1 + x * 3; return [0, 1, 2].map((c) => ((i + c) * 7) % 251); });
}

// The community work w1 as the service shows it: its recipe, prompt and references only to a
// signed-in user who unlocked it.
function workDetail(unlocked) {
  const w = {
    id: "w1", title: "雨中小镇", author: "ann", authorName: "安", notes: "雨后的石板路，窗边的猫。",
    images: ["/generated/w1.png", "/generated/w1b.png"], price: 3, unlocked, likeCount: 12,
  };
  if (unlocked) {
    Object.assign(w, {
      prompt: "雨后的小镇街道，石板路反光，窗台上的橘猫",
      recipe: { styles: ["S-RAIN"], layout: "SC-TOWN", ratio: "4:3", colors: ["C-12"] },
      refSpecs: [{ index: 1, source: "media_ref", mediaId: "m1", url: "/generated/ref-cat.png", label: "橘猫" }],
    });
  }
  return w;
}

function startFakeSite() {
  const seen = [];
  const unlocked = new Set();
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
      if (p === "/generated/ref-cat.png") { res.writeHead(200, { "Content-Type": "image/png" }); return res.end(pngBytes()); }
      const signed = (req.headers.authorization || "") === `Bearer ${TOKEN}`;
      if (req.method === "GET" && p === "/api/works/w1") return send(200, workDetail(signed && unlocked.has("w1")));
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
      if (req.method === "POST" && p === "/api/unlocks") {
        const b = JSON.parse(body || "{}");
        unlocked.add(b.targetId);
        return send(200, { ok: true, spent: 3 });
      }
      send(404, { code: "not_found" });
    });
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({ url: `http://127.0.0.1:${server.address().port}`, server, seen, unlocked, exchanges: () => exchanges })));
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
  await page.waitForSelector(".signin-ok", { timeout: 60000 });
  assert.ok(fake.exchanges() >= 2);
  await page.waitForFunction(() => document.querySelector("#account-btn").dataset.state === "in", null, { timeout: 60000 });
  await page.waitForSelector("dialog.signin-dialog", { state: "detached", timeout: 30000 });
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
  await page.waitForFunction(() => document.querySelector("#account-btn").dataset.state === "out", null, { timeout: 60000 });
  await page.waitForSelector("#settings-login");
  assert.ok(fake.seen.some((q) => q.method === "POST" && q.path === "/api/auth/tokens/t-current/revoke"));
  assert.equal(fake.seen.some((q) => q.path === "/api/auth/tokens/t-old/revoke"), false);
  await page.screenshot({ path: path.join(artifactsDir(), "account-signed-out.png") });
  assert.deepEqual(errors, []);
  await ctx.close();
});

async function shoot(page, name) {
  await page.waitForFunction(() => [...document.images].every((i) => i.complete), null, { timeout: 5000 }).catch(() => {});
  await sleep(250);
  await page.screenshot({ path: path.join(artifactsDir(), name) });
}

test("remix dialog: a community work from the discovery wall, sign-in and unlock in place, then the studio with its recipe and references", async () => {
  await apiCall(srv.url, token, "POST", "/api/account/logout");
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  const page = await ctx.newPage();
  const errors = watchErrors(page);
  await page.goto(srv.url + "/#home");
  await waitView(page, "home");
  await page.locator('.discover-card[data-id="w1"] .discover-title').click();
  await page.waitForSelector("dialog[open].remix-dialog #remix-title");
  assert.equal((await page.locator("#remix-title").textContent()).trim(), "雨中小镇");
  assert.match(await page.locator(".remix-author").textContent(), /安/);
  assert.equal(await page.locator(".remix-thumbs button").count(), 2);
  // Locked: neither the recipe nor the prompt, and no remix yet.
  assert.equal(await page.locator("#remix-prompt").count(), 0);
  assert.ok(await page.locator("#remix-go").isDisabled());
  assert.match(await page.locator("#remix-unlock").textContent(), /3 积分/);
  await shoot(page, "account-remix-locked.png");

  // Unlocking asks for the sign-in right in the dialog; then the unlock spends the points.
  await page.click("#remix-unlock");
  await page.waitForSelector("#remix-lock #signin-code");
  await page.waitForSelector("#remix-unlock", { timeout: 60000 });
  await page.waitForFunction(() => document.querySelector("#account-btn").dataset.state === "in", null, { timeout: 60000 });
  assert.equal(fake.unlocked.size, 0, "signing in spends nothing");
  await page.click("#remix-unlock");
  await page.waitForSelector("#remix-prompt");
  assert.ok(fake.seen.some((q) => q.method === "POST" && q.path === "/api/unlocks" && JSON.parse(q.body).targetId === "w1"));
  assert.match(await page.locator("#remix-recipe").textContent(), /S-RAIN[\s\S]*SC-TOWN[\s\S]*4:3[\s\S]*C-12[\s\S]*1 张/);
  assert.match(await page.locator("#remix-prompt").textContent(), /橘猫/);
  await shoot(page, "account-remix-unlocked.png");

  // Remix: the studio opens with the recipe, the theme and the reference taken in locally.
  await page.click("#remix-go");
  await waitView(page, "create");
  await page.waitForSelector("dialog[open].remix-dialog", { state: "detached" });
  assert.equal(await page.getAttribute("#st-style", "data-code"), "S-RAIN");
  assert.equal(await page.getAttribute("#st-layout", "data-code"), "SC-TOWN");
  assert.equal(await page.getAttribute("#st-color", "data-code"), "C-12");
  assert.equal(await page.inputValue("#st-ratio"), "4:3");
  assert.match(await page.inputValue("#st-theme"), /石板路/);
  const ref = page.locator("#st-refs .ref-item");
  assert.equal(await ref.count(), 1);
  assert.match(await ref.getAttribute("data-path"), /uploads\/[0-9a-f]{16}\.png$/);
  await page.waitForFunction(() => { const i = document.querySelector("#st-refs .ref-item img"); return i && i.complete && i.naturalWidth > 0; }, null, { timeout: 30000 });
  await shoot(page, "account-remix-studio.png");
  assert.deepEqual(errors, []);
  await ctx.close();

  // The same dialog in the dark theme and in a narrow window.
  for (const [scheme, width, name] of [["dark", 1280, "account-remix-dark.png"], ["light", 420, "account-remix-narrow.png"]]) {
    assert.equal((await apiCall(srv.url, token, "PATCH", "/api/settings", { theme: scheme })).status, 200);
    const c2 = await browser.newContext({ viewport: { width, height: 860 }, colorScheme: scheme });
    const p2 = await c2.newPage();
    const errs = watchErrors(p2);
    await p2.goto(srv.url + "/#home");
    await p2.waitForFunction((t) => document.documentElement.dataset.theme === t, scheme);
    await waitView(p2, "home");
    await p2.locator('.discover-card[data-id="w1"] .discover-title').click();
    await p2.waitForSelector("dialog[open].remix-dialog #remix-prompt");
    const box = await p2.locator("dialog[open].remix-dialog").boundingBox();
    assert.ok(box.width <= width, "the dialog fits the window");
    await shoot(p2, name);
    assert.deepEqual(errs, []);
    await c2.close();
  }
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
  // Chinese words first; the resolver's own text is folded under 详情, and 重试 is a button of
  // its own size, not a bar across the panel.
  await page.waitForSelector("#signin-error .notice-error");
  const shown = await page.evaluate(() => {
    const n = document.querySelector("#signin-error .notice-error");
    const fold = n.querySelector("details");
    const btn = document.querySelector("#signin-error .btn");
    return { visible: n.innerText, folded: !!fold && !fold.open, cause: fold ? fold.textContent : "",
      button: btn.getBoundingClientRect().width, panel: document.getElementById("signin-panel").getBoundingClientRect().width };
  });
  assert.match(shown.visible, /^无法连接/);
  assert.doesNotMatch(shown.visible, /Failed|Couldn't|127\.0\.0\.1/);
  assert.ok(shown.folded, "the cause is folded");
  assert.match(shown.cause, /127\.0\.0\.1/);
  assert.ok(shown.button < shown.panel / 2, `the button is ${shown.button}px of ${shown.panel}px`);
  await page.screenshot({ path: path.join(artifactsDir(), "account-service-unreachable.png") });
  assert.deepEqual(errors, []);
  await ctx.close();
});
