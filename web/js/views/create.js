// The studio's assistant card: three inspiration themes to start from, the chat plan (one
// message becomes a plan of one to twelve pictures that can be generated at once) and the
// series planner (views/series.js).
import { api, el } from "../api.js";
import { notice } from "./common.js";
import { seriesPanel } from "./series.js";

const SOURCE = { harness: "本地 Harness", provider: "自定义接口", site: "官网", local: "本地规则" };

// opts: picks() -> {style, layout, color, tone, ratio, mode}; setTheme(text);
//       generate(items, title) -> starts one generation; modelRef() -> the image model.
export function assistCard(opts) {
  const tabs = [["plan", "对话规划"], ["series", "系列规划"]];
  const panes = {};
  const tabBar = el("div", { class: "as-tabs", role: "tablist" });
  const shown = el("div", { class: "as-body" });

  // ---- inspiration themes ----
  const themes = el("div", { class: "as-themes", id: "as-themes" });
  // Local themes stood in for the AI's: said once above them, with a retry.
  const themesNote = el("div", { class: "as-themes-note", id: "as-themes-note", "aria-live": "polite" });
  let seen = [];
  const more = el("button", { type: "button", id: "as-more", class: "btn btn-ghost small", onclick: () => loadThemes() }, "换一批");
  async function loadThemes() {
    more.disabled = true;
    const p = opts.picks();
    try {
      const r = await api("POST", "/api/create/inspiration-themes", { style: p.style, color: p.color, tone: p.tone, exclude: seen.slice(-9) });
      const list = r.themes || [];
      seen.push(...list.map((t) => t.text));
      themes.replaceChildren(...list.map((t) => el("button", {
        type: "button", class: "as-theme", title: "用作主题", dataset: { tag: t.tag },
        onclick: () => { opts.setTheme(t.text); planInput.value = t.text; },
      }, el("span", { class: "as-tag" }, t.tag), el("span", { class: "as-text" }, t.text))));
      themes.title = r.warning ? `本地灵感（${r.warning}）` : "";
      themesNote.replaceChildren(...(r.source === "local" && r.warning ? [el("div", { class: "notice notice-pending", role: "note" },
        `AI 灵感暂不可用，先换成本地灵感：${r.warning}`, " ",
        el("button", { type: "button", class: "link", id: "as-themes-retry", onclick: () => loadThemes() }, "重试"))] : []));
    } catch (err) {
      themesNote.replaceChildren();
      themes.replaceChildren(notice(err.message, "error"));
    } finally {
      more.disabled = false;
    }
  }

  // ---- chat plan ----
  const planInput = el("textarea", {
    id: "as-plan-input", class: "input", rows: "3", maxlength: "4000", "aria-label": "告诉助手想画什么",
    placeholder: "说说想画什么，或贴一段笔记让助手拆成多张，例如：画 4 张周末日常",
  });
  const history = [];
  const planBtn = el("button", { type: "button", id: "as-plan-go", class: "btn btn-primary", onclick: () => sendPlan() }, "规划");
  planInput.addEventListener("keydown", (ev) => {
    if (ev.key === "Enter" && (ev.ctrlKey || ev.metaKey) && !ev.isComposing) { ev.preventDefault(); sendPlan(); }
  });
  const planOut = el("div", { id: "as-plan", class: "as-plan", "aria-live": "polite" });
  let plan = null;

  async function sendPlan() {
    const message = planInput.value.trim();
    if (!message) { planOut.replaceChildren(notice("请先输入想画的内容或修改意见", "error")); return; }
    const p = opts.picks();
    planBtn.disabled = true;
    planOut.replaceChildren(el("span", { class: "muted" }, "助手正在规划…"));
    try {
      const selected = { style1: p.style || "", layout: p.layout || "", colors: p.color ? [p.color] : [], tones: p.tone ? [p.tone] : [], ratio: p.ratio, mode: p.mode };
      plan = await api("POST", "/api/studio/chat-plan", { message, history: history.slice(-8), selected });
      history.push({ role: "user", content: message }, { role: "assistant", content: plan.reply || "" });
      paintPlan();
    } catch (err) {
      planOut.replaceChildren(notice(err.message, "error"));
    } finally {
      planBtn.disabled = false;
    }
  }

  function paintPlan() {
    const c = plan.common || {};
    const items = plan.items || [];
    const go = el("button", { type: "button", id: "as-plan-run", class: "btn btn-primary", onclick: () => runPlan(go) },
      items.length > 1 ? `生成这 ${items.length} 张` : "生成这张");
    planOut.replaceChildren(
      el("p", { class: "as-reply" }, plan.reply || ""),
      el("p", { class: "muted small" }, `画风 ${c.style1Name || c.style1 || "—"} · ${c.ratio || ""} · 来源：${SOURCE[plan.source] || plan.source}`),
      el("ol", { class: "as-items" }, ...items.map((it) => el("li", { class: "as-item" },
        el("strong", null, it.title || ""),
        it.subject && it.subject !== it.title ? el("span", { class: "as-subject" }, it.subject) : null,
        it.displayCopy ? el("span", { class: "muted" }, `画面文字：${it.displayCopy}`) : null))),
      go);
  }

  async function runPlan(btn) {
    const c = plan.common || {};
    const items = (plan.items || []).map((it) => ({
      theme: it.subject, text: it.displayCopy || "", layout: it.layout || "", style: c.style1 || "", style2: c.style2 || "",
      color: (c.colors || []).join(","), tone: (c.tones || [])[0] || "", ratio: it.ratio || c.ratio, mode: c.mode,
    }));
    btn.disabled = true;
    try {
      await opts.generate(items, (plan.items[0] && plan.items[0].title) || "对话规划");
    } finally {
      btn.disabled = false;
    }
  }

  panes.plan = el("div", { class: "as-pane", id: "as-pane-plan" },
    el("div", { class: "as-themes-head" }, el("span", { class: "field-label" }, "灵感"), more), themesNote, themes,
    planInput, el("div", { class: "sr-row" }, planBtn, el("span", { class: "muted small" }, "Ctrl+Enter 发送")), planOut);
  panes.series = seriesPanel(opts).node;

  function show(id) {
    for (const b of tabBar.children) b.setAttribute("aria-selected", String(b.dataset.tab === id));
    shown.replaceChildren(panes[id]);
  }
  for (const [id, label] of tabs) {
    tabBar.append(el("button", { type: "button", role: "tab", class: "tab", id: `as-tab-${id}`, dataset: { tab: id }, onclick: () => show(id) }, label));
  }
  show(Array.isArray(opts.cards) && opts.cards.length ? "series" : "plan");
  loadThemes();
  const node = el("section", { class: "card as-card", id: "as-card", "aria-label": "创作助手" },
    el("div", { class: "card-head" }, el("h2", null, "创作助手")), tabBar, shown);
  return { node };
}
