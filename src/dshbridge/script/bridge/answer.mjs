// Runs a plugin's fetch route and hands its answer to the transport the request came by (the
// port or the channel): whole when its body is complete at once, else as a head and pieces.
import { takeSimpleBody } from "./fetch-objects.mjs";

// Resolves once the response can take more, or is gone.
export function drained(res) {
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

// A piece of a plugin's stream as bytes (a stream of its own may also hold text).
export function chunkBytes(c) {
  if (Buffer.isBuffer(c)) return c;
  if (ArrayBuffer.isView(c)) return Buffer.from(c.buffer, c.byteOffset, c.byteLength);
  if (c instanceof ArrayBuffer) return Buffer.from(c);
  return Buffer.from(String(c));
}

export const jsonHead = (length) => ({ "content-type": "application/json", "content-length": length });

// Runs a fetch route and writes its answer through out, the transport the request came by:
//   out.whole(status, headers, bytes)  the whole answer at once
//   out.head(status, headers)          the start of a streamed answer
//   out.chunk(bytes)                   false when the transport is full: await out.drained()
//   out.end()                          the end of a streamed answer (also after a failure)
//   out.gone()                         true once the client has left
// headers is an object of lower-case names (set-cookie a list).
export async function answerFetch(route, request, out) {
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
