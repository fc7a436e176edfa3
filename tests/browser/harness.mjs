// Shared set-up of the browser tests: starts the workbench (`velmora web --port 0 --no-open` on
// a temporary VELMORA_HOME, or the dev stand-in with VELMORA_BROWSER_TARGET=dev), launches
// Debian's Chromium through playwright-core, and tears everything down again.
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import zlib from "node:zlib";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const SKIP = 77;

export function artifactsDir() {
  const d = process.env.VELMORA_BROWSER_ARTIFACTS || path.join(here, "../../build/browser-artifacts");
  fs.mkdirSync(d, { recursive: true });
  return d;
}

function findChromium() {
  if (process.env.VELMORA_CHROMIUM) return process.env.VELMORA_CHROMIUM;
  // Debian's /usr/bin/chromium is a shell wrapper that adds flags of its own; the real binary
  // sits behind it.
  if (fs.existsSync("/usr/lib/chromium/chromium")) return "/usr/lib/chromium/chromium";
  for (const dir of (process.env.PATH || "").split(":")) {
    for (const name of ["chromium", "chromium-browser"]) {
      const p = path.join(dir, name);
      try { fs.accessSync(p, fs.constants.X_OK); return p; } catch { /* next */ }
    }
  }
  return "";
}

export async function launchBrowser() {
  const exe = findChromium();
  if (!exe) {
    console.log("SKIP: no chromium on PATH");
    process.exit(SKIP);
  }
  // chromium.launch gives every browser a fresh temporary profile of its own.
  const args = ["--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-gpu"];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  return chromium.launch({ executablePath: exe, headless: true, args });
}

function velmoraBinary() {
  if (process.env.VELMORA_BIN) return process.env.VELMORA_BIN;
  for (const b of ["build/ci", "build/web", "build/release"]) {
    const p = path.join(here, "../..", b, "cmd/velmora/velmora");
    if (fs.existsSync(p)) return p;
  }
  return "";
}

// Starts one workbench process. Resolves {url, token?, proc, home, exited, stop()}. Exits the
// whole test script with the skip code when the executable has no browser mode yet.
export async function startServer({ env = {}, settings = {} } = {}) {
  if (process.env.VELMORA_BROWSER_TARGET === "dev") {
    // A child process, like the real executable, so that /api/app/quit ends it and not the test.
    const proc = spawn(process.execPath, [path.join(here, "devserver.mjs")], { stdio: ["ignore", "pipe", "pipe"] });
    return waitForAddress(proc, fs.mkdtempSync(path.join(os.tmpdir(), "velmora-home-")));
  }
  const bin = velmoraBinary();
  if (!bin) {
    console.log("SKIP: velmora executable not found (set VELMORA_BIN)");
    process.exit(SKIP);
  }
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-home-"));
  // The web service is pointed at a closed loopback port, so that calls to it fail at once
  // instead of waiting on a name lookup, and no test traffic leaves the machine.
  fs.mkdirSync(path.join(home, "data"), { recursive: true });
  // The official gallery market too: the plugins view lists it.
  const galleryMarkets = [{ id: "velmora-galleries-official", name: "Velmora官方图库市场", url: "http://127.0.0.1:9/index.json", official: true, enabled: true }];
  // And the writing-plugin market, with closed loopback mirrors so that none points outside.
  const obsidianMarkets = [{ id: "velmora-obsidian-official", name: "Velmora官方写作插件市场", url: "http://127.0.0.1:9/obs.json", mirrors: { github: "http://127.0.0.1:9/obs.json", gitee: "http://127.0.0.1:9/obs.json" }, official: true, enabled: true }];
  const pluginMarkets = [{ id: "velmora-official", name: "Velmora官方插件市场", url: "http://127.0.0.1:9/index.json", official: true, enabled: true }];
  fs.writeFileSync(path.join(home, "data", "settings.json"), JSON.stringify({ siteBase: "http://127.0.0.1:9", galleryMarkets, obsidianMarkets, pluginMarkets, ...settings }, null, 2));
  const proc = spawn(bin, ["web", "--port", "0", "--no-open"], {
    stdio: ["ignore", "pipe", "pipe"],
    env: {
      ...process.env, VELMORA_HOME: path.join(home, "data"), VELMORA_SECRETS: "memory",
      HOME: home, XDG_CONFIG_HOME: path.join(home, ".config"), XDG_DATA_HOME: path.join(home, ".local/share"), ...env,
    },
  });
  return waitForAddress(proc, home, bin);
}

function waitForAddress(proc, home, bin = "") {
  return new Promise((resolve, reject) => {
    let out = "";
    let done = false;
    const exited = new Promise((r) => proc.once("exit", (code, signal) => r({ code, signal })));
    const onData = (chunk) => {
      out += chunk.toString();
      const m = /https?:\/\/(127\.0\.0\.1|localhost):(\d+)/.exec(out);
      if (m && !done) {
        done = true;
        clearTimeout(timer);
        const url = `http://127.0.0.1:${m[2]}`;
        resolve({
          url, proc, home, exited, output: () => out,
          async stop() {
            if (proc.exitCode === null && proc.signalCode === null) {
              proc.kill("SIGTERM");
              const t = setTimeout(() => proc.kill("SIGKILL"), 5000);
              await exited;
              clearTimeout(t);
            }
            fs.rmSync(home, { recursive: true, force: true });
          },
        });
      }
    };
    proc.stdout.on("data", onData);
    proc.stderr.on("data", onData);
    const timer = setTimeout(() => {
      if (done) return;
      done = true;
      proc.kill("SIGKILL");
      reject(new Error("the workbench printed no address within 30 s:\n" + out));
    }, 30000);
    exited.then(({ code }) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      fs.rmSync(home, { recursive: true, force: true });
      // An executable without the browser mode answers `web` with its usage line.
      if (code === 2 || /usage/i.test(out)) {
        console.log(`SKIP: ${bin || "the workbench"} has no browser mode yet ("web" not supported):\n${out.trim()}`);
        process.exit(SKIP);
      }
      reject(new Error(`the workbench exited with ${code} before printing its address:\n${out}`));
    });
  });
}

// The token comes with the page (its cookie is HttpOnly); tests read it from a first page load.
export async function tokenOf(context, url) {
  const page = await context.newPage();
  await page.goto(url + "/obsidian-host.html").catch(() => {});
  await page.goto(url + "/quick.html");
  const t = await page.evaluate(() => document.querySelector('meta[name="velmora-token"]')?.content || "");
  await page.close();
  return t;
}

// The usual set-up of a test script: one workbench, one browser, the token and (unless
// consent is false) the privacy terms accepted. stopWorkbench closes what was started, also
// when the set-up failed half way.
let started = null;

export async function startWorkbench({ consent = true, env = {}, settings = {} } = {}) {
  const wb = { srv: null, browser: null, token: "" };
  started = wb;
  wb.srv = await startServer({ env, settings });
  wb.browser = await launchBrowser();
  const ctx = await wb.browser.newContext();
  wb.token = await tokenOf(ctx, wb.srv.url);
  await ctx.close();
  if (consent) await acceptConsent(wb.srv.url, wb.token);
  return wb;
}

// Opens path (a hash such as "/#works", or a page below the workbench address) in a fresh browser
// context of the workbench startWorkbench started, collecting the page's errors and error toasts
// from the first load. Options: width and height of the viewport (1280×860), scheme (the colour
// scheme), blockRemote (pictures of the web service, which is unreachable here, fail at once
// instead of holding connections), setup(page) run before the page loads, and context (further
// options of the browser context). Resolves {ctx, page, errors, toasts}.
export async function openPage(path, { width = 1280, height = 860, scheme = "light", blockRemote = false, setup, context = {} } = {}) {
  const wb = started;
  if (!wb) throw new Error("openPage needs startWorkbench first");
  const ctx = await wb.browser.newContext({ viewport: { width, height }, colorScheme: scheme, ...context });
  const page = await ctx.newPage();
  const errors = watchErrors(page);
  const toasts = await watchToasts(page);
  if (blockRemote) await page.route(/\/files\/remote(\?|$)/, (route) => route.abort());
  if (setup) await setup(page);
  await page.goto(wb.srv.url + path);
  return { ctx, page, errors, toasts };
}

export async function stopWorkbench() {
  const wb = started;
  started = null;
  if (!wb) return;
  if (wb.browser) await wb.browser.close();
  if (wb.srv) await wb.srv.stop();
}

// Direct API calls from the test (outside the page), with the token header.
export async function apiCall(url, token, method, p, body) {
  const res = await fetch(url + p, {
    method, headers: { "X-Velmora-Token": token, ...(body !== undefined ? { "Content-Type": "application/json" } : {}) },
    body: body !== undefined ? JSON.stringify(body) : undefined,
  });
  const text = await res.text();
  let data = null;
  try { data = text ? JSON.parse(text) : null; } catch { data = text; }
  return { status: res.status, data };
}

// Accepts the privacy terms through the API so that the first-run gate stays closed.
export async function acceptConsent(url, token) {
  const r = await apiCall(url, token, "PATCH", "/api/settings", { acceptPrivacyConsent: true, telemetryDisabled: true, autoShareOnboarded: true, onboarded: true });
  if (r.status !== 200) throw new Error(`PATCH /api/settings answered ${r.status}: ${JSON.stringify(r.data)}`);
}

// The frame whose address holds `part`, once it has gone there: a frame is listed as soon as it
// is attached, still at about:blank.
export async function frameAt(page, part, timeout = 60000) {
  for (const end = Date.now() + timeout; ;) {
    const f = page.frames().find((x) => x.url().includes(part));
    if (f) return f;
    if (Date.now() > end) throw new Error(`no frame went to ${part}`);
    await sleep(50);
  }
}

// Waits until the shell has painted a view with the given id.
export async function waitView(page, id, timeout = 60000) {
  await page.waitForSelector(`#main > .view[data-view="${id}"]`, { timeout });
}

// Collects uncaught page errors so that a test can assert there were none.
export function watchErrors(page) {
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e && e.stack ? e.stack : e)));
  return errors;
}

// Collects the texts of the error toasts the page shows. Call before the page is loaded.
export async function watchToasts(page) {
  const toasts = [];
  await page.exposeFunction("__toastSeen", (t) => toasts.push(t));
  await page.addInitScript(() => {
    new MutationObserver((ms) => {
      for (const m of ms) for (const n of m.addedNodes) if (n.classList && n.classList.contains("toast-error")) window.__toastSeen(n.textContent);
    }).observe(document, { childList: true, subtree: true });
  });
  return toasts;
}

export function firstPaintMs(page) {
  return page.evaluate(() => {
    const e = performance.getEntriesByName("first-contentful-paint")[0] || performance.getEntriesByName("first-paint")[0];
    return e ? Math.round(e.startTime) : null;
  });
}

export function hasPlaywright() {
  try { execFileSync(process.execPath, ["-e", "require.resolve('playwright-core')"], { cwd: here, stdio: "ignore" }); return true; } catch { return false; }
}

// Replaces the event stream with one the test feeds: every reconnect (after 100 ms) hands out
// the events pushed since the last one.
export async function fakeEvents(page) {
  const queue = [];
  await page.route(/\/api\/events(\?|$)/, async (route) => {
    const body = "retry: 100\n\n" + queue.splice(0).map((e) => `data: ${JSON.stringify(e)}\n\n`).join("");
    await route.fulfill({ status: 200, headers: { "content-type": "text/event-stream", "cache-control": "no-store" }, body });
  });
  return { push: (type, data) => queue.push({ type, data }) };
}

// Resolves the id of the next run the page starts: the answer of POST /api/generate that carries
// a run (a cost question or a refusal carries none). Call it before the action that starts the
// run: the studio also lists the works made before, so a card on the page proves nothing new.
export function nextRun(page, timeout = 120000) {
  const isRun = async (r) => {
    if (r.request().method() !== "POST" || new URL(r.url()).pathname !== "/api/generate") return false;
    try { const d = await r.json(); return !!(d && d.run && d.run.id); } catch { return false; }
  };
  return page.waitForResponse(isRun, { timeout }).then(async (r) => (await r.json()).run.id);
}

// Waits until the run card of the given id shows at least n finished pictures, all loaded.
export function runDone(page, id, n = 1, timeout = 120000) {
  return page.waitForFunction(([run, count]) => {
    const card = [...document.querySelectorAll(".st-run")].find((c) => c.dataset.run === run);
    const imgs = card ? [...card.querySelectorAll('.st-img[data-status="done"] img')] : [];
    return imgs.length >= count && imgs.every((i) => i.complete && i.naturalWidth > 0);
  }, [id, n], { timeout });
}

// Records the client error reports the page sends (and answers them), so tests can count them.
export async function recordReports(page) {
  const reports = [];
  await page.route(/\/api\/telemetry\/event$/, async (route) => {
    let body = null;
    try { body = JSON.parse(route.request().postData() || "null"); } catch { body = null; }
    reports.push({ body, token: route.request().headers()["x-velmora-token"] });
    await route.fulfill({ status: 200, contentType: "application/json", body: '{"ok":true}' });
  });
  return reports;
}

export function json(route, status, body) {
  return route.fulfill({ status, contentType: "application/json", body: JSON.stringify(body) });
}

// A real RGB PNG of w×h pixels that the workbench can decode and thumbnail; pixel(x, y) gives
// [r, g, b] (by default a gradient).
export function pngBytes(w, h, pixel = (x, y) => [200, Math.round((x / w) * 255), Math.round((y / h) * 255)]) {
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type, "ascii"), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(zlib.crc32(td) >>> 0);
    return Buffer.concat([len, td, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8; ihdr[9] = 2;  // 8 bits, RGB
  const raw = Buffer.alloc((w * 3 + 1) * h);  // each row: filter byte 0, then the pixels
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) raw.set(pixel(x, y), y * (w * 3 + 1) + 1 + x * 3);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr), chunk("IDAT", zlib.deflateSync(raw)), chunk("IEND", Buffer.alloc(0)),
  ]);
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
