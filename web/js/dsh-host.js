// Host page of one DSH plugin's client view. The DSH client API that the page offers to plugin
// scripts belongs to the plugin bridge, which this build does not carry yet; the page says so
// instead of loading a client entry that would find no API.
const params = new URLSearchParams(location.search);
const pluginId = params.get("plugin") || "";
const root = document.getElementById("dsh-root");

function note(title, text) {
  const box = document.createElement("div");
  box.className = "notice-card";
  const h = document.createElement("h2");
  h.textContent = title;
  const p = document.createElement("p");
  p.className = "muted";
  p.textContent = text;
  box.append(h, p);
  root.replaceChildren(box);
}

const hasReact = typeof window.React === "object" && typeof window.ReactDOM === "object";
note(pluginId || "DSH 插件", hasReact
  ? "DSH 客户端运行环境尚未接入，插件面板暂不可用。"
  : "React 运行库未能加载，插件面板无法显示。");
if (window.parent !== window && pluginId) {
  window.parent.postMessage({ kind: "dsh-panel-meta", pluginId, label: pluginId }, location.origin);
}
