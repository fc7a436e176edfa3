// Frame page of the writing-plugin runtime. The runtime (the app shim and its back-end routes)
// is not part of this build yet; the page reports that to its parent instead of pretending.
import { SHIM_READY } from "./obsidian-shim.js";

const root = document.getElementById("obsidian-root");
const p = document.createElement("p");
p.className = "muted";
p.textContent = SHIM_READY ? "" : "写作插件运行环境尚未接入。";
root.replaceChildren(p);
if (window.parent !== window) {
  window.parent.postMessage({ kind: "obsidian-host-ready", ready: SHIM_READY }, location.origin);
}
