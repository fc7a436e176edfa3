// A small stand-in for `velmora web`, for front-end work while the real server is not at hand
// and as a fallback target of the browser tests (VELMORA_BROWSER_TARGET=dev). It serves web/
// the way the front-end route does (token cookie, cache headers, unknown paths -> index.html)
// and answers the shell's start-up routes, the settings routes and the resource routes from a
// tiny fixture; every other /api/ route answers 501 "not_implemented".
//
//   node tests/browser/devserver.mjs [--port N]
import http from "node:http";
import fs from "node:fs";
import path from "node:path";
import crypto from "node:crypto";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const webRoot = path.resolve(here, "../../web");
const token = crypto.randomBytes(24).toString("hex");

const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8", ".svg": "image/svg+xml", ".png": "image/png", ".json": "application/json" };

const settings = {
  siteBase: "https://site.example", worksDir: "/tmp/velmora-works", theme: "light", autoSyncResources: true,
  autoCheckUpdate: true, autoUpdateMode: "auto", costLimitCents: 200, defaultModel: "", defaultTextModel: "",
  defaultVisionModel: "", quickShotHotkey: "Alt+Space", quickShotEnabled: true, minimizeToTray: true, launchAtLogin: false,
  providers: null, plugins: {}, pluginConfig: {}, preferredMarketMirror: "gitee", lastRecipeId: "", onboarded: false,
  keepSiteGenerationsPrivate: false,
  autoShare: { enabled: false, delaySeconds: 30, skipWithRefs: true, works: { enabled: false, defaultPrice: 2 }, inspirations: { enabled: false, defaultPrice: 2 }, styles: { enabled: false, defaultPrice: 5 }, layouts: { enabled: false, defaultPrice: 5 } },
  telemetryDisabled: true,
};

const styles = [
  { number: "FA-002", group: "FA  童话/Fairy", groupCode: "FA", groupZh: "童话", groupEn: "Fairy", reference: "绘本", generation_name: "storybook watercolor", traits: "柔和水彩", image: "images/styles/FA-002.png", source: "official", nameZh: "绘本水彩" },
  { number: "FA-003", group: "FA  童话/Fairy", groupCode: "FA", groupZh: "童话", groupEn: "Fairy", reference: "童书", generation_name: "crayon doodle", traits: "蜡笔涂鸦", image: "images/styles/FA-003.png", source: "official", nameZh: "蜡笔涂鸦" },
  { number: "IN-001", group: "IN  墨/Ink", groupCode: "IN", groupZh: "水墨", groupEn: "Ink", reference: "水墨", generation_name: "ink wash", traits: "留白", image: "images/styles/IN-001.png", source: "official", nameZh: "淡墨" },
];
const layouts = [
  { id: "SB-001", category: "comic-storyboard", name: "四格漫画", name_en: "Four panels", image: "images/layouts/SB-001.png", keywords: ["分镜"], prompt_zh: "四格", prompt_en: "", source: "official" },
  { id: "IP-002", category: "ip-character", name: "角色三视图", name_en: "Turnaround", image: "images/layouts/IP-002.png", keywords: ["角色"], prompt_zh: "三视图", prompt_en: "", source: "official" },
];
const colors = [{ id: "C-01", category: "warm", category_zh: "暖色", category_en: "Warm", name_zh: "日落橘", name_en: "Sunset", quote_zh: "温暖", quote_en: "", image: "", prompt_zh: "", prompt_en: "", hex: "#e07a5f" }];
const tones = [{ id: "T-01", name_zh: "柔光", name_en: "Soft", category: "light", category_zh: "光线", category_en: "Light", desc_zh: "低对比", desc_en: "", image: "" }];
const assets = [{ id: "CH-001", kind: "character", name: "小狐狸", name_en: "Fox", image: "images/assets/CH-001.png" }];

function send(res, status, body, headers = {}) {
  const data = typeof body === "string" ? body : JSON.stringify(body);
  res.writeHead(status, { "Content-Type": typeof body === "string" ? "text/plain; charset=utf-8" : "application/json", ...headers });
  res.end(data);
}

function match(q, ...fields) {
  if (!q) return true;
  const l = q.toLowerCase();
  return fields.some((f) => String(f || "").toLowerCase().includes(l));
}

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => resolve(Buffer.concat(chunks).toString("utf8")));
  });
}

function authorized(req, url) {
  const h = req.headers["x-velmora-token"];
  if (h === token) return true;
  if (req.method !== "GET" && req.method !== "HEAD") return false;
  if (url.searchParams.get("t") === token) return true;
  return (req.headers.cookie || "").split(";").some((c) => c.trim() === `vm=${token}`);
}

const subscribers = new Set();
function broadcast(type, data) {
  for (const res of subscribers) res.write(`data: ${JSON.stringify({ type, data })}\n\n`);
}

async function handleAPI(req, res, url) {
  const p = url.pathname;
  const m = req.method;
  if (m === "GET" && p === "/api/boot") return send(res, 200, { version: "0.1.0-dev", token, stats: { runs: 0, images: 0, costCents: 0 }, dataDir: "/tmp/velmora-dev", pack: { version: "dev", styles: styles.length, layouts: layouts.length, colors: colors.length, tones: tones.length }, plugins: null });
  if (m === "GET" && p === "/api/events") {
    res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-store" });
    res.write(": hello\n\n");
    subscribers.add(res);
    req.on("close", () => subscribers.delete(res));
    return;
  }
  if (m === "GET" && p === "/api/settings") return send(res, 200, { settings, providers: [], dataDir: "/tmp/velmora-dev", clipToken: "vmc_0000", clipEndpoint: `http://${req.headers.host}`, clipExtensionDir: "/tmp/velmora-dev/clipper", clipExtensionExists: true });
  if (m === "PATCH" && p === "/api/settings") {
    let body = {};
    try { body = JSON.parse((await readBody(req)) || "{}"); } catch (err) { return send(res, 400, { error: "请求格式错误：" + err.message, code: "" }); }
    for (const [k, v] of Object.entries(body)) {
      if (v === null) continue;
      if (k === "acceptPrivacyConsent") { if (v) { settings.privacyConsentVersion = "2026-11"; settings.privacyConsentAt = new Date().toISOString().replace(/\.\d+Z$/, "Z"); } continue; }
      if (k === "autoShare") {
        for (const [cat, c] of Object.entries(v)) {
          if (cat === "works" && c.defaultPrice !== undefined && ![1, 2, 3, 5, 10, 20].includes(c.defaultPrice)) return send(res, 400, { error: "作品默认积分须为 1 / 2 / 3 / 5 / 10 / 20 之一", code: "" });
          if (cat === "inspirations" && c.defaultPrice !== undefined && !(c.defaultPrice >= 1 && c.defaultPrice <= 20)) return send(res, 400, { error: "灵感库默认积分须在 1~20 之间", code: "" });
          Object.assign(settings.autoShare[cat], c);
        }
        continue;
      }
      settings[k] = v;
    }
    broadcast("settings", settings);
    req.url = "/api/settings";
    return send(res, 200, { settings, providers: [], dataDir: "/tmp/velmora-dev", clipToken: "vmc_0000", clipEndpoint: "", clipExtensionDir: "", clipExtensionExists: false });
  }
  if (m === "GET" && p === "/api/resources/summary") return send(res, 200, { version: "dev", groups: [{ code: "FA", zh: "童话", en: "Fairy", count: 2 }, { code: "IN", zh: "水墨", en: "Ink", count: 1 }], layoutCategories: { "comic-storyboard": 1, "ip-character": 1 }, colorCategories: { warm: "暖色" }, toneCategories: { light: "光线" }, counts: { styles: 3, layouts: 2, colors: 1, tones: 1, assets: 1 } });
  if (m === "GET" && p === "/api/resources/styles") {
    const q = (url.searchParams.get("q") || "").trim();
    const g = url.searchParams.get("group") || "";
    const items = styles.filter((s) => (!g || s.groupCode.toLowerCase() === g.toLowerCase()) && match(q, s.number, s.generation_name, s.nameZh, s.traits));
    return send(res, 200, { items, total: items.length });
  }
  const one = /^\/api\/resources\/styles\/([^/]+)(\/similar)?$/.exec(p);
  if (m === "GET" && one) {
    const id = decodeURIComponent(one[1]).toUpperCase();
    const s = styles.find((x) => x.number === id);
    if (one[2]) return send(res, 200, { items: styles.filter((x) => x.number !== id) });
    if (!s) return send(res, 404, { error: "找不到画风 " + id, code: "" });
    return send(res, 200, { style: s, decision: { nameActivation: "", traitsActivation: "", activation: "名称激活", useReference: false, traits: s.traits, referencePath: "", note: "" } });
  }
  if (m === "GET" && p === "/api/resources/layouts") {
    const q = (url.searchParams.get("q") || "").trim();
    const k = url.searchParams.get("category") || "";
    const items = layouts.filter((l) => (!k || l.category === k) && match(q, l.id, l.name, l.name_en, l.prompt_zh));
    return send(res, 200, { items, total: items.length });
  }
  if (m === "GET" && p === "/api/resources/colors") return send(res, 200, { items: colors, total: colors.length });
  if (m === "GET" && p === "/api/resources/tones") return send(res, 200, { items: tones, total: tones.length });
  if (m === "GET" && p === "/api/resources/assets") return send(res, 200, { items: assets, total: assets.length });
  if (m === "GET" && p === "/api/resources/random") return send(res, 200, { style: styles[0], color: colors[0] });
  if (m === "POST" && p === "/api/app/quit") { send(res, 200, { ok: true }); setTimeout(() => process.exit(0), 50); return; }
  if (m === "POST" && (p === "/api/quick/hide" || p === "/api/window/main")) return send(res, 200, { ok: true });
  return send(res, 501, { error: "该功能尚未实现", code: "not_implemented" });
}

function serveUI(req, res, url) {
  let name = path.posix.normalize(decodeURIComponent(url.pathname)).replace(/^\/+/, "").replace(/\/+$/, "");
  if (!name || name === ".") name = "index.html";
  let file = path.join(webRoot, name);
  if (!file.startsWith(webRoot) || !fs.existsSync(file)) { name = "index.html"; file = path.join(webRoot, name); }
  if (fs.statSync(file).isDirectory()) { name = "index.html"; file = path.join(webRoot, name); }
  const headers = { "Content-Type": TYPES[path.extname(name)] || "application/octet-stream" };
  if (["index.html", "quick.html", "dsh-host.html"].includes(name)) {
    headers["Set-Cookie"] = `vm=${token}; Path=/; HttpOnly; SameSite=Strict`;
    headers["Cache-Control"] = "no-store";
    res.writeHead(200, headers);
    const page = fs.readFileSync(file, "utf8").replace("<head>", `<head><meta name="velmora-token" content="${token}">`);
    return res.end(page);
  }
  if (/\.(js|css|html)$/.test(name)) headers["Cache-Control"] = "no-store";
  res.writeHead(200, headers);
  fs.createReadStream(file).pipe(res);
}

export function startDevServer(port = 0) {
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    if (url.pathname.startsWith("/api/") || url.pathname.startsWith("/files/")) {
      if (!authorized(req, url)) return send(res, 403, "forbidden");
      if (url.pathname.startsWith("/files/")) return send(res, 404, "404 page not found");
      return handleAPI(req, res, url);
    }
    return serveUI(req, res, url);
  });
  return new Promise((resolve) => server.listen(port, "127.0.0.1", () => resolve({ server, token, url: `http://127.0.0.1:${server.address().port}` })));
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const i = process.argv.indexOf("--port");
  const { url } = await startDevServer(i > 0 ? Number(process.argv[i + 1]) : 0);
  console.log(`Velmora dev server: ${url}`);
}
