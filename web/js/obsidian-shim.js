// The imitation of the desktop writing application that community writing plugins run against
// inside the article editor's host frame. Plugins get an `app` with a vault whose adapter is the
// active article vault, a workspace that knows the open note, and a `require` that serves the
// "obsidian" module, the editor's own CodeMirror modules and bridges of a few Node.js modules.
// Nothing here talks to the back end itself: every service call goes to the editor page through
// `rpc(action, payload)`, which makes the guarded route call.
export const SHIM_READY = true;

const b64ToBytes = (b64) => Uint8Array.from(atob(b64 || ""), (c) => c.charCodeAt(0));
function bytesToB64(bytes) {
  let s = "";
  const u = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  for (let i = 0; i < u.length; i += 0x8000) s += String.fromCharCode.apply(null, u.subarray(i, i + 0x8000));
  return btoa(s);
}
const utf8 = new TextDecoder();

export function normalizePath(p) {
  return String(p || "").replace(/\\/g, "/").replace(/\/+/g, "/").replace(/^\/|\/$/g, "") || "/";
}

class Events {
  constructor() { this._ev = new Map(); }
  on(name, cb, ctx) { const ref = { name, cb, ctx, owner: this }; if (!this._ev.has(name)) this._ev.set(name, []); this._ev.get(name).push(ref); return ref; }
  off(name, cb) { const l = this._ev.get(name); if (l) this._ev.set(name, l.filter((r) => r.cb !== cb)); }
  offref(ref) { const l = ref && this._ev.get(ref.name); if (l) this._ev.set(ref.name, l.filter((r) => r !== ref)); }
  trigger(name, ...args) { for (const r of this._ev.get(name) || []) { try { r.cb.apply(r.ctx, args); } catch (e) { console.error(e); } } }
}

class Component {
  constructor() { this._cleanups = []; this._children = []; this._loaded = false; }
  load() { if (this._loaded) return; this._loaded = true; this.onload && this.onload(); }
  unload() {
    if (!this._loaded) return;
    this._loaded = false;
    for (const c of this._children.splice(0)) c.unload();
    for (const f of this._cleanups.splice(0).reverse()) { try { f(); } catch (e) { console.error(e); } }
    this.onunload && this.onunload();
  }
  onload() {}
  onunload() {}
  addChild(c) { this._children.push(c); if (this._loaded) c.load(); return c; }
  removeChild(c) { this._children = this._children.filter((x) => x !== c); c.unload(); return c; }
  register(fn) { this._cleanups.push(fn); }
  registerEvent(ref) { this.register(() => ref && ref.owner && ref.owner.offref(ref)); }
  registerDomEvent(target, type, cb, opts) { target.addEventListener(type, cb, opts); this.register(() => target.removeEventListener(type, cb, opts)); }
  registerInterval(id) { this.register(() => clearInterval(id)); return id; }
}

class TAbstractFile {
  constructor(vault, path) { this.vault = vault; this.path = path; this.name = path.split("/").pop(); this.parent = null; }
}
class TFile extends TAbstractFile {
  constructor(vault, entry) {
    super(vault, entry.path);
    this.basename = entry.basename;
    this.extension = entry.extension || "";
    this.stat = { mtime: entry.mtime, ctime: entry.ctime, size: entry.size };
  }
}
class TFolder extends TAbstractFile {
  constructor(vault, path) { super(vault, path); this.children = []; }
  isRoot() { return this.path === "/"; }
}

class DataAdapter {
  constructor(rt, pluginId) { this.rt = rt; this.pluginId = pluginId; }
  getName() { return this.rt.vaultName || "vault"; }
  getBasePath() { return this.rt.vaultRoot || ""; }
  getFullPath(p) { return (this.rt.vaultRoot || "") + "/" + normalizePath(p); }
  async read(p) { return (await this.rt.rpc("vault.read", { path: normalizePath(p) })).text; }
  async readBinary(p) { return b64ToBytes((await this.rt.rpc("vault.read", { path: normalizePath(p), binary: true })).base64).buffer; }
  async write(p, text) { await this.rt.rpc("vault.write", { path: normalizePath(p), text: String(text) }); await this.rt.refreshVault(); }
  async writeBinary(p, data) { await this.rt.rpc("vault.write", { path: normalizePath(p), base64: bytesToB64(data) }); await this.rt.refreshVault(); }
  async append(p, text) { let cur = ""; try { cur = await this.read(p); } catch { /* new file */ } await this.write(p, cur + text); }
  async mkdir(p) { await this.rt.rpc("vault.write", { path: normalizePath(p), mkdir: true }); await this.rt.refreshVault(); }
  async remove(p) { await this.rt.rpc("vault.delete", { path: normalizePath(p) }); await this.rt.refreshVault(); }
  async rmdir(p) { return this.remove(p); }
  async exists(p) { const n = normalizePath(p); return this.rt.files.some((f) => f.path === n); }
  async stat(p) {
    const f = this.rt.files.find((x) => x.path === normalizePath(p));
    return f ? { type: f.isDir ? "folder" : "file", mtime: f.mtime, ctime: f.ctime, size: f.size } : null;
  }
  async list(p) {
    const n = normalizePath(p), pre = n === "/" ? "" : n + "/";
    const inside = this.rt.files.filter((f) => f.path.startsWith(pre) && !f.path.slice(pre.length).includes("/"));
    return { files: inside.filter((f) => !f.isDir).map((f) => f.path), folders: inside.filter((f) => f.isDir).map((f) => f.path) };
  }
}
class FileSystemAdapter extends DataAdapter {}

class Vault extends Events {
  constructor(rt, pluginId) { super(); this.rt = rt; this.adapter = new FileSystemAdapter(rt, pluginId); this.configDir = ".obsidian"; }
  getName() { return this.adapter.getName(); }
  getFiles() { return this.rt.files.filter((f) => !f.isDir).map((f) => new TFile(this, f)); }
  getMarkdownFiles() { return this.getFiles().filter((f) => f.extension === "md"); }
  getAllLoadedFiles() { return this.rt.files.map((f) => (f.isDir ? new TFolder(this, f.path) : new TFile(this, f))); }
  getAbstractFileByPath(p) {
    const f = this.rt.files.find((x) => x.path === normalizePath(p));
    return f ? (f.isDir ? new TFolder(this, f.path) : new TFile(this, f)) : null;
  }
  getFileByPath(p) { const f = this.getAbstractFileByPath(p); return f instanceof TFile ? f : null; }
  getRoot() { return new TFolder(this, "/"); }
  read(file) { return this.adapter.read(file.path); }
  cachedRead(file) { return this.adapter.read(file.path); }
  readBinary(file) { return this.adapter.readBinary(file.path); }
  async modify(file, text) { await this.adapter.write(file.path, text); this.trigger("modify", file); }
  async modifyBinary(file, data) { await this.adapter.writeBinary(file.path, data); this.trigger("modify", file); }
  async create(p, text) { await this.adapter.write(p, text); const f = this.getAbstractFileByPath(p); this.trigger("create", f); return f; }
  async createBinary(p, data) { await this.adapter.writeBinary(p, data); return this.getAbstractFileByPath(p); }
  async createFolder(p) { await this.adapter.mkdir(p); return this.getAbstractFileByPath(p); }
  async append(file, text) { await this.adapter.append(file.path, text); }
  async process(file, fn) { const next = fn(await this.read(file)); await this.modify(file, next); return next; }
  async delete(file) { await this.adapter.remove(file.path); this.trigger("delete", file); }
  async trash(file) { return this.delete(file); }
}

// The open note of the editor as the plugin's active editor.
class Editor {
  constructor(rt) { this.rt = rt; }
  getValue() { return this.rt.doc.content || ""; }
  setValue(v) { this.rt.doc.content = String(v); this.rt.emit("editor-set-value", { value: this.rt.doc.content }); }
  getSelection() { const d = this.rt.doc; return (d.content || "").slice(d.selectionFrom || 0, d.selectionTo || 0); }
  replaceSelection(text) {
    const d = this.rt.doc, c = d.content || "", from = d.selectionFrom || 0, to = d.selectionTo || from;
    this.setValue(c.slice(0, from) + text + c.slice(to));
  }
  getCursor() { return { line: 0, ch: this.rt.doc.selectionFrom || 0 }; }
  lineCount() { return (this.rt.doc.content || "").split("\n").length; }
  getLine(n) { return (this.rt.doc.content || "").split("\n")[n] || ""; }
  focus() {}
}

class MarkdownView extends Component {
  constructor(rt, app) { super(); this.app = app; this.editor = new Editor(rt); this.file = app.workspace.getActiveFile(); }
  getViewType() { return "markdown"; }
  getViewData() { return this.editor.getValue(); }
}

class Workspace extends Events {
  constructor(rt, app) { super(); this.rt = rt; this.app = app; this.layoutReady = true; }
  getActiveFile() { const p = this.rt.doc.path; return p ? this.app.vault.getFileByPath(p) : null; }
  getActiveViewOfType(type) { return this.rt.doc.path && (type === MarkdownView || !type) ? new MarkdownView(this.rt, this.app) : null; }
  get activeEditor() { return this.rt.doc.path ? { editor: new Editor(this.rt), file: this.getActiveFile() } : null; }
  onLayoutReady(cb) { setTimeout(cb, 0); }
  openLinkText(link) { this.rt.emit("open-file", { path: link }); return Promise.resolve(); }
  getLeaf() { return { openFile: async (f) => this.rt.emit("open-file", { path: f.path }), setViewState: async () => {} }; }
  getLeavesOfType() { return []; }
  updateOptions() {}
}

class Notice {
  constructor(rt, message, timeout) { this.rt = rt; this.message = String(message instanceof Node ? message.textContent : message); rt.emit("notice", { message: this.message, timeout }); }
  setMessage(m) { this.message = String(m); this.rt.emit("notice", { message: this.message }); return this; }
  hide() {}
}

class Modal extends Component {
  constructor(app) {
    super();
    this.app = app;
    this.containerEl = document.createElement("div");
    this.containerEl.className = "obs-modal";
    this.modalEl = document.createElement("div");
    this.modalEl.className = "obs-modal-box";
    this.titleEl = document.createElement("h3");
    this.contentEl = document.createElement("div");
    this.modalEl.append(this.titleEl, this.contentEl);
    this.containerEl.append(this.modalEl);
    this.containerEl.addEventListener("click", (e) => { if (e.target === this.containerEl) this.close(); });
  }
  open() { document.body.append(this.containerEl); this.rt && this.rt.emit("ui-state", { modal: true }); this.onOpen && this.onOpen(); }
  close() { this.containerEl.remove(); this.onClose && this.onClose(); }
  setTitle(t) { this.titleEl.textContent = t; return this; }
  setContent(c) { if (typeof c === "string") this.contentEl.textContent = c; else this.contentEl.replaceChildren(c); return this; }
}

class Setting {
  constructor(containerEl) {
    this.settingEl = document.createElement("div");
    this.settingEl.className = "obs-setting";
    this.infoEl = document.createElement("div");
    this.nameEl = document.createElement("div");
    this.nameEl.className = "obs-setting-name";
    this.descEl = document.createElement("div");
    this.descEl.className = "muted small";
    this.controlEl = document.createElement("div");
    this.infoEl.append(this.nameEl, this.descEl);
    this.settingEl.append(this.infoEl, this.controlEl);
    containerEl.append(this.settingEl);
  }
  setName(n) { this.nameEl.textContent = n; return this; }
  setDesc(d) { if (typeof d === "string") this.descEl.textContent = d; else this.descEl.replaceChildren(d); return this; }
  setHeading() { this.nameEl.style.fontWeight = "600"; return this; }
  setClass(c) { this.settingEl.classList.add(c); return this; }
  setDisabled() { return this; }
  control(tag, type, cb, read) {
    const input = document.createElement(tag);
    if (type) input.type = type;
    input.className = tag === "button" ? "btn btn-small" : "input";
    this.controlEl.append(input);
    const c = {
      inputEl: input, buttonEl: input, selectEl: input, toggleEl: input,
      setValue(v) { if (type === "checkbox") input.checked = !!v; else input.value = v ?? ""; return c; },
      getValue() { return type === "checkbox" ? input.checked : input.value; },
      setPlaceholder(p) { input.placeholder = p; return c; },
      setButtonText(t) { input.textContent = t; return c; },
      setCta() { input.classList.add("btn-primary"); return c; },
      setWarning() { return c; },
      setTooltip(t) { input.title = t; return c; },
      setDisabled(d) { input.disabled = !!d; return c; },
      setLimits() { return c; }, setDynamicTooltip() { return c; },
      addOption(v, label) { const o = document.createElement("option"); o.value = v; o.textContent = label; input.append(o); return c; },
      addOptions(m) { for (const [v, l] of Object.entries(m || {})) c.addOption(v, l); return c; },
      onChange(fn) { input.addEventListener(type === "checkbox" || tag === "select" ? "change" : "input", () => fn(c.getValue())); return c; },
      onClick(fn) { input.addEventListener("click", fn); return c; },
    };
    if (cb) cb(c);
    return this;
  }
  addText(cb) { return this.control("input", "text", cb); }
  addTextArea(cb) { return this.control("textarea", null, cb); }
  addToggle(cb) { return this.control("input", "checkbox", cb); }
  addButton(cb) { return this.control("button", null, cb); }
  addExtraButton(cb) { return this.control("button", null, cb); }
  addDropdown(cb) { return this.control("select", null, cb); }
  addSlider(cb) { return this.control("input", "range", cb); }
}

class PluginSettingTab {
  constructor(app, plugin) { this.app = app; this.plugin = plugin; this.containerEl = document.createElement("div"); this.containerEl.className = "obs-settings"; }
  display() {}
  hide() {}
}

// Node's path module in its POSIX form.
const posixPath = {
  sep: "/", delimiter: ":",
  normalize: (p) => {
    const abs = String(p).startsWith("/"), out = [];
    for (const part of String(p).split("/")) { if (!part || part === ".") continue; if (part === "..") { if (out.length && out[out.length - 1] !== "..") out.pop(); else if (!abs) out.push(".."); } else out.push(part); }
    return (abs ? "/" : "") + out.join("/") || (abs ? "/" : ".");
  },
  join: (...a) => posixPath.normalize(a.filter(Boolean).join("/")),
  resolve: (...a) => { let r = ""; for (const p of a) r = String(p).startsWith("/") ? p : r + "/" + p; return posixPath.normalize(r.startsWith("/") ? r : "/" + r); },
  basename: (p, ext) => { let b = String(p).replace(/\/+$/, "").split("/").pop(); if (ext && b.endsWith(ext)) b = b.slice(0, -ext.length); return b; },
  dirname: (p) => { const s = String(p).replace(/\/+$/, ""), i = s.lastIndexOf("/"); return i < 0 ? "." : i === 0 ? "/" : s.slice(0, i); },
  extname: (p) => { const b = posixPath.basename(p), i = b.lastIndexOf("."); return i <= 0 ? "" : b.slice(i); },
  isAbsolute: (p) => String(p).startsWith("/"),
  relative: (from, to) => {
    const f = posixPath.resolve(from).split("/").filter(Boolean), t = posixPath.resolve(to).split("/").filter(Boolean);
    let i = 0; while (i < f.length && i < t.length && f[i] === t[i]) i++;
    return [...f.slice(i).map(() => ".."), ...t.slice(i)].join("/");
  },
};
posixPath.posix = posixPath;

// One runtime per host frame: the state the editor sends and the plugins loaded into it.
export function createRuntime({ rpc, emit, cm6 }) {
  const rt = {
    rpc, emit, env: {}, files: [], vaultRoot: "", vaultName: "", doc: {}, theme: "light",
    plugins: new Map(), // id -> {plugin, commands, ribbons, tabs, error, style}
  };
  rt.refreshVault = async () => {
    try { const r = await rpc("vault.list", {}); rt.setVault(r); } catch { /* keep the last listing */ }
  };
  rt.setVault = (r) => { rt.files = (r && r.files) || []; rt.vaultRoot = (r && r.rootDir) || ""; rt.vaultName = (r && r.name) || ""; };

  function nodeModules(pluginId, trusted) {
    const fsCall = (op, path, extra = {}) => rpc("desktop.fs", { pluginId, req: { op, path, ...extra } });
    const bridge = cm6 && cm6.fs;
    const syncCall = (op, path, extra) => {
      if (!bridge) throw new Error("同步文件接口不可用");
      return bridge.call(pluginId, { op, path, ...extra });
    };
    const promises = {
      readFile: async (p, enc) => { const r = await fsCall("readFile", p); const bytes = b64ToBytes(r.base64); return enc ? utf8.decode(bytes) : bytes; },
      writeFile: async (p, data) => { await fsCall("writeFile", p, typeof data === "string" ? { dataText: data } : { dataBase64: bytesToB64(data) }); },
      readdir: async (p) => (await fsCall("readdir", p)).entries.map((e) => e.name),
      stat: async (p) => { const s = await fsCall("stat", p); return { ...s, isFile: () => s.isFile, isDirectory: () => s.isDir, mtimeMs: s.mtime }; },
      access: async (p) => { const r = await fsCall("access", p); if (!r.exists) throw Object.assign(new Error("ENOENT: " + p), { code: "ENOENT" }); },
      mkdir: async (p, o) => { await fsCall("mkdir", p, { recursive: !!(o && o.recursive) }); },
      rm: async (p, o) => { await fsCall("rm", p, { recursive: !!(o && o.recursive), force: !!(o && o.force) }); },
      unlink: async (p) => { await fsCall("rm", p); },
      copyFile: async (a, b) => { await fsCall("copyFile", a, { destPath: b }); },
      mkdtemp: async (p) => (await fsCall("mkdtemp", p)).path,
      realpath: async (p) => (await fsCall("realpath", p)).path,
    };
    const fsMod = {
      promises,
      existsSync: (p) => !!(bridge && bridge.exists(pluginId, p)),
      statSync: (p) => { const s = bridge && bridge.stat(pluginId, p); if (!s) throw Object.assign(new Error("ENOENT: " + p), { code: "ENOENT" }); return { ...s, isFile: () => s.isFile, isDirectory: () => s.isDir, mtimeMs: s.mtime }; },
      readFileSync: (p, enc) => { const r = syncCall("readFile", p); const bytes = b64ToBytes(r.base64); return enc ? utf8.decode(bytes) : bytes; },
      writeFileSync: (p, data) => { syncCall("writeFile", p, typeof data === "string" ? { dataText: data } : { dataBase64: bytesToB64(data) }); },
      readdirSync: (p) => syncCall("readdir", p).entries.map((e) => e.name),
      mkdirSync: (p, o) => { syncCall("mkdir", p, { recursive: !!(o && o.recursive) }); },
      readFile: (p, enc, cb) => { if (typeof enc === "function") { cb = enc; enc = null; } promises.readFile(p, enc).then((d) => cb(null, d), cb); },
      writeFile: (p, d, cb) => { promises.writeFile(p, d).then(() => cb && cb(null), cb); },
    };
    const knownExe = (name) => (rt.env.knownExecutables && rt.env.knownExecutables[name]) || name;
    const spawnCall = async (file, args, opts = {}) => {
      const env = { ...(opts.env || {}) };
      delete env.PATH;
      return rpc("desktop.spawn", { pluginId, req: { executable: knownExe(file), args: args || [], cwd: opts.cwd || "", env, timeoutMs: opts.timeout || 240000 } });
    };
    const childProcess = {
      execFile: (file, args, opts, cb) => {
        if (typeof args === "function") { cb = args; args = []; opts = {}; } else if (typeof opts === "function") { cb = opts; opts = {}; }
        spawnCall(file, args, opts).then((r) => {
          const err = r.exitCode !== 0 ? Object.assign(new Error(r.error || r.stderr || "exit " + r.exitCode), { code: r.exitCode }) : null;
          cb && cb(err, r.stdout, r.stderr);
        }, (e) => cb && cb(e, "", ""));
        return { on() {}, kill() {} };
      },
      // No shell here: the command line is split at blanks into a program and its arguments.
      exec: (cmd, opts, cb) => { const parts = String(cmd).trim().split(/\s+/); return childProcess.execFile(parts[0], parts.slice(1), opts, cb); },
    };
    const electron = {
      clipboard: { writeText: (t) => emit("copy-text", { text: String(t) }), writeHTML: (h) => emit("copy-html", { html: String(h) }), readText: () => "" },
      shell: { openExternal: async (url) => emit("open-url", { url: String(url) }) },
    };
    const os = { platform: () => "linux", homedir: () => rt.env.homeDir || "", tmpdir: () => rt.env.tmpDir || "/tmp", EOL: "\n", type: () => "Linux" };
    const mods = { path: posixPath, os, electron };
    if (trusted) Object.assign(mods, { fs: fsMod, "fs/promises": promises, child_process: childProcess });
    return mods;
  }

  function obsidianModule(pluginId, app) {
    const requestUrl = async (param) => {
      const p = typeof param === "string" ? { url: param } : (param || {});
      const req = { url: p.url, method: p.method || "GET", contentType: p.contentType || "", headers: p.headers || {} };
      if (typeof p.body === "string") req.bodyText = p.body;
      else if (p.body) req.bodyBase64 = bytesToB64(p.body);
      const r = await rpc("requestUrl", { pluginId, request: req });
      const bytes = b64ToBytes(r.bodyBase64);
      const text = utf8.decode(bytes);
      const res = {
        status: r.status, headers: r.headers || {}, arrayBuffer: bytes.buffer, text,
        get json() { return JSON.parse(text); },
      };
      if (r.status >= 400 && p.throw !== false) throw Object.assign(new Error(`Request failed, status ${r.status}`), { status: r.status, headers: r.headers });
      return res;
    };
    const notice = function (message, timeout) { return new Notice(rt, message, timeout); };
    return {
      Plugin: app.PluginBase, PluginSettingTab, Setting, Modal, Component, Events, TFile, TFolder, TAbstractFile,
      MarkdownView, FileSystemAdapter, Notice: notice, requestUrl,
      request: async (p) => (await requestUrl(p)).text,
      normalizePath, Platform: { isDesktop: true, isDesktopApp: true, isMobile: false, isMobileApp: false, isMacOS: false, isWin: false, isLinux: true },
      addIcon() {}, setIcon() {}, setTooltip() {},
      debounce: (fn, ms = 0) => { let t; return (...a) => { clearTimeout(t); t = setTimeout(() => fn(...a), ms); }; },
      apiVersion: "1.5.0",
      moment: globalThis.moment,
      htmlToMarkdown: (h) => String(h).replace(/<[^>]+>/g, ""),
      MarkdownRenderer: { render: async (_app, md, el) => { el.textContent = md; } },
    };
  }

  function makeApp(pluginId, entry) {
    const app = { vault: null, workspace: null, metadataCache: new Events(), plugins: { plugins: {}, enabledPlugins: new Set() } };
    app.vault = new Vault(rt, pluginId);
    app.workspace = new Workspace(rt, app);
    app.metadataCache.getFileCache = () => null;
    app.fileManager = { processFrontMatter: async () => {}, generateMarkdownLink: (f) => `[[${f.basename}]]` };
    app.secretStorage = {
      getSecret: async (key) => (await rpc("secret.get", { key })).value || "",
      setSecret: async (key, value) => { await rpc("secret.set", { key, value }); },
      listSecrets: async () => (await rpc("secret.get", { key: "" })).keys || [],
    };
    class PluginBase extends Component {
      constructor(a, manifest) { super(); this.app = a; this.manifest = manifest; }
      addCommand(cmd) { const full = { ...cmd, id: `${pluginId}:${cmd.id}`, name: cmd.name }; entry.commands.push(full); report(); return full; }
      removeCommand(id) { entry.commands = entry.commands.filter((c) => c.id !== `${pluginId}:${id}`); report(); }
      addRibbonIcon(iconName, title, cb) {
        const id = `${pluginId}:ribbon-${entry.ribbons.length}`;
        entry.ribbons.push({ id, icon: iconName, title, cb });
        report();
        const elm = document.createElement("div");
        elm.setAttribute("aria-label", title);
        return elm;
      }
      addSettingTab(tab) { entry.tabs.push(tab); report(); }
      addStatusBarItem() { const d = document.createElement("div"); d.setText = (t) => { d.textContent = t; }; return d; }
      registerEditorExtension(ext) {
        entry.editorExtensions.push(ext);
        if (cm6 && cm6.setExtensions) cm6.setExtensions(pluginId, entry.editorExtensions);
      }
      registerMarkdownPostProcessor() {}
      registerMarkdownCodeBlockProcessor() {}
      registerView() {}
      registerExtensions() {}
      registerObsidianProtocolHandler() {}
      async loadData() { const r = await rpc("plugin.readData", { id: pluginId }); return r.data ?? null; }
      async saveData(data) { await rpc("plugin.writeData", { id: pluginId, data: data ?? null }); }
    }
    app.PluginBase = PluginBase;
    return app;
  }

  function report() {
    const list = [...rt.plugins.entries()].map(([id, e]) => ({
      id, name: e.name, error: e.error || "",
      commands: e.commands.map((c) => ({ id: c.id, name: c.name })),
      ribbons: e.ribbons.map((r) => ({ id: r.id, icon: r.icon, title: r.title })),
      settingTabs: e.tabs.length,
    }));
    emit("registry", { plugins: list });
  }

  rt.loadPlugin = async (bundle) => {
    const id = bundle.id;
    if (rt.plugins.has(id)) await rt.unloadPlugin(id);
    const entry = { name: (bundle.manifest && bundle.manifest.name) || id, commands: [], ribbons: [], tabs: [], editorExtensions: [], error: "", plugin: null, style: null };
    rt.plugins.set(id, entry);
    const app = makeApp(id, entry);
    const obs = obsidianModule(id, app);
    const node = nodeModules(id, !!bundle.trustedDesktop);
    const requireFn = (name) => {
      if (name === "obsidian") return obs;
      if (/^@codemirror\//.test(name) || /^@lezer\//.test(name) || name === "codemirror") {
        if (cm6 && cm6.modules) return cm6.modules;
        throw new Error("编辑器模块不可用：" + name);
      }
      const bare = String(name).replace(/^node:/, "");
      if (node[bare]) return node[bare];
      throw new Error(`模块「${name}」在写作插件环境中不可用`);
    };
    try {
      if (bundle.stylesCss) {
        entry.style = document.createElement("style");
        entry.style.dataset.plugin = id;
        entry.style.textContent = bundle.stylesCss;
        document.head.append(entry.style);
      }
      const module = { exports: {} };
      // eslint-disable-next-line no-new-func
      new Function("module", "exports", "require", bundle.mainJs)(module, module.exports, requireFn);
      const Cls = module.exports.default || module.exports;
      if (typeof Cls !== "function") throw new Error("插件未导出 Plugin 类");
      entry.plugin = new Cls(app, bundle.manifest);
      entry.plugin._loaded = true;
      await entry.plugin.onload();
    } catch (e) {
      entry.error = String((e && e.message) || e);
    }
    report();
    return { id, error: entry.error };
  };

  rt.unloadPlugin = async (id) => {
    const e = rt.plugins.get(id);
    if (!e) return;
    try { if (e.plugin) e.plugin.unload(); } catch (err) { console.error(err); }
    if (e.style) e.style.remove();
    if (e.editorExtensions.length && cm6 && cm6.setExtensions) cm6.setExtensions(id, []);
    rt.plugins.delete(id);
    report();
  };

  rt.execCommand = async (cmdId) => {
    for (const e of rt.plugins.values()) {
      const c = e.commands.find((x) => x.id === cmdId);
      if (!c) continue;
      if (c.callback) return c.callback();
      if (c.checkCallback) return c.checkCallback(false);
      if (c.editorCallback) { const app = e.plugin.app; return c.editorCallback(new Editor(rt), app.workspace.getActiveViewOfType(MarkdownView)); }
      if (c.editorCheckCallback) return c.editorCheckCallback(false, new Editor(rt), null);
      return undefined;
    }
    throw new Error("未找到命令：" + cmdId);
  };

  rt.triggerRibbon = async (rid) => {
    for (const e of rt.plugins.values()) {
      const r = e.ribbons.find((x) => x.id === rid);
      if (r) return r.cb(new MouseEvent("click"));
    }
    throw new Error("未找到按钮：" + rid);
  };

  rt.openSettings = async (id, container) => {
    const e = rt.plugins.get(id);
    if (!e || !e.tabs.length) throw new Error("该插件没有设置页");
    const tab = e.tabs[0];
    tab.containerEl.replaceChildren();
    tab.display();
    container.replaceChildren(tab.containerEl);
    return true;
  };

  return rt;
}
