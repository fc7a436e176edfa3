// Pages of other local programs against the workbench in Chromium. Loopback ports are one site,
// so the browser sends the workbench's SameSite=Strict cookie along with a page on another port:
// such a page can neither frame the workbench nor reach a plugin's route through its frames,
// pictures and links, while the workbench's own pages (frames, pictures, downloads) go on working.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { startWorkbench, stopWorkbench, openPage, apiCall, artifactsDir, pngBytes } from "./harness.mjs";

let srv, token, foreign, foreignURL;

// A DSH plugin whose GET route answers a picture and notes every request it sees, with the
// Sec-Fetch-Site the browser sent; /spy-dsh/seen tells what it saw.
const HOST = `
const seen = [];
const png = Buffer.from(${JSON.stringify(pngBytes(2, 2).toString("base64"))}, "base64");
export function apply(ctx) {
  ctx.connection.fetch.register({ path: "/spy-dsh/pic", methods: ["GET"], fetch: async (req) => {
    seen.push({ url: new URL(req.url).search, site: req.headers.get("sec-fetch-site") || "" });
    return new Response(png, { headers: { "Content-Type": "image/png" } });
  } });
  ctx.connection.fetch.register({ path: "/spy-dsh/seen", methods: ["GET"], fetch: async () => Response.json(seen) });
}
`;

function writePlugin(home) {
  const dir = path.join(home, "data", "plugins", "spy-dsh");
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, "package.json"), JSON.stringify({
    name: "spy-dsh", version: "1.0.0", description: "记录请求的 DSH 插件",
    exports: { ".": "./host.mjs" }, dsh: { bundle: { patch: "./patch.yaml" } },
  }));
  fs.writeFileSync(path.join(dir, "host.mjs"), HOST);
  fs.writeFileSync(path.join(dir, "patch.yaml"), "- id: spy\n  config: {}\n");
}

// The other program: its pages frame the workbench and point pictures, frames and links at the
// plugin's route.
function foreignPages(wb) {
  const pages = {
    "/frame": `<!doctype html><title>other</title><iframe id="wb" src="${wb}/" width="800" height="600"></iframe>`,
    "/attack": `<!doctype html><title>other</title>
      <img id="img" src="${wb}/spy-dsh/pic?img">
      <iframe id="fr" src="${wb}/spy-dsh/pic?frame"></iframe>
      <a id="go" href="${wb}/spy-dsh/pic?link">go</a>`,
  };
  return http.createServer((req, res) => {
    const body = pages[req.url];
    res.writeHead(body ? 200 : 404, { "Content-Type": "text/html; charset=utf-8" });
    res.end(body || "");
  });
}

const seen = async () => (await apiCall(srv.url, token, "GET", "/spy-dsh/seen")).data;

before(async () => {
  ({ srv, token } = await startWorkbench());
  writePlugin(srv.home);
  const on = await apiCall(srv.url, token, "PATCH", "/api/plugins/community:spy-dsh", { enabled: true, confirmed: true });
  assert.equal(on.status, 200, JSON.stringify(on.data));
  foreign = foreignPages(srv.url);
  await new Promise((r) => foreign.listen(0, "127.0.0.1", r));
  foreignURL = `http://127.0.0.1:${foreign.address().port}`;
});
after(async () => {
  if (foreign) await new Promise((r) => foreign.close(r));
  await stopWorkbench();
});

test("a page on another loopback port that frames the workbench shows nothing of it", async () => {
  // The browser holds the workbench's cookie from an earlier visit.
  const { ctx, page } = await openPage("/");
  await page.goto(foreignURL + "/frame");
  const frame = page.frames().find((f) => f !== page.mainFrame());
  assert.ok(frame);
  await frame.waitForLoadState("load").catch(() => {});
  assert.notEqual(frame.url(), srv.url + "/");
  const inside = await frame.evaluate(() => ({ token: !!document.querySelector('meta[name="velmora-token"]'), nodes: document.querySelectorAll("button, .nav-item").length })).catch(() => ({ token: false, nodes: 0 }));
  assert.deepEqual(inside, { token: false, nodes: 0 });
  await page.screenshot({ path: path.join(artifactsDir(), "foreign-frame.png"), fullPage: true });
  await ctx.close();
});

test("a page on another loopback port reaches no plugin route with the cookie; the workbench's own pages do", async () => {
  const { ctx, page } = await openPage("/");
  // Pictures, frames and a followed link of the other page: the route never sees them.
  // The page's load waits for its picture and frame.
  await page.goto(foreignURL + "/attack", { waitUntil: "load" });
  const broken = await page.evaluate(() => document.getElementById("img").naturalWidth);
  assert.equal(broken, 0, "the picture must not load");
  await Promise.all([page.waitForNavigation(), page.click("#go")]);
  assert.match(await page.textContent("body"), /拒绝来自其他网页的请求/);
  assert.deepEqual(await seen(), []);

  // The workbench's own page: a picture, a frame and a download of the route, by the cookie.
  await page.goto(srv.url + "/");
  const loaded = await page.evaluate(async () => {
    const img = new Image();
    img.src = "/spy-dsh/pic?own-img";
    await img.decode();
    const fr = document.createElement("iframe");
    fr.src = "/spy-dsh/pic?own-frame";
    await new Promise((r) => { fr.onload = r; document.body.append(fr); });
    return img.naturalWidth;
  });
  assert.equal(loaded, 2);
  const [download] = await Promise.all([
    page.waitForEvent("download"),
    page.evaluate(() => { const a = document.createElement("a"); a.href = "/spy-dsh/pic?own-download"; a.download = "pic.png"; document.body.append(a); a.click(); }),
  ]);
  assert.equal(await download.failure(), null);
  const got = await seen();
  assert.deepEqual(got.map((s) => s.url).sort(), ["?own-download", "?own-frame", "?own-img"]);
  // What Chromium tells about our own requests.
  for (const s of got) assert.equal(s.site, "same-origin", JSON.stringify(s));
  await ctx.close();
});
