// The workbench's local API as plugins reach it: calls with the host token, the default text
// model, the llm service's model list and chat stream, and the "velmora" service of one plugin.
import { HOST_URL, HOST_TOKEN } from "./env.mjs";
import { errorText } from "./log.mjs";

let defaultModel = "site:auto";
// The text model a plugin gets when it asks for "default" (the host's choice at the last sync).
export function currentDefaultModel() {
  return defaultModel;
}

export async function hostCall(method, route, { body, query, signal, raw } = {}) {
  if (!HOST_URL) throw new Error("VELMORA_HOST_URL 未配置");
  let url = HOST_URL + route;
  if (query) {
    const qs = new URLSearchParams();
    for (const [k, v] of Object.entries(query)) {
      if (v === undefined || v === null || v === "") continue;
      qs.append(k, String(v));
    }
    const text = qs.toString();
    if (text) url += "?" + text;
  }
  const headers = {};
  if (HOST_TOKEN) headers["X-Velmora-Token"] = HOST_TOKEN;
  let payload;
  if (body !== undefined) {
    headers["Content-Type"] = "application/json";
    payload = JSON.stringify(body);
  }
  const res = await fetch(url, { method, headers, body: payload, signal });
  if (raw) return res;
  const text = await res.text();
  let data;
  if (text !== "") {
    try {
      data = JSON.parse(text);
    } catch {
      data = { error: text };
    }
  }
  if (res.status < 200 || res.status > 299) {
    const msg = data && typeof data.error === "string" && data.error ? data.error : `宿主接口调用失败 (${res.status})`;
    const err = new Error(msg);
    err.status = res.status;
    err.code = data && data.code;
    throw err;
  }
  return data;
}

const enc = encodeURIComponent;

export async function refreshDefaultModel() {
  try {
    const ans = await hostCall("GET", "/api/host/models", { query: { purpose: "text" }, signal: AbortSignal.timeout(5000) });
    if (ans && typeof ans.defaultTextModel === "string" && ans.defaultTextModel) defaultModel = ans.defaultTextModel;
  } catch {
    // The workbench may still be starting: keep the model we had.
  }
}

// The text models of the host's model summary as listed entries. The summary names them by
// reference inside its service and provider lists.
export function textModelEntries(ans) {
  const out = [];
  const seen = new Set();
  const add = (ref, label) => {
    if (typeof ref !== "string" || !ref || seen.has(ref)) return;
    seen.add(ref);
    out.push({ provider: "velmora", id: ref, model: ref, label: label || ref });
  };
  if (!ans || typeof ans !== "object") return out;
  if (Array.isArray(ans.text)) {
    for (const m of ans.text) if (m) add(m.ref, m.label || m.name);
    return out;
  }
  for (const m of Array.isArray(ans.siteAI) ? ans.siteAI : []) if (m) add(m.ref || m.id, m.label || m.name);
  for (const p of Array.isArray(ans.textProviders) ? ans.textProviders : []) {
    for (const m of Array.isArray(p && p.models) ? p.models : []) {
      if (m) add(m.ref || (p.id && m.id ? p.id + ":" + m.id : ""), m.label || m.name);
    }
  }
  if (typeof ans.defaultTextModel === "string" && ans.defaultTextModel) add(ans.defaultTextModel, "");
  return out;
}

function flattenContent(content) {
  if (typeof content === "string") return content;
  if (!Array.isArray(content)) return "";
  const parts = [];
  for (const c of content) {
    if (typeof c === "string") parts.push(c);
    else if (c && typeof c === "object" && typeof c.text === "string") parts.push(c.text);
  }
  return parts.join("\n");
}

export async function* llmStream(model, callOptions, prepSignal) {
  const signal = callOptions.signal || prepSignal;
  const messages = [];
  if (typeof callOptions.system === "string" && callOptions.system.trim()) {
    messages.push({ role: "system", content: callOptions.system });
  }
  for (const m of Array.isArray(callOptions.messages) ? callOptions.messages : []) {
    if (!m) continue;
    const content = flattenContent(m.content);
    if (!content) continue;
    messages.push({ role: m.role || "user", content });
  }
  let ans;
  try {
    ans = await hostCall("POST", "/api/host/models/chat", {
      body: { modelRef: model || "", capability: "text", messages },
      signal,
    });
  } catch (e) {
    if (signal && signal.aborted) {
      yield { type: "finish", reason: { kind: "aborted" } };
    } else {
      yield { type: "finish", reason: { kind: "error", failure: { code: (e && e.code) || "HOST_ERROR", message: errorText(e) } } };
    }
    return;
  }
  const text = ans && typeof ans.content === "string" ? ans.content : "";
  if (text) yield { type: "text-delta", text };
  yield { type: "finish", reason: { kind: "stop" } };
}

// The workbench as one plugin sees it; owner and image root are that plugin's.
export function hostService(record) {
  const id = record.id;
  const itemPath = (kind, itemId) => `/api/galleries/${enc(kind)}/items/${enc(itemId)}`;
  const imageBytes = async (kind, itemId, options = {}) => {
    const o = options || {};
    const res = await hostCall("GET", itemPath(kind, itemId) + "/image", {
      query: { variant: o.variant, size: o.size },
      raw: true,
    });
    if (res.status < 200 || res.status > 299) throw new Error(`读取画廊图片失败 (${res.status})`);
    const bytes = new Uint8Array(await res.arrayBuffer());
    return { bytes, contentType: res.headers.get("content-type") || "application/octet-stream" };
  };
  return {
    pluginId: id,
    galleries: {
      async list() {
        const ans = await hostCall("GET", "/api/galleries");
        return (ans && Array.isArray(ans.galleries) && ans.galleries) || [];
      },
      items: (kind, query = {}) => hostCall("GET", `/api/galleries/${enc(kind)}/items`, { query: query || {} }),
      async item(kind, itemId) {
        const ans = await hostCall("GET", itemPath(kind, itemId));
        return ans ? ans.item : undefined;
      },
      imageBytes,
      image: imageBytes,
      materialize: (kind, itemId, variant) =>
        hostCall("POST", itemPath(kind, itemId) + "/materialize", { body: variant ? { variant } : {} }),
      register: (registration = {}) =>
        hostCall("POST", "/api/host/galleries/register", {
          body: { ...(registration || {}), owner: id, imageRoot: (registration && registration.imageRoot) || record.entry.dir },
        }),
      unregister: (kind) => hostCall("DELETE", `/api/host/galleries/${enc(kind)}`, { query: { owner: id } }),
    },
    models: {
      list: (purpose) => hostCall("GET", "/api/host/models", { query: purpose ? { purpose } : undefined }),
      chat: (request) => hostCall("POST", "/api/host/models/chat", { body: request || {} }),
      quote: (request) => hostCall("POST", "/api/quote", { body: request || {} }),
      generate: (request = {}) => {
        const body = { ...(request || {}) };
        if (body.mode === undefined) body.mode = "plugin";
        return hostCall("POST", "/api/generate", { body });
      },
    },
  };
}
