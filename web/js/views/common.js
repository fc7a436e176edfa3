// Pieces shared by the views: page heads, notices and the place-holder view of a subsystem
// whose back end is not part of this build yet.
import { api, el, icon, isNotImplemented, openDialog, toast } from "../api.js";

export function pageHead(title, subtitle, ...actions) {
  return el("header", { class: "page-head" },
    el("div", null, el("h1", { class: "view-title" }, title), subtitle ? el("p", { class: "muted" }, subtitle) : null),
    actions.length ? el("div", { class: "page-actions" }, ...actions) : null);
}

export function notice(text, kind = "info") {
  return el("div", { class: `notice notice-${kind}`, role: kind === "error" ? "alert" : "note" }, text);
}

export const NOT_READY = "该功能的服务端尚未接入，接入后这里会自动可用。";

// An inline answer for a failed section: the plain notice for a route this build lacks,
// else the server's message.
export function failure(err, what) {
  if (isNotImplemented(err)) return notice(`${what}：${NOT_READY}`, "pending");
  const box = notice(`${what}加载失败：${err && err.message ? err.message : err}`, "error");
  // Transport failures come with a friendly message; the raw text stays one click away.
  const detail = err && err.data && typeof err.data.detail === "string" ? err.data.detail : "";
  if (detail) box.append(el("details", { class: "err-detail" }, el("summary", null, "详情"), el("code", null, detail)));
  return box;
}

// Place-holder view: shows where the feature lives and what it will do, and asks its main route
// once so the notice says whether the back end is there.
export async function placeholderView(root, { title, subtitle, iconName, features = [], probe, chosen = {} }) {
  const status = el("div", { class: "placeholder-status" });
  const picked = ["style", "layout", "color", "tone", "theme"].filter((k) => chosen[k]);
  if (picked.length) {
    status.append(el("p", { class: "chosen" }, "已选：",
      ...picked.map((k) => el("code", { class: "chip", "data-key": k }, String(chosen[k])))));
  }
  root.append(pageHead(title, subtitle),
    el("section", { class: "card placeholder" },
      el("div", { class: "placeholder-icon" }, icon(iconName || "dot", "icon icon-xl")),
      el("div", null,
        el("h2", null, "这里将是「" + title + "」"),
        features.length ? el("ul", { class: "feature-list" }, ...features.map((f) => el("li", null, f))) : null,
        status)));
  if (!probe) { status.append(notice("此页面正在建设中。", "pending")); return; }
  try {
    await api("GET", probe);
    status.append(notice("服务端已就绪，界面正在建设中。", "pending"));
  } catch (err) {
    if (isNotImplemented(err)) status.append(notice(NOT_READY, "pending"));
    else status.append(notice(`服务暂不可用：${err.message}`, "error"));
  }
}

// The "add a market source" dialog of every market: an address and an optional name, posted to
// path; done gets the route's answer. On an error the dialog stays open and says why.
export async function addMarketSourceDialog({ title, idPrefix, path, done }) {
  const url = el("input", { class: "input", id: `${idPrefix}-url`, placeholder: "https://…/index.json" });
  const name = el("input", { class: "input", id: `${idPrefix}-name`, placeholder: "名称（可选）" });
  await openDialog({
    title,
    body: el("div", { class: "form" }, url, name),
    buttons: [{ label: "取消", value: "" }, {
      label: "添加", value: "ok", primary: true,
      onClick: async () => {
        try { done(await api("POST", path, { url: url.value, name: name.value })); return true; } catch (err) { toast(err.message, "error"); return false; }
      },
    }],
  });
}
