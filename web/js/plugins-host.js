// Sandboxed plugin frames and their message protocol. A plugin page or panel runs in an iframe
// with sandbox "allow-scripts" only (an opaque origin), so its sole channel to the workbench is
// postMessage, and the host accepts calls only from the window of a frame it made itself.
import { api, el } from "./api.js";

const frames = new Map(); // contentWindow -> plugin id
let listening = false;

function frameWindowPlugin(win) {
  for (const [frame, id] of frames) {
    if (!frame.isConnected) { frames.delete(frame); continue; }
    if (frame.contentWindow === win) return id;
  }
  return "";
}

// frameToken: the plugin's own token from the plugin list. The frame never gets the main token:
// its page could read it from its own address. The token sits in the path so that the page's
// relative addresses (its scripts, styles and images) carry it too.
export function pluginFrameURL(pluginId, file, frameToken) {
  return "/files/plugin/" + encodeURIComponent(pluginId) + "/~t/" + encodeURIComponent(frameToken || "") + "/" +
    String(file).split("/").map(encodeURIComponent).join("/");
}

export function pluginFrame(pluginId, file, context, frameToken) {
  const src = pluginFrameURL(pluginId, file, frameToken);
  const frame = el("iframe", { class: "plugin-frame", sandbox: "allow-scripts", src, title: pluginId, referrerpolicy: "no-referrer" });
  frames.set(frame, pluginId);
  frame.addEventListener("load", () => {
    // The frame's origin is opaque, so "*" is the only target that reaches it; the frame window
    // itself is the address.
    try { frame.contentWindow.postMessage({ kind: "velmora-context", context }, "*"); } catch { /* gone */ }
  });
  return frame;
}

async function onMessage(ev) {
  const d = ev.data;
  if (!d || typeof d !== "object" || d.kind !== "velmora-plugin-call") return;
  const pluginId = frameWindowPlugin(ev.source);
  if (!pluginId) return; // not one of our frames: ignored
  const reply = (body) => {
    try { ev.source.postMessage({ kind: "velmora-plugin-reply", callId: d.callId, ...body }, "*"); } catch { /* gone */ }
  };
  if (typeof d.action !== "string" || !d.action) { reply({ ok: false, error: "缺少 action" }); return; }
  try {
    const result = await api("POST", `/api/plugins/${encodeURIComponent(pluginId)}/call`, { action: d.action, args: d.args ?? {} });
    reply({ ok: true, result });
  } catch (err) {
    reply({ ok: false, error: err && err.message ? err.message : String(err) });
  }
}

export function listenPluginCalls() {
  if (listening) return;
  listening = true;
  window.addEventListener("message", onMessage);
}

// Mounts the panels of every enabled community plugin whose slot equals `slot`, each under its
// title. Returns the frames mounted.
export function mountSlot(container, slot, plugins, context) {
  listenPluginCalls();
  const out = [];
  for (const p of plugins || []) {
    if (!p || !p.enabled || p.kind === "dsh" || p.error) continue;
    (p.panels || []).forEach((panel, i) => {
      if (panel && panel.slot === slot && panel.file) {
        const f = pluginFrame(p.id, panel.file, { ...context, slot }, p.frameToken);
        f.classList.add("plugin-panel-frame");
        out.push(f);
        container.appendChild(el("section", { class: "plugin-panel", "data-plugin-id": p.id, "data-panel": String(i) },
          el("h3", { class: "plugin-panel-title" }, panel.title || p.name || p.id), f));
      }
    });
  }
  return out;
}

// The menu items that enabled plugins add to a menu kind ("work", "style", "layout"). An action
// opens its plugin's page, so a plugin without a page offers none.
export function menuActions(menu, plugins) {
  const out = [];
  for (const p of plugins || []) {
    if (!p || !p.enabled || p.kind === "dsh" || p.error || !p.page || !p.page.file) continue;
    for (const a of p.actions || []) {
      if (a && a.menu === menu && a.id) out.push({ plugin: p, action: a });
    }
  }
  return out;
}
