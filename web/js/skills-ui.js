// Skill pickers used by the chat and the article editor: a compact list of installed skills
// with check boxes for the ones to activate in a request.
import { api, el } from "./api.js";

export async function skillPicker({ selected = [], onChange } = {}) {
  const box = el("div", { class: "skill-picker" });
  let skills = [];
  try {
    const r = await api("GET", "/api/skills");
    skills = (r && (r.skills || r.items)) || [];
  } catch (err) {
    box.append(el("p", { class: "muted small" }, err.notImplemented ? "技能功能尚未接入" : err.message));
    return box;
  }
  const chosen = new Set(selected);
  if (!skills.length) box.append(el("p", { class: "muted small" }, "还没有安装技能"));
  for (const s of skills) {
    const cb = el("input", { type: "checkbox" });
    cb.checked = chosen.has(s.id);
    cb.addEventListener("change", () => {
      if (cb.checked) chosen.add(s.id); else chosen.delete(s.id);
      if (onChange) onChange([...chosen]);
    });
    box.append(el("label", { class: "check" }, cb, el("span", null, s.name || s.id)));
  }
  return box;
}
