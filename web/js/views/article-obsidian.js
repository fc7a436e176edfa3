// The writing-plugin manager of the article view: installed plugins with their compatibility
// verdict, full-access trust, enable switch and local-port whitelist; installs from a zip, a
// GitHub repository or a local folder; import from the user's own desktop vaults; and, for the
// enabled plugins, the host frame they run in with their commands, ribbon buttons and notices.
//
// The host frame never calls the back end: its "obs-rpc" messages arrive here and become route
// calls with the page's own token.
import { api, el, toast, openDialog, getToken, openURL, copyText, reportClientError } from "../api.js";
import { registerObsidianCommands } from "../palette.js";

const BASE = "/api/article/obsidian";
const TRUST_TEXT = "插件将以完全权限在本机运行：可读写本地文件、执行命令并调用工作台的全部本地接口。只为你信任的插件开启。";

const STYLE = `
.obs-drawer{position:fixed;top:52px;right:0;bottom:0;width:var(--obs-w,min(460px,100vw));background:var(--surface);color:var(--text);border-left:1px solid var(--line);box-shadow:var(--shadow);z-index:40;display:flex;flex-direction:column}
.obs-drawer[hidden]{display:none}
@media (min-width:961px){.obs-drawer-open{--obs-w:460px;padding-right:calc(var(--obs-w) - var(--obs-gutter,0px));box-sizing:border-box}}
@media (min-width:961px) and (max-width:1599px){.obs-drawer-open{--obs-w:420px}.obs-drawer-open .av-wrap{grid-template-columns:200px minmax(0,1fr)}.obs-drawer-open .av-wrap>.av-links{display:none}}
@media (min-width:961px) and (max-width:1279px){.obs-drawer-open{--obs-w:380px}
.obs-drawer-open .av-wrap{grid-template-columns:minmax(0,1fr);height:auto}
.obs-drawer-open .av-side{border-right:0;border-bottom:1px solid var(--line);max-height:40vh}
.obs-drawer-open .av-main{min-height:70vh}}
@media (max-width:960px){.obs-drawer-open{--obs-w:100vw}}
.obs-drawer-head{display:flex;align-items:center;gap:8px;padding:10px 14px;border-bottom:1px solid var(--line)}
.obs-drawer-head h2{margin:0;font-size:16px;margin-right:auto}
.obs-drawer-body{overflow:auto;padding:12px 14px;flex:1}
.obs-sec{margin-bottom:18px}.obs-sec h3{font-size:14px;margin:0 0 8px}
.obs-card{border:1px solid var(--line);border-radius:8px;padding:10px;margin-bottom:10px}
.obs-card-head{display:flex;gap:6px;align-items:center;flex-wrap:wrap}
.obs-card-head strong{margin-right:auto;overflow-wrap:anywhere}
.obs-level{font-size:12px;border-radius:999px;padding:0 8px;border:1px solid var(--line)}
.obs-level-full{color:var(--ok);border-color:var(--ok)}.obs-level-partial{color:var(--warn);border-color:var(--warn)}.obs-level-unsupported{color:var(--err);border-color:var(--err)}
.obs-reasons{margin:6px 0;padding-left:18px;font-size:12px;color:var(--muted)}
.obs-row{display:flex;gap:8px;align-items:center;flex-wrap:wrap;margin-top:6px}
.obs-row .input{flex:1;min-width:120px}
.obs-switch{display:inline-flex;gap:4px;align-items:center;font-size:13px}
.obs-log{list-style:none;margin:0;padding:0;font-size:13px}.obs-log li{padding:4px 0;border-bottom:1px dashed var(--line);overflow-wrap:anywhere}
.obs-frame{position:fixed;left:0;top:0;width:100vw;height:100vh;border:0;display:none;z-index:80;background:transparent;color-scheme:normal}
.obs-frame.open{display:block}
.obs-ribbon{display:inline-flex;align-items:center;gap:4px}.obs-ribbon svg{width:16px;height:16px;stroke:currentColor;fill:none}
.obs-status{display:flex;gap:14px;justify-content:flex-end;align-items:center;padding:2px 12px;min-height:22px;font-size:12px;color:var(--muted);border-top:1px solid var(--line);background:var(--bg)}
.obs-status:empty{display:none}.obs-status-item{white-space:nowrap;overflow:hidden;text-overflow:ellipsis;max-width:40%}
.obs-status-item.clickable{cursor:pointer}.obs-status-item.clickable:hover{color:var(--text)}
.obs-notices{position:fixed;bottom:36px;right:16px;z-index:90;display:flex;flex-direction:column;gap:8px;align-items:flex-end;pointer-events:none}
.obs-notices.beside{right:calc(var(--obs-w,min(460px,100vw)) + 16px)}
@media (max-width:960px){.obs-notices.beside{right:16px;bottom:16px}}
.obs-notice{pointer-events:auto;background:var(--surface);color:var(--text);border:1px solid var(--line);border-radius:8px;box-shadow:var(--shadow);padding:8px 12px;max-width:min(360px,80vw);white-space:pre-wrap;overflow-wrap:anywhere;cursor:pointer}
.obs-vault{margin-bottom:10px}.obs-vault-name{font-weight:600}
.obs-editor-suggest{position:fixed;z-index:70;min-width:180px;max-width:min(420px,90vw);max-height:280px;overflow:auto;background:var(--surface);color:var(--text);border:1px solid var(--line);border-radius:8px;box-shadow:var(--shadow);padding:4px;font-size:13px}
.obs-editor-suggest .suggestion-item{padding:4px 10px;border-radius:5px;cursor:pointer;white-space:nowrap;overflow:hidden;text-overflow:ellipsis}
.obs-editor-suggest .suggestion-item.is-selected{background:var(--accent-soft)}
.obs-editor-suggest .prompt-instructions{display:flex;gap:10px;padding:4px 10px;font-size:12px;color:var(--muted);border-top:1px solid var(--line)}
`;

function injectStyle() {
  if (document.getElementById("obs-style")) return;
  document.head.appendChild(el("style", { id: "obs-style" }, STYLE));
}

const LEVEL = { full: "完全兼容", partial: "部分兼容", unsupported: "不兼容" };

// A command's first default hotkey as the palette shows it ("Ctrl+Shift+↓").
const KEY_TEXT = { arrowup: "↑", arrowdown: "↓", arrowleft: "←", arrowright: "→", " ": "Space" };
function hotkeyText(list) {
  const hk = (list || [])[0];
  if (!hk) return "";
  const order = ["Mod", "Ctrl", "Meta", "Alt", "Shift"];
  const mods = [...new Set((hk.modifiers || []).map((m) => (m === "Mod" ? "Ctrl" : m)))].sort((a, b) => order.indexOf(a) - order.indexOf(b));
  const k = String(hk.key);
  return [...mods, KEY_TEXT[k.toLowerCase()] || (k.length === 1 ? k.toUpperCase() : k)].join("+");
}

function compatChip(c) {
  const lv = (c && c.level) || "partial";
  return el("span", { class: `obs-level obs-level-${lv}`, "data-level": lv }, LEVEL[lv] || lv);
}

function reasons(c) {
  const list = (c && c.reasons) || [];
  return list.length ? el("ul", { class: "obs-reasons" }, list.map((r) => el("li", {}, r))) : null;
}

// Synchronous file probes for plugins that call Node's sync file functions: they cannot wait for
// a message, so the same-origin frame calls these directly. Answers of the two probes are kept
// for 3 seconds per plugin and path.
function installSyncBridge(cm) {
  const memo = new Map();
  const call = (pluginId, req) => {
    const x = new XMLHttpRequest();
    x.open("POST", BASE + "/desktop/fs", false);
    x.setRequestHeader("Content-Type", "application/json");
    x.setRequestHeader("X-Velmora-Token", getToken());
    x.send(JSON.stringify({ pluginId, req }));
    const body = x.responseText ? JSON.parse(x.responseText) : {};
    if (x.status !== 200) throw new Error(body.error || "HTTP " + x.status);
    return body;
  };
  const cached = (op) => (pluginId, path) => {
    const key = op + "\n" + pluginId + "\n" + path, hit = memo.get(key);
    if (hit && Date.now() - hit.at < 3000) return hit.value;
    if (memo.size > 200) memo.clear();
    let value = null;
    try { value = call(pluginId, { op, path }); } catch { value = null; }
    const out = op === "access" ? !!(value && value.exists) : value;
    memo.set(key, { at: Date.now(), value: out });
    return out;
  };
  window.__VELMORA_CM6_BRIDGE__ = { modules: cm, fs: { exists: cached("access"), stat: cached("stat"), call } };
}

// Plugins' icons arrive as SVG markup from the frame; only the drawing elements are kept.
const SVG_TAGS = new Set(["svg", "path", "circle", "rect", "line", "polyline", "polygon", "ellipse", "g"]);
function safeSvg(markup) {
  if (!markup) return null;
  const src = new DOMParser().parseFromString(markup, "image/svg+xml").documentElement;
  if (!src || src.nodeName !== "svg") return null;
  const copy = (n) => {
    if (!SVG_TAGS.has(n.nodeName)) return null;
    const out = document.createElementNS("http://www.w3.org/2000/svg", n.nodeName);
    for (const a of n.attributes) if (!/^on/i.test(a.name) && !/href$/i.test(a.name)) out.setAttribute(a.name, a.value);
    for (const c of n.children) { const k = copy(c); if (k) out.append(k); }
    return out;
  };
  const svg = copy(src);
  if (svg) svg.setAttribute("aria-hidden", "true");
  return svg;
}

// ctx: { cm, state (the article view's state: path, kind, editor), openPath(path, kind) }.
export function obsidianPlugins(root, ctx) {
  injectStyle();
  installSyncBridge(ctx.cm);
  // The open note's editor, which the frame's plugins work on directly.
  window.__VELMORA_CM6_BRIDGE__.view = () => (ctx.state.kind === "file" ? ctx.state.editor : null);
  const st = { plugins: [], env: {}, registry: [], ready: false, alive: true, calls: new Map(), seq: 0 };

  // Editor extensions of the running plugins go into the article editor through a compartment of
  // each editor, so that unloading a plugin takes its extensions out again.
  const extensions = new Map();
  const compartments = new WeakMap();
  // Typing is told to the frame (for its "editor-change" event) a moment after it stops.
  let typingTimer = null;
  // A notice still pending when the user opens another note belongs to the note left behind: it is
  // dropped, so that it never reports the old note's typing as the new one's.
  const typing = ctx.cm.EditorView.updateListener.of((u) => {
    if (!u.docChanged || !st.ready) return;
    clearTimeout(typingTimer);
    const view = u.view, path = ctx.state.path;
    typingTimer = setTimeout(() => {
      typingTimer = null;
      if (view !== ctx.state.editor || path !== ctx.state.path) return;
      sendCmd("editor-change", doc()).catch(() => {});
    }, 300);
  });
  // The frame's own part (the note app's state fields) goes in with the first running plugin.
  let hostExtensions = [];
  function applyExtensions() {
    const ed = ctx.state.editor;
    if (!ed) return;
    // Without running plugins the editor is left as it is.
    const all = [...(st.registry.length ? [typing, ...hostExtensions] : []), ...[...extensions.values()].flat()];
    try {
      let c = compartments.get(ed);
      if (!c) {
        if (!all.length) return;
        c = new ctx.cm.Compartment();
        compartments.set(ed, c);
        ed.dispatch({ effects: ctx.cm.StateEffect.appendConfig.of(c.of(all)) });
      } else {
        ed.dispatch({ effects: c.reconfigure(all) });
      }
    } catch (err) { log("编辑器扩展加载失败：" + err.message); }
  }
  const bridge = window.__VELMORA_CM6_BRIDGE__;
  bridge.setExtensions = (pluginId, list) => {
    if (list && list.length) extensions.set(pluginId, [...list]); else extensions.delete(pluginId);
    applyExtensions();
  };
  bridge.setHostExtensions = (list) => { hostExtensions = [...(list || [])]; applyExtensions(); };
  // The running plugins' default hotkeys, ahead of the editor's own keys as in the note app. The
  // frame answers at once which command takes the key now (its check said yes), so that a key no
  // command takes goes on as without plugins.
  const onHotkey = (ev) => {
    if (!st.registry.length || !bridge.commandForKey || (ev.target && ev.target.closest && ev.target.closest("dialog"))) return;
    let id = null;
    try { id = bridge.commandForKey(ev); } catch { id = null; }
    if (!id) return;
    ev.preventDefault();
    ev.stopPropagation();
    runCmd("exec-command", id);
  };
  document.addEventListener("keydown", onHotkey, true);
  // The view makes a new editor for every note it opens.
  const extTimer = setInterval(() => { if (st.registry.length && ctx.state.editor && !compartments.has(ctx.state.editor)) applyExtensions(); }, 400);

  const button = el("button", { type: "button", class: "btn btn-small", id: "av-obs-open", onclick: () => toggle() }, "写作插件");
  const listBox = el("div", { id: "av-obs-list" });
  const runBox = el("div", { id: "av-obs-run" });
  const logBox = el("ul", { class: "obs-log", id: "av-obs-log", "aria-live": "polite" });
  const discoverBox = el("div", { id: "av-obs-discover" });
  const statusLine = el("div", { class: "obs-status", id: "av-obs-status", role: "status", "aria-label": "插件状态栏" });
  const noticeBox = el("div", { class: "obs-notices", id: "av-obs-notices", "aria-live": "polite" });
  const notices = new Map();
  const frame = el("iframe", {
    class: "obs-frame", id: "av-obs-frame", title: "写作插件运行环境", src: "/obsidian-host.html",
    sandbox: "allow-scripts allow-same-origin allow-modals allow-popups allow-downloads",
  });
  const repoInput = el("input", { class: "input", id: "av-obs-repo", placeholder: "owner/repo 或 GitHub 仓库地址", "aria-label": "GitHub 仓库" });
  const dirInput = el("input", { class: "input", id: "av-obs-dir", placeholder: "本地插件目录", "aria-label": "本地插件目录" });
  const zipInput = el("input", { type: "file", accept: ".zip,application/zip", id: "av-obs-zip", "aria-label": "插件 ZIP 文件", hidden: true, onchange: installZip });
  const drawer = el("section", { class: "obs-drawer", id: "av-obs", hidden: true, "aria-label": "写作插件" },
    el("div", { class: "obs-drawer-head" }, el("h2", {}, "写作插件"),
      el("button", { type: "button", class: "btn btn-small", id: "av-obs-refresh", onclick: () => loadList() }, "刷新"),
      el("button", { type: "button", class: "btn btn-small", id: "av-obs-close", onclick: () => toggle(false), "aria-label": "关闭" }, "关闭")),
    el("div", { class: "obs-drawer-body" },
      el("div", { class: "obs-sec" }, el("h3", {}, "已安装"), listBox),
      el("div", { class: "obs-sec" }, el("h3", {}, "运行中"), runBox, el("h3", {}, "插件消息"), logBox),
      el("div", { class: "obs-sec" }, el("h3", {}, "安装插件"),
        el("div", { class: "obs-row" }, repoInput, el("button", { type: "button", class: "btn btn-small", id: "av-obs-install-repo", onclick: installRepo }, "从 GitHub 安装")),
        el("div", { class: "obs-row" }, dirInput, el("button", { type: "button", class: "btn btn-small", id: "av-obs-install-dir", onclick: installDir }, "从目录导入")),
        el("div", { class: "obs-row" }, zipInput, el("button", { type: "button", class: "btn btn-small", id: "av-obs-install-zip", onclick: () => zipInput.click() }, "上传 ZIP"))),
      el("div", { class: "obs-sec" }, el("h3", {}, "从本机仓库导入"),
        el("p", { class: "muted small" }, "查找桌面写作应用的仓库、文章库里的插件目录，勾选后导入。"),
        el("button", { type: "button", class: "btn btn-small", id: "av-obs-discover-run", onclick: discover }, "查找插件"),
        discoverBox)));
  // The frame is laid over the whole page only while a plugin has a modal, a menu or its settings
  // open (the frame's "ui-state" notice); otherwise it is not drawn at all, so the editor under it
  // behaves as without plugins.
  root.append(drawer, frame, noticeBox);

  function toggle(open) {
    // Closing the drawer from inside gives the focus back to the button that opens it.
    const hadFocus = drawer.contains(document.activeElement);
    drawer.hidden = open === undefined ? !drawer.hidden : !open;
    if (drawer.hidden && hadFocus) button.focus({ preventScroll: true });
    // Notices stand at the foot of the editor beside the drawer, over neither the toolbar nor the
    // drawer's buttons. The editor makes room for the drawer instead of lying under it with its
    // toolbar: below 1600 px the drawer takes the place of the links column, below 1280 px the
    // notes list goes above the editor too; in a narrow window the drawer is a sheet over the view.
    noticeBox.classList.toggle("beside", !drawer.hidden);
    // The drawer lies over the page's scroll bar too: the room made for it is that much less.
    const scroller = root.parentElement;
    root.style.setProperty("--obs-gutter", `${scroller ? Math.max(0, scroller.offsetWidth - scroller.clientWidth) : 0}px`);
    root.classList.toggle("obs-drawer-open", !drawer.hidden);
    if (!drawer.hidden) loadList();
  }

  function log(text) {
    logBox.prepend(el("li", {}, text));
    while (logBox.children.length > 50) logBox.lastChild.remove();
  }

  async function loadList() {
    try {
      const r = await api("GET", BASE + "/plugins");
      st.plugins = r.plugins || [];
      st.env = r.env || {};
      renderList();
      return r;
    } catch (err) {
      listBox.replaceChildren(el("p", { class: "muted" }, "读取写作插件失败：" + err.message));
      return null;
    }
  }

  function renderList() {
    if (!st.plugins.length) {
      listBox.replaceChildren(el("p", { class: "muted small" }, "还没有安装写作插件。"));
      return;
    }
    listBox.replaceChildren(...st.plugins.map(pluginCard));
  }

  function pluginCard(p) {
    const m = p.manifest || {};
    const trust = el("input", { type: "checkbox", checked: !!p.trustedDesktop, "data-trust": p.id, onchange: () => setTrust(p, trust) });
    const enable = el("input", { type: "checkbox", checked: !!p.enabled, disabled: p.compat && p.compat.level === "unsupported", "data-enable": p.id, onchange: () => setEnabled(p, enable) });
    const ports = el("input", { class: "input", value: (p.localPorts || []).join(", "), placeholder: "例如 36677", "aria-label": "本地端口白名单", "data-ports": p.id });
    const source = p.install ? `来源：${p.install.sourceType}${p.install.source ? " · " + p.install.source : ""}` : "";
    return el("div", { class: "obs-card", "data-plugin": p.id },
      el("div", { class: "obs-card-head" }, el("strong", {}, m.name || p.id), el("span", { class: "muted small" }, m.version ? "v" + m.version : ""), compatChip(p.compat)),
      m.description ? el("div", { class: "muted small" }, m.description) : null,
      reasons(p.compat),
      p.needsConsent ? el("p", { class: "small", style: "color:var(--warn)" }, "插件内容或来源已变化，需要重新确认完全权限后才能运行。") : null,
      el("div", { class: "obs-row" },
        el("label", { class: "obs-switch" }, trust, "信任本地桌面权限"),
        el("label", { class: "obs-switch" }, enable, "启用"),
        el("button", { type: "button", class: "btn btn-small", "data-remove": p.id, onclick: () => remove(p) }, "移除")),
      el("div", { class: "obs-row" }, el("span", { class: "small" }, "本地端口白名单"), ports,
        el("button", { type: "button", class: "btn btn-small", "data-save-ports": p.id, onclick: () => savePorts(p, ports) }, "保存")),
      source ? el("div", { class: "muted small" }, source) : null);
  }

  async function confirmTrust(p) {
    const v = await openDialog({
      title: `信任「${(p.manifest && p.manifest.name) || p.id}」的完全权限？`,
      body: TRUST_TEXT,
      buttons: [{ label: "取消", value: "" }, { label: "信任并继续", value: "ok", primary: true }],
    });
    return v === "ok";
  }

  async function patch(p, body) {
    const r = await api("PATCH", `${BASE}/plugins/${encodeURIComponent(p.id)}`, body);
    await loadList();
    await syncLoaded();
    return r.plugin;
  }

  // A switch that grants full access shows as off while its question is open, and on only once
  // the user has confirmed and the change is stored.
  async function setTrust(p, box) {
    const want = box.checked;
    if (want) box.checked = false;
    try {
      if (want && !(await confirmTrust(p))) return;
      await patch(p, { trustedDesktop: want });
      box.checked = want;
    } catch (err) { toast(err.message, "error"); box.checked = !want; }
  }

  async function setEnabled(p, box) {
    const want = box.checked;
    try {
      if (want && !p.trustedDesktop) {
        // Enabling is granting full access: ask once, then trust and enable together.
        box.checked = false;
        if (!(await confirmTrust(p))) return;
        await patch(p, { trustedDesktop: true, enabled: true });
      } else {
        await patch(p, { enabled: want });
      }
      box.checked = want;
      toast(want ? "已启用插件" : "已停用插件");
    } catch (err) { toast(err.message, "error"); box.checked = !want; }
  }

  async function savePorts(p, input) {
    const list = input.value.split(/[\s,，]+/).filter(Boolean).map(Number).filter((n) => Number.isInteger(n));
    try { await patch(p, { localPorts: list }); toast("已保存端口白名单"); } catch (err) { toast(err.message, "error"); }
  }

  async function remove(p) {
    const v = await openDialog({ title: "移除插件", body: `确定移除「${(p.manifest && p.manifest.name) || p.id}」吗？插件文件与配置会被删除。`, buttons: [{ label: "取消", value: "" }, { label: "移除", value: "ok", danger: true }] });
    if (v !== "ok") return;
    try {
      await api("DELETE", `${BASE}/plugins/${encodeURIComponent(p.id)}`);
      await sendCmd("unload-plugin", { id: p.id }).catch(() => {});
      await loadList();
    } catch (err) { toast(err.message, "error"); }
  }

  async function installed(r) {
    toast(`已安装「${(r.plugin && r.plugin.manifest && r.plugin.manifest.name) || "插件"}」，确认权限并启用后即可运行`);
    await loadList();
  }

  async function installRepo() {
    const repo = repoInput.value.trim();
    if (!repo) return;
    try { await installed(await api("POST", BASE + "/install", { sourceType: "github", repo })); repoInput.value = ""; } catch (err) { toast(err.message, "error"); }
  }

  async function installDir() {
    const dir = dirInput.value.trim();
    if (!dir) return;
    try { await installed(await api("POST", BASE + "/install", { sourceType: "local", dir })); dirInput.value = ""; } catch (err) { toast(err.message, "error"); }
  }

  async function installZip() {
    const f = zipInput.files && zipInput.files[0];
    if (!f) return;
    const fd = new FormData();
    fd.append("file", f, f.name);
    try { await installed(await api("POST", BASE + "/install", fd)); } catch (err) { toast(err.message, "error"); }
    zipInput.value = "";
  }

  async function discover() {
    discoverBox.replaceChildren(el("p", { class: "muted small" }, "查找中…"));
    let r;
    try { r = await api("GET", BASE + "/discover"); } catch (err) { discoverBox.replaceChildren(el("p", { class: "muted" }, err.message)); return; }
    const vaults = r.vaults || [];
    if (!vaults.length) { discoverBox.replaceChildren(el("p", { class: "muted small" }, "没有找到包含插件的仓库。")); return; }
    const picks = [];
    const nodes = vaults.map((v) => el("div", { class: "obs-vault" },
      el("div", { class: "obs-vault-name" }, `${v.name}`), el("div", { class: "muted small" }, v.dir),
      ...(v.plugins || []).map((p) => {
        const box = el("input", { type: "checkbox", "data-import": p.pluginDir });
        picks.push({ box, dir: p.pluginDir });
        return el("label", { class: "obs-row small" }, box, `${(p.manifest && p.manifest.name) || p.id}`, compatChip(p.compat),
          p.alreadyInstalled ? el("span", { class: "muted" }, `已安装 ${p.installedVersion || ""}`) : null,
          p.enabledInObsidian ? el("span", { class: "muted" }, "原仓库已启用") : null);
      })));
    const go = el("button", { type: "button", class: "btn btn-small btn-primary", id: "av-obs-import", onclick: async () => {
      const items = picks.filter((x) => x.box.checked).map((x) => ({ dir: x.dir, copyData: true }));
      if (!items.length) { toast("请至少选择一个插件"); return; }
      try {
        const res = await api("POST", BASE + "/import-batch", { items });
        for (const e of res.errors || []) toast(`${e.dir}：${e.error}`, "error");
        toast(`已导入 ${(res.installed || []).length} 个插件`);
        await loadList();
      } catch (err) { toast(err.message, "error"); }
    } }, "导入所选");
    discoverBox.replaceChildren(...nodes, go);
  }

  // --- the host frame -----------------------------------------------------------------------

  function doc() {
    const s = ctx.state;
    const ed = s.editor;
    const sel = ed ? ed.state.selection.main : null;
    return { path: s.kind === "file" ? s.path : "", title: s.path ? s.path.split("/").pop().replace(/\.md$/i, "") : "", content: ed ? ed.state.doc.toString() : "", selectionFrom: sel ? sel.from : 0, selectionTo: sel ? sel.to : 0 };
  }

  function sendCmd(action, payload) {
    const callId = ++st.seq;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => { st.calls.delete(callId); reject(new Error("写作插件运行环境没有响应")); }, 30000);
      st.calls.set(callId, { resolve, reject, timer });
      if (!frame.contentWindow) { reject(new Error("写作插件运行环境未就绪")); return; }
      frame.contentWindow.postMessage({ kind: "obs-cmd", callId, action, payload }, location.origin);
    });
  }

  const qs = (o) => Object.entries(o).map(([k, v]) => `${k}=${encodeURIComponent(v)}`).join("&");
  const RPC = {
    "vault.list": () => api("GET", BASE + "/vault/list"),
    "vault.read": (p) => api("GET", `${BASE}/vault/raw?${qs({ path: p.path, ...(p.binary ? { binary: 1 } : {}) })}`),
    "vault.write": (p) => api("PUT", BASE + "/vault/raw", p),
    "vault.delete": (p) => api("DELETE", `${BASE}/vault/raw?${qs({ path: p.path })}`),
    "plugin.readData": (p) => api("GET", `${BASE}/plugins/${encodeURIComponent(p.id)}/data`),
    "plugin.writeData": (p) => api("PUT", `${BASE}/plugins/${encodeURIComponent(p.id)}/data`, { data: p.data ?? null }),
    "secret.get": (p) => api("GET", `${BASE}/secrets?${qs({ key: p.key || "" })}`),
    "secret.set": (p) => api("PUT", BASE + "/secrets", { key: p.key, value: p.value }),
    requestUrl: (p) => api("POST", BASE + "/request", { pluginId: p.pluginId, request: p.request }),
    "desktop.fs": (p) => api("POST", BASE + "/desktop/fs", { pluginId: p.pluginId, req: p.req }),
    "desktop.spawn": (p) => api("POST", BASE + "/desktop/spawn", { pluginId: p.pluginId, req: p.req }),
  };

  async function onRpc(m) {
    const reply = (ok, v) => frame.contentWindow && frame.contentWindow.postMessage({ kind: "obs-rpc-reply", id: m.id, ok, ...(ok ? { result: v } : { error: v }) }, location.origin);
    const fn = RPC[m.action];
    if (!fn) { reply(false, "未知的桥接方法：" + m.action); return; }
    try { reply(true, await fn(m.payload || {})); } catch (err) { reply(false, err.message); }
  }

  async function syncLoaded() {
    if (!st.ready) return;
    const want = new Set(st.plugins.filter((p) => p.enabled).map((p) => p.id));
    const have = new Set(st.registry.map((r) => r.id));
    for (const id of have) if (!want.has(id)) await sendCmd("unload-plugin", { id }).catch(() => {});
    for (const id of want) {
      if (have.has(id)) continue;
      try {
        const bundle = await api("GET", `${BASE}/plugins/${encodeURIComponent(id)}/bundle`);
        const r = await sendCmd("load-plugin", bundle);
        if (r && r.error) log(`「${id}」加载失败：${r.error}`);
      } catch (err) { log(`「${id}」加载失败：${err.message}`); }
    }
  }

  async function onHostReady() {
    const listed = await loadList();
    let vault = null;
    try { vault = await api("GET", BASE + "/vault/list"); } catch { vault = null; }
    try {
      await sendCmd("init", { env: (listed && listed.env) || {}, theme: document.documentElement.dataset.theme || "light", vault, doc: doc() });
      st.ready = true;
      await syncLoaded();
    } catch (err) { log(err.message); }
  }

  function renderRegistry() {
    const rows = [];
    for (const p of st.registry) {
      const items = [
        ...p.commands.map((c) => el("button", { type: "button", class: "btn btn-small", "data-command": c.id, onclick: () => runCmd("exec-command", c.id) }, c.name)),
        ...p.ribbons.map((r) => {
          const icon = safeSvg(r.svg);
          return el("button", { type: "button", class: "btn btn-small obs-ribbon", "data-ribbon": r.id, title: r.title || r.icon, "aria-label": r.title || r.icon,
            onclick: (e) => runCmd("trigger-ribbon", r.id, { x: e.clientX, y: e.clientY }) }, icon || null, icon ? null : r.title || r.icon);
        }),
        p.settingTabs ? el("button", { type: "button", class: "btn btn-small", "data-settings": p.id, onclick: () => openSettings(p.id) }, "设置") : null,
      ];
      rows.push(el("div", { class: "obs-card", "data-running": p.id },
        el("div", { class: "obs-card-head" }, el("strong", {}, p.name || p.id)),
        p.error ? el("p", { class: "small", style: "color:var(--err)" }, "加载失败：" + p.error) : null,
        el("div", { class: "obs-row" }, ...items)));
    }
    runBox.replaceChildren(...(rows.length ? rows : [el("p", { class: "muted small" }, "没有正在运行的插件。启用并信任插件后会在这里列出它的命令。")]));
  }

  async function runCmd(action, id, at) {
    try {
      // A command works on the saved note: what the plugin reads from the vault is what the user sees.
      if (ctx.state.dirty && ctx.save) await ctx.save();
      await sendCmd("sync-doc", doc());
      const r = await sendCmd(action, { id, at });
      if (action === "exec-command" && r && r.ran === false) {
        const c = st.registry.flatMap((p) => p.commands).find((x) => x.id === id);
        log(`「${(c && c.name) || id}」现在不能运行`);
      }
    } catch (err) { toast(err.message, "error"); }
  }

  // The commands whose own checks say they can run on the open note now.
  async function availableCommands() {
    await sendCmd("sync-doc", doc());
    return new Set(await sendCmd("check-commands", {}));
  }

  async function openSettings(id) {
    try { await sendCmd("open-settings", { id }); } catch (err) { toast(err.message, "error"); }
  }

  function setOverlay(open) {
    const was = frame.classList.contains("open");
    frame.classList.toggle("open", !!open);
    if (open && !was) { frame.focus(); if (frame.contentWindow) frame.contentWindow.focus(); }
    if (!open && was && ctx.state.editor) ctx.state.editor.focus();
  }

  function renderStatus(items) {
    statusLine.replaceChildren(...(items || []).filter((i) => !i.hidden && i.text).map((i) => el("span", {
      class: "obs-status-item clickable", "data-status": i.id, "data-plugin": i.pluginId, title: i.title || i.text,
      onclick: () => sendCmd("click-status", { id: i.id }).catch(() => {}),
    }, i.text)));
  }

  // A notice stays for its time (5 s, or until hidden when the plugin gives 0); a click closes it.
  function showNotice(d) {
    let n = notices.get(d.id);
    if (!n) {
      if (d.update) return;
      const node = el("div", { class: "obs-notice", "data-notice": d.id, onclick: () => hideNotice(d.id) });
      n = { node, timer: null };
      notices.set(d.id, n);
      noticeBox.append(node);
      const ms = d.timeout === 0 ? 0 : Number(d.timeout) > 0 ? Number(d.timeout) : 5000;
      if (ms) n.timer = setTimeout(() => hideNotice(d.id), ms);
    }
    n.node.textContent = d.message;
    log(d.message);
  }
  function hideNotice(id) {
    const n = notices.get(id);
    if (!n) return;
    clearTimeout(n.timer);
    n.node.remove();
    notices.delete(id);
  }

  // A plugin wrote the vault: the tree follows, and so does the open note unless it has unsaved edits.
  async function vaultWritten(d) {
    if (ctx.onVaultChanged) await ctx.onVaultChanged();
    const s = ctx.state;
    if (s.kind !== "file" || !s.editor || (d.path !== s.path && d.oldPath !== s.path)) return;
    if (d.oldPath === s.path && ctx.openPath) { ctx.openPath(d.path, "file"); return; }
    if (s.dirty) { log("插件修改了已打开的笔记；编辑器里有未保存的修改，未重新载入"); return; }
    try {
      const r = await api("GET", "/api/article/vault/file?path=" + encodeURIComponent(s.path));
      if (r.content !== s.editor.state.doc.toString()) {
        s.editor.dispatch({ changes: { from: 0, to: s.editor.state.doc.length, insert: r.content } });
        s.dirty = false;
      }
    } catch (err) { log(err.message); }
  }

  function setEditorValue(value) {
    const ed = ctx.state.editor;
    if (!ed) return;
    ed.dispatch({ changes: { from: 0, to: ed.state.doc.length, insert: String(value) } });
  }

  const EVENTS = {
    "host-ready": () => onHostReady(),
    registry: (d) => {
      const had = st.registry.length > 0;
      st.registry = d.plugins || [];
      if (had !== st.registry.length > 0) applyExtensions();
      renderRegistry();
      registerObsidianCommands(st.registry.flatMap((p) => p.commands.map((c) => ({ id: c.id, name: c.name, hotkey: hotkeyText(c.hotkeys), callback: () => runCmd("exec-command", c.id) }))), availableCommands);
    },
    notice: (d) => showNotice(d),
    "notice-hide": (d) => hideNotice(d.id),
    "status-bar": (d) => renderStatus(d.items),
    "vault-written": (d) => vaultWritten(d),
    "editor-set-value": (d) => setEditorValue(d.value),
    "open-file": (d) => ctx.openPath && ctx.openPath(d.path, /\.canvas$/i.test(d.path) ? "canvas" : "file"),
    "copy-text": (d) => copyText(d.text),
    "copy-html": (d) => copyText(d.html),
    "open-url": (d) => openURL(d.url).catch((err) => toast(err.message, "error")),
    // Told once per distinct error by the frame.
    "plugin-error": (d) => {
      log(`「${d.name || d.pluginId}」出错（${d.where}）：${d.message}`);
      reportClientError({ category: "plugin_error", severity: "error", route: "writing-plugin:" + (d.pluginId || ""), location: d.where || "", message: d.message || "", stack: d.stack || "" });
    },
    "ui-state": (d) => setOverlay(d.overlay),
  };

  function onMessage(ev) {
    if (ev.origin !== location.origin || ev.source !== frame.contentWindow) return;
    const m = ev.data || {};
    if (m.kind === "obs-rpc") onRpc(m);
    else if (m.kind === "obs-cmd-reply") {
      const w = st.calls.get(m.callId);
      if (!w) return;
      st.calls.delete(m.callId);
      clearTimeout(w.timer);
      if (m.ok) w.resolve(m.result); else w.reject(new Error(m.error || "命令失败"));
    } else if (m.kind === "obs-event" && EVENTS[m.event]) EVENTS[m.event](m.data || {});
  }
  window.addEventListener("message", onMessage);
  // The frame follows the page's theme.
  const themeWatch = new MutationObserver(() => {
    if (st.ready) sendCmd("sync-theme", { theme: document.documentElement.dataset.theme || "light" }).catch(() => {});
  });
  themeWatch.observe(document.documentElement, { attributes: true, attributeFilter: ["data-theme"] });
  renderRegistry();

  // The article view tells the frame what the user does: saves, new notes, deletions, renames
  // (type "modify", "create", "delete", "rename") and the note it opens.
  function vaultChanged(type, path, oldPath) {
    if (st.ready) sendCmd("vault-event", { type, path, oldPath }).catch(() => {});
  }
  function noteOpened() {
    clearTimeout(typingTimer);
    typingTimer = null;
    applyExtensions();
    if (st.ready) sendCmd("sync-doc", doc()).catch(() => {});
  }

  return {
    button,
    statusLine,
    vaultChanged,
    noteOpened,
    destroy() {
      st.alive = false;
      window.removeEventListener("message", onMessage);
      document.removeEventListener("keydown", onHotkey, true);
      themeWatch.disconnect();
      clearInterval(extTimer);
      clearTimeout(typingTimer);
      for (const id of [...notices.keys()]) hideNotice(id);
      frame.remove();
      noticeBox.remove();
      for (const n of document.querySelectorAll(".obs-editor-suggest")) n.remove();
      delete window.__VELMORA_CM6_BRIDGE__.view;
      delete window.__VELMORA_CM6_BRIDGE__.setExtensions;
      registerObsidianCommands([]);
      for (const w of st.calls.values()) clearTimeout(w.timer);
      drawer.remove();
    },
  };
}
