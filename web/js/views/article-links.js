// The links panel of the article view: backlinks, outgoing links, unlinked mentions (each with
// a button that turns it into a wiki link) and the vault graph drawn as an SVG.
import { api, el, toast } from "../api.js";

const SVG = "http://www.w3.org/2000/svg";

function svg(tag, attrs = {}) {
  const n = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) n.setAttribute(k, String(v));
  return n;
}

function section(title, id, items, empty) {
  return el("section", { class: "av-sec", id },
    el("h3", { class: "av-sec-title" }, `${title}（${items.length}）`),
    items.length ? el("ul", { class: "av-list" }, items) : el("p", { class: "muted small" }, empty));
}

// A circle layout: the current note in the middle, the others around it by degree.
export function graphView(graph, onOpen) {
  const nodes = graph.nodes || [];
  const W = 280, H = 220, cx = W / 2, cy = H / 2;
  const box = svg("svg", { viewBox: `0 0 ${W} ${H}`, class: "av-graph", role: "img", "aria-label": "关系图" });
  const pos = new Map();
  const ring = nodes.filter((n) => !n.isCurrent);
  nodes.forEach((n) => {
    if (n.isCurrent) pos.set(n.id, [cx, cy]);
  });
  ring.forEach((n, i) => {
    const a = (2 * Math.PI * i) / Math.max(ring.length, 1) - Math.PI / 2;
    const r = ring.length === 1 && !nodes.some((x) => x.isCurrent) ? 0 : 85;
    pos.set(n.id, [cx + r * Math.cos(a), cy + r * Math.sin(a)]);
  });
  for (const e of graph.edges || []) {
    const a = pos.get(e.source), b = pos.get(e.target);
    if (a && b) box.appendChild(svg("line", { x1: a[0], y1: a[1], x2: b[0], y2: b[1], class: "av-edge" }));
  }
  for (const n of nodes) {
    const [x, y] = pos.get(n.id);
    const g = svg("g", { class: `av-node${n.isCurrent ? " current" : ""}${n.exists ? "" : " missing"}`, "data-id": n.id });
    g.appendChild(svg("circle", { cx: x, cy: y, r: 5 + Math.min(n.degree, 6) }));
    const t = svg("text", { x, y: y + 18, "text-anchor": "middle" });
    t.textContent = n.label;
    g.appendChild(t);
    if (n.exists) g.addEventListener("click", () => onOpen(n.path));
    box.appendChild(g);
  }
  return el("section", { class: "av-sec", id: "av-graph" }, el("h3", { class: "av-sec-title" }, "关系图"), box);
}

// Fills panel with the links of the note at path; onOpen(path) opens a note, onChanged() after
// a linkify rewrote a note.
export async function renderLinks(panel, path, { onOpen, onChanged }) {
  let r;
  try {
    r = await api("GET", "/api/article/vault/links?path=" + encodeURIComponent(path || ""));
  } catch (err) {
    panel.replaceChildren(el("p", { class: "muted small" }, "链接读取失败：" + err.message));
    return null;
  }
  const open = (p) => el("button", { type: "button", class: "linkish", onclick: () => onOpen(p) }, p);
  const back = (r.backlinks || []).map((b) => el("li", { class: "av-backlink", "data-source": b.sourcePath },
    open(b.sourcePath), el("div", { class: "muted small" }, `第 ${b.line} 行：${b.snippet}`)));
  const out = (r.outgoing || []).map((l) => el("li", { class: "av-outlink" + (l.exists ? "" : " missing") },
    l.exists ? open(l.resolvedPath) : el("span", {}, l.target), l.exists ? null : el("span", { class: "muted small" }, "（未创建）")));
  const base = (path || "").split("/").pop().replace(/\.(md|markdown)$/i, "");
  const mentions = (r.unlinkedMentions || []).map((m) => el("li", { class: "av-mention" },
    open(m.sourcePath), el("div", { class: "muted small" }, `第 ${m.line} 行：${m.snippet}`),
    el("button", {
      type: "button", class: "btn btn-small", onclick: async () => {
        try {
          await api("POST", "/api/article/vault/links/linkify", { sourcePath: m.sourcePath, line: m.line, matchText: m.matchText, targetName: base });
          toast("已转换为双链");
          onChanged && onChanged();
        } catch (err) { toast(err.message, "error"); }
      },
    }, "链接")));
  panel.replaceChildren(
    section("反向链接", "av-backlinks", back, "暂无其他笔记链接到这里"),
    section("出链", "av-outgoing", out, "这篇笔记还没有链接"),
    section("未链接提及", "av-mentions", mentions, "没有未链接的提及"),
    graphView(r.graph || { nodes: [], edges: [] }, onOpen));
  return r;
}
