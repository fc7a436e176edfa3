// View "画布" (canvas): documents of kind canvas holding a workflow graph (parameter nodes feeding
// outputs, copy and post nodes), drawn on a board where nodes are moved and edited. The canvas
// assistant turns one sentence into a whole graph; an output node generates its pictures, a copy
// node writes the post copy for the slides upstream, and every change is synchronised to the
// document (which also answers the canvas's runs).
import { api, el, icon, imageURL, money, openDialog, toast, debounce, uuid } from "../api.js";
import { notice, failure } from "./common.js";
import { loadRun } from "./create-runs.js";
import { resourcePicker } from "./create-picker.js";
import { itemsRecipe } from "./series.js";

// The two values of a picture's mode, offered as a choice instead of a typed code.
const MODES = [["graphic-text", "图文"], ["pure-image", "纯画面"]];
// Fields whose lines can be picked from the studio's pickers.
const PICKABLE = { style1: "style", layout: "layout" };

const TYPE_LABEL = { parameters: "参数组", parameter: "单个参数", combine: "组合", output: "出图", copy: "文案", post: "笔记", reference: "参考图" };
const FIELD_LABEL = { prompt: "画面", text: "画面文字", style1: "画风", layout: "图型", ratio: "比例", mode: "模式", colors: "主题色", tones: "影调", moods: "氛围", refs: "参考图" };
const PLATFORMS = [["xiaohongshu", "小红书"], ["wechat", "公众号"], ["douyin", "抖音"], ["moments", "朋友圈"]];
const SOURCE = { site: "官网", provider: "自定义接口", harness: "本地 Harness", local: "本地模板" };
const NODE_W = 220;
const MAX_ITEMS = 200;

// The first-generation node types become parameter and output nodes, keeping ids and places.
export function convertLegacy(graph) {
  const nodes = (Array.isArray(graph.nodes) ? graph.nodes : []).filter((n) => n && typeof n === "object").map((n) => {
    const d = n.data && typeof n.data === "object" ? n.data : {};
    const items = Array.isArray(d.items) ? d.items.filter((x) => typeof x === "string") : [];
    if (n.type === "themes") return { id: n.id, type: "parameter", parameter: "prompt", values: items, title: d.label || "", x: n.x, y: n.y };
    if (n.type === "styles") return { id: n.id, type: "parameter", parameter: "style1", values: items, title: d.label || "", x: n.x, y: n.y };
    if (n.type === "generate") return { id: n.id, type: "output", mode: "cartesian", repeat: Math.max(1, Number(d.count) || 1), resolution: "1k", title: d.label || "", x: n.x, y: n.y };
    return { ...n };
  });
  for (const [i, n] of nodes.entries()) {
    if (typeof n.id !== "string" || !n.id) n.id = `n${i + 1}-${uuid().slice(0, 6)}`;
    n.x = Number.isFinite(Number(n.x)) ? Math.round(Number(n.x)) : 40 + (i % 4) * 260;
    n.y = Number.isFinite(Number(n.y)) ? Math.round(Number(n.y)) : 40 + Math.floor(i / 4) * 200;
  }
  const ids = new Set(nodes.map((n) => n.id));
  const edges = (Array.isArray(graph.edges) ? graph.edges : []).filter((e) => e && ids.has(e.from) && ids.has(e.to) && e.from !== e.to)
    .map((e, i) => ({ id: typeof e.id === "string" && e.id ? e.id : `e${i + 1}`, from: e.from, to: e.to }));
  return { nodes, edges };
}

const strs = (v) => (Array.isArray(v) ? v.filter((x) => typeof x === "string" && x.trim()).map((x) => x.trim()) : []);

// The field lists a node hands downstream (a parameter node: its one field).
function fieldsOf(node) {
  if (node.type === "parameters") {
    const out = {};
    for (const [k, v] of Object.entries(node.fields || {})) out[k] = strs(v);
    return { mode: node.mode === "zip" ? "zip" : "cartesian", fields: out };
  }
  if (node.type === "parameter") return { mode: "cartesian", fields: { [node.parameter || "prompt"]: strs(node.values) } };
  return null;
}

// Rows of field values: zip pairs the lists item by item, cartesian multiplies them.
function expand(mode, fields) {
  const keys = Object.keys(fields).filter((k) => fields[k].length);
  if (!keys.length) return [];
  if (mode === "zip") {
    const n = Math.max(...keys.map((k) => fields[k].length));
    return Array.from({ length: Math.min(n, MAX_ITEMS) }, (_, i) => Object.fromEntries(keys.map((k) => [k, fields[k][i] ?? fields[k][fields[k].length - 1]])));
  }
  let rows = [{}];
  for (const k of keys) {
    const next = [];
    for (const r of rows) for (const v of fields[k]) { if (next.length < MAX_ITEMS) next.push({ ...r, [k]: v }); }
    rows = next;
  }
  return rows;
}

// The rows an output (or combine) node receives from upstream.
export function rowsFor(graph, id, seen = new Set()) {
  if (seen.has(id)) return [];
  seen.add(id);
  const node = graph.nodes.find((n) => n.id === id);
  if (!node) return [];
  const own = fieldsOf(node);
  if (own) return expand(own.mode, own.fields);
  const sources = graph.edges.filter((e) => e.to === id).map((e) => rowsFor(graph, e.from, new Set(seen))).filter((r) => r.length);
  if (!sources.length) return [];
  if (node.mode === "zip") {
    const n = Math.max(...sources.map((s) => s.length));
    return Array.from({ length: Math.min(n, MAX_ITEMS) }, (_, i) => Object.assign({}, ...sources.map((s) => s[Math.min(i, s.length - 1)])));
  }
  let rows = [{}];
  for (const s of sources) {
    const next = [];
    for (const r of rows) for (const v of s) { if (next.length < MAX_ITEMS) next.push({ ...r, ...v }); }
    rows = next;
  }
  return rows;
}

export async function render(root, ctx, params = {}) {
  // The last failure of a node's run stays on the node until its next run.
  const nodeErrors = new Map();
  // ask: a refused run's request for a style, shown on the node that should give it ({id, text}).
  const st = { docs: [], doc: null, graph: { nodes: [], edges: [] }, name: "", selected: null, runs: [], drag: null, models: [], ask: null };
  root.classList.add("canvas-view");

  const docSel = el("select", { id: "cv-docs", class: "select", "aria-label": "画布" });
  const nameIn = el("input", { id: "cv-name", class: "input", maxlength: "60", "aria-label": "画布名称", placeholder: "画布名称" });
  const newBtn = el("button", { type: "button", id: "cv-new", class: "btn", onclick: () => createDoc() }, icon("plus"), "新建");
  const delBtn = el("button", { type: "button", id: "cv-delete", class: "btn btn-ghost", onclick: () => deleteDoc() }, "删除");
  const saved = el("span", { id: "cv-saved", class: "muted small", "aria-live": "polite" });
  const modelSel = el("select", { id: "cv-model", class: "select", "aria-label": "图像模型" }, el("option", { value: "" }, "加载中…"));
  const addSel = el("select", { id: "cv-add", class: "select", "aria-label": "添加节点" },
    el("option", { value: "" }, "添加节点…"), ...["parameters", "output", "copy", "post", "combine"].map((t) => el("option", { value: t }, TYPE_LABEL[t])));
  addSel.addEventListener("change", () => { if (addSel.value) addNode(addSel.value); addSel.value = ""; });

  const prompt = el("textarea", {
    id: "cv-prompt", class: "input", rows: "3", maxlength: "2000", "aria-label": "描述想搭建的画布",
    placeholder: "一句话描述，例如：做一组 6 张小红书图文，讲新手手冲咖啡",
  });
  const askBtn = el("button", { type: "button", id: "cv-ask", class: "btn btn-primary", onclick: () => ask() }, "生成画布");
  const askMsg = el("div", { id: "cv-ask-msg", class: "cv-msg", "aria-live": "polite" });
  const inspector = el("div", { id: "cv-inspector", class: "cv-inspector" });
  const svg = document.createElementNS("http://www.w3.org/2000/svg", "svg");
  svg.setAttribute("class", "cv-edges");
  svg.setAttribute("aria-hidden", "true");
  const board = el("div", { id: "cv-board", class: "cv-board", role: "region", "aria-label": "画布节点" });
  const sizer = el("div", { class: "cv-sizer" }, board);
  const boardWrap = el("div", { class: "cv-board-wrap" }, sizer);

  root.append(
    el("header", { class: "page-head" }, el("div", null, el("h1", { class: "view-title" }, "画布"),
      el("p", { class: "muted" }, "用节点串起参数、出图与文案，一句话即可让助手搭好整张画布"))),
    el("div", { class: "cv-toolbar" }, docSel, nameIn, newBtn, delBtn, addSel, modelSel, saved),
    el("div", { class: "cv-layout" }, boardWrap,
      el("aside", { class: "cv-side" },
        el("section", { class: "card cv-assist", "aria-label": "画布助手" },
          el("h2", null, "画布助手"), prompt, el("div", { class: "sr-row" }, askBtn), askMsg),
        el("section", { class: "card", "aria-label": "节点设置" }, el("h2", null, "节点设置"), inspector))));

  // ---- documents and sync ----
  async function loadDocs(wanted) {
    try {
      const r = await api("GET", "/api/docs/canvas");
      st.docs = (r && r.items) || [];
    } catch (err) {
      board.replaceChildren(failure(err, "画布列表"));
      return;
    }
    if (!st.docs.length) { await createDoc(); return; }
    paintDocs();
    openDoc((st.docs.find((d) => d.id === wanted) || st.docs[0]).id);
  }
  function paintDocs() {
    docSel.replaceChildren(...st.docs.map((d) => el("option", { value: d.id }, d.name || "未命名画布")));
    if (st.doc) docSel.value = st.doc.id;
  }
  docSel.addEventListener("change", () => openDoc(docSel.value));
  function openDoc(id) {
    const d = st.docs.find((x) => x.id === id);
    if (!d) return;
    st.doc = d;
    docSel.value = id;
    const data = d.data && typeof d.data === "object" ? d.data : {};
    st.graph = convertLegacy(data);
    st.name = d.name || "";
    nameIn.value = st.name;
    st.selected = null;
    paint();
    sync();
  }
  async function createDoc(graph = { nodes: [], edges: [] }, name = "未命名画布") {
    try {
      const r = await api("POST", "/api/canvas/sync", { name, nodes: graph.nodes, edges: graph.edges });
      st.docs.unshift(r.doc);
      st.doc = r.doc;
      paintDocs();
      openDoc(r.doc.id);
    } catch (err) {
      toast(err.message, "error");
    }
  }
  async function deleteDoc() {
    if (!st.doc) return;
    const ok = await openDialog({ title: "删除画布", body: el("p", null, `删除「${st.name || "未命名画布"}」？生成的作品会保留。`),
      buttons: [{ label: "取消", value: "" }, { label: "删除", value: "ok", primary: true }] });
    if (ok !== "ok") return;
    try {
      await api("DELETE", `/api/docs/canvas/${encodeURIComponent(st.doc.id)}`);
      st.docs = st.docs.filter((d) => d.id !== st.doc.id);
      st.doc = null;
      if (st.docs.length) { paintDocs(); openDoc(st.docs[0].id); } else await createDoc();
    } catch (err) {
      toast(err.message, "error");
    }
  }
  nameIn.addEventListener("input", () => { st.name = nameIn.value; syncSoon(); });
  let syncSeq = 0;
  async function sync() {
    if (!st.doc) return;
    const seq = ++syncSeq;
    saved.textContent = "保存中…";
    try {
      const r = await api("POST", "/api/canvas/sync", { id: st.doc.id, name: st.name, nodes: st.graph.nodes, edges: st.graph.edges });
      if (seq !== syncSeq) return;
      Object.assign(st.doc, r.doc);
      // The sync lists the canvas's runs; their pictures are read for the newest few.
      const known = new Map(st.runs.map((x) => [x.id, x]));
      st.runs = (r.runs || []).slice(0, 3).map((x) => known.get(x.id) || x);
      for (const run of st.runs) if (!known.has(run.id) || !Array.isArray(run.images)) readRun(run.id);
      saved.textContent = "已保存";
      const opt = docSel.querySelector(`option[value="${CSS.escape(st.doc.id)}"]`);
      if (opt) opt.textContent = st.name || "未命名画布";
      paintOutputs();
    } catch (err) {
      if (seq === syncSeq) saved.textContent = `保存失败：${err.message}`;
    }
  }
  const syncSoon = debounce(sync, 500);

  // ---- the assistant ----
  async function ask() {
    const text = prompt.value.trim();
    if (!text) { askMsg.replaceChildren(notice("请描述你想搭建的画布流程", "error")); return; }
    if (st.graph.nodes.length) {
      const ok = await openDialog({ title: "替换画布", body: el("p", null, "助手生成的节点会替换当前画布上的节点。"),
        buttons: [{ label: "取消", value: "" }, { label: "替换", value: "ok", primary: true }] });
      if (ok !== "ok") return;
    }
    askBtn.disabled = true;
    askBtn.setAttribute("aria-busy", "true");
    askMsg.replaceChildren(el("span", { class: "muted" }, "助手正在搭建画布…"));
    try {
      const r = await api("POST", "/api/canvas/assistant", { prompt: text });
      const raw = r && r.raw && typeof r.raw === "object" ? r.raw : {};
      const graph = convertLegacy({ nodes: r.nodes || raw.nodes, edges: r.edges || raw.edges });
      if (!graph.nodes.length) throw new Error("助手没有给出节点，请换个说法再试");
      st.graph = graph;
      const title = (r.title || raw.title || "").trim();
      if (title && (!st.name || st.name === "未命名画布")) { st.name = title; nameIn.value = title; }
      st.selected = null;
      paint();
      sync();
      askMsg.replaceChildren(el("span", { class: "muted", id: "cv-ask-source", "data-source": r.source || "" },
        `已搭建 ${graph.nodes.length} 个节点（来源：${SOURCE[r.source] || r.source || "—"}）`));
    } catch (err) {
      askMsg.replaceChildren(notice(err.message, "error"));
    } finally {
      askBtn.disabled = false;
      askBtn.removeAttribute("aria-busy");
    }
  }

  // ---- board ----
  // A free place for a new node inside the part of the board in view: the first spot of a grid,
  // row by row, that no node's card covers (below everything when the view is full).
  function freeSpot() {
    const wrap = board.parentElement;
    const scale = st.scale || 1;
    const left = wrap.scrollLeft / scale, top = wrap.scrollTop / scale;
    const right = left + Math.max(NODE_W + 80, (wrap.clientWidth || 900) / scale);
    const bottom = top + Math.max(240, (wrap.clientHeight || 520) / scale);
    const cards = new Map([...board.querySelectorAll(".cv-node")].map((c) => [c.dataset.id, c.offsetHeight || 110]));
    const taken = st.graph.nodes.map((o) => ({ x: o.x, y: o.y, h: cards.get(o.id) || 110 }));
    const free = (x, y) => taken.every((o) => x + NODE_W + 16 <= o.x || o.x + NODE_W + 16 <= x || y + 126 <= o.y || o.y + o.h + 16 <= y);
    for (let y = top + 40; y + 110 <= bottom; y += 140) {
      for (let x = left + 40; x + NODE_W <= right; x += NODE_W + 40) if (free(x, y)) return { x: Math.round(x), y: Math.round(y) };
    }
    return { x: Math.round(left + 40), y: Math.max(0, ...taken.map((o) => o.y + o.h + 24), top + 40) };
  }

  // A node's name in menus: its title, else its kind with its number among nodes of that kind.
  function nodeName(o) {
    const kind = TYPE_LABEL[o.type] || o.type;
    if (o.title) return o.title.startsWith(kind) ? o.title : `${kind}「${o.title}」`;
    const n = kindNumber(o);
    return n ? `${kind} ${n}` : kind;
  }
  // The number of an untitled node among the nodes of its kind (0 when it is the only one).
  function kindNumber(o) {
    const same = st.graph.nodes.filter((x) => x.type === o.type);
    return same.length > 1 ? same.indexOf(o) + 1 : 0;
  }
  // The card's title beside its kind: the node's title, else the number that the menus give it,
  // so that the card reads as the name the menus use.
  function cardTitle(n) {
    return n.title || (kindNumber(n) ? String(kindNumber(n)) : "");
  }

  function addNode(type) {
    const n = { id: `${type}-${uuid().slice(0, 8)}`, type, ...freeSpot() };
    if (type === "parameters") Object.assign(n, { mode: "cartesian", fieldOrder: ["prompt", "style1", "ratio"], fields: { prompt: [], style1: [], ratio: ["3:4"] } });
    if (type === "output") Object.assign(n, { mode: "cartesian", repeat: 1, resolution: "1k" });
    if (type === "copy") Object.assign(n, { title: "文案", platform: "xiaohongshu", tone: "干货种草" });
    if (type === "post") Object.assign(n, { title: "笔记", platform: "xiaohongshu" });
    if (type === "combine") n.mode = "cartesian";
    st.graph.nodes.push(n);
    select(n.id);
    paint();
    // The new node is where the user looks: brought into view and focused.
    const card = board.querySelector(`.cv-node[data-id="${CSS.escape(n.id)}"]`);
    if (card) { card.scrollIntoView({ block: "nearest", inline: "nearest" }); card.focus({ preventScroll: true }); }
    syncSoon();
  }

  function summary(n) {
    if (n.type === "parameters") {
      const f = fieldsOf(n).fields;
      return Object.keys(f).filter((k) => f[k].length).map((k) => `${FIELD_LABEL[k] || k} ${f[k].length}`).join(" · ") || "还没有参数";
    }
    if (n.type === "parameter") return `${FIELD_LABEL[n.parameter] || n.parameter || "参数"}：${strs(n.values).slice(0, 3).join("、")}`;
    if (n.type === "output") return `${rowsFor(st.graph, n.id).length * Math.max(1, Number(n.repeat) || 1)} 张 · ${n.mode === "zip" ? "逐项配对" : "全部组合"}`;
    if (n.type === "copy") return n.result ? (n.result.titles || [])[0] || "已生成文案" : (PLATFORMS.find((p) => p[0] === n.platform) || PLATFORMS[0])[1];
    return "";
  }

  function paint() {
    const width = Math.max(900, ...st.graph.nodes.map((n) => n.x + NODE_W + 60));
    const height = Math.max(520, ...st.graph.nodes.map((n) => n.y + 220));
    board.style.width = `${width}px`;
    board.style.height = `${height}px`;
    fit();
    svg.setAttribute("width", width);
    svg.setAttribute("height", height);
    board.replaceChildren(svg, ...st.graph.nodes.map(nodeCard));
    if (!st.graph.nodes.length) {
      board.append(el("div", { class: "cv-empty muted", id: "cv-empty" }, "画布还是空的：在右侧让助手搭建，或从「添加节点」开始。"));
    }
    requestAnimationFrame(paintEdges);
    paintInspector();
    paintOutputs();
  }

  // A graph wider than the board is shown smaller (down to 60 %) so that it fits at once.
  function fit() {
    const width = parseFloat(board.style.width) || 900, height = parseFloat(board.style.height) || 520;
    const room = boardWrap.clientWidth || width;
    const used = Math.max(...st.graph.nodes.map((n) => n.x + NODE_W + 24), 0);
    st.scale = used > room ? Math.max(0.6, room / used) : 1;
    board.style.transform = st.scale === 1 ? "" : `scale(${st.scale})`;
    sizer.style.width = `${Math.ceil(width * st.scale)}px`;
    sizer.style.height = `${Math.ceil(height * st.scale)}px`;
  }
  // The board gets its size once the view is in the page: fit and draw the edges then.
  const resized = new ResizeObserver(() => { fit(); paintEdges(); });
  resized.observe(boardWrap);

  function nodeCard(n) {
    const card = el("div", {
      class: `cv-node cv-${n.type}` + (st.selected === n.id ? " selected" : ""), tabindex: "0", role: "button",
      dataset: { id: n.id, type: n.type }, style: { left: `${n.x}px`, top: `${n.y}px`, width: `${NODE_W}px` },
      "aria-label": `${TYPE_LABEL[n.type] || n.type}节点`,
    },
    el("div", { class: "cv-node-head" }, el("span", { class: "cv-node-type" }, TYPE_LABEL[n.type] || n.type),
      el("span", { class: "cv-node-title" }, cardTitle(n))),
    el("div", { class: "cv-node-sum" }, summary(n)),
    nodeErrors.has(n.id) ? el("div", { class: "cv-node-err", role: "alert" }, nodeErrors.get(n.id)) : null,
    n.type === "output" ? el("div", { class: "cv-thumbs", dataset: { for: n.id } }) : null);
    card.addEventListener("click", () => select(n.id));
    card.addEventListener("keydown", (ev) => { if (ev.key === "Enter" || ev.key === " ") { ev.preventDefault(); select(n.id); } });
    card.addEventListener("pointerdown", (ev) => {
      if (ev.button !== 0) return;
      // Focus without scrolling the board to the card.
      ev.preventDefault();
      card.focus({ preventScroll: true });
      st.drag = { id: n.id, sx: ev.clientX, sy: ev.clientY, x: n.x, y: n.y, moved: false, card };
      card.setPointerCapture(ev.pointerId);
    });
    card.addEventListener("pointermove", (ev) => {
      const d = st.drag;
      if (!d || d.id !== n.id) return;
      const dx = (ev.clientX - d.sx) / (st.scale || 1), dy = (ev.clientY - d.sy) / (st.scale || 1);
      if (!d.moved && Math.abs(dx) + Math.abs(dy) < 4) return;
      d.moved = true;
      n.x = Math.max(0, Math.round(d.x + dx));
      n.y = Math.max(0, Math.round(d.y + dy));
      card.style.left = `${n.x}px`;
      card.style.top = `${n.y}px`;
      paintEdges();
    });
    card.addEventListener("pointerup", () => { if (st.drag && st.drag.moved) syncSoon(); st.drag = null; });
    return card;
  }

  function paintEdges() {
    const pos = new Map();
    for (const c of board.querySelectorAll(".cv-node")) pos.set(c.dataset.id, c);
    const paths = [];
    for (const e of st.graph.edges) {
      const a = pos.get(e.from), b = pos.get(e.to);
      if (!a || !b) continue;
      const x1 = a.offsetLeft + a.offsetWidth, y1 = a.offsetTop + a.offsetHeight / 2;
      const x2 = b.offsetLeft, y2 = b.offsetTop + b.offsetHeight / 2;
      const p = document.createElementNS("http://www.w3.org/2000/svg", "path");
      const mid = Math.max(40, Math.abs(x2 - x1) / 2);
      p.setAttribute("d", `M${x1},${y1} C${x1 + mid},${y1} ${x2 - mid},${y2} ${x2},${y2}`);
      p.setAttribute("class", "cv-edge");
      p.dataset.from = e.from;
      p.dataset.to = e.to;
      paths.push(p);
    }
    svg.replaceChildren(...paths);
  }

  function select(id) {
    st.selected = id;
    for (const c of board.querySelectorAll(".cv-node")) c.classList.toggle("selected", c.dataset.id === id);
    paintInspector();
  }

  function changedNode(n, repaint = true) {
    const card = board.querySelector(`.cv-node[data-id="${CSS.escape(n.id)}"] .cv-node-sum`);
    if (card) card.textContent = summary(n);
    for (const o of st.graph.nodes.filter((x) => x.type === "output")) {
      const s = board.querySelector(`.cv-node[data-id="${CSS.escape(o.id)}"] .cv-node-sum`);
      if (s) s.textContent = summary(o);
    }
    if (repaint) paintEdges();
    syncSoon();
  }

  // ---- inspector ----
  function paintInspector() {
    const n = st.graph.nodes.find((x) => x.id === st.selected);
    if (!n) { inspector.replaceChildren(el("p", { class: "muted" }, "点选画布上的节点来编辑它。")); return; }
    const rows = [];
    const field = (label, control) => el("label", { class: "st-field" }, el("span", { class: "field-label" }, label), control);
    const text = (value, onInput, attrs = {}) => {
      const t = el("input", { class: "input", ...attrs });
      t.value = value ?? "";
      t.addEventListener("input", () => onInput(t.value));
      return t;
    };
    const lines = (list, onInput, label) => {
      const t = el("textarea", { class: "input", rows: "3", "aria-label": label });
      t.value = strs(list).join("\n");
      t.addEventListener("input", () => onInput(t.value.split("\n").map((s) => s.trim()).filter(Boolean)));
      return t;
    };
    // A picker under a list of codes: each pick adds its code as a line (typing stays possible).
    const pickInto = (kind, box, set) => {
      const p = resourcePicker(kind, { id: kind === "style" ? "cv-pick-style" : undefined, onChange: (code) => {
        if (!code) return;
        const list = box.value.split("\n").map((s) => s.trim()).filter(Boolean);
        if (!list.includes(code)) list.push(code);
        box.value = list.join("\n");
        set(list);
        p.set("");
        // A style answers the refusal that asked for one.
        if (kind === "style" && st.ask && st.ask.id === n.id) { st.ask = null; inspector.querySelector("#cv-ask-style")?.remove(); }
      } });
      return el("div", { class: "cv-pick" }, el("span", { class: "muted small" }, "从库中添加："), p.node);
    };
    const modeChoice = (values, set) => {
      const chosen = new Set(strs(values));
      return el("fieldset", { class: "cv-modes" }, el("legend", { class: "field-label" }, "模式"),
        ...MODES.map(([v, label]) => {
          const cb = el("input", { type: "checkbox", value: v, "data-mode": v });
          cb.checked = chosen.has(v);
          cb.addEventListener("change", () => {
            if (cb.checked) chosen.add(v); else chosen.delete(v);
            set(MODES.map(([m]) => m).filter((m) => chosen.has(m)));
          });
          return el("label", { class: "check" }, cb, el("span", null, label));
        }));
    };
    const select = (options, value, onChange, label) => {
      const s = el("select", { class: "select", "aria-label": label }, ...options.map(([v, t]) => el("option", { value: v }, t)));
      s.value = value;
      s.addEventListener("change", () => onChange(s.value));
      return s;
    };
    if (nodeErrors.has(n.id)) rows.push(notice(`上次运行失败：${nodeErrors.get(n.id)}`, "error"));
    if (st.ask && st.ask.id === n.id) {
      rows.push(el("div", { id: "cv-ask-style", class: "cv-ask" }, notice(st.ask.text, "error"),
        el("button", { type: "button", class: "btn btn-small", id: "cv-ask-style-open", onclick: () => inspector.querySelector("#cv-pick-style")?.click() }, "选择画风")));
    }
    rows.push(field("标题", text(n.title, (v) => { n.title = v; const t = board.querySelector(`.cv-node[data-id="${CSS.escape(n.id)}"] .cv-node-title`); if (t) t.textContent = cardTitle(n); syncSoon(); }, { id: "cv-node-title" })));
    if (n.type === "parameters") {
      n.fields = n.fields && typeof n.fields === "object" ? n.fields : {};
      const keys = [...new Set([...(n.fieldOrder || []), ...Object.keys(n.fields), "prompt", "text", "style1", "layout", "ratio", "mode"])];
      rows.push(field("组合方式", select([["cartesian", "全部组合"], ["zip", "逐项配对"]], n.mode === "zip" ? "zip" : "cartesian", (v) => { n.mode = v; changedNode(n); }, "组合方式")));
      for (const k of keys) {
        const set = (v) => { n.fields[k] = v; changedNode(n, false); };
        if (k === "mode") { rows.push(modeChoice(n.fields[k], set)); continue; }
        const box = lines(n.fields[k], set, FIELD_LABEL[k] || k);
        rows.push(field(`${FIELD_LABEL[k] || k}（每行一项）`, box));
        if (PICKABLE[k]) rows.push(pickInto(PICKABLE[k], box, set));
      }
    } else if (n.type === "parameter") {
      rows.push(field("参数", select(Object.entries(FIELD_LABEL), n.parameter || "prompt", (v) => { n.parameter = v; changedNode(n); paintInspector(); }, "参数")));
      const set = (v) => { n.values = v; changedNode(n, false); };
      if (n.parameter === "mode") rows.push(modeChoice(n.values, set));
      else {
        const box = lines(n.values, set, "取值");
        rows.push(field("取值（每行一项）", box));
        if (PICKABLE[n.parameter]) rows.push(pickInto(PICKABLE[n.parameter], box, set));
      }
    } else if (n.type === "output" || n.type === "combine") {
      rows.push(field("组合方式", select([["cartesian", "全部组合"], ["zip", "逐项配对"]], n.mode === "zip" ? "zip" : "cartesian", (v) => { n.mode = v; changedNode(n); }, "组合方式")));
    }
    if (n.type === "output") {
      rows.push(field("每项张数", select([1, 2, 3, 4].map((x) => [String(x), `${x} 张`]), String(Math.max(1, Number(n.repeat) || 1)), (v) => { n.repeat = Number(v); changedNode(n); }, "每项张数")));
      rows.push(field("清晰度", select([["1k", "标准 1K"], ["2k", "高清 2K"]], n.resolution || "1k", (v) => { n.resolution = v; syncSoon(); }, "清晰度")));
      const go = el("button", { type: "button", id: "cv-generate", class: "btn btn-primary", onclick: () => generate(n, go, false) }, icon("create"), "生成图片");
      rows.push(el("div", { class: "sr-row" }, go, el("span", { class: "muted small" }, summary(n))));
    }
    if (n.type === "copy") {
      rows.push(field("平台", select(PLATFORMS, n.platform || "xiaohongshu", (v) => { n.platform = v; changedNode(n); }, "平台")));
      rows.push(field("文案风格", text(n.tone, (v) => { n.tone = v; syncSoon(); }, { placeholder: "干货种草" })));
      rows.push(field("补充要求", text(n.requirement, (v) => { n.requirement = v; syncSoon(); }, { placeholder: "可选" })));
      const go = el("button", { type: "button", id: "cv-copy-go", class: "btn btn-primary", onclick: () => writeCopy(n, go) }, "写文案");
      rows.push(el("div", { class: "sr-row" }, go));
      if (n.result) rows.push(copyResult(n.result));
    }
    const del = el("button", { type: "button", class: "btn btn-ghost small", id: "cv-node-delete", onclick: () => {
      st.graph.nodes = st.graph.nodes.filter((x) => x.id !== n.id);
      st.graph.edges = st.graph.edges.filter((e) => e.from !== n.id && e.to !== n.id);
      st.selected = null;
      paint();
      syncSoon();
    } }, "删除节点");
    const others = st.graph.nodes.filter((x) => x.id !== n.id);
    const link = select([["", "连接到…"], ...others.map((o) => [o.id, nodeName(o)])], "", (v) => {
      if (v && !st.graph.edges.some((e) => e.from === n.id && e.to === v)) {
        st.graph.edges.push({ id: `e-${uuid().slice(0, 8)}`, from: n.id, to: v });
        changedNode(n);
        paintInspector();
      }
    }, "连接到");
    rows.push(el("div", { class: "sr-row" }, link, del));
    inspector.replaceChildren(...rows);
  }

  function copyResult(r) {
    return el("div", { class: "cv-copy", id: "cv-copy-result" },
      el("strong", null, (r.titles || [])[0] || ""),
      (r.titles || []).length > 1 ? el("ul", { class: "muted small" }, ...(r.titles || []).slice(1).map((t) => el("li", null, t))) : null,
      el("p", { class: "cv-copy-body" }, r.content || ""),
      el("p", { class: "chips" }, ...(r.tags || []).map((t) => el("span", { class: "chip" }, `#${t}`))));
  }

  // ---- copy and generation ----
  async function writeCopy(n, btn) {
    const upstream = st.graph.edges.filter((e) => e.to === n.id).flatMap((e) => rowsFor(st.graph, e.from));
    const items = upstream.slice(0, 24).map((r) => ({ theme: r.prompt || "", text: r.text || "", style: r.style1 || "", layout: r.layout || "", ratio: r.ratio || "" }));
    btn.disabled = true;
    setNodeError(n, "");
    try {
      n.result = await api("POST", "/api/canvas/copy", { platform: n.platform, tone: n.tone, title: st.name, requirement: n.requirement || "", items });
      changedNode(n);
      paintInspector();
    } catch (err) {
      setNodeError(n, err.message);
      toast(err.message, "error");
    } finally {
      btn.disabled = false;
    }
  }

  function setNodeError(n, text) {
    if (text) nodeErrors.set(n.id, text); else if (!nodeErrors.delete(n.id)) return;
    const card = board.querySelector(`.cv-node[data-id="${CSS.escape(n.id)}"]`);
    if (card) {
      card.querySelector(".cv-node-err")?.remove();
      if (text) card.querySelector(".cv-node-sum").after(el("div", { class: "cv-node-err", role: "alert" }, text));
    }
    if (st.selected === n.id) paintInspector();
  }

  async function generate(n, btn, confirmed) {
    const repeat = Math.max(1, Number(n.repeat) || 1);
    const rows = rowsFor(st.graph, n.id).flatMap((r) => Array.from({ length: repeat }, () => r)).slice(0, MAX_ITEMS);
    if (!rows.length || !rows.some((r) => r.prompt)) { toast("出图节点还没有连上带画面的参数", "error"); return; }
    if (!modelSel.value) { toast("请先选择图像模型", "error"); return; }
    // The prompt needs a style, a layout or a theme colour: a picture with none is refused here,
    // at the node where one is chosen, which is opened with the focus on its style choice.
    if (rows.some((r) => r.prompt && !r.style1 && !r.layout && !r.colors)) { askForStyle(n); return; }
    const items = rows.filter((r) => r.prompt).map((r) => ({
      theme: r.prompt, text: r.text || "", style: r.style1 || "", layout: r.layout || "", ratio: r.ratio || "3:4",
      mode: r.mode || "graphic-text", color: r.colors || "", tone: r.tones || "", mood: r.moods || "",
    }));
    btn.disabled = true;
    setNodeError(n, "");
    try {
      const res = await api("POST", "/api/generate", {
        mode: items.length > 1 ? "series" : "single", modelRef: modelSel.value, resolution: n.resolution || "1k", quality: "standard",
        title: st.name || "画布", groupId: st.doc ? st.doc.id : "", confirmed, items, recipe: itemsRecipe(items),
      });
      if (res && res.needConfirm) {
        const ok = await openDialog({ title: "确认花费", body: el("p", null, `本次将生成 ${res.count || items.length} 张，预计花费 ${money(res.totalCents)}。`),
          buttons: [{ label: "取消", value: "" }, { label: "确认生成", value: "ok", primary: true }] });
        if (ok === "ok") return generate(n, btn, true);
        return;
      }
      const run = res && res.run;
      if (run) {
        run.images = res.images || run.images || [];
        st.runs = [run, ...st.runs.filter((r) => r.id !== run.id)];
        readRun(run.id);
      }
      paintOutputs();
      toast(`已开始生成 ${items.length} 张`);
    } catch (err) {
      setNodeError(n, err.message);
      toast(err.message, "error");
    } finally {
      btn.disabled = false;
    }
  }

  // The parameter nodes upstream of a node, nearest first.
  function upstream(id) {
    const out = [], seen = new Set([id]);
    for (let queue = [id]; queue.length;) {
      const cur = queue.shift();
      for (const e of st.graph.edges.filter((x) => x.to === cur && !seen.has(x.from))) {
        seen.add(e.from);
        const o = st.graph.nodes.find((x) => x.id === e.from);
        if (!o) continue;
        if (o.type === "parameters" || o.type === "parameter") out.push(o); else queue.push(o.id);
      }
    }
    return out;
  }
  function askForStyle(out) {
    const sources = upstream(out.id);
    // The style goes into a parameter group (its 画风 lines), or a single parameter of style.
    const at = sources.find((o) => o.type === "parameters") || sources.find((o) => o.type === "parameter" && o.parameter === "style1");
    if (!at) {
      const text = `${nodeName(out)}的参数里没有画风：请连上一个填了画风（或图型、主题色）的参数组`;
      setNodeError(out, text);
      toast(text, "error");
      return;
    }
    const text = `${nodeName(at)}还没有画风：请在它的「画风」中选择一个（或填写图型、主题色），${nodeName(out)} 才能生成图片`;
    st.ask = { id: at.id, text };
    select(at.id);
    // The message and the choice below it in sight, the focus on the choice.
    inspector.querySelector("#cv-ask-style")?.scrollIntoView({ block: "start" });
    const pick = inspector.querySelector("#cv-pick-style");
    const box = [...inspector.querySelectorAll("textarea")].find((t) => t.getAttribute("aria-label") === FIELD_LABEL.style1 || t.getAttribute("aria-label") === "取值");
    (pick || box || inspector.querySelector("#cv-ask-style-open"))?.focus({ preventScroll: true });
  }

  async function readRun(id) {
    const run = await loadRun(id);
    if (!run) return;
    st.runs = st.runs.map((x) => (x.id === id ? run : x));
    paintOutputs();
  }

  function paintOutputs() {
    for (const box of board.querySelectorAll(".cv-thumbs")) {
      const imgs = st.runs.flatMap((r) => r.images || []).slice(0, 12);
      box.replaceChildren(...imgs.map((i) => i.status === "done" && (i.thumb || i.path)
        ? el("img", { src: imageURL(i.thumb || i.path, 160), alt: "", loading: "lazy", dataset: { status: i.status } })
        : el("span", { class: "cv-thumb-wait", dataset: { status: i.status || "queued" } }, i.status === "failed" ? "失败" : "…")));
    }
  }

  // Runs of this canvas come back with every sync; job events ask for one.
  const pending = new Set();
  const refreshRuns = debounce(() => { for (const id of pending) readRun(id); pending.clear(); }, 300);
  ctx.onEvent((ev) => {
    if (!st.doc || !ev || !ev.type) return;
    const d = ev.data || {};
    const id = d.runId || d.id || (d.run && d.run.id);
    if ((ev.type === "job" || ev.type === "run" || ev.type === "work_updated") && st.runs.some((r) => r.id === id)) {
      pending.add(id);
      refreshRuns();
    }
  });

  async function loadModels() {
    try {
      const cat = await api("GET", "/api/models");
      const opts = [];
      for (const m of Array.isArray(cat.site) ? cat.site : []) opts.push([m.ref || `site:${m.id}`, `官网 · ${m.label || m.id}`]);
      for (const p of Array.isArray(cat.providers) ? cat.providers : []) {
        for (const m of p.models || []) opts.push([m.ref || `${p.id}:${m.id}`, `${p.name || p.id} · ${m.label || m.id}`]);
      }
      modelSel.replaceChildren(...(opts.length ? opts : [["", "无可用图像模型"]]).map(([v, t]) => el("option", { value: v }, t)));
      const wanted = [ctx.settings && ctx.settings.defaultModel, cat.defaultModel].find((r) => r && opts.some((o) => o[0] === r));
      if (wanted) modelSel.value = wanted;
    } catch {
      modelSel.replaceChildren(el("option", { value: "" }, "无可用图像模型"));
    }
  }

  paint();
  await Promise.all([loadModels(), loadDocs(params.id)]);
  // Leaving the view saves what is still waiting for its sync.
  return () => { resized.disconnect(); if (st.doc) sync(); };
}
