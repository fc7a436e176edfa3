// The device-code sign-in panel (top bar dialog and settings), the one-time notice that the
// web service cannot be reached, and the creator level line of the balance pop-over.
import { api, apiQuiet, el, onEvent, openURL, toast } from "./api.js";
import { notice } from "./views/common.js";

let unreachableSaid = false;

// Says once per page that the web service is not reachable (the account or balance answer came
// back offline). Local work goes on; nothing else nags about it.
export function noteServiceReach(answer) {
  if (unreachableSaid || !answer) return;
  const err = String(answer.error || "");
  if ((answer.offline || answer.unavailable) && !answer.scopeDenied && err.startsWith("无法连接网站")) {
    unreachableSaid = true;
    toast("暂时无法连接官网，本地创作不受影响", "info");
  }
}

function secondsUntil(iso) {
  if (!iso) return null;
  const t = Date.parse(iso);
  if (!Number.isFinite(t)) return null;
  return Math.max(0, Math.round((t - Date.now()) / 1000));
}

function clock(sec) {
  const m = Math.floor(sec / 60), s = sec % 60;
  return `${m}:${String(s).padStart(2, "0")}`;
}

// A panel that runs one sign-in: starts an attempt, shows the code and the link while the
// service is polled, and calls onDone(snapshot) once signed in. Its timers stop when the panel
// leaves the page.
export function signInPanel({ onDone } = {}) {
  const box = el("div", { class: "signin", id: "signin-panel", "aria-live": "polite" });
  let snap = null, pollTimer = 0, tickTimer = 0, lastFocusCheck = 0, finished = false;

  const stop = () => {
    clearTimeout(pollTimer);
    clearInterval(tickTimer);
    off();
    window.removeEventListener("focus", onFocus);
    document.removeEventListener("visibilitychange", onFocus);
  };
  const alive = () => {
    if (box.isConnected || !snap) return true;
    stop();
    return false;
  };
  const applyIf = (s) => { if (s && "status" in s) apply(s); return !!(s && "status" in s); };
  const check = () => apiQuiet("GET", "/api/account/login?check=1").then(applyIf);
  const onFocus = () => {
    if (!snap || !snap.active || snap.status !== "pending" || document.visibilityState === "hidden") return;
    const now = Date.now();
    if (now - lastFocusCheck < 900) return;
    lastFocusCheck = now;
    check();
  };
  const schedule = () => {
    clearTimeout(pollTimer);
    if (!snap || !snap.active) return;
    const ms = snap.status === "syncing" ? 600 : 2500;
    pollTimer = setTimeout(async () => {
      if (!alive()) return;
      if (!applyIf(await apiQuiet("GET", "/api/account/login"))) schedule();
    }, ms);
  };
  const off = onEvent((ev) => {
    if (ev.type !== "account" || !alive()) return;
    const d = ev.data || {};
    if ("status" in d) apply(d);
  });

  // A failed sign-in: the words first, the technical cause folded, and the way to try again.
  function failed(text, again) {
    return el("div", { class: "signin-failed", id: "signin-error" }, notice(text, "error"),
      el("div", { class: "row-end" }, el("button", { type: "button", class: "btn btn-primary", onclick: start }, again)));
  }

  function paint() {
    const s = snap || {};
    if (s.status === "ok") {
      const u = s.user || {};
      box.replaceChildren(el("p", { class: "signin-ok" }, "登录成功：", el("strong", null, u.displayName || u.username || "")));
      return;
    }
    if (s.status === "error") {
      box.replaceChildren(failed(s.error || "登录失败", "重新登录"));
      return;
    }
    if (s.status === "idle") {
      box.replaceChildren(el("p", { class: "muted" }, "已取消登录。"),
        el("button", { type: "button", class: "btn btn-primary", onclick: start }, "重新登录"));
      return;
    }
    const left = secondsUntil(s.expiresAt);
    const next = secondsUntil(s.nextCheckAt);
    box.replaceChildren(
      el("p", null, "请在浏览器打开的官网页面确认下面的代码："),
      el("p", { class: "signin-code", id: "signin-code" }, s.userCode || "—"),
      s.verificationUrl ? el("p", { class: "small" }, el("a", {
        href: s.verificationUrl, id: "signin-link", target: "_blank", rel: "noopener",
        onclick: (ev) => { ev.preventDefault(); openURL(s.verificationUrl).catch(() => window.open(s.verificationUrl, "_blank", "noopener")); },
      }, "重新打开授权页面")) : "",
      el("p", { class: "muted small", id: "signin-status" },
        s.checking ? "正在向官网核对授权状态…"
          : s.status === "syncing" ? "已授权，正在保存登录信息…"
          : [left !== null ? `授权码剩余 ${clock(left)}` : "", next !== null && s.active ? `，${next} 秒后自动检测` : ""].join("")),
      el("div", { class: "row-end" },
        el("button", { type: "button", class: "btn", onclick: cancel }, "取消登录"),
        el("button", { type: "button", class: "btn btn-primary", id: "signin-check", disabled: !!s.checking, onclick: check }, "我已授权，立即检测")));
  }

  function apply(s) {
    snap = s;
    paint();
    if (s.status === "ok" && !finished) {
      finished = true;
      stop();
      if (onDone) onDone(s);
      return;
    }
    if (!s.active) { stop(); return; }
    schedule();
  }

  async function start() {
    finished = false;
    box.replaceChildren(el("p", { class: "muted" }, "正在向官网申请登录码…"));
    try {
      const s = await api("POST", "/api/account/login");
      window.addEventListener("focus", onFocus);
      document.addEventListener("visibilitychange", onFocus);
      clearInterval(tickTimer);
      tickTimer = setInterval(() => { if (alive() && snap && snap.active) paint(); }, 500);
      apply(s);
    } catch (err) {
      box.replaceChildren(failed(err.message, "重试"));
    }
  }

  async function cancel() {
    applyIf(await apiQuiet("POST", "/api/account/login/cancel"));
  }

  start();
  return box;
}

// The creator level as a term and its value for the balance pop-over's list; null when the
// service has none.
export async function levelLine() {
  const lv = await apiQuiet("GET", "/api/account/level");
  if (!lv || !lv.available) return null;
  const name = lv.levelName || lv.name || lv.title || "";
  const n = lv.level ?? lv.lv;
  const text = [n !== undefined && n !== null ? `Lv.${n}` : "", name].filter(Boolean).join(" ");
  return text ? [el("dt", null, "创作者等级"), el("dd", { id: "creator-level" }, text)] : null;
}
