// The consent gate's quit button asks the workbench to quit. In browser mode there is no window
// shell to close: the route answers ok, the server keeps serving and the page says so (and how to
// stop it); the desktop shell quits. After a decline nothing else opens.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { startWorkbench, stopWorkbench, openPage, apiCall, artifactsDir, json, sleep } from "./harness.mjs";

let srv, token;

before(async () => { ({ srv, token } = await startWorkbench({ consent: false })); });
after(stopWorkbench);

// Samples the open dialogs for `ms` and gives the largest count.
async function mostDialogs(page, ms = 800) {
  let most = 0;
  const end = Date.now() + ms;
  while (Date.now() < end) {
    most = Math.max(most, await page.locator("dialog[open]").count());
    await sleep(50);
  }
  return most;
}

const cases = [
  { name: "browser mode", desktop: false, shows: "Velmora 工作台仍在运行", never: "Velmora 已退出" },
  { name: "desktop shell", desktop: true, shows: "Velmora 已退出", never: "仍在运行" },
];

for (const c of cases) {
  test(`暂不同意并退出 in the ${c.name}: the page tells what is true, nothing opens after it`, async () => {
    const { ctx, page, errors } = await openPage("/", {
      setup: async (p) => {
        if (!c.desktop) return;
        await p.route(/\/api\/boot$/, async (route) => {
          const real = await apiCall(srv.url, token, "GET", "/api/boot");
          await json(route, 200, { ...real.data, desktop: true });
        });
      },
    });
    let quitStatus = null;
    page.on("response", (r) => { if (new URL(r.url()).pathname === "/api/app/quit") quitStatus = r.status(); });
    await page.locator("dialog.consent-dialog").waitFor();
    assert.equal(await page.locator("#consent-telemetry").isChecked(), false, "diagnostics are opt-in: the box starts clear");
    const quitReq = page.waitForRequest((r) => new URL(r.url()).pathname === "/api/app/quit");
    await page.getByRole("button", { name: "暂不同意并退出" }).click();
    const req = await quitReq;
    assert.equal(req.method(), "POST");
    assert.equal(req.headers()["x-velmora-token"], token);
    await page.getByText(c.shows).waitFor();
    assert.equal(await page.getByText(c.never).count(), 0);
    assert.equal(await mostDialogs(page), 0, "no auto-share introduction after a decline");
    assert.equal(quitStatus, 200);
    await page.screenshot({ path: path.join(artifactsDir(), `quit-${c.desktop ? "desktop" : "browser"}.png`) });
    // The test's server is in browser mode whatever the page was told: it keeps serving.
    const exit = await Promise.race([srv.exited, sleep(300).then(() => null)]);
    assert.equal(exit, null, "browser mode keeps the server running");
    const r = await fetch(srv.url + "/api/boot", { headers: { "X-Velmora-Token": token } });
    assert.equal(r.status, 200);
    const s = (await apiCall(srv.url, token, "GET", "/api/settings")).data.settings;
    assert.ok(!s.privacyConsentVersion, "a decline records no consent");
    assert.deepEqual(errors, []);
    await ctx.close();
  });
}
