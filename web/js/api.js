// API client and shared page helpers. Every script of the front end talks to the local server
// through this module, so the token, the error conventions and the error reports live in one place.

// ---------------------------------------------------------------------------------------------
// Token

// The server writes the token into the page (its cookie is HttpOnly, out of every script's reach).
function pageToken() {
  const m = document.querySelector('meta[name="velmora-token"]');
  return (m && m.getAttribute("content")) || "";
}

// Read once at load; a token from GET /api/boot replaces it.
let token = pageToken();

export function getToken() { return token; }
export function setToken(t) { if (typeof t === "string" && t) token = t; }

// ---------------------------------------------------------------------------------------------
// Client error reports

const REPORT_LIMIT = 60;
const FIELD_LIMITS = { category: 40, severity: 16, route: 120, location: 120, domain: 80, message: 240, stack: 650 };
// Codes that describe an expected state the user can act on, not a fault worth reporting.
const QUIET_CODES = new Set([
  "login_required", "token_scope_denied", "feature_not_enabled", "insufficient_cash", "asset_locked",
  "quote_expired", "quote_required", "endpoint_unavailable", "provider_unreachable", "conflict", "not_found",
]);

let reportsSent = 0;
let unloading = false;
window.addEventListener("pagehide", () => { unloading = true; });
window.addEventListener("beforeunload", () => { unloading = true; });
window.addEventListener("pageshow", () => { unloading = false; });

function cut(v, n) {
  const s = v == null ? "" : String(v);
  // Array.from keeps surrogate pairs whole.
  const chars = Array.from(s);
  return chars.length > n ? chars.slice(0, n).join("") : s;
}

function isTelemetryPath(path) {
  return typeof path === "string" && /^\/api\/telemetry(\/|$|\?)/.test(pathOnly(path));
}

function pathOnly(address) {
  try { return new URL(address, location.origin).pathname; } catch { return String(address || ""); }
}

// Sends one client error report; returns whether it was sent.
export function reportClientError(props) {
  if (!token) return false;
  if (reportsSent >= REPORT_LIMIT) return false;
  const out = {};
  for (const [k, v] of Object.entries(props || {})) {
    if (v === undefined || v === null) continue;
    if (k === "status") { const n = Number(v); if (Number.isFinite(n)) out.status = n; continue; }
    out[k] = FIELD_LIMITS[k] ? cut(v, FIELD_LIMITS[k]) : v;
  }
  reportsSent++;
  sendTelemetry({ event: "client_error", props: out });
  return true;
}

const TELEMETRY_EVENT = "/api/telemetry/event";

function sendTelemetry(body) {
  // A build without telemetry answers 501 once; after that nothing more is sent.
  if (routeMissing("POST", TELEMETRY_EVENT)) return;
  try {
    fetch(TELEMETRY_EVENT, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Velmora-Token": token },
      body: JSON.stringify(body),
      keepalive: true,
    }).then((res) => { if (res.status === 501) absent.set(routeKey("POST", TELEMETRY_EVENT), {}); }, () => {});
  } catch { /* reporting never throws */ }
}

// Telemetry events of the shell (such as "client_tab_view"); failures are ignored.
export function sendEvent(event, props) {
  if (!token) return;
  sendTelemetry({ event, props: props || {} });
}

function routeOf(method, path) {
  return `${method} ${pathOnly(path)}`;
}

function reportApiFailure(method, path, status, code, message) {
  if (isTelemetryPath(path)) return;
  // Routes of subsystems that this build does not carry yet answer 501 "not_implemented";
  // that is a known state, not a fault.
  if (code === "not_implemented") return;
  let category = "";
  let severity = "warn";
  if (status >= 500) { category = "api_5xx"; severity = "error"; }
  else if (status === 403 || (status === 404 && method !== "GET")) {
    if (QUIET_CODES.has(code || "")) return;
    category = "api_protocol_4xx";
  }
  if (!category) return;
  reportClientError({ category, severity, route: routeOf(method, path), message, status });
}

function reportNetworkFailure(method, path, err) {
  if (isTelemetryPath(path)) return;
  setTimeout(() => {
    if (unloading || document.visibilityState === "hidden" || navigator.onLine === false) return;
    reportClientError({
      category: "api_network", severity: "warn", route: routeOf(method, path),
      message: err && err.message ? err.message : String(err),
    });
  }, 300);
}

// Where a broken image, video, script or style sheet came from, without local paths or queries.
export function mediaRouteOf(address) {
  let u;
  try { u = new URL(address, location.origin); } catch { return null; }
  const p = u.pathname;
  if (p === "/files/remote" || p.startsWith("/files/remote/")) {
    let host = "";
    const target = u.searchParams.get("url") || "";
    try { host = target.startsWith("/") ? "" : new URL(target).hostname; } catch { host = ""; }
    if (!host && target.startsWith("/")) host = siteHost() || "site";
    return { route: "/files/remote", domain: host };
  }
  if (p.startsWith("/files/pack/")) return { route: cut(p, 96), domain: "pack" };
  if (p === "/files/local") return { route: "/files/local", domain: "local" };
  if (p.startsWith("/api/galleries/") && p.endsWith("/image")) return { route: "/api/galleries/image", domain: "gallery" };
  const segs = p.split("/").filter(Boolean).slice(0, 2);
  return { route: "/" + segs.join("/"), domain: "localhost" };
}

const mediaReported = new Set();

function onResourceError(ev) {
  const t = ev.target;
  if (!t || t === window || !t.tagName) return false;
  const tag = t.tagName.toLowerCase();
  let category = "";
  let address = "";
  if (tag === "img" || tag === "video" || tag === "source") {
    if (tag === "img") t.classList.add("img-broken");
    category = "media_broken";
    address = t.currentSrc || t.src || "";
  } else if (tag === "script") {
    category = "asset_load_fail";
    address = t.src || "";
  } else if (tag === "link") {
    category = "asset_load_fail";
    address = t.href || "";
  } else {
    return true;
  }
  if (!address || navigator.onLine === false) return true;
  if (/^(data|blob):/i.test(address)) return true;
  if (!t.isConnected) return true;
  const route = mediaRouteOf(address);
  if (!route) return true;
  if (route.route.startsWith("/img/logo")) return true;
  // A page of broken pictures from one place is one fault, reported once.
  const seen = `${category} ${route.route} ${route.domain}`;
  if (mediaReported.has(seen)) return true;
  mediaReported.add(seen);
  reportClientError({ category, severity: "warn", route: route.route, domain: route.domain });
  return true;
}

let reportersInstalled = false;
export function installErrorReporters() {
  if (reportersInstalled) return;
  reportersInstalled = true;
  window.addEventListener("error", (ev) => {
    if (ev.target && ev.target !== window && onResourceError(ev)) return;
    const err = ev.error;
    reportClientError({
      category: "js_error", severity: "error",
      route: location.pathname + location.hash.split("?")[0],
      location: ev.filename ? `${pathOnly(ev.filename)}:${ev.lineno || 0}:${ev.colno || 0}` : "",
      message: ev.message || (err && err.message) || "Script error",
      stack: err && err.stack ? err.stack : "",
    });
  }, true);
  window.addEventListener("unhandledrejection", (ev) => {
    const r = ev.reason;
    // Request failures were reported (or deliberately not) where they happened.
    if (r instanceof ApiError) return;
    reportClientError({
      category: "unhandled_rejection", severity: "error",
      route: location.pathname + location.hash.split("?")[0],
      message: r && r.message ? r.message : String(r),
      stack: r && r.stack ? r.stack : "",
    });
  });
}

// For tests and the settings page: how many reports this page has sent.
export function clientErrorCount() { return reportsSent; }

// ---------------------------------------------------------------------------------------------
// Requests

// Between a message for users and the technical cause shown after it (the server's separator).
export const DETAIL_SEP = "\n详情：";

// A message split into the words for users and the cause after DETAIL_SEP ("" when none).
export function splitDetail(text) {
  const t = String(text ?? "");
  const i = t.indexOf(DETAIL_SEP);
  return i < 0 ? [t, ""] : [t.slice(0, i), t.slice(i + DETAIL_SEP.length)];
}

export class ApiError extends Error {
  constructor(message, { status = 0, code = "", data = null, conflictTarget } = {}) {
    super(message);
    this.name = "ApiError";
    this.status = status;
    this.code = code;
    this.data = data;
    this.conflictTarget = conflictTarget;
  }
  // The route exists but its subsystem is not in this build yet.
  get notImplemented() { return this.status === 501 || this.code === "not_implemented"; }
}

export function isNotImplemented(err) {
  return !!err && (err.status === 501 || err.code === "not_implemented");
}

// ---------------------------------------------------------------------------------------------
// Parts not in this build
//
// A route of a part this build does not carry yet answers 501 "not_implemented". The page learns
// that from the first answer and from then on refuses the route itself, without asking again: the
// top bar's and the views' repeated reads stop at one request per route and page, and nothing is
// reported. An entry that leads to such a part asks `partReady` and stays hidden while the answer
// is no; once the part is built its route answers and the entry shows by itself.

const absent = new Map(); // "GET /api/account" → the not_implemented answer it gave on this page
const present = new Set(); // answered something else
const probes = new Map();
const firstContact = new Map(); // key → settles when the first read of the route has its answer

function routeKey(method, path) {
  return `${method} ${pathOnly(path)}`;
}

export function routeMissing(method, path) {
  return absent.has(routeKey(String(method || "GET").toUpperCase(), path));
}

// Whether the part behind GET `path` is in this build: asked at most once per page (a request
// made for other reasons counts), true unless the route answered not_implemented.
export function partReady(path) {
  const key = routeKey("GET", path);
  if (absent.has(key)) return Promise.resolve(false);
  if (present.has(key)) return Promise.resolve(true);
  if (!probes.has(key)) {
    const p = api("GET", path).then(() => true, (err) => {
      // An unreachable server says nothing about the build: ask again next time.
      if (err && err.status === 0) probes.delete(key);
      return !isNotImplemented(err);
    });
    probes.set(key, p);
  }
  return probes.get(key);
}

// The refusal a known missing route gets again, as if it had been asked.
function notBuilt(key) {
  const first = absent.get(key) || {};
  return new ApiError(first.message || "该功能尚未接入", { status: 501, code: "not_implemented", data: first.data ?? null });
}

export async function api(method, path, body, opts = {}) {
  const m = String(method || "GET").toUpperCase();
  const key = routeKey(m, path);
  if (absent.has(key)) throw notBuilt(key);
  // Reads of a route not heard from yet wait for the first one's answer, so that views and the
  // top bar starting together still ask a missing route only once.
  let learned = null;
  if (m === "GET" && !present.has(key)) {
    const earlier = firstContact.get(key);
    if (earlier) {
      await earlier;
      if (absent.has(key)) throw notBuilt(key);
    } else {
      let done;
      firstContact.set(key, new Promise((r) => { done = r; }));
      learned = () => { firstContact.delete(key); done(); };
    }
  }
  try {
    return await send(m, path, key, body, opts);
  } finally {
    if (learned) learned();
  }
}

async function send(m, path, key, body, opts) {
  const headers = {};
  if (token) headers["X-Velmora-Token"] = token;
  let payload;
  if (typeof FormData !== "undefined" && body instanceof FormData) {
    payload = body;
  } else if (body !== undefined && body !== null) {
    headers["Content-Type"] = "application/json";
    payload = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(path, { method: m, headers, body: payload, signal: opts.signal, credentials: "same-origin" });
  } catch (err) {
    if (!(err && err.name === "AbortError")) reportNetworkFailure(m, path, err);
    if (err && err.name === "AbortError") throw err;
    throw new ApiError("无法连接本地服务，请确认工作台仍在运行", { status: 0, code: "network" });
  }
  let text = "";
  try { text = await res.text(); } catch { text = ""; }
  let data;
  if (text !== "") {
    try { data = JSON.parse(text); } catch { data = { error: text }; }
  }
  if (!res.ok) {
    const obj = data && typeof data === "object" ? data : {};
    let message = (typeof obj.error === "string" && obj.error) ? obj.error : `请求失败（${res.status}）`;
    // A transport failure's technical cause comes after the words for users (DETAIL_SEP).
    if (typeof obj.detail === "string" && obj.detail && !message.includes(DETAIL_SEP)) message += DETAIL_SEP + obj.detail;
    const code = typeof obj.code === "string" ? obj.code : "";
    if (res.status === 501 || code === "not_implemented") absent.set(key, { message, data: data ?? null }); else present.add(key);
    reportApiFailure(m, path, res.status, code, message);
    throw new ApiError(message, { status: res.status, code, data: data ?? null, conflictTarget: obj.conflictTarget });
  }
  present.add(key);
  return data;
}

// Start-up requests: a failure gives an empty answer so that the page still opens.
export async function apiQuiet(method, path, body) {
  try { return (await api(method, path, body)) || {}; } catch { return {}; }
}

// Whether the page runs inside the desktop window shell rather than the user's own browser: the
// shell says so in the boot answer, or serves the page under its own scheme and host name.
export function inDesktopShell(boot) {
  if (boot && boot.desktop === true) return true;
  return location.protocol === "velmora-app:" || location.hostname === "velmora.localhost";
}

export function openURL(url) {
  return api("POST", "/api/open", { url });
}

// ---------------------------------------------------------------------------------------------
// Image addresses

let siteBase = "";
export function setSiteBase(base) { siteBase = typeof base === "string" ? base.replace(/\/+$/, "") : ""; }
function siteHost() { try { return siteBase ? new URL(siteBase).hostname : ""; } catch { return ""; } }

export function clampWidth(w, fallback = 480) {
  const n = typeof w === "number" ? w : parseInt(w, 10);
  if (!Number.isFinite(n) || n <= 0) return fallback;
  return Math.max(48, Math.min(960, Math.round(n)));
}

const SERVICE_PREFIXES = ["/images/", "/uploads/", "/generated/", "/avatars/"];

// Addresses of pictures and files carry no token: the page's cookie authorises a GET, and an
// address that is copied, saved or downloaded must not hand the token on.
function remote(target, w) {
  return `/files/remote?url=${encodeURIComponent(target)}&w=${w}`;
}

function isLocalFilePath(p) {
  return p.startsWith("/") && !SERVICE_PREFIXES.some((x) => p.startsWith(x)) && !p.startsWith("/files/") &&
    !p.startsWith("/api/") && !p.startsWith("/img/") || /^[A-Za-z]:[\\/]/.test(p) || p.startsWith("~/");
}

export function imageURL(path, width) {
  const p = typeof path === "string" ? path.trim() : "";
  if (!p) return "/img/logo.svg";
  if (/^(data|blob):/i.test(p)) return p;
  // Pack pictures: the local server answers from the pack folder and asks the service only for
  // pictures the pack does not carry.
  if (p.startsWith("images/") && !p.includes("..")) return `/files/pack/${encodeURI(p)}?w=${clampWidth(width)}`;
  if (p.startsWith("/files/") || p.startsWith("/img/")) return p;
  if (p.startsWith("/api/galleries/")) return p;
  if (SERVICE_PREFIXES.some((x) => p.startsWith(x))) return remote(p, clampWidth(width));
  if (/^https?:\/\//i.test(p)) {
    let host = "";
    try { host = new URL(p).hostname; } catch { return p; }
    if (host && host === siteHost()) return remote(p, clampWidth(width));
    return p;
  }
  if (isLocalFilePath(p)) {
    return `/files/local?p=${encodeURIComponent(p)}&w=${clampWidth(width, 960)}`;
  }
  return p;
}

// The file itself (no preview), for downloads and the clipboard. A download link carries no
// token: it can be copied and shared, and a GET of our own page sends the cookie anyway.
export function originalURL(path) {
  const p = typeof path === "string" ? path.trim() : "";
  if (!p || !isLocalFilePath(p)) return imageURL(p, 960);
  return `/files/local?p=${encodeURIComponent(p)}`;
}

// ---------------------------------------------------------------------------------------------
// Event stream

const listeners = new Set();
let source = null;

export function onEvent(fn) { listeners.add(fn); return () => listeners.delete(fn); }
export function offEvent(fn) { listeners.delete(fn); }

export function dispatchEvent(envelope) {
  for (const fn of [...listeners]) {
    try { fn(envelope); } catch (err) { console.error(err); }
  }
}

export function connectEvents() {
  if (source || typeof EventSource === "undefined") return;
  const open = () => {
    source = new EventSource("/api/events?t=" + encodeURIComponent(token));
    source.onmessage = (m) => {
      let env;
      try { env = JSON.parse(m.data); } catch { return; }
      if (env && typeof env === "object" && typeof env.type === "string") dispatchEvent(env);
    };
  };
  if (document.readyState === "complete") open();
  else window.addEventListener("load", open, { once: true });
}

// ---------------------------------------------------------------------------------------------
// Colour scheme

export function storedScheme() {
  try { return localStorage.getItem("color-scheme") || ""; } catch { return ""; }
}

export function applyColorScheme(value) {
  const v = value === "light" || value === "dark" ? value : "";
  try {
    if (v) localStorage.setItem("color-scheme", v);
    else localStorage.removeItem("color-scheme");
  } catch { /* storage may be off */ }
  if (v) document.documentElement.dataset.theme = v;
  else delete document.documentElement.dataset.theme;
  // What says which scheme is shown (the top bar's button) follows, whoever changed it.
  document.dispatchEvent(new Event("velmora-scheme"));
  return v;
}

export function effectiveScheme() {
  const v = document.documentElement.dataset.theme;
  if (v === "light" || v === "dark") return v;
  return window.matchMedia && matchMedia("(prefers-color-scheme: dark)").matches ? "dark" : "light";
}

// ---------------------------------------------------------------------------------------------
// Elements, toasts, dialogs

export function escapeHTML(s) {
  return String(s ?? "").replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" }[c]));
}

// Attributes whose mere presence switches them on: a falsy value ("" or 0 from a condition
// such as `a && b`) leaves them off, so only a truthy value sets one.
const BOOLEAN_ATTRS = new Set(["disabled", "checked", "selected", "hidden", "readonly", "required",
  "multiple", "open", "autofocus", "inert", "novalidate", "formnovalidate", "autoplay", "controls",
  "loop", "muted", "default", "reversed", "async", "defer", "nomodule", "allowfullscreen", "itemscope"]);

// el("div", {class: "x", onclick: fn}, "text", child…): text children become text nodes, so
// nothing that comes from the API is parsed as HTML.
export function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  if (attrs) {
    for (const [k, v] of Object.entries(attrs)) {
      if (v === undefined || v === null || v === false) continue;
      if (BOOLEAN_ATTRS.has(k.toLowerCase())) {
        if (v) node.setAttribute(k, "");
        continue;
      }
      if (k === "class") node.className = v;
      else if (k === "style" && typeof v === "object") {
        for (const [sk, sv] of Object.entries(v)) {
          if (sk.startsWith("--")) node.style.setProperty(sk, sv);
          else node.style[sk] = sv;
        }
      }
      else if (k === "dataset") Object.assign(node.dataset, v);
      else if (k.startsWith("on") && typeof v === "function") node.addEventListener(k.slice(2).toLowerCase(), v);
      else if (k === "html") throw new Error("el: raw HTML is not accepted");
      else if (v === true) node.setAttribute(k, "");
      else node.setAttribute(k, String(v));
    }
  }
  append(node, children);
  return node;
}

function append(node, children) {
  for (const c of children) {
    if (c === undefined || c === null || c === false) continue;
    if (Array.isArray(c)) append(node, c);
    else if (c instanceof Node) node.appendChild(c);
    else node.appendChild(document.createTextNode(String(c)));
  }
}

export function icon(name, cls = "icon") {
  const svg = document.createElementNS("http://www.w3.org/2000/svg", "svg");
  svg.setAttribute("class", cls);
  svg.setAttribute("aria-hidden", "true");
  svg.setAttribute("viewBox", "0 0 24 24");
  const path = document.createElementNS("http://www.w3.org/2000/svg", "path");
  path.setAttribute("d", ICONS[name] || ICONS.dot);
  svg.appendChild(path);
  return svg;
}

const ICONS = {
  home: "M3 11l9-7 9 7v9a1 1 0 0 1-1 1h-5v-6h-6v6H4a1 1 0 0 1-1-1z",
  atlas: "M4 4h7v7H4zM13 4h7v7h-7zM4 13h7v7H4zM13 13h7v7h-7z",
  create: "M12 3l2.5 5.5L20 11l-5.5 2.5L12 19l-2.5-5.5L4 11l5.5-2.5z",
  chat: "M4 5h16v11H9l-5 4z",
  article: "M6 3h9l4 4v14H6zM9 11h7M9 15h7M9 7h4",
  canvas: "M3 5h18v14H3zM7 15l3-4 3 3 2-2 3 3",
  works: "M4 6h16v13H4zM8 3h8M7 10a2 2 0 1 0 0 .1M20 16l-5-5-8 8",
  inspirations: "M9 18h6M10 21h4M12 3a6 6 0 0 0-4 10.5V16h8v-2.5A6 6 0 0 0 12 3z",
  plugins: "M9 3v4M15 3v4M6 7h12v5a6 6 0 0 1-12 0zM12 18v3",
  settings: "M12 8a4 4 0 1 0 0 8 4 4 0 0 0 0-8zM4 12h2M18 12h2M12 4v2M12 18v2M6.3 6.3l1.4 1.4M16.3 16.3l1.4 1.4M6.3 17.7l1.4-1.4M16.3 7.7l1.4-1.4",
  search: "M10 4a6 6 0 1 0 0 12 6 6 0 0 0 0-12zM20 20l-5.5-5.5",
  sun: "M12 7a5 5 0 1 0 0 10 5 5 0 0 0 0-10zM12 1v3M12 20v3M1 12h3M20 12h3M4.2 4.2l2.1 2.1M17.7 17.7l2.1 2.1M4.2 19.8l2.1-2.1M17.7 6.3l2.1-2.1",
  moon: "M20 14.5A8 8 0 0 1 9.5 4 8 8 0 1 0 20 14.5z",
  menu: "M4 6h16M4 12h16M4 18h16",
  plus: "M12 5v14M5 12h14",
  close: "M6 6l12 12M18 6L6 18",
  update: "M12 3v12M7 10l5 5 5-5M5 20h14",
  user: "M12 12a4 4 0 1 0 0-8 4 4 0 0 0 0 8zM4 21a8 8 0 0 1 16 0",
  dice: "M5 5h14v14H5zM9 9h.01M15 15h.01M15 9h.01M9 15h.01",
  copy: "M8 8h12v12H8zM4 16V4h12",
  puzzle: "M10 3h4v3a2 2 0 1 0 4 0V3h3v7h-3a2 2 0 1 0 0 4h3v7h-7v-3a2 2 0 1 0-4 0v3H3v-7h3a2 2 0 1 0 0-4H3V3z",
  dot: "M12 9a3 3 0 1 0 0 6 3 3 0 0 0 0-6z",
};

let toastRegion = null;
export function toast(message, kind = "info") {
  if (!toastRegion) toastRegion = document.getElementById("toasts");
  if (!toastRegion) {
    toastRegion = el("div", { id: "toasts", class: "toasts", role: "status", "aria-live": "polite" });
    document.body.appendChild(toastRegion);
  }
  const [words, cause] = splitDetail(message);
  const t = el("div", { class: `toast toast-${kind}` }, words,
    cause ? el("div", { class: "toast-detail" }, cause) : null);
  toastRegion.appendChild(t);
  setTimeout(() => { t.classList.add("leaving"); setTimeout(() => t.remove(), 250); }, 3400);
  return t;
}

// Dialog and popover fallbacks for web views without native <dialog> and popovers.
export function installDialogFallbacks() {
  if (typeof HTMLDialogElement === "undefined" || !HTMLDialogElement.prototype.showModal) {
    const proto = HTMLElement.prototype;
    document.documentElement.classList.add("no-dialog");
    for (const d of document.querySelectorAll("dialog")) polyfillDialog(d);
    proto.__velmoraDialogPolyfill = polyfillDialog;
  }
  if (!HTMLElement.prototype.hasOwnProperty("popover")) {
    document.documentElement.classList.add("no-popover");
    HTMLElement.prototype.showPopover = function () { this.classList.add("popover-open"); };
    HTMLElement.prototype.hidePopover = function () { this.classList.remove("popover-open"); };
    HTMLElement.prototype.togglePopover = function () { this.classList.toggle("popover-open"); };
  }
}

function polyfillDialog(d) {
  if (d.showModal) return;
  d.showModal = d.show = () => { d.setAttribute("open", ""); };
  d.close = (v) => { d.removeAttribute("open"); d.returnValue = v ?? ""; d.dispatchEvent(new Event("close")); };
}

// Opens a modal dialog with a title, a body node and buttons. Resolves with the value of the
// pressed button (or "" when dismissed). options.gate: cannot be dismissed with Escape.
// options.enterConfirms: Enter in a one-line field presses the primary button.
// returnTo (an element, or a function giving one when the dialog closes) names where the focus
// goes back to when the opener may have been repainted meanwhile.
// actions: a node of the view's own buttons, shown in the footer before the dialog's buttons.
// The footer stays in view however long the body is; the body scrolls between title and footer.
export function openDialog({ title, body, buttons = [{ label: "确定", value: "ok", primary: true }], gate = false, className = "", enterConfirms = false, returnTo = null, actions = null } = {}) {
  return new Promise((resolve) => {
    const d = el("dialog", { class: `dialog ${className}`, "aria-label": title || "" });
    if (!d.showModal && HTMLElement.prototype.__velmoraDialogPolyfill) HTMLElement.prototype.__velmoraDialogPolyfill(d);
    const foot = el("div", { class: "dialog-actions" }, actions ? el("div", { class: "dialog-extra" }, actions) : null);
    // Focus goes back to what opened the dialog, unless the dialog's action moved it elsewhere.
    const opener = document.activeElement;
    const openerId = opener && opener.id;
    let done = false;
    const finish = (v) => {
      if (done) return;
      done = true;
      try { d.close(); } catch { /* closed already */ }
      if (ro) ro.disconnect();
      d.remove();
      const lost = !document.activeElement || document.activeElement === document.body;
      if (lost) {
        let back = typeof returnTo === "function" ? returnTo() : returnTo;
        if (!back || !back.isConnected) back = opener && opener.isConnected ? opener : (openerId ? document.getElementById(openerId) : null);
        // Opened with nothing focused (at start-up): the focus goes to the page's content.
        if (!back || back === document.body) back = document.getElementById("main");
        if (back && back !== document.body && typeof back.focus === "function") back.focus({ preventScroll: true });
      }
      resolve(v);
    };
    for (const b of buttons) {
      foot.appendChild(el("button", {
        type: "button", class: b.primary ? "btn btn-primary" : (b.danger ? "btn btn-danger" : "btn"),
        onclick: async () => {
          if (b.onClick) {
            const r = await b.onClick();
            if (r === false) return;
          }
          finish(b.value);
        },
      }, b.label));
    }
    const bodyBox = el("div", { class: "dialog-body" }, body || "");
    d.append(...[title ? el("h2", { class: "dialog-title" }, title) : null, bodyBox, foot].filter(Boolean));
    // A body taller than its room gets a rule above the footer: the cue that there is more.
    const cue = () => bodyBox.classList.toggle("scrolls", bodyBox.scrollHeight > bodyBox.clientHeight + 1);
    const ro = typeof ResizeObserver === "function" ? new ResizeObserver(cue) : null;
    if (ro) { ro.observe(bodyBox); if (body instanceof Element) ro.observe(body); }
    d.addEventListener("cancel", (ev) => { ev.preventDefault(); if (!gate) finish(""); });
    // A gate takes Esc itself: the browser closes a modal on a repeated Esc whatever its cancel
    // handler says, unless the key's own default is prevented.
    if (gate) d.addEventListener("keydown", (ev) => { if (ev.key === "Escape") ev.preventDefault(); });
    // Should it close all the same, a gate opens again.
    d.addEventListener("close", () => { if (!done && gate && d.isConnected) d.showModal(); else if (!done) finish(d.returnValue || ""); });
    if (enterConfirms) {
      d.addEventListener("keydown", (ev) => {
        if (ev.key !== "Enter" || ev.isComposing || ev.defaultPrevented || !(ev.target instanceof HTMLInputElement)) return;
        // The key is used up here: once the dialog closes, focus is back on the button that
        // opened it, and the key's default action would press that button again.
        ev.preventDefault();
        foot.querySelector(".btn-primary")?.click();
      });
    }
    document.body.appendChild(d);
    d.showModal();
    d.__finish = finish;
  });
}

export async function copyText(text) {
  const s = String(text ?? "");
  try {
    await navigator.clipboard.writeText(s);
    return true;
  } catch {
    const ta = el("textarea", { style: { position: "fixed", opacity: "0" } });
    ta.value = s;
    document.body.appendChild(ta);
    ta.select();
    let ok = false;
    try { ok = document.execCommand("copy"); } catch { ok = false; }
    ta.remove();
    return ok;
  }
}

// Puts formatted text on the clipboard: html as text/html, so that a rich editor pastes it as
// headings and pictures, and text as its text/plain form beside it. The page's copy event is
// the fallback where the asynchronous clipboard is refused. Resolves whether it worked.
export async function copyRich(html, text) {
  try {
    if (!navigator.clipboard || typeof ClipboardItem === "undefined") throw new Error("no rich clipboard");
    await navigator.clipboard.write([new ClipboardItem({
      "text/html": new Blob([html], { type: "text/html" }),
      "text/plain": new Blob([text], { type: "text/plain" }),
    })]);
    return true;
  } catch {
    let set = false;
    const onCopy = (ev) => {
      ev.clipboardData.setData("text/html", html);
      ev.clipboardData.setData("text/plain", text);
      ev.preventDefault();
      set = true;
    };
    document.addEventListener("copy", onCopy, true);
    let ok = false;
    try { ok = document.execCommand("copy"); } catch { ok = false; }
    document.removeEventListener("copy", onCopy, true);
    return ok && set;
  }
}

// The plain-text form of an HTML fragment: its blocks' texts, one paragraph each.
export function htmlToText(html) {
  const doc = new DOMParser().parseFromString(String(html || ""), "text/html");
  const blocks = [...doc.body.querySelectorAll("h1,h2,h3,h4,h5,h6,p,li,blockquote,pre,figcaption,td,th")]
    .filter((n) => !n.parentElement.closest("p,li,blockquote,pre,figcaption,td,th"));
  const parts = (blocks.length ? blocks : [doc.body]).map((n) => (n.textContent || "").trim()).filter(Boolean);
  return parts.join("\n\n");
}

// A stored time stamp (RFC 3339, UTC) as this machine's local date and time, "2006-01-02 15:04"
// ("" when it is none).
export function localTime(s, { seconds = false } = {}) {
  const d = new Date(s || "");
  if (!s || Number.isNaN(d.getTime())) return "";
  const pad = (n) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}` + (seconds ? `:${pad(d.getSeconds())}` : "");
}

export function money(cents) {
  const n = Number(cents);
  return "¥" + (Number.isFinite(n) ? n / 100 : 0).toFixed(2);
}

export function uuid() {
  if (crypto.randomUUID) return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

// Debounce helper for search boxes.
export function debounce(fn, ms = 200) {
  let t = 0;
  return (...args) => { clearTimeout(t); t = setTimeout(() => fn(...args), ms); };
}
