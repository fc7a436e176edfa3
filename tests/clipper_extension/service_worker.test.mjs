// The service worker's configuration, pairing and delivery against local stand-ins for the
// workbench, the web service and picture hosts, with the browser's storage faked in memory.
import { test, before, after, beforeEach } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { moduleScript } from "./load.mjs";

let storage = {};
let shipped = {};
globalThis.chrome = {
  runtime: { getURL: (p) => "http://defaults.invalid/" + p },
  storage: { local: {
    get: async (keys) => Object.fromEntries(keys.filter((k) => k in storage).map((k) => [k, structuredClone(storage[k])])),
    set: async (o) => { Object.assign(storage, structuredClone(o)); },
    remove: async (keys) => { for (const k of keys) delete storage[k]; },
  } },
  action: { setBadgeText() {}, setBadgeBackgroundColor() {} },
};
const realFetch = globalThis.fetch;
globalThis.fetch = (url, init) => {
  if (String(url).startsWith("http://defaults.invalid/")) {
    return Promise.resolve(new Response(typeof shipped === "string" ? shipped : JSON.stringify(shipped)));
  }
  return realFetch(url, init);
};

const sw = await moduleScript("background/service-worker.js");
const popup = await moduleScript("popup/popup.js");

// One local server plays the workbench (/api/inspirations/clip…), the web service's inbox
// (/api/me/inspirations/clip) and a picture host (/img/…).
let server;
let base;
const seen = [];
let workbenchStatus = 200;
before(async () => {
  server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (c) => { body += c; });
    req.on("end", () => {
      seen.push({ path: req.url, headers: req.headers, body: body ? JSON.parse(body) : null });
      const json = (status, o) => { res.writeHead(status, { "content-type": "application/json" }); res.end(JSON.stringify(o)); };
      if (req.url === "/api/inspirations/clip/ping") {
        return req.headers["x-velmora-clip-token"] === "vmc_good" ? json(200, { ok: true, version: "9.9.9", loggedIn: true }) : json(403, { error: "forbidden" });
      }
      if (req.url === "/api/inspirations/clip") {
        if (workbenchStatus !== 200) return json(workbenchStatus, { error: "库正忙 see http://127.0.0.1:1/x?y=1 now" });
        return json(200, { ok: true, item: { id: "insp_1", prompt: "p" }, imageWarning: "" });
      }
      if (req.url === "/api/me/inspirations/clip") return json(200, { clip: { id: "cloud_1" } });
      const m = req.url.match(/^\/img\/(\d+)\/(.*)$/);
      if (m) {
        res.writeHead(200, { "content-type": decodeURIComponent(m[2]) });
        return res.end(Buffer.alloc(Number(m[1]), 7));
      }
      res.writeHead(404);
      res.end();
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  base = "http://127.0.0.1:" + server.address().port;
});
after(() => server.close());
beforeEach(() => {
  storage = {};
  shipped = {};
  seen.length = 0;
  workbenchStatus = 200;
});

test("addresses are normalised the same way by the worker and the popup", () => {
  for (const [input, want] of [["http://127.0.0.1:18520/api/inspirations/clip/", "http://127.0.0.1:18520"], [" http://h:1/API/Inspirations/Clip ", "http://h:1"], ["http://h:1///", "http://h:1"]]) {
    assert.equal(sw.normalizeBase(input), want);
  }
  assert.equal(popup.normalizeClientInput("18520"), "http://127.0.0.1:18520");
  assert.equal(popup.normalizeClientInput("http://127.0.0.1:18520/api/inspirations/clip/"), "http://127.0.0.1:18520");
  assert.equal(popup.normalizeClientInput("  "), "http://127.0.0.1:18520");
});

test("pairing: shipped values are adopted until the user types a token of their own", async () => {
  shipped = { clientUrl: base + "/", clipToken: " vmc_one ", siteBase: "https://svc.example/" };
  let cfg = await sw.loadConfig();
  assert.equal(cfg.clipToken, "vmc_one");
  assert.equal(cfg.clientUrl, base);
  assert.equal(cfg.siteBase, "https://svc.example");
  assert.equal(cfg.autoOrganize, true);
  assert.equal(storage.lastBundledToken, "vmc_one");

  // The workbench rotated: the extension is still on the shipped token, so it follows.
  shipped = { ...shipped, clipToken: "vmc_two" };
  cfg = await sw.loadConfig();
  assert.equal(cfg.clipToken, "vmc_two");
  assert.equal(storage.config.clipToken, "vmc_two");

  // The user typed another token: later shipped tokens are not adopted.
  await sw.saveConfig({ clipToken: "vmc_typed" });
  shipped = { ...shipped, clipToken: "vmc_three" };
  cfg = await sw.loadConfig();
  assert.equal(cfg.clipToken, "vmc_typed");
  assert.equal(storage.lastBundledToken, "vmc_two");

  // A defaults.json that is not an object counts as empty.
  storage = {};
  shipped = "[1,2]";
  cfg = await sw.loadConfig();
  assert.equal(cfg.clipToken, "");
  assert.equal(cfg.clientUrl, "http://127.0.0.1:18520");
});

test("ping answers say what is wrong", async () => {
  assert.deepEqual(await sw.pingLocalClient({ clientUrl: base, clipToken: "" }), { ok: false, error: "未配置本机客户端地址或配对 Token" });
  assert.deepEqual(await sw.pingLocalClient({ clientUrl: base, clipToken: "vmc_good" }), { ok: true, version: "9.9.9", loggedIn: true });
  assert.equal((await sw.pingLocalClient({ clientUrl: base, clipToken: "vmc_bad" })).error, "配对 Token 无效，请从Velmora客户端复制最新 Token");
  assert.equal((await sw.pingLocalClient({ clientUrl: "http://127.0.0.1:9", clipToken: "vmc_good" })).error, "未检测到运行中的Velmora客户端");
});

test("a failed delivery is remembered with its addresses masked and reported by the next good one", async () => {
  storage.config = { clientUrl: base, clipToken: "vmc_good" };
  workbenchStatus = 500;
  const failed = await sw.deliverClip({ rawText: "first words here", sourceChannel: "x" });
  assert.equal(failed.ok, false);
  assert.equal(failed.status, 500);
  assert.deepEqual(storage.pendingClipError, { channel: "x", reason: "库正忙 see <URL> now" });
  assert.equal(storage.recentClips[0].channel, "failed");
  assert.equal(storage.recentClips[0].title, "first words here");

  workbenchStatus = 200;
  const ok = await sw.deliverClip({ title: "second", prompt: "p", autoOrganize: false });
  assert.equal(ok.ok, true);
  assert.equal(ok.channel, "local");
  assert.equal(ok.repliesFound, 0);
  const sent = seen.filter((s) => s.path === "/api/inspirations/clip").pop();
  assert.equal(sent.headers["x-velmora-clip-token"], "vmc_good");
  assert.deepEqual(sent.body.lastClipError, { channel: "x", reason: "库正忙 see <URL> now" });
  assert.equal(sent.body.autoOrganize, false);
  assert.equal("pendingClipError" in storage, false);
  assert.deepEqual(storage.recentClips.map((r) => r.channel), ["local", "failed"]);
  // Reasons are cut to 120 characters after masking.
  assert.equal(sw.pendingErrorFor({}, "x".repeat(200)).reason.length, 120);
  assert.equal(sw.pendingErrorFor({}, "").reason, "clip_failed");
});

test("without the workbench a clip goes to the web service, without an oversized picture", async () => {
  storage.config = { clientUrl: "http://127.0.0.1:9", clipToken: "vmc_good", siteBase: base, siteToken: " vmp_site " };
  const big = "data:image/png;base64," + "A".repeat(4 * 1024 * 1024);
  const r = await sw.deliverClip({ title: "big", imageDataUrl: big, prompt: "p" });
  assert.equal(r.ok, true);
  assert.equal(r.channel, "cloud");
  assert.deepEqual(r.item, { id: "cloud_1" });
  const sent = seen.find((s) => s.path === "/api/me/inspirations/clip");
  assert.equal(sent.headers.authorization, "Bearer vmp_site");
  assert.equal("imageDataUrl" in sent.body, false);
  assert.equal(sw.cloudBody({ imageDataUrl: "data:x" }).imageDataUrl, "data:x");
  assert.equal(storage.recentClips[0].channel, "cloud");
  assert.equal(storage.pendingClipError.reason, "无法连接本机客户端");
});

test("pictures are fetched only when they look like pictures of a sensible size", async () => {
  const url = (n, type) => base + "/img/" + n + "/" + encodeURIComponent(type);
  assert.match(await sw.fetchImageAsDataUrl(url(16, "image/webp; q=1")), /^data:image\/webp;base64,/);
  assert.match(await sw.fetchImageAsDataUrl(url(20, "application/octet-stream")), /^data:image\/png;base64,/);
  assert.equal(await sw.fetchImageAsDataUrl(url(15, "image/png")), "");
  assert.equal(await sw.fetchImageAsDataUrl(url(10 * 1024 * 1024 + 1, "image/png")), "");
  assert.equal(await sw.fetchImageAsDataUrl(url(100, "text/html")), "");
  assert.equal(await sw.fetchImageAsDataUrl("file:///etc/passwd"), "");
  assert.equal(await sw.fetchImageAsDataUrl(base + "/missing.png"), "");
  // A delivery whose picture gives no data URL still carries the address.
  storage.config = { clientUrl: base, clipToken: "vmc_good" };
  await sw.deliverClip({ imageUrl: url(100, "text/html"), prompt: "p" });
  const sent = seen.filter((s) => s.path === "/api/inspirations/clip").pop();
  assert.equal(sent.body.imageUrl, url(100, "text/html"));
  assert.equal("imageDataUrl" in sent.body, false);
});

test("a background-tab snapshot adds the author's replies", () => {
  const p = sw.applySnapshot({ rawText: "short", prompt: "short", imageUrl: "", truncated: true },
    { mainText: "short but longer now", replyTexts: ["prompt: fox"], replyUrls: ["https://x.com/a/status/2"], imageUrl: "https://pbs.twimg.com/media/a?name=large", author: "@a" });
  assert.equal(p.rawText, "[主推文]\nshort but longer now\n\n[作者评论区补充]\nprompt: fox");
  assert.equal(p.repliesFound, 1);
  assert.equal(p.truncated, false);
  assert.equal(p.sourceAuthor, "@a");
  assert.equal(sw.xStatusParts("https://twitter.com/a/status/12?s=1").id, "12");
  assert.equal(sw.xStatusParts("https://example.com/a/status/12"), null);
  assert.equal(sw.sourceChannelFor("https://chatgpt.com/c/1"), "chatgpt");
  assert.equal(sw.sourceChannelFor("https://x.com/a"), "x");
  assert.equal(sw.sourceChannelFor("https://example.com"), "chrome");
});
