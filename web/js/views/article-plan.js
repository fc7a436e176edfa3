// The illustration plan of the open note: the slots that the plan route proposes, each drawn
// through POST /api/generate with the article's chosen style and image model (one slot, or all
// that have no picture yet), its progress and picture shown in place and drawn again on request.
// The plan is kept with the note as a document of kind "article", so it is there again after
// switching notes or restarting; the export takes each slot's picture from it.
import { api, el, toast, openDialog, imageURL, money, onEvent, debounce } from "../api.js";
import { notice } from "./common.js";

const ENDED = new Set(["done", "failed", "canceled"]);

// The document id of a note's plan: a hash of the vault folder and the note's path, so that the
// same path in another vault has a plan of its own and the id fits any address.
export function planDocId(vault, path) {
  const text = `${vault}\n${path}`;
  let a = 0x811c9dc5, b = 0x01000193 ^ 0x5bd1e995;
  for (const ch of new TextEncoder().encode(text)) {
    a = Math.imul(a ^ ch, 0x01000193) >>> 0;
    b = Math.imul(b ^ ch, 0x5bd1e995) >>> 0;
    b ^= b >>> 15;
  }
  return "plan_" + a.toString(16).padStart(8, "0") + (b >>> 0).toString(16).padStart(8, "0");
}

function statusText(s) {
  if (s.status === "queued") return "排队中…";
  if (s.status === "running") return "绘制中…";
  if (s.status === "failed" || s.status === "canceled") return "生成失败" + (s.error ? "：" + s.error : "");
  if (s.imagePath) return "已生成";
  return "待生成";
}

// ed: {doc(), path(), vault()}; ui: the plan section's controls from the panel.
export function mountPlan(ed, ui) {
  const { planOut, planBtn, cover, coverRatio, inlineRatio, metaLine } = ui;
  const styleSel = el("select", { class: "input", id: "aa-style-pick", "aria-label": "画风" }, el("option", { value: "" }, "画风：由模型决定"));
  const modelSel = el("select", { class: "input", id: "aa-model", "aria-label": "图像模型" }, el("option", { value: "" }, "图像模型加载中…"));
  const batchBtn = el("button", { type: "button", class: "btn btn-small btn-primary", id: "aa-batch", onclick: () => generate(pending()), disabled: true }, "批量生成");
  // sending: slots whose generate request is out (no run yet), busy as much as a running one.
  // refusal: why the last draw was refused, shown above the slots until it is answered.
  const st = { plan: null, key: "", seq: 0, styles: [], saving: Promise.resolve(), sending: new Set(), refusal: null };
  function keepStyleFocus() { const had = document.activeElement === styleSel; paint(); if (had) styleSel.focus(); }

  styleSel.addEventListener("change", () => {
    if (!st.plan) return;
    st.plan.styleId = styleSel.value;
    // The refusal was about the missing style: a chosen one answers it.
    if (st.refusal && styleSel.value) { st.refusal = null; keepStyleFocus(); }
    save();
  });
  modelSel.addEventListener("change", () => { if (st.plan) { st.plan.modelRef = modelSel.value; save(); } });

  async function loadChoices() {
    const [styles, cat] = await Promise.all([
      api("GET", "/api/resources/styles").catch(() => null),
      api("GET", "/api/models").catch(() => null),
    ]);
    st.styles = ((styles && styles.items) || []).map((it) => ({ code: it.number || it.id || "", name: it.nameZh || it.generation_name || "" })).filter((s) => s.code);
    paintStyles();
    const opts = [];
    for (const m of (cat && Array.isArray(cat.site)) ? cat.site : []) opts.push([m.ref || `site:${m.id}`, `官网 · ${m.label || m.id}`]);
    for (const p of (cat && Array.isArray(cat.providers)) ? cat.providers : []) {
      for (const m of p.models || []) opts.push([m.ref || `${p.id}:${m.id}`, `${p.name || p.id} · ${m.label || m.id}`]);
    }
    modelSel.replaceChildren(...(opts.length ? opts : [["", "无可用图像模型"]]).map(([v, t]) => el("option", { value: v }, t)));
    const wanted = [st.plan && st.plan.modelRef, cat && cat.defaultModel].find((r) => r && opts.some((o) => o[0] === r));
    if (wanted) modelSel.value = wanted;
  }

  // Recommended styles of the plan first, then the rest of the pack.
  function paintStyles() {
    const rec = (st.plan && st.plan.recommendedStyles) || [];
    const name = (code) => (st.styles.find((s) => s.code === code) || {}).name || "";
    const label = (code) => [code, name(code)].filter(Boolean).join(" · ");
    const chosen = (st.plan && st.plan.styleId) || "";
    const seen = new Set(["", ...rec]);
    const rest = st.styles.filter((s) => !seen.has(s.code));
    if (chosen && !seen.has(chosen) && !rest.some((s) => s.code === chosen)) rest.unshift({ code: chosen, name: "" });
    styleSel.replaceChildren(el("option", { value: "" }, "画风：由模型决定"),
      ...rec.map((c) => el("option", { value: c }, "推荐 · " + label(c))),
      ...rest.map((s) => el("option", { value: s.code }, label(s.code))));
    styleSel.value = chosen;
  }

  function busy(s) { return st.sending.has(s) || Boolean(s.runId && !ENDED.has(s.status)); }
  function pending() { return st.plan ? st.plan.slots.filter((s) => !s.imagePath && !busy(s)) : []; }

  function save() {
    const plan = st.plan, key = st.key;
    if (!plan || !key) return st.saving;
    const body = { name: plan.path, data: plan };
    st.saving = st.saving.then(() => api("PUT", `/api/docs/article/${encodeURIComponent(key)}`, body)).catch((err) => toast("配图规划保存失败：" + err.message, "error"));
    return st.saving;
  }

  function paint() {
    const plan = st.plan;
    if (!plan || !plan.slots.length) {
      planOut.replaceChildren();
      batchBtn.disabled = true;
      return;
    }
    paintStyles();
    batchBtn.disabled = !pending().length;
    planOut.replaceChildren(...[
      plan.meta ? el("div", { class: "aa-meta", id: "aa-plan-meta" }, plan.meta) : null,
      plan.source === "local" ? fallbackNote(plan) : null,
      el("div", { class: "aa-row" }, styleSel),
      el("div", { class: "aa-row" }, modelSel, batchBtn),
      st.refusal,
      el("ul", { class: "aa-slots", id: "aa-slots" }, plan.slots.map((s, i) => {
        const drawing = busy(s);
        return el("li", { class: "aa-slot", "data-role": s.role, "data-status": s.imagePath && !drawing ? "done" : (s.status || "todo") },
          el("div", { class: "aa-slot-head" }, el("span", { class: "aa-role" }, s.role === "cover" ? "封面" : "正文"), el("strong", {}, s.title), el("span", { class: "aa-meta" }, s.ratio)),
          s.anchor ? el("div", { class: "aa-anchor" }, "位置：" + s.anchor) : null,
          el("div", { class: "aa-theme" }, s.theme),
          s.imagePath ? el("img", { class: "aa-pic", src: imageURL(s.thumb || s.imagePath, 320), alt: s.title || "配图" }) : null,
          el("div", { class: "aa-slot-foot" },
            el("span", { class: "aa-status", role: "status" }, drawing ? el("span", { class: "spinner", "aria-hidden": "true" }) : null, statusText(s)),
            el("button", { type: "button", class: "btn btn-small", "data-slot": String(i), disabled: drawing, onclick: () => generate([s]) }, s.imagePath || s.status === "failed" ? "重新生成" : "生成")));
      })),
      plan.recommendedStyles && plan.recommendedStyles.length ? el("div", { class: "aa-meta" }, "推荐风格：" + plan.recommendedStyles.join("、")) : null,
    ].filter(Boolean));
  }

  // A plan the local rules made because the AI could not: said as such, with the AI's reason
  // folded, and a way to ask the AI again.
  function fallbackNote(made) {
    const again = el("button", { type: "button", class: "btn btn-small", id: "aa-plan-ai-again", onclick: () => plan() }, "重新用 AI 规划");
    const reason = made.fallbackReason ? "\n详情：" + made.fallbackReason : "";
    return el("div", { class: "aa-fallback", id: "aa-plan-fallback" },
      notice("AI 没能规划配图，下面是按本地规则排出的配图位置" + reason, "info"), el("div", { class: "aa-actions" }, again));
  }

  // A slot with nothing to draw with (no style, and the plan gave it no layout) is refused here,
  // naming the style choice, which gets the focus; the message's action opens it.
  function refuseNoStyle(slot) {
    const name = slot.title ? `配图「${slot.title}」` : (slot.role === "cover" ? "封面配图" : "这张配图");
    const open = el("button", { type: "button", class: "btn btn-small", id: "aa-style-open", onclick: () => openStyles() }, "选择画风");
    st.refusal = el("div", { class: "aa-refusal", id: "aa-plan-refusal" },
      notice(`${name}还没有画风：请在「画风」中选择一个` + ((st.plan && (st.plan.recommendedStyles || []).length) ? "（推荐的画风排在最前）" : ""), "error"), el("div", { class: "aa-actions" }, open));
    paint();
    styleSel.focus();
  }
  function openStyles() {
    styleSel.focus();
    try { styleSel.showPicker(); } catch { /* not offered by this browser: the focus is on it */ }
  }

  // The current note's plan from its document (none when it has none yet).
  async function noteChanged() {
    const path = ed.path(), vault = ed.vault();
    const seq = ++st.seq;
    st.key = path ? planDocId(vault, path) : "";
    st.plan = null;
    st.refusal = null;
    paint();
    if (!path) return;
    let doc = null;
    try { doc = await api("GET", `/api/docs/article/${encodeURIComponent(st.key)}`); } catch (err) {
      if (err.status !== 404) toast("配图规划读取失败：" + err.message, "error");
    }
    if (seq !== st.seq) return;
    const data = doc && doc.data;
    if (data && data.path === path && Array.isArray(data.slots)) {
      st.plan = data;
      cover.checked = data.includeCover !== false;
      if (data.coverRatio) coverRatio.value = data.coverRatio;
      if (data.inlineRatio) inlineRatio.value = data.inlineRatio;
      if (data.modelRef && [...modelSel.options].some((o) => o.value === data.modelRef)) modelSel.value = data.modelRef;
    }
    paint();
    // Pictures still being drawn when the plan was last seen: ask how they are now.
    for (const id of new Set((st.plan ? st.plan.slots : []).filter((s) => s.runId && !ENDED.has(s.status)).map((s) => s.runId))) refreshRun(id);
  }

  // After the note is renamed its plan goes with it.
  async function renamed(from, to) {
    const vault = ed.vault();
    const oldKey = planDocId(vault, from);
    try {
      const doc = await api("GET", `/api/docs/article/${encodeURIComponent(oldKey)}`);
      if (doc && doc.data && doc.data.path === from) {
        await api("PUT", `/api/docs/article/${encodeURIComponent(planDocId(vault, to))}`, { name: to, data: { ...doc.data, path: to } });
        await api("DELETE", `/api/docs/article/${encodeURIComponent(oldKey)}`);
      }
    } catch (err) {
      if (err.status !== 404) toast("配图规划未能随笔记移动：" + err.message, "error");
    }
  }

  async function plan() {
    const content = ed.doc();
    const path = ed.path();
    if (!path) { toast("请先打开一篇笔记", "error"); return; }
    planBtn.disabled = true;
    planOut.replaceChildren(el("p", { class: "aa-meta" }, "正在规划配图…"));
    try {
      const styleId = (st.plan && st.plan.styleId) || "";
      const r = await api("POST", "/api/article/plan", {
        title: ui.title(content, path), content, includeCover: cover.checked, styleId,
        coverRatio: coverRatio.value.trim(), inlineRatio: inlineRatio.value.trim(),
      });
      if (ed.path() !== path) return;
      st.plan = {
        vault: ed.vault(), path, styleId, modelRef: modelSel.value,
        includeCover: cover.checked, coverRatio: coverRatio.value.trim(), inlineRatio: inlineRatio.value.trim(),
        recommendedStyles: r.recommendedStyles || [],
        meta: r.source === "local" ? "" : metaLine(r), source: r.source || "", fallbackReason: r.fallbackReason || "",
        slots: (r.slots || []).map((s) => ({
          role: s.role, anchor: s.anchor || "", title: s.title || "", theme: s.theme || "", ratio: s.ratio || "", layout: s.layout || "",
          imagePath: "", thumb: "", runId: "", imageIdx: 0, status: "", error: "",
        })),
      };
      paint();
      await save();
    } catch (err) {
      if (ed.path() !== path) return;
      planOut.replaceChildren(notice(err.message, "error"),
        el("div", { class: "aa-actions" }, el("button", { type: "button", class: "btn btn-small", id: "aa-plan-retry", onclick: () => plan() }, "重试")));
    } finally { planBtn.disabled = false; }
  }

  // Draws the given slots: one request for all of them, each slot one picture of the run.
  async function generate(slots, confirmed = false) {
    const plan = st.plan;
    if (!plan || !slots.length) return;
    if (!modelSel.value) { toast("请先选择图像模型", "error"); return; }
    plan.modelRef = modelSel.value;
    plan.styleId = styleSel.value;
    const bare = plan.styleId ? null : slots.find((s) => !s.layout);
    if (bare) { refuseNoStyle(bare); return; }
    st.refusal = null;
    const items = slots.map((s) => ({
      theme: s.theme, style: plan.styleId, layout: s.layout || "", ratio: s.ratio || (s.role === "cover" ? "2.35:1" : "4:3"), mode: "pure-image", text: "",
    }));
    const before = slots.map((s) => ({ status: s.status, error: s.error }));
    for (const s of slots) { s.status = "queued"; s.error = ""; st.sending.add(s); }
    paint();
    const sent = () => { for (const s of slots) st.sending.delete(s); };
    try {
      const res = await api("POST", "/api/generate", {
        mode: items.length > 1 ? "series" : "single", modelRef: plan.modelRef, resolution: "1k", quality: "standard",
        title: items.length > 1 ? `${ui.title(ed.doc(), plan.path)} · 配图` : (slots[0].title || "文章配图"),
        confirmed, items, recipe: plan.styleId ? { styleIds: [plan.styleId] } : {},
      });
      sent();
      if (res && res.needConfirm) {
        slots.forEach((s, i) => Object.assign(s, before[i]));
        paint();
        const ok = await openDialog({
          title: "确认花费", body: el("p", {}, `本次将生成 ${res.count || items.length} 张，预计花费 ${money(res.totalCents)}。`),
          buttons: [{ label: "取消", value: "" }, { label: "确认生成", value: "ok", primary: true }],
        });
        if (ok === "ok") return generate(slots, true);
        return;
      }
      const run = (res && res.run) || {};
      slots.forEach((s, i) => { s.runId = run.id || ""; s.imageIdx = i; });
      applyRun({ ...run, images: (res && res.images) || run.images || [] });
      await save();
      // The run's events until now were not yet known as this plan's: a run that ended before
      // its answer came would otherwise never show its pictures.
      if (run.id && !ENDED.has(run.status)) refreshRun(run.id);
    } catch (err) {
      sent();
      slots.forEach((s, i) => Object.assign(s, before[i]));
      for (const s of slots) { s.status = "failed"; s.error = err.message; }
      paint();
      toast(err.message, "error");
    }
  }

  function applyRun(run) {
    if (!st.plan || !run || !run.id) return false;
    let changed = false;
    const images = run.images || [];
    for (const s of st.plan.slots) {
      if (s.runId !== run.id) continue;
      const img = images.find((m) => m.idx === s.imageIdx) || images[s.imageIdx];
      if (!img) continue;
      const status = img.status || run.status || "queued";
      if (status === "done" && img.path) {
        changed = changed || s.imagePath !== img.path;
        s.imagePath = img.path;
        s.thumb = img.thumb || "";
        s.status = "done";
        s.error = "";
      } else if (status !== s.status || (img.error || "") !== s.error) {
        changed = true;
        s.status = status;
        s.error = img.error || "";
      }
    }
    paint();
    return changed;
  }

  async function refreshRun(id) {
    let run;
    try { run = await api("GET", `/api/works/${encodeURIComponent(id)}`); } catch (err) {
      if (err.status === 404 && st.plan) {
        // The work was deleted: its slots have nothing more coming.
        for (const s of st.plan.slots) if (s.runId === id && !ENDED.has(s.status)) { s.status = "failed"; s.error = "作品已删除"; }
        paint();
        save();
      }
      return;
    }
    if (applyRun(run)) save();
  }

  const waiting = new Set();
  const flush = debounce(() => { for (const id of waiting) refreshRun(id); waiting.clear(); }, 150);
  const off = onEvent((ev) => {
    if (!st.plan || !ev || !ev.type) return;
    const d = ev.data || {};
    const id = d.runId || d.id || (d.run && d.run.id);
    if ((ev.type === "job" || ev.type === "run" || ev.type === "work_updated") && id && st.plan.slots.some((s) => s.runId === id)) {
      waiting.add(id);
      flush();
    }
  });

  loadChoices();
  return { plan, noteChanged, renamed, slots: () => (st.plan ? st.plan.slots : []), destroy: off };
}
