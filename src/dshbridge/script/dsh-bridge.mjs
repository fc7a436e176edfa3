// The workbench's Node.js sidecar for DSH plugins. It loads the host entries of the enabled DSH
// plugins, gives each a plugin context (services looked up by name, inject, plugin, effect), serves
// the HTTP routes they register and reaches the workbench through its local API.
//
// Wire with the workbench (which starts this file with node and nothing else):
//   environment  VELMORA_BRIDGE_SECRET (required), VELMORA_HOST_URL, VELMORA_HOST_TOKEN
//   stdout       one line "READY {"port":N}" once listening on 127.0.0.1:N
//   stdin        kept open by the workbench; its end means shut down
//   HTTP         every request carries X-Bridge-Secret; /__bridge/sync and /__bridge/health are
//                ours, every other path goes to the plugin route table
// Node.js 20 or later, built-in modules only.
import http from "node:http";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { timingSafeEqual } from "node:crypto";

const SECRET = process.env.VELMORA_BRIDGE_SECRET || "";
const HOST_URL = (process.env.VELMORA_HOST_URL || "").replace(/\/+$/, "");
const HOST_TOKEN = process.env.VELMORA_HOST_TOKEN || "";

if (!SECRET) {
  process.stderr.write("[dsh-bridge] missing VELMORA_BRIDGE_SECRET\n");
  process.exit(1);
}

function log(...parts) {
  process.stderr.write(parts.map((p) => (typeof p === "string" ? p : String(p))).join(" ") + "\n");
}

function errorText(e) {
  return (e && e.message) || String(e);
}

// ---------------------------------------------------------------------------------------------
// Tables shared by every plugin

const loaded = new Map(); // plugin id -> { id, entry, disposers, error, loadedAt }
const services = new Map(); // service name -> value
let waiters = []; // pending inject calls: { owner, names, cb, ctx, lookup, called }
const exactRoutes = new Map(); // path -> route entry
let prefixRoutes = []; // longest path first; equal lengths keep registration order
let routeSeq = 0;
let defaultModel = "site:auto";

// ---------------------------------------------------------------------------------------------
// The local API

async function hostCall(method, route, { body, query, signal, raw } = {}) {
  if (!HOST_URL) throw new Error("VELMORA_HOST_URL 未配置");
  let url = HOST_URL + route;
  if (query) {
    const qs = new URLSearchParams();
    for (const [k, v] of Object.entries(query)) {
      if (v === undefined || v === null || v === "") continue;
      qs.append(k, String(v));
    }
    const text = qs.toString();
    if (text) url += "?" + text;
  }
  const headers = {};
  if (HOST_TOKEN) headers["X-Velmora-Token"] = HOST_TOKEN;
  let payload;
  if (body !== undefined) {
    headers["Content-Type"] = "application/json";
    payload = JSON.stringify(body);
  }
  const res = await fetch(url, { method, headers, body: payload, signal });
  if (raw) return res;
  const text = await res.text();
  let data;
  if (text !== "") {
    try {
      data = JSON.parse(text);
    } catch {
      data = { error: text };
    }
  }
  if (res.status < 200 || res.status > 299) {
    const msg = data && typeof data.error === "string" && data.error ? data.error : `宿主接口调用失败 (${res.status})`;
    const err = new Error(msg);
    err.status = res.status;
    err.code = data && data.code;
    throw err;
  }
  return data;
}

const enc = encodeURIComponent;

async function refreshDefaultModel() {
  try {
    const ans = await hostCall("GET", "/api/host/models", { query: { purpose: "text" }, signal: AbortSignal.timeout(5000) });
    if (ans && typeof ans.defaultTextModel === "string" && ans.defaultTextModel) defaultModel = ans.defaultTextModel;
  } catch {
    // The workbench may still be starting: keep the model we had.
  }
}

// The text models of the host's model summary as listed entries. The summary names them by
// reference inside its service and provider lists.
function textModelEntries(ans) {
  const out = [];
  const seen = new Set();
  const add = (ref, label) => {
    if (typeof ref !== "string" || !ref || seen.has(ref)) return;
    seen.add(ref);
    out.push({ provider: "velmora", id: ref, model: ref, label: label || ref });
  };
  if (!ans || typeof ans !== "object") return out;
  if (Array.isArray(ans.text)) {
    for (const m of ans.text) if (m) add(m.ref, m.label || m.name);
    return out;
  }
  for (const m of Array.isArray(ans.siteAI) ? ans.siteAI : []) if (m) add(m.ref || m.id, m.label || m.name);
  for (const p of Array.isArray(ans.textProviders) ? ans.textProviders : []) {
    for (const m of Array.isArray(p && p.models) ? p.models : []) {
      if (m) add(m.ref || (p.id && m.id ? p.id + ":" + m.id : ""), m.label || m.name);
    }
  }
  if (typeof ans.defaultTextModel === "string" && ans.defaultTextModel) add(ans.defaultTextModel, "");
  return out;
}

function flattenContent(content) {
  if (typeof content === "string") return content;
  if (!Array.isArray(content)) return "";
  const parts = [];
  for (const c of content) {
    if (typeof c === "string") parts.push(c);
    else if (c && typeof c === "object" && typeof c.text === "string") parts.push(c.text);
  }
  return parts.join("\n");
}

// ---------------------------------------------------------------------------------------------
// Routes

function leadingSlash(p) {
  p = String(p);
  return p.startsWith("/") ? p : "/" + p;
}

function addPrefix(entry) {
  prefixRoutes.push(entry);
  prefixRoutes.sort((a, b) => b.path.length - a.path.length || a.seq - b.seq);
  return () => {
    prefixRoutes = prefixRoutes.filter((r) => r !== entry);
  };
}

function registerFetch(owner, route) {
  if (!route || !route.path || typeof route.fetch !== "function") {
    throw new Error("connection.fetch.register requires { path, fetch }");
  }
  let p = leadingSlash(route.path);
  const methods = Array.isArray(route.methods) && route.methods.length ? route.methods.map((m) => String(m).toUpperCase()) : null;
  const entry = { seq: ++routeSeq, owner, kind: "fetch", handler: route.fetch, methods, path: p };
  if (p.endsWith("/*") || p.endsWith("/")) {
    if (p.endsWith("/*")) p = p.slice(0, -2);
    p = p.replace(/\/+$/, "") || "/";
    entry.path = p;
    return addPrefix(entry);
  }
  exactRoutes.set(p, entry);
  return () => {
    if (exactRoutes.get(p) === entry) exactRoutes.delete(p);
  };
}

function registerWeb(owner, route) {
  if (!route || !route.path || typeof route.handler !== "function") {
    throw new Error("webServer.register requires { path, handler }");
  }
  const p = leadingSlash(route.path).replace(/\/+$/, "") || "/";
  return addPrefix({ seq: ++routeSeq, owner, kind: "webServer", handler: route.handler, methods: null, path: p });
}

function findRoute(pathname) {
  const exact = exactRoutes.get(pathname);
  if (exact) return exact;
  for (const r of prefixRoutes) {
    if (pathname === r.path || pathname.startsWith(r.path + "/")) return r;
  }
  return null;
}

// ---------------------------------------------------------------------------------------------
// Services

const core = {
  connection: {
    admit: () => true, // the workbench checked the request's token before forwarding it
    requestRejection: () => {},
    fetch: { register: (route) => registerFetch("", route) },
  },
  webServer: { register: (route) => registerWeb("", route) },
  agentDefaultModel: {
    currentSelection: () => ({ provider: "velmora", model: defaultModel }),
  },
  llm: {
    async listModels() {
      return textModelEntries(await hostCall("GET", "/api/host/models", { query: { purpose: "text" } }));
    },
    prepareCall(options = {}, signal) {
      const opts = options || {};
      const model = !opts.model || opts.model === "default" ? defaultModel : opts.model;
      return {
        config: { provider: opts.provider || "velmora", model, maxTokens: opts.maxTokens },
        stream: (callOptions) => llmStream(model, callOptions || {}, signal),
      };
    },
  },
  directoryPicker: {
    capability() {
      return {
        kind: "native",
        async pick(signal) {
          const ans = await hostCall("POST", "/api/host/pick-directory", { body: {}, signal });
          return (ans && ans.path) || undefined;
        },
      };
    },
  },
};
for (const [name, value] of Object.entries(core)) services.set(name, value);

async function* llmStream(model, callOptions, prepSignal) {
  const signal = callOptions.signal || prepSignal;
  const messages = [];
  if (typeof callOptions.system === "string" && callOptions.system.trim()) {
    messages.push({ role: "system", content: callOptions.system });
  }
  for (const m of Array.isArray(callOptions.messages) ? callOptions.messages : []) {
    if (!m) continue;
    const content = flattenContent(m.content);
    if (!content) continue;
    messages.push({ role: m.role || "user", content });
  }
  let ans;
  try {
    ans = await hostCall("POST", "/api/host/models/chat", {
      body: { modelRef: model || "", capability: "text", messages },
      signal,
    });
  } catch (e) {
    if (signal && signal.aborted) {
      yield { type: "finish", reason: { kind: "aborted" } };
    } else {
      yield { type: "finish", reason: { kind: "error", failure: { code: (e && e.code) || "HOST_ERROR", message: errorText(e) } } };
    }
    return;
  }
  const text = ans && typeof ans.content === "string" ? ans.content : "";
  if (text) yield { type: "text-delta", text };
  yield { type: "finish", reason: { kind: "stop" } };
}

// The workbench as one plugin sees it; owner and image root are that plugin's.
function hostService(record) {
  const id = record.id;
  const itemPath = (kind, itemId) => `/api/galleries/${enc(kind)}/items/${enc(itemId)}`;
  const imageBytes = async (kind, itemId, options = {}) => {
    const o = options || {};
    const res = await hostCall("GET", itemPath(kind, itemId) + "/image", {
      query: { variant: o.variant, size: o.size },
      raw: true,
    });
    if (res.status < 200 || res.status > 299) throw new Error(`读取画廊图片失败 (${res.status})`);
    const bytes = new Uint8Array(await res.arrayBuffer());
    return { bytes, contentType: res.headers.get("content-type") || "application/octet-stream" };
  };
  return {
    pluginId: id,
    galleries: {
      async list() {
        const ans = await hostCall("GET", "/api/galleries");
        return (ans && Array.isArray(ans.galleries) && ans.galleries) || [];
      },
      items: (kind, query = {}) => hostCall("GET", `/api/galleries/${enc(kind)}/items`, { query: query || {} }),
      async item(kind, itemId) {
        const ans = await hostCall("GET", itemPath(kind, itemId));
        return ans ? ans.item : undefined;
      },
      imageBytes,
      image: imageBytes,
      materialize: (kind, itemId, variant) =>
        hostCall("POST", itemPath(kind, itemId) + "/materialize", { body: variant ? { variant } : {} }),
      register: (registration = {}) =>
        hostCall("POST", "/api/host/galleries/register", {
          body: { ...(registration || {}), owner: id, imageRoot: (registration && registration.imageRoot) || record.entry.dir },
        }),
      unregister: (kind) => hostCall("DELETE", `/api/host/galleries/${enc(kind)}`, { query: { owner: id } }),
    },
    models: {
      list: (purpose) => hostCall("GET", "/api/host/models", { query: purpose ? { purpose } : undefined }),
      chat: (request) => hostCall("POST", "/api/host/models/chat", { body: request || {} }),
      quote: (request) => hostCall("POST", "/api/quote", { body: request || {} }),
      generate: (request = {}) => {
        const body = { ...(request || {}) };
        if (body.mode === undefined) body.mode = "plugin";
        return hostCall("POST", "/api/generate", { body });
      },
    },
  };
}

function namesOf(names) {
  if (Array.isArray(names)) return names.map(String);
  if (names && typeof names === "object") return Object.keys(names);
  if (typeof names === "string") return [names];
  return [];
}

function wakeWaiters() {
  for (let i = waiters.length - 1; i >= 0; i--) {
    const w = waiters[i];
    if (w.called) {
      waiters.splice(i, 1);
      continue;
    }
    if (!w.names.every((n) => w.lookup(n) !== undefined)) continue;
    w.called = true;
    waiters.splice(i, 1);
    try {
      const r = w.cb(w.ctx);
      if (r && typeof r.then === "function") {
        r.catch((e) => log("[dsh-bridge] inject callback error:", errorText(e)));
      }
    } catch (e) {
      log("[dsh-bridge] inject callback error:", errorText(e));
    }
  }
}

function makeContext(record) {
  const id = record.id;
  const own = {
    connection: {
      admit: core.connection.admit,
      requestRejection: core.connection.requestRejection,
      fetch: {
        register(route) {
          const dispose = registerFetch(id, route);
          record.disposers.push(dispose);
          return dispose;
        },
      },
    },
    webServer: {
      register(route) {
        const dispose = registerWeb(id, route);
        record.disposers.push(dispose);
        return dispose;
      },
    },
  };
  const velmora = hostService(record);
  const get = (name) => {
    if (name === "connection") return own.connection;
    if (name === "webServer") return own.webServer;
    if (name === "velmora") return velmora;
    return services.get(name);
  };
  let ctx;
  const members = {
    name: id,
    get,
    reflect: {
      get,
      provide(name, value) {
        services.set(name, value);
        record.disposers.push(() => {
          if (services.get(name) === value) services.delete(name);
        });
        wakeWaiters();
      },
    },
    logger(tag) {
      const prefix = `[dsh:${tag || id}]`;
      const line = (word) => (...args) => log(word ? `${prefix} ${word}` : prefix, ...args.map((a) => (typeof a === "string" ? a : safeInspect(a))));
      return { info: line(""), log: line(""), warn: line("WARN"), error: line("ERROR"), debug: line("DEBUG") };
    },
    effect(fn) {
      const r = fn(ctx);
      if (typeof r === "function") {
        record.disposers.push(r);
        return r;
      }
      if (r && typeof r.then === "function") {
        r.then(
          (d) => {
            if (typeof d === "function") record.disposers.push(d);
          },
          (e) => log("[dsh-bridge] effect error:", errorText(e)),
        );
      }
      return () => {};
    },
    on() {
      return () => {};
    },
    plugin(target, config = {}) {
      if (!target) return undefined;
      if (typeof target === "function") {
        const proto = target.prototype;
        const isClass = /^class[\s{]/.test(Function.prototype.toString.call(target));
        if (isClass || (proto && Object.getOwnPropertyNames(proto).length > 1)) return new target(ctx, config);
        return target(ctx, config);
      }
      if (typeof target.apply === "function") return target.apply(ctx, config);
      return undefined;
    },
    inject(names, cb) {
      const list = namesOf(names);
      if (list.every((n) => get(n) !== undefined)) {
        cb(ctx);
        return;
      }
      waiters.push({ owner: id, names: list, cb, ctx, lookup: get, called: false });
    },
  };
  ctx = new Proxy(members, {
    get(target, prop) {
      if (Object.prototype.hasOwnProperty.call(target, prop)) return target[prop];
      if (typeof prop === "string") return get(prop);
      return undefined;
    },
  });
  return ctx;
}

function safeInspect(v) {
  try {
    return typeof v === "object" ? JSON.stringify(v) : String(v);
  } catch {
    return String(v);
  }
}

// ---------------------------------------------------------------------------------------------
// Plugins

let lastVersion = 0;

async function loadPlugin(entry) {
  const record = { id: entry.id, entry, disposers: [], error: null, loadedAt: Date.now() };
  loaded.set(entry.id, record);
  if (!entry.hostEntry) return; // a plugin with only a client entry
  try {
    const file = path.resolve(String(entry.dir || "."), String(entry.hostEntry));
    const url = pathToFileURL(file);
    // A fresh module copy for every load, so a reload runs the entry's code again.
    lastVersion = Math.max(Date.now(), lastVersion + 1);
    url.searchParams.set("v", String(lastVersion));
    const mod = await import(url.href);
    const ctx = makeContext(record);
    const config = entry.config && typeof entry.config === "object" ? entry.config : {};
    if (typeof mod.apply === "function") {
      await mod.apply(ctx, config);
    } else if (typeof mod.default === "function") {
      ctx.plugin(mod.default, config);
    } else if (mod.default && typeof mod.default === "object" && typeof mod.default.apply === "function") {
      await mod.default.apply(ctx, config);
    }
  } catch (e) {
    record.error = errorText(e);
    log("[dsh-bridge] failed to load", `${entry.id}:`, record.error);
  }
}

async function unloadPlugin(id) {
  const record = loaded.get(id);
  if (!record) return;
  loaded.delete(id);
  waiters = waiters.filter((w) => w.owner !== id);
  for (let i = record.disposers.length - 1; i >= 0; i--) {
    try {
      await record.disposers[i]();
    } catch (e) {
      log("[dsh-bridge] dispose", id, "error:", errorText(e));
    }
  }
  // Routes go even when a disposer failed or never ran.
  for (const [p, r] of exactRoutes) if (r.owner === id) exactRoutes.delete(p);
  prefixRoutes = prefixRoutes.filter((r) => r.owner !== id);
}

function summary() {
  return {
    plugins: [...loaded.values()].map((r) => ({ id: r.id, loaded: !r.error, error: r.error || "" })),
    exactRoutes: [...exactRoutes.keys()],
    prefixRoutes: prefixRoutes.map((r) => r.path),
  };
}

async function sync(data) {
  await refreshDefaultModel();
  const wanted = data && Array.isArray(data.plugins) ? data.plugins.filter((w) => w && typeof w.id === "string" && w.id) : [];
  const ids = new Set(wanted.map((w) => w.id));
  for (const id of [...loaded.keys()]) if (!ids.has(id)) await unloadPlugin(id);
  for (const w of wanted) {
    const cur = loaded.get(w.id);
    if (cur && cur.entry.dir === w.dir && cur.entry.hostEntry === w.hostEntry && !cur.error) continue;
    if (cur) await unloadPlugin(w.id);
    await loadPlugin(w);
  }
  return summary();
}

// Syncs run one after another, so that a sync never answers with the routes of a plugin that
// another sync is still loading.
let syncChain = Promise.resolve();
function serialSync(data) {
  const run = syncChain.then(() => sync(data));
  syncChain = run.catch(() => {});
  return run;
}

// ---------------------------------------------------------------------------------------------
// HTTP

function sendJSON(res, status, body) {
  const text = JSON.stringify(body);
  res.writeHead(status, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(text) });
  res.end(text);
}

function secretOK(req) {
  const got = req.headers["x-bridge-secret"];
  if (typeof got !== "string") return false;
  const a = Buffer.from(got);
  const b = Buffer.from(SECRET);
  return a.length === b.length && timingSafeEqual(a, b);
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => resolve(Buffer.concat(chunks)));
    req.on("error", reject);
  });
}

// Resolves once the response can take more, or is gone.
function drained(res) {
  return new Promise((resolve) => {
    const done = () => {
      res.off("drain", done);
      res.off("close", done);
      resolve();
    };
    res.on("drain", done);
    res.on("close", done);
  });
}

function requestURL(req) {
  const target = req.url && req.url.startsWith("/") ? req.url : "/" + (req.url || "");
  try {
    return new URL("http://" + (req.headers.host || "127.0.0.1") + target);
  } catch {
    return new URL("http://127.0.0.1" + target);
  }
}

// True when the promise settles within a few microtask turns (a body already in memory does),
// which costs far less than waiting for the next turn of the event loop.
async function settledSoon(p) {
  let settled = false;
  p.then(
    () => (settled = true),
    () => (settled = true),
  );
  for (let i = 0; i < 8 && !settled; i++) await null;
  return settled;
}

async function servePlugin(req, res) {
  delete req.headers["x-bridge-secret"];
  const url = requestURL(req);
  const route = findRoute(url.pathname);
  if (!route) return sendJSON(res, 404, { error: "DSH plugin route not found: " + url.pathname });
  if (route.kind === "webServer") {
    try {
      await route.handler(req, res);
    } catch (e) {
      if (!res.headersSent) sendJSON(res, 500, { error: (e && e.message) || "plugin error" });
      else res.end();
    }
    return;
  }
  const method = String(req.method || "GET").toUpperCase();
  if (route.methods && !route.methods.includes(method)) return sendJSON(res, 405, { error: "method not allowed" });

  const abort = new AbortController();
  res.on("close", () => {
    if (!res.writableFinished) abort.abort();
  });
  try {
    const headers = new Headers();
    for (let i = 0; i + 1 < req.rawHeaders.length; i += 2) {
      if (req.rawHeaders[i].toLowerCase() === "x-bridge-secret") continue;
      try {
        headers.append(req.rawHeaders[i], req.rawHeaders[i + 1]);
      } catch {
        // a header the fetch API refuses is left out
      }
    }
    let body;
    if (method !== "GET" && method !== "HEAD") {
      const buf = await readBody(req);
      if (buf.length) body = buf;
    }
    const request = new Request(url, { method, headers, body, signal: abort.signal, duplex: "half" });
    const out = await route.handler(request);
    const status = (out && out.status) || 200;
    const outHeaders = {};
    if (out && out.headers && typeof out.headers.forEach === "function") {
      out.headers.forEach((v, k) => {
        if (k.toLowerCase() === "transfer-encoding" || k.toLowerCase() === "set-cookie") return;
        outHeaders[k] = v;
      });
      const cookies = typeof out.headers.getSetCookie === "function" ? out.headers.getSetCookie() : [];
      if (cookies.length) outHeaders["set-cookie"] = cookies;
    }
    const stream = out && out.body;
    if (!stream || typeof stream.getReader !== "function") {
      res.writeHead(status, outHeaders);
      res.end();
      return;
    }
    const reader = stream.getReader();
    // A body that is complete at once (the usual JSON answer) goes out whole with its length;
    // one that is still being produced streams chunk by chunk.
    const first = [];
    let ended = false;
    let pending = null; // a read still under way when the body turned out to be streaming
    for (;;) {
      const next = reader.read();
      const got = (await settledSoon(next)) ? await next : await Promise.race([next, new Promise((r) => setImmediate(() => r(null)))]);
      if (got === null) {
        pending = next;
        break;
      }
      if (got.done) {
        ended = true;
        break;
      }
      first.push(got.value);
    }
    if (ended) {
      const body = Buffer.concat(first.map((c) => Buffer.from(c)));
      if (!Object.keys(outHeaders).some((k) => k.toLowerCase() === "content-length")) outHeaders["content-length"] = body.length;
      res.writeHead(status, outHeaders);
      res.end(body);
      return;
    }
    res.writeHead(status, outHeaders);
    try {
      for (const c of first) if (!res.write(c)) await drained(res);
      for (;;) {
        const { done, value } = await (pending || reader.read());
        pending = null;
        if (done) break;
        if (res.destroyed) break;
        if (!res.write(value)) await drained(res);
      }
    } catch {
      // the plugin's stream failed midway: end what was sent
    } finally {
      res.end();
    }
  } catch (e) {
    if (!res.headersSent) sendJSON(res, (e && Number.isInteger(e.status) && e.status) || 502, { error: (e && e.message) || "plugin handler error" });
    else res.end();
  }
}

async function handle(req, res) {
  if (!secretOK(req)) return sendJSON(res, 401, { error: "unauthorized" });
  const target = req.url || "/";
  if (target.startsWith("/__bridge/")) {
    const p = target.split("?")[0];
    if (p === "/__bridge/health") return sendJSON(res, 200, { ok: true, ...summary() });
    if (p === "/__bridge/sync" && req.method === "POST") {
      const buf = await readBody(req);
      let data = {};
      if (buf.length) {
        try {
          data = JSON.parse(buf.toString("utf8"));
        } catch {
          return sendJSON(res, 400, { error: "invalid json" });
        }
      }
      return sendJSON(res, 200, await serialSync(data));
    }
    return sendJSON(res, 404, { error: "unknown bridge endpoint" });
  }
  return servePlugin(req, res);
}

const server = http.createServer((req, res) => {
  handle(req, res).catch((e) => {
    if (!res.headersSent) sendJSON(res, 500, { error: errorText(e) });
    else res.end();
  });
});

server.listen(0, "127.0.0.1", () => {
  process.stdout.write("READY " + JSON.stringify({ port: server.address().port }) + "\n");
});

let stopping = false;
async function shutdown() {
  if (stopping) return;
  stopping = true;
  for (const id of [...loaded.keys()]) await unloadPlugin(id);
  server.close(() => process.exit(0));
  if (typeof server.closeIdleConnections === "function") server.closeIdleConnections();
  setTimeout(() => process.exit(0), 1500);
}

process.stdin.on("end", shutdown);
process.stdin.on("error", shutdown);
process.stdin.resume();
process.on("SIGTERM", shutdown);
process.on("SIGINT", shutdown);
