// The clipper extension against the real workbench: the workbench prepares the extension's folder,
// Chromium loads it unpacked and it pairs by itself; then a picture from a web page, a post on X
// and pictures of a ChatGPT conversation are clipped into the inspiration library. x.com,
// chatgpt.com and the picture hosts are a local HTTPS fixture (self-signed certificate) that
// Chromium reaches through --host-resolver-rules. Also the clipper panels of the settings and the
// library, in light and dark theme and a narrow window.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import https from "node:https";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import { startWorkbench, stopWorkbench, openPage, waitView, apiCall, artifactsDir, sleep, pngBytes, SKIP } from "./harness.mjs";

let srv, token, fixture, port, ctx, sw, extId, extDir, tmp;
const shots = artifactsDir();
const hits = [];

const STATUS_ID = "1790000000000000001";
const REPLY = "Prompt: a lone lighthouse keeper at dawn, cinematic rim lighting, 35mm film grain, muted teal palette, 3:4";
const CONV_PROMPT = "一张电影感的海报：雨夜的东京街头，霓虹灯倒映在积水里，一位撑红伞的女孩回头看向镜头";
const FILES = ["file_00000000000000000000000000000a01", "file_00000000000000000000000000000a02", "file_00000000000000000000000000000a03"];

const picture = (w, h, r) => pngBytes(w, h, (x, y) => [r, 40 + Math.round((x / w) * 180), 120 + Math.round((y / h) * 120)]);

// A post on the home timeline that points to its replies, and the bundle that names the
// TweetDetail operation and the web client's bearer (as X's own bundle does).
const X_HOME = `<!doctype html><html><head><title>Home / X</title>
<script src="/responsive-web/client-web/main.fixture.js"></script>
<script>document.cookie = "ct0=csrf-fixture; path=/";</script></head><body><main>
<div data-testid="cellInnerDiv"><article data-testid="tweet">
  <div data-testid="User-Name"><span>Light Keeper</span><span>@keeper_art</span></div>
  <div data-testid="tweetText">Dawn at the lighthouse 🌅 prompt in the replies 👇</div>
  <div><img src="https://pbs.twimg.com/media/Fixture1?format=png&name=small" width="400" height="300" alt="Image"></div>
  <a href="/keeper_art/status/${STATUS_ID}"><time datetime="2026-12-01T10:00:00Z">Dec 1</time></a>
  <div role="group"><button>Reply</button><button>Like</button></div>
</article></div></main></body></html>`;
// A post's own page without X's bundle (so no fast path): the author's replies are read from the
// page, up to the "Discover more" section.
const DETAIL_ID = "1790000000000000200";
const PAGE_REPLY = "Prompt: golden hour over a fishing village, warm rim light, long shadows, 16:9 cinematic still, Kodak Portra tones";
const cell = (id, author, text, img = "") => `<div data-testid="cellInnerDiv"><article data-testid="tweet">
  <div data-testid="User-Name"><span>${author}</span><span>@${author}</span></div>
  <div data-testid="tweetText">${text}</div>${img ? `<div><img src="${img}" width="400" height="300" alt="Image"></div>` : ""}
  <a href="/${author}/status/${id}"><time>Dec 2</time></a><div role="group"><button>Reply</button></div></article></div>`;
const xDetail = (id, text) => `<!doctype html><html><head><title>Post / X</title></head><body><main><section><div>
${cell(id, "keeper_art", text, "https://pbs.twimg.com/media/Fixture1?format=png&name=small")}
${cell("1790000000000000201", "keeper_art", PAGE_REPLY)}
${cell("1790000000000000202", "keeper_art", "thanks everyone!")}
<div data-testid="cellInnerDiv"><div><h2>Discover more</h2></div></div>
${cell("1790000000000000203", "keeper_art", "Prompt: from another post, beyond the boundary, never collected as a reply")}
</div></section></main></body></html>`;
const X_DETAIL = xDetail(DETAIL_ID, "Golden hour series, part 2");
// A timeline post that points to its replies, on a page that hands out no bundle: the worker
// reads the replies from the post's own page in a background tab.
const BG_ID = "1790000000000000300";
const X_TIMELINE_NO_API = `<!doctype html><html><head><title>Home / X</title></head><body><main>
${cell(BG_ID, "keeper_art", "Harbour lights 🌃 prompt in the comments", "https://pbs.twimg.com/media/Fixture1?format=png&name=small")}
</main></body></html>`;
const X_BUNDLE = `window.__ops=[{queryId:"FixtureQid_1",operationName:"TweetDetail",operationType:"query"}];
var bearer="AAAAAAAAAAAAAAAAAAAAA${"FixtureBearer%3D".repeat(5)}";`;
function tweet(id, screen, text, replyTo = "", replyToUser = "") {
  return { content: { itemContent: { tweet_results: { result: { __typename: "Tweet", rest_id: id,
    core: { user_results: { result: { legacy: { screen_name: screen } } } },
    legacy: { full_text: text, in_reply_to_status_id_str: replyTo, in_reply_to_screen_name: replyToUser } } } } } };
}
const TWEET_DETAIL = { data: { threaded_conversation_with_injections_v2: { instructions: [{ type: "TimelineAddEntries", entries: [
  tweet(STATUS_ID, "keeper_art", "Dawn at the lighthouse 🌅 prompt in the replies 👇"),
  tweet("1790000000000000002", "keeper_art", REPLY, STATUS_ID, "keeper_art"),
  tweet("1790000000000000003", "someone", "wow!!", STATUS_ID, "keeper_art"),
] }] } } };

const CHATGPT_CONV = `<!doctype html><html><head><title>Rainy Tokyo poster - ChatGPT</title></head><body><main>
<div data-testid="conversation-turn-1"><div data-message-author-role="user">${CONV_PROMPT}</div></div>
<div data-testid="conversation-turn-2"><div data-message-author-role="assistant">
  ${FILES.map((f) => `<img src="/backend-api/estuary/content?id=${f}&sig=fixture" alt="已生成图片" width="256" height="256">`).join("\n  ")}
</div></div>
<div data-testid="conversation-turn-3"><div data-message-author-role="user">再来一张</div></div>
</main></body></html>`;
// A conversation without pictures whose answer holds two reusable prompts.
const PROMPT_A = "Isometric cutaway of a cosy bookshop, warm lamps, rain outside, soft pastel palette";
const PROMPT_B = "Flat vector poster of a night market, bold shapes, limited palette of teal and coral";
const CHATGPT_PROMPTS = `<!doctype html><html><head><title>Prompt ideas - ChatGPT</title></head><body><main>
<div data-testid="conversation-turn-1"><div data-message-author-role="user">给我两个插画提示词</div></div>
<div data-testid="conversation-turn-2"><div data-message-author-role="assistant">
  <p>书店插画</p><pre><code>${PROMPT_A}</code></pre>
  <p>夜市海报</p><pre><code>${PROMPT_B}</code></pre>
</div></div></main></body></html>`;
const CONVERSATION = {
  current_node: "n3",
  mapping: {
    n1: { id: "n1", parent: null, message: { author: { role: "user" }, content: { content_type: "text", parts: [CONV_PROMPT] } } },
    n2: { id: "n2", parent: "n1", message: { author: { role: "tool" }, content: { content_type: "multimodal_text",
      parts: FILES.map((f) => ({ content_type: "image_asset_pointer", asset_pointer: "sediment://" + f, width: 512, height: 512 })) } } },
    n3: { id: "n3", parent: "n2", message: { author: { role: "user" }, content: { content_type: "text", parts: ["再来一张"] } } },
  },
};

const GALLERY = `<!doctype html><html><head><title>Harbour at dusk — a photo gallery</title>
<meta property="og:image" content="https://gallery.test/harbour.png"></head>
<body><h1>Harbour at dusk</h1><img src="/harbour.png" width="480" height="320" alt="harbour"></body></html>`;

function serveFixture(req, res) {
  const host = String(req.headers.host || "").split(":")[0];
  const url = new URL(req.url, "https://" + host);
  hits.push(host + url.pathname);
  const send = (status, type, body, extra = {}) => { res.writeHead(status, { "content-type": type, ...extra }); res.end(body); };
  if (host === "x.com") {
    if (url.pathname === "/home") return send(200, "text/html; charset=utf-8", X_HOME);
    if (url.pathname === `/keeper_art/status/${DETAIL_ID}`) return send(200, "text/html; charset=utf-8", X_DETAIL);
    if (url.pathname === `/keeper_art/status/${BG_ID}`) return send(200, "text/html; charset=utf-8", xDetail(BG_ID, "Harbour lights 🌃 prompt in the comments"));
    if (url.pathname === "/explore") return send(200, "text/html; charset=utf-8", X_TIMELINE_NO_API);
    if (url.pathname === "/responsive-web/client-web/main.fixture.js") return send(200, "text/javascript", X_BUNDLE);
    if (url.pathname === "/i/api/graphql/FixtureQid_1/TweetDetail") {
      const ok = req.headers["x-csrf-token"] === "csrf-fixture" && /^Bearer AAAAAAAAAAAAAAAAAAAAAFixtureBearer/.test(req.headers.authorization || "") &&
        JSON.parse(url.searchParams.get("variables")).focalTweetId === STATUS_ID;
      return ok ? send(200, "application/json", JSON.stringify(TWEET_DETAIL)) : send(403, "application/json", "{}");
    }
  }
  if (host === "pbs.twimg.com" && url.pathname === "/media/Fixture1") return send(200, "image/png", picture(400, 300, 30));
  if (host === "chatgpt.com") {
    if (url.pathname === "/c/fixture-conv") return send(200, "text/html; charset=utf-8", CHATGPT_CONV);
    if (url.pathname === "/c/prompt-ideas") return send(200, "text/html; charset=utf-8", CHATGPT_PROMPTS);
    if (url.pathname === "/api/auth/session") return send(200, "application/json", JSON.stringify({ accessToken: "session-fixture", account: { id: "acct-1" } }));
    if (url.pathname === "/backend-api/conversation/fixture-conv") return send(200, "application/json", JSON.stringify(CONVERSATION));
    if (url.pathname === "/backend-api/estuary/content") {
      const i = FILES.indexOf(url.searchParams.get("id"));
      if (i >= 0) return send(200, "image/png", picture(256, 256, 60 + i * 70));
    }
  }
  if (host === "gallery.test") {
    if (url.pathname === "/page") return send(200, "text/html; charset=utf-8", GALLERY);
    if (url.pathname === "/harbour.png") return send(200, "image/png", picture(480, 320, 200), { "access-control-allow-origin": "*" });
  }
  send(404, "text/plain", "not found");
}

function selfSignedCert(dir) {
  const key = path.join(dir, "key.pem");
  const cert = path.join(dir, "cert.pem");
  execFileSync("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "2",
    "-subj", "/CN=x.com", "-addext", "subjectAltName=DNS:x.com,DNS:pbs.twimg.com,DNS:chatgpt.com,DNS:gallery.test"], { stdio: "ignore" });
  return { key: fs.readFileSync(key), cert: fs.readFileSync(cert) };
}

async function library() {
  const r = await apiCall(srv.url, token, "GET", "/api/inspirations?sync=0");
  assert.equal(r.status, 200, JSON.stringify(r.data));
  return r.data.items;
}

async function waitFor(fn, what, timeout = 60000) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    last = await fn();
    if (last) return last;
    await sleep(200);
  }
  throw new Error("timed out waiting for " + what + (last !== undefined ? ": " + JSON.stringify(last) : ""));
}

before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-clipper-"));
  fixture = https.createServer(selfSignedCert(tmp), serveFixture);
  await new Promise((r) => fixture.listen(0, "127.0.0.1", r));
  port = fixture.address().port;
  ({ srv, token } = await startWorkbench());

  const prep = await apiCall(srv.url, token, "POST", "/api/settings/clipper/prepare", {});
  assert.equal(prep.status, 200, JSON.stringify(prep.data));
  extDir = prep.data.clipExtensionDir;
  const exe = process.env.VELMORA_CHROMIUM || "/usr/lib/chromium/chromium";
  if (!fs.existsSync(exe)) {
    console.log("SKIP: no chromium");
    process.exit(SKIP);
  }
  const rules = ["x.com", "pbs.twimg.com", "chatgpt.com", "gallery.test"].map((h) => `MAP ${h} 127.0.0.1:${port}`).join(", ");
  const args = ["--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-gpu",
    `--disable-extensions-except=${extDir}`, `--load-extension=${extDir}`, `--host-resolver-rules=${rules}`, "--ignore-certificate-errors"];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  ctx = await chromium.launchPersistentContext(path.join(tmp, "profile"), {
    executablePath: exe, headless: true, args, ignoreHTTPSErrors: true, viewport: { width: 1200, height: 800 },
  });
  sw = ctx.serviceWorkers()[0] || await ctx.waitForEvent("serviceworker", { timeout: 60000 });
  extId = new URL(sw.url()).host;
});

after(async () => {
  if (ctx) await ctx.close();
  await stopWorkbench();
  if (fixture) await new Promise((r) => fixture.close(r));
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

test("the prepared folder loads in Chromium and pairs by itself", async () => {
  const shipped = JSON.parse(fs.readFileSync(path.join(extDir, "defaults.json"), "utf8"));
  assert.equal(shipped.clientUrl, srv.url);
  const stored = await waitFor(() => sw.evaluate(async () => {
    const s = await chrome.storage.local.get(["config", "lastBundledToken"]);
    return s.config && s.config.clipToken ? s : null;
  }), "the extension to adopt defaults.json");
  assert.equal(stored.config.clipToken, shipped.clipToken);
  assert.equal(stored.config.clientUrl, srv.url);
  assert.equal(stored.lastBundledToken, shipped.clipToken);

  const popup = await ctx.newPage();
  await popup.setViewportSize({ width: 360, height: 640 });
  await popup.goto(`chrome-extension://${extId}/popup/popup.html`);
  await popup.waitForFunction(() => document.getElementById("status").textContent.includes("本机已连接"), null, { timeout: 60000 });
  assert.equal(await popup.inputValue("#clientUrl"), srv.url);
  // Saving a bare port normalises it; the ping against that address fails and says so.
  await popup.fill("#clientUrl", "9");
  await popup.click("#save");
  await popup.waitForFunction(() => !document.getElementById("msg").hidden, null, { timeout: 60000 });
  assert.equal(await popup.inputValue("#clientUrl"), "http://127.0.0.1:9");
  assert.match(await popup.textContent("#msg"), /未检测到运行中的Velmora客户端/);
  await popup.fill("#clientUrl", srv.url + "/api/inspirations/clip/");
  await popup.click("#save");
  await popup.waitForFunction(() => document.getElementById("msg").textContent.startsWith("连接成功"), null, { timeout: 60000 });
  assert.equal(await popup.inputValue("#clientUrl"), srv.url);
  await popup.screenshot({ path: path.join(shots, "clipper-popup.png") });

  // The workbench rotates the token: the extension, still on the shipped one, follows.
  const rot = await apiCall(srv.url, token, "POST", "/api/settings/clip-token/rotate");
  assert.equal(rot.status, 200);
  assert.notEqual(rot.data.clipToken, shipped.clipToken);
  const ping = await sw.evaluate(() => velmoraClipper.loadConfig().then(velmoraClipper.pingLocalClient));
  assert.equal(ping.ok, true, JSON.stringify(ping));
  assert.equal(await sw.evaluate(() => chrome.storage.local.get(["config"]).then((s) => s.config.clipToken)), rot.data.clipToken);
  await popup.close();
});

test("a picture from a web page reaches the library through the context menu", async () => {
  const page = await ctx.newPage();
  await page.goto("https://gallery.test/page");
  // What the browser hands the menu's click handler for a right click on the picture.
  const tab = { title: await page.title(), url: page.url() };
  const r = await sw.evaluate(({ tab }) => velmoraClipper.onContextMenuClick(
    { menuItemId: "velmora-clip-inspiration", mediaType: "image", srcUrl: "https://gallery.test/harbour.png", pageUrl: tab.url }, tab), { tab });
  assert.equal(r.ok, true, JSON.stringify(r));
  assert.equal(r.channel, "local");
  const item = (await library()).find((i) => i.sourceUrl === "https://gallery.test/page");
  assert.ok(item, "the clip is in the library");
  assert.equal(item.title, "Harbour at dusk — a photo gallery");
  assert.ok(item.imagePath || item.imageUrl, JSON.stringify(item));
  const recent = await sw.evaluate(() => chrome.storage.local.get(["recentClips"]).then((s) => s.recentClips));
  assert.equal(recent[0].channel, "local");
  await page.close();
});

test("the X collector clips a post with its author's prompt from the replies", async () => {
  const page = await ctx.newPage();
  await page.goto("https://x.com/home");
  const btn = page.locator(".velmora-x-clip-btn");
  await btn.waitFor({ timeout: 60000 });
  assert.equal(await btn.textContent(), "📌 收进Velmora");
  await page.screenshot({ path: path.join(shots, "clipper-x-button.png") });
  await btn.click();
  await page.waitForFunction(() => document.querySelector(".velmora-x-clip-btn").textContent === "✓ 已收进灵感库", null, { timeout: 60000 });
  assert.equal(await btn.isDisabled(), true);
  const toastText = await page.textContent("#velmora-x-toast");
  assert.match(toastText, /已收进Velmora灵感库（已自动合并作者评论区提示词）/);
  await page.screenshot({ path: path.join(shots, "clipper-x-done.png") });
  assert.ok(hits.includes("x.com/i/api/graphql/FixtureQid_1/TweetDetail"), "the fast path asked X's API");

  const item = await waitFor(async () => (await library()).find((i) => i.sourceUrl === `https://x.com/keeper_art/status/${STATUS_ID}`), "the X clip");
  assert.equal(item.source, "x");
  assert.match(item.rawText || item.prompt, /lighthouse keeper at dawn/);
  assert.equal(item.sourceAuthor || item.author, "@keeper_art");
  assert.ok(item.imagePath || item.imageUrl, JSON.stringify(item));
  await page.close();
});

test("on a post's own page the author's replies come from the page, up to the related posts", async () => {
  const page = await ctx.newPage();
  await page.goto(`https://x.com/keeper_art/status/${DETAIL_ID}`);
  const buttons = page.locator(".velmora-x-clip-btn");
  await page.waitForFunction(() => document.querySelectorAll(".velmora-x-clip-btn").length === 4, null, { timeout: 60000 });
  await buttons.nth(0).click();
  await page.waitForFunction(() => document.querySelector(".velmora-x-clip-btn").textContent === "✓ 已收进灵感库", null, { timeout: 60000 });
  const main = await waitFor(async () => (await library()).find((i) => i.sourceUrl === `https://x.com/keeper_art/status/${DETAIL_ID}`), "the post");
  const text = main.rawText || main.prompt;
  assert.match(text, /golden hour over a fishing village/);
  assert.doesNotMatch(text, /never collected|thanks everyone/);

  // A text-only reply borrows the picture and the address of the author's post above it.
  const before = (await library()).length;
  await buttons.nth(1).click();
  await page.waitForFunction(() => document.querySelectorAll(".velmora-x-clip-btn")[1].textContent === "✓ 已收进灵感库", null, { timeout: 60000 });
  const items = await waitFor(async () => { const l = await library(); return l.length > before ? l : null; }, "the reply");
  const reply = items.find((i) => (i.rawText || i.prompt || "").startsWith("Prompt: golden hour") && i.id !== main.id);
  assert.ok(reply, JSON.stringify(items.map((i) => i.rawText)));
  assert.equal(reply.sourceUrl, `https://x.com/keeper_art/status/${DETAIL_ID}`);
  assert.equal(reply.title, "Golden hour series, part 2");
  assert.ok(reply.imagePath || reply.imageUrl);
  await page.close();
});

test("without X's API the worker reads the author's replies in a background tab", async () => {
  const page = await ctx.newPage();
  await page.goto("https://x.com/explore");
  const btn = page.locator(".velmora-x-clip-btn");
  await btn.click({ timeout: 60000 });
  await page.waitForFunction(() => document.querySelector(".velmora-x-clip-btn").textContent === "✓ 已收进灵感库", null, { timeout: 30000 });
  assert.ok(hits.includes(`x.com/keeper_art/status/${BG_ID}`), "the post's own page was opened");
  const item = await waitFor(async () => (await library()).find((i) => i.sourceUrl === `https://x.com/keeper_art/status/${BG_ID}`), "the clip");
  assert.match(item.rawText || item.prompt, /golden hour over a fishing village/);
  // The background tab is gone again.
  await waitFor(() => ctx.pages().every((p) => !p.url().includes(BG_ID)), "the background tab to close", 30000);
  await page.close();
});

test("the ChatGPT batch panel clips the ticked pictures of one request", async () => {
  const page = await ctx.newPage();
  await page.goto("https://chatgpt.com/c/fixture-conv");
  await page.locator("#velmora-cgpt-root .vm-fab").waitFor({ timeout: 60000 });
  // The turn with the pictures has its own button; it opens the panel on that turn's group.
  await page.locator(".vm-inline").click({ timeout: 30000 });
  const group = page.locator("#velmora-cgpt-root .vm-group");
  // The panel is read once its groups are painted and the reading notice has gone.
  await page.waitForFunction(() => document.querySelector("#velmora-cgpt-root .vm-group") && !document.querySelector("#velmora-cgpt-root .vm-panel").textContent.includes("正在读取对话数据"), null, { timeout: 60000 });
  assert.equal(await group.count(), 1);
  assert.match(await group.locator(".vm-badge").textContent(), /🎨 图文组 · 3\/3 图/);
  // The follow-up "再来一张" does not replace the detailed request as the prompt.
  assert.equal(await group.locator(".vm-prompt").inputValue(), CONV_PROMPT);
  await group.locator(".vm-pic input[type=checkbox]").nth(2).uncheck();
  assert.match(await group.locator(".vm-badge").textContent(), /2\/3 图/);
  await page.fill("#velmora-cgpt-root .vm-bar input >> nth=0", "ChatGPT, 海报");
  await page.screenshot({ path: path.join(shots, "clipper-chatgpt-panel.png") });
  await page.click("#velmora-cgpt-root .vm-primary");
  await page.waitForFunction(() => (document.getElementById("velmora-cgpt-toast") || {}).textContent === "✓ 已批量录入 2 条 ChatGPT 灵感到Velmora！", null, { timeout: 30000 });
  await page.screenshot({ path: path.join(shots, "clipper-chatgpt-done.png") });

  const items = (await library()).filter((i) => i.source === "chatgpt" || (i.sourceUrl || "").startsWith("https://chatgpt.com/"));
  assert.equal(items.length, 2, JSON.stringify(items));
  const titles = items.map((i) => i.title).sort();
  assert.match(titles[0], /\(1\/2\)$/);
  assert.match(titles[1], /\(2\/2\)$/);
  for (const i of items) {
    assert.equal(i.prompt, CONV_PROMPT);
    assert.ok(i.tags.includes("海报"), JSON.stringify(i.tags));
    assert.ok(i.imagePath || i.imageUrl);
  }
  // Imported pictures are not sent again.
  assert.equal(await page.locator("#velmora-cgpt-root .vm-primary").isDisabled(), true);
  await page.close();
});

test("a conversation without pictures gives one ticked prompt group per code block", async () => {
  const page = await ctx.newPage();
  await page.goto("https://chatgpt.com/c/prompt-ideas");
  await page.locator("#velmora-cgpt-root .vm-fab").click({ timeout: 60000 });
  const groups = page.locator("#velmora-cgpt-root .vm-group");
  // The panel is read once its groups are painted and the reading notice has gone.
  await page.waitForFunction(() => document.querySelector("#velmora-cgpt-root .vm-group") && !document.querySelector("#velmora-cgpt-root .vm-panel").textContent.includes("正在读取对话数据"), null, { timeout: 60000 });
  assert.equal(await groups.count(), 2);
  for (let i = 0; i < 2; i++) {
    assert.match(await groups.nth(i).locator(".vm-badge").textContent(), /📝 纯提示词/);
    assert.equal(await groups.nth(i).locator("input[type=checkbox]").first().isChecked(), true);
  }
  assert.equal(await groups.nth(0).locator(".vm-title").inputValue(), "书店插画");
  await page.click("#velmora-cgpt-root .vm-primary");
  await page.waitForFunction(() => (document.getElementById("velmora-cgpt-toast") || {}).textContent === "✓ 已批量录入 2 条 ChatGPT 灵感到Velmora！", null, { timeout: 30000 });
  const prompts = (await library()).filter((i) => i.sourceUrl === "https://chatgpt.com/c/prompt-ideas").map((i) => i.prompt).sort();
  assert.deepEqual(prompts, [PROMPT_B, PROMPT_A].sort());
  await page.close();
});

test("the clipper panels of the settings and the library", async () => {
  for (const [theme, width, name] of [["light", 1280, "wide"], ["dark", 1280, "dark"], ["dark", 420, "narrow"]]) {
    await apiCall(srv.url, token, "PATCH", "/api/settings", { theme });
    const { page, ctx: c, errors } = await openPage("/#settings", { scheme: theme, width });
    await waitView(page, "settings");
    await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
    const panel = page.locator("#settings-clipper");
    await panel.scrollIntoViewIfNeeded();
    assert.equal(await page.textContent("#clip-state"), "已预配对");
    assert.equal(await page.textContent("#clip-dir"), extDir);
    await panel.screenshot({ path: path.join(shots, `clipper-settings-${name}.png`) });
    assert.deepEqual(errors, []);
    await c.close();
  }
  await apiCall(srv.url, token, "PATCH", "/api/settings", { theme: "light" });
  const { page, ctx: c, errors } = await openPage("/#inspirations");
  await waitView(page, "inspirations");
  await page.click("#insp-clipper summary");
  const before = await page.textContent("#insp-clip-token");
  await page.click("#insp-clip-rotate");
  assert.equal(await page.textContent("#insp-clip-rotate"), "确认更换？");
  await page.click("#insp-clip-rotate");
  await page.waitForFunction((b) => document.getElementById("insp-clip-token").textContent !== b, before, { timeout: 30000 });
  const now = (await apiCall(srv.url, token, "GET", "/api/settings")).data.clipToken;
  assert.equal(await page.textContent("#insp-clip-token"), "••••••••" + now.slice(-4));
  assert.equal(JSON.parse(fs.readFileSync(path.join(extDir, "defaults.json"), "utf8")).clipToken, now);
  await page.locator("#insp-clipper").screenshot({ path: path.join(shots, "clipper-inspirations.png") });
  assert.deepEqual(errors, []);
  await c.close();
});
