// The plugin market in the plugins view: installing a plugin from a source text (folder, npm
// package, git repository, archive link), the update checks with one-by-one and "update all",
// and the market sources with their plugins, through the /api/plugins install, market and
// update routes. onChanged is called after every install or update so the plugin list repaints.
import { api, el, toast, openDialog } from "../api.js";
import { addMarketSourceDialog, busyButton as busy, failure, loadMarketInto, marketCard, marketList, marketSourceList } from "./common.js";
import { openSubmissionDialog } from "./extension-submit.js";
import { enableAfterConfirm } from "./plugins-manage.js";

function iconURL(url) {
  return `/files/market-icon?url=${encodeURIComponent(url)}`;
}

function priceChip(p) {
  const pr = p.pricing || {};
  if (pr.model === "pro") return el("span", { class: "chip" }, "会员");
  if (pr.model === "credits" && pr.credits > 0) return el("span", { class: "chip" }, `${pr.credits} 积分`);
  if (pr.model === "paid" && pr.priceCents > 0) return el("span", { class: "chip" }, `¥${(pr.priceCents / 100).toFixed(2)}`);
  return null;
}

const STATUS_TEXT = { update: "可更新", current: "已是最新", local: "本地目录", unknown: "无法检查" };

export function pluginMarketSection({ onChanged } = {}) {
  const updatesBox = el("div", { id: "plugin-updates-body" });
  const marketBox = el("div", { id: "plugin-market-body" });
  const installBtn = el("button", { type: "button", class: "btn btn-primary", id: "plugin-install-open", onclick: openInstall }, "安装插件");
  const checkBtn = el("button", { type: "button", class: "btn", id: "plugin-check-updates", onclick: check }, "检查更新");
  const allBtn = el("button", { type: "button", class: "btn", id: "plugin-update-all", onclick: updateAll, hidden: true }, "全部更新");
  const addBtn = el("button", { type: "button", class: "btn", id: "plugin-market-add", onclick: addSource }, "添加市场源");
  const refreshBtn = el("button", { type: "button", class: "btn", id: "plugin-market-refresh", onclick: () => loadMarket(true) }, "刷新");
  const submitBtn = el("button", { type: "button", class: "btn", id: "plugin-submit-open", onclick: () => openSubmissionDialog() }, "提交扩展");
  const node = el("div", { class: "plugin-market-sections" },
    el("section", { class: "card", id: "plugins-updates" },
      el("div", { class: "card-head" }, el("h2", null, "安装与更新"), el("div", { class: "page-actions" }, installBtn, checkBtn, allBtn)),
      updatesBox),
    el("section", { class: "card", id: "plugins-market" },
      el("div", { class: "card-head" }, el("h2", null, "插件市场"), el("div", { class: "page-actions" }, submitBtn, addBtn, refreshBtn)),
      marketBox));

  function changed() {
    if (onChanged) onChanged();
  }

  function paintUpdates(snap) {
    const items = snap.plugins || [];
    const outdated = items.filter((i) => i.status === "update");
    allBtn.hidden = outdated.length === 0;
    allBtn.textContent = outdated.length ? `全部更新（${outdated.length}）` : "全部更新";
    if (!items.length) {
      updatesBox.replaceChildren(el("p", { class: "muted" }, "还没有安装社区插件"));
      return;
    }
    const rows = items.map((i) => {
      const btn = i.status === "update" ? el("button", { type: "button", class: "btn btn-primary btn-small", "data-plugin-update": i.id }, "更新") : null;
      if (btn) btn.addEventListener("click", async () => {
        const done = busy(btn, "更新中…");
        try {
          const r = await api("POST", `/api/plugins/${encodeURIComponent(i.id)}/update`, {});
          toast(`已更新「${(r.plugin && r.plugin.name) || i.name || i.id}」${r.plugin && r.plugin.version ? " 到 v" + r.plugin.version : ""}`);
          paintUpdates(r.updates || {});
          if (r.plugin && r.plugin.needsConfirmation) await enableAfterConfirm(r.plugin);
          loadMarket(false);
          changed();
        } catch (err) { toast(err.message, "error"); done(); }
      });
      const versions = [i.currentVersion ? `v${i.currentVersion}` : i.installedCommit || "",
        i.status === "update" ? `→ ${i.latestVersion ? "v" + i.latestVersion : i.remoteCommit || ""}` : ""].filter(Boolean).join(" ");
      return el("li", { class: "skill-row", "data-update-id": i.id, "data-status": i.status },
        el("div", { class: "skill-main" },
          el("strong", null, i.name || i.id),
          el("span", { class: i.status === "update" ? "badge" : "muted small" }, " " + (STATUS_TEXT[i.status] || i.status)),
          versions ? el("span", { class: "muted small" }, " " + versions) : null,
          i.error ? el("p", { class: "muted small" }, i.error) : null),
        el("div", { class: "skill-actions" }, btn));
    });
    updatesBox.replaceChildren(el("ul", { class: "skill-list", id: "plugin-update-list" }, ...rows));
    if (snap.at || snap.checkedAt) updatesBox.append(el("p", { class: "muted small" }, `上次检查：${new Date(snap.at || snap.checkedAt).toLocaleString()}`));
  }

  async function loadUpdates() {
    try {
      const r = await api("GET", "/api/plugins/updates");
      paintUpdates({ plugins: r.plugins, at: r.checkedAt });
    } catch (err) {
      updatesBox.replaceChildren(failure(err, "插件更新"));
    }
  }

  async function check() {
    const done = busy(checkBtn, "检查中…");
    try {
      const r = await api("POST", "/api/plugins/check", {});
      paintUpdates(r);
      toast(r.outdatedCount ? `${r.outdatedCount} 个插件可更新` : "插件都是最新的");
    } catch (err) { toast(err.message, "error"); } finally { done(); }
  }

  async function updateAll() {
    const done = busy(allBtn, "更新中…");
    try {
      const r = await api("POST", "/api/plugins/update", {});
      const ok = (r.updated || []).length, bad = r.failed || [];
      if (bad.length) toast(`已更新 ${ok} 个；失败：${bad.map((f) => `${f.name || f.id}：${f.error}`).join("；")}`, "error");
      else toast(ok ? `已更新 ${ok} 个插件` : "没有需要更新的插件");
      done();
      paintUpdates(r.updates || {});
      for (const u of r.updated || []) {
        if (u.needsConfirmation) await enableAfterConfirm(u);
      }
      loadMarket(false);
      changed();
    } catch (err) { toast(err.message, "error"); done(); }
  }

  function pluginRow(p) {
    const label = !p.installed ? "安装" : p.updateAvailable ? "更新" : "重新安装";
    const btn = el("button", { type: "button", class: p.installed && !p.updateAvailable ? "btn" : "btn btn-primary", "data-plugin-market-install": p.name }, label);
    btn.addEventListener("click", async () => {
      const done = busy(btn, p.installed ? "更新中…" : "安装中…");
      try {
        const r = await api("POST", "/api/plugins/market/install", { sourceId: p.sourceId, name: p.name, enable: !p.installed });
        toast(`已安装「${(r.plugin && r.plugin.name) || p.title}」${r.plugin && r.plugin.version ? " v" + r.plugin.version : ""}`);
        if (r.plugin && r.plugin.needsConfirmation) await enableAfterConfirm(r.plugin);
        loadMarket(false);
        loadUpdates();
        changed();
      } catch (err) { toast(err.message, "error"); done(); }
    });
    const version = p.installed && p.installedVersion && p.installedVersion !== p.latestVersion
      ? `v${p.installedVersion} → v${p.latestVersion}` : `v${p.latestVersion || p.latestCommit || ""}`;
    const meta = [version, p.author || "", p.sourceName || "", p.installed ? (p.enabled ? "已启用" : "已安装") : ""].filter(Boolean).join(" · ");
    const pic = p.icon
      ? el("img", { class: "plugin-market-icon", src: iconURL(p.icon), alt: "", loading: "lazy", width: 36, height: 36 })
      : el("span", { class: "plugin-market-icon placeholder", "aria-hidden": "true" }, (p.title || p.name || "?").slice(0, 1));
    const labels = p.labels || [];
    return marketCard({
      attrs: { "data-plugin-market": p.name },
      pic,
      title: p.title || p.name,
      chips: [
        labels.includes("official") ? el("span", { class: "chip" }, "官方") : null,
        labels.includes("velmora-verified") ? el("span", { class: "chip" }, "已验证") : null,
        priceChip(p),
        p.updateAvailable ? el("span", { class: "badge" }, p.updateReason === "new_commits" ? "有新提交" : "有新版本") : null,
      ],
      meta,
      description: p.description,
      actions: [btn],
    });
  }

  function paintMarket(r) {
    const sources = marketSourceList(r.sources, {
      unit: "插件", attr: "data-plugin-source-id", removeAttr: "data-plugin-source-remove",
      remove: async (src) => { await api("DELETE", `/api/plugins/market/sources/${encodeURIComponent(src.id)}`); loadMarket(false); },
    });
    marketBox.replaceChildren(sources, marketList("plugin-market-list", (r.plugins || []).map(pluginRow), "市场中暂无插件"));
  }

  function loadMarket(refresh) {
    return loadMarketInto(marketBox, "/api/plugins/market" + (refresh ? "?refresh=1" : ""), paintMarket, "插件市场");
  }

  function addSource() {
    return addMarketSourceDialog({ title: "添加插件市场源", idPrefix: "plugin-market", path: "/api/plugins/market/sources", done: () => loadMarket(false) });
  }

  async function openInstall() {
    const source = el("input", { class: "input", id: "plugin-install-source", placeholder: "本地目录、owner/repo、https://….git、npm:<包名>，或 .zip / .tar.gz 链接" });
    const enable = el("input", { type: "checkbox", id: "plugin-install-enable", checked: true });
    let installed = null;
    await openDialog({
      title: "安装插件",
      body: el("div", { class: "form" }, source, el("label", { class: "check" }, enable, el("span", null, "安装后启用"))),
      buttons: [{ label: "取消", value: "" }, {
        label: "安装", value: "ok", primary: true,
        onClick: async () => {
          const btn = document.querySelector(".dialog .btn-primary");
          const done = btn ? busy(btn, "安装中…") : () => {};
          try {
            const r = await api("POST", "/api/plugins/install", { source: source.value, enable: enable.checked });
            toast(`已安装「${(r.plugin && (r.plugin.name || r.plugin.id)) || source.value}」`);
            installed = r.plugin || null;
            loadUpdates();
            loadMarket(false);
            changed();
            return true;
          } catch (err) { toast(err.message, "error"); return false; } finally { done(); }
        },
      }],
    });
    // Asked once the install dialog is gone, the same way as the plugin's switch asks.
    if (installed && installed.needsConfirmation && await enableAfterConfirm(installed)) changed();
  }

  async function load() {
    await Promise.all([loadUpdates(), loadMarket(false)]);
  }

  return { node, load, loadUpdates };
}
