// The helpers that the desktop writing application adds to every DOM node and to the window,
// which community plugins call everywhere (`containerEl.createEl("h2", { text })`, `addClass`,
// `empty()`, global `createDiv`…), and the Lucide icons behind `setIcon`. Installed once on the
// host frame's own window, so every element a plugin makes or is given has them.

const SVG_NS = "http://www.w3.org/2000/svg";

function applyInfo(el, o) {
  if (typeof o === "string") o = { cls: o };
  o = o || {};
  if (o.cls) el.classList.add(...(Array.isArray(o.cls) ? o.cls : String(o.cls).split(/\s+/)).filter(Boolean));
  if (o.text !== undefined && o.text !== null) {
    if (o.text instanceof el.ownerDocument.defaultView.DocumentFragment) el.append(o.text);
    else el.textContent = String(o.text);
  }
  if (o.attr) for (const [k, v] of Object.entries(o.attr)) setAttr(el, k, v);
  if (o.title !== undefined) el.title = o.title;
  if (o.value !== undefined) el.value = o.value;
  if (o.type !== undefined) el.type = o.type;
  if (o.placeholder !== undefined) el.placeholder = o.placeholder;
  if (o.href !== undefined) el.href = o.href;
  return o;
}

function setAttr(el, name, value) {
  if (value === null || value === undefined || value === false) el.removeAttribute(name);
  else el.setAttribute(name, value === true ? "" : String(value));
}

function place(parent, el, o) {
  const target = (o && o.parent) || parent;
  if (!target) return;
  if (o && o.prepend) target.prepend(el); else target.append(el);
}

export function installDomHelpers(win) {
  if (win.__obsDomHelpers) return;
  win.__obsDomHelpers = true;
  const doc = win.document;
  const def = (proto, name, fn) => Object.defineProperty(proto, name, { value: fn, configurable: true, writable: true });
  const getter = (proto, name, fn) => Object.defineProperty(proto, name, { get: fn, configurable: true });

  function createElIn(parent, tag, o, cb) {
    const el = doc.createElement(tag);
    const info = applyInfo(el, o);
    place(parent, el, info);
    if (cb) cb(el);
    return el;
  }
  function createSvgIn(parent, tag, o, cb) {
    const el = doc.createElementNS(SVG_NS, tag);
    if (typeof o === "string") o = { cls: o };
    o = o || {};
    if (o.cls) el.classList.add(...(Array.isArray(o.cls) ? o.cls : String(o.cls).split(/\s+/)).filter(Boolean));
    if (o.attr) for (const [k, v] of Object.entries(o.attr)) setAttr(el, k, v);
    place(parent, el, o);
    if (cb) cb(el);
    return el;
  }

  const N = win.Node.prototype;
  def(N, "detach", function () { if (this.parentNode) this.parentNode.removeChild(this); });
  def(N, "empty", function () { while (this.lastChild) this.removeChild(this.lastChild); });
  def(N, "insertAfter", function (node, child) { this.insertBefore(node, child ? child.nextSibling : this.firstChild); return node; });
  def(N, "indexOf", function (other) { return Array.prototype.indexOf.call(this.childNodes, other); });
  def(N, "setChildrenInPlace", function (children) {
    const want = new Set(children);
    for (const c of [...this.childNodes]) if (!want.has(c)) this.removeChild(c);
    let at = this.firstChild;
    for (const c of children) { if (c === at) at = at.nextSibling; else this.insertBefore(c, at); }
  });
  def(N, "appendText", function (val) { this.appendChild(doc.createTextNode(String(val))); });
  def(N, "instanceOf", function (type) { return this instanceof type; });
  def(N, "createEl", function (tag, o, cb) { return createElIn(this, tag, o, cb); });
  def(N, "createDiv", function (o, cb) { return createElIn(this, "div", o, cb); });
  def(N, "createSpan", function (o, cb) { return createElIn(this, "span", o, cb); });
  def(N, "createSvg", function (tag, o, cb) { return createSvgIn(this, tag, o, cb); });
  getter(N, "doc", function () { return this.ownerDocument || doc; });
  getter(N, "win", function () { return (this.ownerDocument || doc).defaultView || win; });
  getter(N, "constructorWin", function () { return win; });

  const E = win.Element.prototype;
  def(E, "getText", function () { return this.textContent || ""; });
  def(E, "setText", function (val) {
    if (val instanceof win.DocumentFragment) this.replaceChildren(val);
    else this.textContent = val === undefined || val === null ? "" : String(val);
  });
  const split = (list) => list.flatMap((c) => String(c).split(/\s+/)).filter(Boolean);
  def(E, "addClass", function (...c) { this.classList.add(...split(c)); });
  def(E, "addClasses", function (c) { this.classList.add(...split(c || [])); });
  def(E, "removeClass", function (...c) { this.classList.remove(...split(c)); });
  def(E, "removeClasses", function (c) { this.classList.remove(...split(c || [])); });
  def(E, "toggleClass", function (c, value) { for (const x of split(Array.isArray(c) ? c : [c])) this.classList.toggle(x, !!value); });
  def(E, "hasClass", function (c) { return this.classList.contains(c); });
  def(E, "setAttr", function (k, v) { setAttr(this, k, v); });
  def(E, "setAttrs", function (o) { for (const [k, v] of Object.entries(o || {})) setAttr(this, k, v); });
  def(E, "getAttr", function (k) { return this.getAttribute(k); });
  def(E, "matchParent", function (sel, last) {
    for (let e = this; e; e = e.parentElement) { if (e.matches(sel)) return e; if (e === last) break; }
    return null;
  });
  def(E, "getCssPropertyValue", function (p, pseudo) { return win.getComputedStyle(this, pseudo).getPropertyValue(p); });
  def(E, "isActiveElement", function () { return this.ownerDocument.activeElement === this; });
  def(E, "find", function (sel) { return this.querySelector(sel); });
  def(E, "findAll", function (sel) { return [...this.querySelectorAll(sel)]; });
  def(E, "findAllSelf", function (sel) { return [...(this.matches(sel) ? [this] : []), ...this.querySelectorAll(sel)]; });
  def(E, "setCssStyles", function (s) { Object.assign(this.style, s || {}); });
  def(E, "setCssProps", function (p) { for (const [k, v] of Object.entries(p || {})) this.style.setProperty(k.startsWith("--") ? k : k.replace(/[A-Z]/g, (m) => "-" + m.toLowerCase()), v); });

  const H = win.HTMLElement.prototype;
  def(H, "show", function () { this.style.removeProperty("display"); });
  def(H, "hide", function () { this.style.display = "none"; });
  def(H, "toggle", function (show) { if (show) this.show(); else this.hide(); });
  def(H, "toggleVisibility", function (v) { this.style.visibility = v ? "" : "hidden"; });
  def(H, "isShown", function () { return !!this.offsetParent || win.getComputedStyle(this).display !== "none"; });
  getter(H, "innerWidth", function () { const s = win.getComputedStyle(this); return this.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight); });
  getter(H, "innerHeight", function () { const s = win.getComputedStyle(this); return this.clientHeight - parseFloat(s.paddingTop) - parseFloat(s.paddingBottom); });
  // Delegated listeners: `on("click", ".item", fn)` calls fn with the matching descendant.
  function on(type, selector, listener, options) {
    const callback = (ev) => {
      const t = ev.target && ev.target.closest ? ev.target.closest(selector) : null;
      if (t && (this === t || this.contains(t))) listener.call(this, ev, t);
    };
    this._EVENTS = this._EVENTS || {};
    (this._EVENTS[type] = this._EVENTS[type] || []).push({ selector, listener, options, callback });
    this.addEventListener(type, callback, options);
  }
  function off(type, selector, listener, options) {
    const list = (this._EVENTS && this._EVENTS[type]) || [];
    for (const e of list.filter((x) => x.selector === selector && x.listener === listener)) {
      this.removeEventListener(type, e.callback, options);
      list.splice(list.indexOf(e), 1);
    }
  }
  def(H, "on", on); def(H, "off", off);
  def(win.Document.prototype, "on", on); def(win.Document.prototype, "off", off);
  def(H, "onClickEvent", function (fn, options) { this.addEventListener("click", fn, options); this.addEventListener("auxclick", fn, options); });
  def(H, "onNodeInserted", function (fn, once) {
    let done = false;
    const check = () => { if (done || !this.isConnected) return; if (once) { done = true; obs.disconnect(); } fn(); };
    const obs = new win.MutationObserver(check);
    obs.observe(doc, { childList: true, subtree: true });
    if (this.isConnected) win.setTimeout(check, 0);
    return () => obs.disconnect();
  });
  def(H, "onWindowMigrated", function () { return () => {}; });
  def(H, "trigger", function (type) { this.dispatchEvent(new win.Event(type, { bubbles: true })); });
  def(win.SVGElement.prototype, "setCssStyles", E.setCssStyles);

  const F = win.DocumentFragment.prototype;
  def(F, "find", function (sel) { return this.querySelector(sel); });
  def(F, "findAll", function (sel) { return [...this.querySelectorAll(sel)]; });

  def(win.UIEvent.prototype, "instanceOf", function (type) { return this instanceof type; });
  getter(win.UIEvent.prototype, "targetNode", function () { return this.target; });
  getter(win.UIEvent.prototype, "win", function () { return this.view || win; });
  getter(win.UIEvent.prototype, "doc", function () { return (this.view || win).document; });

  // Globals.
  const G = (name, v) => { if (!(name in win)) win[name] = v; };
  win.createEl = (tag, o, cb) => createElIn(null, tag, o, cb);
  win.createDiv = (o, cb) => createElIn(null, "div", o, cb);
  win.createSpan = (o, cb) => createElIn(null, "span", o, cb);
  win.createSvg = (tag, o, cb) => createSvgIn(null, tag, o, cb);
  win.createFragment = (cb) => { const f = doc.createDocumentFragment(); if (cb) cb(f); return f; };
  win.activeWindow = win;
  win.activeDocument = doc;
  G("fish", (sel) => doc.querySelector(sel));
  G("fishAll", (sel) => [...doc.querySelectorAll(sel)]);
  G("isBoolean", (x) => typeof x === "boolean");
  G("sleep", (ms) => new Promise((r) => win.setTimeout(r, ms)));
  G("nextFrame", () => new Promise((r) => win.requestAnimationFrame(() => r())));
  G("ready", (fn) => { if (doc.readyState !== "loading") fn(); else doc.addEventListener("DOMContentLoaded", fn); });
  G("ajaxPromise", (o) => win.fetch(o.url, { method: o.method || "GET", headers: o.headers, body: typeof o.data === "object" && !(o.data instanceof ArrayBuffer) ? JSON.stringify(o.data) : o.data }).then((r) => r.text()));
  G("ajax", (o) => win.ajaxPromise(o).then((t) => o.success && o.success(t), (e) => o.error && o.error(e)));

  const P = (proto, name, fn) => { if (!Object.prototype.hasOwnProperty.call(proto, name)) def(proto, name, fn); };
  P(win.Array.prototype, "first", function () { return this[0]; });
  P(win.Array.prototype, "last", function () { return this[this.length - 1]; });
  P(win.Array.prototype, "contains", function (x) { return this.includes(x); });
  P(win.Array.prototype, "remove", function (x) { const i = this.indexOf(x); if (i >= 0) this.splice(i, 1); });
  P(win.Array.prototype, "unique", function () { return [...new Set(this)]; });
  P(win.Array.prototype, "shuffle", function () { for (let i = this.length - 1; i > 0; i--) { const j = Math.floor(Math.random() * (i + 1)); [this[i], this[j]] = [this[j], this[i]]; } return this; });
  P(win.Array, "combine", (arrays) => [].concat(...arrays));
  P(win.String.prototype, "contains", function (x) { return this.includes(x); });
  P(win.String.prototype, "format", function (...args) { return this.replace(/\{(\d+)\}/g, (m, i) => (args[i] !== undefined ? args[i] : m)); });
  P(win.String, "isString", (x) => typeof x === "string");
  P(win.Number, "isNumber", (x) => typeof x === "number");
  P(win.Math, "clamp", (v, lo, hi) => Math.min(Math.max(v, lo), hi));
  P(win.Math, "square", (v) => v * v);
  P(win.Object, "isEmpty", (o) => Object.keys(o || {}).length === 0);
  P(win.Object, "each", (o, cb, ctx) => { for (const k of Object.keys(o || {})) if (cb.call(ctx, o[k], k) === false) return false; return true; });
}

// The application's older icon names that plugins still pass, and the Lucide icon drawn for each.
const LEGACY = {
  dice: "dices", reset: "rotate-ccw", gear: "settings", cross: "x", "cross-in-box": "square-x", checkmark: "check",
  document: "file", documents: "files", help: "circle-help", "left-arrow": "arrow-left", "right-arrow": "arrow-right",
  "up-arrow-with-tail": "arrow-up", "down-arrow-with-tail": "arrow-down", "left-arrow-with-tail": "arrow-left",
  "right-arrow-with-tail": "arrow-right", "sheets-in-box": "archive", "paper-plane": "send", sync: "refresh-cw",
  install: "download", enter: "log-in", "lines-of-text": "align-left", "bullet-list": "list", hashtag: "hash",
  "broken-link": "unlink", "create-new": "file-plus", "popup-open": "external-link", "go-to-file": "file-search",
  "pdf-file": "file-text", "image-file": "image", "audio-file": "file-audio", "magnifying-glass": "search",
  microphone: "mic", "stacked-levels": "layers", switch: "toggle-left", "plus-with-circle": "circle-plus",
  "wrench-screwdriver-glyph": "wrench", "bracket-glyph": "brackets", "calendar-with-checkmark": "calendar-check",
  "uppercase-lowercase-a": "case-sensitive", "vertical-split": "columns-2", "horizontal-split": "rows-2",
  "vertical-three-dots": "more-vertical", "three-horizontal-bars": "menu", "open-vault": "vault", "logo-crystal": "gem",
};

// Icons: Lucide's, by their kebab-case names with or without the "lucide-" prefix (and the older
// names above), plus the ones plugins add with addIcon (an SVG body for a 0 0 100 100 view box).
export function makeIcons(lucide, doc) {
  const custom = new Map();
  const lucideName = (name) => (Object.hasOwn(LEGACY, name) ? LEGACY[name] : String(name).replace(/^lucide-/, ""));
  const pascal = (name) => lucideName(name).split(/[-_]/).filter(Boolean).map((p) => p[0].toUpperCase() + p.slice(1)).join("");
  const lucideNode = (name) => {
    if (!lucide) return null;
    const icons = lucide.icons || lucide;
    return icons[pascal(name)] || null;
  };
  function getIcon(name) {
    const id = String(name || "");
    if (custom.has(id)) {
      const svg = doc.createElementNS(SVG_NS, "svg");
      svg.setAttribute("viewBox", "0 0 100 100");
      svg.setAttribute("width", "18"); svg.setAttribute("height", "18");
      svg.setAttribute("class", "svg-icon " + id);
      svg.innerHTML = custom.get(id);
      return svg;
    }
    const node = lucideNode(id);
    if (!node) return null;
    const svg = lucide.createElement(node);
    svg.setAttribute("width", "18"); svg.setAttribute("height", "18");
    svg.setAttribute("class", "svg-icon lucide-" + lucideName(id));
    return svg;
  }
  return {
    custom,
    getIcon,
    addIcon(id, svgBody) { custom.set(String(id), String(svgBody)); },
    removeIcon(id) { custom.delete(String(id)); },
    getIconIds() {
      const icons = lucide ? Object.keys(lucide.icons || {}) : [];
      return [...custom.keys(), ...icons.map((n) => "lucide-" + n.replace(/([a-z0-9])([A-Z])/g, "$1-$2").replace(/([A-Za-z])([0-9])/g, "$1-$2").toLowerCase())];
    },
    setIcon(parent, name) {
      if (!parent) return;
      const svg = getIcon(name);
      parent.replaceChildren(...(svg ? [svg] : []));
    },
  };
}
