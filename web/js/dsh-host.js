// Host page of one DSH plugin's client view (/dsh-host.html?plugin=<id>). It stands in for the
// DSH client: it loads the plugin's client entry, offers it the client API (slots, locale,
// connection, layout, workspaces, events and services) and the workbench's host object
// window.velmora, and renders the panel the plugin registers with React.
const React = window.React;
const ReactDOM = window.ReactDOM;
const root = document.getElementById("dsh-root");
const pluginId = new URLSearchParams(location.search).get("plugin") || "";

// ---------------------------------------------------------------------------------------------
// Error cards

function card(title, detail) {
  const box = document.createElement("div");
  box.className = "notice-card dsh-card";
  box.setAttribute("role", "alert");
  const h = document.createElement("h2");
  h.textContent = title;
  const p = document.createElement("pre");
  p.className = "muted dsh-detail";
  p.textContent = detail || "未知错误";
  const btn = document.createElement("button");
  btn.type = "button";
  btn.className = "btn btn-primary";
  btn.textContent = "重新加载";
  btn.addEventListener("click", () => location.reload());
  box.append(h, p, btn);
  root.replaceChildren(box);
}

function errText(e) {
  return (e && (e.stack || e.message)) || (e ? String(e) : "");
}

// ---------------------------------------------------------------------------------------------
// The local API

function token() {
  const m = document.querySelector('meta[name="velmora-token"]');
  return (m && m.getAttribute("content")) || "";
}

async function api(method, path, body, query) {
  let url = path;
  if (query) {
    const qs = new URLSearchParams();
    for (const [k, v] of Object.entries(query)) {
      if (v === undefined || v === null || v === "") continue;
      qs.append(k, String(v));
    }
    const s = qs.toString();
    if (s) url += (url.includes("?") ? "&" : "?") + s;
  }
  const headers = {};
  const t = token();
  if (t) headers["X-Velmora-Token"] = t;
  const init = { method, headers };
  if (body !== undefined) {
    headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  const res = await fetch(url, init);
  const text = await res.text();
  let data;
  if (text !== "") {
    try {
      data = JSON.parse(text);
    } catch {
      data = { error: text };
    }
  }
  if (!res.ok) {
    const err = new Error((data && typeof data.error === "string" && data.error) || "请求失败 " + res.status);
    err.status = res.status;
    throw err;
  }
  return data;
}

const enc = encodeURIComponent;
const itemPath = (kind, id) => `/api/galleries/${enc(kind)}/items/${enc(id)}`;

function imageUrl(kind, id, options = {}) {
  const o = options || {};
  const qs = new URLSearchParams();
  if (o.variant) qs.set("variant", o.variant);
  if (o.size) qs.set("size", o.size);
  const t = token();
  if (t) qs.set("t", t);
  const s = qs.toString();
  return itemPath(kind, id) + "/image" + (s ? "?" + s : "");
}

const velmora = {
  pluginId,
  galleries: {
    async list() {
      const ans = await api("GET", "/api/galleries");
      return (ans && Array.isArray(ans.galleries) && ans.galleries) || [];
    },
    items: (kind, query = {}) => api("GET", `/api/galleries/${enc(kind)}/items`, undefined, query || {}),
    async item(kind, id) {
      const ans = await api("GET", itemPath(kind, id));
      return ans ? ans.item : undefined;
    },
    imageUrl,
    async imageDataUrl(kind, id, options) {
      const headers = {};
      const t = token();
      if (t) headers["X-Velmora-Token"] = t;
      const res = await fetch(imageUrl(kind, id, options), { headers });
      if (!res.ok) throw new Error(`读取画廊图片失败 (${res.status})`);
      const blob = await res.blob();
      return new Promise((resolve, reject) => {
        const reader = new FileReader();
        reader.onload = () => resolve(String(reader.result));
        reader.onerror = () => reject(new Error("图片转换失败"));
        reader.readAsDataURL(blob);
      });
    },
    materialize: (kind, id, variant) => api("POST", itemPath(kind, id) + "/materialize", variant ? { variant } : {}),
    register: (registration = {}) => {
      const body = { ...(registration || {}) };
      if (!body.owner) body.owner = pluginId;
      return api("POST", "/api/host/galleries/register", body);
    },
    unregister: (kind) => api("DELETE", `/api/host/galleries/${enc(kind)}`, undefined, { owner: pluginId }),
  },
  models: {
    list: (purpose) => api("GET", "/api/host/models", undefined, purpose ? { purpose } : undefined),
    chat: (request) => api("POST", "/api/host/models/chat", request),
    quote: (request) => api("POST", "/api/quote", request),
    generate: (request = {}) => {
      const body = { ...(request || {}) };
      if (body.mode === undefined) body.mode = "plugin";
      return api("POST", "/api/generate", body);
    },
  },
};

// ---------------------------------------------------------------------------------------------
// Page state and the client context

const modules = [];
const mainPanels = new Map(); // key -> { meta, component }
const fallbackPanels = [];
let activeKey = "";
let panelLabel = "";
const listeners = new Map();
const provided = new Map();
let waiters = [];
const disposers = [];
const dictionaries = {}; // namespace -> language -> key -> text
let activeLang = (navigator.language || "").toLowerCase().startsWith("en") ? "en" : "zh";
let rerender = () => {};

window.velmora = velmora;
window.__ModuleLoader__ = {
  load(def) {
    if (def && typeof def.factory === "function") modules.push(def);
  },
};

function addDisposer(fn) {
  if (typeof fn === "function") disposers.push(fn);
  return fn;
}

function emit(event, ...values) {
  const set = listeners.get(event);
  if (!set) return;
  for (const fn of [...set]) {
    try {
      fn(...values);
    } catch {
      // a listener's failure is its own
    }
  }
}

function namesOf(names) {
  if (Array.isArray(names)) return names.map(String);
  if (names && typeof names === "object") return Object.keys(names);
  if (typeof names === "string") return [names];
  return [];
}

function wakeWaiters() {
  for (let i = waiters.length - 1; i >= 0; i--) {
    const w = waiters[i];
    if (w.cancelled || w.called) {
      waiters.splice(i, 1);
      continue;
    }
    if (!w.names.every((n) => ctx.get(n) !== undefined)) continue;
    w.called = true;
    waiters.splice(i, 1);
    try {
      addDisposer(w.cb(ctx));
    } catch {
      // errors of inject callbacks are swallowed
    }
  }
}

const slots = {
  register(meta, component) {
    const m = meta || {};
    if (m.name === "main" && component) {
      const key = m.key || m.id || "main-" + mainPanels.size;
      mainPanels.set(key, { meta: m, component });
      if (!activeKey) activeKey = key;
      rerender();
      return () => {
        mainPanels.delete(key);
        if (activeKey === key) activeKey = mainPanels.size ? mainPanels.keys().next().value : "";
        rerender();
      };
    }
    if (m.name === "settings.section" && component) {
      const panel = { meta: m, component };
      fallbackPanels.push(panel);
      rerender();
      return () => {
        const i = fallbackPanels.indexOf(panel);
        if (i >= 0) fallbackPanels.splice(i, 1);
        rerender();
      };
    }
    if (m.name === "sidebar.panellist") {
      const label = typeof m.label === "function" ? m.label() : m.label;
      if (typeof label === "string") panelLabel = label;
    }
    return () => {};
  },
  inject(name, fn) {
    const r = typeof fn === "function" ? fn() : undefined;
    if (typeof r === "function") return addDisposer(r);
    return undefined;
  },
};

function fillParams(text, params) {
  return String(text).replace(/\{(\w+)\}/g, (whole, k) => (params && params[k] !== undefined ? String(params[k]) : whole));
}

const locale = {
  register(namespace, dicts) {
    const ns = (dictionaries[namespace] = dictionaries[namespace] || {});
    for (const [lang, entries] of Object.entries(dicts || {})) {
      const l = lang.toLowerCase();
      ns[l] = { ...(ns[l] || {}), ...(entries || {}) };
    }
    return () => {};
  },
  bind(namespace) {
    return (key, params) => {
      const ns = dictionaries[namespace] || {};
      const order = [activeLang, activeLang.split("-")[0], "zh", "zh-cn", "en"];
      const dict = order.map((l) => ns[l]).find((d) => d);
      const text = dict && Object.prototype.hasOwnProperty.call(dict, key) ? dict[key] : key;
      return fillParams(text, params);
    };
  },
  getLocale: () => ({ active: activeLang, default: "zh", supported: ["zh", "en"] }),
  setLocale(lang) {
    const l = String(lang || "").trim().toLowerCase();
    if (!l || l === activeLang) return;
    activeLang = l;
    emit("locale/change", { active: l });
    rerender();
  },
};

let rpcSeq = 0;
const connection = {
  rpc: {
    async call(basePath = "/api", method = "", payload, signal) {
      const b = String(basePath || "/api").replace(/\/+$/, "");
      const url = b + "/" + String(method || "").replace(/^\/+/, "");
      const headers = { "Content-Type": "application/json" };
      const t = token();
      if (t) headers["X-Velmora-Token"] = t;
      const body = { type: "client-request", rpcId: "dsh-rpc-" + Date.now().toString(36) + "-" + ++rpcSeq, method, payload };
      const res = await fetch(url, { method: "POST", headers, body: JSON.stringify(body), signal });
      if (!res.ok) {
        const err = new Error("transport failure for " + url + ": HTTP " + res.status);
        err.status = res.status;
        throw err;
      }
      const text = await res.text();
      const data = text ? JSON.parse(text) : undefined;
      if (data && data.type === "server-response" && "result" in data) return data.result;
      return data;
    },
  },
};

const layout = {
  selectPanel(key) {
    if (key) {
      activeKey = key;
      rerender();
    }
  },
  currentPanel: () => activeKey,
};

const workspaces = {
  async pickDirectory() {
    let ans;
    try {
      ans = await api("POST", "/api/host/pick-directory", {});
    } catch {
      throw new Error("无法打开系统目录选择器");
    }
    return (ans && ans.path) || undefined;
  },
};

const ctx = {
  name: pluginId,
  slots,
  locale,
  connection,
  layout,
  workspaces,
  uiWorkspace: workspaces,
  velmora,
  get(name) {
    switch (name) {
      case "slots": return slots;
      case "locale": return locale;
      case "connection": return connection;
      case "layout": return layout;
      case "workspaces":
      case "uiWorkspace": return workspaces;
      case "velmora": return velmora;
      default: return provided.get(name);
    }
  },
  on(event, listener) {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(listener);
    return addDisposer(() => listeners.get(event) && listeners.get(event).delete(listener));
  },
  emit,
  provide(name, value) {
    provided.set(name, value);
    addDisposer(() => {
      if (provided.get(name) === value) provided.delete(name);
    });
    wakeWaiters();
  },
  inject(names, cb) {
    const list = namesOf(names);
    if (list.every((n) => ctx.get(n) !== undefined)) {
      const r = cb(ctx);
      return typeof r === "function" ? addDisposer(r) : () => {};
    }
    const w = { names: list, cb, called: false, cancelled: false };
    waiters.push(w);
    return () => {
      w.cancelled = true;
    };
  },
  effect(fn) {
    const r = fn(ctx);
    if (typeof r === "function") return addDisposer(r);
    return () => {};
  },
};

window.addEventListener("pagehide", () => {
  for (let i = disposers.length - 1; i >= 0; i--) {
    try {
      disposers[i]();
    } catch {
      // unloading goes on
    }
  }
});

// ---------------------------------------------------------------------------------------------
// Modules and rendering

function jsx(type, props, key) {
  const p = { ...(props || {}) };
  const children = p.children;
  delete p.children;
  if (key !== undefined) p.key = key;
  if (children === undefined) return React.createElement(type, p);
  return Array.isArray(children) ? React.createElement(type, p, ...children) : React.createElement(type, p, children);
}
const jsxRuntime = { jsx, jsxs: jsx, jsxDEV: jsx, Fragment: React && React.Fragment };

function requireModule(name) {
  switch (name) {
    case "react": return React;
    case "react-dom":
    case "react-dom/client": return ReactDOM;
    case "react/jsx-runtime":
    case "react/jsx-dev-runtime": return jsxRuntime;
    default: throw new Error("DSH 兼容容器暂未提供前端模块：" + name);
  }
}

function resolvePanel() {
  if (activeKey && mainPanels.has(activeKey)) return mainPanels.get(activeKey);
  if (mainPanels.size) return mainPanels.values().next().value;
  return fallbackPanels[0] || null;
}

class Boundary extends (React ? React.Component : class {}) {
  constructor(props) {
    super(props);
    this.state = { error: null };
  }
  static getDerivedStateFromError(error) {
    return { error };
  }
  render() {
    if (!this.state.error) return this.props.children;
    const e = this.state.error;
    return React.createElement("div", { className: "notice-card dsh-card", role: "alert" },
      React.createElement("h2", null, "DSH 插件渲染异常"),
      React.createElement("pre", { className: "muted dsh-detail" }, errText(e) || "未知错误"),
      React.createElement("button", { type: "button", className: "btn btn-primary", onClick: () => location.reload() }, "重新加载"));
  }
}

function Host() {
  const [, setTick] = React.useState(0);
  React.useEffect(() => {
    rerender = () => setTick((n) => n + 1);
    return () => {
      rerender = () => {};
    };
  }, []);
  const panel = resolvePanel();
  if (!panel) return null;
  let props = {};
  if (typeof panel.meta.inject === "function") {
    try {
      props = panel.meta.inject(ctx) || {};
    } catch {
      props = {};
    }
  }
  return React.createElement(Boundary, null, React.createElement(panel.component, props));
}

function start() {
  modules.forEach((def) => {
    const exp = def.factory(requireModule);
    const d = exp && exp.default;
    const plugin = typeof d === "function" || (d && typeof d.apply === "function") ? d : exp;
    if (typeof plugin === "function") plugin(ctx);
    else if (plugin && typeof plugin.apply === "function") plugin.apply(ctx);
  });
  if (!resolvePanel()) {
    card("插件未注册主界面面板", "插件未向 ctx.slots 注册 main 或 settings.section 视图组件。");
    return;
  }
  if (panelLabel && window.parent !== window) {
    window.parent.postMessage({ kind: "dsh-panel-meta", pluginId, label: panelLabel }, location.origin);
  }
  root.replaceChildren();
  ReactDOM.createRoot(root).render(React.createElement(Host));
}

function main() {
  document.title = "DSH 插件容器 · Velmora";
  const loading = document.createElement("p");
  loading.className = "muted";
  loading.textContent = "正在加载 DSH 插件界面…";
  root.replaceChildren(loading);
  if (!pluginId) {
    card("缺少插件标识", "URL 缺少 ?plugin=<id> 参数。");
    return;
  }
  if (!React || !ReactDOM) {
    card("DSH 插件初始化失败", "React 运行库未能加载。");
    return;
  }
  let firstError = "";
  const onError = (ev) => {
    if (firstError) return;
    const e = ev.error;
    if (e && e.stack) firstError = e.stack;
    else if (ev.message) firstError = ev.message + (ev.lineno ? " (第 " + ev.lineno + " 行)" : "");
    else firstError = "插件脚本执行错误";
  };
  window.addEventListener("error", onError);
  const src = "/files/dsh-client/" + enc(pluginId) + (token() ? "?t=" + enc(token()) : "");
  const script = document.createElement("script");
  script.src = src;
  script.async = false;
  script.onerror = () => card("无法加载 DSH 插件前端脚本", firstError || src);
  script.onload = () => {
    window.removeEventListener("error", onError);
    if (!modules.length) {
      if (firstError) card("DSH 插件前端脚本解析或执行失败", firstError);
      else card("插件未注册前端模块", "未检测到 window.__ModuleLoader__.load(...) 调用。");
      return;
    }
    try {
      start();
    } catch (e) {
      card("DSH 插件初始化失败", errText(e));
    }
  };
  document.body.appendChild(script);
}

main();
