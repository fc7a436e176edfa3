// The imitation of the desktop writing application that community writing plugins run against
// inside the article editor's host frame. All plugins of the frame share one `app`: a vault whose
// adapter is the active article vault, a workspace that follows the editor's open note, a
// metadata cache of the vault's notes and a file manager. Each plugin gets a `require` that
// serves the "obsidian" module, the editor's own CodeMirror modules, browser builds of the usual
// Node.js modules and bridges of the desktop ones. Nothing here talks to the back end itself:
// every service call goes to the editor page through `rpc(action, payload)`, which makes the
// guarded route call; the open note's editor is the editor page's own CodeMirror view.
import { installDomHelpers, makeIcons } from "./obsidian-dom.js";
import { makeUI, prepareFuzzySearch, prepareSimpleSearch, renderMatches } from "./obsidian-ui.js";
import { parseMetadata, allTags, resolveLink, frontMatterRange } from "./obsidian-meta.js";

export const SHIM_READY = true;

const b64ToBytes = (b64) => Uint8Array.from(atob(b64 || ""), (c) => c.charCodeAt(0));
function bytesToB64(bytes) {
  let s = "";
  const u = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes.buffer ? bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) : bytes);
  for (let i = 0; i < u.length; i += 0x8000) s += String.fromCharCode.apply(null, u.subarray(i, i + 0x8000));
  return btoa(s);
}
const utf8 = new TextDecoder();

export function normalizePath(p) {
  return String(p || "").replace(/\\/g, "/").replace(/\/+/g, "/").replace(/^\/|\/$/g, "") || "/";
}

// A CommonJS value of a bundled library namespace: its default where the package is CommonJS.
const cjs = (ns) => (ns && ns.default !== undefined ? ns.default : ns);

class Events {
  constructor() { this._ev = new Map(); }
  on(name, cb, ctx) { const ref = { name, cb, ctx, owner: this }; if (!this._ev.has(name)) this._ev.set(name, []); this._ev.get(name).push(ref); return ref; }
  off(name, cb) { const l = this._ev.get(name); if (l) this._ev.set(name, l.filter((r) => r.cb !== cb)); }
  offref(ref) { const l = ref && this._ev.get(ref.name); if (l) this._ev.set(ref.name, l.filter((r) => r !== ref)); }
  trigger(name, ...args) { for (const r of [...(this._ev.get(name) || [])]) this.tryTrigger(r, args); }
  tryTrigger(ref, args) { try { ref.cb.apply(ref.ctx, args); } catch (e) { console.error(e); } }
}

class Component {
  constructor() { this._cleanups = []; this._children = []; this._loaded = false; }
  load() { if (this._loaded) return undefined; this._loaded = true; for (const c of this._children) c.load(); return this.onload && this.onload(); }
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
  registerScopeEvent() {}
  registerInterval(id) { this.register(() => clearInterval(id)); return id; }
}

class TAbstractFile {
  constructor(vault, path) { this.vault = vault; this.parent = null; this._setPath(path); }
  _setPath(path) { this.path = path; this.name = path === "/" ? "" : path.split("/").pop(); }
}
class TFile extends TAbstractFile {
  constructor(vault, entry) { super(vault, entry.path); this._update(entry); }
  _setPath(path) {
    super._setPath(path);
    const i = this.name.lastIndexOf(".");
    this.basename = i > 0 ? this.name.slice(0, i) : this.name;
    this.extension = i > 0 ? this.name.slice(i + 1).toLowerCase() : "";
  }
  _update(entry) { this.stat = { mtime: entry.mtime, ctime: entry.ctime, size: entry.size }; }
}
class TFolder extends TAbstractFile {
  constructor(vault, path) { super(vault, path); this.children = []; }
  isRoot() { return this.path === "/"; }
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

// One runtime per host frame: the state the editor sends, the one app all plugins share, and the
// plugins loaded into it. loadLibs() gives the namespaces of /vendor/plugin-libs.js; they are
// fetched, and the vault's notes indexed, only when the first plugin loads.
export function createRuntime({ rpc, emit, cm6, loadLibs = async () => ({}) }) {
  installDomHelpers(window);
  let L = {}, yaml = null, moment, iconSet = makeIcons(null, document), ready = null;
  const icons = {
    getIcon: (...a) => iconSet.getIcon(...a), addIcon: (...a) => iconSet.addIcon(...a), removeIcon: (...a) => iconSet.removeIcon(...a),
    getIconIds: (...a) => iconSet.getIconIds(...a), setIcon: (...a) => iconSet.setIcon(...a),
  };
  const ensureReady = () => ready || (ready = (async () => {
    const libs = await loadLibs();
    L = Object.fromEntries(Object.entries(libs || {}).map(([k, v]) => [k, cjs(v)]));
    yaml = L.yaml || null;
    moment = L.moment || undefined;
    if (moment && !window.moment) window.moment = moment;
    const added = iconSet;
    iconSet = makeIcons((libs && libs.lucide) || null, document);
    for (const [id, body] of added.custom || []) iconSet.addIcon(id, body);
    patchStream();
    await rt.refreshVault();
    await metadataCache.rebuild();
  })());
  // The browser build of stream leaves out Readable.from, which Node has.
  function patchStream() {
    if (L.stream && L.stream.Readable) {
      const { Readable } = L.stream;
      Readable.from = (src, opts) => {
        const items = typeof src === "string" || src instanceof Uint8Array ? [src] : src;
        const it = items[Symbol.asyncIterator] ? items[Symbol.asyncIterator]() : items[Symbol.iterator]();
        let busy = false;
        return new Readable({
          objectMode: true, ...opts,
          read() {
            if (busy) return;
            busy = true;
            Promise.resolve(it.next()).then((r) => { busy = false; this.push(r.done ? null : r.value); }, (e) => this.destroy(e));
          },
        });
      };
    }
  }
  const ui = makeUI({ Component, icons, overlay: (n) => emit("ui-state", { overlay: n > 0 }) });
  const rt = {
    rpc, emit, env: {}, files: [], vaultRoot: "", vaultName: "", doc: {}, theme: "light",
    plugins: new Map(), // id -> {plugin, commands, ribbons, tabs, status, error, style}
  };

  // --- the vault: one file object per path, kept across listings -----------------------------
  const byPath = new Map();
  let root = null;
  rt.setVault = (r) => {
    rt.files = (r && r.files) || [];
    rt.vaultRoot = (r && r.rootDir) || "";
    rt.vaultName = (r && r.name) || "";
    const seen = new Set(["/"]);
    if (!root) { root = new TFolder(vault, "/"); byPath.set("/", root); }
    root.children = [];
    const entries = [...rt.files].sort((a, b) => a.path.split("/").length - b.path.split("/").length);
    for (const e of entries) {
      seen.add(e.path);
      let f = byPath.get(e.path);
      if (f && (f instanceof TFolder) !== !!e.isDir) f = null;
      if (!f) { f = e.isDir ? new TFolder(vault, e.path) : new TFile(vault, e); byPath.set(e.path, f); }
      else if (f instanceof TFile) f._update(e);
      if (f instanceof TFolder) f.children = [];
    }
    for (const p of [...byPath.keys()]) if (!seen.has(p)) byPath.delete(p);
    for (const e of entries) {
      const f = byPath.get(e.path), i = e.path.lastIndexOf("/");
      const parent = (i < 0 ? root : byPath.get(e.path.slice(0, i))) || root;
      f.parent = parent;
      parent.children.push(f);
    }
  };
  rt.refreshVault = async () => {
    try { rt.setVault(await rpc("vault.list", {})); } catch { /* keep the last listing */ }
  };
  const fileAt = (p) => byPath.get(normalizePath(p)) || null;

  class DataAdapter {
    getName() { return rt.vaultName || "vault"; }
    async read(p) { return (await rpc("vault.read", { path: normalizePath(p) })).text; }
    async readBinary(p) { const b = b64ToBytes((await rpc("vault.read", { path: normalizePath(p), binary: true })).base64); return b.buffer; }
    async write(p, text) { await this._put(p, { text: String(text) }); }
    async writeBinary(p, data) { await this._put(p, { base64: bytesToB64(data) }); }
    // Every write of a plugin is heard by all plugins, and the editor refreshes the note.
    async _put(p, body) {
      const path = normalizePath(p), had = fileAt(path);
      await rpc("vault.write", { path, ...body });
      await rt.refreshVault();
      const f = fileAt(path);
      if (f) await fileEvent(had ? "modify" : "create", f);
      emit("vault-written", { path });
    }
    async append(p, text) { let cur = ""; try { cur = await this.read(p); } catch { /* new file */ } await this.write(p, cur + text); }
    async process(p, fn) { const next = fn(await this.read(p)); await this.write(p, next); return next; }
    async mkdir(p) { await rpc("vault.write", { path: normalizePath(p), mkdir: true }); await rt.refreshVault(); const f = fileAt(p); if (f) await fileEvent("create", f); }
    async remove(p) {
      const f = fileAt(p);
      await rpc("vault.delete", { path: normalizePath(p) });
      await rt.refreshVault();
      if (f) await fileEvent("delete", f);
      emit("vault-written", { path: normalizePath(p) });
    }
    async rmdir(p) { return this.remove(p); }
    async trashSystem(p) { await this.remove(p); return true; }
    async trashLocal(p) { return this.remove(p); }
    async exists(p) { return !!fileAt(p) || normalizePath(p) === "/"; }
    async stat(p) {
      const f = rt.files.find((x) => x.path === normalizePath(p));
      return f ? { type: f.isDir ? "folder" : "file", mtime: f.mtime, ctime: f.ctime, size: f.size } : null;
    }
    async list(p) {
      const n = normalizePath(p), pre = n === "/" ? "" : n + "/";
      const inside = rt.files.filter((f) => f.path.startsWith(pre) && !f.path.slice(pre.length).includes("/"));
      return { files: inside.filter((f) => !f.isDir).map((f) => f.path), folders: inside.filter((f) => f.isDir).map((f) => f.path) };
    }
    async copy(a, b) { await this.writeBinary(b, await this.readBinary(a)); }
    // There is no rename route: the file is copied and the old one deleted.
    async rename(a, b) {
      const f = fileAt(a), from = normalizePath(a), to = normalizePath(b);
      if (fileAt(to)) throw new Error("Destination file already exists!");
      const data = await this.readBinary(from);
      await rpc("vault.write", { path: to, base64: bytesToB64(data) });
      await rpc("vault.delete", { path: from });
      if (f) { byPath.delete(from); f._setPath(to); byPath.set(to, f); }
      await rt.refreshVault();
      if (f) await fileEvent("rename", f, from);
      emit("vault-written", { path: to, oldPath: from });
    }
  }
  // The desktop adapter: the vault is the active article vault folder on this machine.
  class FileSystemAdapter extends DataAdapter {
    get basePath() { return rt.vaultRoot || ""; }
    getBasePath() { return this.basePath; }
    getFullPath(p) { const n = normalizePath(p); return n === "/" ? this.basePath : posixPath.join(this.basePath, n); }
    getFilePath(p) { return "file://" + encodeURI(this.getFullPath(p)); }
    getResourcePath(p) { return this.getFilePath(p); }
    static readLocalFile() { return Promise.reject(new Error("写作插件运行在网页中，无法直接读取本机文件：请使用插件的本地桌面权限")); }
    static mkdir() { return Promise.reject(new Error("写作插件运行在网页中，无法直接创建本机目录：请使用插件的本地桌面权限")); }
  }

  class Vault extends Events {
    constructor() { super(); this.adapter = new FileSystemAdapter(); this.configDir = ".obsidian"; }
    getName() { return this.adapter.getName(); }
    getRoot() { return root; }
    getFiles() { return [...byPath.values()].filter((f) => f instanceof TFile); }
    getMarkdownFiles() { return this.getFiles().filter((f) => f.extension === "md"); }
    getAllLoadedFiles() { return [...byPath.values()]; }
    getAllFolders(includeRoot) { return [...byPath.values()].filter((f) => f instanceof TFolder && (includeRoot || f !== root)); }
    getAbstractFileByPath(p) { return fileAt(p); }
    getFileByPath(p) { const f = fileAt(p); return f instanceof TFile ? f : null; }
    getFolderByPath(p) { const f = fileAt(p); return f instanceof TFolder ? f : null; }
    getResourcePath(f) { return this.adapter.getResourcePath(f.path); }
    getConfig(key) { return { useMarkdownLinks: false, newLinkFormat: "shortest", attachmentFolderPath: "/", newFileLocation: "root", showUnsupportedFiles: false }[key]; }
    read(file) { return this.adapter.read(file.path); }
    cachedRead(file) { return this.adapter.read(file.path); }
    readBinary(file) { return this.adapter.readBinary(file.path); }
    modify(file, text) { return this.adapter.write(file.path, text); }
    modifyBinary(file, data) { return this.adapter.writeBinary(file.path, data); }
    async create(p, text) {
      if (fileAt(p)) throw new Error("File already exists.");
      await this.adapter.write(p, text);
      return fileAt(p);
    }
    async createBinary(p, data) {
      if (fileAt(p)) throw new Error("File already exists.");
      await this.adapter.writeBinary(p, data);
      return fileAt(p);
    }
    async createFolder(p) { if (fileAt(p)) throw new Error("Folder already exists."); await this.adapter.mkdir(p); return fileAt(p); }
    async append(file, text) { await this.adapter.append(file.path, text); }
    async process(file, fn) { return this.adapter.process(file.path, fn); }
    async delete(file) { await this.adapter.remove(file.path); }
    async trash(file) { return this.delete(file); }
    async rename(file, newPath) { await this.adapter.rename(file.path, newPath); }
    async copy(file, newPath) { await this.adapter.copy(file.path, newPath); return fileAt(newPath); }
    static recurseChildren(folder, cb) { cb(folder); for (const c of folder.children || []) Vault.recurseChildren(c, cb); }
  }
  const vault = new Vault();

  // --- the metadata cache --------------------------------------------------------------------
  class MetadataCache extends Events {
    constructor() { super(); this.caches = new Map(); this.resolvedLinks = {}; this.unresolvedLinks = {}; this.resolved = false; }
    getFileCache(file) { return (file && this.caches.get(file.path)) || null; }
    getCache(path) { return this.caches.get(normalizePath(path)) || null; }
    getFirstLinkpathDest(linkpath, sourcePath) {
      const p = resolveLink(linkpath, sourcePath, vault.getFiles().map((f) => f.path));
      return p ? vault.getFileByPath(p) : null;
    }
    fileToLinktext(file, sourcePath, omitMdExtension = true) {
      const name = omitMdExtension && file.extension === "md" ? file.basename : file.name;
      const others = vault.getFiles().filter((f) => f !== file && f.name === file.name);
      if (!others.length) return name;
      return omitMdExtension && file.extension === "md" ? file.path.replace(/\.md$/, "") : file.path;
    }
    getBacklinksForFile(file) {
      const data = new Map();
      for (const [src, dests] of Object.entries(this.resolvedLinks)) if (dests[file.path]) data.set(src, (this.caches.get(src) || {}).links || []);
      return { data, keys: () => [...data.keys()], get: (k) => data.get(k) };
    }
    getTags() {
      const out = {};
      for (const c of this.caches.values()) for (const t of allTags(c) || []) out[t] = (out[t] || 0) + 1;
      return out;
    }
    getLinks() { const o = {}; for (const [p, c] of this.caches) o[p] = [...(c.links || []), ...(c.embeds || [])]; return o; }
    async _index(file) {
      if (!(file instanceof TFile) || file.extension !== "md") return null;
      let text = "";
      try { text = await vault.read(file); } catch { return null; }
      const cache = parseMetadata(text, yaml);
      this.caches.set(file.path, cache);
      this._links(file.path, cache);
      return { text, cache };
    }
    _links(path, cache) {
      const res = {}, unres = {}, paths = vault.getFiles().map((f) => f.path);
      for (const l of [...(cache.links || []), ...(cache.embeds || [])]) {
        const dest = resolveLink(l.link, path, paths);
        const bag = dest ? res : unres, key = dest || l.link.split("#")[0];
        if (key) bag[key] = (bag[key] || 0) + 1;
      }
      this.resolvedLinks[path] = res;
      this.unresolvedLinks[path] = unres;
    }
    async rebuild() {
      this.caches.clear(); this.resolvedLinks = {}; this.unresolvedLinks = {};
      const files = vault.getMarkdownFiles().filter((f) => (f.stat.size || 0) <= 2 * 1024 * 1024).slice(0, 5000);
      let next = 0;
      const worker = async () => { while (next < files.length) await this._index(files[next++]); };
      await Promise.all([worker(), worker(), worker(), worker()]);
      this.resolved = true;
      this.trigger("resolved");
    }
    // A note whose links point at a file that came or went is resolved again from its cache.
    _relink() { for (const [p, c] of this.caches) this._links(p, c); }
  }
  const metadataCache = new MetadataCache();

  // The vault and cache events of one change, in the application's order.
  async function fileEvent(type, file, oldPath) {
    if (type === "delete") {
      const prev = metadataCache.caches.get(file.path) || null;
      metadataCache.caches.delete(file.path);
      delete metadataCache.resolvedLinks[file.path];
      delete metadataCache.unresolvedLinks[file.path];
      vault.trigger("delete", file);
      metadataCache._relink();
      metadataCache.trigger("deleted", file, prev);
      metadataCache.trigger("resolved");
      return;
    }
    if (type === "rename") {
      const c = metadataCache.caches.get(oldPath);
      if (c) { metadataCache.caches.delete(oldPath); metadataCache.caches.set(file.path, c); }
      delete metadataCache.resolvedLinks[oldPath];
      delete metadataCache.unresolvedLinks[oldPath];
      vault.trigger("rename", file, oldPath);
      metadataCache._relink();
      metadataCache.trigger("resolved");
      return;
    }
    vault.trigger(type, file);
    if (type === "create") metadataCache._relink();
    const r = await metadataCache._index(file);
    if (r) { metadataCache.trigger("changed", file, r.text, r.cache); metadataCache.trigger("resolved"); }
  }

  // --- the open note's editor: the editor page's own CodeMirror view, in line/ch positions ----
  const CM = (cm6 && cm6.modules) || null;
  const PK = (CM && CM.packages) || null;
  const liveView = () => (cm6 && typeof cm6.view === "function" ? cm6.view() : null);
  class Editor {
    get cm() { return liveView(); }
    // Without the page's view (no note open in it), the editor works on the last sent note.
    _state() {
      const v = this.cm;
      if (v) return v.state;
      const d = rt.doc, text = d.content || "";
      const clamp = (n) => Math.max(0, Math.min(n || 0, text.length));
      return CM.EditorState.create({ doc: text, selection: CM.EditorSelection.range(clamp(d.selectionFrom), clamp(d.selectionTo)), extensions: hostFields.list });
    }
    _dispatch(change) {
      const v = this.cm;
      if (v) { v.dispatch(change); return; }
      const next = this._state().update(change).state;
      rt.doc.content = next.doc.toString();
      rt.doc.selectionFrom = next.selection.main.from;
      rt.doc.selectionTo = next.selection.main.to;
      emit("editor-set-value", { value: rt.doc.content });
    }
    posToOffset(pos) {
      const doc = this._state().doc;
      const n = Math.max(1, Math.min((pos && pos.line || 0) + 1, doc.lines)), line = doc.line(n);
      return Math.max(line.from, Math.min(line.from + (pos && pos.ch || 0), line.to));
    }
    offsetToPos(off) {
      const doc = this._state().doc, line = doc.lineAt(Math.max(0, Math.min(off, doc.length)));
      return { line: line.number - 1, ch: off - line.from };
    }
    getDoc() { return this; }
    refresh() {}
    getValue() { return this._state().doc.toString(); }
    setValue(v) { const s = this._state(); this._dispatch({ changes: { from: 0, to: s.doc.length, insert: String(v) } }); }
    getLine(n) { const doc = this._state().doc; return n >= 0 && n < doc.lines ? doc.line(n + 1).text : ""; }
    setLine(n, text) { const doc = this._state().doc; if (n < 0 || n >= doc.lines) return; const l = doc.line(n + 1); this._dispatch({ changes: { from: l.from, to: l.to, insert: String(text) } }); }
    lineCount() { return this._state().doc.lines; }
    lastLine() { return this._state().doc.lines - 1; }
    getRange(from, to) { return this._state().sliceDoc(this.posToOffset(from), this.posToOffset(to)); }
    getSelection() { const s = this._state(), m = s.selection.main; return s.sliceDoc(m.from, m.to); }
    somethingSelected() { return !this._state().selection.main.empty; }
    listSelections() { return this._state().selection.ranges.map((r) => ({ anchor: this.offsetToPos(r.anchor), head: this.offsetToPos(r.head) })); }
    getCursor(side = "head") {
      const m = this._state().selection.main;
      return this.offsetToPos(side === "from" ? m.from : side === "to" ? m.to : side === "anchor" ? m.anchor : m.head);
    }
    setCursor(pos, ch) { const p = typeof pos === "number" ? { line: pos, ch: ch || 0 } : pos; this.setSelection(p, p); }
    setSelection(anchor, head) {
      const a = this.posToOffset(anchor), h = head ? this.posToOffset(head) : a;
      this._dispatch({ selection: { anchor: a, head: h }, scrollIntoView: true });
    }
    setSelections(ranges, main) {
      const list = (ranges || []).map((r) => { const a = this.posToOffset(r.anchor); return CM.EditorSelection.range(a, r.head ? this.posToOffset(r.head) : a); });
      if (list.length) this._dispatch({ selection: CM.EditorSelection.create(list, main || 0) });
    }
    replaceSelection(text) {
      const s = this._state();
      this._dispatch(s.replaceSelection(String(text)));
    }
    replaceRange(text, from, to) {
      const a = this.posToOffset(from), b = to ? this.posToOffset(to) : a;
      this._dispatch({ changes: { from: Math.min(a, b), to: Math.max(a, b), insert: String(text) } });
    }
    transaction(tx) {
      const change = {};
      if (tx.changes) change.changes = tx.changes.map((c) => ({ from: this.posToOffset(c.from), to: c.to ? this.posToOffset(c.to) : this.posToOffset(c.from), insert: c.text || "" }));
      if (tx.selection) change.selection = { anchor: this.posToOffset(tx.selection.from), head: this.posToOffset(tx.selection.to || tx.selection.from) };
      if (tx.replaceSelection !== undefined) { this.replaceSelection(tx.replaceSelection); return; }
      this._dispatch(change);
    }
    wordAt(pos) {
      const s = this._state(), r = s.wordAt(this.posToOffset(pos));
      return r ? { from: this.offsetToPos(r.from), to: this.offsetToPos(r.to) } : null;
    }
    exec(cmd) { if (cmd === "goStart") this.setCursor(0, 0); else if (cmd === "goEnd") this.setCursor(this.offsetToPos(this._state().doc.length)); }
    focus() { const v = this.cm; if (v) v.focus(); }
    blur() { const v = this.cm; if (v) v.contentDOM.blur(); }
    hasFocus() { const v = this.cm; return !!(v && v.hasFocus); }
    getScrollInfo() { const v = this.cm; return v ? { top: v.scrollDOM.scrollTop, left: v.scrollDOM.scrollLeft } : { top: 0, left: 0 }; }
    scrollTo(x, y) { const v = this.cm; if (v) { if (x !== null && x !== undefined) v.scrollDOM.scrollLeft = x; if (y !== null && y !== undefined) v.scrollDOM.scrollTop = y; } }
    scrollIntoView(range) { const v = this.cm; if (v && range) v.dispatch({ effects: CM.EditorView.scrollIntoView(this.posToOffset(range.from)) }); }
    undo() { const v = this.cm; if (v && CM.undo) CM.undo(v); }
    redo() { const v = this.cm; if (v && CM.redo) CM.redo(v); }
    processLines(read, write) {
      const out = [];
      for (let i = 0; i < this.lineCount(); i++) { const r = read(i, this.getLine(i)); const w = write(i, this.getLine(i), r); if (w) out.push(w); }
      if (out.length) this.transaction({ changes: out });
    }
  }
  const editor = new Editor();

  class View extends Component {
    constructor(leaf) { super(); this.leaf = leaf; this.app = rt.app; this.containerEl = createDiv({ cls: "view-content" }); this.icon = ""; this.navigation = false; }
    getViewType() { return ""; }
    getDisplayText() { return ""; }
    getIcon() { return this.icon; }
    getState() { return {}; }
    setState() { return Promise.resolve(); }
    onPaneMenu() {}
    onResize() {}
  }
  class ItemView extends View { constructor(leaf) { super(leaf); this.contentEl = this.containerEl; } addAction() { return createDiv(); } }
  class FileView extends ItemView { constructor(leaf) { super(leaf); this.file = null; this.allowNoFile = false; } }
  class EditableFileView extends FileView {}
  class TextFileView extends EditableFileView { constructor(leaf) { super(leaf); this.data = ""; } requestSave() {} }
  class MarkdownView extends TextFileView {
    constructor(leaf) {
      super(leaf);
      this.editor = editor;
      this.previewMode = { rerender() {} };
      // The only mode here is the source editor; editor plugins read it on every key.
      this.currentMode = { type: "source", sourceMode: true, editor, get cm() { return editor.cm; }, getMode: () => "source" };
    }
    get file() { return workspace.getActiveFile(); }
    set file(_f) { /* follows the editor */ }
    get data() { return editor.getValue(); }
    set data(_d) { /* follows the editor */ }
    getViewType() { return "markdown"; }
    getDisplayText() { const f = this.file; return f ? f.basename : ""; }
    getViewData() { return editor.getValue(); }
    setViewData(d) { editor.setValue(d); }
    getMode() { return "source"; }
    clear() {}
    save() { return Promise.resolve(); }
    showSearch() {}
  }

  // The one leaf: the article editor with its open note.
  class WorkspaceLeaf extends Events {
    constructor() { super(); this.view = new MarkdownView(this); }
    async openFile(f) { emit("open-file", { path: f.path }); }
    async setViewState() {}
    getViewState() { return { type: "markdown", state: { file: rt.doc.path || "" } }; }
    getDisplayText() { return this.view.getDisplayText(); }
    detach() {}
    setPinned() {}
    getRoot() { return workspace.rootSplit; }
  }
  const leaf = new WorkspaceLeaf();

  // The note app's editor state fields: extensions reach the Editor and the view through them.
  // They are in every editor state the host makes (the article editor's, through the host part
  // of its plugin compartment, and the stand-in state above).
  const hostFields = (() => {
    if (!PK) return { exports: {}, list: [] };
    const { StateField } = PK["@codemirror/state"];
    const fixed = (create) => StateField.define({ create, update: (v) => v });
    const exports = {
      editorInfoField: fixed(() => leaf.view),
      editorViewField: fixed(() => leaf.view),
      editorEditorField: fixed(() => liveView()),
      editorLivePreviewField: fixed(() => false),
    };
    return { exports, list: Object.values(exports) };
  })();

  class Workspace extends Events {
    constructor() {
      super();
      this.layoutReady = true;
      this.containerEl = createDiv({ cls: "workspace" });
      this.rootSplit = { win: window, doc: document, getRoot() { return this; } };
      this.leftSplit = { collapsed: true, expand() {}, collapse() {} };
      this.rightSplit = { collapsed: true, expand() {}, collapse() {} };
      this.editorSuggest = { suggests: [] };
    }
    get activeLeaf() { return rt.doc.path ? leaf : null; }
    get activeEditor() { return rt.doc.path ? { editor, file: this.getActiveFile() } : null; }
    getActiveFile() { const p = rt.doc.path; return p ? vault.getFileByPath(p) : null; }
    getActiveViewOfType(type) { return rt.doc.path && (!type || leaf.view instanceof type) ? leaf.view : null; }
    getMostRecentLeaf() { return this.activeLeaf; }
    getLeaf() { return leaf; }
    getLeavesOfType(type) { return type === "markdown" && rt.doc.path ? [leaf] : []; }
    iterateAllLeaves(cb) { if (rt.doc.path) cb(leaf); }
    iterateRootLeaves(cb) { this.iterateAllLeaves(cb); }
    getLastOpenFiles() { return rt.doc.path ? [rt.doc.path] : []; }
    onLayoutReady(cb) { setTimeout(cb, 0); }
    async openLinkText(linktext, sourcePath) {
      const f = metadataCache.getFirstLinkpathDest(linktext, sourcePath || "");
      emit("open-file", { path: f ? f.path : normalizePath(String(linktext).split("#")[0]) });
    }
    setActiveLeaf() {}
    revealLeaf() { return Promise.resolve(); }
    detachLeavesOfType() {}
    requestSaveLayout() {}
    // A plugin that changed the extension list it registered asks for it to be applied again.
    updateOptions() { if (cm6 && cm6.setExtensions) for (const [id, e] of rt.plugins) if (e.editorExtensions.length) cm6.setExtensions(id, e.editorExtensions); }
    getRightLeaf() { return null; }
    getLeftLeaf() { return null; }
  }
  const workspace = new Workspace();

  class FileManager {
    getNewFileParent() { return root; }
    async renameFile(file, newPath) { await vault.rename(file, newPath); }
    async trashFile(file) { await vault.delete(file); }
    async promptForDeletion(file) { await vault.delete(file); return true; }
    generateMarkdownLink(file, sourcePath, subpath = "", alias = "") {
      const text = metadataCache.fileToLinktext(file, sourcePath, true);
      return `[[${text}${subpath || ""}${alias ? "|" + alias : ""}]]`;
    }
    async getAvailablePathForAttachment(name) {
      let p = normalizePath(name), i = 1;
      const dot = p.lastIndexOf(".");
      while (fileAt(p)) p = dot > 0 ? `${name.slice(0, dot)} ${i++}${name.slice(dot)}` : `${name} ${i++}`;
      return p;
    }
    // The note's front matter as an object for fn to change, then written back into the note.
    async processFrontMatter(file, fn) {
      if (!yaml) throw new Error("YAML 库不可用");
      const text = await vault.read(file);
      const range = frontMatterRange(text);
      let fm = {};
      if (range) {
        const v = yaml.parse(text.slice(range.yamlFrom, range.yamlTo));
        fm = v && typeof v === "object" && !Array.isArray(v) ? v : {};
      }
      fn(fm);
      const body = range ? text.slice(range.to).replace(/^\r?\n/, "") : text;
      const next = Object.keys(fm).length ? `---\n${yaml.stringify(fm)}---\n${body}` : body;
      if (next !== text) await vault.modify(file, next);
    }
  }

  // Notices show in the editor page; setMessage and hide act on the one shown.
  let noticeSeq = 0;
  class Notice {
    constructor(message, duration) {
      this.id = ++noticeSeq;
      this.noticeEl = createDiv({ cls: "notice" });
      this.containerEl = this.noticeEl;
      this.messageEl = this.noticeEl.createDiv({ cls: "notice-message" });
      this.messageEl.setText(message);
      emit("notice", { id: this.id, message: this.messageEl.textContent, timeout: duration });
    }
    setMessage(m) { this.messageEl.setText(m); emit("notice", { id: this.id, message: this.messageEl.textContent, update: true }); return this; }
    hide() { emit("notice-hide", { id: this.id }); }
  }

  const app = {
    appId: "velmora-writing", isMobile: false, lastEvent: null,
    vault, workspace, metadataCache, fileManager: new FileManager(),
    plugins: { plugins: {}, manifests: {}, enabledPlugins: new Set(), getPlugin(id) { return this.plugins[id] || null; } },
    commands: {
      commands: {},
      listCommands() { return Object.values(this.commands); },
      findCommand(id) { return this.commands[id] || null; },
      // A plugin's own call runs the command without asking its check (plugins hide helper
      // commands from the palette that way); whether it ran is the answer.
      executeCommandById(id) {
        const c = this.commands[id];
        if (!c) return false;
        try {
          const r = invoke(c);
          if (!r) return false;
          Promise.resolve(r.result).catch((e) => pluginError(c.pluginId, e, "命令 " + c.id));
          return true;
        } catch (e) {
          pluginError(c.pluginId, e, "命令 " + c.id);
          return false;
        }
      },
    },
    setting: {
      open() {}, close() { ui.closeAll(); },
      openTabById(id) { rt.openSettings(id).catch((e) => console.error(e)); },
    },
    internalPlugins: { plugins: {}, getPluginById() { return null; }, getEnabledPluginById() { return null; } },
    secretStorage: {
      getSecret: async (key) => (await rpc("secret.get", { key })).value || "",
      setSecret: async (key, value) => { await rpc("secret.set", { key, value }); },
      listSecrets: async () => (await rpc("secret.get", { key: "" })).keys || [],
    },
    loadLocalStorage(key) { try { const v = localStorage.getItem("obs-" + rt.vaultName + "-" + key); return v === null ? null : JSON.parse(v); } catch { return null; } },
    saveLocalStorage(key, value) { const k = "obs-" + rt.vaultName + "-" + key; if (value === null || value === undefined) localStorage.removeItem(k); else localStorage.setItem(k, JSON.stringify(value)); },
    keymap: { pushScope() {}, popScope() {} },
    scope: { register() { return null; }, unregister() {} },
    dom: { appContainerEl: document.body },
  };
  rt.app = app;
  leaf.view.app = app;
  // Published plugins also reach it as the bare global, as the note app provides it.
  window.app = app;

  // --- require ---------------------------------------------------------------------------------
  const requestVia = async (pluginId, req) => rpc("requestUrl", { pluginId, request: req });

  // Node's http and https over the request proxy: a request is sent when it ends, and the answer
  // comes back whole as one response stream. Servers and raw sockets cannot exist in a page.
  function httpModule(pluginId, scheme) {
    const { Writable, Readable } = L.stream || {};
    const { Buffer } = L.buffer || {};
    const EventEmitter = L.events;
    if (!Writable || !Buffer || !EventEmitter) return null;
    class IncomingMessage extends Readable {
      constructor(r, url) {
        super();
        this.statusCode = r.status; this.statusMessage = ""; this.headers = r.headers || {}; this.url = url;
        this.rawHeaders = Object.entries(this.headers).flat(); this.httpVersion = "1.1";
        this.push(Buffer.from(b64ToBytes(r.bodyBase64))); this.push(null);
      }
      _read() {}
      setTimeout() { return this; }
    }
    class ClientRequest extends Writable {
      constructor(url, opts, cb) {
        super();
        this.url = url; this.method = String(opts.method || "GET").toUpperCase();
        this._headers = {}; for (const [k, v] of Object.entries(opts.headers || {})) this._headers[k.toLowerCase()] = String(v);
        this._chunks = []; this._timeout = opts.timeout || 0; this.aborted = false;
        if (cb) this.once("response", cb);
      }
      setHeader(k, v) { this._headers[String(k).toLowerCase()] = String(v); }
      getHeader(k) { return this._headers[String(k).toLowerCase()]; }
      removeHeader(k) { delete this._headers[String(k).toLowerCase()]; }
      setTimeout(ms, cb) { this._timeout = ms; if (cb) this.once("timeout", cb); return this; }
      setNoDelay() {} setSocketKeepAlive() {}
      abort() { this.aborted = true; this.destroy(); }
      _write(chunk, enc, cb) { this._chunks.push(Buffer.from(chunk, enc)); cb(); }
      _final(cb) {
        const body = Buffer.concat(this._chunks);
        const req = { url: this.url, method: this.method, headers: this._headers, timeoutMs: this._timeout || 0 };
        if (body.length) req.bodyBase64 = body.toString("base64");
        requestVia(pluginId, req).then((r) => {
          if (this.aborted) return;
          this.emit("response", new IncomingMessage(r, this.url));
        }, (e) => { if (!this.aborted) this.emit("error", e); });
        cb();
      }
    }
    const toURL = (a, b) => {
      if (typeof a === "string" || a instanceof URL) return [String(a), b && typeof b === "object" ? b : {}];
      const o = a || {}, host = o.hostname || (o.host || "localhost").replace(/:\d+$/, "");
      const port = o.port ? ":" + o.port : "";
      return [`${(o.protocol || scheme + ":").replace(/:$/, "")}://${host}${port}${o.path || "/"}`, o];
    };
    const request = (a, b, c) => {
      const cb = [a, b, c].find((x) => typeof x === "function");
      const [url, opts] = toURL(a, typeof b === "object" ? b : null);
      return new ClientRequest(url, opts, cb);
    };
    const unsupported = (what) => () => { throw new Error(`写作插件运行在网页中，无法使用 ${what}：请改用 requestUrl`); };
    return {
      request, get: (a, b, c) => { const r = request(a, b, c); r.end(); return r; },
      createServer: unsupported(scheme + ".createServer"), Server: class { constructor() { unsupported(scheme + ".Server")(); } },
      Agent: class Agent extends EventEmitter { constructor(o) { super(); this.options = o || {}; } destroy() {} },
      globalAgent: {}, ClientRequest, IncomingMessage,
      METHODS: ["DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT"],
      STATUS_CODES: { 200: "OK", 201: "Created", 204: "No Content", 301: "Moved Permanently", 302: "Found", 304: "Not Modified", 400: "Bad Request", 401: "Unauthorized", 403: "Forbidden", 404: "Not Found", 500: "Internal Server Error", 502: "Bad Gateway", 503: "Service Unavailable" },
    };
  }
  function socketModule(name) {
    const fail = (what) => () => { throw new Error(`写作插件运行在网页中，无法建立 ${name}.${what} 连接：请改用 requestUrl`); };
    return {
      connect: fail("connect"), createConnection: fail("createConnection"), createServer: fail("createServer"),
      Socket: class { constructor() { fail("Socket")(); } }, TLSSocket: class { constructor() { fail("TLSSocket")(); } },
      isIP: (s) => (/^\d{1,3}(\.\d{1,3}){3}$/.test(s) ? 4 : /:/.test(s) ? 6 : 0),
      isIPv4: (s) => /^\d{1,3}(\.\d{1,3}){3}$/.test(s), isIPv6: (s) => /:/.test(s),
    };
  }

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
    const os = { platform: () => "linux", homedir: () => rt.env.homeDir || "", tmpdir: () => rt.env.tmpDir || "/tmp", EOL: "\n", type: () => "Linux", arch: () => "x64", hostname: () => "localhost", cpus: () => [], release: () => "", userInfo: () => ({ username: "", homedir: rt.env.homeDir || "" }) };
    const mods = { path: posixPath, os, electron };
    // The browser builds: each library as its package's CommonJS value.
    for (const name of ["buffer", "url", "events", "util", "querystring", "string_decoder", "stream", "punycode", "zlib", "timers", "assert", "moment", "lucide"]) if (L[name]) mods[name] = L[name];
    if (L.crypto) {
      const web = globalThis.crypto;
      mods.crypto = { ...L.crypto, webcrypto: web, subtle: web.subtle, getRandomValues: (a) => web.getRandomValues(a), randomUUID: () => web.randomUUID() };
    }
    if (L.process) mods.process = Object.assign(Object.create(L.process), { platform: "linux", env: {}, cwd: () => "/", versions: { ...(L.process.versions || {}), node: "20.0.0" } });
    // The url package predates the WHATWG classes that Node's url module also exports.
    if (L.url) {
      mods.url = {
        ...L.url, URL, URLSearchParams,
        fileURLToPath: (u) => decodeURIComponent(new URL(String(u)).pathname),
        pathToFileURL: (p) => new URL("file://" + encodeURI(posixPath.resolve(String(p)))),
      };
    }
    if (L.util && !L.util.TextDecoder) mods.util = Object.assign(Object.create(L.util), { TextDecoder, TextEncoder });
    for (const [name, scheme] of [["http", "http"], ["https", "https"]]) { const m = httpModule(pluginId, scheme); if (m) mods[name] = m; }
    mods.net = socketModule("net");
    mods.tls = socketModule("tls");
    if (trusted) Object.assign(mods, { fs: fsMod, "fs/promises": promises, child_process: childProcess });
    return mods;
  }

  // --- the "obsidian" module -------------------------------------------------------------------
  const parseLinktext = (t) => { const i = String(t).indexOf("#"); return i < 0 ? { path: String(t), subpath: "" } : { path: t.slice(0, i), subpath: t.slice(i) }; };
  const fmEntry = (fm, key) => (fm ? (fm[key] !== undefined ? fm[key] : Object.entries(fm).find(([k]) => k.toLowerCase() === String(key).toLowerCase())?.[1] ?? null) : null);
  const fmList = (fm, keys) => {
    for (const k of keys) {
      let v = fmEntry(fm, k);
      if (v === null || v === undefined) continue;
      if (typeof v === "string") v = v.split(/[,\s]+/);
      return (Array.isArray(v) ? v : [v]).filter((x) => x !== null && x !== "").map(String);
    }
    return null;
  };
  const debounce = (fn, ms = 0, resetTimer = false) => {
    let t = null, args = null, self = null;
    const run = () => { t = null; const a = args; args = null; return fn.apply(self, a); };
    const d = function (...a) { self = this; args = a; if (t && !resetTimer) return d; clearTimeout(t); t = setTimeout(run, ms); return d; };
    d.cancel = () => { clearTimeout(t); t = null; return d; };
    d.run = () => { if (!t) return undefined; clearTimeout(t); return run(); };
    return d;
  };
  const requestUrlFor = (pluginId) => async (param) => {
    const p = typeof param === "string" ? { url: param } : (param || {});
    const req = { url: p.url, method: p.method || "GET", contentType: p.contentType || "", headers: p.headers || {} };
    if (typeof p.body === "string") req.bodyText = p.body;
    else if (p.body) req.bodyBase64 = bytesToB64(p.body);
    const r = await requestVia(pluginId, req);
    const bytes = b64ToBytes(r.bodyBase64);
    const text = utf8.decode(bytes);
    const res = { status: r.status, headers: r.headers || {}, arrayBuffer: bytes.buffer, text, get json() { return JSON.parse(text); } };
    if (r.status >= 400 && p.throw !== false) throw Object.assign(new Error(`Request failed, status ${r.status}`), { status: r.status, headers: r.headers });
    return res;
  };
  class Scope { constructor(parent) { this.parent = parent; this.keys = []; } register(mods, key, fn) { const k = { mods, key, fn }; this.keys.push(k); return k; } unregister(k) { this.keys = this.keys.filter((x) => x !== k); } }
  class MarkdownRenderChild extends Component { constructor(containerEl) { super(); this.containerEl = containerEl; } }
  // Completion while typing: on every edit of the open note each registered EditorSuggest's
  // onTrigger is asked; the first that answers shows its suggestions in the editor page at the
  // cursor, where the arrow keys, Enter and Esc act on them. One list shows at a time.
  let activeSuggest = null;
  class EditorSuggest {
    constructor(a) {
      this.app = a; this.limit = 100; this.context = null; this.isOpen = false; this.scope = new Scope();
      this._values = []; this._sel = 0; this._seq = 0; this._box = null; this._instructions = [];
    }
    setInstructions(list) { this._instructions = list || []; }
    onTrigger() { return null; }
    getSuggestions() { return []; }
    renderSuggestion(v, el) { el.setText(String(v)); }
    selectSuggestion() {}
    open() { this.isOpen = true; }
    close() {
      this.isOpen = false;
      this.context = null;
      this._seq++;
      if (this._box) { this._box.remove(); this._box = null; }
      if (activeSuggest === this) activeSuggest = null;
    }
    // The list is drawn into the editor page: each row is made here (so renderSuggestion has the
    // helpers plugins use) and then handed to the page's document.
    _show(view, list) {
      const pdoc = view.dom.ownerDocument;
      if (activeSuggest && activeSuggest !== this) activeSuggest.close();
      activeSuggest = this;
      if (!this._box) {
        this._box = pdoc.createElement("div");
        this._box.className = "suggestion-container obs-editor-suggest";
        this._box.setAttribute("role", "listbox");
        this._box.addEventListener("mousedown", (e) => e.preventDefault()); // the editor keeps the focus
        pdoc.body.append(this._box);
      }
      this._values = list;
      this._sel = 0;
      const rows = list.map((v, i) => {
        const row = createDiv({ cls: "suggestion-item", attr: { role: "option" } });
        try { this.renderSuggestion(v, row); } catch (e) { console.error(e); }
        const el = pdoc.adoptNode(row);
        el.addEventListener("mousemove", () => { if (this._sel !== i) { this._sel = i; this._mark(); } });
        el.addEventListener("click", (e) => this._choose(i, e));
        return el;
      });
      const hints = this._instructions.map((x) => {
        const d = pdoc.createElement("div");
        d.className = "prompt-instruction";
        d.textContent = `${x.command} ${x.purpose}`;
        return d;
      });
      this._box.replaceChildren(...rows, ...(hints.length ? [Object.assign(pdoc.createElement("div"), { className: "prompt-instructions" })] : []));
      if (hints.length) this._box.lastChild.append(...hints);
      this._mark();
      const c = view.coordsAtPos(view.state.selection.main.head);
      if (c) { this._box.style.left = Math.round(c.left) + "px"; this._box.style.top = Math.round(c.bottom + 4) + "px"; }
      this.open();
    }
    _mark() {
      if (!this._box) return;
      [...this._box.querySelectorAll(".suggestion-item")].forEach((el, j) => {
        el.classList.toggle("is-selected", j === this._sel);
        el.setAttribute("aria-selected", String(j === this._sel));
        if (j === this._sel) el.scrollIntoView({ block: "nearest" });
      });
    }
    _choose(i, evt) {
      const v = this._values[i];
      if (v === undefined) return;
      try { this.selectSuggestion(v, evt); } catch (e) { console.error(e); }
    }
    _key(key) {
      if (!this.isOpen || !this._values.length) return false;
      if (key === "ArrowDown" || key === "ArrowUp") { this._sel = (this._sel + (key === "ArrowDown" ? 1 : -1) + this._values.length) % this._values.length; this._mark(); return true; }
      if (key === "Enter") { this._choose(this._sel, new KeyboardEvent("keydown", { key })); return true; }
      if (key === "Escape") { this.close(); return true; }
      return false;
    }
  }
  // Asks the plugin's suggests after an edit (or, while one of them shows, after the cursor moved).
  async function triggerSuggests(entry, edited) {
    const view = liveView();
    const mine = activeSuggest && entry.suggests.includes(activeSuggest);
    if (!view || (!edited && !mine)) return;
    const file = workspace.getActiveFile(), cursor = editor.getCursor();
    for (const sg of entry.suggests) {
      let hit = null;
      try { hit = sg.onTrigger(cursor, editor, file); } catch (e) { console.error(e); }
      if (!hit) continue;
      const ctx = { ...hit, editor, file };
      sg.context = ctx;
      const seq = ++sg._seq;
      let list = [];
      try { list = (await sg.getSuggestions(ctx)) || []; } catch (e) { console.error(e); }
      if (seq !== sg._seq || liveView() !== view) return;
      list = list.slice(0, sg.limit);
      if (list.length) sg._show(view, list); else sg.close();
      if (activeSuggest && activeSuggest !== sg && entry.suggests.includes(activeSuggest)) activeSuggest.close();
      return;
    }
    if (mine) activeSuggest.close();
  }
  function suggestExtension(entry) {
    const { EditorView } = PK["@codemirror/view"], { Prec } = PK["@codemirror/state"];
    const mine = () => activeSuggest && entry.suggests.includes(activeSuggest) ? activeSuggest : null;
    const KEYS = new Set(["ArrowDown", "ArrowUp", "Enter", "Escape"]);
    // Ahead of every key binding of the editor (its own Esc and Enter among them).
    const keydown = (e) => {
      const sg = mine();
      if (!sg || !KEYS.has(e.key) || e.isComposing || e.ctrlKey || e.metaKey || e.altKey || e.shiftKey || !sg._key(e.key)) return false;
      e.preventDefault();
      return true;
    };
    return [
      Prec.highest(EditorView.domEventHandlers({ keydown })),
      EditorView.updateListener.of((u) => { if (u.docChanged || u.selectionSet) setTimeout(() => triggerSuggests(entry, u.docChanged), 0); }),
      EditorView.domEventHandlers({ blur: () => { const sg = mine(); if (sg) sg.close(); } }),
    ];
  }
  const markdownToDom = (md, el) => {
    // A plain rendering: paragraphs and headings as text, never the plugin's HTML.
    for (const block of String(md || "").split(/\n{2,}/)) {
      const h = /^(#{1,6})\s+(.*)$/.exec(block);
      el.createEl(h ? "h" + h[1].length : "p", { text: h ? h[2] : block });
    }
  };

  function obsidianModule(pluginId, PluginBase) {
    const requestUrl = requestUrlFor(pluginId);
    return {
      App: class App {}, Plugin: PluginBase, PluginSettingTab: ui.PluginSettingTab, Setting: ui.Setting,
      Modal: ui.Modal, SuggestModal: ui.SuggestModal, FuzzySuggestModal: ui.FuzzySuggestModal, Menu: ui.Menu, MenuItem: ui.MenuItem,
      BaseComponent: ui.BaseComponent, ValueComponent: ui.ValueComponent, AbstractTextComponent: ui.AbstractTextComponent,
      TextComponent: ui.TextComponent, SearchComponent: ui.SearchComponent, TextAreaComponent: ui.TextAreaComponent,
      MomentFormatComponent: ui.MomentFormatComponent, ToggleComponent: ui.ToggleComponent, SliderComponent: ui.SliderComponent,
      DropdownComponent: ui.DropdownComponent, ColorComponent: ui.ColorComponent, ButtonComponent: ui.ButtonComponent,
      ExtraButtonComponent: ui.ExtraButtonComponent, ProgressBarComponent: ui.ProgressBarComponent,
      Component, Events, TFile, TFolder, TAbstractFile, Vault, Workspace, WorkspaceLeaf, MetadataCache, FileManager,
      View, ItemView, FileView, EditableFileView, TextFileView, MarkdownView, Editor, Scope,
      ...hostFields.exports,
      DataAdapter, FileSystemAdapter, Notice, MarkdownRenderChild, EditorSuggest, AbstractInputSuggest: ui.AbstractInputSuggest, PopoverSuggest: ui.PopoverSuggest,
      Keymap: { isModEvent: (e) => !!(e && (e.ctrlKey || e.metaKey)), isModifier: (e, m) => !!(e && e[{ Mod: "ctrlKey", Ctrl: "ctrlKey", Meta: "metaKey", Shift: "shiftKey", Alt: "altKey" }[m]]) },
      requestUrl, request: async (p) => (await requestUrl(p)).text,
      normalizePath,
      Platform: { isDesktop: true, isDesktopApp: true, isMobile: false, isMobileApp: false, isPhone: false, isTablet: false, isMacOS: false, isWin: false, isLinux: true, isIosApp: false, isAndroidApp: false, isSafari: false, resourcePathPrefix: "" },
      addIcon: icons.addIcon, setIcon: icons.setIcon, getIcon: icons.getIcon, getIconIds: icons.getIconIds, removeIcon: icons.removeIcon,
      setTooltip: (el, t) => { if (el) { el.setAttribute("aria-label", t); el.title = t; } },
      debounce, moment,
      parseYaml: (t) => (yaml ? yaml.parse(String(t)) : null), stringifyYaml: (o) => (yaml ? yaml.stringify(o) : ""),
      getAllTags: allTags,
      parseFrontMatterEntry: fmEntry,
      parseFrontMatterTags: (fm) => { const l = fmList(fm, ["tags", "tag"]); return l ? l.map((t) => "#" + t.replace(/^#/, "")) : null; },
      parseFrontMatterAliases: (fm) => fmList(fm, ["aliases", "alias"]),
      parseFrontMatterStringArray: (fm, key) => fmList(fm, [key]),
      parseLinktext, getLinkpath: (t) => parseLinktext(t).path, stripHeading: (h) => String(h).replace(/[!"#$%&()*+,.:;<=>?@^`{|}~/[\]\\]/g, " ").replace(/\s+/g, " ").trim(),
      prepareFuzzySearch, prepareSimpleSearch, renderMatches, renderResults: (el, text, result, offset) => renderMatches(el, text, result && result.matches, offset),
      sortSearchResults: (list) => list.sort((a, b) => b.match.score - a.match.score),
      arrayBufferToBase64: (b) => bytesToB64(new Uint8Array(b)), base64ToArrayBuffer: (s) => b64ToBytes(s).buffer,
      arrayBufferToHex: (b) => [...new Uint8Array(b)].map((x) => x.toString(16).padStart(2, "0")).join(""),
      hexToArrayBuffer: (h) => new Uint8Array((String(h).match(/../g) || []).map((x) => parseInt(x, 16))).buffer,
      htmlToMarkdown: (h) => { const d = document.createElement("div"); d.innerHTML = String(h); return d.textContent || ""; },
      sanitizeHTMLToDom: (h) => { const t = document.createElement("template"); t.innerHTML = String(h); t.content.querySelectorAll("script,iframe,object,embed").forEach((n) => n.remove()); t.content.querySelectorAll("*").forEach((n) => { for (const a of [...n.attributes]) if (/^on/i.test(a.name) || /^\s*javascript:/i.test(a.value)) n.removeAttribute(a.name); }); return t.content; },
      MarkdownRenderer: { render: async (_app, md, el) => markdownToDom(md, el), renderMarkdown: async (md, el) => markdownToDom(md, el) },
      getLanguage: () => "zh", apiVersion: "1.5.0", requireApiVersion: () => true,
      loadMermaid: () => Promise.reject(new Error("写作插件环境没有 Mermaid")), loadPdfJs: () => Promise.reject(new Error("写作插件环境没有 PDF.js")),
      loadMathJax: () => Promise.resolve(), loadPrism: () => Promise.reject(new Error("写作插件环境没有 Prism")),
    };
  }

  // --- a plugin's failures ----------------------------------------------------------------------
  // A key handler or editor extension of a plugin that throws counts as not handled: the editor
  // goes on with the next binding. Each distinct error is told once, on the console under the
  // plugin's name and to the editor page (its message list and error report).
  const toldErrors = new Set();
  function pluginError(pluginId, err, where) {
    const message = String((err && err.message) || err);
    const key = `${pluginId}\n${where}\n${message}`;
    if (toldErrors.has(key)) return;
    if (toldErrors.size > 500) toldErrors.clear();
    toldErrors.add(key);
    const e = rt.plugins.get(pluginId), name = (e && e.name) || pluginId;
    console.error(`写作插件「${name}」出错（${where}）：`, err);
    emit("plugin-error", { pluginId, name, where, message, stack: err && err.stack ? String(err.stack) : "" });
  }
  // What the editor logs itself once a plugin's view plugin threw was told above already.
  const toldObjects = new WeakSet();
  const toldByPlugin = (err) => { if (err && (typeof err === "object" || typeof err === "function")) toldObjects.add(err); };
  const guard = (pluginId, where, fn, fallback) => (typeof fn !== "function" ? fn : function guarded(...args) {
    try { return fn.apply(this, args); } catch (err) {
      pluginError(pluginId, err, where);
      return typeof fallback === "function" ? fallback.apply(this, args) : fallback;
    }
  });
  // The editor packages as one plugin sees them: the very instances the article editor runs, with
  // the entry points that take a plugin's handlers (key bindings, DOM handlers, filters, fields,
  // view plugins) guarded as above. Everything else is passed through untouched.
  const override = (target, own) => new Proxy(target, {
    get: (t, prop, recv) => (Object.prototype.hasOwnProperty.call(own, prop) ? own[prop] : Reflect.get(t, prop, recv)),
  });
  // A facet whose values are functions or key bindings: only `of` changes, the facet stays itself.
  const facetWith = (facet, wrap) => override(facet, {
    of: (v) => facet.of(wrap(v)),
    compute: facet.compute.bind(facet), computeN: facet.computeN.bind(facet), from: facet.from.bind(facet),
  });
  if (PK && cm6 && cm6.setHostExtensions) {
    const { EditorView } = PK["@codemirror/view"];
    cm6.setHostExtensions([...hostFields.list, EditorView.exceptionSink.of((err) => { if (!toldObjects.has(err)) console.error(err); })]);
  }
  function guardedPackages(pluginId) {
    if (!PK) return {};
    const view = PK["@codemirror/view"], state = PK["@codemirror/state"];
    const g = (where, fn, fallback) => guard(pluginId, where, fn, fallback);
    const bindings = (list) => (list || []).map((b) => (b && typeof b === "object" ? {
      ...b, run: g(`按键 ${b.key || b.linux || ""}`, b.run, false), shift: g(`按键 Shift-${b.key || b.linux || ""}`, b.shift, false), any: g("按键", b.any, false),
    } : b));
    const handlers = (where, obj, fallback) => Object.fromEntries(Object.entries(obj || {}).map(([k, fn]) => [k, g(`${where} ${k}`, fn, fallback)]));
    const instance = (inst) => {
      // A view plugin that throws is still taken out by the editor, as without plugins; the plugin
      // is named first.
      if (inst && typeof inst.update === "function") {
        const up = inst.update;
        inst.update = function (u) { try { return up.call(this, u); } catch (err) { pluginError(pluginId, err, "视图插件"); toldByPlugin(err); throw err; } };
      }
      return inst;
    };
    const guardedOptions = (o) => (o ? { ...o, eventHandlers: o.eventHandlers && handlers("事件", o.eventHandlers, false), eventObservers: o.eventObservers && handlers("事件", o.eventObservers, undefined) } : o);
    const makeView = (create, where) => (v, arg) => {
      try { return instance(create(v, arg)); } catch (err) { pluginError(pluginId, err, where); toldByPlugin(err); throw err; }
    };
    const ViewPlugin = override(view.ViewPlugin, {
      define: (create, o) => view.ViewPlugin.define(makeView(create, "视图插件"), guardedOptions(o)),
      fromClass: (cls, o) => view.ViewPlugin.define(makeView((v, arg) => new cls(v, arg), "视图插件"), guardedOptions(o)),
    });
    const EditorView = override(view.EditorView, {
      domEventHandlers: (h) => view.EditorView.domEventHandlers(handlers("事件", h, false)),
      domEventObservers: (h) => view.EditorView.domEventObservers(handlers("事件", h, undefined)),
      updateListener: facetWith(view.EditorView.updateListener, (fn) => g("更新监听", fn, undefined)),
      inputHandler: facetWith(view.EditorView.inputHandler, (fn) => g("输入处理", fn, false)),
    });
    const EditorState = override(state.EditorState, {
      transactionFilter: facetWith(state.EditorState.transactionFilter, (fn) => g("事务过滤", fn, (tr) => tr)),
      transactionExtender: facetWith(state.EditorState.transactionExtender, (fn) => g("事务扩展", fn, null)),
      changeFilter: facetWith(state.EditorState.changeFilter, (fn) => g("修改过滤", fn, true)),
    });
    const StateField = override(state.StateField, {
      define: (cfg) => state.StateField.define({
        ...cfg,
        create: g("状态字段", cfg.create, null),
        update: g("状态字段", cfg.update, (value) => value),
      }),
    });
    return {
      "@codemirror/view": { ...view, ViewPlugin, EditorView, keymap: facetWith(view.keymap, bindings) },
      "@codemirror/state": { ...state, EditorState, StateField },
    };
  }

  // --- plugins -------------------------------------------------------------------------------
  const hiddenRoot = document.body.createDiv({ cls: "obs-hidden", attr: { "aria-hidden": "true" } });
  const ribbonBar = hiddenRoot.createDiv({ cls: "side-dock-ribbon" });
  const statusBar = hiddenRoot.createDiv({ cls: "status-bar" });
  let statusSeq = 0;
  const reportStatus = debounce(() => {
    emit("status-bar", { items: [...statusBar.children].map((el) => ({ id: el.dataset.statusId, pluginId: el.dataset.plugin, text: el.textContent || "", title: el.getAttribute("aria-label") || el.title || "", hidden: el.style.display === "none" })) });
  }, 30);
  new MutationObserver(() => reportStatus()).observe(statusBar, { subtree: true, childList: true, characterData: true, attributes: true });

  // A plugin's saves go out one at a time in the order it made them. A save made while another
  // is on its way waits, and a later one takes its place (the last value is what counts); each
  // promise settles once its value, or one made after it, is written. The value is copied when
  // saveData is called, as the plugin goes on changing its settings object.
  function saveQueue(pluginId) {
    let running = null, next = null;
    const pump = () => {
      const job = next;
      next = null;
      if (!job) { running = null; return; }
      running = rpc("plugin.writeData", { id: pluginId, data: job.value }).then(
        () => job.waiters.forEach((w) => w.resolve()),
        (err) => job.waiters.forEach((w) => w.reject(err)),
      ).finally(pump);
    };
    return {
      save(data) {
        let value;
        try { value = JSON.parse(JSON.stringify(data === undefined ? null : data)); } catch (err) { return Promise.reject(err); }
        return new Promise((resolve, reject) => {
          if (!next) next = { value, waiters: [] };
          next.value = value;
          next.waiters.push({ resolve, reject });
          if (!running) pump();
        });
      },
      async idle() { while (running) await running; },
    };
  }

  function makePluginBase(pluginId, entry) {
    const label = () => entry.name;
    const saves = saveQueue(pluginId);
    class PluginBase extends Component {
      constructor(a, manifest) { super(); this.app = a; this.manifest = manifest; }
      addCommand(cmd) {
        const full = { ...cmd, id: `${pluginId}:${cmd.id}`, name: `${label()}: ${cmd.name}`, pluginId };
        entry.commands = entry.commands.filter((c) => c.id !== full.id).concat([full]);
        app.commands.commands[full.id] = full;
        report();
        return full;
      }
      removeCommand(id) {
        const full = `${pluginId}:${id}`;
        entry.commands = entry.commands.filter((c) => c.id !== full);
        delete app.commands.commands[full];
        report();
      }
      addRibbonIcon(iconName, title, cb) {
        const id = `${pluginId}:ribbon-${++entry.ribbonSeq}`;
        const elm = ribbonBar.createDiv({ cls: "side-dock-ribbon-action clickable-icon", attr: { "aria-label": title, "data-ribbon": id } });
        icons.setIcon(elm, iconName);
        elm.addEventListener("click", (e) => cb(e));
        entry.ribbons.push({ id, icon: iconName, title, el: elm });
        this.register(() => { elm.detach(); entry.ribbons = entry.ribbons.filter((r) => r.id !== id); });
        report();
        return elm;
      }
      addSettingTab(tab) { entry.tabs.push(tab); report(); }
      removeSettingTab(tab) { entry.tabs = entry.tabs.filter((t) => t !== tab); report(); }
      addStatusBarItem() {
        const elm = statusBar.createDiv({ cls: "status-bar-item plugin-" + pluginId.replace(/[^A-Za-z0-9_-]/g, "-"), attr: { "data-status-id": String(++statusSeq), "data-plugin": pluginId } });
        this.register(() => elm.detach());
        return elm;
      }
      registerEditorExtension(ext) {
        entry.editorExtensions.push(ext);
        if (cm6 && cm6.setExtensions) cm6.setExtensions(pluginId, entry.editorExtensions);
      }
      registerMarkdownPostProcessor() {}
      registerMarkdownCodeBlockProcessor() {}
      registerEditorSuggest(sg) {
        if (!PK) throw new Error("编辑器模块不可用：无法注册输入提示");
        if (!entry.suggests.length) this.registerEditorExtension(suggestExtension(entry));
        entry.suggests.push(sg);
        workspace.editorSuggest.suggests.push(sg);
        this.register(() => {
          sg.close();
          entry.suggests = entry.suggests.filter((x) => x !== sg);
          workspace.editorSuggest.suggests = workspace.editorSuggest.suggests.filter((x) => x !== sg);
        });
      }
      registerHoverLinkSource() {}
      registerView() {}
      registerExtensions() {}
      registerObsidianProtocolHandler() {}
      async loadData() { await saves.idle(); const r = await rpc("plugin.readData", { id: pluginId }); return r.data ?? null; }
      saveData(data) { return saves.save(data); }
      onExternalSettingsChange() {}
      onUserEnable() {}
    }
    return PluginBase;
  }

  function report() {
    const list = [...rt.plugins.entries()].map(([id, e]) => ({
      id, name: e.name, error: e.error || "",
      commands: e.commands.map((c) => ({
        id: c.id, name: c.name, editor: !!(c.editorCallback || c.editorCheckCallback),
        hotkeys: (Array.isArray(c.hotkeys) ? c.hotkeys : []).filter((h) => h && h.key).map((h) => ({ modifiers: (h.modifiers || []).map(String), key: String(h.key) })),
      })),
      ribbons: e.ribbons.map((r) => { const svg = r.el.querySelector("svg"); return { id: r.id, icon: r.icon, title: r.title, svg: svg ? svg.outerHTML : "" }; }),
      settingTabs: e.tabs.length,
    }));
    emit("registry", { plugins: list });
  }

  rt.loadPlugin = async (bundle) => {
    await ensureReady();
    const id = bundle.id;
    if (rt.plugins.has(id)) await rt.unloadPlugin(id);
    const entry = { name: (bundle.manifest && bundle.manifest.name) || id, commands: [], ribbons: [], ribbonSeq: 0, tabs: [], editorExtensions: [], suggests: [], error: "", plugin: null, style: null };
    rt.plugins.set(id, entry);
    const PluginBase = makePluginBase(id, entry);
    const obs = obsidianModule(id, PluginBase);
    const node = nodeModules(id, !!bundle.trustedDesktop);
    const guarded = guardedPackages(id);
    const requireFn = (name) => {
      if (name === "obsidian") return obs;
      if (/^@codemirror\//.test(name) || /^@lezer\//.test(name) || name === "codemirror") {
        // Each package as a whole, the very copy the article editor runs.
        const mods = cm6 && cm6.modules;
        const pkg = guarded[name] || (mods && (name === "codemirror" ? mods : mods.packages && mods.packages[name]));
        if (pkg) return pkg;
        throw new Error("编辑器模块不可用：" + name);
      }
      const bare = String(name).replace(/^node:/, "");
      if (node[bare]) return node[bare];
      if (bare === "fs" || bare === "fs/promises" || bare === "child_process") throw new Error(`模块「${name}」需要本地桌面权限`);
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
      new Function("module", "exports", "require", "global", "process", "Buffer", bundle.mainJs)(module, module.exports, requireFn, window, node.process, L.buffer && L.buffer.Buffer);
      const Cls = module.exports.default || module.exports;
      if (typeof Cls !== "function") throw new Error("插件未导出 Plugin 类");
      entry.plugin = new Cls(app, bundle.manifest);
      app.plugins.plugins[id] = entry.plugin;
      app.plugins.manifests[id] = bundle.manifest;
      app.plugins.enabledPlugins.add(id);
      await entry.plugin.load();
    } catch (e) {
      entry.error = String((e && e.message) || e);
      console.error(e);
    }
    report();
    return { id, error: entry.error };
  };

  rt.unloadPlugin = async (id) => {
    const e = rt.plugins.get(id);
    if (!e) return;
    try { if (e.plugin) e.plugin.unload(); } catch (err) { console.error(err); }
    for (const c of e.commands) delete app.commands.commands[c.id];
    if (e.style) e.style.remove();
    if (e.editorExtensions.length && cm6 && cm6.setExtensions) cm6.setExtensions(id, []);
    delete app.plugins.plugins[id];
    delete app.plugins.manifests[id];
    app.plugins.enabledPlugins.delete(id);
    rt.plugins.delete(id);
    report();
  };

  const findCommand = (cmdId) => {
    for (const e of rt.plugins.values()) { const c = e.commands.find((x) => x.id === cmdId); if (c) return c; }
    return null;
  };
  // Whether a command can run now, as its own check says; an editor command needs an open note.
  const canRun = (c) => {
    const view = workspace.getActiveViewOfType(MarkdownView);
    try {
      if (c.callback) return true;
      if (c.checkCallback) return !!c.checkCallback(true);
      if (c.editorCheckCallback) return !!view && !!c.editorCheckCallback(true, editor, view);
      if (c.editorCallback) return !!view;
    } catch (e) { pluginError(c.pluginId, e, "命令检查 " + c.id); }
    return false;
  };
  rt.availableCommands = () => {
    const out = [];
    for (const e of rt.plugins.values()) for (const c of e.commands) if (canRun(c)) out.push(c.id);
    return out;
  };
  // Runs a command as it is, without its check: { result } of its callback, or null when an
  // editor command has no open note.
  function invoke(c) {
    const view = workspace.getActiveViewOfType(MarkdownView);
    if (c.callback) return { result: c.callback() };
    if (c.checkCallback) return { result: c.checkCallback(false) };
    if (!view) return null;
    if (c.editorCheckCallback) return { result: c.editorCheckCallback(false, editor, view) };
    if (c.editorCallback) return { result: c.editorCallback(editor, view) };
    return null;
  }
  // The palette's and the hotkeys' run: the check is asked again right before it, and a command
  // that says no does not run.
  rt.execCommand = async (cmdId) => {
    const c = findCommand(cmdId);
    if (!c) throw new Error("未找到命令：" + cmdId);
    if (!canRun(c)) return { ran: false };
    const r = invoke(c);
    if (!r) return { ran: false };
    await r.result;
    return { ran: true };
  };

  // Default hotkeys of the loaded commands, bound while their plugin is on: the editor page asks
  // on every key press, before the editor's own keys, which command (if any) takes the key now.
  // "Mod" is Ctrl here; a letter or digit also matches by its place when Shift or Alt changed it.
  const hotkeyMatches = (hk, ev) => {
    const mods = new Set((hk.modifiers || []).map((m) => (m === "Mod" ? "Ctrl" : m)));
    if (ev.ctrlKey !== mods.has("Ctrl") || ev.shiftKey !== mods.has("Shift") || ev.altKey !== mods.has("Alt") || ev.metaKey !== mods.has("Meta")) return false;
    const want = String(hk.key || "").toLowerCase(), key = String(ev.key || "").toLowerCase();
    if (!want) return false;
    if (want === key || (want === "space" && key === " ")) return true;
    const place = /^(?:Key([A-Z])|Digit(\d))$/.exec(String(ev.code || ""));
    return !!place && (place[1] || place[2]).toLowerCase() === want;
  };
  rt.commandForKey = (ev) => {
    if (!ev || ev.isComposing || ["Control", "Shift", "Alt", "Meta"].includes(ev.key)) return null;
    for (const e of rt.plugins.values()) {
      for (const c of e.commands) if (Array.isArray(c.hotkeys) && c.hotkeys.some((hk) => hk && hotkeyMatches(hk, ev)) && canRun(c)) return c.id;
    }
    return null;
  };
  if (cm6) cm6.commandForKey = rt.commandForKey;

  rt.triggerRibbon = async (rid, at) => {
    for (const e of rt.plugins.values()) {
      const r = e.ribbons.find((x) => x.id === rid);
      if (r) { r.el.dispatchEvent(new MouseEvent("click", { bubbles: true, clientX: (at && at.x) || 0, clientY: (at && at.y) || 0 })); return; }
    }
    throw new Error("未找到按钮：" + rid);
  };

  rt.clickStatus = (sid) => {
    const el = statusBar.querySelector(`[data-status-id="${CSS.escape(String(sid))}"]`);
    if (el) el.dispatchEvent(new MouseEvent("click", { bubbles: true }));
  };

  rt.openSettings = async (id) => {
    const e = rt.plugins.get(id);
    if (!e || !e.tabs.length) throw new Error("该插件没有设置页");
    new ui.SettingsModal(app, e.tabs[0], e.name).open();
    return true;
  };

  // --- what the editor tells the frame -------------------------------------------------------
  rt.init = async (p) => {
    rt.env = p.env || {};
    rt.setVault(p.vault);
    rt.doc = p.doc || {};
  };

  // A new open note fires file-open and active-leaf-change, as switching notes does.
  rt.syncDoc = (d) => {
    const before = rt.doc.path || "";
    rt.doc = d || {};
    if ((rt.doc.path || "") !== before) {
      const f = workspace.getActiveFile();
      workspace.trigger("file-open", f);
      workspace.trigger("active-leaf-change", rt.doc.path ? leaf : null);
    }
  };

  // Typing in the open note; a late notice about a note no longer open switches nothing.
  rt.editorChanged = (d) => {
    if (!d || (d.path || "") !== (rt.doc.path || "")) return;
    rt.syncDoc({ ...rt.doc, ...d });
    if (rt.doc.path) workspace.trigger("editor-change", editor, leaf.view);
  };

  // The user's own saves, new notes, deletions and renames in the article view.
  rt.vaultEvent = async ({ type, path, oldPath }) => {
    if (!ready) return; // no plugin yet: the first one starts from a fresh listing
    const p = normalizePath(path);
    if (type === "delete") {
      const f = fileAt(p);
      await rt.refreshVault();
      if (f) await fileEvent("delete", f);
      return;
    }
    if (type === "rename") {
      const from = normalizePath(oldPath), f = fileAt(from);
      if (f) { byPath.delete(from); f._setPath(p); byPath.set(p, f); }
      await rt.refreshVault();
      const now = fileAt(p);
      if (now) await fileEvent("rename", now, from);
      return;
    }
    const had = fileAt(p);
    await rt.refreshVault();
    const f = fileAt(p);
    if (f) await fileEvent(type === "create" || !had ? "create" : "modify", f);
  };

  return rt;
}
