// The sidecar's HTTP port on 127.0.0.1: every request carries the secret; /__bridge/sync and
// /__bridge/health are the workbench's, every other path is a plugin request (the raw webServer
// routes come this way; fetch routes too when asked here instead of over the channel).
import http from "node:http";
import { secretOK, rawHeadersWithoutSecret } from "./env.mjs";
import { findRoute, methodTaken } from "./routes.mjs";
import { makeRequest } from "./fetch-objects.mjs";
import { answerFetch, chunkBytes, drained } from "./answer.mjs";
import { serialSync, summary } from "./plugins.mjs";
import { errorText } from "./log.mjs";

export function sendJSON(res, status, body) {
  const text = JSON.stringify(body);
  res.writeHead(status, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(text) });
  res.end(text);
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => resolve(Buffer.concat(chunks)));
    req.on("error", reject);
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
  if (!methodTaken(route, method)) return sendJSON(res, 405, { error: "method not allowed" });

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

export const server = http.createServer((req, res) => {
  handle(req, res).catch((e) => {
    if (!res.headersSent) sendJSON(res, 500, { error: errorText(e) });
    else res.end();
  });
});

// Connections to the port are bounded: the port is open to every local user, and a peer that
// has not shown the secret yet is the first to go when the bound is reached.
const MAX_HTTP_CONNECTIONS = 256;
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
