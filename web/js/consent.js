// Privacy consent dialog: a gate at first run, and the same choices later from the settings page.
import { api, el, openDialog, toast } from "./api.js";

// options.gate: the first-run form, which cannot be dismissed. options.settings: the current
// settings, used for the starting state when opened from the settings page. options.desktop:
// the desktop shell runs; only there is start at login offered (ticked at first run): a browser
// tab has nothing to start.
export function openConsent({ gate = false, settings = {}, desktop = false } = {}) {
  const diag = el("input", { type: "checkbox", id: "consent-telemetry" });
  const login = el("input", { type: "checkbox", id: "consent-login" });
  // Diagnostics are opt-in: the first run starts with the box clear.
  diag.checked = gate ? false : !settings.telemetryDisabled;
  login.checked = gate ? desktop : !!settings.launchAtLogin;
  const error = el("p", { class: "form-error", role: "alert" });
  const notice = privacyNotice();
  const noticeLink = el("a", { href: "#consent-notice", id: "consent-notice-link", "aria-controls": "consent-notice", "aria-expanded": "false",
    onclick: (ev) => {
      ev.preventDefault();
      notice.hidden = !notice.hidden;
      noticeLink.setAttribute("aria-expanded", String(!notice.hidden));
      if (!notice.hidden) notice.scrollIntoView({ block: "nearest" });
    } }, "《隐私说明》");

  const body = el("div", { class: "consent" },
    el("p", null, "Velmora 是本地优先的创作工作台：作品、设置与素材都保存在这台电脑上。"),
    el("p", null, "为改进稳定性，我们希望收集匿名诊断数据（错误与崩溃信息、功能使用次数）。不包含你的作品、提示词、文件路径或密钥，可随时在设置中关闭。"),
    el("label", { class: "check" }, diag, el("span", null, "发送匿名诊断数据，帮助改进 Velmora")),
    desktop ? el("label", { class: "check" }, login, el("span", null, "开机时自动启动 Velmora")) : null,
    el("p", { class: "muted small" }, "继续使用即表示你同意", noticeLink, "（版本 2026-11）。自动更新将保持开启。"),
    notice,
    error);

  const save = async () => {
    error.textContent = "";
    try {
      await api("PATCH", "/api/settings", {
        acceptPrivacyConsent: true,
        telemetryDisabled: !diag.checked,
        // Start at login is only the desktop shell's to change.
        ...(desktop ? { launchAtLogin: login.checked } : {}),
        autoUpdateMode: "auto",
        autoCheckUpdate: true,
      });
      return true;
    } catch (err) {
      error.textContent = err.message;
      return false;
    }
  };

  const buttons = gate
    ? [
      { label: "暂不同意并退出", value: "quit", onClick: async () => {
        try { await api("POST", "/api/app/quit"); } catch (err) { /* the process may already be gone */ }
        // Only the desktop shell can end the process; a browser tab is served by a workbench
        // that keeps running until it is stopped where it was started.
        document.body.replaceChildren(desktop
          ? el("div", { class: "quit-screen" },
            el("h1", null, "Velmora 已退出"), el("p", { class: "muted" }, "你可以关闭此页面。"))
          : el("div", { class: "quit-screen" },
            el("h1", null, "你没有同意隐私说明"),
            el("p", null, "Velmora 工作台仍在运行。要停止它，请回到启动它的终端按 Ctrl+C（或结束 velmora 进程）。"),
            el("p", { class: "muted" }, "你可以关闭此页面；重新打开此页面时可以再次选择。")));
        return true;
      } },
      { label: "同意并开始使用", value: "accept", primary: true, onClick: save },
    ]
    : [
      { label: "取消", value: "" },
      { label: "保存", value: "accept", primary: true, onClick: async () => {
        const ok = await save();
        if (ok) toast("隐私选项已保存");
        return ok;
      } },
    ];
  return openDialog({ title: gate ? "欢迎使用 Velmora" : "隐私与启动", body, buttons, gate, className: "consent-dialog" });
}

// The privacy notice the consent refers to, shown in place under its link.
function privacyNotice() {
  return el("section", { class: "consent-notice", id: "consent-notice", hidden: true, "aria-label": "隐私说明" },
    el("h3", null, "隐私说明（版本 2026-11）"),
    el("ul", null,
      el("li", null, "作品、提示词、参考图、设置与密钥都保存在这台电脑上，不会因诊断数据而上传。"),
      el("li", null, "只有在你勾选「发送匿名诊断数据」后，才会发送匿名的启动、功能使用次数与错误报告；默认不发送。"),
      el("li", null, "诊断数据只包含允许列表中的事件，发送前会去掉可能识别你的内容（路径、地址、密钥、提示词等），不写入磁盘。"),
      el("li", null, "随时可以在「设置 → 隐私」中关闭诊断数据，或查看本次运行实际发送的内容。"),
      el("li", null, "使用官网账号、社区分享或官网生图时，相应内容按该功能的说明发送到官网。")));
}
