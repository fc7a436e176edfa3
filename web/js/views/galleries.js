// Galleries ("图库"): collections of reference pictures with their prompts, from the pack, gallery
// files, plugins and the user's own assets, through the /api/galleries routes. The gallery view's
// tab browses them; the studio's reference picker chooses pictures from them.
import { api, el, imageURL, openDialog, debounce, copyText, toast } from "../api.js";
import { failure } from "./common.js";
import { installFromSource } from "./gallery-market.js";
import { addRefSource, MAX_GALLERY_REFS } from "./ref-picker.js";

const PAGE = 60;

const SOURCE_LABELS = { official: "内置", personal: "本地", market: "市场" };
// Items of these galleries are the pack's own codes: a generation takes them as its style,
// layout, colour or tone, through the studio's own pickers.
const CODE_PARAMS = { styles: "style", layouts: "layout", colors: "color", tones: "tone" };

function sourceLabel(g) {
  if (!g || !g.source) return "";
  if (g.source.startsWith("plugin:")) return "插件";
  return SOURCE_LABELS[g.source] || g.source;
}

// A gallery reference as the address carries it: "kind/id" or "kind/id/variant".
export function refToParam(ref) {
  return [ref.kind, ref.id, ref.variant].filter(Boolean).map(encodeURIComponent).join("/");
}
export function refFromParam(text) {
  const parts = String(text || "").split("/").map((p) => { try { return decodeURIComponent(p); } catch { return p; } });
  if (parts.length < 2 || !parts[0] || !parts[1]) return null;
  return { kind: parts[0], id: parts[1], variant: parts[2] || "" };
}

function itemsPath(kind, { q = "", category = "", offset = 0, limit = PAGE } = {}) {
  const qs = new URLSearchParams();
  if (q.trim()) qs.set("q", q.trim());
  if (category) qs.set("category", category);
  qs.set("limit", String(limit));
  if (offset) qs.set("offset", String(offset));
  return `/api/galleries/${encodeURIComponent(kind)}/items?${qs}`;
}

function thumbOf(it) { return it.thumbUrl || it.imageUrl || ""; }

// Galleries installed into the data root's folder can be removed; built-in, pack and plugin ones not.
function removable(g) {
  return !g.builtin && g.source !== "official" && g.source !== "personal" && !String(g.source || "").startsWith("plugin:");
}

function itemCard(it, onOpen, extra = {}) {
  const src = thumbOf(it);
  return el("button", { type: "button", class: "res-card gal-item", "data-id": it.id, onclick: onOpen, ...extra },
    el("span", { class: "res-media" }, src
      ? el("img", { src: imageURL(src), alt: "", loading: "lazy", decoding: "async" })
      : el("span", { class: "gal-noimg muted" }, "无图")),
    el("span", { class: "res-body" },
      el("span", { class: "res-title" }, it.name || it.id),
      el("span", { class: "res-meta" }, el("code", null, it.id),
        it.categoryName ? el("span", { class: "muted" }, it.categoryName) : null),
      (it.variants && it.variants.length) ? el("span", { class: "res-badges" }, el("span", { class: "badge" }, `${it.variants.length} 个视角`)) : null));
}

// The first few pictures of a gallery as its cover, read when the card is painted.
function coverStrip(g) {
  const strip = el("span", { class: "gal-cover", "aria-hidden": "true" });
  if (!g.count) return strip;
  api("GET", itemsPath(g.id, { limit: 3 })).then((r) => {
    const pics = (r.items || []).map(thumbOf).filter(Boolean);
    strip.replaceChildren(...pics.map((src) => el("img", { src: imageURL(src), alt: "", loading: "lazy", decoding: "async" })));
  }, () => {});
  return strip;
}

function galleryCard(g, onOpen) {
  const badges = [sourceLabel(g), g.localOnly ? "仅本地" : "", g.multiVariant ? "多视角" : ""].filter(Boolean);
  return el("button", { type: "button", class: "res-card gal-card", "data-gallery": g.id, onclick: onOpen },
    coverStrip(g),
    el("span", { class: "gal-card-head" },
      el("span", { class: "res-title" }, g.name || g.id),
      el("span", { class: "gal-count" }, `${g.count || 0} 项`)),
    g.description ? el("span", { class: "gal-desc muted small" }, g.description) : null,
    // A built-in gallery's id is a word of the code ("tones"), not a name: it shows its English
    // name alone; an installed gallery's id is how it is referred to, so it stays.
    el("span", { class: "res-meta" }, g.builtin ? null : el("code", null, g.id),
      g.nameEn && (g.builtin || g.nameEn.toLowerCase() !== String(g.id).toLowerCase()) ? el("span", { class: "muted" }, g.nameEn) : null),
    badges.length ? el("span", { class: "res-badges" }, ...badges.map((b) => el("span", { class: "badge" }, b))) : null);
}

function kv(rows) {
  return el("dl", { class: "kv" }, ...rows.filter(([, v]) => v && String(v).trim()).flatMap(([k, v]) => [el("dt", null, k), el("dd", null, String(v))]));
}

// The details of one item: its picture (one per view), texts and the way into the studio.
export function openItem(gallery, it, ctx) {
  let variant = it.variants && it.variants.length ? it.variants[0] : null;
  const img = el("img", { class: "detail-img", alt: it.name || it.id });
  const paintImage = () => { img.src = imageURL((variant && variant.imageUrl) || it.imageUrl || ""); };
  paintImage();
  const views = variant ? el("div", { class: "chips gal-views", role: "group", "aria-label": "视角" },
    ...it.variants.map((v) => el("button", {
      type: "button", class: v === variant ? "chip-btn active" : "chip-btn", "aria-pressed": v === variant ? "true" : "false",
      "data-key": v.key,
      onclick: (ev) => {
        variant = v;
        for (const b of ev.currentTarget.parentNode.children) {
          const on = b.dataset.key === v.key;
          b.classList.toggle("active", on);
          b.setAttribute("aria-pressed", on ? "true" : "false");
        }
        paintImage();
      },
    }, v.label || v.key))) : null;
  const prompt = it.promptZh || it.traits || it.promptEn || "";
  const body = el("div", { class: "detail" }, img, views, kv([
    ["名称", [it.name, it.nameEn].filter(Boolean).join(" ")], ["分类", categoryText(it, gallery)],
    ["标签", (it.tags || []).join("、")], ["作者", it.author], ["图库", gallery ? gallery.name : it.kind],
  ]), prompt ? el("details", { open: true }, el("summary", null, "提示词"), el("pre", { class: "prompt" }, prompt)) : null);
  const buttons = [];
  if (prompt) buttons.push({ label: "复制提示词", value: "copy", onClick: async () => { await copyText(prompt); toast("已复制提示词"); return false; } });
  const kind = it.kind || (gallery && gallery.id) || "";
  const code = CODE_PARAMS[kind];
  buttons.push({
    label: code ? "用它生图" : "用作参考图生图", value: "use", primary: true,
    onClick: () => {
      ctx.go("create", code ? { [code]: it.id } : { gref: refToParam({ kind, id: it.id, variant: variant ? variant.key : "" }) });
      return true;
    },
  });
  return openDialog({ title: `${it.name || it.id}`, body, buttons, className: "detail-dialog gal-dialog" });
}

// The words for the built-in pack's categories, which come as codes ("character"); a category
// that only repeats the gallery's name is not shown twice.
const CATEGORY_TEXT = { character: "角色", prop: "道具", scene: "场景", asset: "素材", style: "画风", layout: "图型", color: "主题色", tone: "影调" };
function categoryText(it, gallery) {
  const c = it.categoryName || CATEGORY_TEXT[String(it.category || "").toLowerCase()] || it.category || "";
  return gallery && c === gallery.name ? "" : c;
}

// The reference pack's own update, beside the gallery list: a check of the signed pack manifest,
// then the changed files fetched with their count as progress, then the list read again.
function packUpdateButton(ctx, onDone) {
  const b = el("button", { type: "button", class: "btn btn-ghost small", id: "gal-pack-update" }, "检查资源包更新");
  let pending = false;
  const label = (text, title = "") => { b.textContent = text; b.title = title; };
  b.addEventListener("click", async () => {
    b.disabled = true;
    let off = null;
    try {
      if (!pending) {
        label("检查中…");
        const r = await api("POST", "/api/update/check");
        const st = r.status || {};
        pending = !!st.resourceNew;
        if (pending) label(`更新资源包（${st.resourceFiles || 0} 个文件）`);
        // A check that could not run (no update source in this build, no network) found nothing
        // either way: it says why instead of calling the pack current.
        else if (r.error) { label("检查资源包更新", r.error); toast(`未能检查资源包更新：${r.error}`); }
        else { label("检查资源包更新"); toast("资源包已是最新"); }
        return;
      }
      label("更新中…");
      off = ctx && ctx.onEvent ? ctx.onEvent((ev) => {
        if (ev.type === "resource_update" && ev.data) label(`更新中 ${ev.data.done || 0}/${ev.data.total || 0}`);
      }) : null;
      const r = await api("POST", "/api/update/resources");
      pending = false;
      label("检查资源包更新");
      toast(r.changed > 0 ? `资源包已更新（${r.changed} 个文件）` : (r.resourceNote || "资源已是最新"));
      onDone();
    } catch (err) {
      label("更新失败，点击重试", err && err.message ? err.message : "");
      toast(err && err.message ? err.message : "资源包更新失败", "error");
    } finally {
      if (off) off();
      b.disabled = false;
    }
  });
  return b;
}

// The gallery tab of the gallery view. `ui` holds the view's shared pieces: grid, count, filters,
// search; `params.gallery` opens one gallery at once. Returns load(q), called again on each search.
export function galleryTab(ui, ctx, params = {}) {
  const st = { gallery: null, list: null, category: "", offset: 0, total: 0, items: [], seq: 0, wanted: params.gallery || "" };

  async function loadList(q) {
    if (!st.list) st.list = (await api("GET", "/api/galleries")).galleries || [];
    const needle = q.trim().toLowerCase();
    const shown = needle ? st.list.filter((g) => `${g.id} ${g.name || ""} ${g.nameEn || ""} ${g.description || ""}`.toLowerCase().includes(needle)) : st.list;
    ui.filters.replaceChildren(el("div", { class: "gal-head" },
      el("button", {
        type: "button", class: "btn btn-ghost small", id: "gal-install",
        onclick: async () => { if (await installFromSource()) { st.list = null; load(ui.search.value); } },
      }, "安装图库"),
      el("button", { type: "button", class: "btn btn-ghost small", id: "gal-market", onclick: () => ctx.go("plugins", { section: "gallery-market" }) }, "图库市场"),
      packUpdateButton(ctx, () => { st.list = null; load(ui.search.value); })));
    ui.count.textContent = `共 ${shown.length} 个图库`;
    if (!shown.length) { ui.grid.replaceChildren(el("p", { class: "empty muted" }, needle ? "没有匹配的图库" : "还没有图库")); return; }
    ui.grid.replaceChildren(...shown.map((g) => galleryCard(g, () => openGallery(g))));
  }

  function openGallery(g) {
    st.gallery = g;
    params.gallery = g.id;
    st.category = "";
    ui.search.value = "";
    ui.search.placeholder = `在「${g.name || g.id}」中搜索`;
    load("");
  }

  function back() {
    st.gallery = null;
    delete params.gallery;
    ui.search.value = "";
    ui.search.placeholder = "搜索图库";
    load("");
  }

  function paintHead() {
    const g = st.gallery;
    const cats = g.categories || [];
    ui.filters.replaceChildren(...[
      el("div", { class: "gal-head" },
        el("button", { type: "button", class: "btn btn-ghost small", id: "gal-back", onclick: back }, "← 全部图库"),
        el("strong", { class: "gal-name" }, g.name || g.id),
        g.description ? el("span", { class: "muted small" }, g.description) : null,
        removable(g) ? el("button", {
          type: "button", class: "btn btn-ghost small", id: "gal-remove",
          onclick: async () => {
            const ok = await openDialog({ title: "移除图库", body: el("p", null, `移除「${g.name || g.id}」及其缓存的图片？`),
              buttons: [{ label: "取消", value: "" }, { label: "移除", value: "ok", danger: true }] });
            if (ok !== "ok") return;
            try {
              await api("POST", `/api/galleries/packs/${encodeURIComponent(g.id)}/uninstall`, {});
              toast(`已移除图库「${g.name || g.id}」`);
              st.list = null;
              back();
            } catch (err) { toast(err.message, "error"); }
          },
        }, "移除图库") : null),
      cats.length ? el("div", { class: "chips" }, ...[["", "全部"], ...cats.map((c) => [c.id, `${c.name || c.id} ${c.count}`])].map(([value, label]) => el("button", {
        type: "button", class: value === st.category ? "chip-btn active" : "chip-btn", "aria-pressed": value === st.category ? "true" : "false",
        onclick: () => { st.category = value; load(ui.search.value); },
      }, label))) : null].filter(Boolean));
  }

  async function loadItems(q, more) {
    const g = st.gallery;
    const seq = st.seq;
    const r = await api("GET", itemsPath(g.id, { q, category: st.category, offset: more ? st.items.length : 0 }));
    if (seq !== st.seq) return;
    const items = r.items || [];
    st.total = r.total || 0;
    st.items = more ? st.items.concat(items) : items;
    ui.count.textContent = `共 ${st.total} 项`;
    const cards = items.map((it) => itemCard(it, () => openItem(g, it, ctx)));
    if (!more) {
      if (!items.length) { ui.grid.replaceChildren(el("p", { class: "empty muted" }, q.trim() ? "没有匹配的结果" : "这个图库还是空的")); return; }
      ui.grid.replaceChildren(...cards);
    } else {
      ui.grid.querySelector(".gal-more")?.remove();
      ui.grid.append(...cards);
    }
    if (st.items.length < st.total) {
      ui.grid.append(el("div", { class: "gal-more" }, el("button", {
        type: "button", class: "btn", id: "gal-more", onclick: (ev) => { ev.currentTarget.disabled = true; loadItems(ui.search.value, true).catch((err) => toast(err.message, "error")); },
      }, `加载更多（还有 ${st.total - st.items.length} 项）`)));
    }
  }

  async function load(q = "") {
    st.seq++;
    ui.search.disabled = false;
    ui.grid.setAttribute("aria-busy", "true");
    try {
      if (!st.gallery && st.wanted) {
        if (!st.list) st.list = (await api("GET", "/api/galleries")).galleries || [];
        const g = st.list.find((x) => x.id === st.wanted);
        st.wanted = "";
        if (g) st.gallery = g;
      }
      if (st.gallery) {
        paintHead();
        await loadItems(q, false);
      } else {
        ui.search.placeholder = "搜索图库";
        await loadList(q);
      }
    } catch (err) {
      ui.count.textContent = "";
      ui.grid.replaceChildren(failure(err, "图库"));
    } finally {
      ui.grid.removeAttribute("aria-busy");
      ui.grid.classList.remove("loading");
    }
  }
  return load;
}

// The galleries tab of the studio's reference picker: the galleries on the left and the chosen
// gallery's items; a click on an item (its first view for multi-view items) adds it as a gallery
// reference, which the server resolves to its picture when generating.
function galleryRefTab(panel, { pick, has }) {
  let galleries = [];
  const list = el("div", { class: "gal-pick-list", role: "listbox", "aria-label": "图库" });
  const search = el("input", { type: "search", class: "input st-pick-search", placeholder: "搜索名称、标签或提示词", "aria-label": "搜索图库条目" });
  const grid = el("div", { class: "st-pick-grid gal-pick-grid", "aria-label": "条目" });
  const note = el("p", { class: "form-error", role: "alert" });
  let current = null;
  let seq = 0;

  const paintList = () => {
    list.replaceChildren(...galleries.map((g) => el("button", {
      type: "button", role: "option", class: current && current.id === g.id ? "gal-pick-g active" : "gal-pick-g",
      "aria-selected": current && current.id === g.id ? "true" : "false", "data-gallery": g.id,
      onclick: () => { current = g; search.value = ""; paintList(); paintItems(); },
    }, el("span", null, g.name || g.id), el("span", { class: "muted small" }, String(g.count || 0)))));
  };
  const refOf = (it, v) => ({
    gallery: { kind: it.kind || current.id, id: it.id, variant: v ? v.key : "" },
    label: v && v.label ? `${it.name} · ${v.label}` : (it.name || it.id),
    thumb: (v && (v.thumbUrl || v.imageUrl)) || thumbOf(it), source: "gallery",
  });
  const choose = (it) => {
    note.textContent = "";
    if (!pick(refOf(it, it.variants && it.variants[0]))) {
      note.textContent = has(refOf(it, it.variants && it.variants[0])) ? "这张图已经在参考图里了" : `图库参考图最多 ${MAX_GALLERY_REFS} 张`;
    }
  };
  const paintItems = async () => {
    const mine = ++seq;
    if (!current) { grid.replaceChildren(el("p", { class: "muted" }, "请选择图库")); return; }
    grid.replaceChildren(el("p", { class: "muted" }, "加载中…"));
    try {
      const r = await api("GET", itemsPath(current.id, { q: search.value, limit: 120 }));
      if (mine !== seq) return;
      const items = (r.items || []).filter((it) => it.imageUrl || (it.variants || []).length);
      if (!items.length) { grid.replaceChildren(el("p", { class: "muted empty" }, "没有可用作参考图的条目")); return; }
      grid.replaceChildren(...items.map((it) => {
        const taken = has(refOf(it, it.variants && it.variants[0]));
        return el("button", {
          type: "button", class: taken ? "st-pick-item active" : "st-pick-item", "data-id": it.id, disabled: taken,
          "aria-pressed": taken ? "true" : "false", onclick: () => choose(it),
        }, el("span", { class: "st-pick-media" }, el("img", { src: imageURL(thumbOf(it)), alt: "", loading: "lazy", decoding: "async" })),
        el("span", { class: "st-pick-title" }, it.name || it.id));
      }));
    } catch (err) {
      if (mine === seq) grid.replaceChildren(failure(err, "图库条目"));
    }
  };
  search.addEventListener("input", debounce(paintItems, 200));
  panel.append(el("div", { class: "gal-pick" }, list, el("div", { class: "gal-pick-main" }, search, note, grid)));
  grid.replaceChildren(el("p", { class: "muted" }, "加载中…"));
  api("GET", "/api/galleries").then((r) => {
    galleries = (r.galleries || []).filter((g) => g.supportsRefImage !== false && g.count > 0 && !CODE_PARAMS[g.id]);
    current = galleries[0] || null;
    paintList();
    paintItems();
  }, (err) => grid.replaceChildren(failure(err, "图库")));
}
addRefSource({ id: "gallery", label: "图库", render: galleryRefTab });

// One gallery item as a reference chip's data, read back from its route (for references given in
// the address).
export async function describeRef(ref) {
  try {
    const r = await api("GET", `/api/galleries/${encodeURIComponent(ref.kind)}/items/${encodeURIComponent(ref.id)}`);
    const it = r.item || {};
    const v = (it.variants || []).find((x) => x.key.toLowerCase() === String(ref.variant || "").toLowerCase());
    return { ...ref, name: v && v.label ? `${it.name} · ${v.label}` : (it.name || ref.id), thumb: (v && (v.thumbUrl || v.imageUrl)) || thumbOf(it) };
  } catch {
    return { ...ref, name: ref.id, thumb: "" };
  }
}

// A gallery reference given in the address, as the reference picker holds it.
export async function pickerRefFromParam(param) {
  const ref = refFromParam(param);
  if (!ref) return null;
  const d = await describeRef(ref);
  return { gallery: { kind: ref.kind, id: ref.id, variant: ref.variant || "" }, label: d.name, thumb: d.thumb, source: "gallery" };
}
