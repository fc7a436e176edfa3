// View "灵感库": the inspiration wall with its folders, search and filters; a box to add an
// inspiration by pasting a link or text or dropping a picture (links are read first and shown);
// AI organising; selection with batch moves and deletes; an item's detail for editing, picture
// refetch, "用作参考" in the studio and publishing to the community inspiration library.
import { api, el, icon, imageURL, openDialog, openURL, toast, debounce, splitDetail } from "../api.js";
import { pageHead, failure } from "./common.js";
import { cardForm, ensurePublishStyle, publishCard, publishedState, showAndFocus, signInFirst, syncPublished } from "./inspiration-publish.js";
import { masonry } from "../masonry.js";
import { handRefs } from "./ref-picker.js";
import { blobToDataURL } from "../share-encode.js";
import { clipperPanel } from "./settings-clipper.js";

const UNGROUPED = "__ungrouped__";
const SOURCES = [["", "全部来源"], ["web_clip", "网页剪藏"], ["x", "X"], ["xiaohongshu", "小红书"], ["web", "网页"], ["import", "手动添加"]];
const MAX_PICTURE = 12 * 1024 * 1024;
// The words for a stored source; the organise tick is kept for the browser session.
const SOURCE_TEXT = { ...Object.fromEntries(SOURCES.filter(([v]) => v)), chat: "对话", manual: "手动添加", clip: "网页剪藏", studio: "生图", remix: "同款再画", local: "我的作品" };
const ORGANIZE_KEY = "velmora-insp-organize";

// Addresses that come from clips and pulls are shown as links only when they are web addresses.
export function webLink(u) {
  const s = typeof u === "string" ? u.trim() : "";
  if (!/^https?:\/\//i.test(s)) return "";
  try { return new URL(s).href; } catch { return ""; }
}

// The title a card shows. A saved link that no page title named has the start of its address as
// its title, cut off in the middle of it: the card shows the address's site and path instead.
export function cardTitle(item) {
  const title = String(item.title || "").trim();
  const url = webLink(item.sourceUrl) || webLink(item.rawText);
  if (!url || !title || !url.startsWith(title) || title.length >= url.length) return title || "未命名灵感";
  const u = new URL(url);
  let shown = u.host.replace(/^www\./, "") + u.pathname.replace(/\/$/, "") + u.search;
  try { shown = decodeURI(shown); } catch { /* keep it encoded */ }
  return shown;
}

function pictureOf(item, width) {
  if (item.imagePath) return imageURL(item.imagePath, width);
  const remote = webLink(item.imageUrl);
  return remote || "";
}

// replaceChildren without the absent parts (it would write "null" for them).
function fill(node, ...kids) { node.replaceChildren(...kids.filter((k) => k !== null && k !== undefined && k !== false)); }

export async function render(root, ctx, params = {}) {
  const st = { q: params.q || "", folder: params.folder || "", source: "", favorite: false, items: [], folders: [],
    data: null, seq: 0, selected: new Set(), picture: null, preview: null };

  // ---- toolbar ----
  const search = el("input", { type: "search", id: "insp-search", class: "input search-input", value: st.q,
    placeholder: "搜索标题、提示词、标签或作者", "aria-label": "搜索灵感" });
  const sourceSel = el("select", { id: "insp-source", class: "select narrow", "aria-label": "来源" },
    ...SOURCES.map(([v, t]) => el("option", { value: v }, t)));
  const favBtn = el("button", { type: "button", id: "insp-fav", class: "chip-btn", "aria-pressed": "false" }, "★ 只看收藏");
  const count = el("span", { id: "insp-count", class: "muted small", "aria-live": "polite" });
  // Pushes the local edits of every published card to its community copy.
  const syncBtn = el("button", { type: "button", id: "insp-sync-published", class: "btn small", hidden: true,
    title: "把已发布灵感的本地修改同步到社区" }, "同步已发布");
  syncBtn.addEventListener("click", async () => {
    syncBtn.disabled = true;
    syncBtn.setAttribute("aria-busy", "true");
    try { await syncPublished(); } catch (err) { toast(err.message, "error"); }
    finally { syncBtn.disabled = false; syncBtn.removeAttribute("aria-busy"); }
  });
  search.addEventListener("input", debounce(() => { st.q = search.value.trim(); load(); }, 250));
  sourceSel.addEventListener("change", () => { st.source = sourceSel.value; load(); });
  favBtn.addEventListener("click", () => {
    st.favorite = !st.favorite;
    favBtn.setAttribute("aria-pressed", String(st.favorite));
    favBtn.classList.toggle("active", st.favorite);
    load();
  });

  // ---- add box ----
  const input = el("textarea", { id: "insp-input", class: "input insp-input", rows: "3",
    placeholder: "粘贴网页或推文链接、提示词文字，或把图片拖到这里 / 直接粘贴图片", "aria-label": "新灵感" });
  const pictureChip = el("div", { class: "insp-picked", hidden: true });
  const organize = el("input", { type: "checkbox", id: "insp-organize" });
  try { organize.checked = sessionStorage.getItem(ORGANIZE_KEY) === "1"; } catch { /* storage off */ }
  organize.addEventListener("change", () => { try { sessionStorage.setItem(ORGANIZE_KEY, organize.checked ? "1" : "0"); } catch { /* storage off */ } });
  const readBtn = el("button", { type: "button", id: "insp-read", class: "btn", onclick: () => readLink() }, "解析链接");
  const saveBtn = el("button", { type: "button", id: "insp-save", class: "btn btn-primary", onclick: () => saveNew() }, icon("plus"), "存入灵感库");
  const previewBox = el("div", { id: "insp-preview", class: "insp-preview", hidden: true, "aria-live": "polite" });
  // What the last save could not do (the AI step), with the way to run it again; stays until the next save.
  const intakeMsg = el("div", { id: "insp-intake-msg", class: "insp-intake-msg", "aria-live": "polite" });
  // A picture from a file, for keyboard users and anyone who cannot drag one here.
  const fileIn = el("input", { type: "file", id: "insp-file", accept: "image/*", class: "sr-only", tabindex: "-1", "aria-hidden": "true" });
  fileIn.addEventListener("change", () => {
    const f = fileIn.files && fileIn.files[0];
    if (f) takePicture(f);
    fileIn.value = "";
  });
  const fileBtn = el("button", { type: "button", id: "insp-file-btn", class: "btn", onclick: () => fileIn.click() }, "选择图片");
  const addBox = el("section", { class: "card insp-add", id: "insp-add" }, input, pictureChip, previewBox,
    el("div", { class: "insp-add-actions" },
      el("label", { class: "insp-check" }, organize, " 保存后用 AI 整理"),
      el("span", { class: "st-spacer" }), fileIn, fileBtn, readBtn, saveBtn),
    intakeMsg);
  input.addEventListener("keydown", (ev) => {
    if (ev.key === "Enter" && (ev.ctrlKey || ev.metaKey) && !ev.isComposing) { ev.preventDefault(); saveNew(); }
  });
  input.addEventListener("input", () => { if (st.preview && st.preview.url !== bareLink(input.value)) showPreview(null); });
  input.addEventListener("paste", (ev) => {
    const file = [...((ev.clipboardData && ev.clipboardData.files) || [])].find((f) => f.type.startsWith("image/"));
    if (file) { ev.preventDefault(); takePicture(file); }
  });
  for (const target of [addBox]) {
    target.addEventListener("dragover", (ev) => { ev.preventDefault(); addBox.classList.add("dragging"); });
    target.addEventListener("dragleave", () => addBox.classList.remove("dragging"));
    target.addEventListener("drop", (ev) => {
      ev.preventDefault();
      addBox.classList.remove("dragging");
      const dt = ev.dataTransfer;
      const file = dt && [...dt.files].find((f) => f.type.startsWith("image/"));
      if (file) { takePicture(file); return; }
      const text = dt && (dt.getData("text/uri-list") || dt.getData("text/plain"));
      if (text) input.value = text.trim();
    });
  }

  async function takePicture(file) {
    if (file.size > MAX_PICTURE) { toast("图片超过 12 MB", "error"); return; }
    try {
      st.picture = { name: file.name || "图片", dataUrl: await blobToDataURL(file) };
    } catch (err) { toast(err.message, "error"); return; }
    pictureChip.hidden = false;
    pictureChip.replaceChildren(el("img", { src: st.picture.dataUrl, alt: "" }), el("span", { class: "small" }, st.picture.name),
      el("button", { type: "button", class: "icon-btn", "aria-label": "移除图片", onclick: () => { st.picture = null; pictureChip.hidden = true; } }, icon("close")));
  }

  function bareLink(text) {
    const t = String(text || "").trim().replace(/^[<"']+|[>"']+$/g, "");
    return /^https?:\/\/\S+$/i.test(t) ? t : "";
  }

  function showPreview(p) {
    st.preview = p;
    if (!p) { previewBox.hidden = true; fill(previewBox); return; }
    const ex = p.extracted || {};
    const pic = Array.isArray(ex.images) && ex.images.length ? webLink(ex.images[0]) : "";
    previewBox.hidden = false;
    fill(previewBox,
      pic ? el("img", { class: "insp-preview-pic", src: pic, alt: "", onerror: (ev) => { ev.target.hidden = true; } }) : null,
      el("div", { class: "insp-preview-text" },
        el("strong", { id: "insp-preview-title" }, ex.title || "（无标题）"),
        ex.author ? el("span", { class: "muted small" }, " · ", ex.author) : null,
        el("p", { id: "insp-preview-body", class: "insp-clamp" }, ex.text || "没有读到正文"),
        ex.warning ? el("p", { class: "muted small" }, ex.warning) : null));
  }

  async function readLink() {
    const url = bareLink(input.value);
    if (!url) { toast("请先粘贴一个以 http:// 或 https:// 开头的链接", "error"); input.focus(); return; }
    readBtn.disabled = true;
    readBtn.setAttribute("aria-busy", "true");
    try {
      const r = await api("POST", "/api/inspirations/fetch-url", { url });
      showPreview({ url, extracted: r.extracted });
    } catch (err) {
      showPreview(null);
      toast(err.message, "error");
    } finally {
      readBtn.disabled = false;
      readBtn.removeAttribute("aria-busy");
    }
  }

  async function saveNew() {
    const text = input.value.trim();
    if (!text && !st.picture) { input.focus(); return; }
    const body = { autoOrganize: organize.checked };
    if (st.folder && st.folder !== UNGROUPED) body.folder = st.folder;
    if (st.picture) body.imageDataUrl = st.picture.dataUrl;
    const link = bareLink(text);
    if (link && st.preview && st.preview.url === link) {
      // The link was read already: save what the user saw.
      const ex = st.preview.extracted || {};
      Object.assign(body, { rawText: ex.text || "", prompt: ex.text || "", title: ex.title || "", sourceAuthor: ex.author || "",
        sourceUrl: ex.sourceUrl || link, source: ex.platform || "", imageUrl: (ex.images && ex.images[0]) || "" });
      if (!body.rawText && !body.imageUrl) Object.assign(body, { rawText: link, prompt: "" });
    } else if (text) {
      body.rawText = text;
    }
    saveBtn.disabled = true;
    saveBtn.setAttribute("aria-busy", "true");
    intakeMsg.replaceChildren();
    try {
      const r = await api("POST", "/api/inspirations", body);
      input.value = "";
      st.picture = null;
      pictureChip.hidden = true;
      showPreview(null);
      if (r.organizeError) organizeFailed(r.item, r.organizeError);
      // What was not read (a refused link, a picture not fetched) stays in view until the next save.
      else if (r.imageWarning) intakeMsg.replaceChildren(el("div", { class: "notice notice-pending", role: "note", id: "insp-intake-warning" }, r.imageWarning));
      else toast("已存入灵感库");
      await load();
    } catch (err) {
      toast(err.message, "error");
    } finally {
      saveBtn.disabled = false;
      saveBtn.removeAttribute("aria-busy");
    }
  }

  // The card is saved but the AI step failed: said where the user looks, with a retry.
  function organizeFailed(item, why) {
    const retry = el("button", { type: "button", id: "insp-organize-retry", class: "btn btn-small" }, "重新整理");
    retry.addEventListener("click", async () => {
      retry.disabled = true;
      retry.setAttribute("aria-busy", "true");
      try {
        await api("POST", `/api/inspirations/${encodeURIComponent(item.id)}/organize`, {});
        intakeMsg.replaceChildren();
        toast("已整理");
        load();
      } catch (err) {
        organizeFailed(item, err.message);
        intakeMsg.querySelector("#insp-organize-retry")?.focus();
      }
    });
    const [words, cause] = splitDetail(why);
    intakeMsg.replaceChildren(el("div", { class: "notice notice-error", role: "alert" },
      `已存入灵感库，但 AI 整理失败：${words}`, " ", retry,
      cause ? el("details", { class: "err-detail" }, el("summary", null, "详情"), el("code", null, cause)) : null));
  }

  // ---- folders ----
  const folderList = el("nav", { id: "insp-folders", class: "insp-folders", "aria-label": "分组" });
  const newFolderBtn = el("button", { type: "button", id: "insp-new-folder", class: "btn small", onclick: () => newFolder() }, icon("plus"), "新建分组");
  const folderTools = el("div", { class: "insp-folder-tools" });

  function paintFolders() {
    const d = st.data || {};
    const entry = (key, label, n) => el("button", {
      type: "button", class: st.folder === key ? "insp-folder active" : "insp-folder", "data-folder": key,
      "aria-current": st.folder === key ? "true" : null, onclick: () => { st.folder = key; st.selected.clear(); load(); },
    }, el("span", { class: "insp-folder-name" }, label), el("span", { class: "insp-folder-count muted small" }, String(n ?? 0)));
    folderList.replaceChildren(entry("", "全部", d.totalCount), entry(UNGROUPED, "未分组", d.ungroupedCount),
      ...(d.folderItems || []).map((f) => entry(f.name, f.name, f.count)));
    const real = st.folder && st.folder !== UNGROUPED;
    fill(folderTools, newFolderBtn,
      real ? el("button", { type: "button", id: "insp-rename-folder", class: "btn small", onclick: () => renameFolder(st.folder) }, "重命名") : null,
      real ? el("button", { type: "button", id: "insp-delete-folder", class: "btn small btn-danger", onclick: () => deleteFolder(st.folder) }, "删除分组") : null);
  }

  async function askName(title, value = "") {
    const field = el("input", { type: "text", class: "input", id: "insp-folder-name", value, maxlength: "40", "aria-label": "分组名称" });
    const body = el("div", null, field);
    setTimeout(() => field.focus(), 0);
    field.addEventListener("keydown", (ev) => { if (ev.key === "Enter" && !ev.isComposing) { ev.preventDefault(); body.closest("dialog").__finish("ok"); } });
    const ok = await openDialog({ title, body, buttons: [{ label: "取消", value: "" }, { label: "确定", value: "ok", primary: true }] });
    return ok === "ok" ? field.value.trim() : null;
  }
  async function newFolder() {
    const name = await askName("新建分组");
    if (!name) return;
    try { const r = await api("POST", "/api/inspirations/folders", { name }); toast(`已新建分组「${r.name}」`); await load(); }
    catch (err) { toast(err.message, "error"); }
  }
  async function renameFolder(oldName) {
    const newName = await askName("重命名分组", oldName);
    if (!newName || newName === oldName) return;
    try { const r = await api("PATCH", "/api/inspirations/folders", { oldName, newName }); st.folder = r.newName; await load(); }
    catch (err) { toast(err.message, "error"); }
  }
  async function deleteFolder(name) {
    const ok = await openDialog({ title: "删除分组", body: el("p", null, `删除分组「${name}」？其中的灵感会移到「未分组」，不会被删除。`),
      buttons: [{ label: "取消", value: "" }, { label: "删除分组", value: "del", danger: true }] });
    if (ok !== "del") return;
    try { await api("DELETE", `/api/inspirations/folders?name=${encodeURIComponent(name)}`); st.folder = ""; await load(); }
    catch (err) { toast(err.message, "error"); }
  }

  // ---- selection and batch actions ----
  const batchBar = el("div", { id: "insp-batch", class: "insp-batch", hidden: true, role: "region", "aria-label": "批量操作" });
  function paintBatch() {
    const n = st.selected.size;
    batchBar.hidden = n === 0;
    if (!n) { batchBar.replaceChildren(); return; }
    const target = el("select", { id: "insp-batch-folder", class: "select narrow", "aria-label": "移动到分组" },
      el("option", { value: "" }, "移动到…"), el("option", { value: UNGROUPED }, "未分组"),
      ...st.folders.map((f) => el("option", { value: f }, f)), el("option", { value: "\u0000new" }, "新分组…"));
    target.addEventListener("change", async () => {
      let folder = target.value;
      if (!folder) return;
      if (folder === "\u0000new") { folder = await askName("移动到新分组"); if (!folder) { target.value = ""; return; } }
      try {
        const r = await api("POST", "/api/inspirations/batch-folder", { ids: [...st.selected], folder });
        toast(`已移动 ${r.updatedCount} 条到「${r.folder || "未分组"}」`);
        st.selected.clear();
        await load();
      } catch (err) { toast(err.message, "error"); target.value = ""; }
    });
    batchBar.replaceChildren(el("span", { id: "insp-selected-count" }, `已选 ${n} 条`), target,
      el("button", { type: "button", id: "insp-batch-delete", class: "btn btn-danger small", onclick: async () => {
        const ok = await openDialog({ title: "删除灵感", body: el("p", null, `确定删除选中的 ${n} 条灵感吗？本地图片会一并删除。`),
          buttons: [{ label: "取消", value: "" }, { label: "删除", value: "del", danger: true }] });
        if (ok !== "del") return;
        try { const r = await api("POST", "/api/inspirations/batch-delete", { ids: [...st.selected] }); toast(`已删除 ${r.deleted} 条`); st.selected.clear(); await load(); }
        catch (err) { toast(err.message, "error"); }
      } }, "删除"),
      el("button", { type: "button", class: "btn small", onclick: () => { st.selected.clear(); layout(); } }, "取消选择"));
  }

  // ---- wall ----
  const wall = el("div", { id: "insp-wall", class: "wk-wall insp-wall" });
  const msg = el("div", { class: "wk-msg" });
  const clipInfo = el("details", { id: "insp-clipper", class: "insp-clipper muted small" });

  root.append(pageHead("灵感库", "收集网页、推文与随手记下的图片和提示词"),
    addBox,
    el("div", { class: "insp-layout" },
      el("aside", { class: "insp-side" }, folderList, folderTools),
      el("div", { class: "insp-main" },
        el("div", { class: "toolbar" }, search, sourceSel, favBtn, count, el("span", { class: "st-spacer" }), syncBtn), batchBar, msg, wall, clipInfo)));

  function query() {
    const qs = new URLSearchParams();
    if (st.q) qs.set("q", st.q);
    if (st.folder) qs.set("folder", st.folder);
    if (st.source) qs.set("source", st.source);
    if (st.favorite) qs.set("favorite", "1");
    return "/api/inspirations" + (qs.toString() ? "?" + qs : "");
  }

  async function load() {
    const seq = ++st.seq;
    wall.classList.add("loading");
    wall.setAttribute("aria-busy", "true");
    let r;
    try {
      r = await api("GET", query());
    } catch (err) {
      if (seq !== st.seq) return;
      wall.classList.remove("loading");
      wall.removeAttribute("aria-busy");
      msg.replaceChildren(failure(err, "灵感库"));
      return;
    }
    if (seq !== st.seq) return;
    wall.classList.remove("loading");
    wall.removeAttribute("aria-busy");
    msg.replaceChildren();
    st.data = r;
    st.items = r.items || [];
    st.folders = r.folders || [];
    const ids = new Set(st.items.map((x) => x.id));
    for (const id of [...st.selected]) if (!ids.has(id)) st.selected.delete(id);
    count.textContent = `共 ${st.items.length} 条` + (st.items.length !== r.totalCount ? ` / 全部 ${r.totalCount}` : "");
    syncBtn.hidden = !st.items.some((x) => x.publishedId);
    paintFolders();
    paintClipper(r);
    layout();
  }

  function paintClipper(r) {
    if (!r.clipEndpoint) { clipInfo.hidden = true; return; }
    clipInfo.hidden = false;
    const open = clipInfo.open;
    fill(clipInfo, el("summary", null, "浏览器剪藏插件"), clipperPanel(r, { prefix: "insp-clip" }));
    clipInfo.open = open;
  }

  function layout() {
    paintBatch();
    if (!st.items.length) {
      wall.classList.remove("masonry");
      const filtered = st.q || st.source || st.favorite || st.folder;
      wall.replaceChildren(el("p", { class: "empty muted", id: "insp-empty" },
        filtered ? "没有符合条件的灵感" : "还没有灵感：在上方粘贴一个链接或一段提示词，或拖入一张图片"));
      return;
    }
    masonry(wall, st.items.map(card), { minColumn: 210, gap: 14 });
  }

  function card(item) {
    const pic = pictureOf(item, 480);
    const ratio = pic ? 1.1 : 0.62;
    const checked = st.selected.has(item.id);
    const box = el("input", { type: "checkbox", class: "insp-select", "aria-label": `选择「${item.title}」`, checked: checked || null,
      onclick: (ev) => ev.stopPropagation() });
    box.addEventListener("change", () => {
      if (box.checked) st.selected.add(item.id); else st.selected.delete(item.id);
      node.classList.toggle("selected", box.checked);
      paintBatch();
    });
    const node = el("article", { class: checked ? "wk-card insp-card selected" : "wk-card insp-card", "data-id": item.id, "data-ratio": String(ratio),
      "data-published": item.publishedId ? "true" : null },
      el("label", { class: "insp-select-wrap" }, box),
      el("button", { type: "button", class: "insp-open", "aria-label": `打开「${cardTitle(item)}」`, onclick: () => openDetail(item.id) },
        pic ? el("span", { class: "wk-media", style: { aspectRatio: "1 / 1.1" } }, el("img", { src: pic, alt: "", loading: "lazy", decoding: "async" }))
          : el("span", { class: "insp-text-cover" }, Array.from(item.prompt || item.rawText || "").slice(0, 120).join("")),
        el("span", { class: "wk-body" },
          el("span", { class: "wk-title", title: cardTitle(item) }, item.favorite ? el("span", { class: "wk-star", "aria-label": "已收藏" }, "★ ") : null, cardTitle(item)),
          el("span", { class: "wk-meta muted small" }, item.folder || "未分组",
            item.category && item.category !== item.folder ? ` · ${item.category}` : "",
            item.aiOrganized ? " · AI 已整理" : "",
            item.publishedId ? el("span", { class: "insp-pub", "data-role": "published" }, " · 已发布") : null))));
    return node;
  }

  // ---- detail ----
  async function openDetail(id) {
    let item = st.items.find((x) => x.id === id);
    if (!item) return;
    const body = el("div", { class: "wk-detail insp-detail" });
    // The card's actions sit in the dialog's footer, in view however long the card is.
    const actions = el("div", { class: "wk-actions", id: "insp-d-actions" });
    const publishSlot = el("span", { class: "insp-d-publish-slot" });
    const dialog = openDialog({ title: "灵感详情", body, className: "wk-dialog insp-dialog", buttons: [{ label: "关闭", value: "" }], actions });
    const close = () => { const d = body.closest("dialog"); if (d && d.__finish) d.__finish(""); };

    function paint() {
      const pic = pictureOf(item, 960);
      const f = (id2, label, value, rows) => {
        const input2 = rows ? el("textarea", { id: id2, class: "input", rows: String(rows) }) : el("input", { type: "text", id: id2, class: "input" });
        input2.value = value || "";
        return [el("label", { class: "insp-field" }, el("span", { class: "field-label" }, label), input2), input2];
      };
      const [tl, title] = f("insp-d-title", "标题", item.title);
      const [pl, prompt] = f("insp-d-prompt", "提示词", item.prompt, 5);
      const [zl, promptZh] = f("insp-d-promptzh", "中文提示词", item.promptZh, 3);
      const [nl, notes] = f("insp-d-notes", "备注", item.notes, 2);
      const [gl, tags] = f("insp-d-tags", "标签（用逗号分隔）", (item.tags || []).join("，"));
      const folderSel = el("select", { id: "insp-d-folder", class: "select" }, el("option", { value: UNGROUPED }, "未分组"),
        ...st.folders.map((x) => el("option", { value: x }, x)));
      folderSel.value = item.folder && st.folders.includes(item.folder) ? item.folder : UNGROUPED;
      const source = webLink(item.sourceUrl);
      const busy = async (btn, fn) => { btn.disabled = true; try { await fn(); } catch (err) { toast(err.message, "error"); } finally { btn.disabled = false; } };
      const saveBtn2 = el("button", { type: "button", id: "insp-d-save", class: "btn btn-primary" }, "保存");
      saveBtn2.addEventListener("click", () => busy(saveBtn2, async () => {
        const r = await api("PATCH", `/api/inspirations/${encodeURIComponent(item.id)}`, {
          title: title.value, prompt: prompt.value, promptZh: promptZh.value, notes: notes.value, folder: folderSel.value,
          tags: tags.value.split(/[,，]/).map((t) => t.trim()).filter(Boolean) });
        item = r.item;
        toast(r.cloudSynced === false ? `已保存；同步社区副本失败：${r.cloudSyncError}` : "已保存");
        paint();
        load();
      }));
      const fav = el("button", { type: "button", id: "insp-d-fav", class: item.favorite ? "btn active" : "btn", "aria-pressed": String(!!item.favorite) },
        item.favorite ? "★ 已收藏" : "☆ 收藏");
      fav.addEventListener("click", () => busy(fav, async () => {
        item = (await api("PATCH", `/api/inspirations/${encodeURIComponent(item.id)}`, { favorite: !item.favorite })).item;
        paint();
        load();
      }));
      const org = el("button", { type: "button", id: "insp-d-organize", class: "btn" }, "AI 整理");
      org.addEventListener("click", () => busy(org, async () => {
        org.textContent = "整理中…";
        try { item = (await api("POST", `/api/inspirations/${encodeURIComponent(item.id)}/organize`, {})).item; toast("已整理"); paint(); load(); }
        finally { org.textContent = "AI 整理"; }
      }));
      const refetch = el("button", { type: "button", id: "insp-d-refetch", class: "btn" }, "重新拉取图片");
      refetch.addEventListener("click", () => busy(refetch, async () => {
        item = (await api("POST", `/api/inspirations/${encodeURIComponent(item.id)}/refetch-image`, {})).item; toast("图片已拉取到本地"); paint(); load();
      }));
      const useRef = el("button", { type: "button", id: "insp-d-use", class: "btn" }, "用作参考");
      // The reference joins the studio's form as the user left it: the chosen style and theme
      // stay, and the card's text becomes the theme only when there is none.
      useRef.addEventListener("click", () => {
        if (item.imagePath) handRefs([{ path: item.imagePath, label: item.title || "灵感", source: "inspiration" }]);
        const theme = item.promptZh || item.prompt;
        const p = { keep: "1" };
        if (theme) p.themeIfEmpty = Array.from(theme).slice(0, 2000).join("");
        close();
        ctx.go("create", p);
      });
      const del = el("button", { type: "button", id: "insp-d-delete", class: "btn btn-danger" }, "删除");
      del.addEventListener("click", async () => {
        const ok = await openDialog({ title: "删除灵感", body: el("p", null, `确定删除「${item.title}」吗？`),
          buttons: [{ label: "取消", value: "" }, { label: "删除", value: "del", danger: true }] });
        if (ok !== "del") return;
        try { await api("DELETE", `/api/inspirations/${encodeURIComponent(item.id)}`); close(); toast("已删除"); load(); }
        catch (err) { toast(err.message, "error"); }
      });
      fill(body,
        el("div", { class: "insp-detail-top" },
          pic ? el("img", { class: "insp-detail-pic", id: "insp-d-pic", src: pic, alt: item.title || "" })
            : el("div", { class: "insp-detail-pic insp-nopic muted" }, item.imageUrl ? "图片还没拉到本地" : "没有图片"),
          el("div", { class: "insp-detail-meta" },
            el("dl", { class: "kv" },
              ...[["来源", SOURCE_TEXT[item.source] || item.source], ["作者", item.sourceAuthor], ["分类", item.category], ["建议画风", item.suggestedStyle]]
                .filter(([, v]) => v).flatMap(([k, v]) => [el("dt", null, k), el("dd", null, String(v))]),
              source ? el("dt", null, "原文") : null,
              source ? el("dd", null, el("a", { href: source, target: "_blank", rel: "noopener noreferrer", id: "insp-d-source" }, source)) : null),
            el("label", { class: "field-label", for: "insp-d-folder" }, "分组"), folderSel)),
        tl, pl, zl, nl, gl,
        item.rawText && item.rawText !== item.prompt ? el("details", null, el("summary", null, "原始内容"), el("pre", { class: "prompt" }, item.rawText)) : null,
        publishBox());
      actions.replaceChildren(saveBtn2, fav, org, refetch, useRef, publishSlot, el("span", { class: "st-spacer" }), del);
    }

    // Publishing to the community inspiration library: a button, then (signed in) the form; a
    // published card shows its state, takes edits of what was published and syncs its copy.
    function publishBox() {
      ensurePublishStyle();
      const box = el("div", { id: "insp-d-publish" });
      const rest = () => { publishSlot.replaceChildren(); box.replaceChildren(...idle()); };
      const idle = () => {
        if (item.publishedId) return [publishedState(item, { prefix: "insp-d", onEdit: open })];
        // A picture made with the skill's recipe is published as a work, and only once.
        if (item.runPublishedWorkId) {
          const url = webLink(item.runPublishedUrl);
          return [el("div", { class: "ip-state", id: "insp-d-run-work" }, el("span", { class: "muted small" }, "这张图已发布为社区作品"),
            url ? el("button", { type: "button", class: "btn btn-small", onclick: () => openURL(url) }, "查看") : null)];
        }
        if (item.runIsSkill && item.runId) {
          return [el("div", { class: "ip-state", id: "insp-d-run-skill" },
            el("span", { class: "muted small" }, "这张图用画风配方生成，请在作品详情中发布为社区作品"),
            el("button", { type: "button", class: "btn btn-small", onclick: () => { close(); ctx.go("works", { id: item.runId }); } }, "打开作品"))];
        }
        const hasPicture = !!(item.imagePath || item.imageUrl);
        const b = el("button", { type: "button", class: "btn", id: "insp-d-publish-open", disabled: !hasPicture,
          title: hasPicture ? null : "灵感卡需要一张图片才能发布到社区" }, "发布到社区");
        b.addEventListener("click", open);
        // The button goes with the footer's actions; the form opens here in the body.
        publishSlot.replaceChildren(b);
        return hasPicture ? [] : [el("div", { class: "ip-state" }, el("span", { class: "muted small" }, "灵感卡需要一张图片才能发布到社区"))];
      };
      async function open() {
        await signInFirst(box, { ids: { prompt: "insp-d-login", signIn: "insp-d-signin" }, onReady: showForm, onCancel: rest });
      }
      function showForm() {
        const republish = !!item.publishedId;
        const form = cardForm({
          prefix: "insp-p", heading: republish ? "修改社区灵感" : "发布到社区灵感库", sendLabel: republish ? "更新" : "发布",
          note: republish ? "修改会同步到社区的副本；图片保持不变。" : undefined,
          values: { title: item.title, prompt: item.prompt || item.promptZh || item.rawText, notes: item.notes,
            price: item.publishedPrice || undefined, tags: item.tags, sourceUrl: webLink(item.sourceUrl) },
          onCancel: rest,
          onSend: async (fields, progress) => {
            const r = await publishCard(item, fields, { progress });
            if (r && r.item) item = r.item;
            if (!republish) toast("已发布到社区灵感库");
            else toast(r.cloudSynced === false ? `已保存；同步社区副本失败：${r.cloudSyncError}` : "已更新社区灵感");
            paint();
            load();
          },
        });
        box.replaceChildren(form);
        showAndFocus(form, form.querySelector("#insp-p-title"));
      }
      rest();
      return box;
    }
    paint();
    await dialog;
  }

  const reloadSoon = debounce(() => load(), 300);
  ctx.onEvent((ev) => { if (ev && ev.type === "inspirations") reloadSoon(); });

  let lastWidth = 0;
  const ro = new ResizeObserver(debounce(() => {
    if (!wall.isConnected) return;
    const w = wall.clientWidth;
    if (w && Math.abs(w - lastWidth) > 8 && st.items.length) { lastWidth = w; layout(); }
  }, 120));
  ro.observe(wall);
  await load();
  lastWidth = wall.clientWidth;
  if (params.id) openDetail(String(params.id));
  return () => ro.disconnect();
}
