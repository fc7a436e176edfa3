// Client error reports of the API client: which failures are reported, their categories and
// field limits, and the cap of 60 reports per page load.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startWorkbench, stopWorkbench, waitView, recordReports, json, sleep } from "./harness.mjs";

let srv, browser, token;

before(async () => { ({ srv, browser, token } = await startWorkbench()); });
after(stopWorkbench);

// A page whose /api/t/* paths answer what the test asks for: /api/t/{status}[/{code}].
async function openProbe() {
  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  const reports = await recordReports(page);
  await page.route(/\/api\/(telemetry\/)?t\//, (route) => {
    const segs = new URL(route.request().url()).pathname.split("/");
    const i = segs.indexOf("t");
    const [status, code] = [segs[i + 1], segs[i + 2]];
    if (status === "net") return route.abort("connectionrefused");
    const body = code ? { error: `失败 ${status}`, code } : { error: "x".repeat(500) };
    return json(route, Number(status), body);
  });
  await page.goto(srv.url + "/#home");
  await waitView(page, "home");
  // Start-up answers are not what these tests look at: the reports the page has sent so far
  // are let in and then dropped.
  const sent = () => page.evaluate(async () => (await import("/js/api.js")).clientErrorCount());
  let base = 0;
  // Drops the reports seen so far, once all of them have arrived.
  const reset = async () => { await arrived(reports, (await sent()) - base); reports.length = 0; base = await sent(); };
  await reset();
  const call = (method, path) => page.evaluate(async ([m, p]) => {
    const { api } = await import("/js/api.js");
    try { await api(m, p); return { ok: true }; } catch (e) { return { status: e.status, code: e.code, message: e.message }; }
  }, [method, path]);
  // Waits until every report the page has counted as sent has reached the test.
  const settle = async () => arrived(reports, (await sent()) - base);
  return { ctx, page, reports, call, sent: async () => (await sent()) - base, settle, reset };
}

const errorReports = (reports) => reports.filter((r) => r.body && r.body.event === "client_error");

// Waits until n client error reports have been recorded.
async function arrived(reports, n, timeout = 30000) {
  const end = Date.now() + timeout;
  while (errorReports(reports).length < n) {
    if (Date.now() > end) throw new Error(`${errorReports(reports).length} of ${n} reports arrived`);
    await sleep(20);
  }
}

// Throws an uncaught error in the page and resolves once the page's error handlers have run.
const throwLate = (page, message) => page.evaluate((m) => new Promise((resolve) => {
  window.addEventListener("error", () => setTimeout(resolve, 0), { once: true });
  setTimeout(() => { throw new Error(m); }, 0);
}), message);

test("which API failures are reported, and as what", async () => {
  const { ctx, call, reports, settle } = await openProbe();
  const cases = [
    // method, path, category or null (not reported)
    ["GET", "/api/t/404", null],
    ["GET", "/api/t/404/not_found", null],
    ["DELETE", "/api/t/404", "api_protocol_4xx"],
    ["POST", "/api/t/404/not_found", null],
    ["POST", "/api/t/403/login_required", null],
    ["POST", "/api/t/403/token_scope_denied", null],
    ["GET", "/api/t/403/quote_expired", null],
    ["GET", "/api/t/403", "api_protocol_4xx"],
    ["POST", "/api/t/403/some_other_code", "api_protocol_4xx"],
    ["POST", "/api/t/400", null],
    ["GET", "/api/t/409/conflict", null],
    ["GET", "/api/t/500", "api_5xx"],
    ["PATCH", "/api/t/503/endpoint_unavailable", "api_5xx"],
    ["GET", "/api/t/501/not_implemented", null],
    ["GET", "/api/telemetry/t/500", null],
  ];
  for (const [method, path, category] of cases) {
    const before = errorReports(reports).length;
    const r = await call(method, path);
    assert.ok(!r.ok, `${method} ${path} throws`);
    // A report is counted when it is sent, before the call throws.
    await settle();
    const got = errorReports(reports).slice(before);
    if (!category) {
      assert.equal(got.length, 0, `${method} ${path} is not reported`);
    } else {
      assert.equal(got.length, 1, `${method} ${path} is reported once`);
      const props = got[0].body.props;
      assert.equal(props.category, category, `${method} ${path}`);
      assert.equal(props.severity, category === "api_5xx" ? "error" : "warn");
      assert.equal(props.route, `${method} ${path}`);
      assert.equal(props.status, Number(path.split("/")[3]));
      assert.deepEqual(Object.keys(props).sort(), ["category", "message", "route", "severity", "status"]);
      assert.equal(got[0].token, token, "reports carry the token header");
    }
  }
  await ctx.close();
});

test("the thrown error carries the server's message, status and code", async () => {
  const { ctx, call } = await openProbe();
  assert.deepEqual(await call("GET", "/api/t/409/conflict"), { status: 409, code: "conflict", message: "失败 409" });
  const r = await call("GET", "/api/t/418");
  assert.equal(r.status, 418);
  assert.equal(r.message.length, 500, "an error text is passed on whole");
  await ctx.close();
});

test("report fields are cut to their limits", async () => {
  const { ctx, call, reports } = await openProbe();
  await call("GET", "/api/t/500");
  await arrived(reports, 1);
  const [r] = errorReports(reports);
  assert.equal(r.body.props.message.length, 240);
  // A long route is cut to 120 characters.
  await call("GET", "/api/t/500/" + "y".repeat(300));
  await arrived(reports, 2);
  const long = errorReports(reports)[1].body.props;
  assert.equal(long.route.length, 120);
  await ctx.close();
});

test("a failed fetch is reported as api_network 300 ms later", async () => {
  const { ctx, page, reports } = await openProbe();
  // Counted in the page right after the call, so that a slow round trip to the test cannot let
  // the delay pass first.
  const r = await page.evaluate(async () => {
    const { api, clientErrorCount } = await import("/js/api.js");
    const before = clientErrorCount();
    try { await api("GET", "/api/t/net"); } catch (e) { return { status: e.status, atOnce: clientErrorCount() - before }; }
    return { ok: true };
  });
  assert.equal(r.status, 0);
  assert.equal(r.atOnce, 0, "not at once");
  await arrived(reports, 1);
  const got = errorReports(reports);
  assert.equal(got.length, 1);
  assert.equal(got[0].body.props.category, "api_network");
  assert.equal(got[0].body.props.severity, "warn");
  await ctx.close();
});

test("the 61st client error of a page is not sent", async () => {
  const { ctx, page, reports, sent, settle } = await openProbe();
  await page.evaluate(async () => {
    const { api } = await import("/js/api.js");
    for (let i = 0; i < 75; i++) { try { await api("GET", "/api/t/500"); } catch { /* expected */ } }
  });
  await settle();
  assert.equal(await sent(), 60);
  assert.equal(errorReports(reports).length, 60);
  // Uncaught errors count against the same budget.
  await throwLate(page, "late");
  assert.equal(await sent(), 60);
  await settle();
  assert.equal(errorReports(reports).length, 60);
  await ctx.close();
});

test("uncaught errors, rejections and broken media are reported without paths or queries", async () => {
  const { ctx, page, reports, settle, reset } = await openProbe();
  await page.evaluate(() => {
    setTimeout(() => { throw new Error("boom"); }, 0);
    Promise.reject(new Error("nope"));
  });
  await arrived(reports, 2);
  await settle();
  let got = errorReports(reports).map((r) => r.body.props);
  const js = got.find((p) => p.category === "js_error");
  assert.ok(js, "js_error reported");
  assert.match(js.message, /boom/);
  assert.ok(got.find((p) => p.category === "unhandled_rejection" && /nope/.test(p.message)));

  await reset();
  await page.route(/\/files\/|\/img\/missing|broken=1/, (route) => route.fulfill({ status: 404, body: "" }));
  await page.evaluate(() => {
    const loads = [];
    // The page's own handler listens on the window in the capture phase, before these.
    const add = (src) => {
      const i = document.createElement("img");
      loads.push(new Promise((r) => { i.addEventListener("error", r); i.addEventListener("load", r); }));
      i.src = src;
      document.body.appendChild(i);
    };
    add("/files/remote?url=" + encodeURIComponent("https://cdn.example.org/a.png") + "&w=480&t=secret");
    add("/files/local?p=" + encodeURIComponent("/home/me/secret.png") + "&t=secret");
    add("/files/pack/images/styles/FA-002.png");
    add("/api/galleries/pose/items/x/image?t=secret");
    add("/img/missing/thing.png");
    add("/img/logo.svg?broken=1");
    add("data:image/png;base64,AAAA");
    const gone = document.createElement("img");
    gone.src = "/files/local?p=%2Fgone.png";
    // Removed before it fails: not reported.
    document.body.appendChild(gone); gone.remove();
    return Promise.all(loads);
  });
  await settle();
  got = errorReports(reports).map((r) => r.body.props);
  const routes = got.map((p) => `${p.category} ${p.route} ${p.domain}`).sort();
  assert.deepEqual(routes, [
    "media_broken /api/galleries/image gallery",
    "media_broken /files/local local",
    "media_broken /files/pack/images/styles/FA-002.png pack",
    "media_broken /files/remote cdn.example.org",
    "media_broken /img/missing localhost",
  ]);
  for (const p of got) {
    assert.ok(!JSON.stringify(p).includes("secret"), "no query or local path in a report");
  }
  await ctx.close();
});

test("no reports while the page knows no token", async () => {
  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  const reports = await recordReports(page);
  // The page comes without its token and cookie and the boot answer fails, so no token is known.
  await page.route((u) => u.pathname === "/", async (route) => {
    const resp = await fetch(srv.url + "/");
    const body = (await resp.text()).replace(/<meta name="velmora-token"[^>]*>/, "");
    await route.fulfill({ status: 200, contentType: "text/html; charset=utf-8", body });
  });
  await page.route(/\/api\/boot$/, (route) => json(route, 500, { error: "坏了", code: "" }));
  await page.goto(srv.url + "/");
  await page.waitForSelector("body.ready");
  const counted = await page.evaluate(async () => {
    const { api, clientErrorCount } = await import("/js/api.js");
    try { await api("GET", "/api/boot"); } catch { /* expected */ }
    await new Promise((resolve) => {
      window.addEventListener("error", () => setTimeout(resolve, 0), { once: true });
      setTimeout(() => { throw new Error("no token"); }, 0);
    });
    return clientErrorCount();
  });
  // Nothing counted, so nothing can still be on its way.
  assert.equal(counted, 0);
  assert.equal(reports.length, 0);
  await ctx.close();
});
