// Quick-generate window (shown by the desktop shell's hotkey).
import {
  api, apiQuiet, setToken, applyColorScheme, installErrorReporters, installDialogFallbacks,
  onEvent, connectEvents, el, toast, imageURL, money, setSiteBase,
} from "./api.js";

const DEFAULT_RECIPE = { id: "", name: "默认画风", styles: ["FA-002"], ratio: "3:4", mode: "graphic-text" };

const q = {
  recipes: [DEFAULT_RECIPE], recipeIndex: 0, models: [], modelRef: "", runId: "", settings: {}, quoteSeq: 0,
};

function $(id) { return document.getElementById(id); }

function groupModels(catalog) {
  const groups = new Map();
  const add = (g, ref, label) => {
    if (!ref) return;
    if (!groups.has(g)) groups.set(g, []);
    groups.get(g).push({ ref, label: label || ref, provider: !String(ref).startsWith("site:") });
  };
  // GET /api/models: the service's image models under `site`, the user's providers with their models.
  for (const m of (catalog && Array.isArray(catalog.site) ? catalog.site : [])) add("官网", m.ref || (m.id && `site:${m.id}`), m.label);
  for (const p of (catalog && Array.isArray(catalog.providers) ? catalog.providers : [])) {
    for (const m of p.models || []) add(p.name || p.id || "自带接口", m.ref || (p.id && m.id && `${p.id}:${m.id}`), m.label || m.id);
  }
  const list = (catalog && (catalog.models || catalog.items)) || [];
  for (const m of list) {
    const ref = m.ref || m.modelRef || m.id;
    if (!ref) continue;
    const g = m.group || m.backend || (String(ref).startsWith("site:") ? "官网" : (String(ref).startsWith("harness:") ? "本机工具" : "自带接口"));
    add(g, ref, m.label || m.name);
  }
  return groups;
}

function paintModels(catalog) {
  const sel = $("q-model");
  const groups = groupModels(catalog);
  sel.replaceChildren();
  for (const [g, ms] of groups) {
    const og = el("optgroup", { label: g });
    for (const m of ms) og.append(el("option", { value: m.ref }, m.label));
    sel.append(og);
  }
  const preferred = q.settings.defaultModel || (catalog && (catalog.defaultModel || catalog.default)) || "site:gpt-image-2.6";
  q.modelRef = preferred;
  if (![...sel.options].some((o) => o.value === preferred)) sel.append(el("option", { value: preferred }, preferred));
  sel.value = preferred;
}

async function quote() {
  const seq = ++q.quoteSeq;
  const out = $("q-price");
  out.textContent = "…";
  try {
    const r = await api("POST", "/api/quote", { modelRef: q.modelRef, resolution: "1k", count: 1 });
    if (seq !== q.quoteSeq) return;
    if (!q.modelRef.startsWith("site:")) out.textContent = "自带接口直出";
    else if (r && (r.free || r.freeCovered || r.coveredByFree || Number(r.freeCount) >= 1)) out.textContent = "免额";
    else out.textContent = money(r && (r.totalCents ?? r.priceCents ?? r.cents));
  } catch (err) {
    if (seq === q.quoteSeq) out.textContent = q.modelRef.startsWith("site:") ? "" : "自带接口直出";
  }
}

function currentRecipe() { return q.recipes[q.recipeIndex] || DEFAULT_RECIPE; }

function paintRecipe() {
  const r = currentRecipe();
  $("q-recipe").textContent = r.name || "未命名配方";
  $("q-recipe-count").textContent = q.recipes.length > 1 ? `${q.recipeIndex + 1}/${q.recipes.length} · Tab 切换` : "";
}

function first(list) { return Array.isArray(list) && list.length ? list[0] : ""; }

async function generate(confirmed = false) {
  const theme = $("q-theme").value.trim();
  if (!theme) { $("q-theme").focus(); return; }
  const r = currentRecipe();
  const styles = Array.isArray(r.styles) ? r.styles : (r.style ? [r.style] : []);
  const body = {
    mode: "quick",
    title: Array.from(theme).slice(0, 28).join(""),
    modelRef: q.modelRef, resolution: "1k", count: 1, confirmed,
    input: {
      style: styles[0] || "", style2: styles[1] || "", layout: r.layout || first(r.layouts),
      color: r.color || first(r.colors), tone: r.tone || first(r.tones),
      ratio: r.ratio || "3:4", mode: r.mode || "graphic-text", theme,
    },
    recipe: r,
  };
  setStatus("提交中…");
  try {
    const res = await api("POST", "/api/generate", body);
    if (res && res.needConfirm) {
      const cost = money(res.estimateCents ?? res.costCents ?? res.totalCents);
      $("q-status").replaceChildren(el("span", null, `预计花费 ${cost}`), " ",
        el("button", { type: "button", class: "btn btn-primary", onclick: () => generate(true) }, "确认生成"));
      return;
    }
    const run = res && (res.run || res);
    q.runId = run && run.id;
    showRun(res);
  } catch (err) {
    setStatus(err.message, true);
  }
}

function setStatus(text, error) {
  const s = $("q-status");
  s.replaceChildren(el("span", { class: error ? "form-error" : "" }, text));
}

function showRun(res) {
  const run = (res && (res.run || res)) || {};
  const images = (res && res.images) || run.images || [];
  const img = images[0] || {};
  const st = img.status || run.status || "queued";
  const s = $("q-status");
  if (st === "queued" || st === "running" || st === "pending") {
    s.replaceChildren(el("span", { class: "spinner", "aria-hidden": "true" }), el("span", null, st === "running" ? "绘制中…" : "排队中…"), " ",
      el("button", { type: "button", class: "btn", onclick: () => api("POST", "/api/window/main").catch(() => {}) }, "切到主窗口"));
    return;
  }
  if (img.id && (st === "done" || st === "succeeded" || st === "finished")) {
    s.replaceChildren(
      el("img", { class: "q-result", src: imageURL(img.thumb || img.thumbPath || img.path || img.file, 480), alt: "生成结果" }),
      el("div", { class: "q-actions" },
        el("button", { type: "button", class: "btn", onclick: () => api("POST", `/api/images/${encodeURIComponent(img.id)}/copy`).then(() => toast("已复制"), (e) => toast(e.message, "error")) }, "复制"),
        el("button", { type: "button", class: "btn", onclick: () => api("POST", `/api/works/${encodeURIComponent(run.id)}/reveal`).catch((e) => toast(e.message, "error")) }, "打开文件夹"),
        el("button", { type: "button", class: "btn btn-primary", onclick: () => api("POST", "/api/window/main").catch(() => {}) }, "打开主窗口")));
    return;
  }
  setStatus(img.error || run.error || "生成失败", true);
}

async function start() {
  installErrorReporters();
  installDialogFallbacks();
  const boot = await apiQuiet("GET", "/api/boot");
  if (boot.token) setToken(boot.token);
  const [s, rec, models] = await Promise.all([
    apiQuiet("GET", "/api/settings"), apiQuiet("GET", "/api/mine/recipes"), apiQuiet("GET", "/api/models"),
  ]);
  q.settings = s.settings || {};
  setSiteBase(q.settings.siteBase || "");
  if (q.settings.theme !== undefined) applyColorScheme(q.settings.theme);
  const recipes = (rec && (rec.items || rec.recipes)) || [];
  if (recipes.length) q.recipes = recipes;
  paintRecipe();
  paintModels(models);
  quote();
  $("q-theme").value = new URLSearchParams(location.search).get("theme") || "";
  $("q-model").addEventListener("change", (ev) => { q.modelRef = ev.target.value; quote(); });
  $("q-go").addEventListener("click", () => generate(false));
  document.addEventListener("keydown", (ev) => {
    if (ev.key === "Enter" && !ev.shiftKey && !ev.isComposing && ev.target.tagName !== "BUTTON") { ev.preventDefault(); generate(false); }
    else if (ev.key === "Tab" && ev.target.id === "q-theme" && q.recipes.length > 1) {
      ev.preventDefault();
      q.recipeIndex = (q.recipeIndex + 1) % q.recipes.length;
      paintRecipe();
    } else if (ev.key === "Escape") {
      ev.preventDefault();
      api("POST", "/api/quick/hide").catch(() => {});
    }
  });
  onEvent(async (ev) => {
    if ((ev.type === "job" || ev.type === "run") && q.runId) {
      const d = ev.data || {};
      const rid = d.runId || d.run_id || (d.run && d.run.id) || d.id;
      if (rid && rid !== q.runId) return;
      try { showRun(await api("GET", `/api/works/${encodeURIComponent(q.runId)}`)); } catch { /* keep the last state */ }
    }
  });
  connectEvents();
  $("q-theme").focus();
  document.body.classList.add("ready");
}

start();
