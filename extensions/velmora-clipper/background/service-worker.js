// Service worker of the clipper: configuration and pairing, the context menu, and the delivery of
// clips to the local workbench (or, when it is not running, to the web service's clip inbox).
// Every peer failure becomes a message for the user; nothing here throws toward a page.

export const DEFAULT_SITE_BASE = "https://velmora.example";
export const DEFAULT_CLIENT_URL = "http://127.0.0.1:18520";
export const DEFAULT_CONFIG = Object.freeze({
  clientUrl: DEFAULT_CLIENT_URL,
  clipToken: "",
  siteBase: DEFAULT_SITE_BASE,
  siteToken: "",
  autoOrganize: true,
});
export const MAX_CLIP_IMAGE_BYTES = 10 * 1024 * 1024;
const MAX_CLOUD_IMAGE_DATA_URL = 4 * 1024 * 1024;
const MENU_ID = "velmora-clip-inspiration";
const RECENT_LIMIT = 12;

const X_HOSTS = ["x.com", "twitter.com"];
const CHATGPT_ORIGINS = ["https://chatgpt.com", "https://chat.openai.com"];
const CHATGPT_FILE_DOMAIN = "oaiusercontent.com";

// ---- pure helpers (also used by the tests) ----

export function normalizeBase(url) {
  let s = String(url ?? "").trim();
  s = s.replace(/\/api\/inspirations\/clip\/?$/i, "");
  return s.replace(/\/+$/, "");
}

export function mergeMainAndReplies(main, replies) {
  const m = String(main ?? "").trim();
  const rs = (replies || []).map((r) => String(r ?? "").trim()).filter(Boolean);
  if (!rs.length) return m;
  if (!m) return rs.join("\n\n");
  return "[主推文]\n" + m + "\n\n[作者评论区补充]\n" + rs.join("\n\n");
}

export function maskURLs(text) {
  return String(text ?? "").replace(/https?:\/\/\S*/g, "<URL>");
}

// Cuts to n characters (code points, so that no character is split).
export function cut(s, n) {
  return Array.from(String(s ?? "")).slice(0, n).join("");
}

export function sourceChannelFor(pageUrl) {
  const u = String(pageUrl || "");
  if (X_HOSTS.some((h) => u.includes(h))) return "x";
  if (u.includes("chatgpt.com") || u.includes("chat.openai.com")) return "chatgpt";
  return "chrome";
}

// The merged configuration and whether the shipped pairing values are to be adopted.
export function mergeConfig(saved, lastBundledToken, shipped) {
  const sv = saved && typeof saved === "object" ? saved : {};
  const sh = shipped && typeof shipped === "object" && !Array.isArray(shipped) ? shipped : {};
  const token = String(sh.clipToken ?? "").trim();
  const url = normalizeBase(sh.clientUrl);
  const site = normalizeBase(sh.siteBase);
  const merged = { ...DEFAULT_CONFIG };
  if (url) merged.clientUrl = url;
  if (site) merged.siteBase = site;
  if (token) merged.clipToken = token;
  Object.assign(merged, sv);
  const savedToken = String(sv.clipToken ?? "").trim();
  const last = String(lastBundledToken ?? "");
  const adopt = !!token && (!savedToken || (!!last && last === savedToken && last !== token));
  if (adopt) {
    merged.clipToken = token;
    if (url) merged.clientUrl = url;
    if (site && !sv.siteBase) merged.siteBase = site;
  }
  return { config: merged, adopt, shippedToken: token };
}

// The clip as sent to the workbench: autoOrganize from the payload, else from the configuration.
export function localBody(payload, config) {
  const body = { ...payload };
  body.autoOrganize = typeof payload.autoOrganize === "boolean" ? payload.autoOrganize : config.autoOrganize !== false;
  return body;
}

export function cloudBody(payload) {
  const body = { ...payload };
  if (typeof body.imageDataUrl === "string" && body.imageDataUrl.length > MAX_CLOUD_IMAGE_DATA_URL) delete body.imageDataUrl;
  return body;
}

export function pendingErrorFor(payload, error) {
  return {
    channel: cut(payload.sourceChannel || "chrome", 24),
    reason: cut(maskURLs(error || "clip_failed"), 120),
  };
}

export function recentRecord(payload, result) {
  const title = payload.title || cut(payload.rawText || payload.prompt || "网页灵感", 28);
  return {
    title,
    sourceUrl: payload.sourceUrl || "",
    sourceAuthor: payload.sourceAuthor || "",
    imageUrl: payload.imageUrl || "",
    channel: result.ok ? result.channel : "failed",
    error: result.ok ? result.imageWarning || "" : result.error || "",
    ts: Date.now(),
  };
}

// Applies a background-tab snapshot of a post to the payload (more text, the author's replies).
export function applySnapshot(p, snap) {
  if (!snap) return p;
  const base = String(p.rawText || p.prompt || "");
  const main = String(snap.mainText || "");
  const better = main.length > base.length ? main : base;
  const replies = Array.isArray(snap.replyTexts) ? snap.replyTexts : [];
  if (replies.length || better.length > base.length) {
    const merged = mergeMainAndReplies(better, replies);
    p.rawText = merged;
    p.prompt = merged;
    p.replyTexts = replies;
    if (Array.isArray(snap.replyUrls) && snap.replyUrls.length) p.replyUrls = snap.replyUrls;
    if (replies.length) p.repliesFound = replies.length;
  }
  if (!p.imageUrl && snap.imageUrl) p.imageUrl = snap.imageUrl;
  if (!p.sourceAuthor && snap.author) p.sourceAuthor = snap.author;
  if (main.length > base.length) p.truncated = false;
  return p;
}

export function xStatusParts(url) {
  try {
    const u = new URL(url);
    const host = u.hostname.replace(/^www\.|^mobile\./, "");
    if (!X_HOSTS.includes(host)) return null;
    const m = u.pathname.match(/^\/([^/]+)\/status\/(\d+)/);
    return m ? { user: m[1], id: m[2] } : null;
  } catch {
    return null;
  }
}

export function isChatGPTOrigin(url) {
  try {
    return CHATGPT_ORIGINS.includes(new URL(url).origin);
  } catch {
    return false;
  }
}

function isChatGPTFileHost(url) {
  try {
    const h = new URL(url).hostname;
    return h === CHATGPT_FILE_DOMAIN || h.endsWith("." + CHATGPT_FILE_DOMAIN);
  } catch {
    return false;
  }
}

export function acceptableImageType(contentType) {
  const t = String(contentType || "").split(";")[0].trim().toLowerCase();
  return t === "" || t.startsWith("image/") || t === "application/octet-stream";
}

function base64(bytes) {
  let s = "";
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

async function timedFetch(url, init, ms) {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), ms);
  try {
    return await fetch(url, { ...init, signal: ctl.signal });
  } finally {
    clearTimeout(timer);
  }
}

function isTimeout(e) {
  return e && (e.name === "AbortError" || e.name === "TimeoutError");
}

// ---- image fetching ----

export async function fetchImageAsDataUrl(url, headers) {
  let u;
  try {
    u = new URL(String(url || ""));
  } catch {
    return "";
  }
  if (u.protocol !== "http:" && u.protocol !== "https:") return "";
  const chatgpt = isChatGPTOrigin(u.href);
  const init = { credentials: chatgpt || isChatGPTFileHost(u.href) ? "include" : "omit", cache: "default" };
  if (chatgpt && headers && typeof headers === "object") init.headers = headers;
  try {
    const res = await timedFetch(u.href, init, 12000);
    if (!res.ok) return "";
    const type = String(res.headers.get("content-type") || "").split(";")[0].trim().toLowerCase();
    if (!acceptableImageType(type)) return "";
    const buf = new Uint8Array(await res.arrayBuffer());
    if (buf.length < 16 || buf.length > MAX_CLIP_IMAGE_BYTES) return "";
    const mime = type.startsWith("image/") ? type : "image/png";
    return "data:" + mime + ";base64," + base64(buf);
  } catch {
    return "";
  }
}

// ---- storage and configuration ----

const store = {
  get: (keys) => chrome.storage.local.get(keys),
  set: (obj) => chrome.storage.local.set(obj),
  remove: (keys) => chrome.storage.local.remove(keys),
};

async function fetchShippedDefaults() {
  try {
    const res = await fetch(chrome.runtime.getURL("defaults.json"), { cache: "no-store" });
    if (!res.ok) return {};
    const j = await res.json();
    return j && typeof j === "object" && !Array.isArray(j) ? j : {};
  } catch {
    return {};
  }
}

export async function loadConfig() {
  const [stored, shipped] = await Promise.all([store.get(["config", "lastBundledToken"]), fetchShippedDefaults()]);
  const { config, adopt, shippedToken } = mergeConfig(stored.config, stored.lastBundledToken, shipped);
  if (adopt) await store.set({ config, lastBundledToken: shippedToken });
  return config;
}

export async function saveConfig(next) {
  const config = { ...(await loadConfig()), ...(next || {}) };
  await store.set({ config });
  return config;
}

// ---- peers ----

export async function pingLocalClient(config) {
  const base = normalizeBase(config.clientUrl);
  const token = String(config.clipToken || "").trim();
  if (!base || !token) return { ok: false, error: "未配置本机客户端地址或配对 Token" };
  try {
    const res = await timedFetch(base + "/api/inspirations/clip/ping", { headers: { "X-Velmora-Clip-Token": token } }, 3500);
    if (!res.ok) {
      return { ok: false, error: res.status === 403 ? "配对 Token 无效，请从Velmora客户端复制最新 Token" : "客户端返回 HTTP " + res.status };
    }
    const j = await res.json().catch(() => ({}));
    return { ok: true, version: (j && j.version) || "", loggedIn: !!(j && j.loggedIn) };
  } catch (e) {
    return { ok: false, error: isTimeout(e) ? "连接本机客户端超时" : "未检测到运行中的Velmora客户端" };
  }
}

async function readJSON(res) {
  const text = await res.text().catch(() => "");
  try {
    const j = JSON.parse(text);
    return j && typeof j === "object" ? j : {};
  } catch {
    return {};
  }
}

export async function sendToLocalClient(payload, config) {
  const base = normalizeBase(config.clientUrl);
  const token = String(config.clipToken || "").trim();
  if (!base || !token) return { ok: false, error: "未配置本机客户端地址或配对 Token" };
  try {
    const res = await timedFetch(base + "/api/inspirations/clip", {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Velmora-Clip-Token": token },
      body: JSON.stringify(localBody(payload, config)),
    }, 20000);
    const j = await readJSON(res);
    if (!res.ok) {
      return { ok: false, status: res.status, error: j.error || (res.status === 403 ? "配对 Token 不匹配" : "HTTP " + res.status) };
    }
    return { ok: true, channel: "local", item: j.item ?? null, imageWarning: j.imageWarning || "" };
  } catch (e) {
    return { ok: false, error: isTimeout(e) ? "本地接口响应超时" : "无法连接本机客户端" };
  }
}

export async function sendToCloudFallback(payload, config) {
  const base = normalizeBase(config.siteBase) || normalizeBase(DEFAULT_SITE_BASE);
  const token = String(config.siteToken || "").trim();
  if (!base || !token) return { ok: false, error: "未配置云端 Token" };
  try {
    const res = await timedFetch(base + "/api/me/inspirations/clip", {
      method: "POST",
      headers: { "Content-Type": "application/json", Authorization: "Bearer " + token },
      body: JSON.stringify(cloudBody(payload)),
    }, 15000);
    const j = await readJSON(res);
    if (!res.ok) return { ok: false, status: res.status, error: j.error || "云端返回 HTTP " + res.status };
    return { ok: true, channel: "cloud", item: j.clip ?? j.item ?? null };
  } catch (e) {
    return { ok: false, error: (e && e.message) || "云端暂存失败" };
  }
}

// ---- delivery ----

async function pushRecent(record) {
  const { recentClips } = await store.get(["recentClips"]);
  const list = Array.isArray(recentClips) ? recentClips : [];
  await store.set({ recentClips: [record, ...list].slice(0, RECENT_LIMIT) });
}

function flashBadge(ok) {
  try {
    chrome.action.setBadgeText({ text: ok ? "OK" : "!" });
    chrome.action.setBadgeBackgroundColor({ color: ok ? "#286E49" : "#B8332A" });
    setTimeout(() => chrome.action.setBadgeText({ text: "" }), 3000);
  } catch { /* no action in this context */ }
}

export function toastText(result, repliesFound) {
  const replyHint = repliesFound > 0 ? "（含作者评论区提示词）" : "";
  if (!result.ok) return "收集失败：" + (result.error || "");
  if (result.channel === "cloud") return "☁ 已存入云端灵感暂存箱" + replyHint + "，打开客户端后自动同步";
  const warn = result.imageWarning ? "（" + result.imageWarning + "）" : "";
  return "✓ 已收进Velmora灵感库" + replyHint + warn;
}

// Runs inside the page: one fixed box at the bottom right, replacing an earlier one.
function pageToast(text, failed) {
  const old = document.getElementById("velmora-clipper-toast");
  if (old) old.remove();
  const box = document.createElement("div");
  box.id = "velmora-clipper-toast";
  box.textContent = text;
  Object.assign(box.style, {
    position: "fixed", right: "20px", bottom: "20px", zIndex: "2147483647", maxWidth: "360px",
    padding: "10px 14px", borderRadius: "10px", font: "13px/1.5 system-ui, sans-serif",
    background: failed ? "#B8332A" : "#1E1B18", color: "#FFFDF9", boxShadow: "0 6px 24px rgba(0,0,0,.25)",
  });
  document.documentElement.appendChild(box);
  setTimeout(() => box.remove(), 3200);
}

async function showPageToast(tab, text, failed) {
  if (!tab || tab.id == null) return;
  try {
    await chrome.scripting.executeScript({ target: { tabId: tab.id }, func: pageToast, args: [text, failed] });
  } catch { /* a page that takes no scripts gets no toast */ }
}

export async function deliverClip(input, tab) {
  const p = { ...(input || {}) };
  let repliesFound = Array.isArray(p.replyTexts) ? p.replyTexts.length : 0;
  const noReplies = !Array.isArray(p.replyTexts) || p.replyTexts.length === 0;
  if (p.checkReplies === true && p.sourceUrl && noReplies) {
    const snap = await fetchTweetAndAuthorRepliesViaBgTab(p.sourceUrl, p.sourceAuthor);
    if (snap) {
      applySnapshot(p, snap);
      if (p.repliesFound) repliesFound = p.repliesFound;
      delete p.repliesFound;
    }
  }
  if (!p.imageDataUrl && p.imageUrl) {
    const data = await fetchImageAsDataUrl(p.imageUrl);
    if (data) p.imageDataUrl = data;
  }
  const config = await loadConfig();
  const { pendingClipError } = await store.get(["pendingClipError"]);
  if (pendingClipError && String(pendingClipError.reason || "").trim()) {
    p.lastClipError = { channel: cut(pendingClipError.channel || "chrome", 24), reason: cut(pendingClipError.reason, 120) };
  }
  let result = await sendToLocalClient(p, config);
  if (result.ok) {
    await store.remove(["pendingClipError"]);
  } else {
    await store.set({ pendingClipError: pendingErrorFor(p, result.error) });
    if (String(config.siteToken || "").trim()) {
      const cloud = await sendToCloudFallback(p, config);
      if (cloud.ok) result = cloud;
    }
  }
  await pushRecent(recentRecord(p, result));
  flashBadge(result.ok);
  if (tab) await showPageToast(tab, toastText(result, repliesFound), !result.ok);
  return { ...result, repliesFound };
}

// ---- background-tab reader of X replies ----

let bgTabChain = Promise.resolve();

export function fetchTweetAndAuthorRepliesViaBgTab(url, expectedAuthor) {
  const parts = xStatusParts(url);
  if (!parts) return Promise.resolve(null);
  const run = bgTabChain.then(() => readRepliesInTab(url, parts.id, expectedAuthor));
  bgTabChain = run.catch(() => null);
  return run.catch(() => null);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function readRepliesInTab(url, statusId, expectedAuthor) {
  const tab = await chrome.tabs.create({ url, active: false });
  const start = Date.now();
  let firstSeen = 0;
  let last = null;
  let scrolls = 0;
  try {
    while (Date.now() - start < 14000) {
      await sleep(500);
      const since = firstSeen ? Date.now() - firstSeen : 0;
      const scroll = firstSeen && ((scrolls === 0 && since >= 1500) || (scrolls === 1 && since >= 3200));
      if (scroll) scrolls++;
      let snap = null;
      try {
        const [res] = await chrome.scripting.executeScript({
          target: { tabId: tab.id },
          func: readTweetSnapshotInPage,
          args: [statusId, expectedAuthor || "", !!scroll],
        });
        snap = res && res.result;
      } catch {
        continue;  // still loading
      }
      if (!snap || !snap.ready) continue;
      if (!firstSeen) firstSeen = Date.now();
      last = snap;
      if (snap.replyTexts.length) return snap;
      if (Date.now() - firstSeen >= 5500) return last;
    }
    return last;
  } finally {
    try { await chrome.tabs.remove(tab.id); } catch { /* already closed */ }
  }
}

// Runs inside the X tab (it must be self-contained: it is serialised into the page).
async function readTweetSnapshotInPage(statusId, expectedAuthor, scroll) {
  const wait = (ms) => new Promise((r) => setTimeout(r, ms));
  const norm = (h) => String(h || "").trim().toLowerCase().replace(/^@/, "");
  const signal = /(prompt|提示词|咒语|构图|光影|9:16|3:4|16:9|photorealistic|illustration|poster|portrait)/i;
  const chatterStart = /^(?:thanks|thank\s*you|thx|haha|lol|glad\s+you|welcome|cheers|谢谢|多谢|感谢|哈哈|是的呢|对的|不错|确实|点个关注)/i;
  const boundary = /^(Discover more|发现更多|More posts|相关帖子|更多帖子|You might also like|你可能还喜欢)$/i;
  const showMore = /^(显示更多|Show more|もっと見る|もっと表示|Mostrar más|Voir plus|Mehr anzeigen)$/i;
  if (scroll) {
    for (const b of document.querySelectorAll('button, [role="button"]')) {
      const t = (b.textContent || "").trim();
      if (t.length < 40 && /^(显示更多回复|Show more replies|Show additional replies|显示其他回复|Show probable spam|Show)$/.test(t)) b.click();
    }
    window.scrollBy(0, 750);
    await wait(400);
  }
  const posts = [...document.querySelectorAll('article[data-testid="tweet"]')];
  if (!posts.length) return { ready: false };
  const main = posts.find((a) => a.querySelector('a[href*="/status/' + statusId + '"]')) || posts[0];
  const inQuote = (node, post) => {
    const names = post.querySelectorAll('[data-testid="User-Name"]');
    for (let n = node.parentElement; n && n !== post; n = n.parentElement) {
      if (n.getAttribute("data-testid") === "quoteTweet") return true;
      if (n.getAttribute("role") === "link" && n.getAttribute("tabindex") === "0") {
        const u = n.querySelector('[data-testid="User-Name"]');
        if (u && u !== names[0]) return true;
      }
    }
    return false;
  };
  const textOf = (post) => {
    const blocks = [...post.querySelectorAll('[data-testid="tweetText"]')];
    const own = blocks.filter((b) => !inQuote(b, post));
    const use = own.length ? own : blocks.slice(0, 1);
    return use.map((b) => (b.innerText || b.textContent || "").trim()).filter(Boolean).join("\n\n");
  };
  const authorOf = (post) => {
    const u = post.querySelector('[data-testid="User-Name"]');
    const m = u && (u.textContent || "").match(/@[A-Za-z0-9_]{1,30}/);
    return m ? m[0] : "";
  };
  const repliesOther = (post, author) => {
    for (const n of post.querySelectorAll("div, span")) {
      if (n.closest('[data-testid="tweetText"]') || inQuote(n, post)) continue;
      const t = (n.textContent || "").trim();
      if (!t || t.length > 120 || !/(Replying to @|回复 @)/i.test(t)) continue;
      const handles = t.match(/@\w{1,30}/g) || [];
      if (handles.some((h) => norm(h) !== norm(author))) return true;
    }
    return false;
  };
  const expand = (post) => {
    const c = post.querySelector('[data-testid="tweet-text-show-more-link"]') ||
      [...post.querySelectorAll('button, [role="button"], a')].find((b) => showMore.test((b.textContent || "").trim()));
    if (!c || c.closest("a[href]")) return false;
    c.click();
    return true;
  };
  const isBoundary = (a, b) => {
    const ca = a.closest('[data-testid="cellInnerDiv"]');
    const cb = b.closest('[data-testid="cellInnerDiv"]');
    if (!ca || !cb || ca.parentElement !== cb.parentElement) return false;
    let n = ca.nextElementSibling;
    for (let i = 0; n && n !== cb && i < 12; i++, n = n.nextElementSibling) {
      const t = (n.textContent || "").trim();
      if (t.length < 40 && boundary.test(t)) return true;
    }
    return false;
  };
  const author = authorOf(main) || expectedAuthor;
  let expanded = expand(main);
  const candidates = [];
  const idx = posts.indexOf(main);
  for (let i = idx + 1; i < posts.length && i <= idx + 20 && candidates.length < 3; i++) {
    if (isBoundary(main, posts[i])) break;
    if (norm(authorOf(posts[i])) !== norm(author) || !norm(author)) continue;
    if (repliesOther(posts[i], author)) continue;
    if (expand(posts[i])) expanded = true;
    candidates.push(posts[i]);
  }
  if (expanded) await wait(600);
  const mainText = textOf(main);
  const seen = new Set([mainText]);
  const replyTexts = [];
  const replyUrls = [];
  for (const p of candidates) {
    const t = textOf(p);
    if (t.length < 6 || seen.has(t)) continue;
    if (t.length <= 100 && !signal.test(t) && chatterStart.test(t)) continue;
    seen.add(t);
    replyTexts.push(t);
    const link = [...p.querySelectorAll('a[href*="/status/"]')].find((a) => a.querySelector("time")) || p.querySelector('a[href*="/status/"]');
    replyUrls.push(link ? new URL(link.getAttribute("href"), location.href).href : "");
  }
  const img = [...main.querySelectorAll('img[src*="pbs.twimg.com/media"]')].find((i) => !inQuote(i, main));
  let imageUrl = "";
  if (img) {
    const u = new URL(img.src);
    u.searchParams.set("name", "large");
    imageUrl = u.href;
  }
  return { ready: !!(mainText || imageUrl), count: posts.length, mainText, replyTexts, replyUrls, imageUrl, author };
}

// ---- context menu and messages ----

async function onContextMenuClick(info, tab) {
  const pageUrl = info.pageUrl || (tab && tab.url) || "";
  const pageTitle = (tab && tab.title) || "";
  let imageUrl = info.mediaType === "image" ? info.srcUrl || "" : "";
  let text = String(info.selectionText || "").trim();
  if (!text && !imageUrl && tab && tab.id != null) {
    try {
      const [res] = await chrome.scripting.executeScript({
        target: { tabId: tab.id },
        func: () => ({
          text: String(window.getSelection ? window.getSelection().toString() : "").trim(),
          image: (document.querySelector('meta[property="og:image"]') || {}).content || "",
        }),
      });
      if (res && res.result) {
        text = res.result.text || "";
        imageUrl = res.result.image || "";
      }
    } catch { /* a page that takes no scripts */ }
  }
  return deliverClip({
    title: cut(pageTitle, 48),
    imageUrl,
    rawText: text || pageTitle,
    prompt: text,
    sourceUrl: pageUrl,
    sourceChannel: sourceChannelFor(pageUrl),
  }, tab);
}

async function handleMessage(msg, sender) {
  switch (msg && msg.type) {
    case "clip":
      return deliverClip(msg.payload || {}, msg.showToast ? sender.tab : null);
    case "fetchImage": {
      const dataUrl = await fetchImageAsDataUrl(msg.url, msg.headers);
      return { ok: !!dataUrl, dataUrl };
    }
    case "ping": {
      const config = msg.config ? await saveConfig(msg.config) : await loadConfig();
      return { ok: true, local: await pingLocalClient(config), hasCloud: !!String(config.siteToken || "").trim(), config };
    }
    case "getState": {
      const config = await loadConfig();
      const { recentClips } = await store.get(["recentClips"]);
      return { ok: true, config, recentClips: Array.isArray(recentClips) ? recentClips : [], local: await pingLocalClient(config) };
    }
    case "saveConfig": {
      const config = await saveConfig(msg.config);
      return { ok: true, config, local: await pingLocalClient(config) };
    }
    default:
      return { ok: false, error: "unknown message" };
  }
}

function installMenu() {
  chrome.contextMenus.removeAll(() => {
    chrome.contextMenus.create({ id: MENU_ID, title: "收进Velmora灵感库", contexts: ["image", "selection", "page"] });
  });
}

if (globalThis.chrome && chrome.runtime && chrome.runtime.id) {
  chrome.runtime.onInstalled.addListener(() => {
    installMenu();
    // Pre-pairing from defaults.json happens at once, so the popup opens already paired.
    loadConfig().catch(() => {});
  });
  chrome.contextMenus.onClicked.addListener((info, tab) => {
    if (info.menuItemId === MENU_ID) onContextMenuClick(info, tab).catch(() => {});
  });
  chrome.runtime.onMessage.addListener((msg, sender, sendResponse) => {
    handleMessage(msg, sender)
      .then(sendResponse)
      .catch((e) => sendResponse({ ok: false, error: (e && e.message) || String(e) }));
    return true;
  });
  // Reachable from the worker's console (and the browser tests) like a menu click.
  globalThis.velmoraClipper = { onContextMenuClick, deliverClip, loadConfig, pingLocalClient };
}
