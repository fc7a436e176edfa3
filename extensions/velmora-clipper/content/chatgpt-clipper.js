// ChatGPT page collector: finds the prompts and generated pictures of a conversation or of the
// picture library, lets the user pick groups and pictures in a batch panel, captures the pictures
// inside the signed-in page and sends one clip per picture (or per prompt).
// The text and identity rules are plain functions (tested without a browser).
(function (factory) {
  const api = factory();
  if (typeof module === "object" && module.exports) module.exports = api;
  else api.install();
})(function () {
  "use strict";

  const MAX_IMAGE = 10 * 1024 * 1024;
  const FOLLOW_UP = /^(画出来|画吧|再来一张|再来|再画一张|继续|生成|生成吧|就这样|好的|好|可以|ok|okay|yes|go|generate|generate it|draw it|make it|continue|again|one more|do it)[.!。！\s]*$/i;
  const PROMPT_HINT = /(prompt|提示词|风格|构图|光影|镜头|画面|style|lighting|composition|camera|--ar\b|photorealistic|illustration|poster|portrait)/i;
  const CHATTER = /^(好的|当然|没问题|以下是|这是|sure|here (is|are)|of course|certainly)[^\n]{0,30}$/i;
  const UUID = /[0-9a-f]{8}-?[0-9a-f]{4}-?[0-9a-f]{4}-?[0-9a-f]{4}-?[0-9a-f]{12}/i;

  const chars = (s) => Array.from(String(s ?? ""));

  // ---- text rules ----

  function cleanText(t) {
    let s = String(t ?? "").replace(/\r\n?/g, "\n");
    s = s.replace(/^\s*(你说：|You said:|ChatGPT 说：|ChatGPT said:)\s*/, "");
    s = s.replace(/Copy code|复制代码|已复制|Copied/g, "");
    s = trimLineEnds(s).replace(/\n{3,}/g, "\n\n");
    return s.trim();
  }

  // Spaces and tabs before each line end, dropped in one pass: a pattern for them goes back over
  // every run of blanks that no line end follows, which on a long run takes minutes.
  function trimLineEnds(s) {
    return s.split("\n").map((line) => {
      let end = line.length;
      while (end > 0 && (line[end - 1] === " " || line[end - 1] === "\t")) end--;
      return end === line.length ? line : line.slice(0, end);
    }).join("\n");
  }

  function deriveTitle(prompt) {
    for (const line of String(prompt ?? "").split("\n")) {
      const t = line.replace(/^\s*(?:[#>*\-+]+\s*)*(?:\d+[.)、]\s*)?/, "").trim();
      if (chars(t).length >= 2) {
        const c = chars(t);
        return c.length > 34 ? c.slice(0, 34).join("") + "…" : t;
      }
    }
    return "";
  }

  function isShortFollowUp(t) {
    const s = String(t ?? "").trim();
    if (chars(s).length < 8) return true;
    return chars(s).length <= 24 && FOLLOW_UP.test(s);
  }

  function splitTags(text) {
    const out = [];
    for (let t of String(text ?? "").split(/[,，\s]+/)) {
      t = t.replace(/^#+/, "").trim();
      if (t && !out.includes(t)) out.push(t);
      if (out.length >= 12) break;
    }
    return out;
  }

  // ---- picture identity ----

  function normalizeFileId(id) {
    let s = String(id ?? "").trim();
    if (!s) return "";
    const uuid = s.match(new RegExp("^" + UUID.source + "$", "i"));
    if (uuid) return "file_" + s.replace(/-/g, "").toLowerCase();
    if (/^file[_-]/i.test(s)) return s.startsWith("file_") ? s.replace(/-/g, "") : s;
    if (/^img-/i.test(s)) return s.replace(/\.[A-Za-z0-9]+$/, "");
    return s;
  }

  function fileIdFromUrl(src) {
    const s = String(src ?? "");
    const ptr = s.match(/^(?:sediment|file-service):\/\/([^?#\s]+)/);
    if (ptr) return normalizeFileId(ptr[1]);
    let u;
    try { u = new URL(s); } catch { return ""; }
    const q = u.searchParams.get("id") || u.searchParams.get("file_id");
    if (q && (/^(file[_-]|img-)/i.test(q) || new RegExp("^" + UUID.source + "$", "i").test(q))) return normalizeFileId(q);
    for (const seg of u.pathname.split("/").filter(Boolean)) {
      if (/^file[_-][A-Za-z0-9-]+$/.test(seg)) return normalizeFileId(seg);
      if (new RegExp("^" + UUID.source + "$", "i").test(seg)) return normalizeFileId(seg);
      if (/^img-[A-Za-z0-9]+(\.[A-Za-z0-9]+)?$/.test(seg)) return normalizeFileId(seg);
    }
    return "";
  }

  function isStorageUrl(u) {
    return /oaiusercontent\.com$/.test(u.hostname) || /blob\.core\.windows\.net$/.test(u.hostname) ||
      /\/backend-api\/(files|estuary)\//.test(u.pathname);
  }

  function pictureKey(src) {
    const s = String(src ?? "");
    const id = fileIdFromUrl(s);
    if (id) return "file:" + id;
    if (/^data:image\//.test(s)) return "data:" + s.slice(0, 48) + ":" + s.length;
    try {
      const u = new URL(s);
      if (isStorageUrl(u)) return u.origin + u.pathname;
      return u.origin + u.pathname + (u.searchParams.get("id") ? "?id=" + u.searchParams.get("id") : "");
    } catch {
      return s;
    }
  }

  function isKnownAsset(src) {
    const s = String(src ?? "");
    if (s.startsWith("blob:") || /^data:image\//.test(s)) return true;
    try {
      const u = new URL(s);
      return isStorageUrl(u) || /videos\.openai\.com$/.test(u.hostname) || /\/backend-api\/(files|estuary)/.test(u.pathname);
    } catch {
      return false;
    }
  }

  // Size rule of a generated picture; n = natural size (0 = unknown), r = rendered size.
  function sizeAccepted(src, nw, nh, rw, rh) {
    if (isKnownAsset(src)) return (!nw && !nh) || (nw >= 160 && nh >= 160);
    if (nw && nh && (nw < 160 || nh < 160)) return false;
    if (!nw && !nh && (rw < 120 || rh < 120)) return false;
    return (nw >= 240 && nh >= 240) || (rw >= 180 && rh >= 180);
  }

  // ---- conversation data ----

  // The active branch of a conversation: current_node up through parent, then reversed.
  function activeBranch(conv) {
    const map = (conv && conv.mapping) || {};
    const out = [];
    const seen = new Set();
    for (let id = conv && conv.current_node; id && map[id] && !seen.has(id); id = map[id].parent) {
      seen.add(id);
      out.push(map[id]);
    }
    if (out.length) return out.reverse();
    return Object.values(map).sort((a, b) => ((a.message || {}).create_time || 0) - ((b.message || {}).create_time || 0));
  }

  function pointersIn(v, depth, out) {
    if (depth > 5 || v == null) return;
    if (typeof v === "string") {
      if (/^(sediment|file-service):\/\//.test(v)) out.push(v);
      return;
    }
    if (typeof v === "object") for (const k of Object.keys(v)) pointersIn(v[k], depth + 1, out);
  }

  function toolPrompt(text, meta) {
    try {
      const j = JSON.parse(text);
      if (j && typeof j.prompt === "string") return j.prompt;
      if (j && Array.isArray(j.prompts) && j.prompts.length) return String(j.prompts[0]);
      if (j && j.args && typeof j.args.prompt === "string") return j.args.prompt;
    } catch { /* not JSON */ }
    return (meta && (meta.image_gen_prompt || meta.prompt)) || "";
  }

  // Groups of generated pictures (one per user turn and tool call) and prompt turns.
  function readConversation(conv, pageUrl) {
    const groups = [];
    const prompts = [];
    let userPrompt = "";
    let detailed = "";
    let hidden = "";
    let current = null;
    const seen = new Set();
    for (const node of activeBranch(conv)) {
      const m = node.message;
      if (!m) continue;
      const role = (m.author && m.author.role) || "";
      const c = m.content || {};
      const parts = Array.isArray(c.parts) ? c.parts : [];
      if (role === "user") {
        const t = cleanText(parts.filter((p) => typeof p === "string").join("\n"));
        if (t) {
          userPrompt = t;
          if (chars(t).length >= 16 && !isShortFollowUp(t)) detailed = t;
        }
        current = null;
        continue;
      }
      if (role === "assistant" && c.content_type === "code") hidden = toolPrompt(c.text || "", m.metadata) || hidden;
      const files = [];
      for (const p of parts) {
        if (p && typeof p === "object" && typeof p.asset_pointer === "string") {
          const meta = p.metadata || {};
          const gen = meta.dalle || meta.generation || {};
          if (gen.partial || meta.partial || (p.status && p.status !== "finished_successfully" && p.status !== "finished")) continue;
          files.push({ pointer: p.asset_pointer, width: p.width || 0, height: p.height || 0 });
        }
      }
      if (!files.length && role === "tool") {
        const ptrs = [];
        pointersIn(m.metadata, 0, ptrs);
        for (const ptr of ptrs) files.push({ pointer: ptr, width: 0, height: 0 });
      }
      const fresh = files.map((f) => ({ ...f, fileId: fileIdFromUrl(f.pointer) })).filter((f) => f.fileId && !seen.has(f.fileId));
      if (fresh.length) {
        fresh.forEach((f) => seen.add(f.fileId));
        const prompt = isShortFollowUp(userPrompt) && detailed ? detailed : userPrompt;
        if (current && current.userPrompt === prompt && fresh.length >= current.files.length) {
          current.files = current.files.concat(fresh);
        } else {
          current = { userPrompt: prompt, hiddenPrompt: hidden, files: fresh, sourceUrl: pageUrl };
          groups.push(current);
        }
        continue;
      }
      if (role === "assistant") {
        const t = cleanText(parts.filter((p) => typeof p === "string").join("\n"));
        if (chars(t).length >= 40) prompts.push(t);
      }
    }
    return { groups, prompts };
  }

  function normPrompt(t) { return String(t ?? "").replace(/\s+/g, " ").trim().toLowerCase(); }

  function promptsMatch(a, b) {
    const x = normPrompt(a);
    const y = normPrompt(b);
    if (chars(x).length < 8 || chars(y).length < 8) return false;
    if (x === y) return true;
    return chars(x).length >= 24 && chars(y).length >= 24 && (x.includes(y) || y.includes(x));
  }

  // Lays the conversation's groups over the page's image groups.
  function applyConversation(pageGroups, data) {
    const used = new Set();
    const byFile = (g) => data.groups.findIndex((d, i) => !used.has(i) && d.files.some((f) => g.images.some((im) => im.fileId === f.fileId || im.key === "file:" + f.fileId)));
    const byPrompt = (g) => data.groups.findIndex((d, i) => !used.has(i) && promptsMatch(d.userPrompt, g.userPrompt));
    const images = pageGroups.filter((g) => g.kind === "image_group");
    const pending = [];
    for (const g of images) {
      let i = byFile(g);
      if (i < 0) i = byPrompt(g);
      if (i < 0) { pending.push(g); continue; }
      used.add(i);
      merge(g, data.groups[i]);
    }
    // What is left is paired by position from the end.
    const rest = data.groups.map((d, i) => i).filter((i) => !used.has(i));
    for (let k = pending.length - 1, r = rest.length - 1; k >= 0 && r >= 0; k--, r--) {
      used.add(rest[r]);
      merge(pending[k], data.groups[rest[r]]);
    }
    return data.groups.filter((d, i) => !used.has(i));
  }

  function merge(g, d) {
    if (chars(d.userPrompt).length > chars(g.userPrompt).length) g.userPrompt = d.userPrompt;
    if (d.sourceUrl) g.sourceUrl = d.sourceUrl;
    d.files.forEach((f, i) => {
      if (g.images[i] && !g.images[i].fileId) g.images[i].fileId = f.fileId;
    });
    if (!g.userEdited && d.userPrompt) {
      g.prompt = d.userPrompt;
      g.promptMode = "user";
      g.usedFallbackPrompt = false;
    }
    if (!g.titleEdited) g.title = deriveTitle(g.prompt) || g.title;
  }

  // ---- the page ----

  const ROOT_ID = "velmora-cgpt-root";
  const state = { groups: [], filter: "all", importing: false, syncing: false, tags: "ChatGPT", folder: "", autoOrganize: false, focus: "", scanSeq: 0 };
  let counter = 0;
  const nextId = (prefix) => prefix + ++counter;

  function inOwnPanel(el) { return !!el.closest("#" + ROOT_ID); }

  function isGeneratedPicture(img) {
    const src = img.currentSrc || img.src || "";
    if (!src || /^data:image\/svg/.test(src)) return false;
    if (/gravatar|avatar|\/avatars?\//i.test(src)) return false;
    if (/avatar|头像|profile/i.test(img.alt || "")) return false;
    if (img.closest('[data-testid*="profile"], [class*="avatar"], header, nav')) return false;
    const r = img.getBoundingClientRect();
    return sizeAccepted(src, img.naturalWidth, img.naturalHeight, r.width, r.height);
  }

  function pictureScore(img) {
    const r = img.getBoundingClientRect();
    const style = getComputedStyle(img);
    const blurred = /blur/.test(style.filter) || style.visibility === "hidden" || style.opacity === "0";
    return (blurred ? 0 : 1000) + (img.naturalWidth * img.naturalHeight) / 1000 + (r.width * r.height) / 100 + (meaningfulAlt(img.alt) ? 50 : 0);
  }

  function meaningfulAlt(alt) {
    const a = String(alt || "").trim();
    return chars(a).length >= 4 && !/^(image|图片|generated image|已生成图片)$/i.test(a);
  }

  function picturesIn(root) {
    const best = new Map();
    for (const img of root.querySelectorAll("img")) {
      if (inOwnPanel(img) || !isGeneratedPicture(img)) continue;
      const src = img.currentSrc || img.src;
      const key = pictureKey(src);
      const have = best.get(key);
      const alt = meaningfulAlt(img.alt) ? img.alt.trim() : "";
      if (!have || pictureScore(img) > have.score) {
        best.set(key, { key, el: img, src, fileId: fileIdFromUrl(src), alt: have && chars(have.alt).length > chars(alt).length ? have.alt : alt,
          width: img.naturalWidth, height: img.naturalHeight, score: pictureScore(img), checked: true, imported: false, dataUrl: "" });
      } else if (chars(alt).length > chars(have.alt).length) {
        have.alt = alt;
      }
    }
    return [...best.values()];
  }

  function codeBlocks(turn) {
    return [...turn.querySelectorAll("pre")].map((pre) => {
      const code = pre.querySelector("code") || pre;
      let head = "";
      let prev = pre.previousElementSibling;
      while (prev && !head) { head = (prev.textContent || "").trim(); prev = prev.previousElementSibling; }
      return { text: cleanText(code.textContent || ""), head: head.split("\n").pop() || "" };
    }).filter((b) => b.text);
  }

  function proseOf(turn) {
    const clone = turn.cloneNode(true);
    clone.querySelectorAll("pre, img, button").forEach((n) => n.remove());
    return cleanText(clone.innerText || clone.textContent || "");
  }

  function roleOf(turn) {
    const r = turn.querySelector("[data-message-author-role]");
    return (r && r.getAttribute("data-message-author-role")) || turn.getAttribute("data-turn") || "";
  }

  function newGroup(kind, prefix, fields) {
    return { id: nextId(prefix), kind, title: "", titleEdited: false, userPrompt: "", assistantPrompt: "", promptMode: "user", prompt: "",
      userEdited: false, usedFallbackPrompt: false, images: [], sourceUrl: location.href, checked: kind === "image_group", imported: false,
      status: "idle", statusText: "", ...fields };
  }

  function pageTitle() {
    const t = document.title.replace(/\s*[-|–—]\s*ChatGPT\s*$/i, "").trim();
    return t || "ChatGPT 图片库";
  }

  function scanChatGPTPage() {
    const groups = [];
    const turns = [...document.querySelectorAll('[data-testid^="conversation-turn-"]')].filter((t) => !inOwnPanel(t) && !t.parentElement.closest('[data-testid^="conversation-turn-"]'));
    let lastUser = "";
    let lastDetailed = "";
    const seenKeys = new Set();
    let imageCount = 0;
    for (const turn of turns) {
      const role = roleOf(turn);
      if (role === "user") {
        const t = cleanText(turn.innerText || turn.textContent || "");
        lastUser = t;
        if (chars(t).length >= 16 && !isShortFollowUp(t)) lastDetailed = t;
        continue;
      }
      const pics = picturesIn(turn).filter((p) => !seenKeys.has(p.key));
      if (pics.length) {
        pics.forEach((p) => seenKeys.add(p.key));
        let prompt = isShortFollowUp(lastUser) && lastDetailed ? lastDetailed : lastUser;
        let fallback = false;
        let assistant = "";
        if (!prompt) {
          const blocks = codeBlocks(turn);
          if (blocks.length === 1) assistant = blocks[0].text;
          else if (blocks.length > 1) assistant = blocks.map((b, i) => (b.head || "[提示词 " + (i + 1) + "]") + "\n" + b.text).join("\n\n");
          else {
            const prose = proseOf(turn);
            if (chars(prose).length >= 24 && !CHATTER.test(prose)) assistant = prose;
          }
          prompt = assistant;
          fallback = true;
        }
        imageCount++;
        const g = newGroup("image_group", "cgpt-g-", { userPrompt: lastUser, assistantPrompt: assistant, promptMode: fallback ? "assistant" : "user", prompt,
          usedFallbackPrompt: fallback, images: pics, turn });
        g.title = deriveTitle(prompt) || "ChatGPT 灵感组 #" + imageCount;
        groups.push(g);
        continue;
      }
      const blocks = codeBlocks(turn).filter((b) => chars(b.text).length >= 24);
      if (blocks.length) {
        for (const b of blocks) {
          const head = chars(b.head).length <= 60 ? chars(b.head).slice(0, 34).join("").trim() : "";
          groups.push(newGroup("prompt_only", "cgpt-p-", { assistantPrompt: b.text, promptMode: "assistant", prompt: b.text,
            title: head || deriveTitle(b.text) || "提示词模板 #" + (groups.length + 1), checked: false }));
        }
      } else {
        const prose = proseOf(turn);
        if (role && chars(prose).length >= 48 && PROMPT_HINT.test(prose)) {
          groups.push(newGroup("prompt_only", "cgpt-p-", { assistantPrompt: prose, promptMode: "assistant", prompt: prose,
            title: deriveTitle(prose) || "提示词灵感 #" + (groups.length + 1), checked: false }));
        }
      }
    }
    if (!turns.length || !groups.some((g) => g.kind === "image_group")) {
      const area = document.querySelector("main") || document.body;
      const lib = picturesIn(area).map((p, i) => {
        const prompt = cleanText(p.alt || "") || (turns.length ? (isShortFollowUp(lastUser) && lastDetailed) || lastUser : "");
        return newGroup("image_group", "cgpt-lib-", { prompt, usedFallbackPrompt: true, images: [p],
          title: deriveTitle(prompt) || pageTitle() + " #" + (i + 1) });
      });
      groups.unshift(...lib);
    }
    if (!groups.some((g) => g.kind === "image_group")) groups.forEach((g) => { g.checked = true; });
    return groups;
  }

  // ---- signed-in requests inside the page ----

  let session = null;

  async function timed(url, init, ms = 12000) {
    const ctl = new AbortController();
    const timer = setTimeout(() => ctl.abort(), ms);
    try {
      return await fetch(url, { ...init, signal: ctl.signal });
    } finally {
      clearTimeout(timer);
    }
  }

  async function sessionHeaders() {
    if (!session || Date.now() - session.at > 5 * 60 * 1000) {
      try {
        const res = await timed("/api/auth/session", { credentials: "include" });
        const j = res.ok ? await res.json() : {};
        const cookieAcct = (document.cookie.match(/(?:^|;\s*)_account=([^;]*)/) || [])[1] || "";
        session = { at: Date.now(), token: j.accessToken || "", account: (j.account && j.account.id) || decodeURIComponent(cookieAcct) };
      } catch {
        session = { at: Date.now(), token: "", account: "" };
      }
    }
    const h = {};
    if (session.token) h.Authorization = "Bearer " + session.token;
    if (session.account) h["ChatGPT-Account-Id"] = session.account;
    return h;
  }

  async function api(path) {
    const res = await timed(path, { credentials: "include", headers: await sessionHeaders() });
    if (!res.ok) throw new Error("HTTP " + res.status);
    return res.json();
  }

  function conversationId() {
    const m = location.pathname.match(/\/c\/([A-Za-z0-9-]+)/);
    return m ? m[1] : "";
  }

  async function syncConversation(seq) {
    const id = conversationId();
    const isLibrary = /^\/(library|images)\b/.test(location.pathname);
    if (!id && !isLibrary && !state.groups.some((g) => g.kind === "image_group")) return;
    state.syncing = true;
    render();
    try {
      if (id) {
        const conv = await api("/backend-api/conversation/" + id);
        if (seq !== state.scanSeq) return;
        const data = readConversation(conv, location.href);
        const left = applyConversation(state.groups, data);
        for (const d of left) {
          const images = d.files.map((f) => ({ key: "file:" + f.fileId, fileId: f.fileId, src: "/backend-api/files/" + f.fileId + "/download",
            alt: "", width: f.width, height: f.height, checked: true, imported: false, dataUrl: "" }));
          const g = newGroup("image_group", "cgpt-api-", { userPrompt: d.userPrompt, prompt: d.userPrompt, images });
          g.title = deriveTitle(g.prompt) || "ChatGPT 灵感组 #" + (state.groups.length + 1);
          state.groups.push(g);
        }
        if (!state.groups.length) {
          for (const p of data.prompts) {
            state.groups.push(newGroup("prompt_only", "cgpt-apip-", { assistantPrompt: p, promptMode: "assistant", prompt: p, title: deriveTitle(p), checked: true }));
          }
        }
      }
      if (isLibrary) await syncLibrary(seq);
      dedupeGroups();
    } catch { /* the page's own view stands */ } finally {
      if (seq === state.scanSeq) {
        state.syncing = false;
        render();
      }
    }
  }

  // One picture of the library listings: its file id, a stand-by prompt and its conversation.
  function libraryEntry(e) {
    const fileId = normalizeFileId(e.file_id || e.id || fileIdFromUrl(e.url || e.asset_pointer || ""));
    const conv = String(e.conversation_id || e.conversationId || "");
    return fileId ? { fileId, title: cleanText(e.title || e.prompt || ""), conv, url: e.url || "" } : null;
  }

  async function syncLibrary(seq) {
    let entries = [];
    for (const path of ["/backend-api/my/recent/image_gen?limit=60", "/backend-api/my/gen_images?limit=60"]) {
      try {
        const j = await api(path);
        entries = (j.items || j.data || []).map(libraryEntry).filter(Boolean);
        if (entries.length) break;
      } catch { /* the next listing */ }
    }
    if (seq !== state.scanSeq || !entries.length) return;
    const byFile = new Map(entries.map((e) => [e.fileId, e]));
    if (!state.groups.some((g) => g.kind === "image_group")) {
      for (const e of entries) {
        const images = [{ key: "file:" + e.fileId, fileId: e.fileId, src: e.url || "/backend-api/files/" + e.fileId + "/download", alt: e.title,
          width: 0, height: 0, checked: true, imported: false, dataUrl: "" }];
        state.groups.push(newGroup("image_group", "cgpt-lib-", { prompt: e.title, usedFallbackPrompt: true, images,
          title: deriveTitle(e.title) || pageTitle() + " #" + (state.groups.length + 1) }));
      }
    }
    for (const g of state.groups) {
      const e = g.images.map((im) => byFile.get(im.fileId)).find(Boolean);
      if (e && e.conv) g.conv = e.conv;
    }
    // The exact prompts live in the conversations: at most 12 of them, 3 at a time.
    const convs = [...new Set(state.groups.map((g) => g.conv).filter(Boolean))].slice(0, 12);
    for (let i = 0; i < convs.length; i += 3) {
      const read = await Promise.all(convs.slice(i, i + 3).map((id) => api("/backend-api/conversation/" + id)
        .then((conv) => ({ id, data: readConversation(conv, location.origin + "/c/" + id) })).catch(() => null)));
      if (seq !== state.scanSeq) return;
      for (const r of read.filter(Boolean)) {
        for (const g of state.groups.filter((x) => x.conv === r.id)) {
          const d = r.data.groups.find((x) => x.files.some((f) => g.images.some((im) => im.fileId === f.fileId)));
          if (d) merge(g, d);
        }
      }
    }
  }

  function dedupeGroups() {
    const seen = new Set();
    for (const g of state.groups) {
      g.images = g.images.filter((im) => {
        const k = im.fileId ? "file:" + im.fileId : im.key;
        if (seen.has(k)) return false;
        seen.add(k);
        return true;
      });
    }
    state.groups = state.groups.filter((g) => g.kind !== "image_group" || g.images.length);
  }

  // ---- picture capture ----

  function blobToDataUrl(blob) {
    return new Promise((resolve) => {
      const r = new FileReader();
      r.onload = () => resolve(String(r.result || ""));
      r.onerror = () => resolve("");
      r.readAsDataURL(blob);
    });
  }

  async function fetchAsDataUrl(url) {
    try {
      const u = new URL(url, location.href);
      const same = u.origin === location.origin || u.protocol === "blob:";
      const init = { credentials: same ? "include" : "omit" };
      if (u.origin === location.origin) init.headers = await sessionHeaders();
      const res = await timed(u.href, init);
      if (!res.ok) return "";
      const type = String(res.headers.get("content-type") || "").split(";")[0].toLowerCase();
      if (type && !type.startsWith("image/") && type !== "application/octet-stream") return "";
      const blob = await res.blob();
      if (blob.size < 16 || blob.size > MAX_IMAGE) return "";
      return blobToDataUrl(blob);
    } catch {
      return "";
    }
  }

  function canvasDataUrl(img) {
    try {
      if (!img || !img.naturalWidth) return "";
      const c = document.createElement("canvas");
      c.width = img.naturalWidth;
      c.height = img.naturalHeight;
      c.getContext("2d").drawImage(img, 0, 0);
      const png = c.toDataURL("image/png");
      return png.length > MAX_IMAGE * 1.37 ? c.toDataURL("image/jpeg", 0.92) : png;
    } catch {
      return "";
    }
  }

  async function capture(im) {
    const relabel = (d) => d.replace(/^data:application\/octet-stream/, "data:image/png");
    if (im.dataUrl) return im.dataUrl;
    if (/^data:image\//.test(im.src)) return im.src;
    let d = im.src ? await fetchAsDataUrl(im.src) : "";
    if (!d && im.fileId) {
      try {
        const j = await api("/backend-api/files/" + im.fileId + "/download");
        if (j && j.download_url) d = await fetchAsDataUrl(j.download_url);
      } catch { /* next */ }
    }
    if (!d) d = canvasDataUrl(im.el);
    if (!d && im.src) {
      try {
        const r = await chrome.runtime.sendMessage({ type: "fetchImage", url: new URL(im.src, location.href).href, headers: await sessionHeaders() });
        d = (r && r.dataUrl) || "";
      } catch { /* no worker */ }
    }
    return d ? relabel(d) : "";
  }

  // ---- batch import ----

  function importTasks(retryOnly) {
    const tasks = [];
    for (const g of state.groups) {
      if (!g.checked || (retryOnly && g.status !== "error")) continue;
      if (g.kind === "image_group") {
        const ticked = g.images.filter((im) => im.checked);
        ticked.forEach((im, i) => { if (!im.imported) tasks.push({ g, im, n: i + 1, of: ticked.length }); });
      } else if (!g.imported && cleanText(g.prompt)) {
        tasks.push({ g, im: null, n: 1, of: 1 });
      }
    }
    return tasks;
  }

  function clipFor(task, dataUrl) {
    const { g, im, n, of } = task;
    let title = g.title || deriveTitle(g.prompt) || "ChatGPT 灵感";
    if (of > 1) title += " (" + n + "/" + of + ")";
    const prompt = cleanText(g.prompt);
    return {
      title, imageUrl: im ? new URL(im.src, location.href).href : "", imageDataUrl: dataUrl || "", prompt, rawText: prompt,
      sourceUrl: g.sourceUrl || location.href, sourceAuthor: "ChatGPT", sourceChannel: "chatgpt",
      tags: splitTags(state.tags), folder: String(state.folder || "").trim(), autoOrganize: false,
    };
  }

  async function runImport(retryOnly) {
    if (state.importing) return;
    const tasks = importTasks(retryOnly);
    if (!tasks.length) return;
    state.importing = true;
    let ok = 0;
    let failed = 0;
    const per = new Map();
    for (let i = 0; i < tasks.length; i++) {
      const t = tasks[i];
      const s = per.get(t.g) || { ok: 0, failed: 0 };
      per.set(t.g, s);
      t.g.status = "busy";
      t.g.statusText = "抓取第 " + t.n + "/" + t.of + " 张…";
      progress = (i / tasks.length) * 100;
      render();
      let r;
      try {
        const data = t.im ? await capture(t.im) : "";
        r = await chrome.runtime.sendMessage({ type: "clip", payload: clipFor(t, data), showToast: false });
      } catch (e) {
        r = { ok: false, error: (e && e.message) || "扩展通信异常" };
      }
      if (r && r.ok) {
        ok++;
        s.ok++;
        if (t.im) t.im.imported = true;
        if (!t.im || t.g.images.filter((im) => im.checked).every((im) => im.imported)) t.g.imported = true;
      } else {
        failed++;
        s.failed++;
        t.g.lastError = (r && r.error) || "失败";
      }
      t.g.status = s.failed ? "error" : "busy";
      t.g.statusText = s.failed ? chars(t.g.lastError).slice(0, 24).join("") : "成功 " + s.ok + " / 失败 " + s.failed;
    }
    for (const [g, s] of per) {
      if (!s.failed) { g.status = "done"; g.statusText = "✓ 已入库"; }
    }
    state.importing = false;
    progress = 100;
    render();
    if (!failed) toast("✓ 已批量录入 " + ok + " 条 ChatGPT 灵感到Velmora！");
    else if (ok) toast("已录入 " + ok + " 条，" + failed + " 条失败（可点「重试失败项」）", true);
    else toast("批量录入失败（" + failed + " 条），请检查Velmora客户端是否已启动并配对", true);
  }

  // ---- panel ----

  let root = null;
  let panel = null;
  let progress = 0;

  function h(tag, attrs, ...kids) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (v == null || v === false) continue;
      if (k.startsWith("on")) e.addEventListener(k.slice(2), v);
      else if (k === "value") e.value = v;
      else if (k === "checked") e.checked = !!v;
      else e.setAttribute(k, v === true ? "" : v);
    }
    for (const c of kids.flat()) if (c != null && c !== false) e.append(c);
    return e;
  }

  function toast(text, failed) {
    const old = document.getElementById("velmora-cgpt-toast");
    if (old) old.remove();
    const t = h("div", { id: "velmora-cgpt-toast", class: failed ? "vm-error" : "" }, text);
    document.documentElement.append(t);
    setTimeout(() => t.remove(), 3400);
  }

  const visible = () => state.groups.filter((g) => state.filter === "all" || g.kind === state.filter);

  function groupCard(g) {
    const ticked = g.images.filter((im) => im.checked).length;
    const badge = g.kind === "image_group" ? "🎨 图文组 · " + ticked + "/" + g.images.length + " 图" : "📝 纯提示词";
    return h("div", { class: "vm-group" + (g.id === state.focus ? " vm-focus" : "") + (g.imported ? " vm-done" : ""), "data-group": g.id },
      h("div", { class: "vm-row" },
        h("input", { type: "checkbox", checked: g.checked, "aria-label": "选择此组", onchange: (e) => { g.checked = e.target.checked; render(); } }),
        h("span", { class: "vm-badge" }, badge),
        h("input", { class: "vm-title", value: g.title, "aria-label": "标题", oninput: (e) => { g.title = e.target.value; g.titleEdited = true; } }),
        g.statusText ? h("span", { class: "vm-status vm-" + g.status }, g.statusText) : null),
      g.images.length ? h("div", { class: "vm-pics" }, g.images.map((im) => h("label", { class: "vm-pic" + (im.imported ? " vm-done" : "") },
        h("img", { src: im.dataUrl || im.src, alt: im.alt || "" }),
        h("span", null, h("input", { type: "checkbox", checked: im.checked, onchange: (e) => { im.checked = e.target.checked; render(); } }),
          im.width && im.height ? " " + im.width + "×" + im.height : "")))) : null,
      h("textarea", { class: "vm-prompt", rows: 3, "aria-label": "提示词", oninput: (e) => { g.prompt = e.target.value; g.userEdited = true; } }, g.prompt));
  }

  function render() {
    if (!panel) return;
    const all = state.groups;
    const count = (k) => all.filter((g) => k === "all" || g.kind === k).length;
    const n = importTasks(false).length;
    const hasErrors = all.some((g) => g.status === "error");
    const filterBtn = (k, label) => h("button", { type: "button", class: state.filter === k ? "vm-on" : "", onclick: () => { state.filter = k; render(); } }, label + " " + count(k));
    panel.replaceChildren(...[
      h("div", { class: "vm-head" },
        h("strong", null, "收入灵感库 · ChatGPT 批量录入"),
        state.syncing ? h("span", { class: "vm-muted" }, "正在读取对话数据…") : null,
        h("button", { type: "button", onclick: () => rescan(), disabled: state.importing }, "↻ 重新扫描页面"),
        h("button", { type: "button", onclick: () => closePanel(), disabled: state.importing }, "✕ 关闭")),
      h("div", { class: "vm-bar" }, filterBtn("all", "全部"), filterBtn("image_group", "含图片组"), filterBtn("prompt_only", "纯提示词"),
        h("span", { class: "vm-sep" }),
        h("button", { type: "button", onclick: () => { visible().forEach((g) => { g.checked = true; }); render(); } }, "全选当前"),
        h("button", { type: "button", onclick: () => { all.forEach((g) => { g.checked = g.kind === "image_group"; }); render(); } }, "仅选含图"),
        h("button", { type: "button", onclick: () => { all.forEach((g) => { g.checked = false; }); render(); } }, "清空勾选")),
      h("div", { class: "vm-bar" },
        h("label", null, "统一标签：", h("input", { value: state.tags, oninput: (e) => { state.tags = e.target.value; } })),
        h("label", null, "归入文件夹（可选）：", h("input", { value: state.folder, placeholder: "留空则不分组", oninput: (e) => { state.folder = e.target.value; } }))),
      h("div", { class: "vm-list" }, visible().length ? visible().map(groupCard) : h("p", { class: "vm-muted" }, "本页没有找到图片或提示词。")),
      state.importing || progress ? h("div", { class: "vm-progress" }, h("i", { style: "width:" + progress + "%" })) : null,
      h("div", { class: "vm-foot" },
        hasErrors ? h("button", { type: "button", disabled: state.importing, onclick: () => runImport(true) }, "重试失败项") : null,
        h("button", { type: "button", class: "vm-primary", disabled: state.importing || !n, onclick: () => runImport(false) }, "📌 批量录入灵感库（" + n + "）")),
    ].filter(Boolean));
  }

  function ensureRoot() {
    if (root && document.documentElement.contains(root)) return;
    root = h("div", { id: ROOT_ID });
    const fab = h("button", { type: "button", class: "vm-fab", onclick: () => openPanel("") }, "收入灵感库");
    root.append(fab);
    document.documentElement.append(root);
  }

  function rescan() {
    state.scanSeq++;
    const kept = new Map(state.groups.map((g) => [g.images.map((i) => i.key).join("|") || g.prompt, g]));
    state.groups = scanChatGPTPage().map((g) => {
      const old = kept.get(g.images.map((i) => i.key).join("|") || g.prompt);
      return old ? { ...g, ...pick(old), turn: g.turn } : g;
    });
    progress = 0;
    render();
    syncConversation(state.scanSeq);
    return state.groups.length;
  }

  function pick(old) {
    // What the user did with a group survives a rescan: edits, ticks and what was imported.
    const kept = { id: old.id, checked: old.checked, imported: old.imported, status: old.status, statusText: old.statusText, images: old.images,
      titleEdited: old.titleEdited, userEdited: old.userEdited };
    if (old.titleEdited) kept.title = old.title;
    if (old.userEdited) kept.prompt = old.prompt;
    return kept;
  }

  function openPanel(focusTurn) {
    ensureRoot();
    if (!panel) {
      panel = h("div", { class: "vm-panel", role: "dialog", "aria-label": "收入灵感库 · ChatGPT 批量录入" });
      root.append(panel);
    }
    const n = rescan();
    if (focusTurn) {
      const g = state.groups.find((x) => x.turn === focusTurn);
      if (g) {
        state.groups.forEach((x) => { x.checked = x === g; });
        state.focus = g.id;
        render();
      }
    }
    return n;
  }

  function closePanel() {
    if (state.importing || !panel) return;
    panel.remove();
    panel = null;
  }

  function refreshInlineButtons() {
    ensureRoot();
    for (const turn of document.querySelectorAll('[data-testid^="conversation-turn-"]')) {
      if (inOwnPanel(turn) || roleOf(turn) === "user" || turn.querySelector(".vm-inline")) continue;
      if (!picturesIn(turn).length) continue;
      turn.append(h("button", { type: "button", class: "vm-inline", onclick: () => openPanel(turn) }, "收入灵感库"));
    }
  }

  function install() {
    if (window.__velmoraChatGPTClipper) return;
    window.__velmoraChatGPTClipper = true;
    chrome.runtime.onMessage.addListener((msg, _sender, sendResponse) => {
      if (msg && msg.type === "openChatGPTBatchPicker") {
        sendResponse({ ok: true, count: openPanel("") });
      }
    });
    document.addEventListener("keydown", (e) => { if (e.key === "Escape") closePanel(); });
    let timer = 0;
    new MutationObserver((records) => {
      if (records.every((r) => root && root.contains(r.target))) return;
      clearTimeout(timer);
      timer = setTimeout(refreshInlineButtons, 450);
    }).observe(document.documentElement, { childList: true, subtree: true });
    refreshInlineButtons();
  }

  return {
    install, cleanText, deriveTitle, isShortFollowUp, splitTags, normalizeFileId, fileIdFromUrl, pictureKey, sizeAccepted,
    activeBranch, readConversation, promptsMatch, applyConversation,
  };
});
