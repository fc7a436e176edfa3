// The workbench page: start sequence, navigation and history, top bar and event handling. The
// views themselves are listed in views/registry.js.
import {
  api, apiQuiet, setToken, getToken, installErrorReporters, installDialogFallbacks, connectEvents,
  onEvent, applyColorScheme, setSiteBase, el, icon, toast, sendEvent, money, imageURL, effectiveScheme, openDialog, inDesktopShell,
  routeMissing,
} from "./api.js";
import { setupPalette } from "./palette.js";
import { openConsent } from "./consent.js";
import { pluginFrame, listenPluginCalls, mountSlot, menuActions } from "./plugins-host.js";
import { pluginIcon } from "./plugin-icons.js";
import { setupAutoShareWidget, openAutoShareIntro } from "./autoshare.js";
import { balancePill } from "./economy.js";
import { noteServiceReach, signInPanel } from "./account.js";
import { VIEWS, viewRow, resolveView, viewModule, paletteViews } from "./views/registry.js";
import { feedPaletteViews } from "./palette-feed.js";

const NAV_MIN = 156, NAV_MAX = 340, NAV_COLLAPSE = 104, NAV_DEFAULT = 216;

const state = {
  boot: {},
  settings: {},
  plugins: [],
  current: { id: "", params: {}, kind: "", key: "" },
  viewSeq: 0,
  shown: null, // the scope of the view on screen
  opening: null, // the scope of the view being loaded
  navSeq: 0,
};

// Exposed for the browser tests and for debugging in the desktop shell.
window.__velmora = { state };

// ---------------------------------------------------------------------------------------------
// Start

async function start() {
  const t0 = performance.now();
  installErrorReporters();
  installDialogFallbacks();

  const boot = await apiQuiet("GET", "/api/boot");
  state.boot = boot;
  if (boot.token) setToken(boot.token);
  const s = await apiQuiet("GET", "/api/settings");
  state.settings = s.settings || {};
  setSiteBase(state.settings.siteBase || "");
  if (state.settings.theme !== undefined) applyColorScheme(state.settings.theme);
  syncThemeButton();
  // Under 跟随系统 the page follows the system's scheme as it changes, and so does the button.
  document.addEventListener("velmora-scheme", syncThemeButton);
  if (window.matchMedia) matchMedia("(prefers-color-scheme: dark)").addEventListener("change", syncThemeButton);

  restoreSidebar();

  onEvent(handleEvent);
  connectEvents();
  // The palette and the top-bar widgets live as long as the page.
  const pageScope = newScope();
  feedPaletteViews(paletteViews());
  setupPalette(shellContext(pageScope));
  listenPluginCalls();
  setupAutoShareWidget(document.getElementById("topbar-extra"), shellContext(pageScope));
  setupTopbar();
  await refreshNav();
  refreshTopbar();

  listenHistory();
  const pending = await apiQuiet("GET", "/api/deeplink/pending");
  const applied = await applyIntent(pending && pending.pending, { history: "replace" });
  if (!applied) {
    const [id, params] = addressView(fragment() || new URLSearchParams(location.search).get("view") || "home");
    go(id, params, { history: "replace" });
  }
  document.body.classList.add("ready");
  state.startMs = performance.now() - t0;

  if (!String(state.settings.privacyConsentVersion || "").trim() && s.settings) {
    const answer = await openConsent({ gate: true, settings: state.settings, desktop: inDesktopShell(state.boot) });
    // A decline leaves the quit screen alone on the page: no view, event or top-bar refresh
    // paints over it.
    if (answer === "quit") {
      state.declined = true;
      closeScope(state.shown);
      closeScope(state.opening);
      return;
    }
    const again = await apiQuiet("GET", "/api/settings");
    if (again.settings) state.settings = again.settings;
  }
  // The flag is left out of the settings while false. Sharing needs an account, so a signed-out
  // user is asked once signed in (an account event), not right after the gate.
  if (s.settings && !state.settings.autoShareOnboarded) {
    state.offerAutoShare = () => offerAutoShare(shellContext(pageScope));
    state.offerAutoShare();
  }
}

async function offerAutoShare(shell) {
  if (state.autoShareAsking || state.settings.autoShareOnboarded) return;
  state.autoShareAsking = true;
  try {
    const acc = await apiQuiet("GET", "/api/account");
    if (!acc || acc.loggedIn !== true || state.settings.autoShareOnboarded) return;
    state.offerAutoShare = null;
    // One dialog at a time: the question waits for whatever is open to close.
    await noDialogOpen();
    await openAutoShareIntro(shell);
  } finally {
    state.autoShareAsking = false;
  }
}

function noDialogOpen() {
  return new Promise((resolve) => {
    const check = () => {
      if (document.querySelector("dialog[open]")) return false;
      resolve();
      return true;
    };
    if (check()) return;
    const watch = new MutationObserver(() => { if (check()) watch.disconnect(); });
    watch.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["open"] });
  });
}

// The address's fragment, decoded (as typed when it is not valid percent-encoding).
function fragment() {
  const raw = (location.hash || "").replace(/^#/, "");
  try { return decodeURIComponent(raw); } catch { return raw; }
}

// "atlas?tab=layouts" → ["atlas", {tab: "layouts"}]; aliases are resolved by go().
function addressView(value) {
  const at = value.indexOf("?");
  if (at < 0) return [value, {}];
  return [value.slice(0, at), Object.fromEntries(new URLSearchParams(value.slice(at + 1)))];
}

// What a view started: event subscriptions, its cleanup function and the module's unmount.
// Closed when the view leaves the screen, or at once when it never gets there.
function newScope() {
  return { cleanups: [], closed: false };
}

function addCleanup(scope, fn) {
  if (!scope.closed) { scope.cleanups.push(fn); return; }
  try { fn(); } catch (err) { console.error(err); }
}

function closeScope(scope) {
  if (!scope || scope.closed) return;
  scope.closed = true;
  for (const fn of scope.cleanups.splice(0).reverse()) {
    try { fn(); } catch (err) { console.error(err); }
  }
}

function shellContext(scope) {
  const ctx = {
    boot: state.boot,
    get token() { return getToken(); },
    get settings() { return state.settings; },
    set settings(v) { state.settings = v || {}; },
    go, refreshNav, refreshTopbar,
    onEvent: (fn) => { const off = onEvent(fn); addCleanup(scope, off); return off; },
  };
  // Plugin panels of a named slot, mounted into container; false when no plugin has one there.
  ctx.mountSlot = (container, slot, extra) => mountSlot(container, slot, state.plugins, { ...contextForPlugins(), ...(extra || {}) }).length > 0;
  // The plugin items of a menu kind for one item: each opens its plugin's page with the item.
  ctx.pluginActions = (menu, item) => menuActions(menu, state.plugins).map(({ plugin, action }) => ({
    id: `${plugin.id}:${action.id}`, label: action.title || action.id, plugin: plugin.name || plugin.id,
    run: () => go(`plugin:${plugin.id}:page`, { action: action.id, menu, item }),
  }));
  // The remix dialog of a community work or inspiration card, from any view.
  ctx.openRemix = (id, opts) => import("./views/work-remix-modal.js").then((m) => m.openRemix(ctx, id, opts));
  return ctx;
}

// ---------------------------------------------------------------------------------------------
// Side bar

function restoreSidebar() {
  const nav = document.getElementById("sidebar");
  // Labelled until the user collapses it: a first run sees what each entry is.
  let expanded = true;
  try { expanded = localStorage.getItem("nav-expanded") !== "0"; } catch { /* default */ }
  let width = NAV_DEFAULT;
  try {
    const w = parseInt(localStorage.getItem("nav-width") || "", 10);
    if (w >= NAV_MIN && w <= NAV_MAX) width = w;
  } catch { /* default */ }
  setSidebar(expanded, width, false);

  const handle = document.getElementById("sidebar-handle");
  handle.addEventListener("pointerdown", (ev) => {
    ev.preventDefault();
    handle.setPointerCapture(ev.pointerId);
    document.body.classList.add("resizing");
    const left = nav.getBoundingClientRect().left;
    const move = (e) => {
      const x = e.clientX - left;
      if (x < NAV_COLLAPSE) setSidebar(false, state.navWidth, true);
      else setSidebar(true, Math.max(NAV_MIN, Math.min(NAV_MAX, Math.round(x))), true);
    };
    const up = () => {
      handle.removeEventListener("pointermove", move);
      document.body.classList.remove("resizing");
    };
    handle.addEventListener("pointermove", move);
    handle.addEventListener("pointerup", up, { once: true });
    handle.addEventListener("pointercancel", up, { once: true });
  });
  handle.addEventListener("dblclick", () => setSidebar(true, NAV_DEFAULT, true));
  handle.addEventListener("keydown", (ev) => {
    if (ev.key === "ArrowLeft") setSidebar(state.navExpanded, Math.max(NAV_MIN, state.navWidth - 16), true);
    else if (ev.key === "ArrowRight") setSidebar(true, Math.min(NAV_MAX, state.navWidth + 16), true);
    else if (ev.key === "Enter") setSidebar(!state.navExpanded, state.navWidth, true);
  });
  document.getElementById("nav-toggle").addEventListener("click", () => {
    if (matchMedia("(max-width: 760px)").matches) document.body.classList.toggle("nav-open");
    else setSidebar(!state.navExpanded, state.navWidth, true);
  });
  document.getElementById("scrim").addEventListener("click", () => document.body.classList.remove("nav-open"));
}

function setSidebar(expanded, width, store) {
  state.navExpanded = expanded;
  state.navWidth = width;
  document.body.classList.toggle("nav-collapsed", !expanded);
  document.documentElement.style.setProperty("--nav-width", `${width}px`);
  document.getElementById("nav-toggle").setAttribute("aria-expanded", expanded ? "true" : "false");
  if (store) {
    try {
      localStorage.setItem("nav-expanded", expanded ? "1" : "0");
      localStorage.setItem("nav-width", String(width));
    } catch { /* storage off */ }
  }
}

// ---------------------------------------------------------------------------------------------
// Navigation

// A module missing from the list is off; while this build has no module switch at all (the
// plugin list is not built), a view that asks for it stays on.
function moduleEnabled(modules, id, onWithoutSwitch = false) {
  const m = (modules || []).find((x) => x && x.id === id);
  if (m) return !!m.enabled;
  return onWithoutSwitch && routeMissing("GET", "/api/plugins");
}

function dshCompat(p) {
  return (p && p.dsh && (p.dsh.compat || p.dsh.verdict)) || p.compat || "";
}

export async function refreshNav() {
  const seq = ++state.navSeq;
  let answer = null;
  try { answer = await api("GET", "/api/plugins"); } catch { answer = null; }
  if (seq !== state.navSeq) return;
  if (answer && typeof answer === "object") {
    state.modules = Array.isArray(answer.builtin) ? answer.builtin : [];
    state.plugins = Array.isArray(answer.community) ? answer.community : [];
    state.pluginUpdates = answer.updates || null;
  } else if (!state.modules && Array.isArray(state.boot.plugins)) {
    // Without the list, the boot answer still tells which built-in modules are on.
    state.modules = state.boot.plugins;
  }
  paintNav();
}

function paintNav() {
  const list = document.getElementById("nav-list");
  const foot = document.getElementById("nav-foot");
  const modules = state.modules || [];
  const entries = [];
  for (const n of VIEWS) {
    if (n.nav !== "main" || (n.module && !moduleEnabled(modules, n.module, !!n.moduleDefault))) continue;
    const e = { ...n };
    if (n.id === "plugins") {
      const outdated = Number(state.pluginUpdates && state.pluginUpdates.outdatedCount) || 0;
      if (outdated > 0) e.badge = outdated;
    }
    entries.push(e);
  }
  for (const p of state.plugins || []) {
    if (!p || !p.id || !p.enabled || p.error) continue;
    const page = p.page && typeof p.page === "object" ? p.page : null;
    const name = (page && page.title) || p.name || p.id;
    if (p.kind === "dsh") {
      if (page && page.file && dshCompat(p) !== "unsupported") entries.push({ id: `dsh:${p.id}`, label: name, plugin: p });
      continue;
    }
    if (page && page.file) entries.push({ id: `plugin:${p.id}:page`, label: name, plugin: p });
    (p.panels || []).forEach((panel, i) => {
      const slot = panel && panel.slot ? panel.slot : "";
      if (slot === "" || slot === "nav" || slot === "page") {
        entries.push({ id: `plugin:${p.id}:${i}`, label: (panel && panel.title) || name, plugin: p });
      }
    });
  }
  list.replaceChildren(...entries.map(navButton));
  foot.replaceChildren(...VIEWS.filter((n) => n.nav === "foot").map(navButton));
  markActive();
}

function navButton(n) {
  const ic = n.plugin ? pluginIcon(n.plugin) : icon(n.icon);
  const b = el("a", {
    href: "#" + n.id, class: "nav-item", "data-view": n.id, title: n.label,
    onclick: (ev) => { ev.preventDefault(); document.body.classList.remove("nav-open"); go(n.id); },
  }, ic, el("span", { class: "nav-label" }, n.label));
  if (n.badge) b.append(el("span", { class: "nav-badge", "aria-label": `${n.badge} 个插件可更新` }, String(n.badge)));
  return b;
}

function markActive() {
  const id = state.current.id;
  for (const a of document.querySelectorAll(".nav-item")) {
    const on = a.dataset.view === id;
    a.classList.toggle("active", on);
    if (on) a.setAttribute("aria-current", "page"); else a.removeAttribute("aria-current");
  }
}

function kindOf(id) {
  if (id.startsWith("dsh:")) return "dsh";
  if (id.startsWith("plugin:")) return "plugin";
  return id;
}

// ---------------------------------------------------------------------------------------------
// History: every view change is an entry, so Back and Forward move between views, and a
// fragment typed in the address (or a plain link to one) opens its view.

function listenHistory() {
  const follow = () => {
    const st = history.state;
    if (st && typeof st.view === "string") {
      // popstate and hashchange both report one step through the history.
      if (st.key === state.current.key) return;
      go(st.view, st.params, { history: "none", key: st.key });
      return;
    }
    const [id, params] = addressView(fragment());
    go(id, params, { history: "replace" });
  };
  window.addEventListener("popstate", follow);
  window.addEventListener("hashchange", follow);
  // The skip link moves the focus; it is not a view.
  const skip = document.querySelector(".skip-link");
  if (skip) skip.addEventListener("click", (ev) => { ev.preventDefault(); document.getElementById("main").focus(); });
}

let entrySeq = 0;

// Opens a view. how.history: "push" (the default: a new entry when the view changes), "replace"
// (the entry on screen becomes this view) or "none" (moving through the history: the entry is
// there already, how.key names it).
export async function go(rawId, params, how = {}) {
  if (state.declined) return;
  const [id, p] = resolveView(rawId, params);
  const seq = ++state.viewSeq;
  const kind = kindOf(id);
  const prevKind = state.current.kind;

  const frag = "#" + id;
  let key = how.key || "";
  if (how.history !== "none") {
    key = `${Date.now().toString(36)}.${++entrySeq}`;
    const entry = { view: id, params: p, key };
    if (how.history !== "replace" && location.hash !== frag && state.current.key) history.pushState(entry, "", frag);
    else history.replaceState(entry, "", frag);
  }
  state.current = { id, params: p, kind, key };
  markActive();
  if (kind !== prevKind) sendEvent("client_tab_view", { tab: kind });

  const main = document.getElementById("main");
  const row = viewRow(id);
  // A place-holder page is a card like the padded pages, whatever its finished view will need.
  main.classList.toggle("padded", !!(row && (row.padded || row.placeholder)));
  // A view still loading never gets on screen now.
  closeScope(state.opening);
  const scope = newScope();
  state.opening = scope;

  // The previous view is torn down before the next one sets up, so that its teardown never undoes
  // what the next view (the same view again, too) puts in place; its page stays on screen until
  // the new one is ready, and a skeleton appears only when loading is slow.
  closeScope(state.shown);
  state.shown = null;
  const slow = setTimeout(() => {
    if (seq !== state.viewSeq) return;
    closeScope(state.shown);
    state.shown = null;
    main.replaceChildren(skeleton());
  }, 160);
  main.setAttribute("aria-busy", "true");

  const host = el("div", { class: "view", "data-view": id });
  try {
    if (kind === "dsh") await renderDSH(host, id.slice(4), scope);
    else if (kind === "plugin") await renderPlugin(host, id, p);
    else {
      if (!row) throw new Error(`未知页面：${id}`);
      const mod = await viewModule(row);
      const cleanup = await mod.render(host, shellContext(scope), p, () => seq === state.viewSeq);
      if (typeof cleanup === "function") addCleanup(scope, cleanup);
      if (typeof mod.unmount === "function") addCleanup(scope, () => mod.unmount(host));
    }
    if (seq !== state.viewSeq) { closeScope(scope); return false; }
    clearTimeout(slow);
    state.shown = scope;
    state.opening = null;
    main.replaceChildren(host);
    main.removeAttribute("aria-busy");
    if (p.anchor) {
      const target = host.querySelector(`[id="${CSS.escape(p.anchor)}"]`);
      if (target) { target.scrollIntoView({ block: "start" }); target.classList.add("flash"); }
    } else {
      main.scrollTop = 0;
    }
    return true;
  } catch (err) {
    closeScope(scope);
    if (seq !== state.viewSeq) return false;
    clearTimeout(slow);
    closeScope(state.shown);
    state.shown = null;
    state.opening = null;
    main.removeAttribute("aria-busy");
    main.replaceChildren(el("div", { class: "view-error", role: "alert" },
      el("h2", null, "页面加载遇到问题"),
      el("p", { class: "muted" }, err && err.message ? err.message : String(err)),
      el("button", { type: "button", class: "btn btn-primary", onclick: () => go(id, p) }, "重试")));
    return false;
  }
}

function skeleton() {
  return el("div", { class: "view skeleton", "aria-hidden": "true" },
    el("div", { class: "sk sk-title" }), el("div", { class: "sk-grid" },
      ...Array.from({ length: 8 }, () => el("div", { class: "sk sk-card" }))));
}

async function renderDSH(host, pluginId, scope) {
  const p = (state.plugins || []).find((x) => x && x.id === pluginId);
  const name = (p && (p.name || p.title)) || pluginId;
  const title = el("h1", { class: "view-title" }, name);
  host.classList.add("frame-view");
  if (!p || !p.enabled) {
    host.append(title, el("p", { class: "notice" }, "该 DSH 插件未启用或不存在。请先在侧栏「插件」中启用。"));
    return;
  }
  const compat = dshCompat(p);
  const meta = p.dsh || {};
  const reasons = Array.isArray(meta.compatReasons) ? meta.compatReasons : (Array.isArray(meta.reasons) ? meta.reasons : []);
  if (compat === "unsupported") {
    host.append(el("div", { class: "notice-card" },
      el("h2", null, "「" + name + "」需要完整 DSH 运行时"),
      el("p", { class: "muted" }, reasons.length ? reasons.join("；") :
        "该插件依赖完整 DeepSeek Harness 会话/工作区引擎，Velmora内置兼容层无法启动其后端服务。")));
    return;
  }
  const frame = el("iframe", { class: "plugin-frame", src: "/dsh-host.html?plugin=" + encodeURIComponent(pluginId), title: name });
  const onMsg = (ev) => {
    if (ev.origin !== location.origin || ev.source !== frame.contentWindow) return;
    const d = ev.data;
    if (d && d.kind === "dsh-panel-meta" && d.pluginId === pluginId && typeof d.label === "string" && d.label) title.textContent = d.label;
  };
  window.addEventListener("message", onMsg);
  addCleanup(scope, () => window.removeEventListener("message", onMsg));
  const head = el("div", { class: "view-head" }, title,
    el("span", { class: "badge" }, "DSH 兼容插件"),
    compat === "partial" ? el("span", { class: "badge warn", title: reasons.join("；") }, "部分兼容") : null,
    el("button", { type: "button", class: "btn btn-ghost", onclick: () => { frame.src = frame.src; } }, "刷新"));
  host.append(head, frame);
}

async function renderPlugin(host, id, params = {}) {
  const [, pluginId, which] = id.split(":");
  const p = (state.plugins || []).find((x) => x && x.id === pluginId);
  host.classList.add("frame-view");
  if (!p || !p.enabled) {
    host.append(el("h1", { class: "view-title" }, pluginId), el("p", { class: "notice" }, "该插件未启用或不存在。"));
    return;
  }
  let file = "";
  if (which === "page") file = (p.page && p.page.file) || "";
  else {
    const panel = (p.panels || [])[Number(which)];
    file = panel ? (panel.file || "") : "";
  }
  if (!file) {
    host.append(el("h1", { class: "view-title" }, p.name || pluginId), el("p", { class: "notice" }, "该插件没有可显示的页面。"));
    return;
  }
  // A menu item opens the page with the action and the item it was chosen on.
  const context = contextForPlugins();
  if (which === "page" && params.action) Object.assign(context, { action: params.action, menu: params.menu || "", item: params.item ?? null });
  host.append(el("h1", { class: "view-title" }, (p.page && p.page.title) || p.name || pluginId), pluginFrame(p.id, file, context, p.frameToken));
}

function contextForPlugins() {
  return { version: state.boot.version || "", theme: effectiveScheme(), view: state.current.id };
}

// ---------------------------------------------------------------------------------------------
// Top bar

const top = { seq: 0, running: null, queued: false, lastFocus: 0, account: null, balance: null, queue: null, update: null, updating: false };

function setupTopbar() {
  document.getElementById("theme-toggle").addEventListener("click", toggleTheme);
  document.getElementById("update-btn").addEventListener("click", runUpdate);
  document.getElementById("queue-pill").addEventListener("click", showQueue);
  document.getElementById("account-btn").addEventListener("click", () => {
    if (top.account && top.account.loggedIn) go("settings", { anchor: "settings-account" });
    else openSignIn();
  });
  window.addEventListener("focus", () => {
    const now = Date.now();
    if (now - top.lastFocus < 15000) return;
    top.lastFocus = now;
    refreshTopbar();
  });
}

// The device-code sign-in in a dialog of its own; it closes itself once signed in.
function openSignIn() {
  let close = null;
  const panel = signInPanel({ onDone: () => { refreshTopbar(); setTimeout(() => close && close("ok"), 900); } });
  const p = openDialog({ title: "登录官网账号", body: panel, className: "signin-dialog", buttons: [{ label: "关闭", value: "" }] });
  close = document.querySelector("dialog.signin-dialog")?.__finish || null;
  p.then(() => refreshTopbar());
}

async function toggleTheme() {
  const next = effectiveScheme() === "dark" ? "light" : "dark";
  applyColorScheme(next);
  syncThemeButton();
  try {
    const r = await api("PATCH", "/api/settings", { theme: next });
    if (r && r.settings) state.settings = r.settings;
  } catch (err) {
    toast(`主题未能保存：${err.message}`, "error");
  }
}

function syncThemeButton() {
  const b = document.getElementById("theme-toggle");
  if (!b) return;
  const dark = effectiveScheme() === "dark";
  b.replaceChildren(icon(dark ? "sun" : "moon"));
  b.setAttribute("aria-label", dark ? "切换到浅色" : "切换到深色");
  b.title = dark ? "切换到浅色" : "切换到深色";
}

// Concurrent calls merge: one refresh runs, at most one more is queued behind it.
export function refreshTopbar() {
  if (state.declined) return Promise.resolve();
  if (top.running) {
    top.queued = true;
    return top.running;
  }
  top.running = (async () => {
    try {
      do {
        top.queued = false;
        await refreshTopbarOnce();
      } while (top.queued);
    } finally {
      top.running = null;
    }
  })();
  return top.running;
}

async function refreshTopbarOnce() {
  const seq = ++top.seq;
  const settle = (p) => p.then((v) => ({ ok: true, v }), () => ({ ok: false }));
  const [acc, bal, q, upd] = await Promise.all([
    settle(api("GET", "/api/account")), settle(api("GET", "/api/account/balance")),
    settle(api("GET", "/api/queue")), settle(api("GET", "/api/update")),
  ]);
  if (seq !== top.seq) return;
  // A failed answer keeps its widget's last state.
  if (acc.ok) top.account = acc.v || {};
  if (bal.ok) top.balance = bal.v || {};
  noteServiceReach(acc.ok ? acc.v : null);
  noteServiceReach(bal.ok ? bal.v : null);
  if (q.ok) top.queue = q.v || {};
  if (upd.ok && !top.updating) top.update = upd.v || {};
  paintTopbar();
}

function paintTopbar() {
  const accBtn = document.getElementById("account-btn");
  // The button leads to sign-in: shown only once the account part answers.
  accBtn.hidden = !top.account;
  if (top.account) {
    const a = top.account;
    const user = (a.user && typeof a.user === "object") ? a.user : {};
    const signedIn = a.loggedIn === true;
    const name = signedIn ? (user.nickname || user.displayName || user.name || user.username || "已登录") : "登录";
    const avatar = signedIn ? (user.avatar || user.avatarUrl || "") : "";
    accBtn.replaceChildren(avatar ? el("img", { class: "avatar", src: imageURL(avatar, 64), alt: "" }) : icon("user"),
      el("span", { class: "account-name" }, name));
    accBtn.dataset.state = signedIn ? "in" : "out";
  }
  const pillHost = document.getElementById("balance-slot");
  if (top.balance) pillHost.replaceChildren(balancePill(top.balance, { refreshTopbar }));

  const queuePill = document.getElementById("queue-pill");
  if (top.queue) {
    const q = top.queue;
    const count = Number(q.count ?? ((Number(q.queued) || 0) + (Number(q.running) || 0))) || 0;
    queuePill.hidden = count <= 0;
    queuePill.querySelector(".queue-text").textContent = "绘图中 " + count;
  }
  if (top.update) paintUpdate(top.update);
}

function updateVisible(u) {
  return !!(u.available || u.downloading || u.ready || u.resourceNew);
}

function paintUpdate(u, text) {
  const b = document.getElementById("update-btn");
  const label = b.querySelector(".update-text");
  if (text) {
    b.hidden = false;
    label.textContent = text;
    return;
  }
  if (top.updating) return;
  b.hidden = !updateVisible(u);
  if (u.ready) label.textContent = "重启更新";
  else if (u.downloading) {
    const pct = Number(u.progress);
    label.textContent = pct > 0 ? `下载中 ${Math.round(pct)}%` : "下载中";
  } else if (u.resourceNew && !u.available) label.textContent = "资源更新";
  else label.textContent = "有新版本" + (u.latest ? " " + u.latest : "");
  const ver = u.stagedVersion || u.latest;
  if (u.ready && ver) readyNotice(ver);
}

function readyNotice(version) {
  const key = "velmora_upd_toast_v:" + version;
  try { if (localStorage.getItem(key)) return; } catch { return; }
  if (document.getElementById("update-notice")) return;
  const n = el("div", { id: "update-notice", class: "update-notice", role: "status" },
    el("span", null, `新版本 ${version} 已就绪，点击右上角“重启更新”即可完成升级。`),
    el("button", { type: "button", class: "btn btn-ghost", onclick: () => {
      try { localStorage.setItem(key, "1"); } catch { /* ignore */ }
      n.remove();
    } }, "知道了"));
  document.body.appendChild(n);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function runUpdate() {
  if (top.updating) return;
  top.updating = true;
  const u = top.update || {};
  const b = document.getElementById("update-btn");
  b.disabled = true;
  let result = "";
  try {
    let changed = false;
    if (u.resourceNew) {
      paintUpdate(u, "更新资源中");
      await api("POST", "/api/update/resources");
      changed = true;
    }
    let st = await api("GET", "/api/update").catch(() => u) || u;
    const isReady = (x) => !!(x && x.ready);
    const isAvail = (x) => !!(x && x.available);
    const isDl = (x) => !!(x && x.downloading);
    if (isReady(st)) {
      await api("POST", "/api/update/apply");
      changed = true;
    } else if (isAvail(st) || isDl(st)) {
      if (!isDl(st)) await api("POST", "/api/update/download");
      const deadline = Date.now() + 10 * 60 * 1000;
      for (;;) {
        if (Date.now() > deadline) throw new Error("下载超时");
        await sleep(600);
        st = await api("GET", "/api/update");
        if (st && st.error && !isDl(st)) throw new Error(st.error);
        if (isReady(st)) { await api("POST", "/api/update/apply"); changed = true; break; }
        const pct = Number(st && st.progress);
        paintUpdate(st, pct > 0 ? `下载中 ${Math.round(pct)}%` : "下载中");
      }
    }
    result = changed ? "已更新" : "已是最新";
    paintUpdate(st, result);
    await sleep(2000);
  } catch (err) {
    paintUpdate(u, "更新失败，点击重试");
    b.disabled = false;
    top.updating = false;
    b.title = err && err.message ? err.message : "";
    await sleep(4500);
    if (!top.updating) { refreshTopbar(); }
    return;
  }
  b.disabled = false;
  top.updating = false;
  refreshTopbar();
}

async function showQueue() {
  const pop = document.getElementById("queue-pop");
  if (!pop.hidden) { pop.hidden = true; return; }
  pop.hidden = false;
  pop.replaceChildren(el("p", { class: "muted" }, "加载中…"));
  try {
    const r = await api("GET", "/api/works?limit=12");
    const items = (r && (r.items || r.works || r.runs)) || [];
    const busy = items.filter((w) => ["queued", "running", "pending"].includes(w.status));
    pop.replaceChildren(el("h3", null, "进行中的作品"),
      busy.length ? el("ul", { class: "queue-list" }, ...busy.map((w) => el("li", null,
        el("button", { type: "button", class: "link", onclick: () => { pop.hidden = true; go("works", { id: w.id }); } },
          w.title || w.id), el("span", { class: "muted" }, w.status === "running" ? " 绘制中" : " 排队中"))))
        : el("p", { class: "muted" }, "当前没有排队的作品"));
  } catch (err) {
    pop.replaceChildren(el("p", { class: "muted" }, err.message));
  }
}
document.addEventListener("click", (ev) => {
  const pop = document.getElementById("queue-pop");
  if (pop && !pop.hidden && !ev.target.closest("#queue-pop, #queue-pill")) pop.hidden = true;
});

// ---------------------------------------------------------------------------------------------
// Events and deep links

async function handleEvent(ev) {
  if (state.declined) return;
  const d = ev.data || {};
  switch (ev.type) {
    case "deeplink": {
      const pending = await apiQuiet("GET", "/api/deeplink/pending");
      applyIntent(pending && pending.pending);
      break;
    }
    case "resource_update":
      if (top.updating && Number(d.total) > 0) paintUpdate(top.update || {}, `资源 ${d.done || 0}/${d.total}`);
      break;
    case "update":
      top.update = d;
      paintUpdate(d);
      break;
    case "account": case "balance": case "job": case "run":
      refreshTopbar();
      if (ev.type === "account" && state.offerAutoShare) state.offerAutoShare();
      break;
    case "plugins":
      refreshNav();
      break;
    case "galleries":
      if (state.current.id === "atlas") go("atlas", state.current.params);
      break;
    case "settings":
      if (d && typeof d === "object") state.settings = d;
      if (d && d.theme !== undefined) { applyColorScheme(d.theme); syncThemeButton(); }
      break;
    default:
      break;
  }
}

const LAYOUT_PREFIXES = ["SC-", "IG-", "SB-", "IP-", "EC-"];

export async function applyIntent(intent, how) {
  if (!intent || typeof intent !== "object" || !intent.action) return false;
  if (intent.action === "studio") {
    const params = {};
    for (const k of ["style", "layout", "color", "theme"]) if (intent[k]) params[k] = String(intent[k]);
    await go("create", params, how);
    const codes = ["style", "layout", "color"].map((k) => intent[k]).filter(Boolean);
    if (codes.length) toast("已载入配方：" + codes.join(" · "));
    return true;
  }
  if (intent.action === "asset" && intent.code) {
    const code = String(intent.code).trim().toUpperCase();
    let tab = "styles";
    if (LAYOUT_PREFIXES.some((p) => code.startsWith(p))) tab = "layouts";
    else if (/^C-\d/.test(code)) tab = "colors";
    await go("atlas", { tab, q: code }, how);
    return true;
  }
  return false;
}

window.__velmora.go = go;
window.__velmora.refreshTopbar = refreshTopbar;
window.__velmora.refreshNav = refreshNav;
window.__velmora.applyIntent = applyIntent;
window.__velmora.moneyFmt = money;

start().catch((err) => {
  console.error(err);
  document.body.classList.add("ready");
});
