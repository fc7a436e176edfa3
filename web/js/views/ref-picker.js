// Reference pictures of the studio: a row of chosen pictures and a dialog to add more, from the
// user's own assets (by category), from an uploaded file or from a link, and from the galleries
// (their tab is added by the gallery view). The generation gets the local paths, and the gallery
// pictures as gallery references that the server resolves; it checks each one again.
import { api, el, icon, imageURL, openDialog } from "../api.js";
import { failure } from "./common.js";

export const MAX_REFS = 6;
// Of those, at most this many from galleries.
export const MAX_GALLERY_REFS = 4;

// References handed over by another view (the remix dialog) for the studio's next render.
let handoff = null;
export function handRefs(refs) { handoff = Array.isArray(refs) && refs.length ? refs.slice(0, MAX_REFS) : null; }
export function takeHandedRefs() { const r = handoff; handoff = null; return r || []; }

// Where pictures come from, one tab each. Other parts add theirs with addRefSource.
const SOURCES = [
  { id: "assets", label: "我的素材", render: assetsTab },
  { id: "upload", label: "上传或链接", render: uploadTab },
];
export function addRefSource(source) { if (!SOURCES.some((s) => s.id === source.id)) SOURCES.push(source); }

// One picker. A reference is a local picture {path, label, source, assetId?} or a gallery picture
// {gallery: {kind, id, variant?}, label, thumb, source: "gallery"}; get() gives the local ones,
// gallery() the gallery references as the generation takes them, onChange(list) reports every
// change.
// takesRefs() says whether the chosen model uses reference pictures at all (true when unknown).
export function refPicker({ value = [], onChange, takesRefs } = {}) {
  const usable = (r) => r && (r.path || (r.gallery && r.gallery.kind && r.gallery.id));
  let refs = value.filter(usable).slice(0, MAX_REFS);
  const list = el("div", { class: "ref-list", id: "st-refs", role: "list", "aria-label": "参考图" });
  const add = el("button", { type: "button", class: "btn btn-ghost small", id: "st-ref-add", onclick: () => choose() }, icon("plus"), "添加参考图");
  const hint = el("span", { class: "muted small ref-hint" });
  const unused = el("p", { class: "notice notice-pending ref-unused", id: "st-refs-unused", role: "note", hidden: true },
    "所选模型不接收参考图，生成时不会用到它们。可换用支持参考图的模型。");
  const node = el("div", { class: "ref-picker" },
    el("div", { class: "ref-head" }, el("span", { class: "field-label" }, "参考图"), hint, add), list, unused);

  function changed() { paint(); if (onChange) onChange(refs.slice()); }
  function paint() {
    unused.hidden = !refs.length || !takesRefs || takesRefs() !== false;
    add.disabled = refs.length >= MAX_REFS;
    hint.textContent = refs.length ? `${refs.length}/${MAX_REFS}` : "可选：角色、道具或场景图，让画面照着画";
    list.replaceChildren(...refs.map((r, i) => el("div", {
      class: "ref-item", role: "listitem", title: r.label || "",
      ...(r.path ? { "data-path": r.path } : { "data-kind": r.gallery.kind, "data-id": r.gallery.id }),
    },
      r.path || r.thumb ? el("img", { src: r.path ? imageURL(r.path, 160) : imageURL(r.thumb), alt: r.label || `参考图 ${i + 1}`, loading: "lazy" })
        : el("span", { class: "ref-noimg", "aria-hidden": "true" }),
      r.label ? el("span", { class: "ref-label" }, r.label) : null,
      el("button", {
        type: "button", class: "icon-btn ref-remove", "aria-label": `移除参考图 ${r.label || i + 1}`, title: "移除",
        onclick: () => { refs.splice(i, 1); changed(); add.focus(); },
      }, icon("close")))));
  }
  function put(ref) {
    if (!usable(ref) || refs.some((r) => sameRef(r, ref))) return false;
    if (refs.length >= MAX_REFS) return false;
    if (ref.gallery && refs.filter((r) => r.gallery).length >= MAX_GALLERY_REFS) return false;
    refs.push(ref);
    changed();
    return true;
  }

  async function choose() {
    const tabs = el("div", { class: "tabs", role: "tablist", "aria-label": "参考图来源" });
    const panel = el("div", { class: "ref-panel", role: "tabpanel" });
    const body = el("div", { class: "ref-dialog-body" }, tabs, panel);
    let finish = null;
    const picked = (ref) => {
      const ok = put(ref);
      if (ok && finish) finish("picked");
      return ok;
    };
    const show = (id) => {
      for (const b of tabs.children) b.setAttribute("aria-selected", b.dataset.id === id ? "true" : "false");
      const src = SOURCES.find((s) => s.id === id) || SOURCES[0];
      panel.replaceChildren();
      src.render(panel, {
        pick: picked, chosen: () => refs.filter((r) => r.path).map((r) => r.path),
        has: (ref) => refs.some((r) => sameRef(r, ref)),
      });
    };
    for (const s of SOURCES) {
      tabs.append(el("button", { type: "button", role: "tab", class: "tab", "data-id": s.id, id: `ref-tab-${s.id}`, onclick: () => show(s.id) }, s.label));
    }
    const done = openDialog({ title: "添加参考图", body, className: "ref-dialog", buttons: [{ label: "关闭", value: "" }] });
    const dlg = body.closest("dialog");
    finish = dlg && dlg.__finish;
    show(SOURCES[0].id);
    await done;
    add.focus();
  }

  paint();
  return {
    node,
    get: () => refs.filter((r) => r.path),
    all: () => refs.slice(),
    gallery: () => refs.filter((r) => r.gallery).map(({ gallery: { kind, id, variant } }) => (variant ? { kind, id, variant } : { kind, id })),
    add: (ref) => put(ref),
    set: (list) => { refs = (list || []).filter(usable).slice(0, MAX_REFS); paint(); },
    refresh: paint,
  };
}

// The same picture: one path, or one gallery item and view (ids without regard to case).
function sameRef(a, b) {
  if (a.path || b.path) return !!a.path && a.path === b.path;
  const x = a.gallery, y = b.gallery;
  return x.kind === y.kind && String(x.id).toLowerCase() === String(y.id).toLowerCase() && (x.variant || "") === (y.variant || "");
}

// The user's own assets, with the category chips of the gallery.
async function assetsTab(panel, { pick, chosen }) {
  panel.append(el("p", { class: "muted" }, "加载中…"));
  let items = [];
  let cats = [];
  try {
    const [mine, c] = await Promise.all([api("GET", "/api/mine/assets"), api("GET", "/api/mine/asset-categories").catch(() => ({}))]);
    items = ((mine && mine.items) || []).filter((a) => a.image && a.source === "local");
    cats = (c && c.items) || [];
  } catch (err) {
    panel.replaceChildren(failure(err, "我的素材"));
    return;
  }
  const label = new Map(cats.map((c) => [c.key, c.label]));
  let kind = "";
  const chips = el("div", { class: "chips" });
  const grid = el("div", { class: "st-pick-grid ref-grid", role: "listbox", "aria-label": "我的素材" });
  const paintChips = () => {
    const used = [...new Set(items.map((a) => a.kind || "other"))];
    const opts = [["", "全部"], ...cats.filter((c) => used.includes(c.key)).map((c) => [c.key, c.label]),
      ...used.filter((k) => !label.has(k)).map((k) => [k, k])];
    chips.replaceChildren(...opts.map(([v, t]) => el("button", {
      type: "button", class: v === kind ? "chip-btn active" : "chip-btn", "aria-pressed": v === kind ? "true" : "false",
      onclick: () => { kind = v; paintChips(); paintGrid(); },
    }, t)));
  };
  const paintGrid = () => {
    const taken = new Set(chosen());
    const hits = items.filter((a) => !kind || (a.kind || "other") === kind);
    if (!hits.length) {
      grid.replaceChildren(el("p", { class: "muted empty" }, "还没有自己的素材。可在「画廊 → 素材」里新建，或切到「上传或链接」直接添加图片。"));
      return;
    }
    grid.replaceChildren(...hits.map((a) => el("button", {
      type: "button", role: "option", class: taken.has(a.image) ? "st-pick-item active" : "st-pick-item",
      "aria-selected": taken.has(a.image) ? "true" : "false", "data-code": a.id, disabled: taken.has(a.image),
      onclick: () => pick({ path: a.image, label: a.name || a.id, source: "asset", assetId: a.id }),
    },
    el("span", { class: "st-pick-media" }, el("img", { src: imageURL(a.image, 240), alt: "", loading: "lazy", decoding: "async" })),
    el("span", { class: "st-pick-title" }, el("code", null, a.id), " ", a.name || "",
      el("span", { class: "muted small" }, " · ", label.get(a.kind) || a.kind || "其他")))));
  };
  paintChips();
  paintGrid();
  panel.replaceChildren(chips, grid);
}

// A file from this computer or a picture link, taken in by the server (pictures only).
function uploadTab(panel, { pick }) {
  const error = el("p", { class: "form-error", role: "alert" });
  const file = el("input", { type: "file", id: "ref-file", accept: "image/*", class: "input" });
  const link = el("input", { type: "url", id: "ref-url", class: "input", placeholder: "https://…/picture.png", "aria-label": "图片链接" });
  const fetchBtn = el("button", { type: "button", class: "btn", id: "ref-url-go" }, "导入链接");
  const busy = (on) => { file.disabled = on; fetchBtn.disabled = on; link.disabled = on; };
  const take = async (send, label) => {
    error.textContent = "";
    busy(true);
    try {
      const up = await send();
      if (!up || !up.path) throw new Error("没有得到图片");
      if (!pick({ path: up.path, label, source: "upload" })) error.textContent = "这张图已经在参考图里了";
    } catch (err) {
      error.textContent = err.message || String(err);
    } finally {
      busy(false);
    }
  };
  file.addEventListener("change", () => {
    const f = file.files && file.files[0];
    if (!f) return;
    const fd = new FormData();
    fd.append("file", f, f.name);
    take(() => api("POST", "/api/mine/upload", fd), f.name.replace(/\.[^.]+$/, ""));
  });
  const fromLink = () => {
    const url = link.value.trim();
    if (!/^https?:\/\//i.test(url)) { error.textContent = "请输入以 http:// 或 https:// 开头的图片链接"; link.focus(); return; }
    take(() => api("POST", "/api/images/import", { url }), "");
  };
  fetchBtn.addEventListener("click", fromLink);
  link.addEventListener("keydown", (ev) => { if (ev.key === "Enter") { ev.preventDefault(); fromLink(); } });
  panel.append(el("div", { class: "form" },
    el("label", { class: "field", for: "ref-file" }, el("span", { class: "field-label" }, "从本机选择"), file),
    el("div", { class: "field" }, el("label", { class: "field-label", for: "ref-url" }, "图片链接"),
      el("div", { class: "ref-url-row" }, link, fetchBtn)),
    el("p", { class: "muted small" }, "只接受图片（PNG、JPEG、WebP、GIF 等），上传的图片保存在本机资料库里。"),
    error));
}
