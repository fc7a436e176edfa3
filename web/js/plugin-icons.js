// Fallback icons for plugins without an icon of their own: the first letter on a colour taken
// from the plugin id, so that an entry keeps the same look between runs.
import { el } from "./api.js";

const HUES = [210, 160, 28, 280, 340, 190, 120, 45];

function hueOf(id) {
  let h = 0;
  for (const ch of String(id || "")) h = (h * 31 + ch.codePointAt(0)) >>> 0;
  return HUES[h % HUES.length];
}

export function pluginIcon(p) {
  const raw = p && p.page && typeof p.page.icon === "string" ? p.page.icon : (p && typeof p.icon === "string" ? p.icon : "");
  const iconUrl = raw.trim();
  if (iconUrl && /^(\/files\/|data:image\/)/.test(iconUrl)) {
    return el("img", { class: "icon plugin-icon", src: iconUrl, alt: "" });
  }
  const name = (p && (p.name || p.id)) || "?";
  const letter = Array.from(name.trim())[0] || "?";
  return el("span", { class: "icon plugin-icon fallback", style: { "--hue": String(hueOf(p && p.id)) }, "aria-hidden": "true" }, letter.toUpperCase());
}
