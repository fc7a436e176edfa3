// The studio's series planner: a topic split into the cards of a coherent series by the AI the
// user set up (or a CSV table read into cards), edited in place and generated as one set.
import { api, el } from "../api.js";
import { notice } from "./common.js";

const COUNTS = Array.from({ length: 12 }, (_, i) => i + 1);

// Cards handed over by another view (同款再画 of a series), with the series' topic, for the
// studio's next render.
let handoff = null;
export function handSeries(cards, topic = "") {
  handoff = Array.isArray(cards) && cards.length ? { cards: cards.slice(0, 12), topic: String(topic || "") } : null;
}
export function takeHandedSeries() { const c = handoff; handoff = null; return c || { cards: [], topic: "" }; }

// opts: picks() -> the studio's current picks {style, layout, color, tone, ratio, mode};
//       generate(items, title) -> starts one generation of the items.
export function seriesPanel(opts) {
  const topic = el("textarea", {
    id: "sr-topic", class: "input", rows: "2", maxlength: "1000", "aria-label": "整套母题",
    placeholder: "整套母题，例如：新手手冲咖啡的 4 个步骤",
  });
  const count = el("select", { id: "sr-count", class: "select", "aria-label": "张数" },
    ...COUNTS.map((n) => el("option", { value: String(n) }, `${n} 张`)));
  count.value = "4";
  const layoutMode = el("select", { id: "sr-layout-mode", class: "select", "aria-label": "版式策略" },
    el("option", { value: "ai" }, "每张由 AI 选版式"), el("option", { value: "fixed" }, "统一用已选图型"));
  const requirement = el("input", {
    id: "sr-requirement", class: "input", maxlength: "200", "aria-label": "版式要求", placeholder: "版式要求（可选），例如：封面用大标题",
  });
  const planBtn = el("button", { type: "button", id: "sr-plan", class: "btn btn-primary", onclick: () => plan() }, "规划分镜");
  const csvBtn = el("button", { type: "button", id: "sr-csv-open", class: "btn btn-ghost", onclick: () => { csvBox.hidden = !csvBox.hidden; } }, "从表格导入");
  const csvText = el("textarea", {
    id: "sr-csv", class: "input", rows: "4", "aria-label": "CSV 表格",
    placeholder: "主题,标题,文案\n磨豆,第一步,粗细像砂糖\n闷蒸,第二步,30 秒",
  });
  const csvFile = el("input", { type: "file", accept: ".csv,text/csv,text/plain", "aria-label": "选择 CSV 文件" });
  csvFile.addEventListener("change", async () => {
    const f = csvFile.files && csvFile.files[0];
    if (f) csvText.value = await f.text();
  });
  const csvGo = el("button", { type: "button", id: "sr-csv-go", class: "btn", onclick: () => plan(true) }, "读取表格");
  const csvBox = el("div", { class: "sr-csv", hidden: true }, csvText, el("div", { class: "sr-row" }, csvFile, csvGo));
  const msg = el("div", { id: "sr-msg", class: "sr-msg", role: "status", "aria-live": "polite" });
  const list = el("ol", { id: "sr-cards", class: "sr-cards" });
  const goBtn = el("button", { type: "button", id: "sr-go", class: "btn btn-primary", hidden: true, onclick: () => generate() }, "生成这一组");
  let cards = [];
  let busy = false;

  const sourceLabel = { csv: "表格", harness: "本地 Harness", provider: "自定义接口", site: "官网", local: "本地模板" };

  async function plan(fromCsv = false) {
    if (busy) return;
    const p = opts.picks();
    const body = fromCsv ? { csv: csvText.value } : {
      topic: topic.value, count: Number(count.value) || 3, layoutMode: layoutMode.value,
      fixedLayout: layoutMode.value === "fixed" ? (p.layout || "") : "", layoutRequirement: requirement.value, styleId: p.style || "",
    };
    if (fromCsv && !csvText.value.trim()) { msg.replaceChildren(notice("请先粘贴或选择 CSV 表格", "error")); return; }
    busy = true;
    planBtn.disabled = csvGo.disabled = true;
    msg.replaceChildren(el("span", { class: "muted" }, fromCsv ? "正在读取表格…" : "正在规划分镜…"));
    try {
      const r = await api("POST", "/api/series/plan", body);
      cards = (r.cards || []).map((c) => ({ title: c.title || "", theme: c.theme || "", text: c.text || "", layout: c.layout || "" }));
      paint();
      msg.replaceChildren(el("span", { class: "muted", id: "sr-source", "data-source": r.source || "" },
        cards.length ? `已规划 ${cards.length} 张（来源：${sourceLabel[r.source] || r.source}）` : "表格里没有可用的行"));
    } catch (err) {
      msg.replaceChildren(notice(err.message, "error"));
    } finally {
      busy = false;
      planBtn.disabled = csvGo.disabled = false;
    }
  }

  function paint() {
    list.replaceChildren(...cards.map((c, i) => {
      const themeIn = el("textarea", { class: "input sr-theme", rows: "2", "aria-label": `第 ${i + 1} 张主题` });
      themeIn.value = c.theme;
      themeIn.addEventListener("input", () => { c.theme = themeIn.value; });
      const textIn = el("input", { class: "input sr-text", "aria-label": `第 ${i + 1} 张画面文字`, placeholder: "画面文字（可选）" });
      textIn.value = c.text;
      textIn.addEventListener("input", () => { c.text = textIn.value; });
      const remove = el("button", {
        type: "button", class: "btn btn-ghost small", "aria-label": `删除第 ${i + 1} 张`,
        onclick: () => { cards.splice(i, 1); paint(); },
      }, "删除");
      return el("li", { class: "sr-card" },
        el("div", { class: "sr-card-head" }, el("strong", { class: "sr-title" }, c.title || `第 ${i + 1} 张`),
          c.layout ? el("code", { class: "chip" }, c.layout) : null, el("span", { class: "st-spacer" }), remove),
        themeIn, textIn);
    }));
    goBtn.hidden = cards.length === 0;
    goBtn.textContent = `生成这一组（${cards.length} 张）`;
  }

  async function generate() {
    const p = opts.picks();
    const items = cards.filter((c) => c.theme.trim()).map((c) => ({
      theme: c.theme.trim(), text: c.text.trim(), layout: c.layout || p.layout || "", style: p.style || "",
      color: p.color || "", tone: p.tone || "", ratio: p.ratio, mode: p.mode,
    }));
    if (!items.length) { msg.replaceChildren(notice("没有可生成的分镜", "error")); return; }
    goBtn.disabled = true;
    try {
      await opts.generate(items, topic.value.trim() || (cards[0] && cards[0].title) || "系列", topic.value.trim());
    } finally {
      goBtn.disabled = false;
    }
  }

  const node = el("div", { class: "sr-panel", id: "sr-panel" },
    topic,
    el("div", { class: "sr-row" }, count, layoutMode),
    requirement,
    el("div", { class: "sr-row" }, planBtn, csvBtn),
    csvBox, msg, list, goBtn);
  // Cards given at the start (a remix of a series) stand ready to be generated again.
  if (Array.isArray(opts.cards) && opts.cards.length) {
    cards = opts.cards.map((c) => ({ title: c.title || "", theme: c.theme || "", text: c.text || "", layout: c.layout || "" }));
    if (opts.topic) topic.value = opts.topic;
    if (cards.length <= COUNTS.length) count.value = String(cards.length);
    paint();
  }
  return { node };
}

// The recipe a planned set was made with, in the keys a remix and the direct-prompt check read.
export function itemsRecipe(items) {
  const uniq = (xs) => [...new Set(xs.map((x) => String(x || "").trim()).filter(Boolean))];
  const r = {};
  const styles = uniq(items.flatMap((it) => [it.style, it.style2]));
  const layouts = uniq(items.map((it) => it.layout));
  const colors = uniq(items.flatMap((it) => String(it.color || "").split(",")));
  const tones = uniq(items.map((it) => it.tone));
  if (styles.length) r.styleIds = styles;
  if (layouts.length) r.layoutId = layouts[0];
  if (colors.length) r.colors = colors;
  if (tones.length) r.tones = tones;
  const first = items[0] || {};
  if (first.ratio) r.ratio = first.ratio;
  if (first.mode) r.mode = first.mode;
  return r;
}
