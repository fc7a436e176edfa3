// Failed market installs as a user reads them: a gallery and a skill whose download addresses
// cannot be reached say so on their own row, in words first with the entry's display name and
// every address tried in the detail fold, and the words stay through repaints of the list until
// the next try. Nothing of it is a passing toast.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import net from "node:net";
import path from "node:path";
import { startWorkbench, stopWorkbench, waitView, openPage, artifactsDir } from "./harness.mjs";

let srv, host, hostURL, down;

// A loopback port nobody listens on: connecting to it is refused at once.
function closedPort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, "127.0.0.1", () => { const p = s.address().port; s.close(() => resolve(p)); });
  });
}

before(async () => {
  down = `http://127.0.0.1:${await closedPort()}`;
  host = http.createServer((req, res) => {
    const send = (obj) => { res.writeHead(200, { "Content-Type": "application/json" }); res.end(JSON.stringify(obj)); };
    if (req.url === "/galleries/index.json") {
      return send({ format: 1, title: { zh: "本机测试图库市场" }, galleries: [{
        id: "far-poses", name: "远方姿态", version: "1.0.0", description: "下载地址都连不上", categories: ["pose"],
        source: { type: "json", url: `${down}/github/far-poses.json`, mirrors: { gitee: `${down}/gitee/far-poses.json` } },
      }] });
    }
    if (req.url === "/skills/index.json") {
      return send({ format: 1, title: { zh: "本机测试技能市场" }, skills: [{
        id: "far-skill", version: "1.0.0", name: "远方文案助手", description: "下载地址都连不上",
        source: { type: "skill-md", url: `${down}/github/SKILL.md`, mirrors: { gitee: `${down}/gitee/SKILL.md` } },
      }] });
    }
    res.writeHead(404);
    res.end();
  });
  await new Promise((r) => host.listen(0, "127.0.0.1", r));
  hostURL = `http://127.0.0.1:${host.address().port}`;
  ({ srv } = await startWorkbench({
    env: { VELMORA_TEST_LOOPBACK_DOWNLOADS: "1" },
    settings: {
      preferredMarketMirror: "gitee",
      galleryMarkets: [{ id: "gm_local", name: "本机测试图库市场", url: `${hostURL}/galleries/index.json`, enabled: true }],
      skillMarkets: [{ id: "sk_local", name: "本机测试技能市场", url: `${hostURL}/skills/index.json`, enabled: true }],
    },
  }));
});
after(async () => {
  await stopWorkbench();
  if (host) await new Promise((r) => host.close(r));
});

const CASES = [
  { what: "gallery", row: '[data-gallery-id="far-poses"]', button: '[data-gallery-install="far-poses"]', refresh: "#gallery-market-refresh",
    words: /^安装「远方姿态」失败：下载图库 JSON 失败：无法连接到服务器/ },
  { what: "skill", row: '#skill-market-list [data-market-id="far-skill"]', button: '[data-market-install="far-skill"]', refresh: null,
    words: /^安装「远方文案助手」失败：下载 Skill 失败：无法连接到服务器/ },
];

for (const c of CASES) {
  test(`a ${c.what} install that cannot reach its addresses says why on its row, in words, until the next try`, async () => {
    const { ctx, page, errors, toasts } = await openPage("/#plugins", { width: 1440, height: 900 });
    await waitView(page, "plugins");
    const row = page.locator(c.row);
    await row.locator(c.button).click();
    const failure = row.locator(".market-error .notice");
    await failure.waitFor();
    const words = await failure.evaluate((n) => n.firstChild.textContent);
    assert.match(words, c.words);
    assert.doesNotMatch(words, /Failed to connect|Couldn't connect|far-|http/i, "the words carry no transport text or ids");
    // Both addresses tried are in the fold, not only the last one.
    const detail = await failure.locator(".err-detail code").textContent();
    assert.ok(detail.includes(`${down}/gitee/`) && detail.includes(`${down}/github/`), detail);
    assert.equal(await page.isDisabled(c.button), false, "the row can be tried again");
    await row.screenshot({ path: path.join(artifactsDir(), `market-errors-${c.what}.png`) });

    // A repaint of the list keeps the words; the next try replaces them with its own.
    if (c.refresh) {
      await page.click(c.refresh);
      await page.waitForFunction((sel) => document.querySelector(sel) && !document.querySelector(sel).closest("[aria-busy]"), c.row);
      assert.match(await page.locator(c.row).locator(".market-error").textContent(), c.words);
    }
    await page.locator(c.row).locator(c.button).click();
    await page.waitForFunction((sel) => document.querySelectorAll(`${sel} .market-error`).length === 1 && !document.querySelector(`${sel} button[disabled]`), c.row);
    assert.deepEqual(toasts, [], "no error toast");
    assert.deepEqual(errors, []);
    await ctx.close();
  });
}
