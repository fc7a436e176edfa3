// View "插件": the built-in modules and community plugins, the skills kept in the workbench, the
// skill market and the gallery market.
import { api, el, toast, openDialog, isNotImplemented } from "../api.js";
import { pageHead, failure, addMarketSourceDialog, loadMarketInto, marketCard, marketList, marketSourceList, rowFailures } from "./common.js";
import { skillRows } from "../skills-ui.js";
import { pluginSections } from "./plugins-manage.js";
import { galleryMarketSection } from "./gallery-market.js";
import { pluginMarketSection } from "./plugins-market.js";
import { openSubmissionDialog } from "./extension-submit.js";
import { writingMarketSection } from "./plugins-writing-market.js";

export async function render(root, ctx, params = {}) {
  const skillsBox = el("div", { id: "skills-body" });
  const marketBox = el("div", { id: "skill-market-body" });
  const refreshMarket = el("button", { type: "button", class: "btn", id: "skill-market-refresh", onclick: () => loadMarket(true) }, "刷新");
  const addSource = el("button", { type: "button", class: "btn", id: "skill-market-add", onclick: addMarketSource }, "添加市场源");
  const install = el("button", { type: "button", class: "btn btn-primary", id: "skill-install-open", onclick: openInstall }, "安装技能");
  const checkUpdates = el("button", { type: "button", class: "btn", id: "skill-check-updates", onclick: runChecks }, "检查更新");
  const discover = el("button", { type: "button", class: "btn", id: "skill-discover", onclick: openDiscover }, "从本机工具导入");

  const plugins = pluginSections();
  const pluginMarket = pluginMarketSection({ onChanged: () => plugins.load() });
  root.append(pageHead("插件", "内置模块、社区插件、技能、技能市场与图库市场"), ...plugins.sections, pluginMarket.node,
    el("section", { class: "card", id: "plugins-skills" },
      el("div", { class: "card-head" }, el("h2", null, "技能"), el("div", { class: "page-actions" }, install, discover, checkUpdates)),
      skillsBox),
    el("section", { class: "card", id: "plugins-skill-market" },
      el("div", { class: "card-head" }, el("h2", null, "技能市场"), el("div", { class: "page-actions" }, addSource, refreshMarket)),
      marketBox));
  const galleryMarket = galleryMarketSection(ctx);
  root.append(galleryMarket.node);
  const writingMarket = writingMarketSection();
  root.append(writingMarket.node);

  async function loadSkills() {
    try {
      const r = await api("GET", "/api/skills");
      skillsBox.replaceChildren(skillRows(r.items || [], { onChanged: () => { loadSkills(); loadMarket(false); } }));
    } catch (err) {
      skillsBox.replaceChildren(failure(err, "技能"));
    }
  }

  const skillFailures = rowFailures();
  function skillCard(s, mirror) {
    const btn = el("button", {
      type: "button", class: s.installed && !s.hasUpdate ? "btn" : "btn btn-primary", "data-market-install": s.id,
      disabled: s.installed && !s.hasUpdate,
      onclick: async () => {
        const row = btn.closest(".market-item");
        skillFailures.clear(s.id, row);
        btn.disabled = true;
        btn.textContent = "安装中…";
        try {
          const r = await api("POST", "/api/skills/market/install", { id: s.id, mirror });
          toast(`已安装「${(r.skill && r.skill.name) || s.name}」`);
          renderMarket(r);
          loadSkills();
        } catch (err) {
          btn.disabled = false;
          btn.textContent = s.installed && s.hasUpdate ? "更新" : "安装";
          skillFailures.fail(s.id, row, s.name, err);
        }
      },
    }, s.installed ? (s.hasUpdate ? "更新" : "已安装") : "安装");
    return marketCard({
      attrs: { "data-market-id": s.id },
      title: s.name,
      chips: [s.badge ? el("span", { class: "chip" }, s.badge) : null],
      meta: `v${s.version || "1.0.0"} · ${s.marketName || ""}`,
      description: s.description,
      actions: [btn],
      error: skillFailures.get(s.id),
    });
  }

  function renderMarket(r) {
    const sources = marketSourceList(r.sources, {
      unit: "技能", attr: "data-source-id", removeAttr: "data-source-remove",
      remove: async (src) => renderMarket(await api("DELETE", `/api/skills/market/sources/${encodeURIComponent(src.id)}`)),
    });
    marketBox.replaceChildren(sources, marketList("skill-market-list", (r.skills || []).map((s) => skillCard(s, r.defaultMirror)), "市场中暂无技能"));
  }

  function loadMarket(refresh) {
    return loadMarketInto(marketBox, "/api/skills/market" + (refresh ? "?refresh=1" : ""), renderMarket, "技能市场");
  }

  function addMarketSource() {
    return addMarketSourceDialog({ title: "添加技能市场源", idPrefix: "skill-market", path: "/api/skills/market/sources", done: renderMarket });
  }

  async function openInstall() {
    const source = el("input", { class: "input", id: "skill-install-source", placeholder: "本地路径或链接（GitHub 页面、SKILL.md、.zip）" });
    const content = el("textarea", { class: "input", id: "skill-install-content", rows: 6, placeholder: "或直接粘贴 SKILL.md 内容" });
    const file = el("input", { type: "file", id: "skill-install-file", accept: ".md,.zip" });
    await openDialog({
      title: "安装技能",
      body: el("div", { class: "form" }, source, content, file),
      buttons: [{ label: "取消", value: "" }, {
        label: "安装", value: "ok", primary: true,
        onClick: async () => {
          try {
            let r;
            if (file.files && file.files[0]) {
              const fd = new FormData();
              fd.append("file", file.files[0]);
              r = await api("POST", "/api/skills/install", fd);
            } else {
              r = await api("POST", "/api/skills/install", { source: source.value, content: content.value });
            }
            toast(`已安装「${r.skill.name}」`);
            loadSkills();
            return true;
          } catch (err) { toast(err.message, "error"); return false; }
        },
      }],
    });
  }

  async function runChecks() {
    checkUpdates.disabled = true;
    try {
      const r = await api("POST", "/api/skills/check-updates");
      const items = r.items || [];
      const n = items.filter((i) => i.updateAvailable).length;
      // A check that failed says nothing about its skill: it is reported, never counted as current.
      // One that could not run because this build names no address is said plainly, not as a failure.
      const unchecked = items.filter((i) => i.notConfigured);
      const failed = items.filter((i) => i.error && !i.notConfigured);
      const parts = [];
      if (unchecked.length) parts.push(unchecked.map((i) => `「${i.name || i.id}」未检查更新（${i.error}）`).join("；"));
      if (n) parts.push(`${n} 个技能可更新`);
      if (failed.length) parts.push(`${failed.length} 个技能检查失败（${failed.map((i) => `${i.name || i.id}：${i.error}`).join("；")}）`);
      if (!n && !failed.length && items.length > unchecked.length) parts.push(unchecked.length ? "其余技能都是最新的" : "技能都是最新的");
      toast(parts.length ? parts.join("，") : "技能都是最新的", failed.length ? "error" : undefined);
      loadSkills();
    } catch (err) { toast(err.message, "error"); } finally { checkUpdates.disabled = false; }
  }

  async function openDiscover() {
    let r;
    try { r = await api("GET", "/api/skills/discover"); } catch (err) { toast(err.message, "error"); return; }
    const picks = [];
    const body = el("div", { class: "form", id: "skill-discover-list" });
    if (!(r.clients || []).length) body.append(el("p", { class: "muted" }, "本机未发现其他工具的技能"));
    for (const c of r.clients || []) {
      body.append(el("h3", null, `${c.name}（${c.skillCount}）`));
      for (const s of c.skills) {
        const cb = el("input", { type: "checkbox", disabled: s.installed });
        picks.push([cb, s]);
        body.append(el("label", { class: "check" }, cb, el("span", null, s.name), s.installed ? el("span", { class: "muted small" }, "（已导入）") : null));
      }
    }
    await openDialog({
      title: "从本机工具导入技能", body,
      buttons: [{ label: "取消", value: "" }, {
        label: "导入", value: "ok", primary: true,
        onClick: async () => {
          const items = picks.filter(([cb]) => cb.checked).map(([, s]) => ({ dir: s.dir, clientId: s.clientId, clientName: s.clientName }));
          try {
            const res = await api("POST", "/api/skills/import-local", { items });
            toast(`已导入 ${res.imported.length} 个技能`);
            loadSkills();
            return true;
          } catch (err) { toast(err.message, "error"); return false; }
        },
      }],
    });
  }

  const off = ctx && ctx.onEvent ? ctx.onEvent((ev) => {
    if (ev && ev.type === "skills") loadSkills();
    if (ev && ev.type === "plugins") plugins.load();
  }) : null;
  if (params.tab === "submit") openSubmissionDialog();
  await Promise.all([plugins.load(), pluginMarket.load(), loadSkills(), loadMarket(false), galleryMarket.load(false), writingMarket.load(false)]);
  // Opened for one of its sections (the gallery view's 图库市场): that section is brought into view
  // once the page is on screen.
  const target = params.section ? root.querySelector("#plugins-" + CSS.escape(params.section)) : null;
  if (target) {
    const bring = (frames) => {
      if (target.isConnected) target.scrollIntoView({ block: "start" });
      else if (frames > 0) requestAnimationFrame(() => bring(frames - 1));
    };
    requestAnimationFrame(() => bring(60));
  }
  return () => { if (typeof off === "function") off(); };
}
