// Privacy consent dialog: a gate at first run, and the same choices later from the settings page.
import { api, el, openDialog, toast } from "./api.js";

// options.gate: the first-run form, which cannot be dismissed. options.settings: the current
// settings, used for the starting state when opened from the settings page. options.desktop:
// the desktop shell runs; only there does the first run offer start at login ticked (a browser
// tab has nothing to start).
export function openConsent({ gate = false, settings = {}, desktop = false } = {}) {
  const diag = el("input", { type: "checkbox", id: "consent-telemetry" });
  const login = el("input", { type: "checkbox", id: "consent-login" });
  diag.checked = gate ? true : !settings.telemetryDisabled;
  login.checked = gate ? desktop : !!settings.launchAtLogin;
  const error = el("p", { class: "form-error", role: "alert" });

  const body = el("div", { class: "consent" },
    el("p", null, "Velmora 是本地优先的创作工作台：作品、设置与素材都保存在这台电脑上。"),
    el("p", null, "为改进稳定性，我们希望收集匿名诊断数据（错误与崩溃信息、功能使用次数）。不包含你的作品、提示词、文件路径或密钥，可随时在设置中关闭。"),
    el("label", { class: "check" }, diag, el("span", null, "发送匿名诊断数据，帮助改进 Velmora")),
    el("label", { class: "check" }, login, el("span", null, "开机时自动启动 Velmora")),
    el("p", { class: "muted small" }, "继续使用即表示你同意《隐私说明》（版本 2026-11）。自动更新将保持开启。"),
    error);

  const save = async () => {
    error.textContent = "";
    try {
      await api("PATCH", "/api/settings", {
        acceptPrivacyConsent: true,
        telemetryDisabled: !diag.checked,
        launchAtLogin: login.checked,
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
