// Command palette: Ctrl+K (Cmd+K) or the top-bar search button.
import { api, el, icon, toast, debounce, partReady, routeMissing } from "./api.js";
import { paletteViews, obsidianCommands, resourcesVersion } from "./palette-feed.js";

// Fed to the palette by the views (kept here as well for the callers that import them from it).
export { registerObsidianCommands, invalidatePaletteResources } from "./palette-feed.js";

let ctx = null;
let dialog = null;
let input = null;
let list = null;
let items = [];
let active = 0;
let resourceCache = null; // query -> {styles, layouts}; dropped when an own resource is saved
let resourceCacheOf = 0; // the resources' version the cache answers for

function fixedActions() {
  const go = (id, params) => () => ctx.go(id, params);
  return [
    { label: "新建我的画风", hint: "资源", needs: "/api/mine/style", run: () => openEditor("style") },
    { label: "新建我的图型", hint: "资源", needs: "/api/mine/layout", run: () => openEditor("layout") },
    ...paletteViews().map((v) => ({ label: v.label, hint: "页面", run: go(v.id) })),
    { label: "我的配方", hint: "配方", run: go("recipes") },
    { label: "画风骰子：随机组合", hint: "灵感", run: styleDice },
    { label: "提交插件", hint: "插件", run: go("plugins", { tab: "submit" }) },
    { label: "检查版本更新", hint: "更新", run: checkUpdate },
    { label: "复制最新图片", hint: "作品", run: copyLatest },
  ].filter((a) => !a.needs || !routeMissing("GET", a.needs));
}

// An action whose part (`needs`, its GET route) this build lacks is left out; the first opening
// asks those routes once and drops what they refuse.
function askParts() {
  for (const a of fixedActions()) {
    if (a.needs) partReady(a.needs).then((ok) => { if (!ok && dialog && dialog.open) refresh(); });
  }
}

async function openEditor(kind) {
  try {
    const mod = await import("./views/resource-editor.js");
    await mod.openResourceEditor(kind, ctx);
  } catch (err) {
    toast(err.message, "error");
  }
}

async function styleDice() {
  try {
    const r = await api("GET", "/api/resources/random");
    const params = {};
    if (r.style) params.style = r.style.number;
    if (r.layout) params.layout = r.layout.id;
    if (r.color) params.color = r.color.id;
    if (r.tone) params.tone = r.tone.id;
    await ctx.go("create", params);
    toast("随机组合：" + Object.values(params).join(" · "));
  } catch (err) {
    toast(err.message, "error");
  }
}

async function checkUpdate() {
  try {
    const r = await api("POST", "/api/update/check");
    const st = (r && r.status) || {};
    if (r && r.error) toast("检查更新失败：" + r.error, "error");
    else if (st.available) toast(`发现新版本 ${st.latest}，点击右上角按钮即可更新`);
    else if (st.resourceNew) toast(`资源包有更新（${st.resourceFiles || 0} 个文件）`);
    else toast("已是最新版本");
    ctx.refreshTopbar();
  } catch (err) {
    toast(err.message, "error");
  }
}

async function copyLatest() {
  try {
    const r = await api("GET", "/api/works?limit=1");
    const works = (r && (r.items || r.works)) || [];
    const imgs = works[0] && (works[0].images || []);
    const done = (imgs || []).find((i) => i.status === "done" || i.status === "succeeded") || (imgs || [])[0];
    if (!done) { toast("还没有可复制的图片"); return; }
    await api("POST", `/api/images/${encodeURIComponent(done.id)}/copy`);
    toast("已复制最新图片");
  } catch (err) {
    toast(err.message, "error");
  }
}

// Styles and layouts are found by the resource routes' own search (`q`), which also reads traits,
// references and groups in both languages; answers are kept per query until an own resource is
// saved. A route that cannot answer gives no items, so the commands still show.
async function searchResources(q) {
  const key = q.toLowerCase();
  if (resourceCacheOf !== resourcesVersion()) { resourceCache = null; resourceCacheOf = resourcesVersion(); }
  if (resourceCache && resourceCache.has(key)) return resourceCache.get(key);
  const qs = "?q=" + encodeURIComponent(q);
  const [s, l] = await Promise.all([
    api("GET", "/api/resources/styles" + qs).catch(() => null),
    api("GET", "/api/resources/layouts" + qs).catch(() => null),
  ]);
  const found = { styles: (s && s.items) || [], layouts: (l && l.items) || [] };
  // A failed answer is not kept, so that a pack loaded later shows up.
  if (s && l) {
    if (!resourceCache || resourceCache.size > 50) resourceCache = new Map();
    resourceCache.set(key, found);
  }
  return found;
}

function matches(q, ...fields) {
  if (!q) return true;
  const lq = q.toLowerCase();
  return fields.some((f) => typeof f === "string" && f.toLowerCase().includes(lq));
}

async function quickRecipe(q) {
  const m = /^\/(\S+)\s+(.+)$/.exec(q);
  if (!m) return [];
  const [, name, theme] = m;
  return [{
    label: `快速生成：${name} · ${theme}`, hint: "配方",
    run: async () => {
      try {
        const r = await api("GET", "/api/mine/recipes");
        const recipes = (r && (r.items || r.recipes)) || [];
        const rec = recipes.find((x) => (x.name || "").includes(name) || x.id === name);
        if (!rec) { toast(`没有名称含“${name}”的配方`); return; }
        await ctx.go("create", { recipe: rec.id, theme, autorun: "1" });
      } catch (err) {
        toast(err.message, "error");
      }
    },
  }];
}

async function compute(q) {
  const query = q.trim();
  const out = [];
  if (query.startsWith("/")) out.push(...await quickRecipe(query));
  out.push(...fixedActions().filter((a) => matches(query, a.label, a.hint)));
  // A plugin command is offered only when its own check says it can run now.
  const { commands: pluginCommands, available } = obsidianCommands();
  let ready = null;
  if (available && pluginCommands.some((c) => matches(query, c.name, c.id))) ready = await available().catch(() => null);
  out.push(...pluginCommands.filter((c) => (!ready || ready.has(c.id)) && matches(query, c.name, c.id)).map((c) => ({
    label: c.name || c.id, hint: c.hotkey ? `Obsidian · ${c.hotkey}` : "Obsidian", run: () => { try { c.callback && c.callback(); } catch (err) { toast(err.message, "error"); } },
  })));
  if (query && !query.startsWith("/")) {
    const res = await searchResources(query);
    out.push(...res.styles.slice(0, 8).map((s) => ({
      label: `${s.number} ${s.nameZh || s.generation_name || ""}`.trim(), hint: "画风",
      run: () => ctx.go("atlas", { tab: "styles", q: s.number }),
    })));
    out.push(...res.layouts.slice(0, 5).map((l) => ({
      label: `${l.id} ${l.name || ""}`.trim(), hint: "图型",
      run: () => ctx.go("atlas", { tab: "layouts", q: l.id }),
    })));
  }
  return out;
}

// Typing waits for a pause before the routes are asked; only the newest answer paints.
let computeSeq = 0;
const refresh = debounce(async () => {
  const seq = ++computeSeq;
  const r = await compute(input.value);
  if (seq !== computeSeq) return;
  items = r;
  active = 0;
  paint();
}, 150);

function paint() {
  list.replaceChildren(...items.map((it, i) => el("li", {
    role: "option", id: `pal-opt-${i}`, class: i === active ? "palette-item active" : "palette-item",
    "aria-selected": i === active ? "true" : "false",
    onmousemove: () => { if (active !== i) { active = i; paint(); } },
    onclick: () => choose(i),
  }, el("span", { class: "palette-label" }, it.label), el("span", { class: "palette-hint" }, it.hint || ""))));
  if (!items.length) list.append(el("li", { class: "palette-empty" }, "没有匹配的命令"));
  input.setAttribute("aria-activedescendant", items.length ? `pal-opt-${active}` : "");
  const cur = list.querySelector(".active");
  if (cur) cur.scrollIntoView({ block: "nearest" });
}

function choose(i) {
  const it = items[i];
  if (!it) return;
  closePalette();
  it.run();
}

export function openPalette() {
  if (!dialog) return;
  if (dialog.open) { input.focus(); return; }
  input.value = "";
  computeSeq++; // an answer to the last opening's typing does not paint into this one
  dialog.showModal();
  input.focus();
  items = fixedActions();
  active = 0;
  paint();
  askParts();
}

export function closePalette() {
  if (dialog && dialog.open) dialog.close();
}

export function setupPalette(shell) {
  ctx = shell;
  dialog = document.getElementById("palette");
  if (!dialog) return;
  input = el("input", {
    type: "search", class: "palette-input", placeholder: "搜索命令、画风、图型，或输入 /配方名 主题", "aria-label": "命令",
    role: "combobox", "aria-controls": "palette-list", "aria-expanded": "true", autocomplete: "off",
  });
  list = el("ul", { id: "palette-list", class: "palette-list", role: "listbox" });
  dialog.replaceChildren(el("div", { class: "palette-head" }, icon("search"), input), list);
  input.addEventListener("input", refresh);
  input.addEventListener("keydown", (ev) => {
    if (ev.key === "ArrowDown") { ev.preventDefault(); active = Math.min(items.length - 1, active + 1); paint(); }
    else if (ev.key === "ArrowUp") { ev.preventDefault(); active = Math.max(0, active - 1); paint(); }
    else if (ev.key === "Enter") { ev.preventDefault(); choose(active); }
    // A search field's own Esc would first clear the text: one press closes the palette.
    else if (ev.key === "Escape" && !ev.isComposing) { ev.preventDefault(); closePalette(); }
  });
  dialog.addEventListener("click", (ev) => { if (ev.target === dialog) closePalette(); });
  document.addEventListener("keydown", (ev) => {
    if ((ev.ctrlKey || ev.metaKey) && !ev.altKey && (ev.key === "k" || ev.key === "K")) {
      ev.preventDefault();
      if (dialog.open) closePalette(); else openPalette();
    }
  });
  const btn = document.getElementById("search-btn");
  if (btn) btn.addEventListener("click", openPalette);
}
