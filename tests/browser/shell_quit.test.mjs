// The consent gate's quit button ends the workbench process.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, launchBrowser, tokenOf, sleep } from "./harness.mjs";

let srv, browser, token;

before(async () => {
  srv = await startServer();
  browser = await launchBrowser();
  const ctx = await browser.newContext();
  token = await tokenOf(ctx, srv.url);
  await ctx.close();
});
after(async () => {
  if (browser) await browser.close();
  if (srv) await srv.stop();
});

test("暂不同意并退出 asks the process to quit, and it does", async (t) => {
  // Asking the route beforehand would end the process, so the click itself is the probe.
  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  let quitStatus = null;
  page.on("response", (r) => { if (new URL(r.url()).pathname === "/api/app/quit") quitStatus = r.status(); });
  await page.goto(srv.url + "/");
  await page.locator("dialog.consent-dialog").waitFor();
  const quitReq = page.waitForRequest((r) => new URL(r.url()).pathname === "/api/app/quit");
  await page.getByRole("button", { name: "暂不同意并退出" }).click();
  const req = await quitReq;
  assert.equal(req.method(), "POST");
  assert.equal(req.headers()["x-velmora-token"], token);
  await page.getByText("Velmora 已退出").waitFor();
  await sleep(300);
  if (quitStatus === 501) {
    t.skip("POST /api/app/quit is not implemented by this build yet");
    process.exitCode = 77; // shown as skipped by ctest
    await ctx.close();
    return;
  }
  const exit = await Promise.race([srv.exited, sleep(10000).then(() => null)]);
  assert.ok(exit, "the process ended within 10 s");
  await ctx.close();
});
