// The plugins view's own sections: the built-in modules with their switches, and the community
// plugins installed in the plugins folder with enable, disable and remove.
import { api, el, toast, openDialog } from "../api.js";
import { failure } from "./common.js";

const STATE_LABEL = { active: "运行中", off: "已关闭", pending: "等待中", failed: "启动失败" };

function switchFor(id, checked, label, onChange, disabled = false) {
  const cb = el("input", { type: "checkbox", id, role: "switch", "aria-label": label });
  cb.checked = !!checked;
  cb.disabled = !!disabled;
  cb.addEventListener("change", () => onChange(cb));
  return el("label", { class: "switch", for: id }, cb, el("span", { class: "switch-track", "aria-hidden": "true" }),
    el("span", { class: "small" }, checked ? "已启用" : "已停用"));
}

function compatOf(p) { return (p.dsh && p.dsh.compat) || ""; }

// A DSH plugin runs its code with the workbench's full access. Every road that would switch one
// on (its switch, an install, a market install, an update) asks here first; the server keeps it
// off until this answer, and asks again whenever the code or its origin changes.
export async function confirmDSHCode(p) {
  const v = await openDialog({
    title: `启用「${p.name || p.id}」`,
    className: "dsh-confirm",
    body: el("div", null,
      el("p", null, "这是一个 DSH 插件，启用后它的代码会在本机运行，拥有与工作台相同的权限（读写文件、访问网络）。"),
      p.source ? el("p", { class: "muted small" }, `来源：${p.source}`) : null,
      el("p", { class: "muted small" }, "只启用你信任的来源。插件代码或来源变化后会再次询问。")),
    buttons: [{ label: "取消", value: "" }, { label: "信任并启用", value: "ok", primary: true }],
  });
  return v === "ok";
}

// After a road answered a plugin record with needsConfirmation: asks, then switches it on with
// the answer. True when the plugin now runs.
export async function enableAfterConfirm(p) {
  const name = p.name || p.id;
  if (!(await confirmDSHCode(p))) {
    toast(`「${name}」未启用：它的代码需要你确认后才会运行`);
    return false;
  }
  try {
    await api("PATCH", `/api/plugins/${encodeURIComponent("community:" + p.id)}`, { enabled: true, confirmed: true });
    toast(`已启用「${name}」`);
    return true;
  } catch (err) {
    toast(err.message, "error");
    return false;
  }
}

export function pluginSections() {
  const modulesBox = el("div", { id: "plugin-modules-body" });
  const communityBox = el("div", { id: "plugin-community-body" });
  const sections = [
    el("section", { class: "card", id: "plugins-modules" },
      el("div", { class: "card-head" }, el("h2", null, "内置模块")),
      el("p", { class: "muted small" }, "关闭不用的模块后，它的页面会从导航中隐藏；仍有数据的模块不能关闭。"),
      modulesBox),
    el("section", { class: "card", id: "plugins-community" },
      el("div", { class: "card-head" }, el("h2", null, "社区插件")),
      communityBox),
  ];
  let known = {};

  async function patch(id, body) {
    const r = await api("PATCH", `/api/plugins/${encodeURIComponent(id)}`, body);
    paint(r);
    return r;
  }

  function moduleRow(m) {
    const sw = switchFor(`module-${m.id}`, m.enabled, `启用 ${m.name}`, async (cb) => {
      cb.disabled = true;
      try {
        await patch(m.id, { enabled: cb.checked });
        toast(cb.checked ? `已启用「${m.name}」` : `已关闭「${m.name}」`);
      } catch (err) {
        cb.checked = !cb.checked;
        toast(err.message, "error");
        cb.disabled = false;
      }
    }, m.locked);
    const state = el("span", { class: "badge" + (m.state === "active" ? " ok" : m.state === "failed" ? " warn" : "") }, STATE_LABEL[m.state] || m.state);
    return el("li", { class: "skill-row", "data-module-id": m.id },
      el("div", { class: "skill-main" },
        el("strong", null, m.name), state,
        m.locked ? el("span", { class: "badge", title: "仍有数据使用该模块" }, `使用中 · ${m.inUse} 项`) : null,
        el("p", { class: "muted small" }, m.desc),
        m.reason ? el("p", { class: "muted small" }, m.reason) : null),
      el("div", { class: "skill-actions" }, sw));
  }

  function communityRow(p) {
    const compat = compatOf(p);
    const unsupported = p.kind === "dsh" && compat === "unsupported";
    const sw = switchFor(`plugin-${p.id}`, p.enabled, `启用 ${p.name || p.id}`, async (cb) => {
      cb.disabled = true;
      const on = cb.checked;
      try {
        try {
          await patch("community:" + p.id, { enabled: on });
        } catch (err) {
          if (!(on && err.code === "needs_confirmation")) throw err;
          if (!(await confirmDSHCode(p))) { cb.checked = false; cb.disabled = false; return; }
          await patch("community:" + p.id, { enabled: true, confirmed: true });
        }
        toast(on ? `已启用「${p.name || p.id}」` : `已停用「${p.name || p.id}」`);
      } catch (err) {
        cb.checked = !on;
        cb.disabled = false;
        toast(err.message, "error");
      }
    }, !!p.error || unsupported);
    const remove = el("button", {
      type: "button", class: "btn btn-small btn-danger", "data-plugin-remove": p.id,
      onclick: async () => {
        const v = await openDialog({
          title: `删除「${p.name || p.id}」`,
          body: el("p", null, p.dsh && p.dsh.linked ? "只移除与本地目录的链接，目录中的文件保留。" : "插件目录会被删除。"),
          buttons: [{ label: "取消", value: "" }, { label: "删除", value: "ok", primary: true }],
        });
        if (v !== "ok") return;
        try {
          await api("DELETE", `/api/plugins/${encodeURIComponent(p.id)}`);
          toast(`已删除「${p.name || p.id}」`);
          load();
        } catch (err) { toast(err.message, "error"); }
      },
    }, "删除");
    const perms = (p.permissions || []).map((k) => el("span", { class: "chip small", title: k }, known[k] || k));
    const badges = [
      p.kind === "dsh" ? el("span", { class: "badge" }, "DSH") : null,
      compat === "partial" ? el("span", { class: "badge warn", title: (p.dsh.compatReasons || []).join("；") }, "部分兼容") : null,
      unsupported ? el("span", { class: "badge warn", title: (p.dsh.compatReasons || []).join("；") }, "暂不支持") : null,
      p.version ? el("span", { class: "muted small" }, ` v${p.version}`) : null,
    ];
    return el("li", { class: "skill-row", "data-plugin-id": p.id },
      el("div", { class: "skill-main" },
        el("strong", null, p.name || p.id), ...badges,
        p.description ? el("p", { class: "muted small" }, p.description) : null,
        p.error ? el("p", { class: "notice notice-error small" }, p.error) : null,
        p.needsConfirmation ? el("p", { class: "notice small", "data-needs-confirmation": p.id }, "插件代码或来源已变化，打开开关确认后才会运行。") : null,
        unsupported ? el("p", { class: "muted small" }, (p.dsh.compatReasons || []).join("；")) : null,
        perms.length ? el("div", { class: "chips plugin-perms" }, ...perms) : null),
      el("div", { class: "skill-actions" }, remove, sw));
  }

  function paint(r) {
    known = r.knownPermissions || {};
    const mods = r.builtin || [];
    modulesBox.replaceChildren(mods.length
      ? el("ul", { class: "skill-list", id: "plugin-module-list" }, ...mods.map(moduleRow))
      : el("p", { class: "muted" }, "没有内置模块"));
    const list = r.community || [];
    communityBox.replaceChildren(list.length
      ? el("ul", { class: "skill-list", id: "plugin-community-list" }, ...list.map(communityRow))
      : el("p", { class: "muted", id: "plugin-community-empty" }, "还没有安装社区插件。把插件放进数据目录的 plugins 文件夹后会显示在这里。"));
  }

  async function load() {
    try {
      paint(await api("GET", "/api/plugins"));
    } catch (err) {
      modulesBox.replaceChildren(failure(err, "内置模块"));
      communityBox.replaceChildren();
    }
  }

  return { sections, load };
}
