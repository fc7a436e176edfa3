// The gallery market: subscribed market sources, their packs with install state and updates, and
// installs from a link, a folder or a file on this machine, through the /api/galleries/market routes.
// Used by the plugins view (the market section) and the gallery view's "图库" tab (install).
import { api, el, toast, openDialog } from "../api.js";
import { addMarketSourceDialog, busyButton as busy, loadMarketInto, marketCard, marketList, marketSourceList, rowFailures } from "./common.js";

function sizeText(bytes) {
  const n = Number(bytes) || 0;
  if (n >= 1 << 20) return `${(n / (1 << 20)).toFixed(1)} MB`;
  if (n >= 1 << 10) return `${Math.round(n / (1 << 10))} KB`;
  return `${n} B`;
}

// Asks for a link or a local path and installs it; resolves with the market view or null.
export async function installFromSource() {
  const source = el("input", { class: "input", id: "gm-source", placeholder: "图库 JSON / ZIP 链接，或本机目录、.json、.zip 文件路径" });
  const id = el("input", { class: "input", id: "gm-source-id", placeholder: "图库标识（可选，小写字母、数字、- 与 _）" });
  let view = null;
  await openDialog({
    title: "安装图库",
    body: el("div", { class: "form" }, source, id),
    buttons: [{ label: "取消", value: "" }, {
      label: "安装", value: "ok", primary: true,
      onClick: async () => {
        const btn = document.querySelector(".dialog .btn-primary");
        const done = btn ? busy(btn, "下载中…") : () => {};
        try {
          view = await api("POST", "/api/galleries/packs/install", { source: source.value, id: id.value });
          const p = (view.installed || [])[0];
          toast(`已安装图库「${(p && p.name) || source.value}」`);
          return true;
        } catch (err) {
          toast(err.message, "error");
          return false;
        } finally {
          done();
        }
      },
    }],
  });
  return view;
}

export function galleryMarketSection(ctx) {
  const box = el("div", { id: "gallery-market-body" });
  const refresh = el("button", { type: "button", class: "btn", id: "gallery-market-refresh", onclick: () => load(true) }, "刷新");
  const add = el("button", { type: "button", class: "btn", id: "gallery-market-add", onclick: addSource }, "添加市场源");
  const typed = el("button", { type: "button", class: "btn", id: "gallery-market-typed", onclick: async () => { const v = await installFromSource(); if (v) paint(v); } }, "从链接或本机安装");
  const node = el("section", { class: "card", id: "plugins-gallery-market" },
    el("div", { class: "card-head" }, el("h2", null, "图库市场"), el("div", { class: "page-actions" }, typed, add, refresh)),
    box);

  const failures = rowFailures();
  function packRow(p, mirror) {
    const action = el("button", {
      type: "button", class: p.installed && !p.hasUpdate ? "btn" : "btn btn-primary", "data-gallery-install": p.id,
      disabled: p.installed && !p.hasUpdate,
    }, p.installed ? (p.hasUpdate ? "更新" : "已安装") : "安装");
    action.addEventListener("click", async () => {
      const row = action.closest(".market-item");
      failures.clear(p.id, row);
      const done = busy(action, "下载中…");
      try {
        const r = await api("POST", "/api/galleries/market/install", { ids: [p.id], mirror });
        if (r.errors && r.errors.length) failures.fail(p.id, null, p.name, r.errors.join("；"));
        else toast(`已安装图库「${p.name}」`);
        paint(r);
      } catch (err) {
        done();
        failures.fail(p.id, row, p.name, err);
      }
    });
    const remove = p.installed ? el("button", {
      type: "button", class: "btn btn-small", "data-gallery-remove": p.id,
      onclick: async () => {
        try { paint(await api("POST", `/api/galleries/packs/${encodeURIComponent(p.id)}/uninstall`, {})); toast(`已移除图库「${p.name}」`); } catch (err) { toast(err.message, "error"); }
      },
    }, "移除") : null;
    const meta = [p.version ? `v${p.version}` : "", p.marketName || "", p.installed && p.itemCount ? `${p.itemCount} 项` : "",
      p.cachedFiles ? `已缓存 ${p.cachedFiles} 个文件（${sizeText(p.cachedBytes)}）` : ""].filter(Boolean).join(" · ");
    return marketCard({
      attrs: { "data-gallery-id": p.id },
      title: p.name,
      chips: [p.badge ? el("span", { class: "chip" }, p.badge) : null],
      meta,
      description: p.description,
      actions: [remove, action],
      error: failures.get(p.id),
    });
  }

  function paint(r) {
    const sources = marketSourceList(r.sources, {
      unit: "图库", attr: "data-source-id", removeAttr: "data-gallery-source-remove",
      remove: async (src) => paint(await api("DELETE", `/api/galleries/market/sources/${encodeURIComponent(src.id)}`)),
    });
    box.replaceChildren(sources, marketList("gallery-market-list", (r.packs || []).map((p) => packRow(p, r.defaultMirror)), "市场中暂无图库"));
  }

  function load(refreshIt) {
    return loadMarketInto(box, "/api/galleries/market" + (refreshIt ? "?refresh=1" : ""), paint, "图库市场");
  }

  function addSource() {
    return addMarketSourceDialog({ title: "添加图库市场源", idPrefix: "gallery-market", path: "/api/galleries/market/sources", done: paint });
  }

  void ctx;
  return { node, load };
}
