// Request and Response at the cost of a plain object.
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
export let takeSimpleBody = () => undefined;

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

export function makeRequest(url, method, rawHeaders, body) {
  if (lazyRequestsWork) return lazyRequest(url, method, rawHeaders, body);
  const state = new LazyState(url, method, rawHeaders, body);
  return { request: state.materialize(), state };
}
