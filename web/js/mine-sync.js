// "立即同步" for the user's own resources (POST /api/mine/sync) with a line that says what the
// last run did. Used by the settings page and the gallery.
import { api, el } from "./api.js";

export const CONFLICT_SUFFIX = " (本地冲突副本)";

// True for a copy the sync made of a local edit that met an edit made elsewhere.
export function isConflictCopy(name) {
  return typeof name === "string" && name.trim().endsWith(CONFLICT_SUFFIX.trim());
}

export function syncNow({ onSynced, signIn } = {}) {
  const btn = el("button", { type: "button", class: "btn", id: "mine-sync-now" }, "立即同步");
  const line = el("span", { class: "muted small mine-sync-state", id: "mine-sync-state", "aria-live": "polite" });
  btn.addEventListener("click", async () => {
    btn.disabled = true;
    btn.setAttribute("aria-busy", "true");
    line.textContent = "正在同步…";
    try {
      const r = await api("POST", "/api/mine/sync", {});
      const forked = Number(r.forked) || 0;
      const conflicts = Array.isArray(r.conflicts) ? r.conflicts.length : 0;
      let text = `已同步：上传 ${Number(r.pushed) || 0} 项，下载 ${Number(r.pulled) || 0} 项`;
      if (forked) text += `；${forked} 项在别处也被修改，你的修改已另存为「本地冲突副本」`;
      else if (conflicts) text += `；${conflicts} 项与网站上的版本冲突，将在下次同步时处理`;
      line.textContent = text;
      if (onSynced) onSynced(r);
    } catch (err) {
      line.replaceChildren(err.code === "login_required" ? "登录官网账号后才能同步。" : `同步失败：${err.message}`);
      if (err.code === "login_required" && signIn) line.append(" ", el("button", { type: "button", class: "link", onclick: signIn }, "去登录"));
    } finally {
      btn.disabled = false;
      btn.removeAttribute("aria-busy");
    }
  });
  return el("div", { class: "mine-sync" }, btn, line);
}
