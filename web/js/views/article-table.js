// The table view of the article view: one row per note of the vault with its title, folder,
// status (changed in place through the note's front matter), tags, length and link counts.
import { api, el, toast } from "../api.js";

export async function openTable(host, { onOpen }) {
  let t;
  try {
    t = await api("GET", "/api/article/vault/table");
  } catch (err) {
    host.replaceChildren(el("p", { class: "av-empty" }, "表格读取失败：" + err.message));
    return;
  }
  const statusCell = (row) => {
    const cur = typeof row.properties.status === "string" ? row.properties.status : "";
    const sel = el("select", { class: "select narrow", "aria-label": "状态", "data-path": row.path },
      el("option", { value: "" }, "—"), ...t.statusOptions.map((s) => el("option", { value: s, selected: s === cur }, s)));
    sel.addEventListener("change", async () => {
      try {
        const body = sel.value ? { path: row.path, set: { status: sel.value } } : { path: row.path, remove: ["status"] };
        await api("PATCH", "/api/article/vault/frontmatter", body);
        toast("已更新状态");
      } catch (err) { toast(err.message, "error"); }
    });
    return sel;
  };
  const tags = (row) => (Array.isArray(row.properties.tags) ? row.properties.tags.join("、") : row.properties.tags || "");
  const rows = t.rows.map((r) => el("tr", { "data-path": r.path },
    el("td", {}, el("button", { type: "button", class: "linkish", onclick: () => onOpen(r.path) }, r.title)),
    el("td", { class: "muted" }, r.folder || "/"),
    el("td", {}, statusCell(r)),
    el("td", {}, tags(r)),
    el("td", { class: "num" }, String(r.wordCount)),
    el("td", { class: "num" }, String(r.backlinkCount)),
    el("td", { class: "num" }, String(r.outlinkCount))));
  host.replaceChildren(el("div", { class: "av-table-wrap" },
    el("table", { class: "av-table", id: "av-table" },
      el("thead", {}, el("tr", {}, ...["标题", "文件夹", "状态", "标签", "字数", "反链", "出链"].map((h) => el("th", {}, h)))),
      el("tbody", {}, rows)),
    rows.length ? null : el("p", { class: "muted" }, "文章库里还没有笔记")));
}
