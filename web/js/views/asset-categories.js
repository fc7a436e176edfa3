// The asset category manager: the four built-in categories for reference, the user's own ones
// to rename or delete (their assets move to "其他"), and a new one. onChange(items) gets the
// list after every change.
import { api, el, openDialog, toast } from "../api.js";
import { notice } from "./common.js";

export async function openCategoryManager({ onChange } = {}) {
  const error = el("div", { class: "cat-msg", role: "alert" });
  const builtins = el("p", { class: "muted small", id: "cat-builtins" });
  const rows = el("ul", { class: "cat-list", id: "cat-list" });
  const counts = new Map();
  const newLabel = el("input", { class: "input", id: "cat-new", maxlength: "24", placeholder: "新分类名称，例如：宠物", "aria-label": "新分类名称" });
  const addBtn = el("button", { type: "button", class: "btn btn-primary", id: "cat-add" }, "添加");
  const body = el("div", { class: "form cat-manager" },
    builtins,
    el("span", { class: "field-label" }, "我的分类"), rows,
    el("div", { class: "cat-row cat-new-row" }, newLabel, addBtn),
    el("p", { class: "muted small" }, "删除分类后，其中的素材会移到「其他」。素材的分类可在素材的编辑窗口中修改。"),
    error);

  const fail = (err) => { error.replaceChildren(notice(err.message || String(err), "error")); };
  const paint = (r) => {
    const items = (r && r.items) || [];
    const custom = (r && r.custom) || [];
    builtins.textContent = "内置分类：" + items.filter((c) => c.builtin).map((c) => c.label).join("、");
    rows.replaceChildren(...(custom.length ? custom.map((c) => row(c)) : [el("li", { class: "muted" }, "还没有自己的分类")]));
    if (onChange) onChange(items);
  };
  const row = (c) => {
    const input = el("input", { class: "input", maxlength: "24", value: c.label, "aria-label": `分类「${c.label}」的名称` });
    const save = el("button", { type: "button", class: "btn small", "data-action": "rename" }, "重命名");
    const del = el("button", { type: "button", class: "btn btn-danger small", "data-action": "delete" }, "删除");
    const n = counts.get(c.key) || 0;
    save.addEventListener("click", async () => {
      error.replaceChildren();
      const label = input.value.trim();
      if (!label) { fail(new Error("分类名称不能为空")); input.focus(); return; }
      if (label === c.label) return;
      try { paint(await api("POST", "/api/mine/asset-categories", { key: c.key, label })); toast("已重命名为「" + label + "」"); } catch (err) { fail(err); }
    });
    input.addEventListener("keydown", (ev) => { if (ev.key === "Enter" && !ev.isComposing) { ev.preventDefault(); save.click(); } });
    del.addEventListener("click", async () => {
      error.replaceChildren();
      if (!window.confirm(n ? `删除分类「${c.label}」？其中 ${n} 个素材会移到「其他」。` : `删除分类「${c.label}」？`)) return;
      try {
        const r = await api("DELETE", `/api/mine/asset-categories/${encodeURIComponent(c.key)}`);
        await countAssets();
        paint(r);
        toast(Number(r.migrated) > 0 ? `已删除，${r.migrated} 个素材移到了「其他」` : "已删除");
      } catch (err) { fail(err); }
    });
    return el("li", { class: "cat-row", "data-key": c.key }, input,
      el("span", { class: "muted small cat-count" }, `${n} 个素材`), save, del);
  };
  const add = async () => {
    error.replaceChildren();
    const label = newLabel.value.trim();
    if (!label) { fail(new Error("分类名称不能为空")); newLabel.focus(); return; }
    try {
      paint(await api("POST", "/api/mine/asset-categories", { key: "", label }));
      newLabel.value = "";
      toast("已添加分类「" + label + "」");
    } catch (err) { fail(err); }
    newLabel.focus();
  };
  addBtn.addEventListener("click", add);
  newLabel.addEventListener("keydown", (ev) => { if (ev.key === "Enter" && !ev.isComposing) { ev.preventDefault(); add(); } });

  async function countAssets() {
    counts.clear();
    try {
      const mine = await api("GET", "/api/mine/assets");
      for (const a of (mine && mine.items) || []) if (a.source === "local") counts.set(a.kind, (counts.get(a.kind) || 0) + 1);
    } catch { /* counts are a courtesy */ }
  }

  const done = openDialog({ title: "管理素材分类", body, className: "cat-dialog", buttons: [{ label: "完成", value: "", primary: true }] });
  try {
    await countAssets();
    paint(await api("GET", "/api/mine/asset-categories"));
  } catch (err) { fail(err); }
  newLabel.focus();
  return done;
}
