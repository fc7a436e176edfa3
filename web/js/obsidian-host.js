// Host frame of the writing-plugin runtime. It runs inside the article editor (same origin) and
// talks to it by window messages only: "obs-rpc" service calls up, "obs-cmd" commands down,
// "obs-event" notices up. The editor makes every route call itself.
import { createRuntime } from "./obsidian-shim.js";

const root = document.getElementById("obsidian-root");
const parentWin = window.parent !== window ? window.parent : null;
const pending = new Map();
let seq = 0;

function post(msg) { if (parentWin) parentWin.postMessage(msg, location.origin); }

function rpc(action, payload) {
  const id = ++seq;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    post({ kind: "obs-rpc", id, action, payload });
  });
}

function emit(event, data) { post({ kind: "obs-event", event, data }); }

// The editor's own CodeMirror modules and synchronous file probes, offered on the parent page.
let cm6 = null;
try { cm6 = parentWin && parentWin.__VELMORA_CM6_BRIDGE__ ? parentWin.__VELMORA_CM6_BRIDGE__ : null; } catch { cm6 = null; }

// The libraries plugins require (Node modules, moment, lucide, yaml), fetched with the first
// plugin; without them the frame still runs plugins that need none.
const loadLibs = () => import("/vendor/plugin-libs.js").catch((e) => { console.error(e); return {}; });

const rt = createRuntime({ rpc, emit, cm6, loadLibs });
root.replaceChildren();

const commands = {
  async init(p) {
    document.documentElement.dataset.theme = p.theme || "light";
    await rt.init(p);
    return true;
  },
  async "sync-theme"(p) { document.documentElement.dataset.theme = p.theme || "light"; return true; },
  async "sync-vault"(p) { rt.setVault(p); return true; },
  async "sync-doc"(p) { rt.syncDoc(p); return true; },
  async "editor-change"(p) { rt.editorChanged(p); return true; },
  async "vault-event"(p) { await rt.vaultEvent(p); return true; },
  async "load-plugin"(bundle) { return rt.loadPlugin(bundle); },
  async "unload-plugin"(p) { await rt.unloadPlugin(p.id); return true; },
  async "exec-command"(p) { return rt.execCommand(p.id); },
  async "check-commands"() { return rt.availableCommands(); },
  async "trigger-ribbon"(p) { await rt.triggerRibbon(p.id, p.at); return true; },
  async "click-status"(p) { rt.clickStatus(p.id); return true; },
  async "open-settings"(p) { return rt.openSettings(p.id); },
};

// Commands that change the frame's state run one after the other, in the order sent, so that a
// new note is in the vault before it is opened; what a plugin's command does afterwards runs on.
const ORDERED = new Set(["init", "sync-vault", "sync-doc", "editor-change", "vault-event", "load-plugin", "unload-plugin"]);
let chain = Promise.resolve();

window.addEventListener("message", async (ev) => {
  if (ev.origin !== location.origin || ev.source !== parentWin) return;
  const m = ev.data || {};
  if (m.kind === "obs-rpc-reply") {
    const w = pending.get(m.id);
    if (!w) return;
    pending.delete(m.id);
    if (m.ok) w.resolve(m.result); else w.reject(new Error(m.error || "调用失败"));
    return;
  }
  if (m.kind === "obs-cmd") {
    const fn = commands[m.action];
    try {
      if (!fn) throw new Error("未知的命令：" + m.action);
      let result;
      if (ORDERED.has(m.action)) {
        const run = chain.then(() => fn(m.payload || {}));
        chain = run.catch(() => {});
        result = await run;
      } else {
        const run = chain.then(() => ({ p: fn(m.payload || {}) }));
        chain = run.catch(() => {});
        result = await (await run).p;
      }
      post({ kind: "obs-cmd-reply", callId: m.callId, ok: true, result });
    } catch (e) {
      post({ kind: "obs-cmd-reply", callId: m.callId, ok: false, error: String((e && e.message) || e) });
    }
  }
});

emit("host-ready", {});
