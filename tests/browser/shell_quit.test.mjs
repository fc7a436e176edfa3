// The consent gate's quit button asks the workbench to quit. In browser mode there is no window
// shell to close: the route answers ok, the page shows that it has quit, and the server keeps serving.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startWorkbench, stopWorkbench, sleep } from "./harness.mjs";

let srv, browser, token;

before(async () => { ({ srv, browser, token } = await startWorkbench({ consent: false })); });
after(stopWorkbench);

test("暂不同意并退出 asks the workbench to quit; browser mode keeps serving", async () => {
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
  assert.equal(quitStatus, 200);
  const exit = await Promise.race([srv.exited, sleep(500).then(() => null)]);
  assert.equal(exit, null, "browser mode keeps the server running");
  const r = await fetch(srv.url + "/api/boot", { headers: { "X-Velmora-Token": token } });
  assert.equal(r.status, 200);
  await ctx.close();
});
