// Skill pieces shared by the views: the picker of skills for one request (chat, article editor)
// and the list of installed skills with their switches, used by the plugins view.
import { api, el, toast } from "./api.js";

// A compact list of installed skills with check boxes for the ones to activate in a request.
// selected: ids checked at first; onChange gets the checked ids.
export async function skillPicker({ selected = [], onChange } = {}) {
  const box = el("div", { class: "skill-picker" });
  let skills = [];
  try {
    const r = await api("GET", "/api/skills");
    skills = (r && r.items) || [];
  } catch (err) {
    box.append(el("p", { class: "muted small" }, err.notImplemented ? "技能功能尚未接入" : err.message));
    return box;
  }
  const chosen = new Set(selected);
  if (!skills.length) box.append(el("p", { class: "muted small" }, "还没有安装技能"));
  for (const s of skills) {
    const cb = el("input", { type: "checkbox", "data-skill": s.id });
    cb.checked = chosen.has(s.id);
    cb.addEventListener("change", () => {
      if (cb.checked) chosen.add(s.id); else chosen.delete(s.id);
      if (onChange) onChange([...chosen]);
    });
    box.append(el("label", { class: "check", title: s.description || "" }, cb,
      el("span", null, s.name || s.id), s.enabled ? null : el("span", { class: "muted small" }, "（已停用）")));
  }
  return box;
}

// One row per installed skill: name, version, source, the on/off switch and removal.
// onChanged runs after a change the server accepted.
export function skillRows(skills, { onChanged } = {}) {
  const list = el("ul", { class: "skill-list", id: "skill-list" });
  if (!skills.length) list.append(el("li", { class: "muted" }, "还没有安装技能"));
  for (const s of skills) {
    const sw = el("input", { type: "checkbox", class: "switch", "aria-label": `启用 ${s.name || s.id}`, "data-skill-toggle": s.id });
    sw.checked = !!s.enabled;
    sw.addEventListener("change", async () => {
      sw.disabled = true;
      try {
        await api("PATCH", `/api/skills/${encodeURIComponent(s.id)}`, { enabled: sw.checked });
        if (onChanged) onChanged();
      } catch (err) {
        sw.checked = !sw.checked;
        toast(err.message, "error");
      } finally {
        sw.disabled = false;
      }
    });
    const remove = s.builtin ? null : el("button", {
      type: "button", class: "btn btn-small", "data-skill-remove": s.id,
      onclick: async () => {
        try {
          await api("DELETE", `/api/skills/${encodeURIComponent(s.id)}`);
          if (onChanged) onChanged();
        } catch (err) { toast(err.message, "error"); }
      },
    }, "删除");
    const meta = [s.version ? `v${s.version}` : "", s.builtin ? "内置" : "", s.updateAvailable ? `可更新到 ${s.latestVersion || "新版本"}` : ""]
      .filter(Boolean).join(" · ");
    list.append(el("li", { class: "skill-row", "data-skill-id": s.id },
      el("div", { class: "skill-main" },
        el("strong", null, s.name || s.id),
        meta ? el("span", { class: "muted small" }, " " + meta) : null,
        s.description ? el("p", { class: "muted small" }, s.description) : null),
      el("div", { class: "skill-actions" }, remove, el("label", { class: "check" }, sw, el("span", null, s.enabled ? "已启用" : "已停用")))));
  }
  return list;
}
