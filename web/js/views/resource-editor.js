// Editor dialog for the user's own styles and layouts (POST /api/mine/{kind}), with picture
// intake (POST /api/images/import) and delete (DELETE /api/mine/{kind}/{docId}).
import { api, el, openDialog, toast, imageURL, openURL } from "../api.js";
import { invalidatePaletteResources } from "../palette-feed.js";
import { isConflictCopy } from "../mine-sync.js";

const FIELDS = {
  style: [
    ["name", "名称", "input", "例如：暖阳水彩"],
    ["generation_name", "英文名（用于提示词）", "input", "e.g. warm watercolor"],
    ["traits", "画风特征", "textarea", "笔触、线条、质感、用色……（不写具体人物、服饰或场景）"],
    ["traitsEn", "英文特征（可选）", "textarea", "soft watercolor washes, ..."],
  ],
  layout: [
    ["name", "名称", "input", "例如：四格漫画"],
    ["prompt_zh", "排版约束", "textarea", "画面如何分区与排布"],
    ["prompt_en", "英文排版约束（可选）", "textarea", "four equal panels, ..."],
  ],
};

function readAsDataURL(file) {
  return new Promise((resolve, reject) => {
    const fr = new FileReader();
    fr.onload = () => resolve(String(fr.result));
    fr.onerror = () => reject(new Error("读取图片失败"));
    fr.readAsDataURL(file);
  });
}

// The stored record of an own style or layout by its code, with its docId (null when none).
export async function findMine(kind, code) {
  const r = await api("GET", `/api/mine/${kind}`);
  const key = kind === "layout" ? "id" : "number";
  return ((r && r.items) || []).find((it) => it[key] === code) || null;
}

function afterChange(ctx, k) {
  invalidatePaletteResources();
  if (ctx && ctx.go) ctx.go("atlas", { tab: k === "style" ? "styles" : "layouts" });
}

// Opens the editor; `initial` is a stored record from GET /api/mine/{kind} (with docId) to edit.
export function openResourceEditor(kind, ctx, initial = {}) {
  const k = kind === "layout" ? "layout" : "style";
  const editing = !!initial.docId;
  const inputs = {};
  const error = el("p", { class: "form-error", role: "alert" });
  const start = { ...initial };
  if (k === "style" && !start.name) start.name = initial.nameZh || "";
  let images = Array.isArray(initial.images) && initial.images.length ? [...initial.images] : (initial.image ? [initial.image] : []);

  const preview = el("div", { class: "re-images", id: "re-images" });
  const showImages = () => preview.replaceChildren(...images.map((p, i) => el("span", { class: "re-image" },
    el("img", { src: imageURL(p, 160), alt: `图片 ${i + 1}` }),
    el("button", { type: "button", class: "btn small", "aria-label": `移除图片 ${i + 1}`, onclick: () => { images.splice(i, 1); showImages(); } }, "移除"))));
  showImages();
  const file = el("input", { type: "file", id: "re-file", accept: "image/*", class: "input" });
  file.addEventListener("change", async () => {
    const f = file.files && file.files[0];
    if (!f) return;
    error.textContent = "";
    try {
      const up = await api("POST", "/api/images/import", { name: f.name, dataUrl: await readAsDataURL(f) });
      images = [up.path, ...images.filter((p) => p !== up.path)].slice(0, 5);
      showImages();
    } catch (err) {
      error.textContent = err.message;
    }
    file.value = "";
  });

  // AI drafting: the description (and a name when none is typed) from the pictures, or a name
  // for the description.
  const descKey = k === "style" ? "traits" : "prompt_zh";
  const enKey = k === "style" ? "traitsEn" : "prompt_en";
  const aiNote = el("p", { class: "muted small", id: "re-ai-note", "aria-live": "polite" });
  const busy = async (btn, fn) => {
    btn.disabled = true;
    error.textContent = "";
    try { await fn(); } catch (err) { error.textContent = err.message; } finally { btn.disabled = false; }
  };
  const extractBtn = el("button", { type: "button", class: "btn small", id: "re-extract", onclick: (ev) => busy(ev.currentTarget, async () => {
    if (!images.length) { error.textContent = "请先选择、粘贴或拖入参考图"; return; }
    aiNote.textContent = "正在从图片提取…";
    const r = await api("POST", "/api/mine/analyze", { images, mode: "vision", kind: k, purpose: "create" });
    inputs[descKey].value = r.description || r.traitsZh || "";
    const en = k === "style" ? r.traitsEn : r.promptEn;
    if (en && en !== inputs[descKey].value) inputs[enKey].value = en;
    if (!inputs.name.value.trim() && r.name) inputs.name.value = r.name;
    const words = r.violations && r.violations.length ? `；含具体对象：${r.violations.join("、")}` : "";
    aiNote.textContent = `已由 ${r.model || r.service || r.source} 提取${words}`;
  }) }, "从图片提取特征");
  const nameBtn = el("button", { type: "button", class: "btn small", id: "re-suggest-name", onclick: (ev) => busy(ev.currentTarget, async () => {
    const r = await api("POST", "/api/mine/suggest-name", { kind: k, description: inputs[descKey].value });
    inputs.name.value = r.name;
    aiNote.textContent = `名称由 ${r.model || r.source} 推荐`;
  }) }, "AI 起名");

  const form = el("div", { class: "form" }, ...FIELDS[k].map(([key, label, type, ph]) => {
    const id = `re-${key}`;
    const ctl = type === "textarea" ? el("textarea", { id, rows: 3, placeholder: ph }) : el("input", { id, class: "input", placeholder: ph });
    ctl.value = start[key] || "";
    inputs[key] = ctl;
    return el("label", { class: "field", for: id }, el("span", { class: "field-label" }, label), ctl);
  }),
  el("label", { class: "field", for: "re-file" }, el("span", { class: "field-label" }, "示例图片（最多 5 张）"), file),
  preview, el("div", { class: "row" }, extractBtn, nameBtn), aiNote,
  editing && isConflictCopy(start.name) ? el("p", { class: "notice notice-info", id: "re-conflict" },
    "这是同步时保留下来的本地冲突副本：另一台设备上的修改已写入原资源，这里是你在本机的修改。比较后可删除不需要的一份。") : null,
  editing ? publishPanel(k, initial) : null, error);

  const buttons = [{ label: "取消", value: "" }];
  if (editing) {
    buttons.push({ label: "删除", value: "delete", danger: true, onClick: async () => {
      if (!window.confirm(`删除「${start.name || start.nameZh || ""}」？`)) return false;
      try {
        await api("DELETE", `/api/mine/${k}/${encodeURIComponent(initial.docId)}`);
        toast("已删除");
        afterChange(ctx, k);
        return true;
      } catch (err) {
        error.textContent = err.message;
        return false;
      }
    } });
  }
  buttons.push({ label: "保存", value: "save", primary: true, onClick: async () => {
    const body = {};
    for (const [key, ctl] of Object.entries(inputs)) body[key] = ctl.value.trim();
    if (!body.name) { error.textContent = "请填写名称"; inputs.name.focus(); return false; }
    body.images = images;
    body.image = images[0] || "";
    if (editing) {
      body.docId = initial.docId;
      if (k === "style") body.number = initial.number; else body.id = initial.id;
    }
    try {
      const r = await api("POST", `/api/mine/${k}`, body);
      const saved = k === "style" ? r.style : r.layout;
      const code = saved ? (k === "style" ? saved.number : saved.id) : "";
      const warn = r.violations && r.violations.length ? `（特征里有具体对象：${r.violations.join("、")}）` : "";
      toast(`已保存 ${code}${warn}`);
      afterChange(ctx, k);
      return true;
    } catch (err) {
      error.textContent = err.message;
      return false;
    }
  } });

  const noun = k === "style" ? "画风" : "图型";
  return openDialog({ title: editing ? `编辑我的${noun}` : `新建我的${noun}`, body: form, buttons });
}

// Editor of one own asset (POST /api/mine/asset, DELETE /api/mine/asset/{id}): name, category
// (built-in or the user's own) and the picture, sent as a data URL the server takes in.
export async function openAssetEditor(ctx, initial = {}) {
  const editing = !!initial.id && initial.source === "local";
  let cats = [];
  try { cats = ((await api("GET", "/api/mine/asset-categories")) || {}).items || []; } catch { cats = []; }
  const error = el("p", { class: "form-error", role: "alert" });
  const name = el("input", { id: "ra-name", class: "input", placeholder: "例如：红围巾小猫" });
  name.value = initial.name || "";
  const kind = el("select", { id: "ra-kind", class: "select" }, ...cats.map((c) => el("option", { value: c.key }, c.label)));
  kind.value = initial.kind || "character";
  let dataUrl = "";
  const img = el("img", { id: "ra-preview", alt: "素材图片", src: initial.image ? imageURL(initial.image, 320) : "", hidden: !initial.image });
  const file = el("input", { type: "file", id: "ra-file", accept: "image/*", class: "input" });
  file.addEventListener("change", async () => {
    const f = file.files && file.files[0];
    if (!f) return;
    dataUrl = await readAsDataURL(f);
    img.src = dataUrl;
    img.hidden = false;
  });
  const field = (id, label, ctl) => el("label", { class: "field", for: id }, el("span", { class: "field-label" }, label), ctl);
  const body = el("div", { class: "form" }, field("ra-name", "名称", name), field("ra-kind", "分类", kind),
    field("ra-file", "图片", file), el("div", { class: "re-images" }, el("span", { class: "re-image" }, img)), error);
  const buttons = [{ label: "取消", value: "" }];
  if (editing) {
    buttons.push({ label: "删除", value: "delete", danger: true, onClick: async () => {
      if (!window.confirm(`删除「${initial.name || initial.id}」？`)) return false;
      try {
        await api("DELETE", `/api/mine/asset/${encodeURIComponent(initial.id)}`);
        toast("已删除");
        if (ctx && ctx.go) ctx.go("atlas", { tab: "assets" });
        return true;
      } catch (err) { error.textContent = err.message; return false; }
    } });
  }
  buttons.push({ label: "保存", value: "save", primary: true, onClick: async () => {
    if (!name.value.trim()) { error.textContent = "资产名称不能为空"; name.focus(); return false; }
    try {
      const r = await api("POST", "/api/mine/asset", { id: editing ? initial.id : "", name: name.value.trim(), kind: kind.value, dataUrl });
      toast(`已保存 ${r.asset ? r.asset.id : ""}`);
      if (ctx && ctx.go) ctx.go("atlas", { tab: "assets" });
      return true;
    } catch (err) { error.textContent = err.message; return false; }
  } });
  return openDialog({ title: editing ? "编辑我的素材" : "新建我的素材", body, buttons });
}

// Offering an own style or layout on the community market (POST /api/mine/{kind}/{docId}/publish).
function publishPanel(k, initial) {
  const box = el("details", { class: "re-publish", id: "re-publish" });
  const summary = el("summary", null, "发布到社区");
  const linkTo = (siteBase, pub) => {
    const url = pub && typeof pub.url === "string" ? pub.url : "";
    return url ? (/^https?:\/\//.test(url) ? url : String(siteBase || "").replace(/\/+$/, "") + url) : "";
  };
  const showDone = (pub, siteBase) => {
    const link = linkTo(siteBase, pub);
    box.replaceChildren(summary, el("p", { id: "re-published" }, "已发布到社区", pub && pub.code ? `，编号 ${pub.code}` : "", "。",
      link ? el("button", { type: "button", class: "link", onclick: () => openURL(link).catch(() => window.open(link, "_blank", "noopener")) }, " 在网站查看") : null));
  };
  if (initial.published && typeof initial.published === "object") {
    showDone(initial.published, "");
    box.open = true;
    return box;
  }
  const price = el("input", { id: "re-price", class: "input narrow", type: "number", min: "1", max: "500", value: "5", "aria-label": "价格（积分）" });
  const desc = el("textarea", { id: "re-pub-desc", rows: 2, maxlength: "300", placeholder: "可选：8 到 300 字的公开简介（不要写特征提示词）" });
  const msg = el("p", { class: "form-error", role: "alert" });
  const go = el("button", { type: "button", class: "btn", id: "re-publish-go" }, "发布");
  go.addEventListener("click", async () => {
    msg.textContent = "";
    go.disabled = true;
    try {
      const r = await api("POST", `/api/mine/${k}/${encodeURIComponent(initial.docId)}/publish`, {
        price: parseInt(price.value, 10) || 0, description: desc.value.trim(),
      });
      showDone(r.published, r.siteBase);
      toast(r.idempotent ? "之前已经发布过" : "已发布到社区");
    } catch (err) {
      msg.textContent = err.code === "login_required" ? "发布前请先登录官网账号。" : err.message;
    } finally {
      go.disabled = false;
    }
  });
  box.append(summary,
    el("p", { class: "muted small" }, "其他用户用积分解锁后可以使用它；发布前会先同步到网站。"),
    el("div", { class: "row" }, el("label", { class: "field-label", for: "re-price" }, "价格（积分）"), price),
    el("label", { class: "field", for: "re-pub-desc" }, el("span", { class: "field-label" }, "公开简介"), desc),
    el("div", { class: "row" }, go), msg);
  return box;
}
