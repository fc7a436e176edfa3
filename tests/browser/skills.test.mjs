// The plugins view's skill sections: a skill installed from a market served by a local fake code
// host shows in the skill list, and its switch turns it off on the server.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import path from "node:path";
import { startWorkbench, stopWorkbench, waitView, apiCall, watchErrors, artifactsDir } from "./harness.mjs";

let srv, browser, token, host, hostURL;
const hits = [];
let linkDown = false;  // the bare Markdown skill's host answers 503

const SKILL = "---\nname: 海报文案助手\ndescription: 为海报写短标题与副标题\nversion: 1.2.0\n---\n\n# 海报文案助手\n\n先问清主题，再给三组标题。\n";

function index() {
  return JSON.stringify({
    format: 1,
    title: { zh: "本地测试市场" },
    metadata: { categories: { writing: { title: { zh: "写作" } } } },
    skills: [{
      id: "poster-copy", version: "1.2.0", name: "海报文案助手", badge: "文案", description: "为海报写短标题与副标题",
      categories: ["writing"],
      source: { type: "skill-md", url: `${hostURL}/o/market/main/skills/poster-copy/SKILL.md`,
        mirrors: { gitee: `${hostURL}/o/market/raw/main/skills/poster-copy/SKILL.md` } },
    }],
  });
}

before(async () => {
  host = http.createServer((req, res) => {
    hits.push(req.url);
    if (req.url === "/o/market/raw/main/index.json") {
      res.writeHead(200, { "Content-Type": "application/json" });
      return res.end(index());
    }
    if (req.url === "/o/tools/main/prompt-polish.md" && linkDown) {
      res.writeHead(503);
      return res.end("down");
    }
    if (req.url === "/o/tools/main/prompt-polish.md") {
      // A skill published as bare Markdown, with no front matter.
      res.writeHead(200, { "Content-Type": "text/markdown; charset=utf-8" });
      return res.end("# 提示词润色\n\n把用户的一句话扩写成完整的画面描述。\n");
    }
    if (req.url === "/o/market/raw/main/skills/poster-copy/SKILL.md") {
      res.writeHead(200, { "Content-Type": "text/plain; charset=utf-8" });
      return res.end(SKILL);
    }
    res.writeHead(404);
    res.end("not found");
  });
  await new Promise((r) => host.listen(0, "127.0.0.1", r));
  hostURL = `http://127.0.0.1:${host.address().port}`;
  ({ srv, browser, token } = await startWorkbench({
    env: { VELMORA_TEST_LOOPBACK_DOWNLOADS: "1" },
    settings: {
      preferredMarketMirror: "gitee",
      skillMarkets: [{ id: "sk_mkt_local0001", name: "", url: `${hostURL}/o/market/main/index.json`,
        mirrors: { gitee: `${hostURL}/o/market/raw/main/index.json` }, enabled: true }],
    },
  }));
});
after(async () => {
  await stopWorkbench();
  await new Promise((r) => host.close(r));
});

test("install from the skill market, then switch the skill off", async () => {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await ctx.newPage();
  const errors = watchErrors(page);
  await page.goto(srv.url + "/#plugins");
  await waitView(page, "plugins");

  // The built-in skill is listed first; the market lists the fake's entry under its title.
  await page.locator('#skill-list [data-skill-id="velmora-skill"]').waitFor();
  const entry = page.locator('#skill-market-list [data-market-id="poster-copy"]');
  await entry.waitFor();
  assert.match(await page.textContent("#plugins-skill-market"), /本地测试市场/);
  await page.screenshot({ path: path.join(artifactsDir(), "skills-market.png"), fullPage: true });

  await entry.locator('[data-market-install="poster-copy"]').click();
  const row = page.locator('#skill-list [data-skill-id="poster-copy"]');
  await row.waitFor();
  assert.match(await row.textContent(), /海报文案助手/);
  assert.equal(await entry.locator("button").textContent(), "已安装");
  assert.ok(hits.includes("/o/market/raw/main/skills/poster-copy/SKILL.md"), "downloaded from the preferred mirror");

  let r = await apiCall(srv.url, token, "GET", "/api/skills");
  const installed = r.data.items.find((s) => s.id === "poster-copy");
  assert.equal(installed.enabled, true);
  assert.equal(installed.source, `market:sk_mkt_local0001:${hostURL}/o/market/raw/main/skills/poster-copy/SKILL.md`);

  const toggle = page.locator('[data-skill-toggle="poster-copy"]');
  assert.equal(await toggle.isChecked(), true);
  await toggle.click();
  await page.waitForFunction(() => {
    const row = document.querySelector('#skill-list [data-skill-id="poster-copy"]');
    return row && /已停用/.test(row.textContent);
  });
  r = await apiCall(srv.url, token, "GET", "/api/skills");
  assert.equal(r.data.items.find((s) => s.id === "poster-copy").enabled, false);
  await page.screenshot({ path: path.join(artifactsDir(), "skills-switched-off.png"), fullPage: true });
  assert.deepEqual(errors, []);
  await ctx.close();
});

test("检查更新: a skill from a bare Markdown link is current; a check that could not run is said calmly, one that failed is reported", async () => {
  const installed = await apiCall(srv.url, token, "POST", "/api/skills/install", { source: `${hostURL}/o/tools/main/prompt-polish.md` });
  assert.equal(installed.status, 200, JSON.stringify(installed.data));
  const id = installed.data.skill.id;
  const name = installed.data.skill.name;
  const builtin = (await apiCall(srv.url, token, "GET", "/api/skills")).data.items.find((s) => s.id === "velmora-skill");

  const ctx = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await ctx.newPage();
  const errors = watchErrors(page);
  await page.addInitScript(() => {
    window.__toasts = [];
    new MutationObserver((ms) => {
      for (const m of ms) for (const n of m.addedNodes) if (n.classList && n.classList.contains("toast")) window.__toasts.push({ text: n.textContent, error: n.classList.contains("toast-error") });
    }).observe(document, { childList: true, subtree: true });
  });
  await page.goto(srv.url + "/#plugins");
  await waitView(page, "plugins");
  const row = page.locator(`#skill-list [data-skill-id="${id}"]`);
  await row.waitFor();

  // Clicks 检查更新 and gives the server's answer and the toast it led to.
  async function check() {
    await page.evaluate(() => { window.__toasts = []; });
    const checked = page.waitForResponse((r) => r.url().endsWith("/api/skills/check-updates"));
    await page.click("#skill-check-updates");
    const answer = await (await checked).json();
    await page.waitForFunction(() => window.__toasts.some((t) => t.text.includes("技能") || t.text.includes("检查")));
    await page.waitForFunction(() => !document.querySelector("#skill-check-updates").disabled);
    return { answer, toasts: await page.evaluate(() => window.__toasts) };
  }

  // This build names no update address for the built-in skill: not a failure, and not "all current" either.
  let { answer, toasts } = await check();
  const link = answer.items.find((i) => i.id === id);
  assert.equal(link.updateAvailable, false, JSON.stringify(link));
  assert.equal(answer.items.find((i) => i.id === "velmora-skill").notConfigured, true);
  assert.deepEqual(toasts, [{ text: `「${builtin.name}」未检查更新（未配置远端版本镜像），其余技能都是最新的`, error: false }]);
  assert.doesNotMatch(await row.textContent(), /可更新/);
  await page.screenshot({ path: path.join(artifactsDir(), "skills-check-not-configured.png"), fullPage: true });

  // The link's host is down: that check failed, and says so as an error.
  linkDown = true;
  try {
    ({ answer, toasts } = await check());
  } finally {
    linkDown = false;
  }
  assert.equal(answer.items.find((i) => i.id === id).error, "HTTP 503");
  assert.deepEqual(toasts, [{ text: `「${builtin.name}」未检查更新（未配置远端版本镜像），1 个技能检查失败（${name}：HTTP 503）`, error: true }]);
  await page.screenshot({ path: path.join(artifactsDir(), "skills-check-failed.png"), fullPage: true });
  assert.deepEqual(errors, []);
  await ctx.close();
});
