// The update section of the settings: running and latest version, a check, the download with its
// progress, the restart into a downloaded version, and the reference-pack update. The status is
// kept current by the "update" events, so a download started elsewhere shows here too.
import { api, el, toast, isNotImplemented, localTime } from "../api.js";
import { failure, notice, NOT_READY } from "./common.js";

const NO_FEEDS = /未配置更新源/;
// Local time, as everywhere else in the app.
const when = (t) => localTime(t);

function formatBytes(n) {
  const v = Number(n) || 0;
  if (v >= 1 << 20) return `${(v / (1 << 20)).toFixed(1)} MB`;
  if (v >= 1024) return `${Math.round(v / 1024)} KB`;
  return `${v} B`;
}

export function mountUpdateSection(box, ctx) {
  const state = { st: null, busy: "", message: "", error: "" };

  async function run(kind, fn) {
    if (state.busy) return;
    state.busy = kind;
    state.message = "";
    state.error = "";
    paint();
    try {
      await fn();
    } catch (err) {
      state.error = err && err.message ? err.message : String(err);
    }
    state.busy = "";
    paint();
  }

  const check = () => run("check", async () => {
    const r = await api("POST", "/api/update/check");
    if (r.status) state.st = r.status;
    // The status carries the failure with its cause; the answer's own text is the cause alone.
    if (r.error && !(state.st && state.st.error)) state.error = "检查更新失败：" + r.error;
    else if (state.st && !state.st.error && !state.st.available && !state.st.resourceNew) state.message = "已是最新版本";
    if (NO_FEEDS.test(state.error)) state.error = "";
  });
  const download = () => run("download", async () => {
    const r = await api("POST", "/api/update/download");
    if (r.status) state.st = { ...r.status, downloading: true, error: "" };
  });
  const apply = () => run("apply", async () => {
    await api("POST", "/api/update/apply");
    state.message = "新版本已安装，正在重启…";
    toast("新版本已安装，正在重启…");
  });
  const resources = () => run("resources", async () => {
    const r = await api("POST", "/api/update/resources");
    if (r.status) state.st = r.status;
    state.message = r.changed > 0 ? `资源包已更新（${r.changed} 个文件）` : (r.resourceNote || "资源已是最新");
  });

  function statusLine(u) {
    if (u.downloading) {
      const pct = Math.max(0, Math.min(100, Math.round(Number(u.progress) || 0)));
      return el("div", { class: "update-progress", id: "update-progress" },
        el("progress", { max: "100", value: String(pct), "aria-label": "下载进度" }),
        el("span", null, pct > 0 ? `正在下载 ${u.latest || ""}… ${pct}%` : `正在下载 ${u.latest || ""}…`));
    }
    if (u.ready) {
      return el("p", { class: "update-ready", id: "update-ready" },
        `新版本 ${u.stagedVersion || u.latest} 已下载并校验，`,
        u.autoApplyOnQuit ? "退出时会自动安装，也可以现在重启更新。" : "点击“立即重启更新”完成安装。",
        u.applyFailed ? el("span", { class: "field-msg" }, " 上次退出时安装失败，可以手动重试。") : null);
    }
    if (u.available) return el("p", null, `发现新版本 ${u.latest}。`);
    if (u.autoDeferredUntil) return el("p", { class: "muted small" }, `按分批发布计划，将于 ${when(u.autoDeferredUntil)} 后自动下载。`);
    return null;
  }

  function paint() {
    const u = state.st || {};
    const btn = (id, label, onclick, primary) => el("button", {
      type: "button", class: primary ? "btn btn-primary" : "btn", id, onclick, disabled: !!state.busy,
    }, state.busy && state.busy === id.replace("update-", "") ? label + "…" : label);
    const pack = u.resourceNew
      ? `${u.resourceLocal || "—"} → ${u.resourceNew}（${u.resourceFiles || 0} 个文件，${formatBytes(u.resourceBytes)}）`
      : (u.resourceLocal || "—");
    const actions = [btn("update-check", "检查版本更新", check, false)];
    if (u.available && !u.ready && !u.downloading) actions.push(btn("update-download", "下载新版本", download, true));
    if (u.ready) actions.push(btn("update-apply", "立即重启更新", apply, true));
    if (u.resourceNew) actions.push(btn("update-resources", "更新资源包", resources, false));
    let err = state.error || (u.downloading ? "" : u.error || "");
    // A build without release feeds is no failure: said once, calmly, in place of the error.
    const noFeeds = NO_FEEDS.test(err);
    if (noFeeds) err = "";
    box.replaceChildren(...[
      el("dl", { class: "kv" },
        el("dt", null, "当前版本"), el("dd", { id: "update-current" }, u.current || "—"),
        el("dt", null, "最新版本"), el("dd", { id: "update-latest" }, u.latest || "—"),
        u.checkedAt ? el("dt", null, "上次检查") : null, u.checkedAt ? el("dd", { id: "update-checked" }, when(u.checkedAt)) : null,
        el("dt", null, "资源包"), el("dd", { id: "update-pack" }, pack)),
      statusLine(u),
      u.notes && (u.available || u.ready) ? el("details", { class: "update-notes" }, el("summary", null, "更新说明"),
        el("pre", { class: "prompt" }, u.notes)) : null,
      err ? el("p", { class: "field-msg", role: "alert", id: "update-error" }, err) : null,
      noFeeds ? el("p", { class: "muted small", id: "update-no-feeds" }, "此版本没有配置更新源，不会检查新版本；资源包仍可单独更新。") : null,
      state.message ? el("p", { class: "muted small", role: "status", id: "update-message" }, state.message) : null,
      el("div", { class: "actions update-actions" }, ...actions)].filter(Boolean));
    box.classList.add("update-section");
  }

  if (ctx && ctx.onEvent) {
    ctx.onEvent((ev) => {
      if (ev.type !== "update" || !ev.data) return;
      state.st = ev.data;
      if (!state.busy) paint();
    });
  }
  (async () => {
    try {
      state.st = await api("GET", "/api/update");
      paint();
    } catch (err) {
      box.replaceChildren(isNotImplemented(err) ? notice(`版本更新：${NOT_READY}`, "pending") : failure(err, "版本信息"));
    }
  })();
}
