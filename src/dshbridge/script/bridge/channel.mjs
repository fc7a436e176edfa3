// The channel: the workbench's own kept connections for plugin requests, on a socket file in a
// folder only this user can enter. Its frames, the request's URL made cheaply, and the serving
// of one connection.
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
import http from "node:http";
import { CHANNEL_PATH, secretOK, rawHeadersWithoutSecret } from "./env.mjs";
import { findRoute, methodTaken } from "./routes.mjs";
import { makeRequest } from "./fetch-objects.mjs";
import { answerFetch, chunkBytes, drained, jsonHead } from "./answer.mjs";
import { sendJSON } from "./http-port.mjs";
import { log, errorText } from "./log.mjs";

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
  // A status the field cannot hold goes as 65535: the workbench answers any status that is no
  // final one with its own 502.
  buf.writeUInt16LE(Number.isInteger(status) && status > 0 && status <= 0xffff ? status : 0xffff, 5);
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
const MAX_CHANNEL_CONNECTIONS = 1024;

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
    // HEAD: the fields and length of the GET, without its body.
    if (method === "HEAD") headers = { ...headers, "content-length": bytes ? bytes.length : 0 };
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
    if (!methodTaken(route, method)) return json(405, { error: "method not allowed" });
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

const channelServer = http.createServer((req, res) => sendJSON(res, 404, { error: "unknown bridge endpoint" }));
channelServer.on("upgrade", upgrade);
channelServer.maxConnections = MAX_CHANNEL_CONNECTIONS;
channelServer.headersTimeout = 10000;

export function listenChannel() {
  return new Promise((resolve) => {
    if (!CHANNEL_PATH) return resolve("");
    channelServer.once("error", (e) => {
      log("[dsh-bridge] channel socket:", errorText(e));
      resolve("");
    });
    channelServer.listen(CHANNEL_PATH, () => resolve(CHANNEL_PATH));
  });
}

// Closes the channel's socket and every connection on it (at shut-down).
export function closeChannels() {
  channelServer.close();
  for (const s of channels) s.destroy();
}
