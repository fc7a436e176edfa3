// The board of a note (a JSON Canvas file kept by the server): text cards that can be added,
// moved by dragging, edited by double-click and deleted; other nodes and keys are kept as read.
import { api, el, toast } from "../api.js";

export async function openBoard(host, { path = "", note = "" }) {
  const q = new URLSearchParams(path ? { path } : { note });
  let board;
  try {
    board = await api("GET", "/api/article/vault/canvas?" + q);
  } catch (err) {
    host.replaceChildren(el("p", { class: "muted" }, "白板读取失败：" + err.message));
    return;
  }
  const data = board.data || { nodes: [], edges: [] };
  if (!Array.isArray(data.nodes)) data.nodes = [];
  const surface = el("div", { class: "av-board-surface", id: "av-board-surface" });
  const status = el("span", { class: "muted small", id: "av-board-status" }, board.exists ? "" : "新白板");
  const save = async () => {
    try {
      await api("PUT", "/api/article/vault/canvas", { path: board.path, data });
      status.textContent = "已保存";
    } catch (err) { toast(err.message, "error"); }
  };
  const draw = () => {
    surface.replaceChildren(...data.nodes.filter((n) => n && n.type === "text").map(card));
  };
  function card(n) {
    const c = el("div", { class: "av-card", "data-id": n.id, style: { left: `${n.x || 0}px`, top: `${n.y || 0}px`, width: `${n.width || 180}px` } },
      el("div", { class: "av-card-text" }, n.text || ""),
      el("button", { type: "button", class: "av-card-del", title: "删除卡片", onclick: (ev) => { ev.stopPropagation(); data.nodes = data.nodes.filter((x) => x !== n); draw(); save(); } }, "×"));
    c.addEventListener("dblclick", () => {
      const t = prompt("卡片内容", n.text || "");
      if (t === null) return;
      n.text = t;
      draw();
      save();
    });
    c.addEventListener("pointerdown", (ev) => {
      if (ev.target.closest(".av-card-del")) return;
      const sx = ev.clientX, sy = ev.clientY, ox = n.x || 0, oy = n.y || 0;
      const move = (e) => { n.x = Math.round(ox + e.clientX - sx); n.y = Math.round(oy + e.clientY - sy); c.style.left = `${n.x}px`; c.style.top = `${n.y}px`; };
      const up = () => { window.removeEventListener("pointermove", move); window.removeEventListener("pointerup", up); if (n.x !== ox || n.y !== oy) save(); };
      window.addEventListener("pointermove", move);
      window.addEventListener("pointerup", up);
    });
    return c;
  }
  const add = el("button", { type: "button", class: "btn", id: "av-board-add", onclick: () => {
    const k = data.nodes.length;
    data.nodes.push({ id: "n" + Date.now().toString(36), type: "text", text: "新卡片", x: 20 + (k % 4) * 200, y: 20 + Math.floor(k / 4) * 120, width: 180, height: 80, color: "" });
    draw();
    save();
  } }, "添加卡片");
  host.replaceChildren(el("div", { class: "toolbar" }, add, el("span", { class: "muted small" }, board.path), status), surface);
  draw();
}
