// Resource pickers of the studio: a button that shows the chosen style, layout, colour or tone
// and opens a searchable grid of the pack's items from the /api/resources/ routes.
import { api, el, icon, imageURL, openDialog, debounce } from "../api.js";
import { failure } from "./common.js";

// How each kind is listed and labelled. `code` and `name` read one item of its list.
export const KINDS = {
  style: {
    label: "画风", path: "/api/resources/styles",
    code: (it) => it.number || it.id || "", name: (it) => it.nameZh || it.generation_name || "",
    image: (it) => it.image || it.remoteImageUrl || "",
  },
  layout: {
    label: "图型", path: "/api/resources/layouts",
    code: (it) => it.id || "", name: (it) => it.name || "",
    image: (it) => it.image || it.remoteImageUrl || "",
  },
  color: {
    label: "主题色", path: "/api/resources/colors",
    code: (it) => it.id || "", name: (it) => it.name_zh || it.name_en || "",
    image: (it) => it.image || "", swatch: (it) => validHex(it.hex),
  },
  tone: {
    label: "影调", path: "/api/resources/tones",
    code: (it) => it.id || "", name: (it) => it.name_zh || it.name_en || "",
    image: (it) => it.image || "",
  },
};

function validHex(h) {
  if (typeof h !== "string" || !/^#?[0-9a-fA-F]{3,8}$/.test(h.trim())) return "";
  return h.trim().startsWith("#") ? h.trim() : "#" + h.trim();
}

// Lists are read once per studio visit and shared by the pickers of the same kind.
const cache = new Map();
export function listOf(kind) {
  if (!cache.has(kind)) {
    const p = api("GET", KINDS[kind].path).then((r) => (r && r.items) || []);
    p.catch(() => cache.delete(kind));
    cache.set(kind, p);
  }
  return cache.get(kind);
}
export function resetLists() { cache.clear(); }

// The items of a kind that match a search text, as the route's `q` filter finds them.
export async function searchOf(kind, q) {
  const r = await api("GET", `${KINDS[kind].path}?q=${encodeURIComponent(q)}`);
  return (r && r.items) || [];
}

// One picker. get()/set(code) read and change the choice; onChange(code) reports the user's picks.
export function resourcePicker(kind, { id, value = "", onChange } = {}) {
  const k = KINDS[kind];
  let current = value || "";
  let name = "";
  const face = el("span", { class: "st-pick-face" });
  const open = el("button", {
    type: "button", class: "st-pick", id, "aria-haspopup": "dialog",
    onclick: () => choose(),
  }, face);
  const clear = el("button", {
    type: "button", class: "icon-btn st-pick-clear", "aria-label": `清除${k.label}`, title: `清除${k.label}`,
    onclick: () => { set(""); if (onChange) onChange(""); open.focus(); },
  }, icon("close"));
  const wrap = el("div", { class: "st-pick-row" }, open, clear);

  function paint() {
    open.dataset.code = current;
    clear.hidden = !current;
    face.replaceChildren(...[
      el("span", { class: "st-pick-kind" }, k.label),
      current ? el("code", null, current) : el("span", { class: "muted" }, "未选择"),
      current && name ? el("span", { class: "st-pick-name", title: name }, name) : null].filter(Boolean));
    open.setAttribute("aria-label", `${k.label}：${current ? `${current} ${name}`.trim() : "未选择"}，点击选择`);
  }

  function set(code) {
    current = code || "";
    name = "";
    paint();
    if (current) {
      // The name comes from the list; a code the list does not know stays as it is.
      listOf(kind).then((items) => {
        const it = items.find((x) => k.code(x).toUpperCase() === current.toUpperCase());
        if (it && current) { name = k.name(it); paint(); }
      }, () => {});
    }
  }

  async function choose() {
    const search = el("input", { type: "search", class: "input st-pick-search", placeholder: "搜索编号、名称、特征或分组", "aria-label": `搜索${k.label}` });
    const grid = el("div", { class: "st-pick-grid", role: "listbox", "aria-label": k.label });
    const body = el("div", { class: "st-pick-body" }, search, grid);
    let items = [];
    let hits = [];
    let finish = null;
    // A search goes to the route's own text filter, which also reads names in both languages,
    // traits and groups; only the newest answer paints.
    let seq = 0;
    const find = async () => {
      const mine = ++seq;
      const q = search.value.trim();
      let found;
      try {
        found = q ? await searchOf(kind, q) : items;
      } catch (err) {
        if (mine === seq) grid.replaceChildren(failure(err, k.label));
        return;
      }
      if (mine !== seq) return;
      hits = found;
      paintGrid();
    };
    const paintGrid = () => {
      if (!hits.length) { grid.replaceChildren(el("p", { class: "muted empty" }, items.length ? "没有匹配的结果" : "这里还是空的")); return; }
      grid.replaceChildren(...hits.slice(0, 240).map((it) => {
        const code = k.code(it);
        const swatch = k.swatch ? k.swatch(it) : "";
        const img = k.image(it);
        return el("button", {
          type: "button", class: code === current ? "st-pick-item active" : "st-pick-item", role: "option",
          "aria-selected": code === current ? "true" : "false", "data-code": code,
          onclick: () => { set(code); if (onChange) onChange(code); if (finish) finish("picked"); },
        },
        swatch && !img ? el("span", { class: "st-pick-media", style: { background: swatch } })
          : el("span", { class: "st-pick-media" }, el("img", { src: imageURL(img, 240), alt: "", loading: "lazy", decoding: "async" })),
        // A long (English) name is cut to the tile: the whole of it is its tooltip.
        el("span", { class: "st-pick-title", title: `${code} ${k.name(it)}`.trim() }, el("code", null, code), " ", k.name(it)));
      }));
    };
    search.addEventListener("input", debounce(find, 150));
    grid.replaceChildren(el("p", { class: "muted" }, "加载中…"));
    const done = openDialog({ title: `选择${k.label}`, body, className: "st-pick-dialog", buttons: [{ label: "关闭", value: "" }] });
    const dlg = body.closest("dialog");
    finish = dlg && dlg.__finish;
    search.focus();
    try {
      items = await listOf(kind);
      if (search.value.trim()) await find();
      else { hits = items; paintGrid(); }
    } catch (err) {
      grid.replaceChildren(failure(err, k.label));
    }
    await done;
    open.focus();
  }

  paint();
  if (current) set(current);
  return { node: wrap, get: () => current, set, button: open };
}
