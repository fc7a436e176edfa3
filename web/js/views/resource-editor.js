// Editor dialog for the user's own styles and layouts (POST /api/mine/{kind}).
import { api, el, openDialog, toast, isNotImplemented } from "../api.js";
import { invalidatePaletteResources } from "../palette.js";

const FIELDS = {
  style: [
    ["nameZh", "名称", "input", "例如：暖阳水彩"],
    ["generation_name", "英文名（用于提示词）", "input", "e.g. warm watercolor"],
    ["traits", "画风特征", "textarea", "笔触、线条、质感、用色……"],
    ["description", "描述", "textarea", ""],
  ],
  layout: [
    ["name", "名称", "input", "例如：四格漫画"],
    ["prompt_zh", "图型提示词", "textarea", "画面如何分区与排布"],
    ["description", "描述", "textarea", ""],
  ],
};

export function openResourceEditor(kind, ctx, initial = {}) {
  const k = kind === "layout" ? "layout" : "style";
  const inputs = {};
  const error = el("p", { class: "form-error", role: "alert" });
  const form = el("div", { class: "form" }, ...FIELDS[k].map(([key, label, type, ph]) => {
    const id = `re-${key}`;
    const ctl = type === "textarea" ? el("textarea", { id, rows: 3, placeholder: ph }) : el("input", { id, class: "input", placeholder: ph });
    ctl.value = initial[key] || "";
    inputs[key] = ctl;
    return el("label", { class: "field", for: id }, el("span", { class: "field-label" }, label), ctl);
  }), error);
  return openDialog({
    title: k === "style" ? "新建我的画风" : "新建我的图型", body: form,
    buttons: [
      { label: "取消", value: "" },
      { label: "保存", value: "save", primary: true, onClick: async () => {
        const body = {};
        for (const [key, ctl] of Object.entries(inputs)) body[key] = ctl.value.trim();
        const nameKey = k === "style" ? "nameZh" : "name";
        if (!body[nameKey]) { error.textContent = "请填写名称"; inputs[nameKey].focus(); return false; }
        try {
          await api("POST", `/api/mine/${k}`, body);
          invalidatePaletteResources();
          toast("已保存");
          if (ctx && ctx.go) ctx.go("atlas", { tab: k === "style" ? "styles" : "layouts" });
          return true;
        } catch (err) {
          error.textContent = isNotImplemented(err) ? "我的资源功能尚未接入，暂时无法保存。" : err.message;
          return false;
        }
      } },
    ],
  });
}
