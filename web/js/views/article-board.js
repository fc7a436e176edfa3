// The board of a note, or a free-standing .canvas file, kept by the server as JSON Canvas.
// Four kinds of node: text cards, file cards (a vault file, pictures shown), link cards and
// groups (frames that carry the nodes inside them when moved). Nodes are added from the
// toolbar, moved by dragging, resized from their corner, edited by double-click and deleted;
// connections are drawn in "连线" mode from one node to another and edited or deleted by a
// click on the line. Keys the editor does not know (strokes, the editor's own object, other
// tools' keys) are written back as read.
import { api, el, toast, openDialog } from "../api.js";

const SVG = "http://www.w3.org/2000/svg";
const COLORS = { "1": "#f4a6a6", "2": "#f6c28b", "3": "#f3e38b", "4": "#a8dba8", "5": "#9fd6e0", "6": "#c9b3ea" };
const COLOR_NAMES = [["", "默认"], ["1", "红"], ["2", "橙"], ["3", "黄"], ["4", "绿"], ["5", "青"], ["6", "紫"]];
const IMAGE_EXT = /\.(png|jpe?g|gif|webp|avif|bmp|svg)$/i;
const MARGIN = 40;

function svg(tag, attrs = {}) {
  const n = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) n.setAttribute(k, String(v));
  return n;
}

function newId() {
  return Date.now().toString(36) + Math.random().toString(36).slice(2, 8);
}

function colorOf(c) {
  if (!c) return "";
  if (COLORS[c]) return COLORS[c];
  return /^#[0-9a-fA-F]{6}$/.test(c) ? c : "";
}

function isWebLink(u) {
  try { const p = new URL(u); return p.protocol === "http:" || p.protocol === "https:"; } catch { return false; }
}

// Where a connection leaves a node: the middle of the given side.
function anchor(n, side) {
  const x = n.x || 0, y = n.y || 0, w = n.width || 0, h = n.height || 0;
  switch (side) {
    case "top": return [x + w / 2, y];
    case "bottom": return [x + w / 2, y + h];
    case "left": return [x, y + h / 2];
    default: return [x + w, y + h / 2];
  }
}

// The facing sides of two nodes, chosen by where one lies from the other.
function facingSides(a, b) {
  const dx = (b.x + b.width / 2) - (a.x + a.width / 2);
  const dy = (b.y + b.height / 2) - (a.y + a.height / 2);
  if (Math.abs(dx) >= Math.abs(dy)) return dx >= 0 ? ["right", "left"] : ["left", "right"];
  return dy >= 0 ? ["bottom", "top"] : ["top", "bottom"];
}

function inside(inner, outer) {
  return inner !== outer && inner.x >= outer.x && inner.y >= outer.y &&
    inner.x + inner.width <= outer.x + outer.width && inner.y + inner.height <= outer.y + outer.height;
}

// One dialog for every node kind: the fields the kind has, plus its colour.
async function editNode(n, files) {
  const fields = [];
  let main;
  if (n.type === "text") {
    main = el("textarea", { class: "input", id: "av-node-text", rows: "6", "aria-label": "卡片内容" });
    main.value = n.text || "";
    fields.push(el("label", { class: "field" }, el("span", {}, "卡片内容（Markdown）"), main));
  } else if (n.type === "file") {
    main = el("input", { class: "input", id: "av-node-file", list: "av-node-files", value: n.file || "", "aria-label": "文件路径", placeholder: "文章库内的文件路径" });
    fields.push(el("label", { class: "field" }, el("span", {}, "文件路径"), main),
      el("datalist", { id: "av-node-files" }, files.map((f) => el("option", { value: f }))));
  } else if (n.type === "link") {
    main = el("input", { class: "input", id: "av-node-url", value: n.url || "", "aria-label": "链接地址", placeholder: "https://" });
    fields.push(el("label", { class: "field" }, el("span", {}, "链接地址"), main));
  } else if (n.type === "group") {
    main = el("input", { class: "input", id: "av-node-label", value: n.label || "", "aria-label": "分组名称" });
    fields.push(el("label", { class: "field" }, el("span", {}, "分组名称"), main));
  }
  const color = el("select", { class: "input", id: "av-node-color", "aria-label": "颜色" },
    COLOR_NAMES.map(([v, label]) => el("option", { value: v, selected: (n.color || "") === v }, label)));
  fields.push(el("label", { class: "field" }, el("span", {}, "颜色"), color));
  const errLine = el("p", { class: "small", style: { color: "var(--err)" }, id: "av-node-error" });
  fields.push(errLine);
  setTimeout(() => main && main.focus(), 0);
  const v = await openDialog({
    title: { text: "编辑卡片", file: "编辑文件卡片", link: "编辑链接卡片", group: "编辑分组" }[n.type] || "编辑",
    body: el("div", {}, fields),
    buttons: [{ label: "取消", value: "" }, {
      label: "确定", value: "ok", primary: true,
      onClick: () => {
        const val = main ? main.value.trim() : "";
        if (n.type === "link" && !isWebLink(val)) { errLine.textContent = "请输入以 http:// 或 https:// 开头的地址"; return false; }
        if (n.type === "file" && !val) { errLine.textContent = "请输入文件路径"; return false; }
        return true;
      },
    }],
  });
  if (v !== "ok") return false;
  const val = n.type === "text" ? main.value : main ? main.value.trim() : "";
  if (n.type === "text") n.text = val;
  else if (n.type === "file") n.file = val;
  else if (n.type === "link") n.url = val;
  else if (n.type === "group") n.label = val;
  n.color = color.value;
  return true;
}

async function editEdge(e) {
  const label = el("input", { class: "input", id: "av-edge-label", value: e.label || "", "aria-label": "连线说明" });
  setTimeout(() => label.focus(), 0);
  const v = await openDialog({
    title: "连线",
    body: el("label", { class: "field" }, el("span", {}, "连线说明（可留空）"), label),
    buttons: [{ label: "取消", value: "" }, { label: "删除连线", value: "delete", danger: true }, { label: "确定", value: "ok", primary: true }],
  });
  if (v === "ok") {
    const t = label.value.trim();
    if (t) e.label = t; else delete e.label;
  }
  return v;
}

// Opens a board into host. files: vault-relative paths offered for file cards.
export async function openBoard(host, { path = "", note = "", files = [] }) {
  const q = new URLSearchParams(path ? { path } : { note });
  let board;
  try {
    board = await api("GET", "/api/article/vault/canvas?" + q);
  } catch (err) {
    host.replaceChildren(el("p", { class: "av-empty" }, "白板读取失败：" + err.message));
    return;
  }
  const data = board.data && typeof board.data === "object" ? board.data : {};
  if (!Array.isArray(data.nodes)) data.nodes = [];
  if (!Array.isArray(data.edges)) data.edges = [];
  const nodes = () => data.nodes.filter((n) => n && typeof n === "object");
  for (const n of nodes()) {
    for (const k of ["x", "y"]) if (typeof n[k] !== "number") n[k] = 0;
    if (typeof n.width !== "number" || n.width <= 0) n.width = 240;
    if (typeof n.height !== "number" || n.height <= 0) n.height = 120;
  }

  const surface = el("div", { class: "av-board-surface", id: "av-board-surface" });
  const status = el("span", { class: "muted small", id: "av-board-status", "aria-live": "polite" }, board.exists ? "" : "新白板");
  const hint = el("span", { class: "muted small", id: "av-board-hint" });
  let connectFrom = null, connecting = false;
  let saving = Promise.resolve();
  const save = () => {
    status.textContent = "保存中…";
    saving = saving.then(async () => {
      try {
        await api("PUT", "/api/article/vault/canvas", { path: board.path, data });
        status.textContent = "已保存";
      } catch (err) {
        status.textContent = "未保存";
        toast(err.message, "error");
      }
    });
    return saving;
  };

  // Board coordinates may be negative; the surface starts a margin before the leftmost node.
  let ox = 0, oy = 0;
  function draw() {
    const all = nodes();
    ox = Math.min(0, ...all.map((n) => n.x)) - MARGIN;
    oy = Math.min(0, ...all.map((n) => n.y)) - MARGIN;
    const w = Math.max(600, ...all.map((n) => n.x + n.width - ox + MARGIN));
    const h = Math.max(480, ...all.map((n) => n.y + n.height - oy + MARGIN));
    surface.style.width = `${w}px`;
    surface.style.height = `${h}px`;
    const layer = svg("svg", { class: "av-board-edges", width: w, height: h, viewBox: `0 0 ${w} ${h}` });
    const defs = svg("defs");
    const marker = svg("marker", { id: "av-arrow", viewBox: "0 0 10 10", refX: "10", refY: "5", markerWidth: "8", markerHeight: "8", orient: "auto-start-reverse" });
    marker.appendChild(svg("path", { d: "M0,0 L10,5 L0,10 z", class: "av-arrow-head" }));
    defs.appendChild(marker);
    layer.appendChild(defs);
    const byId = new Map(all.map((n) => [n.id, n]));
    for (const e of data.edges) {
      if (!e || typeof e !== "object") continue;
      const a = byId.get(e.fromNode), b = byId.get(e.toNode);
      if (!a || !b) continue;
      const [fs, ts] = e.fromSide && e.toSide ? [e.fromSide, e.toSide] : facingSides(a, b);
      const [x1, y1] = anchor(a, fs), [x2, y2] = anchor(b, ts);
      const g = svg("g", { class: "av-board-edge", "data-id": e.id || "" });
      const attrs = { x1: x1 - ox, y1: y1 - oy, x2: x2 - ox, y2: y2 - oy };
      const line = svg("line", { ...attrs, class: "av-edge-line" });
      if (colorOf(e.color)) line.style.stroke = colorOf(e.color);
      if (e.toEnd !== "none") line.setAttribute("marker-end", "url(#av-arrow)");
      if (e.fromEnd === "arrow") line.setAttribute("marker-start", "url(#av-arrow)");
      g.append(svg("line", { ...attrs, class: "av-edge-hit" }), line);
      if (e.label) {
        const t = svg("text", { x: (x1 + x2) / 2 - ox, y: (y1 + y2) / 2 - oy - 4, "text-anchor": "middle", class: "av-edge-label" });
        t.textContent = e.label;
        g.appendChild(t);
      }
      g.addEventListener("click", async () => {
        const v = await editEdge(e);
        if (v === "delete") data.edges = data.edges.filter((x) => x !== e);
        if (v) { draw(); save(); }
      });
      layer.appendChild(g);
    }
    // Groups first, so that the cards inside them sit on top.
    const ordered = [...all.filter((n) => n.type === "group"), ...all.filter((n) => n.type !== "group")];
    surface.replaceChildren(layer, ...ordered.map(card));
  }

  function body(n) {
    if (n.type === "text") return el("div", { class: "av-card-text" }, n.text || "");
    if (n.type === "group") return el("div", { class: "av-group-label" }, n.label || "分组");
    if (n.type === "link") {
      return el("div", { class: "av-card-text" }, el("span", { class: "av-card-kind" }, "链接"),
        isWebLink(n.url) ? el("a", { href: n.url, target: "_blank", rel: "noopener noreferrer" }, n.url) : (n.url || ""));
    }
    if (n.type === "file") {
      const name = String(n.file || "").split("/").pop();
      const src = "/files/vault-asset?" + new URLSearchParams({ path: n.file || "", w: "480" });
      return el("div", { class: "av-card-file" },
        IMAGE_EXT.test(n.file || "") ? el("img", { src, alt: name, draggable: "false" }) : null,
        el("div", { class: "av-card-name", title: n.file || "" }, el("span", { class: "av-card-kind" }, "文件"), name));
    }
    return el("div", { class: "av-card-text muted" }, String(n.type || "未知卡片"));
  }

  function card(n) {
    const tint = colorOf(n.color);
    const c = el("div", {
      class: `av-card av-node-${n.type === "group" ? "group" : "card"}${connectFrom === n ? " av-selected" : ""}`,
      "data-id": n.id, "data-type": n.type || "",
      style: { left: `${n.x - ox}px`, top: `${n.y - oy}px`, width: `${n.width}px`, height: `${n.height}px`, ...(tint ? { "--tint": tint } : {}) },
    },
    body(n),
    el("button", { type: "button", class: "av-card-del", title: "删除", "aria-label": "删除", onclick: (ev) => {
      ev.stopPropagation();
      data.nodes = data.nodes.filter((x) => x !== n);
      data.edges = data.edges.filter((e) => e && e.fromNode !== n.id && e.toNode !== n.id);
      draw();
      save();
    } }, "×"),
    el("span", { class: "av-card-resize", title: "拖动调整大小" }));
    c.addEventListener("dblclick", async (ev) => {
      ev.stopPropagation();
      if (await editNode(n, files)) { draw(); save(); }
    });
    c.addEventListener("click", (ev) => {
      if (!connecting || ev.target.closest(".av-card-del")) return;
      ev.stopPropagation();
      if (!connectFrom) { connectFrom = n; hint.textContent = "再点击要连到的卡片"; draw(); return; }
      if (connectFrom !== n) {
        const [fromSide, toSide] = facingSides(connectFrom, n);
        data.edges.push({ id: newId(), fromNode: connectFrom.id, fromSide, toNode: n.id, toSide });
        save();
      }
      connectFrom = null;
      hint.textContent = "点击一张卡片作为起点";
      draw();
    });
    c.addEventListener("pointerdown", (ev) => {
      if (connecting || ev.button !== 0 || ev.target.closest(".av-card-del, a")) return;
      const resize = !!ev.target.closest(".av-card-resize");
      const sx = ev.clientX, sy = ev.clientY;
      const start = { x: n.x, y: n.y, w: n.width, h: n.height };
      // A group carries the nodes that lie wholly inside it.
      const carried = !resize && n.type === "group" ? nodes().filter((m) => inside(m, n)).map((m) => [m, m.x, m.y]) : [];
      let moved = false;
      const move = (e) => {
        const dx = Math.round(e.clientX - sx), dy = Math.round(e.clientY - sy);
        if (!moved && Math.abs(dx) + Math.abs(dy) < 3) return;
        moved = true;
        if (resize) {
          n.width = Math.max(80, start.w + dx);
          n.height = Math.max(50, start.h + dy);
          c.style.width = `${n.width}px`;
          c.style.height = `${n.height}px`;
        } else {
          n.x = start.x + dx; n.y = start.y + dy;
          c.style.left = `${n.x - ox}px`; c.style.top = `${n.y - oy}px`;
          for (const [m, mx, my] of carried) { m.x = mx + dx; m.y = my + dy; }
        }
      };
      const up = () => {
        window.removeEventListener("pointermove", move);
        window.removeEventListener("pointerup", up);
        if (moved) { draw(); save(); }
      };
      window.addEventListener("pointermove", move);
      window.addEventListener("pointerup", up);
    });
    return c;
  }

  // A new node takes the first free place of a grid over the board (rows of three), so that
  // it shows up near the others instead of far below them.
  function place(n) {
    const all = nodes();
    const left = all.length ? Math.min(...all.map((m) => m.x)) : 20;
    const top = all.length ? Math.min(...all.map((m) => m.y)) : 20;
    const free = (x, y) => !all.some((m) => x < m.x + m.width + 20 && m.x < x + n.width + 20 && y < m.y + m.height + 20 && m.y < y + n.height + 20);
    for (let row = 0; row < 200; row++) {
      for (let col = 0; col < 3; col++) {
        const x = left + col * 300, y = top + row * 60;
        if (free(x, y)) return Object.assign(n, { id: newId(), x, y });
      }
    }
    return Object.assign(n, { id: newId(), x: left, y: Math.max(...all.map((m) => m.y + m.height)) + 20 });
  }
  async function addNode(n) {
    place(n);
    if (n.type !== "text" && !(await editNode(n, files))) return;
    data.nodes.push(n);
    draw();
    save();
  }
  const tb = (id, label, fn) => el("button", { type: "button", class: "btn btn-small", id, onclick: fn }, label);
  const connectBtn = tb("av-board-connect", "连线", () => {
    connecting = !connecting;
    connectFrom = null;
    connectBtn.classList.toggle("btn-primary", connecting);
    connectBtn.setAttribute("aria-pressed", String(connecting));
    hint.textContent = connecting ? "点击一张卡片作为起点" : "";
    draw();
  });
  connectBtn.setAttribute("aria-pressed", "false");
  const toolbar = el("div", { class: "toolbar av-board-bar" },
    tb("av-board-add", "添加卡片", () => addNode({ type: "text", text: "新卡片", width: 240, height: 120, color: "" })),
    tb("av-board-add-file", "添加文件", () => addNode({ type: "file", file: "", width: 260, height: 200, color: "" })),
    tb("av-board-add-link", "添加链接", () => addNode({ type: "link", url: "", width: 260, height: 80, color: "" })),
    tb("av-board-add-group", "添加分组", () => addNode({ type: "group", label: "分组", width: 520, height: 320, color: "" })),
    connectBtn, hint,
    // A note's board lives in a hidden folder: its path means nothing to the user.
    el("span", { class: "muted small av-board-path" }, path ? board.path : "笔记白板"), status);
  host.replaceChildren(el("div", { class: "av-board" }, toolbar,
    el("p", { class: "muted small av-board-help" }, "双击卡片编辑，拖动移动，拖右下角调整大小；分组移动时带着其中的卡片。"),
    el("div", { class: "av-board-scroll" }, surface)));
  draw();
}
