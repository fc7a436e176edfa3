// Parts of the workbench this build does not carry yet (their routes answer 501
// "not_implemented"): the page asks each such route once, reports nothing about it, and offers
// no entry that leads there; when the part answers, the same entries appear by themselves.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import {
  startWorkbench, stopWorkbench, apiCall, waitView, openPage, artifactsDir, fakeEvents, recordReports, json, sleep,
} from "./harness.mjs";

let srv, browser, token, out;

before(async () => {
  ({ srv, browser, token } = await startWorkbench());
  out = artifactsDir();
});
after(stopWorkbench);

// Counts the page's requests by "METHOD /path" (without the query).
function countRequests(page) {
  const counts = new Map();
  page.on("request", (r) => {
    const u = new URL(r.url());
    if (!u.pathname.startsWith("/api/") || u.pathname === "/api/events") return;
    const k = `${r.method()} ${u.pathname}`;
    counts.set(k, (counts.get(k) || 0) + 1);
  });
  return counts;
}

// Pictures of the web service (unreachable here) fail at once instead of holding connections.
const open = (hash, setup) => openPage(hash, { height: 820, blockRemote: true, setup });

// Waits until no API request (the event stream aside) has started for `quiet` ms.
async function settle(page, quiet = 400) {
  let last = Date.now();
  const on = (r) => {
    const p = new URL(r.url()).pathname;
    if (p.startsWith("/api/") && p !== "/api/events") last = Date.now();
  };
  page.on("request", on);
  const end = Date.now() + 10000;
  while (Date.now() - last < quiet && Date.now() < end) await sleep(50);
  page.off("request", on);
}

test("a route that answers not_implemented is asked once per page, however often the page reads it", async () => {
  // Routes of the shell's start answered as a build without their parts answers them.
  const probes = ["/api/account", "/api/account/balance", "/api/update", "/api/site/discover", "/api/deeplink/pending"];
  const missing = probes.map((p) => `GET ${p}`);
  let feed, reports;
  const { ctx, page, errors } = await open("/#home", async (p) => {
    await notBuilt(p, probes);
    feed = await fakeEvents(p);
    reports = await recordReports(p);
  });
  const counts = countRequests(page);
  await waitView(page, "home");
  // Runs, jobs and window focus refresh the top bar; the home page reads its parts on each visit.
  for (let i = 0; i < 4; i++) {
    feed.push("run", { runId: "r" + i, status: "running" });
    feed.push("job", { runId: "r" + i });
    await page.evaluate(() => window.__velmora.refreshTopbar());
    await page.evaluate(() => window.__velmora.go("atlas"));
    await waitView(page, "atlas");
    await page.evaluate(() => window.__velmora.go("home"));
    await waitView(page, "home");
  }
  await sleep(500);
  await settle(page);
  for (const k of missing) {
    if (!counts.has(k)) continue; // not every missing route is read by these views
    assert.equal(counts.get(k), 1, `${k} asked ${counts.get(k)} times`);
  }
  assert.ok(missing.filter((k) => counts.has(k)).length >= 3, "the top bar and home read the missing routes");
  // A later call answers at once, with the refusal the route gave, and without a request.
  const again = await page.evaluate(async () => {
    const { api } = await import("/js/api.js");
    try { await api("GET", "/api/account"); return null; } catch (e) { return { status: e.status, code: e.code, notImplemented: e.notImplemented }; }
  });
  assert.deepEqual(again, { status: 501, code: "not_implemented", notImplemented: true });
  assert.equal(counts.get("GET /api/account"), 1);
  // None of this is a fault worth a report.
  assert.deepEqual(reports.map((r) => r.body).filter((b) => /^api_/.test(b && b.props && b.props.category)), []);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test("broken pictures from one place are reported once; a telemetry route that answers 501 is not asked again", async () => {
  const reports = [];
  let received = 0;
  let telemetryAnswer = 200;
  const { ctx, page, errors } = await open("/#home", async (p) => {
    // The page's telemetry posts are counted as they are made, so that the test knows how many
    // are still on their way.
    await p.addInitScript(() => {
      const real = window.fetch;
      window.__telemetryPosts = 0;
      window.fetch = function (input, init) {
        if (String((input && input.url) || input).endsWith("/api/telemetry/event")) window.__telemetryPosts++;
        return real.call(this, input, init);
      };
    });
    await p.route(/\/api\/telemetry\/event$/, async (route) => {
      received++;
      reports.push(JSON.parse(route.request().postData() || "null"));
      if (telemetryAnswer === 501) return json(route, 501, { error: "not implemented", code: "not_implemented" });
      return json(route, 200, { ok: true });
    });
  });
  const posted = () => page.evaluate(() => window.__telemetryPosts);
  const allArrived = async () => {
    const n = await posted();
    for (const end = Date.now() + 30000; received < n;) {
      if (Date.now() > end) throw new Error(`${received} of ${n} telemetry posts arrived`);
      await sleep(20);
    }
  };
  await waitView(page, "home");
  await allArrived();
  reports.length = 0;
  // Pictures the page cannot show: five from one place, two from another.
  const addBroken = (srcs) => page.evaluate((list) => {
    for (const s of list) {
      const img = document.createElement("img");
      img.src = s;
      img.className = "test-broken";
      document.querySelector("#main").appendChild(img);
    }
  }, srcs);
  await addBroken([1, 2, 3, 4, 5].map((i) => `/broken/one/${i}.png`));
  await addBroken([1, 2].map((i) => `/broken/two/${i}.png`));
  // A picture is marked broken where its report is sent.
  await page.waitForFunction(() => [...document.querySelectorAll("img.test-broken")].every((i) => i.classList.contains("img-broken")));
  await allArrived();
  const media = reports.filter((r) => r && r.props && r.props.category === "media_broken");
  assert.deepEqual(media.map((r) => r.props.route).sort(), ["/broken/one", "/broken/two"]);

  // A build without telemetry: the first post learns it, later reports are not sent.
  telemetryAnswer = 501;
  reports.length = 0;
  const broken = () => page.waitForFunction(() => [...document.querySelectorAll("img.test-broken")].every((i) => i.classList.contains("img-broken")));
  const before = await posted();
  await addBroken(["/broken/three/1.png"]);
  await broken();
  await allArrived();
  // The page has read the 501 before the next pictures break.
  const learnt = () => page.evaluate(async () => (await import("/js/api.js")).routeMissing("POST", "/api/telemetry/event"));
  for (const end = Date.now() + 30000; !(await learnt());) {
    if (Date.now() > end) throw new Error("the page did not take the 501 in");
    await sleep(20);
  }
  for (const place of ["four", "five", "six"]) {
    await addBroken([`/broken/${place}/1.png`]);
    await broken();
  }
  assert.equal((await posted()) - before, 1, "posts made after a 501");
  await allArrived();
  assert.equal(reports.length, 1, `telemetry posts after a 501: ${reports.length}`);
  assert.deepEqual(errors, []);
  await ctx.close();
});

// The entries of this test and the part each needs; "built" answers its GET route as the part
// would, so the same page shows what a build with the part shows.
const PARTS = {
  "/api/account": { loggedIn: false, user: null },
  "/api/inspirations": { items: [], total: 0 },
  "/api/mine/style": { items: [], total: 0 },
  "/api/mine/layout": { items: [], total: 0 },
};

// The page sees the given GET routes answer as a build without their parts answers them.
async function notBuilt(page, paths) {
  await page.route((u) => paths.includes(u.pathname), (route) =>
    route.request().method() === "GET" ? json(route, 501, { error: "该功能尚未接入", code: "not_implemented" }) : route.fallback());
}

async function withParts(page, built) {
  // No models, so that the studio's notice shows whatever the machine has installed.
  await page.route(/\/api\/models$/, (route) => json(route, 200, { site: [], providers: [], harnesses: [], defaultModel: "" }));
  if (!built) return notBuilt(page, Object.keys(PARTS));
  for (const [p, answer] of Object.entries(PARTS)) {
    await page.route((u) => u.pathname === p, (route) => (route.request().method() === "GET" ? json(route, 200, answer) : route.fallback()));
  }
}

// The palette's labels once the parts its entries need have answered; `dropped` are labels that
// must have gone from the list by then (the first opening shows them until their part refuses).
async function paletteLabels(page, dropped = []) {
  await page.keyboard.press("Control+K");
  await page.locator("dialog#palette").waitFor();
  await page.evaluate(async () => {
    const { partReady } = await import("/js/api.js");
    await Promise.all(["/api/mine/style", "/api/mine/layout"].map((p) => partReady(p)));
  });
  if (dropped.length) {
    await page.waitForFunction((ls) => ![...document.querySelectorAll("#palette-list .palette-label")].some((l) => ls.includes(l.textContent)), dropped);
  }
  const labels = await page.$$eval("#palette-list .palette-label", (ls) => ls.map((l) => l.textContent));
  await page.keyboard.press("Escape");
  return labels;
}

test("entries into parts not built yet are left out; sign-in is offered only where it works", async () => {
  await apiCall(srv.url, token, "PATCH", "/api/settings", { onboarded: false });
  try {
    const { ctx, page, errors } = await open("/#home", (p) => withParts(p, false));
    await waitView(page, "home");
    await page.locator(".onboarding").waitFor();
    // Home: the third step names what works; no idea note that cannot be saved.
    const step3 = await page.textContent(".onboarding .steps li:nth-child(3)");
    assert.doesNotMatch(step3, /登录/);
    assert.match(step3, /模型接口/);
    assert.match(step3, /智能体工具/);
    assert.equal(await page.locator("#home-idea").count(), 0, "the idea note needs the inspiration library");
    await page.screenshot({ path: path.join(out, "parts-missing-home.png") });
    // Top bar: no sign-in button.
    await page.waitForFunction(() => document.getElementById("account-btn").dataset.state === "unknown");
    await sleep(300);
    assert.equal(await page.isVisible("#account-btn"), false);

    // Studio: the no-model notice points to the own providers and the agent tools only.
    await page.evaluate(() => window.__velmora.go("create"));
    await waitView(page, "create");
    const note = page.locator("#st-no-model");
    await note.waitFor();
    assert.doesNotMatch(await note.textContent(), /登录/);
    assert.match(await note.textContent(), /模型服务/);
    await page.screenshot({ path: path.join(out, "parts-missing-studio.png") });
    await note.getByRole("button", { name: "去设置" }).click();
    await waitView(page, "settings");
    await page.waitForFunction(() => {
      const r = document.querySelector('#main [id="settings-models"]').getBoundingClientRect();
      return r.top >= 0 && r.top < 200;
    });
    // Settings: the account section says what works instead of a sign-in button.
    const acct = page.locator("#account-not-built");
    await acct.waitFor();
    await acct.scrollIntoViewIfNeeded();
    await page.screenshot({ path: path.join(out, "parts-missing-settings.png") });
    assert.equal(await page.locator("#settings-account button", { hasText: "登录" }).count(), 0);

    // Gallery and palette: no editor for own styles while saving them is not built.
    await page.evaluate(() => window.__velmora.go("atlas"));
    await waitView(page, "atlas");
    // The view shows the button once the part answers; here it has refused.
    await page.evaluate(async () => (await import("/js/api.js")).partReady("/api/mine/style"));
    assert.equal(await page.getByRole("button", { name: "新建我的资源" }).isVisible(), false);
    const labels = await paletteLabels(page, ["新建我的画风", "新建我的图型"]);
    assert.ok(labels.includes("打开生图"), "the palette lists its other actions");
    assert.ok(!labels.includes("新建我的画风") && !labels.includes("新建我的图型"), `palette: ${labels.join(", ")}`);
    await page.screenshot({ path: path.join(out, "parts-missing-atlas.png") });
    assert.deepEqual(errors, []);
    await ctx.close();

    // The same pages once the parts answer.
    const built = await open("/#home", (p) => withParts(p, true));
    const pg = built.page;
    await waitView(pg, "home");
    await pg.locator(".onboarding").waitFor();
    assert.match(await pg.textContent(".onboarding .steps li:nth-child(3)"), /登录/);
    await pg.locator("#home-idea").waitFor();
    await pg.locator("#account-btn").waitFor();
    assert.equal(await pg.textContent("#account-btn .account-name"), "登录");
    await pg.screenshot({ path: path.join(out, "parts-built-home.png") });
    await pg.evaluate(() => window.__velmora.go("create"));
    await waitView(pg, "create");
    await pg.locator("#st-no-model").waitFor();
    assert.match(await pg.textContent("#st-no-model"), /登录/);
    await pg.evaluate(() => window.__velmora.go("atlas"));
    await waitView(pg, "atlas");
    await pg.getByRole("button", { name: "新建我的资源" }).waitFor();
    const labels2 = await paletteLabels(pg);
    assert.ok(labels2.includes("新建我的画风") && labels2.includes("新建我的图型"));
    assert.deepEqual(built.errors, []);
    await built.ctx.close();
  } finally {
    await apiCall(srv.url, token, "PATCH", "/api/settings", { onboarded: true });
  }
});
