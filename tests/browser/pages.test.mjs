// The page set as the front-end route serves it: token cookie, cache headers, unknown paths.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import { startServer } from "./harness.mjs";

let srv;
before(async () => { srv = await startServer(); });
after(async () => { if (srv) await srv.stop(); });

const get = (p) => fetch(srv.url + p, { redirect: "manual" });

test("pages that read the token set the vm cookie and are not cached", async () => {
  const cases = [
    // path, cookie?, Cache-Control
    ["/", true, "no-store"],
    ["/quick.html", true, "no-store"],
    ["/dsh-host.html", true, "no-store"],
    ["/obsidian-host.html", false, "no-store"],
    ["/settings", true, "no-store"],
    ["/js/app.js", false, "no-store"],
    ["/css/app.css", false, "no-store"],
    ["/img/logo.svg", false, null],
  ];
  let token = "";
  for (const [p, cookie, cache] of cases) {
    const r = await get(p);
    assert.equal(r.status, 200, p);
    const sc = r.headers.get("set-cookie") || "";
    if (cookie) {
      const m = /(?:^|,\s*)vm=([0-9a-f]+)/.exec(sc);
      assert.ok(m, `${p} sets vm`);
      assert.match(sc, /Path=\//i);
      assert.match(sc, /SameSite=Strict/i);
      assert.match(sc, /HttpOnly/i, "no script reads the cookie: other loopback ports share it");
      assert.ok((await r.text()).includes(`<head><meta name="velmora-token" content="${m[1]}">`), `${p} carries the token`);
      if (token) assert.equal(m[1], token, "one token per process");
      token = m[1];
    } else {
      assert.doesNotMatch(sc, /vm=/, `${p} sets no cookie`);
      if (p.endsWith(".html")) assert.ok(!(await r.text()).includes("velmora-token"), `${p} carries no token`);
    }
    assert.equal(r.headers.get("cache-control"), cache, p);
  }
  const shim = await get("/js/obsidian-shim.js");
  assert.equal(shim.headers.get("access-control-allow-origin"), "*");
  const page = await (await get("/settings")).text();
  assert.match(page, /<script type="module" src="\/js\/app\.js"><\/script>/, "unknown paths answer the workbench page");
});

test("the page set is complete", async () => {
  for (const p of ["/js/api.js", "/js/palette.js", "/js/consent.js", "/js/plugins-host.js", "/js/quick.js", "/js/economy.js",
    "/js/autoshare.js", "/js/skills-ui.js", "/js/masonry.js", "/js/plugin-icons.js", "/js/obsidian-shim.js",
    "/js/views/registry.js", "/js/views/common.js", "/js/views/home.js", "/js/views/atlas.js", "/js/views/settings.js",
    "/js/views/studio.js", "/js/views/works.js",
    "/css/studio.css", "/css/chat.css", "/img/logo-sm.svg",
    "/vendor/react.production.min.js", "/vendor/react-dom.production.min.js", "/vendor/codemirror.js"]) {
    const r = await get(p);
    assert.equal(r.status, 200, p);
    const type = r.headers.get("content-type") || "";
    if (p.endsWith(".js")) assert.match(type, /javascript/, p);
    if (p.endsWith(".css")) assert.match(type, /text\/css/, p);
    await r.arrayBuffer();
  }
  // Every module the view table loads is served.
  const table = fs.readFileSync(new URL("../../web/js/views/registry.js", import.meta.url), "utf8").replace(/^\s*\/\/.*$/gm, "");
  const modules = [...table.matchAll(/import\("\.\/([\w-]+\.js)"\)/g)].map((m) => "/js/views/" + m[1]);
  assert.ok(modules.length >= 5, "the view table names its modules");
  for (const p of modules) {
    const r = await get(p);
    assert.equal(r.status, 200, p);
    assert.match(r.headers.get("content-type") || "", /javascript/, p);
    await r.arrayBuffer();
  }
  const idx = await get("/index.html");
  assert.ok([301, 302, 307, 308].includes(idx.status), "/index.html redirects");
  // "./" relative to /index.html is the root.
  assert.equal(new URL(idx.headers.get("location"), srv.url + "/index.html").pathname, "/");
});
