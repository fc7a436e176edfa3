// The chat view: sessions with the creative assistant. Each session is a document of kind
// chat_session (its messages, chosen models, skills and mode); every message the user sends
// posts the whole conversation to /api/chat/turn. The answer's tool steps, pictures, cost
// confirmation and requests for an install or removal are shown in the assistant's message;
// pictures keep drawing live through the event stream.
import { api, el, icon, money, openDialog, toast, uuid } from "../api.js";
import { skillPicker } from "../skills-ui.js";
import { loadRun, paintRunCard, runCard } from "./create-runs.js";
import { failure } from "./common.js";

const KIND = "chat_session";
const RATIOS = ["3:4", "1:1", "4:3", "9:16", "16:9"];

// A new session keeps the models and ratio of the one the user came from.
function newSession(from) {
  return {
    id: "chat-" + uuid(), name: "新会话", messages: [], skillIds: null, directPrompt: false,
    textModelRef: (from && from.textModelRef) || "", imageModelRef: (from && from.imageModelRef) || "",
    ratio: (from && from.ratio) || "3:4",
  };
}

// Turns still waiting for their answer, by session id. They outlive the view: a user who leaves
// 聊天 and comes back finds the turn still running, and its answer once it is in.
const liveTurns = new Map();
// The models the user last chose, for a first new session after coming back.
let lastChoice = null;

function fromDoc(doc) {
  const d = (doc && doc.data) || {};
  return {
    ...newSession(), ...d, id: doc.id, name: doc.name || d.name || "新会话",
    messages: Array.isArray(d.messages) ? d.messages : [], updatedAt: doc.updatedAt || "",
  };
}

// Inline Markdown (bold and code) as nodes, never as HTML.
function inline(text) {
  const out = [];
  const re = /(\*\*[^*]+\*\*|`[^`]+`)/g;
  let at = 0;
  for (const m of String(text).matchAll(re)) {
    if (m.index > at) out.push(text.slice(at, m.index));
    const t = m[0];
    out.push(t.startsWith("**") ? el("strong", null, t.slice(2, -2)) : el("code", null, t.slice(1, -1)));
    at = m.index + t.length;
  }
  if (at < text.length) out.push(text.slice(at));
  return out;
}

// The assistant's Markdown: paragraphs, "-" and "1." lists, bold and code.
export function markdown(text) {
  const box = el("div", { class: "chat-md" });
  let list = null;
  let para = null;
  for (const raw of String(text || "").split("\n")) {
    const line = raw.replace(/\s+$/, "");
    const bullet = /^\s*[-*]\s+(.*)$/.exec(line);
    const num = /^\s*(\d+)\.\s+(.*)$/.exec(line);
    if (bullet || num) {
      const tag = bullet ? "ul" : "ol";
      if (!list || list.tagName.toLowerCase() !== tag) { list = el(tag); box.append(list); }
      list.append(el("li", null, inline(bullet ? bullet[1] : num[2])));
      para = null;
      continue;
    }
    list = null;
    if (!line.trim()) { para = null; continue; }
    if (!para) { para = el("p"); box.append(para); } else para.append(el("br"));
    para.append(...inline(line));
  }
  return box;
}

export async function render(root, ctx) {
  const st = { sessions: [], cur: null, busy: false, runs: new Map(), catalog: {}, skills: [] };

  const sessionList = el("ul", { class: "chat-sessions", id: "chat-sessions" });
  const skillBox = el("div", { class: "chat-skill-box", id: "chat-skills" });
  const newBtn = el("button", { type: "button", class: "btn btn-small", id: "chat-new", onclick: () => {
    openSession(newSession(st.cur));
    // A new conversation starts with writing in it.
    input.focus();
  } },
    icon("plus"), "新会话");
  const checkBtn = el("button", { type: "button", class: "btn btn-ghost btn-small", id: "chat-skill-check", onclick: (e) => { e.preventDefault(); checkSkillUpdates(); } }, "检查更新");
  const side = el("aside", { class: "chat-side" },
    el("div", { class: "chat-side-head" }, el("h2", null, "会话"), newBtn),
    sessionList,
    el("details", { class: "chat-skills", open: !window.matchMedia("(max-width: 760px)").matches },
      el("summary", { class: "chat-side-head" }, el("h3", null, "技能"), checkBtn),
      skillBox));

  const title = el("h1", { class: "chat-title", id: "chat-title" }, "新会话");
  const directBox = el("input", { type: "checkbox", id: "chat-direct" });
  const delBtn = el("button", { type: "button", class: "btn btn-ghost btn-small", id: "chat-delete", onclick: () => deleteSession() }, "删除会话");
  const log = el("div", { class: "chat-log", id: "chat-log", "aria-live": "polite" });
  // An opened session stays at its end (the latest question) while its pictures load, until the
  // user scrolls it.
  let stick = false;
  for (const ev of ["wheel", "touchstart", "pointerdown", "keydown"]) log.addEventListener(ev, () => { stick = false; }, { passive: true });
  log.addEventListener("load", () => { if (stick) log.scrollTop = log.scrollHeight; }, true);
  const input = el("textarea", { id: "chat-input", rows: "3", placeholder: "说说你想做什么，例如「画 4 张周末咖啡店治愈手账」；输入 / 加技能 id 可显式调用技能" });
  const textSel = el("select", { id: "chat-text-model", "aria-label": "文本模型" });
  const imageSel = el("select", { id: "chat-image-model", "aria-label": "图像模型" });
  const ratioSel = el("select", { id: "chat-ratio", "aria-label": "默认比例" }, ...RATIOS.map((r) => el("option", { value: r }, r)));
  const sendBtn = el("button", { type: "submit", class: "btn btn-primary", id: "chat-send" }, "发送");
  const stopBtn = el("button", { type: "button", class: "btn", id: "chat-stop", hidden: true, onclick: () => stop() }, "停止");
  const form = el("form", { class: "chat-composer", id: "chat-form" },
    input,
    el("div", { class: "chat-controls" },
      el("label", { class: "chat-ctl" }, el("span", { class: "muted small" }, "文本"), textSel),
      el("label", { class: "chat-ctl" }, el("span", { class: "muted small" }, "图像"), imageSel),
      el("label", { class: "chat-ctl" }, el("span", { class: "muted small" }, "比例"), ratioSel),
      el("label", { class: "check chat-ctl", title: "提示词原样交给图像模型，不套用画风与技能" }, directBox, el("span", null, "⚡ 提示词直出")),
      el("span", { class: "st-spacer" }),
      stopBtn, sendBtn));
  const main = el("section", { class: "chat-main" },
    el("header", { class: "chat-head" }, title, el("span", { class: "st-spacer" }), delBtn),
    log, form);
  root.append(el("div", { class: "chat-page" }, side, main));

  form.addEventListener("submit", (e) => { e.preventDefault(); send(); });
  input.addEventListener("keydown", (e) => {
    if (e.key === "Enter" && !e.shiftKey && !e.isComposing) { e.preventDefault(); send(); }
  });
  for (const [sel, key] of [[textSel, "textModelRef"], [imageSel, "imageModelRef"], [ratioSel, "ratio"]]) {
    sel.addEventListener("change", () => { st.cur[key] = sel.value; lastChoice = { ...st.cur }; save(); });
  }
  directBox.addEventListener("change", () => { st.cur.directPrompt = directBox.checked; save(); });

  // ---- sessions ----
  async function loadSessions() {
    try {
      const r = await api("GET", `/api/docs/${KIND}`);
      // A session whose turn is still running is the one that turn will write its answer into.
      st.sessions = ((r && r.items) || []).map(fromDoc).map((x) => (liveTurns.get(x.id) || {}).session || x)
        .sort((a, b) => String(b.updatedAt).localeCompare(String(a.updatedAt)));
      for (const t of liveTurns.values()) if (!st.sessions.includes(t.session)) st.sessions.unshift(t.session);
    } catch (err) {
      sessionList.replaceChildren(el("li", null, failure(err, "会话")));
      st.sessions = [];
    }
  }

  function paintSessions() {
    const list = st.sessions.some((s) => s.id === st.cur.id) ? st.sessions : [st.cur, ...st.sessions];
    sessionList.replaceChildren(...list.map((s) => el("li", null,
      el("button", {
        type: "button", class: "chat-session" + (s.id === st.cur.id ? " active" : ""), "data-session": s.id,
        "aria-current": s.id === st.cur.id ? "true" : null, onclick: () => openSession(s),
      }, el("span", { class: "chat-session-name" }, s.name || "新会话"),
      el("span", { class: "muted small" }, `${s.messages.length} 条`)))));
  }

  async function save() {
    const s = st.cur;
    if (!s.messages.length) return;
    const { id, name, updatedAt, ...data } = s;
    try {
      const doc = await api("PUT", `/api/docs/${KIND}/${encodeURIComponent(id)}`, { name, data });
      s.updatedAt = (doc && doc.updatedAt) || s.updatedAt;
      if (!st.sessions.some((x) => x.id === id)) st.sessions.unshift(s);
      paintSessions();
    } catch (err) {
      toast(`会话保存失败：${err.message}`, "error");
    }
  }

  async function deleteSession() {
    const s = st.cur;
    if (st.sessions.some((x) => x.id === s.id)) {
      const ok = await openDialog({ title: "删除会话", body: el("p", null, `删除「${s.name}」？此操作不可撤销。`),
        buttons: [{ label: "取消", value: "" }, { label: "删除", value: "ok", primary: true }] });
      if (ok !== "ok") return;
      try { await api("DELETE", `/api/docs/${KIND}/${encodeURIComponent(s.id)}`); } catch (err) { toast(err.message, "error"); return; }
      st.sessions = st.sessions.filter((x) => x.id !== s.id);
    }
    openSession(st.sessions[0] || newSession());
  }

  function openSession(s) {
    st.cur = s;
    title.textContent = s.name || "新会话";
    directBox.checked = !!s.directPrompt;
    ratioSel.value = RATIOS.includes(s.ratio) ? s.ratio : "3:4";
    pickOption(textSel, s.textModelRef, "");
    // The session draws with what the menu shows: the catalog's default when it names none.
    s.imageModelRef = pickOption(imageSel, s.imageModelRef, st.defaultImage);
    st.runs.clear();
    // Older messages are not fresh: their pictures never pull the log away from its end.
    log.replaceChildren(...(s.messages.length ? s.messages.map((m) => messageNode(m)) : [emptyLog()]));
    const live = liveTurns.get(s.id);
    if (live) {
      log.append(thinkingNode(live.extra));
      live.done.then(() => { if (root.isConnected && st.cur === s) openSession(s); });
    } else if (s.messages.length && s.messages[s.messages.length - 1].role === "user") {
      // A question left without an answer (a failed or stopped send) can be sent again.
      log.append(retryNode("这条消息还没有回复。"));
    }
    setBusy(!!live);
    paintSessions();
    paintSkills();
    stick = true;
    scrollDown();
  }

  function pickOption(sel, value, fallback) {
    const has = (v) => [...sel.options].some((o) => o.value === v);
    sel.value = has(value || "") ? (value || "") : (has(fallback || "") ? (fallback || "") : (sel.options[0] ? sel.options[0].value : ""));
    return sel.value;
  }

  // The label of a model reference as its menu (the text model's, unless sel says otherwise)
  // shows it; never the internal id.
  function textLabel(ref, sel = textSel) {
    const r = String(ref || "");
    if (!r) return "";
    if (r.startsWith("site:") && sel === textSel) return "官网智能文字";
    const opt = [...sel.options].find((o) => o.value === r);
    if (opt && opt.value) {
      const group = opt.parentElement && opt.parentElement.tagName === "OPTGROUP" ? opt.parentElement.label : "";
      return group && !r.startsWith("harness:") ? `${group} / ${opt.textContent}` : opt.textContent;
    }
    if (r.startsWith("harness:")) return r.slice(8).split(":")[0];
    const at = r.indexOf(":");
    return at >= 0 ? r.slice(at + 1) : r;
  }

  function emptyLog() {
    return el("div", { class: "chat-empty", id: "chat-empty" },
      icon("chat", "icon icon-xl"),
      el("h2", null, "和创作助手聊聊"),
      el("p", { class: "muted" }, "可以聊选题、润色文案，也可以直接说「画一张雨夜书店插画」，图片会在这里显影并存进作品。"));
  }

  // ---- messages ----
  // A step names the image model it drew with by its reference: shown by the menu's label.
  function stepNode(t) {
    const summary = String(t.summary || "").replace(/（模型 ([^）]+)）/, (all, ref) => {
      const label = [...imageSel.options].some((o) => o.value === ref) ? textLabel(ref, imageSel) : "";
      return label ? `（模型 ${label}）` : all;
    });
    return el("li", { class: "chat-step " + (t.ok ? "ok" : "fail"), "data-tool": t.name },
      el("span", { class: "chat-step-mark", "aria-hidden": "true" }, t.ok ? "✓" : "!"),
      el("strong", null, t.label || t.name), el("span", { class: "muted small" }, summary));
  }

  // fresh: a reply that has just come in, whose pictures are brought into sight as they arrive.
  function messageNode(m, fresh = false) {
    if (m.role === "user") {
      return el("div", { class: "chat-msg me", "data-role": "user" }, el("div", { class: "chat-text" }, m.content),
        m.stopped ? stoppedNote() : null);
    }
    const node = el("div", { class: "chat-msg", "data-role": "assistant" });
    if (Array.isArray(m.toolCalls) && m.toolCalls.length) {
      node.append(el("ol", { class: "chat-steps" }, ...m.toolCalls.map(stepNode)));
    }
    node.append(markdown(m.content));
    for (const id of m.runIds || []) node.append(runSlot(id, fresh));
    if (m.pendingConfirm && !m.settled) node.append(confirmCard(m));
    if (m.pendingAction && !m.settled) node.append(actionCard(m));
    const meta = [m.source === "local" ? "本地" : textLabel(m.textModel), (m.usedSkills || []).map((s) => s.name || s.id).join("、")].filter(Boolean).join(" · ");
    node.append(el("div", { class: "chat-msg-foot" },
      meta ? el("span", { class: "muted small" }, meta) : null,
      el("span", { class: "st-spacer" }),
      el("button", { type: "button", class: "btn btn-ghost btn-small", "data-action": "save-inspiration", onclick: (e) => saveInspiration(m, e.currentTarget) }, "存入灵感库")));
    return node;
  }

  const actions = {
    reload: (id) => refresh(id),
    openWorks: (id) => ctx.go("works", { id }),
  };

  function runSlot(id, fresh) {
    const known = st.runs.get(id);
    if (known) return known.node;
    const node = runCard({ id, title: "正在读取作品…", status: "queued", images: [] }, actions);
    node.classList.add("chat-run");
    st.runs.set(id, { node, fresh });
    refresh(id, 0);
    return node;
  }

  const pending = new Map();
  function refresh(id, delay = 120) {
    clearTimeout(pending.get(id));
    pending.set(id, setTimeout(async () => {
      pending.delete(id);
      const rec = st.runs.get(id);
      if (!rec) return;
      const run = await loadRun(id);
      if (!run || !rec.node.isConnected) return;
      const done = (run.images || []).filter((i) => i.status === "done").length;
      // The card grows when its run is read: a log read to its end stays at its end.
      const atEnd = log.scrollHeight - log.scrollTop - log.clientHeight < 24;
      paintRunCard(rec.node, run, actions);
      // A picture that has just come in is brought into sight (also one that was done before
      // the reply's first read), the pictures of older messages are not.
      if (done > (rec.done || 0) && (rec.done !== undefined || rec.fresh)) showPictures(rec.node);
      else if (atEnd || stick) scrollDown();
      rec.done = done;
    }, delay));
  }

  function showPictures(node) {
    const target = node.querySelector(".st-img-grid") || node;
    const bring = () => { if (target.isConnected) target.scrollIntoView({ block: "nearest", behavior: "smooth" }); };
    bring();
    for (const img of node.querySelectorAll("img")) if (!img.complete) img.addEventListener("load", bring, { once: true });
  }

  ctx.onEvent((ev) => {
    const d = (ev && ev.data) || {};
    if (ev.type === "job" || ev.type === "run" || ev.type === "work_updated") {
      const id = d.runId || d.id || (d.run && d.run.id);
      if (id && st.runs.has(id)) refresh(id);
    } else if (ev.type === "skills") {
      loadSkills();
    } else if (ev.type === "chat" && st.cur && d.sessionId === st.cur.id && d.step) {
      // A step of the turn still running: shown in the waiting bubble.
      const steps = document.getElementById("chat-live-steps");
      if (steps) steps.append(stepNode(d.step));
    }
  });

  function confirmCard(m) {
    const p = m.pendingConfirm;
    return el("div", { class: "chat-card", id: "chat-confirm" },
      el("p", null, `本次将生成 ${p.count || 1} 张，预计花费 `, el("strong", null, money(p.totalCents)), "。",
        Number(p.limitCents) > 0 ? `超过了单次花费提醒额度 ${money(p.limitCents)}。` : ""),
      el("div", { class: "chat-card-actions" },
        el("button", { type: "button", class: "btn btn-ghost btn-small", onclick: () => settle(m) }, "取消"),
        el("button", { type: "button", class: "btn btn-primary btn-small", "data-action": "confirm-cost",
          onclick: () => { settle(m); turn({ confirmed: true, confirmedCount: Number(p.count) || 0 }); } }, "确认继续生成")));
  }

  function actionCard(m) {
    const a = m.pendingAction;
    return el("div", { class: "chat-card chat-card-warn", id: "chat-action" },
      el("p", null, "助手请求执行：", el("strong", null, `${a.label} `), el("code", { class: "chat-target" }, a.target)),
      el("p", { class: "muted small" }, "安装或卸载会改变本机运行的代码与每次对话带上的指令，只有你确认后才会执行。"),
      el("div", { class: "chat-card-actions" },
        el("button", { type: "button", class: "btn btn-ghost btn-small", onclick: () => settle(m) }, "不执行"),
        el("button", { type: "button", class: "btn btn-primary btn-small", "data-action": "confirm-action",
          onclick: () => { settle(m); turn({ confirmAction: { tool: a.tool, arguments: a.arguments } }); } }, "确认执行")));
  }

  function settle(m) {
    m.settled = true;
    openSession(st.cur);
    save();
  }

  async function saveInspiration(m, btn) {
    btn.disabled = true;
    const text = String(m.content || "");
    try {
      await api("POST", "/api/inspirations", { title: Array.from(text.replace(/[*`#]/g, "").trim()).slice(0, 28).join("") || "对话灵感",
        rawText: text, prompt: text, source: "chat", runId: (m.runIds || [])[0] || "" });
      toast("已存入灵感库");
      btn.textContent = "已存入";
    } catch (err) {
      toast(err.message, "error");
      btn.disabled = false;
    }
  }

  function scrollDown() { requestAnimationFrame(() => { log.scrollTop = log.scrollHeight; }); }

  function setBusy(on) {
    st.busy = on;
    sendBtn.disabled = on;
    sendBtn.textContent = on ? "回复中…" : "发送";
    stopBtn.hidden = !on;
  }

  function stop() {
    const live = st.cur && liveTurns.get(st.cur.id);
    if (live) live.controller.abort();
  }

  function thinkingNode(extra = {}) {
    return el("div", { class: "chat-msg chat-thinking", id: "chat-thinking" },
      el("ol", { class: "chat-steps chat-live", id: "chat-live-steps" }),
      el("div", { class: "chat-thinking-row" },
        el("span", { class: "chat-dots", "aria-hidden": "true" }, el("i"), el("i"), el("i")),
        el("span", { class: "muted" }, extra.confirmAction ? "正在执行你确认的操作…" : "助手正在思考，需要时会调用工具…")));
  }

  // A question whose answer the user stopped keeps saying so, also once others follow it.
  function stoppedNote() { return el("div", { class: "chat-msg-note muted small", "data-note": "stopped" }, "已停止"); }

  // A failed or stopped send: what happened, and 重试 with the same conversation.
  function retryNode(text) {
    const node = el("div", { class: "chat-msg chat-error", role: "alert", id: "chat-retry" },
      el("span", null, text), " ",
      el("button", { type: "button", class: "btn btn-small", "data-action": "retry", onclick: () => {
        if (st.busy) return;
        node.remove();
        turn({});
      } }, "重试"));
    return node;
  }

  async function send() {
    const text = input.value.trim();
    if (!text || st.busy) return;
    const s = st.cur;
    s.messages.push({ role: "user", content: text });
    if (s.messages.filter((m) => m.role === "user").length === 1) {
      s.name = Array.from(text).slice(0, 20).join("");
      title.textContent = s.name;
    }
    input.value = "";
    document.getElementById("chat-empty")?.remove();
    document.getElementById("chat-retry")?.remove();
    log.append(messageNode(s.messages[s.messages.length - 1]));
    // Saved at once: leaving the view before the answer keeps the question.
    const saved = save();
    await turn({}, saved);
  }

  // One turn: the whole conversation of the session, plus what a confirmation adds.
  async function turn(extra, saved) {
    const s = st.cur;
    const controller = new AbortController();
    let finish;
    const live = { session: s, controller, extra, done: new Promise((r) => { finish = r; }) };
    liveTurns.set(s.id, live);
    setBusy(true);
    const thinking = thinkingNode(extra);
    log.append(thinking);
    scrollDown();
    // Painting goes to whichever view shows this session now (this one, or a later one).
    const here = () => root.isConnected && st.cur === s;
    const body = {
      sessionId: s.id,
      messages: s.messages.map((m) => ({ role: m.role, content: String(m.content || "") })),
      textModelRef: s.textModelRef || "",
      imageModelRef: s.imageModelRef || "",
      skillIds: s.skillIds,
      directPrompt: !!s.directPrompt,
      ratio: s.ratio || "3:4",
      ...extra,
    };
    try {
      const r = await api("POST", "/api/chat/turn", body, { signal: controller.signal });
      const m = {
        role: "assistant", content: r.reply || "", source: r.source, textModel: r.textModel, usedSkills: r.usedSkills || [],
        toolCalls: r.toolCalls || [], runIds: (r.runs || []).map((x) => x && x.id).filter(Boolean),
        pendingConfirm: r.pendingConfirm || null, pendingAction: r.pendingAction || null,
      };
      const asked = [...s.messages].reverse().find((x) => x.role === "user");
      if (asked) delete asked.stopped;
      s.messages.push(m);
      liveTurns.delete(s.id);
      if (here()) {
        thinking.remove();
        log.append(messageNode(m, true));
        scrollDown();
      }
      if (r.skillsChanged) loadSkills();
      if (r.pluginsChanged && ctx.refreshNav) ctx.refreshNav();
      if (m.runIds.length && ctx.refreshTopbar) ctx.refreshTopbar();
      await saved;
      await save();
    } catch (err) {
      liveTurns.delete(s.id);
      thinking.remove();
      if (here()) {
        const stopped = err && err.name === "AbortError";
        log.append(retryNode(stopped ? "已停止回复。" : `发送失败：${err.message}`));
        scrollDown();
      }
      if (err && err.name === "AbortError") {
        const asked = [...s.messages].reverse().find((x) => x.role === "user");
        if (asked) asked.stopped = true;
        if (here()) {
          const node = [...log.querySelectorAll('.chat-msg[data-role="user"]')].pop();
          if (node && !node.querySelector('[data-note="stopped"]')) node.append(stoppedNote());
        }
      }
      await saved;
      await save();
    } finally {
      liveTurns.delete(s.id);
      finish();
      if (here()) {
        setBusy(false);
        input.focus({ preventScroll: true });
      }
    }
  }

  // ---- skills ----
  async function loadSkills() {
    try {
      const r = await api("GET", "/api/skills");
      st.skills = (r && r.items) || [];
    } catch { st.skills = []; }
    paintSkills();
  }

  async function paintSkills() {
    if (!st.cur) return;
    const enabled = st.skills.filter((x) => x.enabled).map((x) => x.id);
    const picker = await skillPicker({
      selected: Array.isArray(st.cur.skillIds) ? st.cur.skillIds : enabled,
      onChange: (ids) => { st.cur.skillIds = ids; save(); },
    });
    const updates = st.skills.filter((x) => x.updateAvailable).map((x) => el("button", {
      type: "button", class: "btn btn-small", "data-skill-update": x.id,
      onclick: async (e) => {
        e.currentTarget.disabled = true;
        try { await api("POST", `/api/skills/${encodeURIComponent(x.id)}/update`); toast(`已更新 ${x.name || x.id}`); } catch (err) { toast(err.message, "error"); }
        loadSkills();
      },
    }, `更新 ${x.name || x.id}`));
    skillBox.replaceChildren(picker, ...updates);
  }

  async function checkSkillUpdates() {
    checkBtn.disabled = true;
    try { await api("POST", "/api/skills/check-updates", {}); } catch (err) { toast(err.message, "error"); }
    checkBtn.disabled = false;
    loadSkills();
  }

  // ---- models ----
  async function loadModels() {
    let cat = {};
    try { cat = (await api("GET", "/api/models")) || {}; } catch (err) { form.append(failure(err, "模型列表")); }
    st.catalog = cat;
    const textGroups = [["", [["", "自动选择"]]]];
    if (cat.loggedIn) textGroups.push(["官网", [["site:text", "官网智能文字"]]]);
    for (const p of Array.isArray(cat.textProviders) ? cat.textProviders : []) {
      const ms = (p.models || []).map((m) => [`${p.id}:${m.id}`, m.label || m.name || m.id]);
      if (ms.length) textGroups.push([p.name || p.id, ms]);
    }
    const harn = (Array.isArray(cat.harnesses) ? cat.harnesses : []).filter((h) => h.enabled !== false && h.detected !== false);
    if (harn.length) textGroups.push(["本机智能体", harn.map((h) => [`harness:${h.id}`, h.name || h.id])]);
    fill(textSel, textGroups);
    const imageGroups = [];
    const site = Array.isArray(cat.site) ? cat.site : [];
    if (site.length) imageGroups.push(["官网模型", site.map((m) => [m.ref || `site:${m.id}`, m.label || m.id])]);
    for (const p of Array.isArray(cat.providers) ? cat.providers : []) {
      const ms = (p.models || []).map((m) => [m.ref || `${p.id}:${m.id}`, m.label || m.id]);
      if (ms.length) imageGroups.push([p.name || p.id, ms]);
    }
    if (!imageGroups.length) imageGroups.push(["", [["", "默认图像模型"]]]);
    fill(imageSel, imageGroups);
    // Preselected as the studio does: the catalog's default, else the first model offered.
    const offered = [...imageSel.options].map((o) => o.value);
    st.defaultImage = offered.includes(cat.defaultModel) ? cat.defaultModel : (offered[0] || "");
  }

  function fill(sel, groups) {
    sel.replaceChildren(...groups.map(([g, opts]) => {
      const options = opts.map(([v, label]) => el("option", { value: v }, label));
      return g ? el("optgroup", { label: g }, ...options) : options;
    }).flat());
  }

  await Promise.all([loadModels(), loadSessions(), loadSkills()]);
  openSession(st.sessions[0] || newSession(lastChoice));
  setTimeout(() => { if (input.isConnected && !document.querySelector("dialog[open]")) input.focus({ preventScroll: true }); }, 0);
  return () => {
    for (const t of pending.values()) clearTimeout(t);
    pending.clear();
  };
}
