// Gallery ("画廊"): styles, layouts, colours, tones and assets of the reference pack merged with
// the community catalog, through the /api/resources/ routes; the "图库" tab browses the
// galleries of reference pictures (galleries.js).
import { api, apiQuiet, el, icon, imageURL, toast, debounce, copyText, openDialog, isNotImplemented, partReady } from "../api.js";
import { pageHead, failure, notice, NOT_READY } from "./common.js";
import { openCategoryManager } from "./asset-categories.js";
import { syncNow, isConflictCopy } from "../mine-sync.js";
import { galleryTab } from "./galleries.js";

const TABS = [
  { id: "styles", label: "画风" },
  { id: "layouts", label: "图型" },
  { id: "colors", label: "主题色" },
  { id: "tones", label: "影调" },
  { id: "assets", label: "素材" },
  { id: "galleries", label: "图库" },
];

const LAYOUT_CATEGORIES = {
  "comic-storyboard": "漫画分镜", infographic: "信息图", ecommerce: "电商", "social-card": "社交卡片",
  logo: "标志", "ip-character": "IP 角色", community: "社区",
};
// The styles' "我的" chip: not a group code, it filters by source.
const MINE_CHIP = "@mine";
const ASSET_KINDS = { "": "全部", character: "角色", prop: "道具", scene: "场景", other: "其他" };
// Labels of the user's own asset categories, as last listed.
const catLabels = new Map();

export async function render(root, ctx, params = {}) {
  const st = {
    tab: TABS.some((t) => t.id === params.tab) ? params.tab : "styles",
    q: params.q || "",
    group: params.group || "",
    // "mine": only the user's own styles (the list route's source filter).
    source: params.source === "mine" ? "mine" : "",
    category: params.category || "",
    kind: params.kind || "",
    seq: 0,
    cats: [],  // asset categories, built-in and the user's own
  };
  // Editors opened from here come back to the gallery when they save or delete; on the same tab
  // the search and filters stay as the user left them.
  const shell = ctx;
  ctx = Object.assign(Object.create(shell), {
    go: (id, p = {}, how) => shell.go(id, id === "atlas" && (!p.tab || p.tab === st.tab) ? { tab: st.tab, ...filterParams(), ...p } : p, how),
  });
  const filterParams = () => {
    const out = {};
    for (const k of ["q", "group", "source", "category", "kind"]) if (st[k]) out[k] = st[k];
    return out;
  };

  const takeCats = (items) => {
    st.cats = items || [];
    catLabels.clear();
    for (const c of st.cats) catLabels.set(c.key, c.label);
  };
  let catsReady = Promise.resolve();

  let summary = null;
  try { summary = await api("GET", "/api/resources/summary"); } catch (err) { summary = { error: err }; }

  const search = el("input", {
    type: "search", class: "input search-input", id: "atlas-search", value: st.q,
    placeholder: "搜索编号、名称或描述", "aria-label": "搜索资源",
  });
  const filters = el("div", { class: "filters", role: "group", "aria-label": "筛选" });
  const count = el("span", { class: "muted small", id: "atlas-count", "aria-live": "polite" });
  const grid = el("div", { class: "res-grid", id: "atlas-grid" });
  const tabBar = el("div", { class: "tabs", role: "tablist", "aria-label": "资源类型" });

  const diceBtn = el("button", { type: "button", class: "btn", onclick: () => dice(ctx) }, icon("dice"), "随机组合");
  const newBtn = el("button", { type: "button", class: "btn", hidden: true, onclick: () => (st.tab === "assets" ? openAsset(ctx) : openEditor(ctx, st.tab === "layouts" ? "layout" : "style")) }, icon("plus"), "新建我的资源");
  // Offered once the user's own resources are part of the build.
  const syncBox = el("div", { class: "atlas-sync", hidden: true });
  partReady("/api/mine/style").then((ok) => { newBtn.hidden = !ok; st.mineReady = ok; if (st.tab === "assets") paintFilters(); });
  // Offered to a signed-in user.
  apiQuiet("GET", "/api/account").then((acc) => {
    if (!acc || !acc.loggedIn) return;
    syncBox.append(syncNow({ onSynced: (r) => { if (Number(r.pulled) > 0 || Number(r.forked) > 0) load(); } }));
    syncBox.hidden = false;
  });
  root.append(pageHead("画廊", summary && summary.version ? `资源包 ${summary.version}` : "画风、图型、主题色与素材", diceBtn, newBtn));
  // A missing resource service is said once, by the list below.
  if (summary && summary.error && !isNotImplemented(summary.error)) root.append(failure(summary.error, "资源包"));

  for (const t of TABS) {
    const n = summary && summary.counts ? summary.counts[t.id] : undefined;
    tabBar.append(el("button", {
      type: "button", role: "tab", id: `tab-${t.id}`, class: "tab", "aria-controls": "atlas-grid",
      "aria-selected": t.id === st.tab ? "true" : "false", tabindex: t.id === st.tab ? "0" : "-1",
      onclick: () => { st.tab = t.id; st.group = ""; st.source = ""; st.category = ""; st.kind = ""; syncTabs(); load(); },
    }, t.label, n !== undefined ? el("span", { class: "tab-count" }, String(n)) : null));
  }
  tabBar.addEventListener("keydown", (ev) => {
    if (ev.key !== "ArrowRight" && ev.key !== "ArrowLeft") return;
    const i = TABS.findIndex((t) => t.id === st.tab);
    const next = TABS[(i + (ev.key === "ArrowRight" ? 1 : TABS.length - 1)) % TABS.length];
    st.tab = next.id; st.group = ""; st.source = ""; st.category = ""; st.kind = "";
    syncTabs(); load();
    tabBar.querySelector(`#tab-${next.id}`).focus();
  });
  function syncTabs() {
    // The view's own parameters follow the tab, so a re-render (a "galleries" event) keeps it.
    params.tab = st.tab;
    for (const b of tabBar.children) {
      const on = b.id === `tab-${st.tab}`;
      b.setAttribute("aria-selected", on ? "true" : "false");
      b.tabIndex = on ? 0 : -1;
    }
  }

  root.append(syncBox, tabBar, el("div", { class: "toolbar" }, search, filters, count), grid);
  search.addEventListener("input", debounce(() => { st.q = search.value; load(); }, 220));

  function chipRow(options, current, onPick) {
    return el("div", { class: "chips" }, ...options.map(([value, label]) => el("button", {
      type: "button", class: value === current ? "chip-btn active" : "chip-btn", "aria-pressed": value === current ? "true" : "false",
      onclick: () => onPick(value),
    }, label)));
  }

  function paintFilters() {
    filters.replaceChildren();
    if (st.tab === "styles" && summary && Array.isArray(summary.groups)) {
      const opts = [["", "全部"], [MINE_CHIP, "我的"], ...summary.groups.map((g) => [g.code, `${g.zh || g.code} ${g.count ?? ""}`.trim()])];
      filters.append(chipRow(opts, st.source === "mine" ? MINE_CHIP : st.group, (v) => {
        st.source = v === MINE_CHIP ? "mine" : "";
        st.group = v === MINE_CHIP ? "" : v;
        load();
      }));
    } else if (st.tab === "layouts" && summary && summary.layoutCategories) {
      const opts = [["", "全部"], ...Object.entries(summary.layoutCategories).map(([k, n]) => [k, `${LAYOUT_CATEGORIES[k] || k} ${n}`])];
      filters.append(chipRow(opts, st.category, (v) => { st.category = v; load(); }));
    } else if (st.tab === "assets") {
      const opts = [...Object.entries(ASSET_KINDS), ...st.cats.filter((c) => ASSET_KINDS[c.key] === undefined).map((c) => [c.key, c.label])];
      filters.append(chipRow(opts, st.kind, (v) => { st.kind = v; load(); }));
      if (st.mineReady) {
        filters.append(el("button", { type: "button", class: "btn btn-ghost small", id: "atlas-cats", onclick: () => openCategoryManager({
          onChange: (items) => {
            takeCats(items);
            if (st.kind && !items.some((c) => c.key === st.kind)) st.kind = "";
            load();
          },
        }) }, "管理分类"));
      }
    }
  }

  let galleryLoad = null;
  async function load() {
    const seq = ++st.seq;
    // The view's own parameters follow the search and filters, so a re-render (a "galleries"
    // event) keeps them.
    for (const k of ["q", "group", "source", "category", "kind"]) delete params[k];
    Object.assign(params, filterParams());
    if (st.tab === "galleries") {
      if (!galleryLoad) galleryLoad = galleryTab({ grid, count, filters, search }, ctx, params);
      return galleryLoad(st.q);
    }
    search.placeholder = "搜索编号、名称或描述";
    paintFilters();
    search.disabled = st.tab === "assets";
    grid.setAttribute("aria-busy", "true");
    grid.classList.add("loading");
    let items = [];
    let error = null;
    try {
      const qs = new URLSearchParams();
      let path = "";
      if (st.tab === "styles") { path = "/api/resources/styles"; if (st.q.trim()) qs.set("q", st.q.trim()); if (st.group) qs.set("group", st.group); if (st.source) qs.set("source", st.source); }
      else if (st.tab === "layouts") { path = "/api/resources/layouts"; if (st.q.trim()) qs.set("q", st.q.trim()); if (st.category) qs.set("category", st.category); }
      else if (st.tab === "colors") { path = "/api/resources/colors"; if (st.q) qs.set("q", st.q); }
      else if (st.tab === "tones") { path = "/api/resources/tones"; if (st.q) qs.set("q", st.q); }
      else if (st.tab === "assets") { path = "/api/resources/assets"; if (st.kind) qs.set("kind", st.kind); }
      const r = await api("GET", path + (qs.toString() ? "?" + qs : ""));
      items = (r && r.items) || [];
      if (st.tab === "assets") {
        // The user's own assets first; a custom category shows only them (with its label).
        const [mine] = await Promise.all([apiQuiet("GET", "/api/mine/assets"), catsReady]);
        const own = (mine.items || []).filter((a) => !st.kind || a.kind === st.kind).map((a) => ({ ...a, mine: a.source === "local" }));
        const ownIds = new Set(own.map((a) => a.id));
        items = [...own, ...(ASSET_KINDS[st.kind] !== undefined ? items.filter((a) => !ownIds.has(a.id)) : [])];
      }
    } catch (err) {
      error = err;
    }
    if (seq !== st.seq) return;
    grid.classList.remove("loading");
    grid.removeAttribute("aria-busy");
    if (error) {
      count.textContent = "";
      grid.replaceChildren(failure(error, "列表"));
      return;
    }
    count.textContent = `共 ${items.length} 项`;
    // A whole list (no search, no filter) is the tab's figure: the summary counts neither own
    // items nor what changed since the view opened.
    if (!st.q.trim() && !st.group && !st.category && !st.kind) {
      const tab = tabBar.querySelector(`#tab-${st.tab} .tab-count`);
      if (tab) tab.textContent = String(items.length);
    }
    if (!items.length) { grid.replaceChildren(el("p", { class: "empty muted" }, st.q ? "没有匹配的结果" : "这里还是空的")); return; }
    const render = { styles: styleCard, layouts: layoutCard, colors: colorCard, tones: toneCard, assets: assetCard }[st.tab];
    // Large lists are painted in slices so that typing in the search box stays responsive.
    grid.replaceChildren(...items.slice(0, 120).map((it) => render(it, ctx)));
    let shown = 120;
    const more = () => {
      if (seq !== st.seq || shown >= items.length) return;
      const next = items.slice(shown, shown + 120);
      shown += next.length;
      grid.append(...next.map((it) => render(it, ctx)));
      requestAnimationFrame(more);
    };
    requestAnimationFrame(more);
  }

  catsReady = apiQuiet("GET", "/api/mine/asset-categories").then((r) => { takeCats(r.items); if (st.tab === "assets") paintFilters(); });
  load();
}

function card({ image, title, code, sub, badges = [], onOpen, swatch }) {
  const media = swatch
    ? el("span", { class: "res-media swatch", style: { background: swatch } })
    : el("span", { class: "res-media" }, el("img", { src: imageURL(image, 320), alt: "", loading: "lazy", decoding: "async" }));
  return el("button", { type: "button", class: "res-card", onclick: onOpen },
    media,
    el("span", { class: "res-body" },
      el("span", { class: "res-title" }, title || code || ""),
      el("span", { class: "res-meta" }, el("code", null, code || ""), sub ? el("span", { class: "muted" }, sub) : null),
      badges.length ? el("span", { class: "res-badges" }, ...badges.map((b) => el("span", { class: "badge" }, b))) : null));
}

function sourceBadges(it) {
  const out = [];
  if (it.source === "mine") {
    out.push("我的");
    if (isConflictCopy(it.nameZh || it.name)) out.push("冲突副本");
  } else if (it.source === "exclusive") out.push("官网限定");
  else if (it.source && it.source !== "official") out.push("社区");
  if (it.unlockCost && !it.unlocked && !it.isMine) out.push(`${it.unlockCost} 积分`);
  if (it.siteModelOnly) out.push("官网模型");
  return out;
}

function styleCard(s, ctx) {
  return card({
    image: s.image || s.remoteImageUrl, title: s.nameZh || s.generation_name, code: s.number,
    sub: s.groupZh || "", badges: sourceBadges(s), onOpen: () => openStyle(s, ctx),
  });
}

function layoutCard(l, ctx) {
  return card({
    image: l.image || l.remoteImageUrl, title: l.name, code: l.id, sub: LAYOUT_CATEGORIES[l.category] || l.category,
    badges: sourceBadges(l), onOpen: () => openLayout(l, ctx),
  });
}

function validHex(h) { return typeof h === "string" && /^#?[0-9a-fA-F]{3,8}$/.test(h.trim()) ? (h.trim().startsWith("#") ? h.trim() : "#" + h.trim()) : ""; }

function colorCard(c, ctx) {
  const hex = validHex(c.hex);
  return card({
    image: c.image, swatch: hex && !c.image ? hex : "", title: c.name_zh, code: c.id, sub: c.category_zh,
    onOpen: () => openSimple("主题色 " + c.id, [
      ["名称", `${c.name_zh || ""} ${c.name_en || ""}`], ["分类", c.category_zh], ["标语", c.quote_zh], ["提示词", c.prompt_zh],
    ], c.image, () => ctx.go("create", { color: c.id }), c.id),
  });
}

function toneCard(t, ctx) {
  return card({
    image: t.image, title: t.name_zh, code: t.id, sub: t.category_zh,
    onOpen: () => openSimple("影调 " + t.id, [
      ["名称", `${t.name_zh || ""} ${t.name_en || ""}`], ["分类", t.category_zh], ["说明", t.desc_zh],
    ], t.image, () => ctx.go("create", { tone: t.id }), t.id),
  });
}

function assetCard(a, ctx) {
  return card({
    image: a.image, title: a.name, code: a.id, sub: ASSET_KINDS[a.kind] || catLabels.get(a.kind) || a.kind, badges: a.mine ? ["我的"] : [],
    onOpen: () => a.mine ? openAsset(ctx, a) : openSimple("素材 " + a.id, [["名称", `${a.name || ""} ${a.name_en || ""}`], ["标签", (a.tags || []).join("、")]], a.image, null, a.id),
  });
}

function kv(rows) {
  return el("dl", { class: "kv" }, ...rows.filter(([, v]) => v && String(v).trim()).flatMap(([k, v]) => [el("dt", null, k), el("dd", null, String(v))]));
}

function copyBtn(code) {
  return { label: "复制编号", value: "copy", onClick: async () => { await copyText(code); toast("已复制 " + code); return false; } };
}

function openSimple(title, rows, image, use, code) {
  const body = el("div", { class: "detail" },
    image ? el("img", { class: "detail-img", src: imageURL(image, 640), alt: "" }) : null, kv(rows));
  const buttons = [copyBtn(code)];
  if (use) buttons.push({ label: "用它生图", value: "use", primary: true, onClick: () => { use(); return true; } });
  else buttons.push({ label: "关闭", value: "", primary: true });
  openDialog({ title, body, buttons, className: "detail-dialog" });
}

async function openStyle(s, ctx) {
  // Pack styles carry no Chinese name; the English one is shown once, the traits and references do the describing.
  const info = el("div", { class: "detail-info" }, kv([
    ["名称", s.nameZh], ["英文名", s.generation_name], ["特征", s.traits], ["参考", s.reference],
    ["分组", s.groupZh || s.group], ["作者", s.authorName || s.author], ["描述", s.description],
  ]));
  const decision = el("div", { class: "decision" }, el("p", { class: "muted small" }, "正在读取提示词策略…"));
  const similar = el("div", { class: "similar" });
  const body = el("div", { class: "detail" },
    el("img", { class: "detail-img", src: imageURL(s.image || s.remoteImageUrl, 640), alt: "" }), info, decision,
    el("h3", null, "相似画风"), similar);
  openDialog({
    title: `${s.number} ${s.nameZh || s.generation_name || ""}`.trim(), body, className: "detail-dialog",
    buttons: [{ label: "关闭", value: "" }, copyBtn(s.number), ...mineButtons("style", s.number, s.source, ctx),
      ...pluginButtons(ctx, "style", { kind: "style", id: s.number, name: s.nameZh || s.generation_name || "" }),
      { label: "用此画风生图", value: "use", primary: true, onClick: () => { ctx.go("create", { style: s.number }); return true; } }],
  });
  const id = encodeURIComponent(s.number);
  api("GET", `/api/resources/styles/${id}`).then((r) => {
    const d = (r && r.decision) || {};
    decision.replaceChildren(kv([["激活方式", activationText(d.activation)], ["说明", d.note], ["使用参考图", d.useReference ? "是" : ""]]));
  }, (err) => decision.replaceChildren(failure(err, "提示词策略")));
  api("GET", `/api/resources/styles/${id}/similar?n=12`).then((r) => {
    const items = (r && r.items) || [];
    if (!items.length) { similar.replaceChildren(el("p", { class: "muted small" }, "暂无相似画风")); return; }
    // A pack style has no Chinese name: its English one names it (the code stays beside it).
    similar.replaceChildren(...items.map((x) => el("button", {
      type: "button", class: "chip-btn", title: x.number, "data-style": x.number,
      onclick: (ev) => { ev.currentTarget.closest("dialog").__finish(""); openStyle(x, ctx); },
    }, el("span", { class: "chip-name" }, x.nameZh || x.generation_name || x.number), x.nameZh || x.generation_name ? el("span", { class: "chip-code muted small" }, " " + x.number) : null)));
  }, (err) => similar.replaceChildren(failure(err, "相似画风")));
}

function openLayout(l, ctx) {
  const body = el("div", { class: "detail" },
    el("img", { class: "detail-img", src: imageURL(l.image || l.remoteImageUrl, 640), alt: "" }),
    kv([["名称", `${l.name || ""} ${l.name_en || ""}`], ["分类", LAYOUT_CATEGORIES[l.category] || l.category],
      ["关键词", (l.keywords || []).join("、")], ["作者", l.authorName || l.author], ["描述", l.description]]),
    l.prompt_zh ? el("details", null, el("summary", null, "提示词"), el("pre", { class: "prompt" }, l.prompt_zh)) : null);
  openDialog({
    title: `${l.id} ${l.name || ""}`.trim(), body, className: "detail-dialog",
    buttons: [{ label: "关闭", value: "" }, copyBtn(l.id), ...mineButtons("layout", l.id, l.source, ctx),
      ...pluginButtons(ctx, "layout", { kind: "layout", id: l.id, name: l.name || l.name_en || "" }), { label: "用此图型生图", value: "use", primary: true, onClick: () => { ctx.go("create", { layout: l.id }); return true; } }],
  });
}

async function dice(ctx) {
  try {
    const r = await api("GET", "/api/resources/random");
    const rows = [];
    if (r.style) rows.push(["画风", `${r.style.number} ${r.style.nameZh || ""}`]);
    if (r.layout) rows.push(["图型", `${r.layout.id} ${r.layout.name || ""}`]);
    if (r.color) rows.push(["主题色", `${r.color.id} ${r.color.name_zh || ""}`]);
    if (r.tone) rows.push(["影调", `${r.tone.id} ${r.tone.name_zh || ""}`]);
    const params = {};
    if (r.style) params.style = r.style.number;
    if (r.layout) params.layout = r.layout.id;
    if (r.color) params.color = r.color.id;
    if (r.tone) params.tone = r.tone.id;
    openDialog({
      title: "随机组合", body: kv(rows),
      buttons: [{ label: "再来一次", value: "again", onClick: () => { dice(ctx); return true; } },
        { label: "用这个组合生图", value: "use", primary: true, onClick: () => { ctx.go("create", params); return true; } }],
    });
  } catch (err) {
    toast(err.message, "error");
  }
}

async function openEditor(ctx, kind, initial) {
  try {
    const mod = await import("./resource-editor.js");
    await mod.openResourceEditor(kind, ctx, initial);
  } catch (err) {
    toast(err.message, "error");
  }
}

async function openAsset(ctx, initial) {
  try {
    const mod = await import("./resource-editor.js");
    await mod.openAssetEditor(ctx, initial);
  } catch (err) {
    toast(err.message, "error");
  }
}

// "编辑" on the user's own style or layout: the stored record (with its docId) goes to the editor.
// The items plugins add to this menu kind; each closes the dialog and opens the plugin's page.
function pluginButtons(ctx, menu, item) {
  if (!ctx.pluginActions) return [];
  return ctx.pluginActions(menu, item).map((a) => ({ label: a.label, value: "plugin:" + a.id, onClick: () => { a.run(); return true; } }));
}

function mineButtons(kind, code, source, ctx) {
  if (source !== "mine") return [];
  return [{ label: "编辑", value: "edit", onClick: async () => {
    try {
      const mod = await import("./resource-editor.js");
      const rec = await mod.findMine(kind, code);
      if (!rec) { toast("找不到这条我的资源", "error"); return false; }
      mod.openResourceEditor(kind, ctx, rec);
      return true;
    } catch (err) {
      toast(err.message, "error");
      return false;
    }
  } }];
}

// How a style is activated in prompts, in words: its name, plus its traits and/or its picture.
function activationText(a) {
  const parts = String(a || "").split("+").filter(Boolean);
  if (!parts.length) return "";
  const words = { name: "名称", style: "画风", traits: "特征描述", "reference-image": "参考图" };
  return parts.map((p) => words[p] || p).join(" + ");
}
