// Auto-share widgets: the top-bar countdown pill and the first-run introduction.
import { api, el, onEvent, openDialog, toast } from "./api.js";

let slot = null;

function pendingOf(snap) {
  if (!snap || typeof snap !== "object") return [];
  const list = snap.pending || snap.queue || snap.items || [];
  return Array.isArray(list) ? list : [];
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
    title: "自动分享队列", body,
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
  onEvent((ev) => { if (ev.type === "auto_share") paint(ev.data); });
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
  return openDialog({
    title: "自动分享到社区", body,
    buttons: [
      { label: "以后再说", value: "later", onClick: () => save(false) },
      { label: "保存", value: "save", primary: true, onClick: () => save(true) },
    ],
  });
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
