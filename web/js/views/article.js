// View "文章": the Markdown vault. The file panel shows the active vault's tree (new note, new
// folder, rename, duplicate, delete, open another folder); a note opens in a CodeMirror editor
// (Ctrl+S saves) beside its links panel (backlinks, outgoing links, unlinked mentions, graph);
// each note has a board, and free-standing .canvas files open as boards; other files show in
// the asset viewer. The AI panel (illustration plan, AI edits shown as a diff, export) and the
// import dialog live in article-ai.js.
import { api, el, toast, openDialog } from "../api.js";
import { renderLinks } from "./article-links.js";
import { openBoard } from "./article-board.js";
import { openTable } from "./article-table.js";
import { mountArticleAI, openImportDialog } from "./article-ai.js";
import { obsidianPlugins } from "./article-obsidian.js";

const STYLE = `
.av-wrap{display:grid;grid-template-columns:240px minmax(0,1fr) 300px;gap:0;height:calc(100vh - 52px);min-height:0}
.av-side,.av-links{overflow:auto;padding:12px;border-right:1px solid var(--line)}
.av-links{border-right:0;border-left:1px solid var(--line)}
.av-main{display:flex;flex-direction:column;min-width:0;min-height:0}
.av-head{display:flex;gap:8px;align-items:center;padding:8px 12px;border-bottom:1px solid var(--line);flex-wrap:wrap}
.av-path{font-weight:600;margin-right:auto;overflow:hidden;text-overflow:ellipsis;white-space:nowrap;min-width:0}
.av-actions{display:flex;gap:8px;flex-wrap:wrap;align-items:center;min-width:0}.av-actions>.btn{flex:none;white-space:nowrap}
.av-body{flex:1;min-height:0;overflow:auto}
.av-body .cm-editor{height:100%}
.av-tree ul{list-style:none;margin:0;padding-left:12px}
.av-tree>ul{padding-left:0}
.av-tree button{background:none;border:0;padding:2px 4px;cursor:pointer;text-align:left;width:100%;color:inherit;font:inherit;border-radius:4px}
.av-tree button.active{background:var(--accent-soft)}
.av-tree .dir>button{font-weight:600}.av-tree .dir>button.active{background:var(--accent-soft)}
.av-sec{margin-bottom:16px}.av-sec-title{font-size:13px;margin:0 0 6px}
.av-list{list-style:none;margin:0;padding:0}.av-list li{margin-bottom:6px}
.linkish{background:none;border:0;padding:0;color:var(--accent);cursor:pointer;font:inherit;text-align:left}
.av-graph{width:100%;height:auto;border:1px solid var(--line);border-radius:6px}
.av-edge{stroke:#aab;stroke-width:1}.av-node circle{fill:#6c8cff}.av-node.current circle{fill:#e9673f}
.av-node.missing circle{fill:#ccc}.av-node text{font-size:9px;fill:currentColor}.av-node{cursor:pointer}
.av-board{display:flex;flex-direction:column;min-height:100%}
.av-board-bar{padding:8px 12px;gap:6px;flex-wrap:wrap;align-items:center}
.av-board-path{margin-left:auto}.av-board-help{margin:0 12px 8px}
.av-board-scroll{flex:1;overflow:auto}
.av-board-surface{position:relative;min-height:480px;background:repeating-linear-gradient(0deg,transparent 0 23px,var(--line) 23px 24px)}
.av-board-edges{position:absolute;left:0;top:0;pointer-events:none}
.av-board-edge{pointer-events:auto;cursor:pointer}
.av-edge-line{stroke:var(--muted);stroke-width:2}.av-edge-hit{stroke:transparent;stroke-width:12}
.av-board-edge:hover .av-edge-line{stroke:var(--accent)}.av-arrow-head{fill:var(--muted)}
.av-edge-label{font-size:12px;fill:var(--text)}
.av-card{position:absolute;box-sizing:border-box;background:var(--surface);color:var(--text);border:1px solid var(--line);border-left:4px solid var(--tint,var(--line));border-radius:8px;padding:8px 22px 8px 10px;cursor:grab;overflow:hidden;box-shadow:var(--shadow);z-index:2}
.av-card.av-node-group{background:color-mix(in srgb,var(--tint,var(--accent-soft)) 18%,transparent);border:2px dashed var(--tint,var(--line));box-shadow:none;z-index:1;padding:4px 22px 4px 8px}
.av-card.av-selected{outline:3px solid var(--focus)}
.av-card-text{white-space:pre-wrap;word-break:break-word}
.av-group-label{font-weight:600;color:var(--muted)}
.av-card-file img{display:block;max-width:100%;max-height:calc(100% - 24px);object-fit:contain;margin-bottom:4px;pointer-events:none}
.av-card-name{white-space:nowrap;overflow:hidden;text-overflow:ellipsis}
.av-card-del{position:absolute;top:2px;right:4px;border:0;background:none;cursor:pointer;color:var(--muted);font-size:16px}
.av-card-kind{display:inline-block;font-size:11px;color:var(--muted);border:1px solid var(--line);border-radius:4px;padding:0 4px;margin-right:6px}
.av-card-resize{position:absolute;right:0;bottom:0;width:14px;height:14px;cursor:nwse-resize;background:linear-gradient(135deg,transparent 50%,var(--muted) 50%);opacity:.5}
.av-asset{padding:16px}.av-asset img,.av-asset video{max-width:100%}.av-asset iframe{width:100%;height:70vh;border:0}
.av-asset pre{white-space:pre-wrap}
.av-empty{padding:32px;color:var(--muted)}
.av-table-wrap{padding:12px;overflow:auto}.av-table{border-collapse:collapse;width:100%}.av-table th,.av-table td{border-bottom:1px solid var(--line);padding:6px 8px;text-align:left}.av-table .num{text-align:right}
.av-vault{display:flex;gap:4px;margin-bottom:8px}.av-vault input{flex:1;min-width:0}
@media (max-width:960px){
.av-wrap{grid-template-columns:1fr;height:auto}
.av-side{border-right:0;border-bottom:1px solid var(--line);max-height:40vh}
.av-main{min-height:70vh}
.av-links{border-left:0;border-top:1px solid var(--line)}
}
`;

// The editor in the page's colours, so that it follows the light and the dark theme.
const EDITOR_THEME = (cm) => cm.EditorView.theme({
  "&": { backgroundColor: "var(--surface)", color: "var(--text)" },
  ".cm-content": { caretColor: "var(--text)" },
  ".cm-cursor, .cm-dropCursor": { borderLeftColor: "var(--text)" },
  ".cm-gutters": { backgroundColor: "var(--bg)", color: "var(--muted)", borderRight: "1px solid var(--line)" },
  ".cm-activeLine": { backgroundColor: "color-mix(in srgb, var(--accent-soft) 45%, transparent)" },
  ".cm-activeLineGutter": { backgroundColor: "var(--accent-soft)" },
  "&.cm-focused .cm-selectionBackground, .cm-selectionBackground, ::selection": { backgroundColor: "color-mix(in srgb, var(--focus) 30%, transparent)" },
  ".cm-tooltip": { backgroundColor: "var(--surface)", color: "var(--text)", border: "1px solid var(--line)" },
  ".cm-tooltip-autocomplete ul li[aria-selected]": { backgroundColor: "var(--accent)", color: "var(--accent-ink)" },
});

function injectStyle() {
  if (document.getElementById("av-style")) return;
  document.head.appendChild(el("style", { id: "av-style" }, STYLE));
}

// required: the words said (and the dialog kept open) when 确定 is pressed with nothing typed.
async function askText(title, label, value = "", required = "") {
  const input = el("input", { class: "input", id: "av-ask-input", value, "aria-label": label });
  const msg = el("p", { class: "field-msg", id: "av-ask-msg", role: "alert" });
  const p = openDialog({
    title, body: el("div", {}, el("label", { class: "field" }, el("span", {}, label), input), msg),
    buttons: [{ label: "取消", value: "" }, { label: "确定", value: "ok", primary: true, onClick: () => {
      if (!required || input.value.trim()) return true;
      msg.textContent = required;
      input.focus();
      return false;
    } }], enterConfirms: true,
  });
  setTimeout(() => { input.focus(); input.select(); }, 0);
  const v = await p;
  return v === "ok" ? input.value.trim() : null;
}

async function confirmDanger(title, text) {
  return (await openDialog({ title, body: text, buttons: [{ label: "取消", value: "" }, { label: "删除", value: "ok", danger: true }] })) === "ok";
}

export async function render(root) {
  injectStyle();
  const cm = await import("/vendor/codemirror.js");
  const st = { tree: null, path: "", kind: "", dirty: false, editor: null, tab: "edit", alive: true };

  const dirInput = el("input", { class: "input", id: "av-dir", placeholder: "本地文章目录", "aria-label": "本地文章目录" });
  const treeBox = el("nav", { class: "av-tree", id: "av-tree", "aria-label": "文章库" });
  const side = el("aside", { class: "av-side" },
    el("div", { class: "av-vault" }, dirInput, el("button", { type: "button", class: "btn btn-small", id: "av-open-dir", onclick: openDir }, "打开")),
    el("div", { class: "toolbar" },
      el("button", { type: "button", class: "btn btn-small btn-primary", id: "av-new-note", onclick: newNote }, "新建笔记"),
      el("button", { type: "button", class: "btn btn-small", id: "av-new-dir", onclick: newDir }, "新建文件夹"),
      el("button", { type: "button", class: "btn btn-small", id: "av-table-open", onclick: showTable }, "表格"),
      el("button", { type: "button", class: "btn btn-small", id: "av-import", onclick: importArticle }, "导入")),
    el("div", { class: "muted small", id: "av-count" }),
    treeBox);
  const pathLabel = el("span", { class: "av-path", id: "av-current" }, "");
  const btn = (id, label, fn) => el("button", { type: "button", class: "btn btn-small", id, onclick: fn, disabled: true }, label);
  const saveBtn = btn("av-save", "保存", () => save());
  const renameBtn = btn("av-rename", "重命名", renameCurrent);
  const dupBtn = btn("av-duplicate", "复制", duplicateCurrent);
  const delBtn = btn("av-delete", "删除", deleteCurrent);
  const aiBtn = btn("av-ai-toggle", "AI 助手", toggleAI);
  const editTab = btn("av-tab-edit", "编辑", () => showTab("edit"));
  const boardTab = btn("av-tab-board", "白板", () => showTab("board"));
  const body = el("div", { class: "av-body", id: "av-body" }, el("div", { class: "av-empty" }, "从左侧选择或新建一篇笔记"));
  const main = el("section", { class: "av-main" },
    // The buttons wrap as one group: where they do not fit beside the note's name they go below
    // it together, rather than leaving one of them alone on a row.
    el("div", { class: "av-head" }, pathLabel, el("div", { class: "av-actions" }, editTab, boardTab, saveBtn, renameBtn, dupBtn, delBtn, aiBtn)), body);
  const links = el("aside", { class: "av-links", id: "av-links" });
  const aiBox = el("aside", { class: "av-links", id: "av-ai", hidden: true, "aria-label": "AI 助手" });
  root.append(el("div", { class: "av-wrap" }, side, main, links, aiBox));
  const obs = obsidianPlugins(root, { cm, state: st, openPath: (p, k) => openPath(p, k), save: () => save(), onVaultChanged: () => loadTree() });
  main.querySelector(".av-actions").append(obs.button);
  main.append(obs.statusLine);

  function setButtons() {
    const any = !!st.path, note = st.kind === "file";
    saveBtn.disabled = !note || st.tab !== "edit";
    renameBtn.disabled = !any;
    dupBtn.disabled = !note;
    delBtn.disabled = !any;
    editTab.disabled = !note || st.tab === "edit";
    boardTab.disabled = !note || st.tab === "board";
    aiBtn.disabled = !note || st.tab !== "edit";
    if (aiBtn.disabled && !aiBox.hidden) toggleAI();
  }

  async function loadTree() {
    let r;
    try { r = await api("GET", "/api/article/vault/tree"); } catch (err) {
      treeBox.replaceChildren(el("p", { class: "muted" }, "文章库读取失败：" + err.message));
      return;
    }
    // Exports are written to the works folder's "articles", which is also the default vault: what
    // the export wrote there is its output, not part of the vault's notes.
    const inDefault = (r.vaults || []).some((v) => v.active && v.isDefault);
    const exported = (n) => inDefault && n.kind !== "dir" && !n.path.includes("/") && /\.wechat\.html$/i.test(n.name);
    const shown = (r.tree || []).filter((n) => !exported(n));
    r = { ...r, tree: shown, fileCount: r.fileCount - ((r.tree || []).length - shown.length) };
    st.tree = r;
    if (document.activeElement !== dirInput) dirInput.value = r.dir || "";
    side.querySelector("#av-count").textContent = `${r.noteCount} 篇笔记 · ${r.fileCount} 个文件`;
    const list = (nodes) => el("ul", {}, nodes.map((n) => n.kind === "dir"
      ? el("li", { class: "dir" }, el("button", { type: "button", "data-path": n.path, class: n.path === st.dir ? "active" : "", title: "选中后，新建笔记会放进这个文件夹", onclick: (ev) => selectDir(n.path, ev.currentTarget) }, n.name + "/"), n.children ? list(n.children) : null)
      : el("li", {}, el("button", { type: "button", "data-path": n.path, class: n.path === st.path ? "active" : "", onclick: () => openPath(n.path, n.kind) }, n.name))));
    treeBox.replaceChildren(r.tree.length ? list(r.tree) : el("p", { class: "muted small" }, "文章库是空的"));
  }

  // A chosen folder is where the next new note goes; choosing it again lets go of it.
  function selectDir(path, button) {
    st.dir = st.dir === path ? "" : path;
    treeBox.querySelectorAll(".dir>button.active").forEach((b) => b.classList.remove("active"));
    if (st.dir) button.classList.add("active");
  }

  function makeEditor(text) {
    if (st.editor) st.editor.destroy();
    st.editor = new cm.EditorView({
      parent: body,
      state: cm.EditorState.create({
        doc: text,
        extensions: [
          cm.basicSetup, cm.markdown(), cm.EditorView.lineWrapping, EDITOR_THEME(cm),
          cm.keymap.of([{ key: "Mod-s", preventDefault: true, run: () => { save(); return true; } }]),
          cm.EditorView.updateListener.of((u) => { if (u.docChanged) st.dirty = true; if (st.ai && (u.selectionSet || u.docChanged)) st.ai.refreshSelection(); }),
          cm.EditorState.languageData.of(() => [{ autocomplete: wikiComplete }]),
        ],
      }),
    });
  }

  function treeEntries(pred) {
    const out = [];
    const walk = (nodes) => { for (const n of nodes || []) { if (n.kind === "dir") walk(n.children); else if (pred(n)) out.push(n); } };
    walk(st.tree && st.tree.tree);
    return out;
  }

  // "[[" offers the vault's notes: the bare name, or the path where two notes share a name.
  function wikiComplete(ctx) {
    const m = ctx.matchBefore(/\[\[[^\[\]|#\n]*$/);
    if (!m) return null;
    const notes = treeEntries((n) => n.kind === "file");
    const stem = (p) => p.replace(/\.(md|markdown)$/i, "");
    const count = new Map();
    for (const n of notes) { const b = stem(n.name); count.set(b, (count.get(b) || 0) + 1); }
    const options = notes.map((n) => {
      const label = count.get(stem(n.name)) > 1 ? stem(n.path) : stem(n.name);
      return {
        label, detail: label === stem(n.path) ? "" : n.path, type: "text",
        apply: (view, completion, from, to) => {
          const close = view.state.sliceDoc(to, to + 2) === "]]" ? "" : "]]";
          view.dispatch({ changes: { from, to, insert: label + close }, selection: { anchor: from + label.length + 2 } });
        },
      };
    });
    return { from: m.from + 2, options, validFor: /^[^\[\]|#\n]*$/ };
  }

  async function openPath(path, kind) {
    if (st.dirty) await save();
    st.path = path;
    st.kind = kind;
    st.tab = "edit";
    pathLabel.textContent = path;
    treeBox.querySelectorAll("button.active").forEach((b) => b.classList.remove("active"));
    const b = treeBox.querySelector(`button[data-path="${CSS.escape(path)}"]`);
    if (b) b.classList.add("active");
    if (kind === "file") {
      try {
        const r = await api("GET", "/api/article/vault/file?path=" + encodeURIComponent(path));
        body.replaceChildren();
        makeEditor(r.content);
        st.dirty = false;
      } catch (err) { toast(err.message, "error"); }
    } else {
      if (st.editor) { st.editor.destroy(); st.editor = null; }
      if (kind === "canvas") await openBoard(body, { path, files: boardFiles() });
      else await showAsset(path);
    }
    setButtons();
    refreshLinks();
    if (st.ai) st.ai.noteChanged();
    obs.noteOpened();
  }

  function boardFiles() {
    return treeEntries((n) => n.kind !== "canvas").map((n) => n.path);
  }

  async function showAsset(path) {
    let p;
    try { p = await api("GET", "/api/article/vault/preview?path=" + encodeURIComponent(path)); } catch (err) {
      body.replaceChildren(el("p", { class: "av-empty" }, err.message));
      return;
    }
    const url = p.assetUrl;
    const view = p.kind === "image" ? el("img", { src: url, alt: p.name })
      : p.kind === "video" ? el("video", { src: url, controls: true })
      : p.kind === "audio" ? el("audio", { src: url, controls: true })
      : p.kind === "pdf" ? el("iframe", { src: url, title: p.name })
      : el("pre", {}, p.content || "");
    body.replaceChildren(el("div", { class: "av-asset", id: "av-asset" }, view, p.truncated ? el("p", { class: "muted small" }, "文件较大，只显示了开头部分") : null));
  }

  async function refreshLinks() {
    await renderLinks(links, st.kind === "file" ? st.path : "", {
      onOpen: (p) => openPath(p, p.toLowerCase().endsWith(".canvas") ? "canvas" : "file"),
      onChanged: async () => { await loadTree(); if (st.kind === "file" && !st.dirty) await openPath(st.path, "file"); else refreshLinks(); },
    });
  }

  // Resolves whether the note was written.
  async function save() {
    if (st.kind !== "file" || !st.editor) return false;
    const content = st.editor.state.doc.toString();
    try {
      await api("PUT", "/api/article/vault/file", { path: st.path, content });
      st.dirty = false;
      obs.vaultChanged("modify", st.path);
      toast("已保存");
      await loadTree();
      refreshLinks();
      return true;
    } catch (err) { toast(err.message, "error"); return false; }
  }

  function showTab(tab) {
    st.tab = tab;
    if (tab === "board") {
      if (st.dirty) save();
      if (st.editor) { st.editor.destroy(); st.editor = null; }
      openBoard(body, { note: st.path, files: boardFiles() });
    } else {
      openPath(st.path, "file");
    }
    setButtons();
  }

  async function showTable() {
    if (st.dirty) await save();
    if (st.editor) { st.editor.destroy(); st.editor = null; }
    st.path = ""; st.kind = ""; pathLabel.textContent = "全部笔记";
    setButtons();
    if (st.ai) st.ai.noteChanged();
    treeBox.querySelectorAll("button.active").forEach((b) => b.classList.remove("active"));
    refreshLinks();
    await openTable(body, { onOpen: (p) => openPath(p, "file") });
  }

  async function newNote() {
    const name = await askText("新建笔记", "笔记路径（可包含文件夹）", st.dir ? st.dir + "/" : "", "请填写笔记名称");
    if (!name) return;
    try {
      const r = await api("PUT", "/api/article/vault/file", { path: name, content: `# ${name.split("/").pop().replace(/\.(md|markdown)$/i, "")}\n\n` });
      obs.vaultChanged("create", r.path);
      await loadTree();
      await openPath(r.path, "file");
      // The new note is for writing: the cursor goes to its end, in the editor.
      if (st.editor && st.path === r.path) {
        st.editor.dispatch({ selection: { anchor: st.editor.state.doc.length } });
        st.editor.focus();
      }
    } catch (err) { toast(err.message, "error"); }
  }

  async function newDir() {
    const name = await askText("新建文件夹", "文件夹路径");
    if (!name) return;
    try {
      await api("POST", "/api/article/vault/mkdir", { path: name });
      st.dir = name;
      await loadTree();
    } catch (err) { toast(err.message, "error"); }
  }

  async function renameCurrent() {
    const to = await askText("重命名", "新路径", st.path);
    if (!to || to === st.path) return;
    if (st.dirty) await save();
    try {
      const r = await api("POST", "/api/article/vault/rename", { from: st.path, to });
      obs.vaultChanged("rename", r.to, st.path);
      if (r.updatedLinkFiles) toast(`已更新 ${r.updatedLinkFiles} 篇笔记中的链接`);
      if (st.ai && !r.isDir) await st.ai.renamed(r.from, r.to);
      await loadTree();
      await openPath(r.to, st.kind);
    } catch (err) { toast(err.message, "error"); }
  }

  async function duplicateCurrent() {
    if (st.dirty) await save();
    try {
      const r = await api("POST", "/api/article/vault/duplicate", { path: st.path });
      obs.vaultChanged("create", r.path);
      await loadTree();
      await openPath(r.path, "file");
    } catch (err) { toast(err.message, "error"); }
  }

  async function deleteCurrent() {
    if (!(await confirmDanger("删除文件", `确定删除「${st.path}」吗？`))) return;
    try {
      await api("DELETE", "/api/article/vault/file?path=" + encodeURIComponent(st.path));
      obs.vaultChanged("delete", st.path);
      st.path = ""; st.kind = ""; st.dirty = false;
      if (st.editor) { st.editor.destroy(); st.editor = null; }
      body.replaceChildren(el("div", { class: "av-empty" }, "从左侧选择或新建一篇笔记"));
      pathLabel.textContent = "";
      setButtons();
      if (st.ai) st.ai.noteChanged();
      obs.noteOpened();
      await loadTree();
      refreshLinks();
    } catch (err) { toast(err.message, "error"); }
  }

  async function openDir() {
    const dir = dirInput.value.trim();
    try {
      await api("POST", "/api/article/vault/root", { dir });
      st.path = ""; st.kind = "";
      await loadTree();
      refreshLinks();
      if (st.ai) st.ai.noteChanged();
    } catch (err) { toast(err.message, "error"); }
  }

  // The AI panel takes the links panel's place while it is open; it works on the open note.
  function toggleAI() {
    const open = aiBox.hidden;
    aiBox.hidden = !open;
    links.hidden = open;
    aiBtn.classList.toggle("btn-primary", open);
    if (open && !st.ai) {
      st.ai = mountArticleAI(aiBox, {
        doc: () => (st.editor ? st.editor.state.doc.toString() : ""),
        path: () => (st.kind === "file" ? st.path : ""),
        vault: () => (st.tree && st.tree.dir) || "",
        selection: () => {
          if (!st.editor) return { text: "", from: 0, to: 0 };
          const r = st.editor.state.selection.main;
          return { text: st.editor.state.sliceDoc(r.from, r.to), from: r.from, to: r.to };
        },
        setDoc: (text) => st.editor && st.editor.dispatch({ changes: { from: 0, to: st.editor.state.doc.length, insert: text } }),
        replaceRange: (from, to, text) => st.editor && st.editor.dispatch({ changes: { from, to, insert: text }, selection: { anchor: from, head: from + text.length } }),
        save: () => save(),
      });
    }
  }

  // An imported article becomes a new note named after its title (a number added when taken).
  async function importArticle() {
    const r = await openImportDialog();
    if (!r) return;
    const base = (r.title || "导入的文章").replace(/[\\/:*?"<>|]/g, "-").trim() || "导入的文章";
    const dir = st.dir ? st.dir + "/" : "";
    const taken = new Set(treeEntries(() => true).map((n) => n.path));
    let name = `${dir}${base}.md`;
    for (let i = 2; taken.has(name); i++) name = `${dir}${base} ${i}.md`;
    const body = /^#\s/.test(r.content.trimStart()) ? r.content : `# ${r.title || base}\n\n${r.content}`;
    try {
      const saved = await api("PUT", "/api/article/vault/file", { path: name, content: body.endsWith("\n") ? body : body + "\n" });
      obs.vaultChanged("create", saved.path);
      await loadTree();
      await openPath(saved.path, "file");
      toast("已导入：" + saved.path);
    } catch (err) { toast(err.message, "error"); }
  }

  await loadTree();
  refreshLinks();
  setButtons();
  return () => {
    st.alive = false;
    obs.destroy();
    if (st.ai) st.ai.destroy();
    if (st.dirty) save();
    if (st.editor) st.editor.destroy();
  };
}
