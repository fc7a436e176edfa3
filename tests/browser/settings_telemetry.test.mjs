// Settings, "隐私", against the real workbench: the box that shows what telemetry may collect
// follows the switch, and the page's own error reports reach the local route (answered, not 501)
// and, with the switch on, the web service's analytics endpoint (a fake collector here).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { startWorkbench, stopWorkbench, apiCall, waitView, watchErrors } from "./harness.mjs";

function startCollector() {
  const batches = [];
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (c) => { body += c; });
    req.on("end", () => {
      if (req.method === "POST" && req.url === "/api/analytics/events") {
        try { batches.push(JSON.parse(body)); } catch { batches.push(null); }
      }
      res.writeHead(202, { "Content-Type": "application/json" });
      res.end('{"ok":true}');
    });
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({ url: `http://127.0.0.1:${server.address().port}`, server, batches })));
}

let srv, browser, token, collector;

before(async () => {
  collector = await startCollector();
  ({ srv, browser, token } = await startWorkbench());
  const r = await apiCall(srv.url, token, "PATCH", "/api/settings", { siteBase: collector.url });
  assert.equal(r.status, 200);
});
after(async () => {
  await stopWorkbench();
  if (collector) collector.server.close();
});

test("the inspection box follows the switch; page errors reach the route and the collector", async () => {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await ctx.newPage();
  const errors = watchErrors(page);
  const telemetryAnswers = [];
  page.on("response", (res) => { if (res.url().endsWith("/api/telemetry/event")) telemetryAnswers.push(res.status()); });
  await page.goto(srv.url + "/#settings");
  await waitView(page, "settings");

  await page.locator("#telemetry-inspect > summary").click();
  await page.waitForSelector("#telemetry-state");
  assert.equal(await page.locator("#telemetry-state").textContent(), "未开启");
  assert.match(await page.locator("#telemetry-keywords").textContent(), /^password \/ passwd \/ token/);
  assert.match(await page.locator("#telemetry-events").textContent(), /client_error/);

  assert.equal(await page.locator("#set-telemetry").isChecked(), false);
  await page.locator("label[for=set-telemetry]").click();
  await page.waitForFunction(() => document.querySelector("#telemetry-state")?.textContent === "已开启");
  const inspect = await apiCall(srv.url, token, "GET", "/api/telemetry/inspect");
  assert.equal(inspect.data.enabled, true);
  assert.match(inspect.data.sessionId, /^ds_[0-9a-f]{16}$/);

  // An uncaught script error of the page: reported, answered by the route itself.
  await page.evaluate(() => { setTimeout(() => { throw new Error("settings boom for zhang@example.com"); }, 0); });
  const deadline = Date.now() + 30000;
  while (!telemetryAnswers.length && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
  assert.deepEqual(telemetryAnswers, [200]);

  // The loop's next flush (it runs every 30 seconds) carries the queued report to the collector, scrubbed.
  const until = Date.now() + 120000;
  const sent = () => collector.batches.flatMap((b) => (b && b.events) || []);
  while (!sent().some((e) => e.event === "client_error") && Date.now() < until) await new Promise((r) => setTimeout(r, 100));
  const report = sent().find((e) => e.event === "client_error");
  assert.ok(report, "no client_error reached the collector: " + JSON.stringify(collector.batches));
  assert.equal(report.props.source, "frontend");
  assert.equal(report.props.category, "js_error");
  assert.match(report.props.message, /settings boom for <EMAIL>/);

  // The box lists the batch as sent once it is opened again.
  await page.locator("#telemetry-inspect > summary").click();
  await page.locator("#telemetry-inspect > summary").click();
  await page.waitForSelector("#telemetry-batches");
  assert.match(await page.locator("#telemetry-batches").textContent(), /client_error/);
  assert.deepEqual(errors.filter((e) => !/settings boom/.test(e)), []);
  await ctx.close();
});
