// The workbench's Node.js sidecar for DSH plugins. It loads the host entries of the enabled DSH
// plugins, gives each a plugin context (services looked up by name, inject, plugin, effect), serves
// the HTTP routes they register and reaches the workbench through its local API.
//
// Wire with the workbench (which starts this file with node and nothing else):
//   environment  VELMORA_BRIDGE_SECRET (required), VELMORA_HOST_URL, VELMORA_HOST_TOKEN,
//                VELMORA_BRIDGE_CHANNEL (the channel's socket file, in a folder only this user
//                can enter)
//   stdout       one line "READY {"port":N,"channel":PATH}" once listening on 127.0.0.1:N and on
//                the channel's socket (PATH empty when there is none)
//   stdin        kept open by the workbench; its end means shut down
//   HTTP         every request carries X-Bridge-Secret; /__bridge/sync and /__bridge/health are
//                ours, every other path goes to the plugin route table
//   channel      the workbench's kept framed connections for plugin requests, opened on the
//                socket file as an upgrade of /__bridge/channel with the secret (see "The
//                channel" below)
//   descriptor 3 Node's IPC channel when NODE_CHANNEL_FD names it: client connections the
//                workbench hands over, and gives back (see "Connections handed over" below)
// Node.js 20 or later, built-in modules only.
import http from "node:http";
import net from "node:net";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { timingSafeEqual } from "node:crypto";

const SECRET = process.env.VELMORA_BRIDGE_SECRET || "";
const HOST_URL = (process.env.VELMORA_HOST_URL || "").replace(/\/+$/, "");
const HOST_TOKEN = process.env.VELMORA_HOST_TOKEN || "";
const CHANNEL_PATH = process.env.VELMORA_BRIDGE_CHANNEL || "";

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
  cleared.clear(); // the routes change: the workbench judges each path again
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
// Request and Response at the cost of a plain object
//
// A genuine Request or Response costs tens of microseconds (URL, header and stream set-up, a
// linked abort signal), more than the rest of a small plugin answer. Plugins get objects that
// are both: a Response whose body is text or bytes keeps them as given and builds its stream
// only when asked; a Request carries its url, method, headers, body and signal as plain values
// and becomes a genuine Request the moment anything else of it is used.

const NativeRequest = globalThis.Request;
const NativeResponse = globalThis.Response;
const textDecoder = new TextDecoder();
const textEncoder = new TextEncoder();

function bodyUnusable() {
  return Promise.reject(new TypeError("Body is unusable: Body has already been read"));
}

function toBytes(b) {
  return typeof b === "string" ? Buffer.from(b) : b;
}

function copyView(v) {
  return v instanceof ArrayBuffer ? new Uint8Array(v.slice(0)) : new Uint8Array(v.buffer.slice(v.byteOffset, v.byteOffset + v.byteLength));
}

// The bytes of a Response with a body kept as given, once, for the bridge to send; undefined
// for any other answer (a stream, a body already read).
let takeSimpleBody = () => undefined;

const JSON_INIT = Object.freeze({ headers: { "content-type": "application/json" } });
const NULL_BODY_STATUS = new Set([101, 103, 204, 205, 304]);

class Response extends NativeResponse {
  #body; // string or Uint8Array; undefined: the native body is in use
  #used = false;
  #native; // a native Response over #body, once its stream was asked for

  constructor(body = null, init = undefined) {
    const simple = typeof body === "string" || body instanceof Uint8Array || body instanceof ArrayBuffer;
    const status = init && init.status !== undefined ? Number(init.status) : 200;
    if (!simple || NULL_BODY_STATUS.has(status)) {
      super(body, init); // the native rules (and errors) for everything else
      return;
    }
    super(null, init);
    if (typeof body === "string") {
      if (!this.headers.has("content-type")) this.headers.set("content-type", "text/plain;charset=UTF-8");
      this.#body = body;
    } else {
      this.#body = copyView(body);
    }
  }

  static json(data, init = undefined) {
    const text = JSON.stringify(data);
    if (text === undefined) throw new TypeError("Value is not JSON serializable");
    if (!init) return new Response(text, JSON_INIT);
    const headers = new Headers(init.headers);
    if (!headers.has("content-type")) headers.set("content-type", "application/json");
    return new Response(text, { status: init.status, statusText: init.statusText, headers });
  }

  static {
    takeSimpleBody = (r) => {
      if (!(r instanceof Response) || r.#body === undefined || r.#used || r.#native) return undefined;
      r.#used = true;
      return toBytes(r.#body);
    };
  }

  #materialize() {
    if (!this.#native) {
      this.#native = new NativeResponse(this.#body, { headers: this.headers });
      if (this.#used) this.#native.arrayBuffer().catch(() => {});
    }
    return this.#native;
  }

  get body() {
    return this.#body === undefined ? super.body : this.#materialize().body;
  }
  get bodyUsed() {
    if (this.#body === undefined) return super.bodyUsed;
    return this.#native ? this.#native.bodyUsed : this.#used;
  }
  #read() {
    if (this.#native) return undefined;
    if (this.#used) return null;
    this.#used = true;
    return this.#body;
  }
  text() {
    if (this.#body === undefined) return super.text();
    const b = this.#read();
    if (b === undefined) return this.#native.text();
    if (b === null) return bodyUnusable();
    return Promise.resolve(typeof b === "string" ? b : textDecoder.decode(b));
  }
  json() {
    if (this.#body === undefined) return super.json();
    return this.text().then((t) => JSON.parse(t));
  }
  arrayBuffer() {
    if (this.#body === undefined) return super.arrayBuffer();
    const b = this.#read();
    if (b === undefined) return this.#native.arrayBuffer();
    if (b === null) return bodyUnusable();
    const u = typeof b === "string" ? textEncoder.encode(b) : copyView(b);
    return Promise.resolve(u.buffer);
  }
  bytes() {
    return this.arrayBuffer().then((a) => new Uint8Array(a));
  }
  blob() {
    if (this.#body === undefined) return super.blob();
    const type = this.headers.get("content-type") || "";
    return this.arrayBuffer().then((a) => new Blob([a], { type }));
  }
  formData() {
    return this.#body === undefined ? super.formData() : this.#materialize().formData();
  }
  clone() {
    if (this.#body === undefined) return super.clone();
    if (this.bodyUsed) throw new TypeError("Response.clone: Body has already been consumed.");
    return new Response(this.#body, { status: this.status, statusText: this.statusText, headers: this.headers });
  }
}
Object.defineProperty(Response, "name", { value: "Response" });
globalThis.Response = Response;

// The request a fetch route gets. Its own members answer from the plain values; every other
// member (and the runtime's internal slots, for fetch(request) or new Request(request)) is that
// of a genuine Request built on first use with the same url, method, headers, body and signal.
const kLazy = Symbol("velmora.request");
const lazyRequestProto = Object.create(NativeRequest.prototype);

class LazyState {
  constructor(url, method, rawHeaders, body) {
    this.url = url;
    this.method = method;
    this.rawHeaders = rawHeaders;
    this.body = body; // Buffer or null
    this.headers = null;
    this.controller = null;
    this.aborted = false;
    this.used = false;
    this.real = null;
  }
  headersObject() {
    if (!this.headers) {
      const h = new Headers();
      const raw = this.rawHeaders;
      for (let i = 0; i + 1 < raw.length; i += 2) {
        try {
          h.append(raw[i], raw[i + 1]);
        } catch {
          // a header the fetch API refuses is left out
        }
      }
      this.headers = h;
    }
    return this.headers;
  }
  signal() {
    if (!this.controller) {
      this.controller = new AbortController();
      if (this.aborted) this.controller.abort();
    }
    return this.controller.signal;
  }
  abort() {
    this.aborted = true;
    if (this.controller) this.controller.abort();
  }
  materialize() {
    if (!this.real) {
      const body = this.body && !this.used ? this.body : undefined;
      this.real = new NativeRequest(this.url, { method: this.method, headers: this.headersObject(), body, signal: this.signal(), duplex: "half" });
    }
    return this.real;
  }
  // The body for one of the reading members: the bytes, or null once read; undefined when the
  // genuine Request has taken over.
  take() {
    if (this.real) return undefined;
    if (this.used) return null;
    this.used = true;
    return this.body || Buffer.alloc(0);
  }
}

function lazyOf(r) {
  const s = r[kLazy];
  if (!s) throw new TypeError("Illegal invocation");
  return s;
}

const lazyMembers = {
  url: { get() { return lazyOf(this).url; } },
  method: { get() { return lazyOf(this).method; } },
  headers: { get() { const s = lazyOf(this); return s.real ? s.real.headers : s.headersObject(); } },
  signal: { get() { const s = lazyOf(this); return s.real ? s.real.signal : s.signal(); } },
  bodyUsed: { get() { const s = lazyOf(this); return s.used || (s.real ? s.real.bodyUsed : false); } },
  body: { get() { const s = lazyOf(this); return s.used && !s.real ? null : s.materialize().body; } },
  text: { value() { const s = lazyOf(this); const b = s.take(); if (b === undefined) return s.real.text(); return b === null ? bodyUnusable() : Promise.resolve(b.toString("utf8")); } },
  json: { value() { return this.text().then((t) => JSON.parse(t)); } },
  arrayBuffer: { value() { const s = lazyOf(this); const b = s.take(); if (b === undefined) return s.real.arrayBuffer(); return b === null ? bodyUnusable() : Promise.resolve(copyView(b).buffer); } },
  bytes: { value() { return this.arrayBuffer().then((a) => new Uint8Array(a)); } },
  blob: { value() { const type = this.headers.get("content-type") || ""; return this.arrayBuffer().then((a) => new Blob([a], { type })); } },
};
for (const [name, desc] of Object.entries(lazyMembers)) Object.defineProperty(lazyRequestProto, name, { ...desc, configurable: true });
// Everything else the genuine Request has, and its internal slots, come from the genuine one.
{
  const sample = new NativeRequest("http://127.0.0.1/");
  const keys = [...Object.getOwnPropertyNames(NativeRequest.prototype), ...Object.getOwnPropertySymbols(sample), ...Object.getOwnPropertyNames(sample)];
  for (const key of keys) {
    if (key === "constructor" || Object.prototype.hasOwnProperty.call(lazyRequestProto, key)) continue;
    const d = Object.getOwnPropertyDescriptor(NativeRequest.prototype, key);
    if (d && typeof d.value === "function") {
      Object.defineProperty(lazyRequestProto, key, { configurable: true, value(...args) { const s = lazyOf(this); if (s.used && !s.real && key === "clone") throw new TypeError("Request.clone: Body has already been consumed."); return s.materialize()[key](...args); } });
    } else if (!d || d.get) {
      Object.defineProperty(lazyRequestProto, key, { configurable: true, get() { return lazyOf(this).materialize()[key]; } });
    }
  }
}

function lazyRequest(url, method, rawHeaders, body) {
  const r = Object.create(lazyRequestProto);
  const s = new LazyState(url, method, rawHeaders, body);
  r[kLazy] = s;
  return { request: r, state: s };
}

// The runtime's own code must take such a request as a Request (fetch(request) builds a new
// Request from it); where it does not, every route gets a genuine Request instead.
const lazyRequestsWork = (() => {
  try {
    const { request } = lazyRequest("http://127.0.0.1/x?y=1", "POST", ["X-A", "1", "x-a", "2"], Buffer.from("hi"));
    const copy = new NativeRequest(request);
    return request instanceof NativeRequest && copy.url === "http://127.0.0.1/x?y=1" && copy.method === "POST" && copy.headers.get("x-a") === "1, 2";
  } catch {
    return false;
  }
})();

function makeRequest(url, method, rawHeaders, body) {
  if (lazyRequestsWork) return lazyRequest(url, method, rawHeaders, body);
  const state = new LazyState(url, method, rawHeaders, body);
  return { request: state.materialize(), state };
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

function rawHeadersWithoutSecret(raw) {
  for (let i = 0; i < raw.length; i += 2) {
    if (raw[i].length === 15 && raw[i].toLowerCase() === "x-bridge-secret") {
      const copy = raw.slice();
      copy.splice(i, 2);
      return rawHeadersWithoutSecret(copy);
    }
  }
  return raw;
}

// A piece of a plugin's stream as bytes (a stream of its own may also hold text).
function chunkBytes(c) {
  if (Buffer.isBuffer(c)) return c;
  if (ArrayBuffer.isView(c)) return Buffer.from(c.buffer, c.byteOffset, c.byteLength);
  if (c instanceof ArrayBuffer) return Buffer.from(c);
  return Buffer.from(String(c));
}

const jsonHead = (length) => ({ "content-type": "application/json", "content-length": length });

// Runs a fetch route and writes its answer through out, the transport the request came by:
//   out.whole(status, headers, bytes)  the whole answer at once
//   out.head(status, headers)          the start of a streamed answer
//   out.chunk(bytes)                   false when the transport is full: await out.drained()
//   out.end()                          the end of a streamed answer (also after a failure)
//   out.gone()                         true once the client has left
// headers is an object of lower-case names (set-cookie a list).
async function answerFetch(route, request, out) {
  let started = false;
  try {
    const res = await route.handler(request);
    const status = (res && res.status) || 200;
    const headers = {};
    if (res && res.headers && typeof res.headers.forEach === "function") {
      res.headers.forEach((v, k) => {
        if (k === "transfer-encoding" || k === "set-cookie") return;
        headers[k] = v;
      });
      const cookies = typeof res.headers.getSetCookie === "function" ? res.headers.getSetCookie() : [];
      if (cookies.length) headers["set-cookie"] = cookies;
    }
    // Text or bytes handed to Response as they are: sent whole, without a stream.
    const simple = takeSimpleBody(res);
    if (simple !== undefined) {
      if (!("content-length" in headers)) headers["content-length"] = simple.length;
      return out.whole(status, headers, simple);
    }
    const stream = res && res.body;
    if (!stream || typeof stream.getReader !== "function") return out.whole(status, headers, null);
    const reader = stream.getReader();
    // A body that is complete at once (the usual JSON answer) goes out whole with its length;
    // one that is still being produced streams chunk by chunk.
    const first = [];
    let pending = null; // a read still under way when the body turned out to be streaming
    for (;;) {
      const next = reader.read();
      const got = (await settledSoon(next)) ? await next : await Promise.race([next, new Promise((r) => setImmediate(() => r(null)))]);
      if (got === null) {
        pending = next;
        break;
      }
      if (got.done) {
        const body = Buffer.concat(first.map(chunkBytes));
        if (!("content-length" in headers)) headers["content-length"] = body.length;
        return out.whole(status, headers, body);
      }
      first.push(got.value);
    }
    started = true;
    out.head(status, headers);
    try {
      for (const c of first) if (!out.chunk(c)) await out.drained();
      for (;;) {
        const { done, value } = await (pending || reader.read());
        pending = null;
        if (done || out.gone()) break;
        if (!out.chunk(value)) await out.drained();
      }
      if (out.gone()) reader.cancel().catch(() => {});
    } catch {
      // the plugin's stream failed midway: end what was sent
    } finally {
      out.end();
    }
  } catch (e) {
    if (started) return;
    const text = JSON.stringify({ error: (e && e.message) || "plugin handler error" });
    out.whole((e && Number.isInteger(e.status) && e.status) || 502, jsonHead(Buffer.byteLength(text)), Buffer.from(text));
  }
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

  let body = null;
  if (method !== "GET" && method !== "HEAD") {
    const buf = await readBody(req);
    if (buf.length) body = buf;
  }
  const { request, state } = makeRequest(url.href, method, rawHeadersWithoutSecret(req.rawHeaders), body);
  res.on("close", () => {
    if (!res.writableFinished) state.abort();
  });
  await answerFetch(route, request, {
    whole(status, headers, bytes) {
      res.writeHead(status, headers);
      res.end(bytes || undefined);
    },
    head(status, headers) {
      res.writeHead(status, headers);
    },
    chunk: (c) => res.write(chunkBytes(c)),
    drained: () => drained(res),
    end: () => res.end(),
    gone: () => res.destroyed,
  });
}

// ---------------------------------------------------------------------------------------------
// The channel: the workbench's own kept connections for plugin requests
//
// The workbench forwards plugin requests over connections it opens with
//   GET /__bridge/channel, Upgrade: velmora-bridge, X-Bridge-Secret
// and then frames instead of HTTP: one request at a time per connection, its answer whole or in
// pieces. A frame is a 4-byte little-endian payload length, a type byte and the payload.
//   workbench -> sidecar  REQUEST  u8 method length, method, u32 target length, target, fields, body
//   sidecar -> workbench  WHOLE    u16 status, fields, body
//                         HEAD     u16 status, fields (pieces follow)
//                         PIECE    bytes of the body
//                         END      the end of the pieces
//                         HTTP     the route wants the plain HTTP request (webServer routes): the
//                                  workbench sends this request over HTTP instead
// fields: u16 count, then per field u16 name length, name, u32 value length, value (latin1).
// The workbench closes a connection whose client has left; the request's signal then fires.
// Frames have a size limit on both sides: a larger one closes the connection. Answer bodies
// longer than PIECE_MAX go out as HEAD and pieces.

const F_REQUEST = 1;
const F_WHOLE = 2;
const F_HEAD = 3;
const F_PIECE = 4;
const F_END = 5;
const F_HTTP = 6;

function encodeHeadFrame(type, status, headers, bodyLength) {
  const fields = [];
  let size = 4;
  for (const k in headers) {
    const v = headers[k];
    if (Array.isArray(v)) {
      for (const x of v) {
        const t = String(x);
        fields.push(k, t);
        size += 6 + k.length + t.length;
      }
    } else {
      const t = String(v);
      fields.push(k, t);
      size += 6 + k.length + t.length;
    }
  }
  const buf = Buffer.allocUnsafe(5 + size + bodyLength);
  buf.writeUInt32LE(size + bodyLength, 0);
  buf[4] = type;
  buf.writeUInt16LE(status, 5);
  buf.writeUInt16LE(fields.length / 2, 7);
  let o = 9;
  for (let i = 0; i < fields.length; i += 2) {
    const n = fields[i];
    const v = fields[i + 1];
    buf.writeUInt16LE(n.length, o);
    o += 2;
    o += buf.latin1Write(n, o);
    buf.writeUInt32LE(v.length, o);
    o += 4;
    o += buf.latin1Write(v, o);
  }
  return { buf, offset: o };
}

function frameHeader(type, length) {
  const b = Buffer.allocUnsafe(5);
  b.writeUInt32LE(length, 0);
  b[4] = type;
  return b;
}

// A request frame: method, target, raw header list and body.
function decodeRequest(p) {
  let o = 0;
  const ml = p[o++];
  const method = p.latin1Slice(o, o + ml);
  o += ml;
  const tl = p.readUInt32LE(o);
  o += 4;
  const target = p.latin1Slice(o, o + tl);
  o += tl;
  const n = p.readUInt16LE(o);
  o += 2;
  const raw = new Array(n * 2);
  for (let i = 0; i < n; i++) {
    const nl = p.readUInt16LE(o);
    o += 2;
    raw[2 * i] = p.latin1Slice(o, o + nl);
    o += nl;
    const vl = p.readUInt32LE(o);
    o += 4;
    raw[2 * i + 1] = p.latin1Slice(o, o + vl);
    o += vl;
  }
  return { method, target, raw, body: o < p.length ? p.subarray(o) : null };
}

const SMALL_WHOLE = 64 * 1024; // answers up to this size go out as one write
// The largest answer frame the workbench reads is 8 MiB: pieces stay well below it.
const PIECE_MAX = 1024 * 1024;
// A request frame holds at most the workbench's 64 MiB body cap and the request's head.
const MAX_REQUEST_FRAME = 64 * 1024 * 1024 + 1024 * 1024;

const channels = new Set(); // open channel connections, closed at shut-down

// The URL of a channel request, { href, pathname }, as the URL parser makes it of host and
// target. The parser costs more than the rest of a small request, and the usual target is plain:
// characters it leaves as they are and no dot segments. Such a target is appended to its host's
// origin, which is parsed once per host; anything else goes through the parser.
const PLAIN_PATH = new Uint8Array(128);
for (const c of "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_~/!$&'()*+,;=:@") PLAIN_PATH[c.charCodeAt(0)] = 1;
const PLAIN_HOST = new Uint8Array(128);
for (const c of "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.:[]") PLAIN_HOST[c.charCodeAt(0)] = 1;
let originHost = null;
let origin = null; // of originHost; null when that host is not plain or not valid

// The length of target's path when target is plain, -1 otherwise. A segment that starts with "."
// or "%" may be a dot segment: not plain.
function plainPathLength(t) {
  let i = 0;
  for (; i < t.length; i++) {
    const c = t.charCodeAt(i);
    if (c === 63) break; // "?"
    if (c === 46 || c === 37) {
      if (t.charCodeAt(i - 1) === 47) return -1;
    } else if (c >= 128 || !PLAIN_PATH[c]) {
      return -1;
    }
  }
  // The query: printable ASCII but the characters the parser escapes there and "#".
  for (let j = i + 1; j < t.length; j++) {
    const c = t.charCodeAt(j);
    if (c <= 32 || c >= 127 || c === 34 || c === 35 || c === 39 || c === 60 || c === 62) return -1;
  }
  return i;
}

function originOf(host) {
  if (host !== originHost) {
    originHost = host;
    origin = null;
    let plain = host.length > 0;
    for (let i = 0; plain && i < host.length; i++) {
      const c = host.charCodeAt(i);
      plain = c < 128 && PLAIN_HOST[c] === 1;
    }
    if (plain) {
      try {
        origin = new URL("http://" + host + "/").origin;
      } catch {
        origin = null;
      }
    }
  }
  return origin;
}

function channelURL(host, target) {
  const o = originOf(host);
  const n = o === null ? -1 : plainPathLength(target);
  if (n >= 0) return { href: o + target, pathname: target.slice(0, n) };
  try {
    return new URL("http://" + host + target);
  } catch {
    return new URL("http://127.0.0.1" + target);
  }
}

// After an answer the event loop keeps polling for a moment instead of sleeping: the workbench
// usually sends the next request at once, and a sleeping loop must be woken for it, which costs
// more than the request. Only while the next request has recently been coming within that
// moment: when requests come further apart the polling would only burn the CPU it was meant to
// save. Polling runs through immediates (the loop then polls without waiting).
const LINGER_MS = 0.15;
let gapMs = 0; // moving average of the time from an answer to the next request
let answeredAt = -1;
let lingerUntil = 0;
let lingering = false;
function requestArrived() {
  if (answeredAt < 0) return;
  gapMs += (Math.min(performance.now() - answeredAt, 1000) - gapMs) / 8;
  answeredAt = -1;
}
function linger() {
  answeredAt = performance.now();
  if (gapMs > LINGER_MS) return;
  lingerUntil = answeredAt + LINGER_MS;
  if (lingering) return;
  lingering = true;
  const step = () => {
    if (performance.now() < lingerUntil) setImmediate(step);
    else lingering = false;
  };
  setImmediate(step);
}

function serveChannel(socket, head) {
  channels.add(socket);
  let chunks = head && head.length ? [head] : [];
  let have = chunks.length ? head.length : 0;
  let need = 5; // bytes that must be here before the next frame can be taken
  let current = null; // the request being answered
  socket.setNoDelay(true);
  socket.on("error", () => {});
  // The workbench closes a connection whose client left (the socket is half-open until then).
  const closed = () => {
    channels.delete(socket);
    if (current) current.abort();
    current = null;
    socket.destroy();
  };
  socket.on("end", closed);
  socket.on("close", closed);
  socket.on("data", (d) => {
    requestArrived();
    chunks.push(d);
    have += d.length;
    pump();
  });

  // Takes every complete frame out of what arrived.
  function pump() {
    while (have >= need) {
      let buf = chunks.length === 1 ? chunks[0] : Buffer.concat(chunks, have);
      const len = buf.readUInt32LE(0);
      if (len > MAX_REQUEST_FRAME) {
        socket.destroy();
        return;
      }
      if (have < 5 + len) {
        chunks = [buf];
        need = 5 + len;
        return;
      }
      need = 5;
      const type = buf[4];
      const payload = buf.subarray(5, 5 + len);
      buf = buf.subarray(5 + len);
      chunks = buf.length ? [buf] : [];
      have = buf.length;
      if (type !== F_REQUEST || current) {
        socket.destroy(); // out of step: the workbench sends one request at a time
        return;
      }
      onRequest(payload);
    }
  }

  const send = (b) => socket.write(b);
  // A long body as pieces, none above PIECE_MAX; false when the socket is full.
  function pieces(b) {
    let ok = true;
    socket.cork();
    for (let o = 0; o < b.length; o += PIECE_MAX) {
      const part = b.subarray(o, Math.min(b.length, o + PIECE_MAX));
      send(frameHeader(F_PIECE, part.length));
      ok = send(part);
    }
    socket.uncork();
    return ok;
  }
  function whole(status, headers, bytes, method) {
    linger();
    const body = bytes && method !== "HEAD" && status !== 204 && status !== 304 ? bytes : null;
    const n = body ? body.length : 0;
    if (n > PIECE_MAX) {
      // Too long for one frame: the head carries the length, the pieces the bytes.
      if (!("content-length" in headers)) headers = { ...headers, "content-length": n };
      send(encodeHeadFrame(F_HEAD, status, headers, 0).buf);
      pieces(body);
      send(frameHeader(F_END, 0));
    } else if (n <= SMALL_WHOLE) {
      const { buf, offset } = encodeHeadFrame(F_WHOLE, status, headers, n);
      if (body) buf.set(body, offset);
      send(buf);
    } else {
      const { buf } = encodeHeadFrame(F_WHOLE, status, headers, n);
      socket.cork();
      send(buf.subarray(0, buf.length - n));
      send(body);
      socket.uncork();
    }
  }
  function finish() {
    current = null;
  }

  function onRequest(payload) {
    let req;
    try {
      req = decodeRequest(payload);
    } catch {
      socket.destroy();
      return;
    }
    let host = "127.0.0.1";
    for (let i = 0; i < req.raw.length; i += 2) {
      if (req.raw[i].length === 4 && req.raw[i].toLowerCase() === "host") {
        host = req.raw[i + 1];
        break;
      }
    }
    const target = req.target.startsWith("/") ? req.target : "/" + req.target;
    const url = channelURL(host, target);
    const route = findRoute(url.pathname);
    const method = req.method.toUpperCase();
    const json = (status, obj) => {
      const b = Buffer.from(JSON.stringify(obj));
      whole(status, jsonHead(b.length), b, method);
    };
    if (!route) return json(404, { error: "DSH plugin route not found: " + url.pathname });
    if (route.kind === "webServer") return send(frameHeader(F_HTTP, 0));
    if (route.methods && !route.methods.includes(method)) return json(405, { error: "method not allowed" });
    const body = method === "GET" || method === "HEAD" || !req.body || !req.body.length ? null : req.body;
    const { request, state } = makeRequest(url.href, method, rawHeadersWithoutSecret(req.raw), body);
    current = state;
    answerFetch(route, request, {
      whole(status, headers, bytes) {
        finish();
        whole(status, headers, bytes, method);
      },
      head(status, headers) {
        send(encodeHeadFrame(F_HEAD, status, headers, 0).buf);
      },
      chunk(c) {
        const b = chunkBytes(c);
        return b.length ? pieces(b) : true;
      },
      drained: () => drained(socket),
      end() {
        finish();
        send(frameHeader(F_END, 0));
      },
      gone: () => socket.destroyed,
    }).catch(() => socket.destroy());
  }
}

// ---------------------------------------------------------------------------------------------
// Connections handed over by the workbench
//
// Once the workbench has answered a plugin request on a client's connection, it may hand the
// connection itself over (a descriptor on Node's IPC channel), with the request's path, which its
// guard cleared. The sidecar then reads that connection's requests itself and answers those it can
// judge exactly as the workbench's guard would:
//   - HTTP/1.1 with a head of CRLF lines within HEAD_MAX; GET, POST, PUT, PATCH or DELETE; a
//     target of plain characters (no "%", no dot segment, no empty segment);
//   - one Host that names this machine; no Origin, "null" or one of the workbench's own; the
//     token once, in X-Velmora-Token;
//   - no Transfer-Encoding, Expect or Upgrade, no Connection but keep-alive, a body of at most
//     BODY_MAX by one Content-Length;
//   - a path the workbench cleared since the last sync, which a fetch route serves.
// Anything else goes back to the workbench, with every byte read of it and not answered, and the
// workbench serves it as if the connection had never left. So does a connection that stays
// quiet for a moment after an answer (idleMs of its message, IDLE_MS when none): idle
// connections are the workbench's to keep.

const HEAD_MAX = 16 * 1024;
const BODY_MAX = 1024 * 1024;
const IDLE_MS = 50;
const MAX_HANDED = 256;
const MAX_CLEARED = 4096;
const cleared = new Set(); // paths the workbench's guard cleared, until the next sync
const handed = new Set(); // connections held
let keepAliveField = "timeout=10, max=1000000"; // as the workbench's answers carry it
const TOKEN = Buffer.from(HOST_TOKEN, "latin1");
const OWN_ORIGINS = new Set();
{
  const m = /^http:\/\/127\.0\.0\.1:(\d+)$/.exec(HOST_URL);
  if (m) for (const h of ["127.0.0.1", "localhost", "[::1]"]) OWN_ORIGINS.add("http://" + h + ":" + m[1]);
}
const LOCAL_HOST = /^(?:127\.0\.0\.1|localhost|\[::1\])(?::\d{1,5})?$/i;
const REQUEST_LINE = /^(GET|POST|PUT|PATCH|DELETE) (\/[!-~]*) HTTP\/1\.1$/;
const FIELD = /^([!#$%&'*+\-.^_`|~0-9A-Za-z]+):[ \t]*(.*?)[ \t]*$/;
const BAD_VALUE = /[\x00-\x08\x0a-\x1f\x7f]/;
// Fields the workbench never forwards to a plugin, and never takes from its answer.
const HOP = new Set(["connection", "proxy-connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "te", "trailer", "transfer-encoding", "upgrade"]);
const readPool = Buffer.allocUnsafe(64 * 1024);

function tokenOK(v) {
  const b = Buffer.from(v, "latin1");
  return TOKEN.length > 0 && b.length === TOKEN.length && timingSafeEqual(b, TOKEN);
}

// The request at the start of buf: null while its head or body is still coming, false when it is
// not one to answer here, else { method, target, host, raw, body, route, size } (size: the bytes
// of buf it takes).
function takeRequest(buf) {
  const s = buf.latin1Slice(0, Math.min(buf.length, HEAD_MAX));
  const end = s.indexOf("\r\n\r\n");
  if (end < 0) {
    if (buf.length >= HEAD_MAX) return false;
    for (let i = s.indexOf("\n"); i >= 0; i = s.indexOf("\n", i + 1)) if (i === 0 || s.charCodeAt(i - 1) !== 13) return false;
    return null;
  }
  const lines = s.slice(0, end).split("\r\n");
  const first = REQUEST_LINE.exec(lines[0]);
  if (!first) return false;
  const method = first[1];
  const target = first[2];
  const q = target.indexOf("?");
  const pathname = q < 0 ? target : target.slice(0, q);
  if (pathname.includes("%") || pathname.includes("/.") || pathname.includes("//")) return false;
  const raw = [];
  let host = null;
  let token = null;
  let length = 0;
  let lengths = 0;
  for (let i = 1; i < lines.length; i++) {
    const f = FIELD.exec(lines[i]);
    if (!f || BAD_VALUE.test(f[2])) return false;
    const name = f[1];
    const value = f[2];
    const low = name.toLowerCase();
    if (low === "host") {
      if (host !== null) return false;
      host = value;
    } else if (low === "x-velmora-token") {
      if (token !== null) return false;
      token = value;
    } else if (low === "content-length") {
      if (lengths++ || !/^\d{1,7}$/.test(value)) return false;
      length = Number(value);
      continue;
    } else if (low === "origin") {
      if (value !== "null" && !OWN_ORIGINS.has(value)) return false;
    } else if (low === "connection") {
      if (value.toLowerCase() !== "keep-alive") return false;
      continue;
    } else if (low === "transfer-encoding" || low === "expect" || low === "upgrade") {
      return false;
    } else if (low === "x-bridge-secret" || HOP.has(low)) {
      continue;
    }
    raw.push(name, value);
  }
  if (host === null || !LOCAL_HOST.test(host) || token === null || !tokenOK(token) || length > BODY_MAX) return false;
  if (!cleared.has(pathname)) return false;
  const route = findRoute(pathname);
  if (!route || route.kind === "webServer" || (route.methods && !route.methods.includes(method))) return false;
  const size = end + 4 + length;
  if (buf.length < size) return null;
  const body = method === "GET" || length === 0 ? null : Buffer.from(buf.subarray(end + 4, size));
  return { method, target, host, raw, body, route, size };
}

const byName = (a, b) => {
  const x = a[0].toLowerCase();
  const y = b[0].toLowerCase();
  return x < y ? -1 : x > y ? 1 : 0;
};

// An answer's head as the workbench writes it: its fields sorted by name, without case, a
// length always (0 for none), and a type for a body that has none (text for a whole one).
// length: the body's; streamed: sent in pieces as they come (chunked when length is -1).
function answerHead(status, headers, length, streamed) {
  const list = [];
  let typed = false;
  for (const k in headers) {
    if (HOP.has(k) || k === "content-length") continue;
    const name = streamed && k === "content-type" ? "Content-Type" : k;
    typed ||= k === "content-type";
    const v = headers[k];
    if (Array.isArray(v)) for (const x of v) list.push([name, String(x)]);
    else list.push([name, String(v)]);
  }
  if (!typed && streamed) list.push(["Content-Type", "application/octet-stream"]);
  else if (!typed && length > 0) list.push(["Content-Type", "text/plain"]);
  if (length < 0) list.push(["Transfer-Encoding", "chunked"]);
  else list.push(["Content-Length", String(length)]);
  list.push(["Keep-Alive", keepAliveField], ["X-Content-Type-Options", "nosniff"]);
  list.sort(byName);
  let out = "HTTP/1.1 " + status + " " + (http.STATUS_CODES[status] || "Status") + "\r\n";
  for (const [k, v] of list) out += k + ": " + v + "\r\n";
  return out + "\r\n";
}

function adopt(handle, idleMs) {
  const conn = { socket: null, chunks: [], have: 0, current: null, writes: 0, back: false, timer: null, idleMs, flushed: null, chunked: false, left: 0, closed: false };
  const socket = new net.Socket({
    handle,
    allowHalfOpen: true,
    onread: {
      buffer: readPool,
      callback(n, b) {
        conn.chunks.push(Buffer.from(b.subarray(0, n)));
        conn.have += n;
        requestArrived();
        next(conn);
      },
    },
  });
  conn.socket = socket;
  socket.setNoDelay(true);
  socket.on("error", () => {});
  const gone = () => {
    if (conn.back || conn.closed) return;
    conn.closed = true;
    handed.delete(conn);
    clearTimeout(conn.timer);
    if (conn.current) conn.current.abort();
    conn.current = null;
    socket.destroy();
    // The workbench counts the connections held here. A channel already closed fails the send,
    // which the callback takes (without one it would be an uncaught error).
    try {
      process.send({ t: "closed" }, () => {});
    } catch {}
  };
  // A client that closes its side has left, as the workbench sees it too: its request ends.
  socket.on("close", gone);
  socket.on("end", gone);
  if (handed.size >= MAX_HANDED) return giveBack(conn);
  handed.add(conn);
  conn.timer = setTimeout(() => idle(conn), conn.idleMs);
}

function idle(conn) {
  if (!conn.current && !conn.back) giveBack(conn);
}

// Hands the connection back once everything written has gone out, with what was read of it.
function giveBack(conn) {
  if (conn.back || conn.closed) return;
  const socket = conn.socket;
  socket.pause(); // stops reading: what comes next stays in the socket for the workbench
  if (conn.writes > 0) {
    conn.flushed = () => giveBack(conn);
    return;
  }
  conn.back = true;
  handed.delete(conn);
  clearTimeout(conn.timer);
  const pending = conn.have ? Buffer.concat(conn.chunks, conn.have) : Buffer.alloc(0);
  conn.chunks = [];
  conn.have = 0;
  try {
    process.send({ t: "back", pending: pending.toString("base64") }, socket, (err) => {
      if (err) socket.destroy();
    });
  } catch {
    socket.destroy();
  }
}

function write(conn, data) {
  conn.writes++;
  return conn.socket.write(data, "latin1", () => {
    if (--conn.writes === 0 && conn.flushed) {
      const f = conn.flushed;
      conn.flushed = null;
      f();
    }
  });
}

// Answers the next request that has arrived whole, or gives the connection back.
function next(conn) {
  if (conn.current || conn.back || !conn.have) return;
  const buf = conn.chunks.length === 1 ? conn.chunks[0] : Buffer.concat(conn.chunks, conn.have);
  conn.chunks = [buf];
  const req = takeRequest(buf);
  if (req === null) return;
  if (req === false) return giveBack(conn);
  const rest = buf.subarray(req.size);
  conn.chunks = rest.length ? [rest] : [];
  conn.have = rest.length;
  clearTimeout(conn.timer);
  const url = channelURL(req.host, req.target);
  const { request, state } = makeRequest(url.href, req.method, req.raw, req.body);
  conn.current = state;
  const finish = () => {
    conn.current = null;
    conn.timer = setTimeout(() => idle(conn), conn.idleMs);
    linger();
    next(conn);
  };
  const socket = conn.socket;
  answerFetch(req.route, request, {
    whole(status, headers, bytes) {
      const body = bytes && bytes.length && status !== 204 && status !== 304 ? bytes : null;
      const head = answerHead(status, headers, body ? body.length : 0, false);
      if (!body) {
        write(conn, head);
      } else if (body.length <= SMALL_WHOLE) {
        write(conn, Buffer.concat([Buffer.from(head, "latin1"), body]));
      } else {
        socket.cork();
        write(conn, head);
        write(conn, body);
        socket.uncork();
      }
      finish();
    },
    head(status, headers) {
      const n = "content-length" in headers ? Number(headers["content-length"]) : -1;
      conn.chunked = !(Number.isSafeInteger(n) && n >= 0);
      conn.left = conn.chunked ? 0 : n;
      write(conn, answerHead(status, headers, conn.chunked ? -1 : n, true));
    },
    chunk(c) {
      const b = chunkBytes(c);
      if (!b.length) return true;
      if (!conn.chunked) {
        // More than the length announced would run into the next answer: the connection ends.
        if (b.length > conn.left) {
          socket.destroy();
          return true;
        }
        conn.left -= b.length;
        return write(conn, b);
      }
      socket.cork();
      write(conn, b.length.toString(16) + "\r\n");
      write(conn, b);
      const ok = write(conn, "\r\n");
      socket.uncork();
      return ok;
    },
    drained: () => drained(socket),
    end() {
      if (conn.chunked) write(conn, "0\r\n\r\n");
      // Less than announced leaves the client waiting for the rest: the connection ends.
      else if (conn.left !== 0) return socket.destroy();
      finish();
    },
    gone: () => socket.destroyed,
  }).catch(() => socket.destroy());
}

if (process.channel) {
  process.on("message", (msg, handle) => {
    if (!handle) return;
    if (!msg || msg.t !== "conn" || stopping) {
      if (typeof handle.close === "function") handle.close();
      return;
    }
    if (typeof msg.path === "string") {
      if (cleared.size >= MAX_CLEARED) cleared.clear();
      cleared.add(msg.path);
    }
    if (typeof msg.keepAlive === "string") keepAliveField = msg.keepAlive;
    adopt(handle, Number.isInteger(msg.idleMs) && msg.idleMs > 0 ? msg.idleMs : IDLE_MS);
  });
  process.channel.unref();
}

function upgrade(req, socket, head) {
  const refuse = (status, text) => {
    const body = JSON.stringify({ error: text });
    socket.end(`HTTP/1.1 ${status} ${http.STATUS_CODES[status]}\r\nContent-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\nConnection: close\r\n\r\n${body}`);
  };
  if (!secretOK(req)) return refuse(401, "unauthorized");
  if ((req.url || "").split("?")[0] !== "/__bridge/channel" || String(req.headers.upgrade || "").toLowerCase() !== "velmora-bridge") {
    return refuse(404, "unknown bridge endpoint");
  }
  socket.write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: velmora-bridge\r\nConnection: Upgrade\r\n\r\n");
  serveChannel(socket, head);
}

async function handle(req, res) {
  if (!secretOK(req)) {
    res.setHeader("Connection", "close");
    return sendJSON(res, 401, { error: "unauthorized" });
  }
  unproven.delete(req.socket);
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

// Connections to the port are bounded: the port is open to every local user, and a peer that
// has not shown the secret yet is the first to go when the bound is reached. The channel has its
// own socket, which only this user can reach; its connections are the workbench's pool.
const MAX_HTTP_CONNECTIONS = 256;
const MAX_CHANNEL_CONNECTIONS = 1024;
const unproven = new Set(); // connections to the port without a request that had the secret, oldest first
let httpConnections = 0;
server.on("connection", (socket) => {
  httpConnections++;
  unproven.add(socket);
  socket.once("close", () => {
    httpConnections--;
    unproven.delete(socket);
  });
  if (httpConnections > MAX_HTTP_CONNECTIONS) unproven.values().next().value.destroy();
});
server.headersTimeout = 10000;
server.requestTimeout = 60000;

const channelServer = http.createServer((req, res) => sendJSON(res, 404, { error: "unknown bridge endpoint" }));
channelServer.on("upgrade", upgrade);
channelServer.maxConnections = MAX_CHANNEL_CONNECTIONS;
channelServer.headersTimeout = 10000;

function listenChannel() {
  return new Promise((resolve) => {
    if (!CHANNEL_PATH) return resolve("");
    channelServer.once("error", (e) => {
      log("[dsh-bridge] channel socket:", errorText(e));
      resolve("");
    });
    channelServer.listen(CHANNEL_PATH, () => resolve(CHANNEL_PATH));
  });
}

server.listen(0, "127.0.0.1", async () => {
  const channel = await listenChannel();
  process.stdout.write("READY " + JSON.stringify({ port: server.address().port, channel }) + "\n");
});

let stopping = false;
async function shutdown() {
  if (stopping) return;
  stopping = true;
  for (const id of [...loaded.keys()]) await unloadPlugin(id);
  server.close(() => process.exit(0));
  channelServer.close();
  for (const s of channels) s.destroy();
  for (const c of handed) c.socket.destroy();
  if (typeof server.closeIdleConnections === "function") server.closeIdleConnections();
  setTimeout(() => process.exit(0), 1500);
}

process.stdin.on("end", shutdown);
process.stdin.on("error", shutdown);
process.stdin.resume();
process.on("SIGTERM", shutdown);
process.on("SIGINT", shutdown);
