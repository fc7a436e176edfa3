// Settings ("设置"): GET and PATCH /api/settings, one change saved at a time, plus the account,
// update and privacy sections that live beside them.
import { api, el, toast, applyColorScheme, copyText, isNotImplemented, inDesktopShell, localTime } from "../api.js";
import { syncNow } from "../mine-sync.js";
import { pageHead, failure } from "./common.js";
import { openConsent } from "../consent.js";
import { mountAISettings } from "./settings-ai.js";
import { clipperPanel } from "./settings-clipper.js";
import { mountUpdateSection } from "./settings-update.js";
import { levelLine, signInPanel } from "../account.js";

const SECTIONS = [
  ["settings-general", "通用"], ["settings-account", "账号"], ["settings-models", "模型与接口"],
  ["settings-works", "作品与花费"], ["settings-quick", "快捷生图"], ["settings-autoshare", "自动分享"],
  ["settings-update", "更新"], ["settings-privacy", "隐私"], ["settings-clipper", "灵感捕手"], ["settings-advanced", "高级"],
];

const WORK_PRICES = [1, 2, 3, 5, 10, 20];

// The models of the catalog that can serve a purpose, grouped by back end: [[group, [[ref, label]]]].
function modelGroups(cat, purpose) {
  const c = cat || {};
  const groups = [];
  const list = (p) => (p.models || []).map((m) => [m.ref || `${p.id}:${m.id}`, m.label || m.id]);
  if (purpose === "image") {
    const site = Array.isArray(c.site) ? c.site : [];
    if (site.length) groups.push(["官网模型", site.map((m) => [m.ref || `site:${m.id}`, m.label || m.id])]);
    for (const p of Array.isArray(c.providers) ? c.providers : []) if (list(p).length) groups.push([p.name || p.id, list(p)]);
    return groups;
  }
  const ai = Array.isArray(c.siteAI) ? c.siteAI : [];
  if (ai.length) groups.push(["官网", ai.map((m) => [m.ref || `site:${m.id}`, m.label || m.id])]);
  for (const p of Array.isArray(c.textProviders) ? c.textProviders : []) {
    const ms = (p.models || []).filter((m) => purpose !== "vision" || m.canVision || m.kind === "vision" || p.purpose === "vision")
      .map((m) => [m.ref || `${p.id}:${m.id}`, m.label || m.id]);
    if (ms.length) groups.push([p.name || p.id, ms]);
  }
  const harn = (Array.isArray(c.harnesses) ? c.harnesses : []).filter((h) => h.enabled !== false && (h.detected || h.available));
  if (harn.length) groups.push(["本机智能体", harn.map((h) => [`harness:${h.id}`, h.name || h.id])]);
  return groups;
}

export async function render(root, ctx, params = {}) {
  let answer;
  try {
    answer = await api("GET", "/api/settings");
  } catch (err) {
    root.append(pageHead("设置"), failure(err, "设置"));
    return;
  }
  const view = { answer, s: answer.settings || {} };
  // The quick window, its hotkey, the tray and start at login exist only in the desktop shell.
  const desktop = inDesktopShell(ctx.boot);
  const sections = SECTIONS.filter(([id]) => desktop || id !== "settings-quick");

  // Saves one partial change; the answer replaces the whole state. Returns the error message
  // (or "") so a field can show it beside itself.
  async function patch(body, { quiet = false } = {}) {
    try {
      const r = await api("PATCH", "/api/settings", body);
      view.answer = r || view.answer;
      view.s = (r && r.settings) || view.s;
      ctx.settings = view.s;
      if (!quiet) toast("已保存");
      return "";
    } catch (err) {
      return err.message;
    }
  }

  const toc = el("nav", { class: "settings-toc", "aria-label": "设置目录" },
    ...sections.map(([id, label]) => el("a", { href: "#" + id, onclick: (ev) => {
      ev.preventDefault();
      const t = root.querySelector(`[id="${id}"]`);
      if (t) { t.scrollIntoView({ block: "start", behavior: "smooth" }); history.replaceState(null, "", "#" + id); }
    } }, label)));
  const body = el("div", { class: "settings-body" });
  root.append(pageHead("设置", "修改会立即保存"), el("div", { class: "settings-layout" }, toc, body));

  const section = (id, title, ...children) => el("section", { class: "card settings-section", id, "aria-labelledby": id + "-t" },
    el("h2", { id: id + "-t" }, title), ...children);

  // A field whose control saves itself; the message line shows validation errors in place.
  function field(label, control, hint) {
    const msg = el("p", { class: "field-msg", role: "alert" });
    control.__msg = msg;
    return el("div", { class: "field" },
      el("label", { class: "field-label", for: control.id }, label), control,
      hint ? el("p", { class: "muted small" }, hint) : null, msg);
  }
  async function save(control, body, opts) {
    control.__msg.textContent = "";
    control.setAttribute("aria-invalid", "false");
    const err = await patch(body, opts);
    if (err) { control.__msg.textContent = err; control.setAttribute("aria-invalid", "true"); }
    return err;
  }
  function toggle(id, label, key, hint) {
    const cb = el("input", { type: "checkbox", id, role: "switch" });
    cb.checked = !!view.s[key];
    cb.addEventListener("change", async () => {
      const err = await save(cb, { [key]: cb.checked });
      if (err) cb.checked = !cb.checked;
    });
    const msg = el("p", { class: "field-msg", role: "alert" });
    cb.__msg = msg;
    return el("div", { class: "field field-switch" },
      el("label", { class: "switch", for: id }, cb, el("span", { class: "switch-track", "aria-hidden": "true" }), el("span", null, label)),
      hint ? el("p", { class: "muted small" }, hint) : null, msg);
  }
  function text(id, key, { placeholder = "", trimOnSave = true } = {}) {
    const input = el("input", { id, class: "input", placeholder });
    input.value = view.s[key] ?? "";
    input.addEventListener("change", () => save(input, { [key]: trimOnSave ? input.value.trim() : input.value }));
    return input;
  }
  // A menu of the configured models (GET /api/models) for one of the default-model settings; a
  // stored value the catalog does not list stays, marked as such. Each option names its back end,
  // so that the closed menu says whose model it is. The menus fill again when a service changes.
  const pickers = [];
  function modelPicker(id, key, purpose) {
    const sel = el("select", { id, class: "select" }, el("option", { value: view.s[key] || "" }, view.s[key] || "自动选择"));
    sel.addEventListener("change", () => save(sel, { [key]: sel.value }));
    const fill = () => modelsOnce().then((cat) => {
      const groups = modelGroups(cat, purpose);
      const cur = view.s[key] || "";
      const known = groups.some(([, ms]) => ms.some(([v]) => v === cur));
      sel.replaceChildren(el("option", { value: "" }, "自动选择"),
        ...(cur && !known ? [el("option", { value: cur }, `${cur}（未在已配置的模型中）`)] : []),
        ...groups.map(([g, ms]) => el("optgroup", { label: g }, ...ms.map(([v, t]) => el("option", { value: v }, `${g} · ${t}`)))));
      sel.value = cur;
    });
    pickers.push(fill);
    fill();
    return sel;
  }
  let models = null;
  function modelsOnce() {
    if (!models) models = api("GET", "/api/models").catch(() => ({}));
    return models;
  }
  function refreshPickers() {
    models = null;
    for (const fill of pickers) fill();
  }

  function select(id, options, value, onPick) {
    const sel = el("select", { id, class: "select" }, ...options.map(([v, label]) => el("option", { value: v }, label)));
    sel.value = value;
    sel.addEventListener("change", () => onPick(sel.value, sel));
    return sel;
  }

  // --- 通用
  const theme = select("set-theme", [["light", "浅色"], ["dark", "深色"], ["system", "跟随系统"]],
    view.s.theme === "dark" || view.s.theme === "light" ? view.s.theme : "system", async (v, sel) => {
      applyColorScheme(v);
      await save(sel, { theme: v });
    });
  body.append(section("settings-general", "通用",
    field("主题", theme, "浅色、深色，或跟随系统设置"),
    field("默认图片模型", modelPicker("set-default-model", "defaultModel", "image"), "生图、快捷生图与聊天默认使用的图像模型"),
    field("默认文字模型", modelPicker("set-default-text", "defaultTextModel", "text"), ""),
    field("默认识图模型", modelPicker("set-default-vision", "defaultVisionModel", "vision"), "")));

  // --- 账号
  const acct = el("div", { class: "account-box" }, el("p", { class: "muted" }, "正在读取账号状态…"));
  body.append(section("settings-account", "账号", acct));
  // Whether a web-service account is signed in (null while unknown): auto-share needs one.
  view.signedIn = null;
  loadAccount(acct, (on) => { view.signedIn = on; });

  // --- 模型与接口
  const aiBox = el("div", { class: "ai-settings" });
  body.append(section("settings-models", "模型与接口", aiBox));
  mountAISettings(aiBox, view.answer, (r) => {
    if (r && r.settings) { view.answer = r; view.s = r.settings; ctx.settings = r.settings; }
    refreshPickers();
  });

  // --- 作品与花费
  const worksDir = el("input", { id: "set-works-dir", class: "input" });
  worksDir.value = view.s.worksDir || "";
  worksDir.addEventListener("change", async () => {
    if (!worksDir.value.trim()) { worksDir.value = view.s.worksDir || ""; return; }
    await save(worksDir, { worksDir: worksDir.value.trim() });
    worksDir.value = view.s.worksDir || worksDir.value;
  });
  const costYuan = el("input", { id: "set-cost-limit", class: "input narrow", type: "number", min: "0", step: "0.01" });
  costYuan.value = ((Number(view.s.costLimitCents) || 0) / 100).toFixed(2);
  costYuan.addEventListener("change", async () => {
    const cents = Math.round(parseFloat(costYuan.value) * 100);
    if (!Number.isFinite(cents) || cents < 0) { costYuan.__msg.textContent = "请输入 0 或更大的金额"; return; }
    await save(costYuan, { costLimitCents: cents });
  });
  body.append(section("settings-works", "作品与花费",
    field("作品目录", worksDir, "新作品保存到这里；更改目录不会移动已有作品"),
    field("单次花费确认线（元）", costYuan, "官网生图预计花费超过此金额时先询问；0 表示不询问"),
    toggle("set-private", "官网云端记录默认不公开", "keepSiteGenerationsPrivate")));

  // --- 快捷生图
  const hotkey = text("set-hotkey", "quickShotHotkey", { placeholder: "Alt+Space" });
  if (desktop) body.append(section("settings-quick", "快捷生图",
    toggle("set-quick-enabled", "启用全局快捷键", "quickShotEnabled"),
    field("快捷键", hotkey, "例如 Alt+Space、Ctrl+Shift+G"),
    toggle("set-tray", "关闭主窗口时最小化到托盘", "minimizeToTray"),
    toggle("set-login", "开机自动启动", "launchAtLogin")));

  // --- 自动分享
  const as = view.s.autoShare || {};
  const cats = [
    ["works", "作品", WORK_PRICES.map((n) => [String(n), `${n} 积分`])],
    ["inspirations", "灵感", null, 1, 20],
    ["styles", "我的画风", null, 1, 500],
    ["layouts", "我的图型", null, 1, 500],
  ];
  const asRows = cats.map(([key, label, options, min, max]) => {
    const c = as[key] || {};
    const cb = el("input", { type: "checkbox", id: `as-${key}`, role: "switch" });
    cb.checked = !!c.enabled;
    const msg = el("p", { class: "field-msg", role: "alert" });
    const price = options
      ? el("select", { id: `as-${key}-price`, class: "select narrow", "aria-label": `${label}默认积分` }, ...options.map(([v, l]) => el("option", { value: v }, l)))
      : el("input", { id: `as-${key}-price`, class: "input narrow", type: "number", min: String(min), max: String(max), "aria-label": `${label}默认积分` });
    price.value = String(c.defaultPrice ?? "");
    price.__msg = msg; cb.__msg = msg;
    cb.addEventListener("change", async () => {
      const signedOut = cb.checked && view.signedIn === false;
      const err = await save(cb, { autoShare: { [key]: { enabled: cb.checked } } }, { quiet: signedOut });
      if (err) { cb.checked = !cb.checked; return; }
      // Kept for later, but nothing is shared while signed out: said here, with the way to sign in.
      if (signedOut) {
        msg.replaceChildren("已保存，但自动分享需要登录官网账号：登录后才会开始分享。 ", el("a", { class: "link", href: "#settings-account", "data-act": "signin", onclick: (ev) => {
          ev.preventDefault();
          const t = root.querySelector('[id="settings-account"]');
          if (t) t.scrollIntoView({ block: "start", behavior: "smooth" });
          const login = root.querySelector("#settings-login");
          if (login) login.focus({ preventScroll: true });
        } }, "去登录"));
      }
    });
    price.addEventListener("change", async () => {
      const n = parseInt(price.value, 10);
      const err = await save(price, { autoShare: { [key]: { defaultPrice: Number.isFinite(n) ? n : 0 } } });
      if (err) price.value = String(((view.s.autoShare || {})[key] || {}).defaultPrice ?? "");
    });
    return el("div", { class: "as-row" },
      el("label", { class: "switch", for: cb.id }, cb, el("span", { class: "switch-track", "aria-hidden": "true" }), el("span", null, label)),
      el("span", { class: "as-price" }, price, options ? null : el("span", { class: "muted small" }, ` ${min}~${max} 积分`)), msg);
  });
  body.append(section("settings-autoshare", "自动分享",
    el("p", { class: "muted small" }, "新内容在 30 秒倒计时后自动分享到社区；带参考图的内容会被跳过。"), ...asRows));

  // --- 更新
  const mode = select("set-update-mode", [["auto", "自动下载并在退出时安装"], ["notify", "仅提醒"], ["off", "关闭"]],
    view.s.autoUpdateMode || "auto", (v, sel) => save(sel, { autoUpdateMode: v }));
  const upd = el("div", { class: "update-box" });
  body.append(section("settings-update", "更新", field("自动更新", mode, ""), upd,
    toggle("set-auto-sync", "自动同步我的资源与内置技能", "autoSyncResources"),
    syncNow({ signIn: () => ctx.go("settings", { anchor: "settings-account" }) })));
  mountUpdateSection(upd, ctx);

  // --- 隐私
  const consentAt = view.s.privacyConsentAt ? `已于 ${localTime(view.s.privacyConsentAt)} 同意隐私说明（${view.s.privacyConsentVersion || ""}）` : "尚未同意隐私说明";
  const inspect = telemetryBox();
  body.append(section("settings-privacy", "隐私",
    el("div", { class: "field field-switch" },
      (() => {
        const cb = el("input", { type: "checkbox", id: "set-telemetry", role: "switch" });
        cb.checked = !view.s.telemetryDisabled;
        const msg = el("p", { class: "field-msg", role: "alert" });
        cb.__msg = msg;
        cb.addEventListener("change", async () => {
          const err = await save(cb, { telemetryDisabled: !cb.checked });
          if (err) cb.checked = !cb.checked;
          inspect.refresh();
        });
        return el("div", null, el("label", { class: "switch", for: "set-telemetry" }, cb,
          el("span", { class: "switch-track", "aria-hidden": "true" }), el("span", null, "发送匿名诊断数据")), msg);
      })()),
    el("p", { class: "muted small" }, consentAt),
    el("div", { class: "row" },
      el("button", { type: "button", class: "btn", onclick: async () => {
        await openConsent({ gate: false, settings: view.s, desktop });
        const r = await api("GET", "/api/settings").catch(() => null);
        if (r && r.settings) { view.s = r.settings; ctx.settings = r.settings; }
        inspect.refresh();
      } }, "隐私与启动选项")),
    inspect.node));

  // --- 灵感捕手
  body.append(section("settings-clipper", "灵感捕手", clipperPanel(view.answer, { prefix: "clip" })));

  // --- 高级
  const mirror = select("set-mirror", [["gitee", "Gitee"], ["github", "GitHub"]], view.s.preferredMarketMirror || "gitee",
    (v, sel) => save(sel, { preferredMarketMirror: v }));
  body.append(section("settings-advanced", "高级",
    field("官网地址", text("set-site-base", "siteBase"), "留空则在下次启动时恢复默认地址"),
    field("市场镜像", mirror, "插件、技能与图库市场优先从这里获取"),
    el("dl", { class: "kv" }, el("dt", null, "数据目录"), el("dd", null, el("code", { id: "set-data-dir" }, view.answer.dataDir || "—")))));

  // Settings panels of enabled plugins, after the workbench's own sections.
  const panels = el("div", { class: "plugin-slot", "data-slot": "settings" });
  if (ctx.mountSlot && ctx.mountSlot(panels, "settings")) body.append(section("settings-plugins-panels", "插件设置", panels));

  if (params.anchor) root.dataset.anchor = params.anchor;
  // Leaving the view lets go of the window's listeners.
  return followSections(toc, body, params.anchor);
}

// The contents menu marks the section being read: the first one that still fills the top of the
// page below the top bar (a section scrolled nearly out of sight no longer counts), and the last
// one at the very bottom. A section chosen in the menu (or by the address) stays marked until the
// user scrolls on their own, also where the page cannot bring its head to the top.
function followSections(toc, body, anchor) {
  const links = new Map([...toc.querySelectorAll("a")].map((a) => [a.getAttribute("href").slice(1), a]));
  let pinned = links.has(anchor) ? anchor : "";
  const sections = () => [...body.querySelectorAll(":scope > .settings-section")].filter((s) => links.has(s.id));
  const mark = () => {
    if (!body.isConnected) { stop(); return; }
    const main = document.getElementById("main");
    const top = main ? Math.max(0, main.getBoundingClientRect().top) : 0;
    const line = top + 48;
    const all = sections();
    let current = pinned;
    if (!current) {
      const hit = all.find((sec) => sec.getBoundingClientRect().bottom > line);
      current = hit ? hit.id : (all.length ? all[all.length - 1].id : "");
      // At the very bottom the last section is the one read, however short it is.
      const scroller = document.scrollingElement;
      const atEnd = [scroller, main].some((n) => n && n.scrollHeight > n.clientHeight + 1 && n.scrollTop + n.clientHeight >= n.scrollHeight - 2);
      if (atEnd && all.length) current = all[all.length - 1].id;
    }
    for (const [id, a] of links) {
      if (id === current) a.setAttribute("aria-current", "true");
      else a.removeAttribute("aria-current");
    }
  };
  let queued = false;
  const onScroll = () => { if (!queued) { queued = true; requestAnimationFrame(() => { queued = false; mark(); }); } };
  const unpin = (ev) => {
    if (ev.type === "keydown" && !["ArrowUp", "ArrowDown", "PageUp", "PageDown", "Home", "End", " "].includes(ev.key)) return;
    if (ev.type === "keydown" && ev.target.closest && ev.target.closest("input, textarea, select, [contenteditable]")) return;
    // A press on the scroll bar lands on the scrolling box itself.
    if (ev.type === "pointerdown" && ev.target !== document.getElementById("main") && ev.target !== document.documentElement) return;
    if (pinned) { pinned = ""; onScroll(); }
  };
  const userEvents = ["wheel", "touchmove", "keydown", "pointerdown"];
  for (const t of userEvents) window.addEventListener(t, unpin, { capture: true, passive: true });
  function stop() {
    window.removeEventListener("scroll", onScroll, true);
    for (const t of userEvents) window.removeEventListener(t, unpin, { capture: true });
  }
  window.addEventListener("scroll", onScroll, true);
  for (const [id, a] of links) a.addEventListener("click", () => { pinned = id; mark(); });
  requestAnimationFrame(mark);
  return stop;
}

async function loadAccount(box, onState = () => {}) {
  let a;
  try {
    a = await api("GET", "/api/account");
  } catch (err) {
    onState(null);
    // Without the account part, say what works instead of offering a sign-in that cannot work.
    box.replaceChildren(isNotImplemented(err) ? el("div", { class: "notice notice-pending", role: "note", id: "account-not-built" },
      "官网账号登录尚未接入。现在可以在「模型与接口」中添加自己的模型服务，或使用本机的智能体工具生图。 ",
      el("a", { class: "link", href: "#settings-models", onclick: (ev) => {
        ev.preventDefault();
        const t = document.querySelector('#main [id="settings-models"]');
        if (t) t.scrollIntoView({ block: "start", behavior: "smooth" });
      } }, "去添加")) : failure(err, "账号"));
    return;
  }
  const user = (a && a.user) || {};
  onState(!!(a && a.loggedIn));
  if (a && a.loggedIn) {
    const level = el("div", { class: "account-level" });
    box.replaceChildren(
      el("p", null, "已登录：", el("strong", { id: "settings-account-name" }, user.displayName || user.nickname || user.username || user.name || "")),
      a.offline ? el("p", { class: "muted small" }, "暂时无法连接官网，显示的是上次的账号信息。") : "",
      level,
      el("button", { type: "button", class: "btn", id: "settings-logout", onclick: async () => {
        try { await api("POST", "/api/account/logout"); toast("已退出登录"); loadAccount(box, onState); } catch (err) { toast(err.message, "error"); }
      } }, "退出登录"));
    levelLine().then((line) => { if (line) level.replaceChildren(line); });
  } else {
    box.replaceChildren(
      el("p", null, a && a.expired ? a.error : "登录官网账号后可使用官网模型、积分与社区。"),
      el("button", { type: "button", class: "btn btn-primary", id: "settings-login", onclick: () => {
        box.replaceChildren(signInPanel({ onDone: () => setTimeout(() => loadAccount(box, onState), 900) }));
      } }, "登录"));
  }
}

// What telemetry may collect and what this process has sent, read when the box is opened (and
// again after the switch or the consent changes while it is open).
function telemetryBox() {
  const content = el("div", { class: "telemetry-inspect-body" }, el("p", { class: "muted small" }, "加载中…"));
  const node = el("details", { class: "telemetry-inspect", id: "telemetry-inspect" },
    el("summary", null, "查看诊断数据将发送的内容"), content);
  const row = (label, value) => [el("dt", null, label), el("dd", null, value)];
  async function refresh() {
    if (!node.open) return;
    let r;
    try {
      r = await api("GET", "/api/telemetry/inspect");
    } catch (err) {
      content.replaceChildren(el("p", { class: "field-msg", role: "alert" }, isNotImplemented(err) ? "诊断数据预览尚未接入" : err.message));
      return;
    }
    const consent = r.hasConsent
      ? `${r.privacyConsentVersion || ""}${r.privacyConsentAt ? "，" + localTime(r.privacyConsentAt) : ""}`
      : "尚未同意";
    const batches = Array.isArray(r.recentBatches) ? r.recentBatches : [];
    content.replaceChildren(
      el("p", null, el("span", { class: r.enabled ? "badge ok" : "badge", id: "telemetry-state" }, r.enabled ? "已开启" : "未开启")),
      el("dl", { class: "kv" },
        ...row("隐私说明", consent),
        ...row("匿名标识", r.anonymousId || "—"),
        ...row("会话标识", r.sessionId || "—"),
        ...row("允许的事件", el("code", { id: "telemetry-events" }, (r.allowedEvents || []).join(", "))),
        ...row("不收集的字段", el("span", { id: "telemetry-keywords" }, (r.blockedKeywords || []).join(" / ")))),
      el("p", { class: "muted small" }, batches.length ? `本次运行最近发送的 ${batches.length} 批：` : "本次运行尚未发送任何数据。"),
      ...(batches.length ? [el("pre", { class: "prompt", id: "telemetry-batches" }, JSON.stringify(batches, null, 2))] : []));
  }
  node.addEventListener("toggle", () => { refresh(); });
  return { node, refresh };
}
