// The article's AI panel and its transfers: an illustration plan of the open note (drawn and
// kept by article-plan.js), AI editing
// (advice, whole-article edits and rewrites of the selection, each proposal shown as a diff and
// applied only when the user says so), export into the works folder, and the import dialog
// (Word or text file, web page, pasted text) that makes a new note.
import { api, el, toast, openDialog, copyRich, htmlToText, originalURL } from "../api.js";
import { notice } from "./common.js";
import { renderDiff } from "./article-diff.js";
import { mountPlan } from "./article-plan.js";

const STYLE = `
.aa-panel{display:flex;flex-direction:column;gap:14px}
.aa-sec{border-bottom:1px solid var(--line);padding-bottom:12px}
.aa-sec:last-child{border-bottom:0}
.aa-sec h3{font-size:13px;margin:0 0 8px}
.aa-row{display:flex;gap:6px;flex-wrap:wrap;align-items:center;margin-bottom:6px}
.aa-ratio{display:flex;flex-direction:column;gap:2px;flex:1;min-width:6em}
.aa-row .input,.aa-row select{flex:1;min-width:0}
.aa-panel textarea{width:100%;box-sizing:border-box;min-height:64px;resize:vertical}
.aa-slots{list-style:none;margin:6px 0 0;padding:0;display:flex;flex-direction:column;gap:6px}
.aa-slot{border:1px solid var(--line);border-radius:6px;padding:6px 8px;background:var(--surface)}
.aa-slot-head{display:flex;gap:6px;align-items:baseline}
.aa-role{font-size:11px;border:1px solid var(--line);border-radius:4px;padding:0 4px;color:var(--muted)}
.aa-anchor{font-size:12px;color:var(--muted);margin-top:2px;overflow-wrap:anywhere}
.aa-theme{font-size:12px;margin-top:2px;overflow-wrap:anywhere}
.aa-pic{display:block;max-width:100%;max-height:180px;margin-top:6px;border-radius:6px;border:1px solid var(--line);object-fit:contain;background:var(--bg)}
.aa-slot-foot{display:flex;gap:6px;align-items:center;justify-content:space-between;margin-top:6px}
.aa-status{font-size:12px;color:var(--muted);display:flex;gap:4px;align-items:center;overflow-wrap:anywhere;min-width:0}
.aa-slot[data-status="failed"] .aa-status{color:var(--danger,#c0392b)}
.aa-reply{white-space:pre-wrap;overflow-wrap:anywhere;border:1px solid var(--line);border-radius:6px;padding:8px;background:var(--surface);max-height:40vh;overflow:auto}
.aa-meta{font-size:12px;color:var(--muted);margin:4px 0}
.aa-actions{display:flex;gap:6px;margin-top:6px;flex-wrap:wrap}
.aa-warn{color:var(--danger,#c0392b)}
.aa-failed .notice,.aa-fallback .notice,.aa-refusal .notice{margin:0}
.aa-fallback,.aa-refusal{margin:6px 0}
.aa-path{font-size:12px;overflow-wrap:anywhere;color:var(--muted);margin-top:4px}
.aa-import label{display:block;margin-bottom:10px}
.aa-import textarea{width:100%;box-sizing:border-box;min-height:90px}
`;

function injectStyle() {
  if (document.getElementById("aa-style")) return;
  document.head.appendChild(el("style", { id: "aa-style" }, STYLE));
}

// The article's title: its first "# " heading, else the note's file name.
export function articleTitle(content, path) {
  for (const line of String(content || "").split("\n")) {
    const t = line.trim();
    if (t.startsWith("# ") && t.slice(2).trim()) return t.slice(2).trim();
  }
  const name = String(path || "").split("/").pop() || "";
  return name.replace(/\.(md|markdown)$/i, "");
}

function metaLine(r) {
  const by = [r.source === "site" ? "官方服务" : r.source === "provider" ? "自定义接口" : r.source === "harness" ? (r.harnessName || "本地 Harness") : r.source === "local" ? "本地规则" : "",
    r.model || ""].filter(Boolean).join(" · ");
  const skills = (r.usedSkills || []).map((s) => s.name || s.id).join("、");
  return [by && "来自 " + by, skills && "技能：" + skills].filter(Boolean).join("　");
}

// Builds the panel into `box`. ed: {doc(), setDoc(text), selection() → {text, from, to},
// replaceRange(from, to, text), path(), vault()}.
export function mountArticleAI(box, ed) {
  injectStyle();
  // seq counts the notes shown: what was asked for an earlier one is not shown on this one.
  const st = { history: [], busy: false, proposal: null, seq: 0 };

  // ---- plan ----
  const cover = el("input", { type: "checkbox", id: "aa-cover", checked: true });
  const coverRatio = el("input", { class: "input", id: "aa-cover-ratio", value: "2.35:1", "aria-label": "封面比例" });
  const inlineRatio = el("input", { class: "input", id: "aa-inline-ratio", value: "4:3", "aria-label": "正文配图比例" });
  const planBtn = el("button", { type: "button", class: "btn btn-small btn-primary", id: "aa-plan", onclick: () => planner.plan() }, "规划配图");
  const planOut = el("div", { id: "aa-plan-out" });
  const planner = mountPlan(ed, { planOut, planBtn, cover, coverRatio, inlineRatio, metaLine, title: articleTitle });

  // ---- edit ----
  const instruction = el("textarea", { class: "input", id: "aa-instruction", placeholder: "例如：润色第一段；或选中一段后写“改得更生动”", "aria-label": "AI 要求" });
  const mode = el("select", { class: "input", id: "aa-mode", "aria-label": "方式" },
    el("option", { value: "edit" }, "修改文章"), el("option", { value: "advise" }, "提问 / 建议"));
  const sendBtn = el("button", { type: "button", class: "btn btn-small btn-primary", id: "aa-send", onclick: edit }, "发送");
  const selHint = el("div", { class: "aa-meta", id: "aa-sel-hint" });
  const editOut = el("div", { id: "aa-edit-out" });

  // ---- export ----
  const format = el("select", { class: "input", id: "aa-format", "aria-label": "导出格式" },
    el("option", { value: "wechat_html" }, "公众号 HTML"),
    el("option", { value: "markdown_zip" }, "Markdown 压缩包"),
    el("option", { value: "images_zip" }, "仅图片压缩包"));
  // What the chosen form does, under the menu: the menu's own text stays short enough to show whole.
  const FORMAT_HINT = {
    wechat_html: "复制到剪贴板（可直接粘贴到公众号编辑器），并保存为文件",
    markdown_zip: "Markdown 正文与配图，打包为 zip", images_zip: "只打包配图",
  };
  const formatHint = el("div", { class: "aa-meta", id: "aa-format-hint" }, FORMAT_HINT.wechat_html);
  format.addEventListener("change", () => { formatHint.textContent = FORMAT_HINT[format.value] || ""; });
  const exportBtn = el("button", { type: "button", class: "btn btn-small", id: "aa-export", onclick: exportArticle }, "导出");
  const exportOut = el("div", { id: "aa-export-out" });

  box.replaceChildren(el("div", { class: "aa-panel", id: "aa-panel" },
    el("section", { class: "aa-sec" }, el("h3", {}, "AI 修改"),
      instruction, el("div", { class: "aa-row" }, mode, sendBtn), selHint, editOut),
    el("section", { class: "aa-sec" }, el("h3", {}, "配图规划"),
      el("div", { class: "aa-row" }, el("label", {}, cover, " 含封面")),
      el("div", { class: "aa-row" },
        el("label", { class: "aa-ratio", for: "aa-cover-ratio" }, el("span", { class: "muted small" }, "封面比例"), coverRatio),
        el("label", { class: "aa-ratio", for: "aa-inline-ratio" }, el("span", { class: "muted small" }, "正文配图比例"), inlineRatio), planBtn), planOut),
    el("section", { class: "aa-sec" }, el("h3", {}, "导出"),
      el("div", { class: "aa-row" }, format, exportBtn), formatHint, exportOut)));

  function refreshSelection() {
    const s = ed.selection();
    selHint.textContent = s.text.trim() ? `已选中 ${[...s.text.trim()].length} 字：只处理选中的片段` : "未选中文字：处理整篇文章";
  }
  refreshSelection();

  function busy(on, ...buttons) {
    st.busy = on;
    for (const b of buttons) b.disabled = on;
  }

  function showProposal(title, diff, onApply) {
    // An applied change is saved with the note at once: nothing is left to remember.
    const apply = el("button", { type: "button", class: "btn btn-small btn-primary", id: "aa-apply", onclick: async () => {
      onApply();
      apply.disabled = true;
      const saved = ed.save ? await ed.save() : false;
      editOut.replaceChildren(el("p", { class: "aa-meta", id: "aa-applied", role: "status" }, saved ? "已应用修改并保存" : "已应用修改，但保存失败，请稍后点「保存」"));
    } }, "应用修改");
    const drop = el("button", { type: "button", class: "btn btn-small", id: "aa-discard", onclick: () => editOut.replaceChildren() }, "放弃");
    editOut.append(el("div", { class: "aa-meta", id: "aa-summary" }, title), diff, el("div", { class: "aa-actions" }, apply, drop));
  }

  async function edit() {
    const text = instruction.value.trim();
    if (!text) { toast("请先写下希望 AI 做什么", "error"); return; }
    const content = ed.doc();
    const sel = ed.selection();
    const path = ed.path();
    const body = {
      title: articleTitle(content, path), content, instruction: text, mode: mode.value,
      history: st.history.slice(-8), sessionKey: "article:" + path,
    };
    if (sel.text.trim()) Object.assign(body, { selection: sel.text, selectionStart: sel.from, selectionEnd: sel.to });
    busy(true, sendBtn);
    editOut.replaceChildren(el("p", { class: "aa-meta" }, "AI 正在处理…"));
    const seq = st.seq;
    try {
      const r = await api("POST", "/api/article/edit", body);
      // An answer for a note that is no longer open belongs to none of what is on screen.
      if (seq !== st.seq) return;
      editOut.replaceChildren(el("div", { class: "aa-meta", id: "aa-edit-meta" }, metaLine(r)));
      st.history.push({ role: "user", content: text });
      if (r.mode === "advise") {
        editOut.append(el("div", { class: "aa-reply", id: "aa-reply" }, r.reply));
        st.history.push({ role: "assistant", content: r.reply });
      } else if (r.mode === "selection") {
        st.history.push({ role: "assistant", content: r.summary });
        showProposal(r.summary, renderDiff(r.selection, r.replacement), () => {
          // Replaces the passage where it still stands; it may have moved since the request.
          const now = ed.doc();
          const from = now.slice(sel.from, sel.to).trim() === r.selection.trim() ? sel.from : now.indexOf(sel.text);
          if (from < 0) { toast("选中的片段已变化，无法替换", "error"); return; }
          const raw = now.slice(from, from + sel.text.length);
          const lead = raw.length - raw.trimStart().length, trail = raw.length - raw.trimEnd().length;
          ed.replaceRange(from + lead, from + sel.text.length - trail, r.replacement);
        });
      } else {
        st.history.push({ role: "assistant", content: r.summary });
        showProposal(r.summary, renderDiff(content, r.content), () => ed.setDoc(r.content));
      }
    } catch (err) {
      if (seq !== st.seq) return;
      const retry = el("button", { type: "button", class: "btn btn-small", id: "aa-edit-retry", onclick: () => edit() }, "重试");
      editOut.replaceChildren(el("div", { class: "aa-failed", id: "aa-edit-error" }, notice(err.message, "error"), el("div", { class: "aa-actions" }, retry)));
    } finally { busy(false, sendBtn); }
  }

  async function exportArticle() {
    const doc = ed.doc();
    const path = ed.path();
    const title = articleTitle(doc, path);
    // The title goes out on its own; its heading line is not repeated as the first paragraph.
    const content = doc.replace(/^\s*#[ \t]+(.*)\n?/, (line, t) => (t.trim() === title ? "" : line));
    busy(true, exportBtn);
    const seq = st.seq;
    try {
      const r = await api("POST", "/api/article/export", {
        title, content, format: format.value,
        slots: planner.slots().map((s) => ({ role: s.role, anchor: s.anchor, title: s.title, imagePath: s.imagePath || "" })),
      });
      if (seq !== st.seq) return;
      let note = "已导出", copied = true;
      if (format.value === "wechat_html") {
        // On the clipboard as formatted text: pasted into the official-account editor it is the
        // article itself, not its markup.
        copied = await copyRich(r.html, htmlToText(r.html));
        note = copied ? "已导出，文章已复制到剪贴板，可直接粘贴到公众号编辑器"
          : "已导出，但浏览器没有允许写入剪贴板：请下载文件，用浏览器打开后全选复制，再粘贴到公众号编辑器";
      }
      exportOut.replaceChildren(el("div", { class: copied ? "aa-meta" : "aa-meta aa-warn", id: "aa-export-note", role: "status", "data-copied": String(copied) }, note),
        el("div", { class: "aa-path", id: "aa-export-path" }, r.path), exportActions(r.path, !copied));
      toast(note, copied ? "info" : "error");
    } catch (err) {
      if (seq !== st.seq) return;
      exportOut.replaceChildren(el("p", { class: "aa-meta", role: "alert" }, err.message));
    } finally { busy(false, exportBtn); }
  }

  // The file is on this machine but the page may be a browser tab: it is offered as a download,
  // and its folder is opened by the desktop (the path is shown whatever happens).
  function exportActions(file, primary = false) {
    const name = String(file || "").split(/[\\/]/).pop() || "article";
    const reveal = async () => {
      try {
        await api("POST", "/api/article/export/reveal");
        toast(`已在文件夹中显示：${file}`);
      } catch {
        toast(`文件位于：${file}`, "info");
      }
    };
    return el("div", { class: "aa-actions" },
      el("a", { class: primary ? "btn btn-small btn-primary" : "btn btn-small", id: "aa-export-download", href: originalURL(file), download: name }, "下载"),
      el("button", { type: "button", class: "btn btn-small", id: "aa-export-reveal", onclick: reveal }, "打开位置"));
  }

  // The panel is the open note's: another note starts with no answer, proposal or export shown,
  // and the AI's conversation starts again.
  function noteChanged() {
    st.seq++;
    st.history = [];
    editOut.replaceChildren();
    exportOut.replaceChildren();
    refreshSelection();
    return planner.noteChanged();
  }

  planner.noteChanged();
  return { refreshSelection, slots: planner.slots, noteChanged, renamed: planner.renamed, destroy: planner.destroy };
}

// The import dialog: a file (Word .docx, Markdown or text), a web page address, or pasted text.
// Resolves {title, content} or null when cancelled.
export async function openImportDialog() {
  injectStyle();
  const file = el("input", { type: "file", id: "aa-import-file", accept: ".docx,.md,.markdown,.txt,text/*" });
  const url = el("input", { class: "input", id: "aa-import-url", placeholder: "https://…", "aria-label": "文章链接" });
  const text = el("textarea", { class: "input", id: "aa-import-text", "aria-label": "粘贴正文" });
  const status = el("p", { class: "aa-meta", id: "aa-import-status", role: "status" });
  let result = null;
  const run = async () => {
    status.textContent = "正在导入…";
    try {
      if (file.files && file.files[0]) {
        const fd = new FormData();
        fd.append("file", file.files[0], file.files[0].name);
        result = await api("POST", "/api/article/import", fd);
      } else if (url.value.trim()) {
        result = await api("POST", "/api/article/import", { url: url.value.trim() });
      } else if (text.value.trim()) {
        const r = await api("POST", "/api/article/import", { content: text.value });
        result = { title: articleTitle(r.content, "") || "导入的文章", content: r.content };
      } else {
        status.textContent = "请选择文件、填写链接或粘贴正文";
        return false;
      }
    } catch (err) {
      status.textContent = err.message;
      return false;
    }
    if (!String(result.content || "").trim()) { status.textContent = "没有读到正文"; return false; }
    return true;
  };
  const v = await openDialog({
    title: "导入文章", className: "aa-import",
    body: el("div", {},
      el("label", {}, el("span", {}, "Word（.docx）、Markdown 或文本文件"), file),
      el("label", {}, el("span", {}, "或网页链接"), url),
      el("label", {}, el("span", {}, "或直接粘贴正文"), text), status),
    buttons: [{ label: "取消", value: "" }, { label: "导入", value: "ok", primary: true, onClick: run }],
  });
  return v === "ok" ? result : null;
}
