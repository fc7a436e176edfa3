// View "生图" (studio): theme, pack resources and model in, prompt preview and price, then the
// run's images as the job manager draws them (job and run events of the event stream).
import { api, el, icon, money, openDialog, debounce, toast, isNotImplemented, partReady, routeMissing } from "../api.js";
import { failure, notice, NOT_READY } from "./common.js";
import { resourcePicker, resetLists } from "./create-picker.js";
import { runCard, paintRunCard, loadRun } from "./create-runs.js";
import { assistCard } from "./create.js";
import { refPicker, takeHandedRefs } from "./ref-picker.js";
import { takeHandedSeries, itemsRecipe } from "./series.js";
import { pickerRefFromParam } from "./galleries.js";

const RATIOS = ["3:4", "1:1", "4:3", "9:16", "16:9", "2:3", "3:2"];
const MODES = [["graphic-text", "图文（画面中带文字）"], ["pure-image", "纯画面"]];
const RESOLUTIONS = [["1k", "标准 1K"], ["2k", "高清 2K"]];
const CHOSEN_KEYS = ["style", "layout", "color", "tone", "theme"];
// The prompt needs one of style, layout and theme colour (the server's own rule and message).
const NEED_ONE = "请至少选择画风、图型或主题色之一";
const NEED_ONE_HINT = "至少选择画风、图型或主题色之一，再写下主题";
// Said with the words of the theme's and the references' hints.
const NEED_THEME = "想画什么？请先写下主题，或添加参考图让画面照着画";

// The form as the user left it, for this browser session: coming back to 生图 finds it again.
const KEPT = "velmora-studio-form";
const FORM_PARAMS = ["theme", "style", "layout", "color", "tone", "ratio", "mode", "model", "ref", "gref"];
function keptForm() {
  try { return JSON.parse(sessionStorage.getItem(KEPT) || "null") || null; } catch { return null; }
}

export async function render(root, ctx, params = {}) {
  resetLists();
  // References handed over by another view: the remix dialog's, or an inspiration's "用作参考".
  const handed = takeHandedRefs();
  // A view opened with a form of its own (a remix, a deep link, a handed reference) starts from
  // it; otherwise from the form kept for the session.
  // params.keep: a reference was added to the form as the user left it (用作参考), whose theme
  // is only a fallback for an empty one.
  const kept = (!handed.length || params.keep) && !FORM_PARAMS.some((k) => params[k]) ? keptForm() : null;
  if (kept) params = { ...params, ...kept };
  if (params.keep && !String(params.theme || "").trim() && params.themeIfEmpty) params = { ...params, theme: params.themeIfEmpty };
  const st = {
    runs: new Map(),      // run id -> {run, node}
    quoteSeq: 0,
    previewSeq: 0,
    busy: false,
    catalog: null,
  };

  // ---- inputs ----
  const theme = el("textarea", {
    id: "st-theme", class: "input st-theme", rows: "3", maxlength: "2000",
    placeholder: "想画什么？例如：春天的早晨，小猫在窗台上晒太阳（Ctrl+Enter 生成）", "aria-label": "主题",
    "aria-keyshortcuts": "Control+Enter",
  });
  theme.value = params.theme || "";
  const chosen = el("p", { class: "st-chosen", "aria-live": "polite" });
  const pickers = {
    style: resourcePicker("style", { id: "st-style", value: params.style, onChange: changed }),
    layout: resourcePicker("layout", { id: "st-layout", value: params.layout, onChange: changed }),
    color: resourcePicker("color", { id: "st-color", value: params.color, onChange: changed }),
    tone: resourcePicker("tone", { id: "st-tone", value: params.tone, onChange: changed }),
  };
  const select = (id, label, options, value) => {
    const s = el("select", { id, class: "select", "aria-label": label },
      ...options.map(([v, t]) => el("option", { value: v }, t)));
    s.value = value;
    return el("label", { class: "st-field" }, el("span", { class: "field-label" }, label), s);
  };
  const ratioF = select("st-ratio", "比例", RATIOS.map((r) => [r, r]), RATIOS.includes(params.ratio) ? params.ratio : "3:4");
  const modeF = select("st-mode", "模式", MODES, params.mode === "pure-image" ? "pure-image" : "graphic-text");
  const resF = select("st-resolution", "清晰度", RESOLUTIONS, RESOLUTIONS.some(([v]) => v === params.resolution) ? params.resolution : "1k");
  const countF = select("st-count", "张数", [1, 2, 3, 4].map((n) => [String(n), `${n} 张`]), ["1", "2", "3", "4"].includes(String(params.count)) ? String(params.count) : "1");
  const modelSel = el("select", { id: "st-model", class: "select", "aria-label": "模型" }, el("option", { value: "" }, "加载中…"));
  // Whether the chosen model uses reference pictures: unknown models are given them.
  const takesRefs = () => {
    const ref = modelSel.value;
    const cat = st.catalog || {};
    const all = [...(cat.site || []).map((m) => [m.ref || `site:${m.id}`, m]),
      ...(cat.providers || []).flatMap((p) => (p.models || []).map((m) => [m.ref || `${p.id}:${m.id}`, m]))];
    const m = (all.find(([r]) => r === ref) || [])[1];
    return !m || !!(m.canRefImage || m.canEdit);
  };
  // The kept form's references come first, a handed one after them, each picture once.
  if (kept && Array.isArray(kept.refs)) {
    const all = [...kept.refs, ...handed];
    handed.splice(0, handed.length, ...all.filter((r, i) => !r.path || all.findIndex((x) => x.path === r.path) === i));
  }
  if (typeof params.ref === "string" && params.ref) handed.push({ path: params.ref, label: "灵感", source: "inspiration" });
  // Gallery pictures change the prompt too (their lines), so a shown preview follows.
  const refPick = refPicker({ value: handed, takesRefs, onChange: () => { changed(); quote(); } });
  if (params.gref) pickerRefFromParam(params.gref).then((r) => { if (r) refPick.add(r); });
  const modelF = el("label", { class: "st-field st-field-wide" }, el("span", { class: "field-label" }, "模型"), modelSel);
  const modelNote = el("div", { class: "st-model-note" });
  const price = el("span", { id: "st-price", class: "st-price", "aria-live": "polite" }, "");
  const previewBtn = el("button", { type: "button", id: "st-preview-btn", class: "btn", onclick: () => preview(true) }, "预览提示词");
  const goBtn = el("button", { type: "button", id: "st-go", class: "btn btn-primary st-go", onclick: () => generate(false) }, icon("create"), "生成");
  const formMsg = el("div", { id: "st-form-msg", class: "st-form-msg", role: "alert" });
  const previewBox = el("div", { id: "st-preview", class: "st-preview", hidden: true });

  const valueOf = (f) => f.querySelector("select").value;
  const input = () => ({
    style: pickers.style.get(), layout: pickers.layout.get(), color: pickers.color.get(), tone: pickers.tone.get(),
    ratio: valueOf(ratioF), mode: valueOf(modeF), theme: theme.value.trim(),
  });

  function paintChosen() {
    const v = input();
    const picked = CHOSEN_KEYS.filter((k) => v[k]);
    // The hint stays while nothing the prompt needs is chosen, a written theme or not.
    const needed = !v.style && !v.layout && !v.color;
    chosen.replaceChildren(...(picked.length ? ["已选：", ...picked.map((k) => el("code", {
      class: "chip", "data-key": k, title: k === "theme" ? v[k] : null,
    }, k === "theme" ? Array.from(v[k]).slice(0, 24).join("") + (Array.from(v[k]).length > 24 ? "…" : "") : v[k]))] : []),
    ...(needed ? [el("span", { class: "muted st-need", id: "st-need" }, picked.length ? " · 还需至少选择画风、图型或主题色之一" : NEED_ONE_HINT)] : []));
  }
  // A refusal stays on screen until the form says something else: a read-back of the same
  // input (a late input event, a picker set to what it held) leaves it.
  let refusedFor = null;
  function refuse(node) {
    formMsg.replaceChildren(node);
    refusedFor = JSON.stringify(input());
  }
  function keep() {
    const v = input();
    try {
      sessionStorage.setItem(KEPT, JSON.stringify({
        theme: theme.value, style: v.style, layout: v.layout, color: v.color, tone: v.tone, ratio: v.ratio, mode: v.mode,
        resolution: valueOf(resF), count: valueOf(countF), model: modelSel.value || params.model || "", refs: refPick.all(),
      }));
    } catch { /* storage full or off: the form is simply not kept */ }
  }
  function changed() {
    keep();
    paintChosen();
    if (refusedFor === null || refusedFor !== JSON.stringify(input())) {
      refusedFor = null;
      formMsg.replaceChildren();
    }
    if (!previewBox.hidden) previewSoon();
  }
  const previewSoon = debounce(() => preview(), 400);
  let typed = 0;
  theme.addEventListener("input", () => { clearTimeout(typed); typed = setTimeout(() => { typed = 0; changed(); }, 200); });
  theme.addEventListener("keydown", (ev) => {
    if (ev.key === "Enter" && (ev.ctrlKey || ev.metaKey) && !ev.isComposing) { ev.preventDefault(); generate(false); }
  });
  for (const f of [ratioF, modeF]) f.querySelector("select").addEventListener("change", changed);
  for (const f of [resF, countF]) f.querySelector("select").addEventListener("change", () => { keep(); quote(); });
  modelSel.addEventListener("change", () => { keep(); quote(); refPick.refresh(); if (!previewBox.hidden) previewSoon(); });

  const results = el("div", { id: "st-runs", class: "st-runs", "aria-live": "polite" });
  const resultsEmpty = el("p", { class: "muted empty st-runs-empty" }, "生成的图片会出现在这里。");
  results.append(resultsEmpty);

  // The assistant card: inspiration themes, chat plans and series plans, generated as sets.
  const series = takeHandedSeries();
  const assist = assistCard({
    cards: series.cards, topic: series.topic,
    picks: () => input(),
    setTheme: (text) => { theme.value = text; changed(); theme.focus({ preventScroll: true }); },
    generate: (items, title, request) => generateItems(items, title, false, request),
  });

  root.classList.add("studio");
  root.append(
    el("header", { class: "page-head" },
      el("div", null, el("h1", { class: "view-title" }, "生图"),
        el("p", { class: "muted" }, "用画风、图型、主题色与主题生成插画"))),
    el("div", { class: "st-layout" },
      el("section", { class: "card st-form", "aria-label": "生成设置" },
        el("label", { class: "field-label", for: "st-theme" }, "主题"), theme,
        el("div", { class: "st-pickers" }, ...Object.values(pickers).map((p) => p.node)),
        chosen, refPick.node,
        el("div", { class: "st-fields" }, ratioF, modeF, resF, countF, modelF),
        modelNote,
        el("div", { class: "st-actions" }, previewBtn, el("span", { class: "st-spacer" }), price, goBtn),
        formMsg, previewBox),
      el("section", { class: "st-results", "aria-label": "生成结果" }, assist.node,
        el("div", { class: "st-results-head" }, el("h2", null, "生成结果"),
          el("button", { type: "button", class: "btn btn-ghost small", onclick: () => ctx.go("works") }, "全部作品")),
        results)));
  const footer = el("div", { class: "plugin-slot", "data-slot": "create-footer" });
  if (ctx.mountSlot && ctx.mountSlot(footer, "create-footer")) root.append(footer);
  paintChosen();

  // ---- models and price ----
  async function loadModels() {
    let cat;
    try {
      cat = await api("GET", "/api/models");
    } catch (err) {
      modelSel.replaceChildren(el("option", { value: "" }, "无可用模型"));
      modelNote.replaceChildren(failure(err, "模型列表"));
      return;
    }
    st.catalog = cat || {};
    const groups = [];
    const site = Array.isArray(cat.site) ? cat.site : [];
    if (site.length) groups.push(["官网模型", site.map((m) => [m.ref || `site:${m.id}`, m.label || m.id])]);
    for (const p of Array.isArray(cat.providers) ? cat.providers : []) {
      const ms = (p.models || []).map((m) => [m.ref || `${p.id}:${m.id}`, m.label || m.id]);
      if (ms.length) groups.push([p.name || p.id, ms]);
    }
    modelSel.replaceChildren(...groups.map(([g, ms]) => el("optgroup", { label: g },
      ...ms.map(([ref, label]) => el("option", { value: ref }, label)))));
    const refs = groups.flatMap(([, ms]) => ms.map(([r]) => r));
    if (!refs.length) {
      modelSel.append(el("option", { value: "" }, "无可用模型"));
      // Sign-in is offered only once the account part is in the build.
      const signIn = await partReady("/api/account");
      modelNote.replaceChildren(el("div", { class: "notice notice-pending", role: "note", id: "st-no-model" },
        signIn ? "还没有可用的图像模型：请登录官网账号，或在设置中添加自己的模型服务、连接本机的智能体工具。 "
          : "还没有可用的图像模型：请在设置中添加自己的模型服务，或连接本机的智能体工具。 ",
        el("button", { type: "button", class: "link", onclick: () => ctx.go("settings", { anchor: "settings-models" }) }, "去设置")));
      goBtn.disabled = true;
      return;
    }
    const wanted = [params.model, ctx.settings && ctx.settings.defaultModel, cat.defaultModel].find((r) => r && refs.includes(r));
    modelSel.value = wanted || refs[0];
    modelNote.replaceChildren();
    quote();
  }

  async function quote() {
    const seq = ++st.quoteSeq;
    const ref = modelSel.value;
    const count = Number(valueOf(countF)) || 1;
    if (!ref) { price.textContent = ""; return; }
    price.textContent = "估价中…";
    try {
      const refCount = takesRefs() ? refPick.get().length + refPick.gallery().length : 0;
      const q = await api("POST", "/api/quote", { modelRef: ref, resolution: valueOf(resF), count, refCount });
      if (seq !== st.quoteSeq) return;
      if (q.source === "provider" || !ref.startsWith("site:")) {
        price.textContent = Number(q.totalCents) > 0 ? `自带接口 约 ${money(q.totalCents)}` : "自带接口直出";
      } else if (Number(q.freeCount) >= count) {
        price.textContent = "免额";
      } else {
        price.textContent = `预计 ${money(q.totalCents)}` + (Number(q.freeCount) > 0 ? `（含免额 ${q.freeCount} 张）` : "");
      }
    } catch (err) {
      if (seq !== st.quoteSeq) return;
      price.textContent = err.code === "login_required" ? "登录官网后可估价" : (isNotImplemented(err) ? "" : "暂时无法估价");
      price.title = err.message || "";
    }
  }

  // ---- prompt preview ----
  // reveal: asked for with the button, so the answer is brought into view.
  async function preview(reveal = false) {
    const seq = ++st.previewSeq;
    previewBox.hidden = false;
    previewBox.replaceChildren(el("p", { class: "muted" }, "正在生成提示词…"));
    try {
      const r = await api("POST", "/api/prompt", { ...input(), modelRef: modelSel.value, galleryRefs: refPick.gallery() });
      if (seq !== st.previewSeq) return;
      const zh = (r && r.zh) || "";
      const en = (r && r.en) || "";
      previewBox.replaceChildren(...[
        el("div", { class: "st-preview-head" }, el("h3", null, "提示词预览"),
          el("button", { type: "button", class: "btn btn-ghost small", onclick: () => { previewBox.hidden = true; } }, "收起")),
        zh ? el("pre", { class: "prompt", lang: "zh-CN" }, zh) : null,
        en && en !== zh ? el("details", null, el("summary", null, "英文提示词"), el("pre", { class: "prompt", lang: "en" }, en)) : null,
        !zh && !en ? el("p", { class: "muted" }, "没有提示词") : null].filter(Boolean));
    } catch (err) {
      if (seq !== st.previewSeq) return;
      previewBox.replaceChildren(isNotImplemented(err) ? notice(`提示词预览：${NOT_READY}`, "pending")
        : notice(err.message, "error"));
    }
    if (reveal && previewBox.isConnected) previewBox.scrollIntoView({ block: "nearest" });
  }

  // ---- generate ----
  function requestBody(confirmed) {
    const v = input();
    const count = Number(valueOf(countF)) || 1;
    const recipe = { ratio: v.ratio, mode: v.mode };
    if (v.style) recipe.styleIds = [v.style];
    if (v.layout) recipe.layoutId = v.layout;
    if (v.color) recipe.colors = [v.color];
    if (v.tone) recipe.tones = [v.tone];
    return {
      mode: "single", modelRef: modelSel.value, resolution: valueOf(resF), count, confirmed,
      input: { style: v.style, layout: v.layout, color: v.color, tone: v.tone, ratio: v.ratio, mode: v.mode, theme: v.theme },
      // A model that takes no reference pictures is sent none, so the run records only those used.
      recipe, refs: takesRefs() ? refPick.get().map((r) => r.path) : [], galleryRefs: refPick.gallery(),
    };
  }

  function showError(err) {
    const msg = err && err.message ? err.message : String(err);
    if (err && err.code === "login_required" && !routeMissing("GET", "/api/account")) {
      refuse(el("div", { class: "notice notice-error" }, msg, " ",
        el("button", { type: "button", class: "link", onclick: () => ctx.go("settings", { anchor: "settings-account" }) }, "去登录")));
    } else if (err && err.code === "asset_locked" && err.data && err.data.resourceCode) {
      // The user's explicit click spends the points; the label says how many.
      const code = String(err.data.resourceCode);
      const cost = Number(err.data.unlockCost) || 0;
      const unlock = el("button", { type: "button", id: "st-unlock", class: "btn btn-primary small" }, cost > 0 ? `用 ${cost} 积分解锁并生成` : "解锁并生成");
      unlock.addEventListener("click", async () => {
        unlock.disabled = true;
        try {
          await api("POST", `/api/resources/community/${encodeURIComponent(code)}/unlock`, {});
          toast(`已解锁 ${code}`);
          if (ctx.refreshTopbar) ctx.refreshTopbar();
          formMsg.replaceChildren();
          generate(false);
        } catch (e) {
          unlock.disabled = false;
          formMsg.replaceChildren(notice(e.message, "error"));
        }
      });
      refuse(el("div", { class: "notice notice-error" }, msg, " ", unlock));
    } else if (isNotImplemented(err)) {
      refuse(notice(`生成：${NOT_READY}`, "pending"));
    } else {
      refuse(notice(msg, "error"));
    }
  }

  async function generate(confirmed) {
    if (st.busy) return;
    // Typing not yet taken in is taken in now: later, it would wipe this request's message.
    if (typed) { clearTimeout(typed); typed = 0; changed(); }
    const v = input();
    if (!modelSel.value) { refuse(notice("请先选择模型", "error")); return; }
    // The prompt is built from the pack: a theme alone gives it nothing to draw with.
    if (!v.style && !v.layout && !v.color) {
      refuse(notice(NEED_ONE, "error"));
      pickers.style.button.focus();
      return;
    }
    // A blank theme is drawn from the references alone; without any (or with a model that takes
    // none) there is nothing to draw.
    if (!v.theme && !(takesRefs() && (refPick.get().length || refPick.gallery().length))) {
      refuse(notice(NEED_THEME, "error"));
      theme.focus();
      return;
    }
    // Busy, not disabled: a disabled button would drop the keyboard focus (and the cost dialog
    // would have nothing to give it back to).
    st.busy = true;
    goBtn.setAttribute("aria-disabled", "true");
    goBtn.setAttribute("aria-busy", "true");
    refusedFor = null;
    formMsg.replaceChildren();
    try {
      const res = await api("POST", "/api/generate", requestBody(confirmed));
      if (res && res.needConfirm) {
        st.busy = false;
        const ok = await confirmCost(res);
        if (ok) return generate(true);
        return;
      }
      const run = res && res.run;
      if (!run || !run.id) throw new Error("生成请求没有返回作品");
      track({ ...run, images: res.images || run.images || [] }, { reveal: true });
      if (ctx.refreshTopbar) ctx.refreshTopbar();
    } catch (err) {
      showError(err);
    } finally {
      st.busy = false;
      goBtn.removeAttribute("aria-disabled");
      goBtn.removeAttribute("aria-busy");
    }
  }

  // One generation of planned items (a chat plan or a series) with the form's model.
  // request: what the set was asked for (a series' topic), kept with the run for a remix.
  async function generateItems(items, title, confirmed, request = "") {
    if (!modelSel.value) { refuse(notice("请先选择模型", "error")); return; }
    try {
      const res = await api("POST", "/api/generate", {
        mode: items.length > 1 ? "series" : "single", modelRef: modelSel.value, resolution: valueOf(resF),
        quality: "standard", title, confirmed, items, recipe: itemsRecipe(items),
        ...(request ? { originalRequest: request } : {}),
      });
      if (res && res.needConfirm) {
        if (await confirmCost(res)) return generateItems(items, title, true, request);
        return;
      }
      const run = res && res.run;
      if (!run || !run.id) throw new Error("生成请求没有返回作品");
      track({ ...run, images: res.images || run.images || [] }, { reveal: true });
      if (ctx.refreshTopbar) ctx.refreshTopbar();
    } catch (err) {
      showError(err);
      toast(err.message || String(err), "error");
    }
  }

  function confirmCost(res) {
    const body = el("div", null,
      el("p", null, `本次将生成 ${res.count || 1} 张，预计花费 `, el("strong", null, money(res.totalCents)), "。"),
      Number(res.limitCents) > 0 ? el("p", { class: "muted" }, `超过了单次花费提醒额度 ${money(res.limitCents)}，可在设置中调整。`) : null,
      Number(res.freeCount) > 0 ? el("p", { class: "muted" }, `其中 ${res.freeCount} 张使用免额。`) : null);
    return openDialog({
      title: "确认花费", body, className: "st-confirm",
      buttons: [{ label: "取消", value: "" }, { label: "确认生成", value: "ok", primary: true }],
    }).then((v) => v === "ok");
  }

  // ---- runs and their live progress ----
  const actions = {
    reload: (id) => refresh(id),
    error: (err) => showError(err),
    openWorks: (id) => ctx.go("works", { id }),
  };

  // reveal: the run was just asked for, and its card is brought into sight (in a narrow window
  // the results sit below the form).
  function track(run, { prepend = true, reveal = false } = {}) {
    resultsEmpty.remove();
    const known = st.runs.get(run.id);
    if (known) { known.run = run; paintRunCard(known.node, run, actions); if (reveal) show(known.node); return; }
    const node = runCard(run, actions);
    st.runs.set(run.id, { run, node });
    if (prepend) results.prepend(node); else results.append(node);
    if (reveal) show(node);
    // The job may have moved on before this card existed: read it back once.
    if (isActive(run)) refresh(run.id);
  }

  function show(node) {
    const r = node.getBoundingClientRect();
    if (r.top >= 0 && r.top < innerHeight - 80) return;
    const still = matchMedia("(prefers-reduced-motion: reduce)").matches;
    node.scrollIntoView({ block: "start", behavior: still ? "auto" : "smooth" });
  }

  const pending = new Map();
  function refresh(id) {
    clearTimeout(pending.get(id));
    pending.set(id, setTimeout(async () => {
      pending.delete(id);
      const rec = st.runs.get(id);
      if (!rec) return;
      const run = await loadRun(id);
      if (run && rec.node.isConnected) { rec.run = run; paintRunCard(rec.node, run, actions); }
    }, 120));
  }

  ctx.onEvent((ev) => {
    const d = (ev && ev.data) || {};
    if (ev.type === "job" || ev.type === "run") {
      const id = d.runId || d.id;
      if (id && st.runs.has(id)) refresh(id);
    } else if (ev.type === "work_updated") {
      const id = d.id || (d.run && d.run.id);
      if (id && st.runs.has(id)) refresh(id);
    } else if (ev.type === "works" && d.deleted && st.runs.has(d.deleted)) {
      st.runs.get(d.deleted).node.remove();
      st.runs.delete(d.deleted);
    }
  });

  // The last few works, so that runs started elsewhere (or before a view change) stay in sight.
  api("GET", "/api/works?limit=4").then((r) => {
    for (const run of (r && r.items) || []) if (!st.runs.has(run.id)) track(run, { prepend: false });
  }, (err) => { if (!isNotImplemented(err)) results.append(failure(err, "最近作品")); });

  await loadModels();
  refPick.refresh();
  // The view is put in the page after this returns.
  setTimeout(() => { if (theme.isConnected && !document.querySelector("dialog[open]")) theme.focus({ preventScroll: true }); }, 0);
  // Leaving the view drops the read-backs still waiting.
  return () => {
    if (typed) { clearTimeout(typed); typed = 0; }
    keep();
    for (const t of pending.values()) clearTimeout(t);
    pending.clear();
  };
}

function isActive(run) {
  return ["queued", "running"].includes(run.status) || (run.images || []).some((i) => ["queued", "running"].includes(i.status));
}
