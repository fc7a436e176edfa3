// The clipper browser extension's panel: where its folder is, preparing and opening that folder,
// the pairing address and token, and rotating the token. Shown in the settings and, folded, in
// the inspiration library. info is what GET /api/settings or /api/inspirations answer
// (clipEndpoint, clipToken, clipExtensionDir, clipExtensionExists).
import { api, el, toast, copyText } from "../api.js";

const masked = (t) => (t ? "••••••••" + String(t).slice(-4) : "—");

export function clipperPanel(info, { prefix = "clip" } = {}) {
  const st = { ...info };
  const box = el("div", { class: "clipper-panel", id: prefix + "-panel" });
  const msg = el("p", { class: "small", id: prefix + "-msg", role: "status" });

  async function prepare(openFolder) {
    msg.textContent = "";
    try {
      const r = await api("POST", "/api/settings/clipper/prepare", { openFolder });
      Object.assign(st, r);
      paint();
      if (openFolder && !r.opened) msg.textContent = "无法自动打开文件夹，请手动打开：" + r.clipExtensionDir;
      else toast(openFolder ? "已打开扩展文件夹" : "扩展目录已准备好，并已预先配对");
    } catch (err) {
      msg.textContent = err.message;
    }
  }

  let confirmTimer = 0;
  async function rotate(btn) {
    if (!btn.dataset.confirm) {
      btn.dataset.confirm = "1";
      btn.textContent = "确认更换？";
      confirmTimer = setTimeout(() => { delete btn.dataset.confirm; btn.textContent = "更换令牌"; }, 4000);
      return;
    }
    clearTimeout(confirmTimer);
    btn.disabled = true;
    try {
      const r = await api("POST", "/api/settings/clip-token/rotate");
      Object.assign(st, r);
      paint();
      toast("已更换配对令牌，旧令牌立即失效");
    } catch (err) {
      msg.textContent = err.message;
      btn.disabled = false;
    }
  }

  function paint() {
    const ready = !!st.clipExtensionExists;
    const state = ready
      ? el("span", { class: "badge ok", id: prefix + "-state" }, "已预配对")
      : el("span", { class: "badge warn", id: prefix + "-state" }, "未生成");
    box.replaceChildren(
      el("p", { class: "muted small" },
        "浏览器扩展「Velmora灵感捕手」把 X 帖子、ChatGPT 对话和任意网页里的图片与提示词收进灵感库。"),
      el("ol", { class: "clipper-steps small" },
        el("li", null, "点「准备扩展目录」，再点「打开文件夹」。"),
        el("li", null, "在 Chrome / Edge 打开 chrome://extensions，打开「开发者模式」。"),
        el("li", null, "点「加载已解压的扩展程序」，选中下面的扩展目录。扩展会自动配对，无需填写。")),
      el("dl", { class: "kv" },
        el("dt", null, "扩展目录"),
        el("dd", null, el("code", { id: prefix + "-dir" }, st.clipExtensionDir || "—"), " ", state),
        el("dt", null, "本机地址"),
        el("dd", null, el("code", { id: prefix + "-endpoint" }, st.clipEndpoint || "—")),
        el("dt", null, "配对令牌"),
        el("dd", null, el("code", { class: "secret", id: prefix + "-token" }, masked(st.clipToken)), " ",
          el("button", { type: "button", class: "btn btn-ghost small", onclick: async () => {
            if (await copyText(st.clipToken || "")) toast("已复制配对令牌");
          } }, "复制"),
          el("button", { type: "button", class: "btn btn-ghost small", id: prefix + "-rotate", onclick: (ev) => rotate(ev.currentTarget) }, "更换令牌"))),
      el("div", { class: "row" },
        el("button", { type: "button", class: "btn", id: prefix + "-prepare", onclick: () => prepare(false) }, "准备扩展目录"),
        el("button", { type: "button", class: "btn btn-ghost", id: prefix + "-open", onclick: () => prepare(true) }, "打开文件夹")),
      el("p", { class: "muted small" }, "更换令牌后旧令牌立即失效；仍在使用预配对令牌的扩展会自动跟上，手动填过令牌的需要重新填写。"),
      msg);
  }

  paint();
  return box;
}
