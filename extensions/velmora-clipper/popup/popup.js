// The toolbar popup: pairing state, the connection fields, the clip button of the current tab and
// the list of recent clips. All state lives in the service worker; the popup only asks it.
const DEFAULT_SITE_BASE = "https://velmora.example";
const $ = (id) => document.getElementById(id);

export function normalizeClientInput(raw) {
  let s = String(raw ?? "").trim();
  if (!s) return "http://127.0.0.1:18520";
  if (/^\d+$/.test(s)) return "http://127.0.0.1:" + s;
  s = s.replace(/\/api\/inspirations\/clip\/?$/i, "");
  return s.replace(/\/+$/, "");
}

const send = (msg) => chrome.runtime.sendMessage(msg);

function say(text, bad) {
  const m = $("msg");
  m.textContent = text;
  m.hidden = !text;
  m.classList.toggle("bad", !!bad);
}

function paintStatus(local, config) {
  const pill = $("status");
  if (local && local.ok) pill.textContent = "🟢 本机已连接";
  else if (String(config.siteToken || "").trim()) pill.textContent = "☁ 云端暂存模式";
  else pill.textContent = "🔴 未配对";
}

function paintRecent(list) {
  const ul = $("recent");
  ul.replaceChildren();
  $("recentCount").textContent = list.length + " 条";
  $("recentEmpty").hidden = list.length > 0;
  const tags = { local: "已进本机", cloud: "云端暂存", failed: "失败" };
  for (const r of list) {
    const li = document.createElement("li");
    const t = document.createElement("span");
    t.className = "t";
    t.textContent = r.title || "未命名灵感";
    t.title = r.error || r.sourceUrl || "";
    const tag = document.createElement("span");
    tag.className = "tag " + (r.channel || "");
    tag.textContent = tags[r.channel] || tags.failed;
    li.append(t, tag);
    ul.append(li);
  }
}

function fill(config) {
  $("clientUrl").value = config.clientUrl || "";
  $("clipToken").value = config.clipToken || "";
  $("autoOrganize").checked = config.autoOrganize !== false;
  $("siteBase").value = config.siteBase || DEFAULT_SITE_BASE;
  $("siteToken").value = config.siteToken || "";
}

async function activeTab() {
  const [tab] = await chrome.tabs.query({ active: true, currentWindow: true });
  return tab || null;
}

const isChatGPT = (url) => /^https:\/\/(chatgpt\.com|chat\.openai\.com)\//.test(String(url || ""));
const isX = (url) => /^https:\/\/([a-z]+\.)?(x\.com|twitter\.com)\//.test(String(url || ""));

async function refresh() {
  const st = await send({ type: "getState" });
  if (!st || !st.ok) return;
  fill(st.config);
  paintStatus(st.local, st.config);
  if (st.local && !st.local.ok && st.local.error && String(st.config.clipToken || "").trim()) say(st.local.error, true);
  paintRecent(st.recentClips || []);
}

async function save() {
  const clientUrl = normalizeClientInput($("clientUrl").value);
  $("clientUrl").value = clientUrl;
  const config = {
    clientUrl,
    clipToken: $("clipToken").value.trim(),
    autoOrganize: $("autoOrganize").checked,
    siteBase: $("siteBase").value.trim() || DEFAULT_SITE_BASE,
    siteToken: $("siteToken").value.trim(),
  };
  $("save").disabled = true;
  try {
    const r = await send({ type: "saveConfig", config });
    const local = (r && r.local) || {};
    paintStatus(local, config);
    if (local.ok) say("连接成功！Velmora客户端 " + (local.version || ""));
    else if (config.siteToken) say("本机未开启（" + (local.error || "离线") + "），已启用云端暂存模式");
    else say(local.error || "连接失败，请确认客户端正在运行且 Token 正确", true);
  } finally {
    $("save").disabled = false;
  }
}

// Runs inside the page: what the page itself says about its picture and text.
function collectPage() {
  const meta = (sel) => (document.querySelector(sel) || {}).content || "";
  const sel = String(window.getSelection ? window.getSelection().toString() : "").trim();
  let imageUrl = meta('meta[property="og:image"]');
  if (!imageUrl) {
    const img = [...document.images].find((i) => /^https?:/.test(i.currentSrc || i.src) && i.naturalWidth >= 240 && i.naturalHeight >= 240);
    imageUrl = img ? img.currentSrc || img.src : "";
  }
  return { title: document.title, rawText: sel || meta('meta[name="description"]'), imageUrl, sourceUrl: location.href };
}

async function clipChatGPT(tab) {
  const ask = () => chrome.tabs.sendMessage(tab.id, { type: "openChatGPTBatchPicker" });
  try {
    let r = await ask().catch(() => null);
    if (!r || !r.ok) {
      await chrome.scripting.insertCSS({ target: { tabId: tab.id }, files: ["content/chatgpt-clipper.css"] });
      await chrome.scripting.executeScript({ target: { tabId: tab.id }, files: ["content/chatgpt-clipper.js"] });
      r = await ask().catch(() => null);
    }
    if (r && r.ok) return window.close();
  } catch { /* falls through to the message */ }
  say("未能唤起 ChatGPT 批量面板，请刷新 ChatGPT 页面后重试", true);
}

async function clipPage(tab) {
  $("clip").disabled = true;
  try {
    const [res] = await chrome.scripting.executeScript({ target: { tabId: tab.id }, func: collectPage });
    const page = (res && res.result) || {};
    const r = await send({
      type: "clip",
      payload: { ...page, prompt: page.rawText, sourceChannel: isX(tab.url) ? "x" : "chrome" },
      showToast: true,
    });
    if (r && r.ok) {
      say(r.channel === "cloud" ? "☁ 已存入云端暂存箱" : "✓ 已收进本机Velmora灵感库！");
      await refresh();
    } else {
      say("采集失败：" + ((r && r.error) || "请先配对本机客户端"), true);
    }
  } catch (e) {
    say("采集失败：" + ((e && e.message) || "请先配对本机客户端"), true);
  } finally {
    $("clip").disabled = false;
  }
}

async function main() {
  const tab = await activeTab();
  if (tab && isChatGPT(tab.url)) $("clip").textContent = "📌 批量抓取 ChatGPT";
  $("save").addEventListener("click", () => save().catch((e) => say(e.message, true)));
  $("clip").addEventListener("click", () => {
    if (!tab) return say("采集失败：没有可采集的页面", true);
    return isChatGPT(tab.url) ? clipChatGPT(tab) : clipPage(tab);
  });
  await refresh();
}

if (globalThis.chrome && chrome.runtime && chrome.runtime.id && typeof document !== "undefined") main();
