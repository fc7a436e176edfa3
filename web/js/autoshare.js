// Auto-share widgets: the top-bar countdown pill and the first-run introduction.
import { api, el, onEvent, openDialog, toast } from "./api.js";

let slot = null;

// The entries still waiting or publishing; the rest of the list is history.
function pendingOf(snap) {
  if (!snap || typeof snap !== "object" || !Array.isArray(snap.items)) return [];
  return snap.items.filter((i) => i && (i.status === "pending" || i.status === "publishing"));
}

function paint(snap) {
  if (!slot) return;
  const pending = pendingOf(snap);
  if (!pending.length) { slot.replaceChildren(); return; }
  slot.replaceChildren(el("button", {
    type: "button", class: "pill", title: "自动分享队列",
    onclick: () => openQueue(pending),
  }, el("span", { class: "pill-dot ok" }), `待分享 ${pending.length}`));
}

function openQueue(pending) {
  const body = el("ul", { class: "plain-list" }, ...pending.map((p) => el("li", null,
    el("strong", null, p.title || p.name || p.id || ""), " ", el("span", { class: "muted" }, p.kind || ""))));
  openDialog({
    title: "自动分享队列", body: el("div", null, body, el("p", { class: "muted small" }, "在「作品」页的「自动分享」中可以逐项跳过、立即发布或查看历史。")),
    buttons: [
      { label: "全部跳过", value: "skip", onClick: async () => {
        try { await api("POST", "/api/auto-share/skip-all"); toast("已跳过全部待分享项"); } catch (err) { toast(err.message, "error"); return false; }
        return true;
      } },
      { label: "关闭", value: "", primary: true },
    ],
  });
}

export function setupAutoShareWidget(container, shell) {
  slot = container;
  if (!slot) return;
  api("GET", "/api/auto-share").then(paint, () => {});
  onEvent((ev) => {
    if (ev.type === "auto_share") paint(ev.data);
    else if (ev.type === "account") api("GET", "/api/auto-share").then(paint, () => {});
  });
  void shell;
}

const CATS = [
  ["works", "作品"], ["inspirations", "灵感"], ["styles", "我的画风"], ["layouts", "我的图型"],
];

export function openAutoShareIntro(shell) {
  const boxes = {};
  const body = el("div", null,
    el("p", null, "开启后，新生成的作品、灵感与自建资源会在 30 秒倒计时后自动分享到社区；含参考图的内容不会被分享。"),
    el("div", { class: "check-grid" }, ...CATS.map(([k, label]) => {
      boxes[k] = el("input", { type: "checkbox" });
      return el("label", { class: "check" }, boxes[k], el("span", null, label));
    })),
    el("p", { class: "muted small" }, "随时可以在设置中调整。"));
  // Asked once: closing the question with Esc counts as "later" too.
  return openDialog({
    title: "自动分享到社区", body,
    buttons: [
      { label: "以后再说", value: "later", onClick: () => save(false) },
      { label: "保存", value: "save", primary: true, onClick: () => save(true) },
    ],
  }).then((v) => { if (!v) save(false); return v; });
  async function save(apply) {
    const patch = { autoShareOnboarded: true };
    if (apply) {
      patch.autoShare = {};
      for (const [k] of CATS) patch.autoShare[k] = { enabled: boxes[k].checked };
    }
    try {
      const r = await api("PATCH", "/api/settings", patch);
      if (r && r.settings && shell) shell.settings = r.settings;
      return true;
    } catch (err) {
      toast(err.message, "error");
      return false;
    }
  }
}
