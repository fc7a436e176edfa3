// The route table of every plugin: exact paths and prefixes (longest first), each with its
// owner, its kind (a fetch handler, or a raw webServer handler) and the methods it takes.

const exactRoutes = new Map(); // path -> route entry
let prefixRoutes = []; // longest path first; equal lengths keep registration order
let routeSeq = 0;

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

export function registerFetch(owner, route) {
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

export function registerWeb(owner, route) {
  if (!route || !route.path || typeof route.handler !== "function") {
    throw new Error("webServer.register requires { path, handler }");
  }
  const p = leadingSlash(route.path).replace(/\/+$/, "") || "/";
  return addPrefix({ seq: ++routeSeq, owner, kind: "webServer", handler: route.handler, methods: null, path: p });
}

export function findRoute(pathname) {
  const exact = exactRoutes.get(pathname);
  if (exact) return exact;
  for (const r of prefixRoutes) {
    if (pathname === r.path || pathname.startsWith(r.path + "/")) return r;
  }
  return null;
}

// Whether a route takes the method; one that takes GET takes HEAD too, as every route does.
export function methodTaken(route, method) {
  return !route.methods || route.methods.includes(method) || (method === "HEAD" && route.methods.includes("GET"));
}

// Removes every route of a plugin (also those whose disposer failed or never ran).
export function dropRoutesOf(owner) {
  for (const [p, r] of exactRoutes) if (r.owner === owner) exactRoutes.delete(p);
  prefixRoutes = prefixRoutes.filter((r) => r.owner !== owner);
}

// The paths the workbench claims for the sidecar.
export function routeLists() {
  return { exactRoutes: [...exactRoutes.keys()], prefixRoutes: prefixRoutes.map((r) => r.path) };
}
