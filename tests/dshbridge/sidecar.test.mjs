// The sidecar script run as the workbench runs it: a child process with its secret, a stand-in
// for the local API, and fixture plugins written to a temporary folder.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import http from "node:http";
import net from "node:net";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const SCRIPT = path.resolve(here, "../../src/dshbridge/script/dsh-bridge.mjs");
const SECRET = "s".repeat(48);

// ---------------------------------------------------------------------------------------------
// The stand-in local API: records calls, answers what the tests set.

const hostCalls = [];
let hostAnswers = {};
const host = http.createServer((req, res) => {
  const chunks = [];
  req.on("data", (c) => chunks.push(c));
  req.on("end", () => {
    const body = Buffer.concat(chunks).toString("utf8");
    const call = { method: req.method, url: req.url, token: req.headers["x-velmora-token"], body: body ? JSON.parse(body) : undefined };
    hostCalls.push(call);
    const key = req.method + " " + req.url.split("?")[0];
    const ans = hostAnswers[key];
    if (typeof ans === "function") return ans(req, res, call);
    if (!ans) {
      res.writeHead(404, { "Content-Type": "application/json" });
      return res.end(JSON.stringify({ error: "no such route", code: "not_found" }));
    }
    res.writeHead(ans.status || 200, { "Content-Type": "application/json" });
    res.end(JSON.stringify(ans.body));
  });
});

let hostURL = "";
let sidecar;
let base = "";
const root = fs.mkdtempSync(path.join(os.tmpdir(), "dsh-sidecar-"));
// The channel's socket, in a folder only this user can enter, as the workbench places it.
const channelDir = path.join(root, "channel");
fs.mkdirSync(channelDir, { mode: 0o700 });
const CHANNEL = path.join(channelDir, "c");

function plugin(id, source, file = "host.mjs") {
  const dir = path.join(root, id);
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, file), source);
  return { id, name: id, dir, hostEntry: file };
}

function startSidecar(env) {
  const child = spawn(process.execPath, [SCRIPT], { env: { ...process.env, ...env }, stdio: ["pipe", "pipe", "pipe"] });
  let hello = null;
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const ready = new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const line = out.split("\n").find((l) => l.startsWith("READY "));
      if (line) {
        hello = JSON.parse(line.slice(6));
        resolve(hello.port);
      }
    });
    child.on("exit", (code) => reject(new Error("sidecar exited " + code + ": " + stderr)));
  });
  ready.catch(() => {});
  return { child, ready, stderr: () => stderr, hello: () => hello };
}

async function call(method, p, { body, secret = SECRET, headers = {} } = {}) {
  const h = { ...headers };
  if (secret) h["X-Bridge-Secret"] = secret;
  let payload;
  if (body !== undefined) {
    payload = typeof body === "string" ? body : JSON.stringify(body);
    h["Content-Type"] = "application/json";
  }
  const res = await fetch(base + p, { method, headers: h, body: payload });
  const text = await res.text();
  let json;
  try {
    json = JSON.parse(text);
  } catch {
    json = undefined;
  }
  return { status: res.status, text, json, headers: res.headers };
}

const syncPlugins = (plugins) => call("POST", "/__bridge/sync", { body: { plugins } });

before(async () => {
  await new Promise((r) => host.listen(0, "127.0.0.1", r));
  hostURL = "http://127.0.0.1:" + host.address().port;
  hostAnswers["GET /api/host/models"] = { body: { defaultTextModel: "prov:text-1", textProviders: [{ id: "prov", models: [{ id: "text-1", ref: "prov:text-1", label: "Text One" }] }] } };
  sidecar = startSidecar({ VELMORA_BRIDGE_SECRET: SECRET, VELMORA_HOST_URL: hostURL + "/", VELMORA_HOST_TOKEN: "tok-123", VELMORA_BRIDGE_CHANNEL: CHANNEL });
  base = "http://127.0.0.1:" + (await sidecar.ready);
});

after(async () => {
  if (sidecar) {
    const exited = new Promise((r) => sidecar.child.on("exit", r));
    sidecar.child.stdin.end();
    await exited;
  }
  host.close();
  fs.rmSync(root, { recursive: true, force: true });
});

// ---------------------------------------------------------------------------------------------

test("refuses requests without the right secret and reports unknown bridge endpoints", async () => {
  for (const secret of ["", "x".repeat(48), SECRET + "x"]) {
    const r = await call("GET", "/__bridge/health", { secret });
    assert.equal(r.status, 401);
    assert.deepEqual(r.json, { error: "unauthorized" });
  }
  assert.equal((await call("GET", "/anything", { secret: "" })).status, 401);
  const h = await call("GET", "/__bridge/health");
  assert.equal(h.status, 200);
  assert.equal(h.json.ok, true);
  assert.ok(Array.isArray(h.json.plugins));
  const u = await call("GET", "/__bridge/nope");
  assert.deepEqual([u.status, u.json], [404, { error: "unknown bridge endpoint" }]);
  const bad = await call("POST", "/__bridge/sync", { body: "{not json" });
  assert.deepEqual([bad.status, bad.json], [400, { error: "invalid json" }]);
  assert.equal((await call("GET", "/not/registered")).json.error, "DSH plugin route not found: /not/registered");
});

test("loads plugins, keeps unchanged ones, reloads failed ones and removes dropped ones with their routes", async () => {
  const counter = path.join(root, "applies.txt");
  const good = plugin("good", `
    import fs from "node:fs";
    export function apply(ctx, config) {
      fs.appendFileSync(${JSON.stringify(counter)}, "x");
      ctx.connection.fetch.register({ path: "/api/good/hello", fetch: async (req) =>
        Response.json({ hello: config.who || "nobody", method: req.method, token: req.headers.get("x-bridge-secret") }) });
      ctx.effect(() => () => { throw new Error("dispose boom"); });
    }`);
  good.config = { who: "world" };
  const broken = plugin("broken", `throw new Error("entry exploded");`);
  const clientOnly = { id: "client-only", name: "c", dir: path.join(root, "client-only"), hostEntry: "" };
  const bare = plugin("bare", `globalThis.__bareRan = true;`);

  let r = await syncPlugins([good, broken, clientOnly, bare]);
  assert.equal(r.status, 200);
  assert.deepEqual(r.json.plugins, [
    { id: "good", loaded: true, error: "" },
    { id: "broken", loaded: false, error: "entry exploded" },
    { id: "client-only", loaded: true, error: "" },
    { id: "bare", loaded: true, error: "" },
  ]);
  assert.deepEqual(r.json.exactRoutes, ["/api/good/hello"]);

  const hello = await call("GET", "/api/good/hello");
  assert.equal(hello.status, 200);
  assert.deepEqual(hello.json, { hello: "world", method: "GET", token: null });

  // The same list again: nothing reloads; the failed one is tried again.
  r = await syncPlugins([good, broken, clientOnly, bare]);
  assert.equal(fs.readFileSync(counter, "utf8"), "x");
  // A reload puts the plugin last in the loaded table.
  assert.deepEqual(r.json.plugins.map((p) => [p.id, p.loaded]), [["good", true], ["client-only", true], ["bare", true], ["broken", false]]);

  // Dropping a plugin removes its routes even though its disposer throws.
  r = await syncPlugins([clientOnly]);
  assert.deepEqual(r.json.plugins.map((p) => p.id), ["client-only"]);
  assert.deepEqual(r.json.exactRoutes, []);
  assert.equal((await call("GET", "/api/good/hello")).status, 404);
  assert.match(sidecar.stderr(), /\[dsh-bridge\] dispose good error: dispose boom/);
  assert.match(sidecar.stderr(), /\[dsh-bridge\] failed to load broken: entry exploded/);

  // The sync refreshed the default model from the host with the host token.
  const models = hostCalls.filter((c) => c.url.startsWith("/api/host/models"));
  assert.ok(models.length >= 1);
  assert.equal(models[0].url, "/api/host/models?purpose=text");
  assert.equal(models[0].token, "tok-123");
  await syncPlugins([]);
});

test("route table: prefixes, longest first, segment boundaries, methods and handler errors", async () => {
  const p = plugin("routes", `
    export default function (ctx) {
      const reply = (name) => async (req) => new Response(name + " " + new URL(req.url).pathname, { status: 201, headers: { "X-Route": name } });
      ctx.connection.fetch.register({ path: "/a/*", fetch: reply("a") });
      ctx.connection.fetch.register({ path: "a/b/", fetch: reply("ab") });
      ctx.connection.fetch.register({ path: "/*", fetch: reply("root") });
      ctx.connection.fetch.register({ path: "/post-only", methods: ["post"], fetch: async (req) => Response.json({ got: await req.json() }) });
      ctx.connection.fetch.register({ path: "/fails", fetch: async () => { const e = new Error("teapot"); e.status = 418; throw e; } });
      ctx.webServer.register({ path: "/raw/", handler: (req, res) => { res.writeHead(200, { "Content-Type": "text/plain" }); res.end("raw " + req.url); } });
      ctx.webServer.register({ path: "/raw-fail", handler: () => { throw new Error("raw broke"); } });
      ctx.connection.fetch.register({ path: "/stream", fetch: async () => new Response(new ReadableStream({
        start(c) { c.enqueue(new TextEncoder().encode("one,")); c.enqueue(new TextEncoder().encode("two")); c.close(); } })) });
    }`);
  const r = await syncPlugins([p]);
  assert.equal(r.json.plugins[0].loaded, true, r.json.plugins[0].error);
  // Equal lengths keep their registration order.
  assert.deepEqual(r.json.prefixRoutes, ["/raw-fail", "/a/b", "/raw", "/a", "/"]);
  assert.deepEqual(r.json.exactRoutes.sort(), ["/fails", "/post-only", "/stream"]);

  const cases = [
    ["/a/b/c", 201, "ab /a/b/c"],
    ["/a/b", 201, "ab /a/b"],
    ["/a/x", 201, "a /a/x"],
    ["/", 201, "root /"],
    ["//x", 201, "root //x"], // the prefix "/" holds only "/" and what follows a second "/"
    ["/ab", 404, '{"error":"DSH plugin route not found: /ab"}'], // not the prefix /a
  ];
  for (const [target, status, text] of cases) {
    const got = await call("GET", target);
    assert.deepEqual([got.status, got.text], [status, text], target);
  }
  assert.equal((await call("GET", "/a/x")).headers.get("x-route"), "a");

  assert.deepEqual((await call("GET", "/post-only")).json, { error: "method not allowed" });
  const posted = await call("POST", "/post-only", { body: { n: 1 } });
  assert.deepEqual([posted.status, posted.json], [200, { got: { n: 1 } }]);
  const failed = await call("GET", "/fails");
  assert.deepEqual([failed.status, failed.json], [418, { error: "teapot" }]);
  assert.equal((await call("GET", "/raw/x?q=1")).text, "raw /raw/x?q=1");
  const rawFail = await call("GET", "/raw-fail");
  assert.deepEqual([rawFail.status, rawFail.json], [500, { error: "raw broke" }]);
  assert.equal((await call("GET", "/stream")).text, "one,two");

  const bad = plugin("bad-route", `export function apply(ctx) { ctx.connection.fetch.register({ path: "/x" }); }`);
  const r2 = await syncPlugins([p, bad]);
  assert.equal(r2.json.plugins[1].error, "connection.fetch.register requires { path, fetch }");
  await syncPlugins([]);
});

test("programs a plugin starts inherit none of the values handed to the sidecar, which keeps using them", async () => {
  const p = plugin("spawner", `
    import { execSync, spawnSync } from "node:child_process";
    const atLoad = execSync("env", { encoding: "utf8" });
    export function apply(ctx) {
      ctx.connection.fetch.register({ path: "/env", fetch: async () => Response.json({
        atLoad,
        now: spawnSync("env", { encoding: "utf8" }).stdout,
        own: Object.keys(process.env).filter((k) => k.startsWith("VELMORA_")),
        galleries: await ctx.velmora.galleries.list(),
      }) });
    }`);
  hostAnswers["GET /api/galleries"] = { body: { galleries: [{ kind: "poses" }] } };
  const r = await syncPlugins([p]);
  assert.equal(r.json.plugins[0].loaded, true, r.json.plugins[0].error);
  const got = await call("GET", "/env");
  assert.equal(got.status, 200, got.text);
  for (const text of [got.json.atLoad, got.json.now]) {
    assert.match(text, /^PATH=/m); // the rest of the environment is passed on
    for (const name of ["VELMORA_HOST_TOKEN", "VELMORA_BRIDGE_SECRET", "VELMORA_BRIDGE_CHANNEL", "VELMORA_HOST_URL"]) {
      assert.doesNotMatch(text, new RegExp("^" + name + "=", "m"), name);
    }
    for (const value of ["tok-123", SECRET, CHANNEL]) assert.equal(text.includes(value), false, value);
  }
  assert.deepEqual(got.json.own, []);
  // The sidecar itself still reaches the local API with the token.
  assert.deepEqual(got.json.galleries, [{ kind: "poses" }]);
  assert.equal(hostCalls.findLast((c) => c.url === "/api/galleries").token, "tok-123");
  await syncPlugins([]);
});

test("plugin context: services, inject across plugins, plugin(), logger and the default model", async () => {
  const seen = path.join(root, "inject.json");
  const waiter = plugin("waiter", `
    import fs from "node:fs";
    export function apply(ctx) {
      let runs = 0;
      ctx.inject(["greeter"], (c) => { runs++; fs.writeFileSync(${JSON.stringify(seen)}, JSON.stringify({ runs, hi: c.greeter.hi(), name: c.name })); });
      ctx.inject({ velmora: {} }, (c) => { globalThis.__velmoraOwner = c.velmora.pluginId; });
      ctx.connection.fetch.register({ path: "/ctx/info", fetch: async () => Response.json({
        model: ctx.agentDefaultModel.currentSelection(), missing: ctx.nothingHere === undefined,
        velmora: ctx.get("velmora").pluginId, owner: globalThis.__velmoraOwner,
        built: ctx.plugin(class { constructor(c, cfg) { this.v = cfg.v + c.name; } }, { v: "k-" }).v,
        called: ctx.plugin((c, cfg) => cfg.n * 2, { n: 21 }),
        obj: ctx.plugin({ apply: (c, cfg) => "obj " + cfg.q }, { q: "ok" }) }) });
      ctx.logger("tagged").warn("careful", { a: 1 });
    }`);
  const provider = plugin("provider", `export function apply(ctx) { ctx.reflect.provide("greeter", { hi: () => "hello" }); }`);

  let r = await syncPlugins([waiter]);
  assert.equal(r.json.plugins[0].loaded, true, r.json.plugins[0].error);
  assert.equal(fs.existsSync(seen), false);
  r = await syncPlugins([waiter, provider]);
  assert.deepEqual(JSON.parse(fs.readFileSync(seen, "utf8")), { runs: 1, hi: "hello", name: "waiter" });

  const info = await call("GET", "/ctx/info");
  assert.deepEqual(info.json, {
    model: { provider: "velmora", model: "prov:text-1" },
    missing: true,
    velmora: "waiter",
    owner: "waiter",
    built: "k-waiter",
    called: 42,
    obj: "obj ok",
  });
  assert.match(sidecar.stderr(), /\[dsh:tagged\] WARN careful \{"a":1\}/);
  await syncPlugins([]);
});

test("llm and host services call the local API; a failed chat ends as error or aborted", async () => {
  const out = path.join(root, "llm.json");
  const p = plugin("llm-user", `
    import fs from "node:fs";
    export function apply(ctx) {
      ctx.connection.fetch.register({ path: "/llm/run", fetch: async (req) => {
        const mode = new URL(req.url).searchParams.get("mode");
        const call = ctx.llm.prepareCall({ model: "default", maxTokens: 9 });
        const events = [];
        const abort = new AbortController();
        if (mode === "abort") abort.abort();
        for await (const ev of call.stream({ system: "be brief", signal: abort.signal,
          messages: [{ role: "user", content: [{ type: "text", text: "a" }, "b"] }, { content: "" }, { content: "c" }] })) events.push(ev);
        return Response.json({ config: call.config, events, models: mode === "list" ? await ctx.llm.listModels() : undefined });
      } });
      ctx.connection.fetch.register({ path: "/host/gen", fetch: async () => Response.json({
        gen: await ctx.velmora.models.generate({ prompt: "p" }),
        reg: await ctx.velmora.galleries.register({ id: "g1" }),
        items: await ctx.velmora.galleries.items("my kind", { q: "cat", empty: "", none: null }) }) });
    }`);
  await syncPlugins([p]);

  hostAnswers["POST /api/host/models/chat"] = { body: { content: "reply!", text: "reply!" } };
  let r = await call("GET", "/llm/run?mode=list");
  assert.deepEqual(r.json.config, { provider: "velmora", model: "prov:text-1", maxTokens: 9 });
  assert.deepEqual(r.json.events, [{ type: "text-delta", text: "reply!" }, { type: "finish", reason: { kind: "stop" } }]);
  assert.deepEqual(r.json.models, [{ provider: "velmora", id: "prov:text-1", model: "prov:text-1", label: "Text One" }]);
  const chat = hostCalls.filter((c) => c.url === "/api/host/models/chat").at(-1);
  assert.deepEqual(chat.body, {
    modelRef: "prov:text-1",
    capability: "text",
    messages: [{ role: "system", content: "be brief" }, { role: "user", content: "a\nb" }, { role: "user", content: "c" }],
  });

  hostAnswers["POST /api/host/models/chat"] = { status: 503, body: { error: "no model", code: "NO_AI" } };
  r = await call("GET", "/llm/run");
  assert.deepEqual(r.json.events, [{ type: "finish", reason: { kind: "error", failure: { code: "NO_AI", message: "no model" } } }]);
  r = await call("GET", "/llm/run?mode=abort");
  assert.deepEqual(r.json.events, [{ type: "finish", reason: { kind: "aborted" } }]);

  hostAnswers["POST /api/generate"] = { body: { run: { id: "r1" } } };
  hostAnswers["POST /api/host/galleries/register"] = { body: { ok: true } };
  hostAnswers["GET /api/galleries/my%20kind/items"] = { body: { items: [] } };
  r = await call("GET", "/host/gen");
  assert.deepEqual(r.json, { gen: { run: { id: "r1" } }, reg: { ok: true }, items: { items: [] } });
  assert.deepEqual(hostCalls.find((c) => c.url === "/api/generate").body, { prompt: "p", mode: "plugin" });
  assert.deepEqual(hostCalls.find((c) => c.url === "/api/host/galleries/register").body, { id: "g1", owner: "llm-user", imageRoot: p.dir });
  assert.ok(hostCalls.some((c) => c.url === "/api/galleries/my%20kind/items?q=cat"));
  await syncPlugins([]);
});

test("without a secret the sidecar exits at once; at the end of its input it unloads and exits", async () => {
  const noSecret = startSidecar({ VELMORA_BRIDGE_SECRET: "" });
  const code = await new Promise((r) => noSecret.child.on("exit", r));
  assert.equal(code, 1);
  assert.match(noSecret.stderr(), /missing VELMORA_BRIDGE_SECRET/);

  const marker = path.join(root, "disposed.txt");
  const other = startSidecar({ VELMORA_BRIDGE_SECRET: SECRET, VELMORA_HOST_URL: "" });
  const port = await other.ready;
  const p = plugin("disposes", `import fs from "node:fs"; export function apply(ctx) { ctx.effect(() => () => fs.writeFileSync(${JSON.stringify(marker)}, "bye")); }`);
  const res = await fetch(`http://127.0.0.1:${port}/__bridge/sync`, {
    method: "POST", headers: { "X-Bridge-Secret": SECRET }, body: JSON.stringify({ plugins: [p] }) });
  assert.equal((await res.json()).plugins[0].loaded, true);
  const exited = new Promise((r) => other.child.on("exit", r));
  other.child.stdin.end();
  assert.equal(await exited, 0);
  assert.equal(fs.readFileSync(marker, "utf8"), "bye");
});

// ---------------------------------------------------------------------------------------------
// The channel, spoken as the workbench speaks it (dshbridge/channel.cpp).

const F = { REQUEST: 1, WHOLE: 2, HEAD: 3, PIECE: 4, END: 5, HTTP: 6 };

function fieldsOf(p, o) {
  const n = p.readUInt16LE(o);
  o += 2;
  const fields = [];
  for (let i = 0; i < n; i++) {
    const nl = p.readUInt16LE(o);
    const name = p.latin1Slice(o + 2, o + 2 + nl);
    o += 2 + nl;
    const vl = p.readUInt32LE(o);
    fields.push([name, p.latin1Slice(o + 4, o + 4 + vl)]);
    o += 4 + vl;
  }
  return { fields, offset: o };
}

// Opens a channel connection; resolves to { refused: { status, body } } when the sidecar says no.
// tcp: over the sidecar's port instead of the channel's socket file.
function openChannel({ secret = SECRET, target = "/__bridge/channel", tcp = false } = {}) {
  return new Promise((resolve, reject) => {
    const socket = tcp ? net.connect(Number(new URL(base).port), "127.0.0.1") : net.connect({ path: sidecar.hello().channel });
    let buf = Buffer.alloc(0);
    let upgraded = false;
    const frames = [];
    const waiting = [];
    let closed = false;
    const wake = () => {
      while (waiting.length && (frames.length || closed)) waiting.shift()(frames.shift() || null);
    };
    socket.on("error", reject);
    socket.on("close", () => {
      closed = true;
      wake();
    });
    socket.on("data", (d) => {
      buf = Buffer.concat([buf, d]);
      if (!upgraded) {
        const i = buf.indexOf("\r\n\r\n");
        if (i < 0) return;
        const head = buf.subarray(0, i).toString("latin1");
        buf = buf.subarray(i + 4);
        if (!head.startsWith("HTTP/1.1 101 ")) {
          resolve({ refused: { status: Number(head.split(" ")[1]) } });
          socket.destroy();
          return;
        }
        upgraded = true;
        resolve(api);
      }
      while (buf.length >= 5 && buf.length >= 5 + buf.readUInt32LE(0)) {
        const len = buf.readUInt32LE(0);
        frames.push({ type: buf[4], payload: buf.subarray(5, 5 + len) });
        buf = buf.subarray(5 + len);
      }
      wake();
    });
    const next = () => new Promise((r) => {
      waiting.push(r);
      wake();
    });
    socket.write(`GET ${target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: velmora-bridge\r\n` +
      (secret ? `X-Bridge-Secret: ${secret}\r\n` : "") + "\r\n");
    const api = {
      socket,
      send(method, target, fields = [], body = Buffer.alloc(0)) {
        const parts = [Buffer.from([method.length]), Buffer.from(method, "latin1")];
        const u32 = (n) => { const b = Buffer.alloc(4); b.writeUInt32LE(n); return b; };
        const u16 = (n) => { const b = Buffer.alloc(2); b.writeUInt16LE(n); return b; };
        parts.push(u32(target.length), Buffer.from(target, "latin1"), u16(fields.length));
        for (const [k, v] of fields) parts.push(u16(k.length), Buffer.from(k, "latin1"), u32(Buffer.byteLength(v, "latin1")), Buffer.from(v, "latin1"));
        parts.push(body);
        const payload = Buffer.concat(parts);
        const head = Buffer.alloc(5);
        head.writeUInt32LE(payload.length);
        head[4] = F.REQUEST;
        socket.write(Buffer.concat([head, payload]));
      },
      next,
      // The whole answer: WHOLE, or HEAD with its pieces up to END; HTTP as { http: true }.
      async answer() {
        const f = await next();
        if (!f) return null;
        if (f.type === F.HTTP) return { http: true };
        const status = f.payload.readUInt16LE(0);
        const { fields, offset } = fieldsOf(f.payload, 2);
        if (f.type === F.WHOLE) return { type: "whole", status, fields, body: f.payload.subarray(offset) };
        assert.equal(f.type, F.HEAD);
        const pieces = [];
        for (;;) {
          const p = await next();
          assert.ok(p, "channel closed before END");
          if (p.type === F.END) break;
          assert.equal(p.type, F.PIECE);
          pieces.push(p.payload);
        }
        return { type: "pieces", status, fields, body: Buffer.concat(pieces), pieces: pieces.length };
      },
      close: () => socket.destroy(),
    };
  });
}

const binary = Buffer.from(Array.from({ length: 70000 }, (_, i) => (i * 7 + 3) % 256));

test("channel: the secret opens it; answers come whole or in pieces, bytes and fields intact", async () => {
  const aborted = path.join(root, "aborted.txt");
  const p = plugin("channel", `
    import fs from "node:fs";
    export function apply(ctx) {
      const r = (path, fetch, methods) => ctx.connection.fetch.register({ path, fetch, methods });
      r("/ch/echo", async (req) => {
        const body = new Uint8Array(await req.arrayBuffer());
        const h = new Headers({ "Content-Type": "application/octet-stream" });
        h.append("X-Multi", "one");
        h.append("X-Multi", "two");
        h.append("Set-Cookie", "a=1");
        h.append("Set-Cookie", "b=2");
        h.set("X-Seen", JSON.stringify({ multi: req.headers.get("x-multi"), url: req.url, method: req.method, isRequest: req instanceof Request }));
        return new Response(body, { status: 201, headers: h });
      });
      r("/ch/request", async (req) => {
        const clone = req.clone();
        const text = await req.text();
        let second = "";
        try { await req.text(); } catch (e) { second = e.name; }
        // A Request made from another takes its body over, as fetch(request) does.
        const copy = new Request(clone);
        return Response.json({ text, copy: await copy.text(), copyMethod: copy.method, copyHeader: copy.headers.get("x-a"), used: req.bodyUsed, second });
      });
      r("/ch/stream", async () => {
        let i = 0;
        const piece = new Uint8Array(64 * 1024).fill(7);
        return new Response(new ReadableStream({
          async pull(c) {
            if (i++ === 48) return c.close();
            await new Promise((res) => setTimeout(res, 1));
            c.enqueue(piece);
          },
        }), { headers: { "Content-Type": "application/x-pieces" } });
      });
      r("/ch/wait", (req) => new Promise((resolve) => {
        req.signal.addEventListener("abort", () => { fs.writeFileSync(${JSON.stringify(aborted)}, "aborted"); resolve(new Response("late")); });
      }));
      r("/ch/fail", async () => { throw Object.assign(new Error("nope"), { status: 409 }); });
      r("/ch/post", async () => new Response("posted"), ["POST"]);
      r("/ch/empty", async () => new Response(null, { status: 204, headers: { "X-Empty": "yes" } }));
      r("/ch/moved", async () => Response.redirect("http://127.0.0.1/elsewhere", 302));
      r("/ch/text", async (req) => new Response(req.method + " " + (await req.text()).length + " é"));
      r("/ch/url/*", async (req) => Response.json({ url: req.url }));
      ctx.webServer.register({ path: "/ch/raw", handler: (req, res) => res.end("raw") });
    }`);
  const synced = await syncPlugins([p]);
  assert.equal(synced.json.plugins[0].loaded, true, synced.json.plugins[0].error);

  assert.equal(sidecar.hello().channel, CHANNEL, "the channel listens on the socket file it was given");
  // The port, open to every local user, is no way into the channel, whatever the secret.
  for (const [opts, status] of [[{ secret: "" }, 401], [{ secret: SECRET + "x" }, 401], [{ target: "/__bridge/other" }, 404],
    [{ tcp: true }, 404], [{ tcp: true, secret: "" }, 401]]) {
    const c = await openChannel(opts);
    assert.equal(c.refused && c.refused.status, status, JSON.stringify(opts));
  }

  const ch = await openChannel();
  // Whole: a binary body both ways (small ones go out in one write with their frame),
  // repeated fields, field case, the request's own members.
  ch.send("POST", "/ch/echo", [], binary.subarray(0, 300));
  assert.ok((await ch.answer()).body.equals(binary.subarray(0, 300)), "small binary body intact");
  ch.send("POST", "/ch/echo?q=1", [["Host", "127.0.0.1:4321"], ["X-Multi", "a"], ["x-multi", "b"]], binary);
  const echo = await ch.answer();
  assert.equal(echo.type, "whole");
  assert.equal(echo.status, 201);
  assert.ok(echo.body.equals(binary), "binary body intact");
  const values = (name) => echo.fields.filter(([k]) => k.toLowerCase() === name).map(([, v]) => v);
  assert.deepEqual(values("x-multi"), ["one, two"]);
  assert.deepEqual(values("set-cookie"), ["a=1", "b=2"]);
  assert.deepEqual(values("content-length"), [String(binary.length)]);
  assert.deepEqual(JSON.parse(values("x-seen")[0]), { multi: "a, b", url: "http://127.0.0.1:4321/ch/echo?q=1", method: "POST", isRequest: true });

  // The request as a genuine one where plugins use it so, on the same connection.
  ch.send("PUT", "/ch/request", [["X-A", "1"]], Buffer.from("hello"));
  const rq = await ch.answer();
  assert.deepEqual(JSON.parse(rq.body), { text: "hello", copy: "hello", copyMethod: "PUT", copyHeader: "1", used: true, second: "TypeError" });

  // A body still being produced streams: head first, many pieces, every byte.
  ch.send("GET", "/ch/stream");
  const st = await ch.answer();
  assert.equal(st.type, "pieces");
  assert.ok(st.pieces > 1, "streamed in pieces");
  assert.equal(st.body.length, 48 * 64 * 1024);
  assert.ok(st.body.every((b) => b === 7));
  assert.deepEqual(st.fields.filter(([k]) => k === "content-type"), [["content-type", "application/x-pieces"]]);

  // Answers without a body, native answers, text answers; HEAD keeps the length, not the body.
  const bodyless = [
    ["GET", "/ch/empty", 204, "", ["x-empty", "yes"]],
    ["GET", "/ch/moved", 302, "", ["location", "http://127.0.0.1/elsewhere"]],
    ["GET", "/ch/text", 200, "GET 0 é", ["content-type", "text/plain;charset=UTF-8"]],
    ["POST", "/ch/text", 200, "POST 0 é", ["content-length", String(Buffer.byteLength("POST 0 é"))]],
    ["HEAD", "/ch/text", 200, "", ["content-length", String(Buffer.byteLength("HEAD 0 é"))]],
  ];
  for (const [method, target, status, text, [field, value]] of bodyless) {
    ch.send(method, target);
    const a = await ch.answer();
    assert.deepEqual([a.status, a.body.toString("utf8")], [status, text], method + " " + target);
    assert.deepEqual(a.fields.filter(([k]) => k === field).map(([, v]) => v), [value], method + " " + target);
  }

  // The request's URL is what the URL parser makes of host and target, whatever their shape.
  const urls = [
    ["127.0.0.1:4321", "/ch/url/a/b?x=1&y=%20z"],
    ["LOCALHOST:80", "/ch/url/a"],
    ["127.1:5000", "/ch/url/a"],
    ["[::1]:8080", "/ch/url//a:b@c"],
    ["bad host", "/ch/url/a"],
    [null, "/ch/url/a"],
    ["127.0.0.1", "/ch/url/x/./y/../z/%2e%2E/q"],
    ["127.0.0.1", "/ch/url/a b\\c\"d<e>`{f}?g h'i\"<j>"],
    ["127.0.0.1", "/ch/url/\u00e9?\u00e9#frag"],
    ["127.0.0.1", "ch/url/no-slash?"],
  ];
  for (const [host, target] of urls) {
    ch.send("GET", target, host === null ? [] : [["Host", host]]);
    const a = await ch.answer();
    const t = target.startsWith("/") ? target : "/" + target;
    let want;
    try {
      want = new URL("http://" + (host === null ? "127.0.0.1" : host) + t).href;
    } catch {
      want = new URL("http://127.0.0.1" + t).href;
    }
    assert.deepEqual([a.status, JSON.parse(a.body).url], [200, want], JSON.stringify([host, target]));
  }

  const cases = [
    ["GET", "/ch/raw/x", { http: true }],
    ["GET", "/ch/none", [404, { error: "DSH plugin route not found: /ch/none" }]],
    ["GET", "/ch/post", [405, { error: "method not allowed" }]],
    ["GET", "/ch/fail", [409, { error: "nope" }]],
  ];
  for (const [method, target, want] of cases) {
    ch.send(method, target);
    const a = await ch.answer();
    assert.deepEqual(a.http ? a : [a.status, JSON.parse(a.body)], want, target);
  }
  ch.close();

  // A client that leaves: the workbench closes the connection and the plugin's signal fires.
  const ch2 = await openChannel();
  ch2.send("GET", "/ch/wait");
  ch2.close();
  for (let i = 0; i < 400 && !fs.existsSync(aborted); i++) await new Promise((r) => setTimeout(r, 25));
  assert.equal(fs.readFileSync(aborted, "utf8"), "aborted");

  // The plain HTTP path keeps the same answers.
  const viaHTTP = await fetch(base + "/ch/echo", { method: "POST", headers: { "X-Bridge-Secret": SECRET }, body: binary });
  assert.ok(Buffer.from(await viaHTTP.arrayBuffer()).equals(binary));
  assert.equal(viaHTTP.headers.get("x-multi"), "one, two");
  assert.deepEqual(viaHTTP.headers.getSetCookie(), ["a=1", "b=2"]);
  assert.equal((await call("GET", "/ch/stream")).text.length, 48 * 64 * 1024);
  await syncPlugins([]);
});

test("channel: long answers come in bounded pieces; a frame above the limit closes the connection", async () => {
  const big = Buffer.alloc(3 * 1024 * 1024 + 5, 9);
  const p = plugin("frames", `
    export function apply(ctx) {
      ctx.connection.fetch.register({ path: "/fr/big", fetch: async () => new Response(new Uint8Array(${big.length}).fill(9)) });
      ctx.connection.fetch.register({ path: "/fr/chunk", fetch: async () => new Response(new ReadableStream({
        start(c) { c.enqueue(new Uint8Array(${big.length}).fill(9)); c.close(); } })) });
      ctx.connection.fetch.register({ path: "/fr/ok", fetch: async () => new Response("ok") });
    }`);
  assert.equal((await syncPlugins([p])).json.plugins[0].loaded, true);
  const ch = await openChannel();
  for (const target of ["/fr/big", "/fr/chunk"]) {
    ch.send("GET", target);
    const head = await ch.next();
    assert.equal(head.type, F.HEAD, target);
    const pieces = [];
    for (let f = await ch.next(); f.type !== F.END; f = await ch.next()) {
      assert.equal(f.type, F.PIECE);
      assert.ok(f.payload.length <= 1024 * 1024, `${target}: a piece of ${f.payload.length} bytes`);
      pieces.push(f.payload);
    }
    assert.ok(Buffer.concat(pieces).equals(big), target);
    if (target === "/fr/big") {
      assert.deepEqual(fieldsOf(head.payload, 2).fields.filter(([k]) => k === "content-length"), [["content-length", String(big.length)]]);
    }
  }
  ch.send("GET", "/fr/ok");
  assert.equal((await ch.answer()).body.toString(), "ok");

  // A header announcing 1 GiB: the sidecar closes the connection instead of waiting to read it.
  const closed = new Promise((r) => ch.socket.on("close", r));
  const head = Buffer.alloc(5);
  head.writeUInt32LE(1024 * 1024 * 1024);
  head[4] = F.REQUEST;
  ch.socket.write(head);
  await closed;
  await syncPlugins([]);
});

test("port: connections are bounded and peers without the secret are the first to go", async () => {
  const port = Number(new URL(base).port);
  const idle = [];
  let gone = 0;
  for (let i = 0; i < 400; i++) {
    const s = net.connect(port, "127.0.0.1");
    s.on("error", () => {});
    s.on("close", () => gone++);
    idle.push(s);
  }
  // At most 256 stay open; the workbench's own requests are still answered.
  while (gone < 400 - 256) await new Promise((r) => setTimeout(r, 10));
  const fds = fs.readdirSync(`/proc/${sidecar.child.pid}/fd`).length;
  assert.ok(fds < 256 + 100, `the sidecar holds ${fds} descriptors`);
  assert.equal((await call("GET", "/__bridge/health")).status, 200);
  for (const s of idle) s.destroy();
});
