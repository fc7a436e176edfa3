// The writing-plugin market of the plugins view: the subscribed market sources with their state,
// categories, search, the listing (optionally with the full community catalogue) and installs,
// through the /api/article/obsidian routes. Installed plugins are trusted and enabled in the
// article view's writing-plugin manager.
import { api, el, toast } from "../api.js";
import { addMarketSourceDialog, failure, rowFailures, showRowFailure } from "./common.js";

const BASE = "/api/article/obsidian";
const LEVEL = { full: "完全兼容", partial: "部分兼容", unsupported: "不兼容" };

export function writingMarketSection() {
  const st = { category: "", q: "", community: false, last: null };
  const body = el("div", { id: "wm-body" });
  const sourcesBox = el("div", { id: "wm-sources", class: "muted small" });
  const cats = el("div", { class: "chips", id: "wm-categories" });
  const search = el("input", { class: "input", id: "wm-search", type: "search", placeholder: "搜索写作插件", "aria-label": "搜索写作插件" });
  const community = el("input", { type: "checkbox", id: "wm-community" });
  search.addEventListener("keydown", (e) => { if (e.key === "Enter") { st.q = search.value.trim(); load(false); } });
  community.addEventListener("change", () => { st.community = community.checked; load(false); });
  const node = el("section", { class: "card", id: "plugins-writing-market" },
    el("div", { class: "card-head" }, el("h2", null, "写作插件市场"),
      el("div", { class: "page-actions" },
        el("button", { type: "button", class: "btn", id: "wm-add", onclick: addSource }, "添加市场源"),
        el("button", { type: "button", class: "btn", id: "wm-refresh", onclick: () => load(true) }, "刷新"))),
    el("p", { class: "muted small" }, "为写作与发布挑选的编辑器插件。安装后在「文章」页的「写作插件」里确认权限并启用。"),
    sourcesBox,
    el("div", { class: "toolbar" }, search, el("label", { class: "small" }, community, " 包含全部社区插件")),
    cats, body);

  function renderSources(r) {
    // A failing source says so in a few words; the transport's own text stays in the tooltip.
    sourcesBox.replaceChildren(...(r.sources || []).map((s) => el("div", { "data-source": s.id, title: s.error || s.activeUrl || s.url },
      `${s.name} · ${s.enabled ? (s.error ? (s.fallback ? "暂时无法读取，显示内置精选" : "暂时无法读取") : `${s.count} 个插件`) : "已停用"}`,
      s.official ? null : el("button", { type: "button", class: "btn btn-small", "data-remove-source": s.id, onclick: () => removeSource(s) }, "删除"))),
    ...[r.warning ? el("div", {}, r.warning) : null].filter(Boolean));
    cats.replaceChildren(
      el("button", { type: "button", class: "chip-btn" + (st.category ? "" : " active"), onclick: () => { st.category = ""; load(false); } }, "全部"),
      ...(r.categories || []).map((c) => el("button", { type: "button", class: "chip-btn" + (st.category === c.id ? " active" : ""), "data-category": c.id, onclick: () => { st.category = c.id; load(false); } }, `${c.name} ${c.count}`)));
  }

  const failures = rowFailures();
  function item(it) {
    const btn = el("button", {
      type: "button", class: it.installed ? "btn" : "btn btn-primary", "data-wm-install": it.id, disabled: !!it.installed,
      onclick: async () => {
        const row = btn.closest(".market-item");
        failures.clear(it.id, row);
        btn.disabled = true;
        btn.textContent = "安装中…";
        try {
          const r = await api("POST", BASE + "/install", { sourceType: "market", id: it.id, repo: it.repo, downloadMirrors: it.downloadMirrors, files: it.files });
          toast(`已安装「${(r.plugin && r.plugin.manifest && r.plugin.manifest.name) || it.name}」，在文章页确认权限后启用`);
          load(false);
        } catch (err) {
          btn.disabled = false;
          btn.textContent = "安装";
          failures.fail(it.id, row, it.name || it.id, err);
        }
      },
    }, it.installed ? "已安装" : "安装");
    const row = el("li", { class: "market-item", "data-wm-id": it.id },
      el("div", { class: "skill-main" },
        el("strong", null, it.name || it.id), it.featuredTag ? el("span", { class: "chip" }, it.featuredTag) : null,
        it.compatLevel ? el("span", { class: "muted small" }, " " + (LEVEL[it.compatLevel] || it.compatLevel)) : null,
        el("div", { class: "muted small" }, it.description || ""),
        el("div", { class: "muted small" }, [it.author, it.repo, it.downloads ? `${it.downloads} 次下载` : ""].filter(Boolean).join(" · "))),
      btn);
    showRowFailure(row, failures.get(it.id));
    return row;
  }

  async function load(refresh) {
    const q = new URLSearchParams();
    if (refresh) q.set("refresh", "1");
    if (st.q) q.set("q", st.q);
    if (st.category) q.set("category", st.category);
    if (st.community) q.set("community", "1");
    try {
      const r = await api("GET", `${BASE}/market?${q}`);
      st.last = r;
      renderSources(r);
      body.replaceChildren(...[(r.items || []).length
        ? el("ul", { class: "market-list" }, r.items.map(item))
        : el("p", { class: "muted" }, "没有符合条件的插件。"),
      r.total > (r.items || []).length ? el("p", { class: "muted small" }, `共 ${r.total} 个，显示前 ${r.items.length} 个`) : null].filter(Boolean));
    } catch (err) {
      body.replaceChildren(failure(err, "写作插件市场"));
    }
  }

  function addSource() {
    return addMarketSourceDialog({
      title: "添加写作插件市场源", idPrefix: "wm-source", path: BASE + "/market/sources",
      done: () => { toast("已添加市场源"); load(false); },
    });
  }

  async function removeSource(s) {
    try { await api("DELETE", `${BASE}/market/sources/${encodeURIComponent(s.id)}`); load(false); } catch (err) { toast(err.message, "error"); }
  }

  return { node, load };
}
