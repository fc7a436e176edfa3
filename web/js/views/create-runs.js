// Runs and their images as the studio and the works view show them: one tile per image with
// its state and the actions that state allows (retry, cancel, copy, show in folder).
import { api, el, icon, imageURL, originalURL, openDialog, toast } from "../api.js";
import { keepFocus } from "./common.js";

export const STATUS_TEXT = {
  queued: "排队中", running: "绘制中", done: "已完成", partial: "部分完成", failed: "失败", canceled: "已取消",
};

export async function loadRun(id) {
  try { return await api("GET", `/api/works/${encodeURIComponent(id)}`); } catch { return null; }
}

// "3:4" -> "3 / 4"; the tile keeps this shape before and after its picture arrives.
export function aspectOf(img, run) {
  const w = Number(img && img.width), h = Number(img && img.height);
  if (w > 0 && h > 0) return `${w} / ${h}`;
  const r = (img && img.meta && img.meta.ratio) || (run && run.recipe && run.recipe.ratio) || "3:4";
  const m = /^(\d+(?:\.\d+)?)\s*[:/xX]\s*(\d+(?:\.\d+)?)$/.exec(String(r).trim());
  return m && Number(m[1]) > 0 && Number(m[2]) > 0 ? `${m[1]} / ${m[2]}` : "3 / 4";
}

export function isBusy(status) { return status === "queued" || status === "running"; }

async function act(btn, fn, done) {
  btn.disabled = true;
  try {
    await fn();
    if (done) done();
  } catch (err) {
    toast(err.message, "error");
  } finally {
    btn.disabled = false;
  }
}

// The large view: one picture of list at a time, click to zoom, ←/→ or the buttons to step
// through the list, and a download of the image file itself.
export function showLarge(img, title, list = [img]) {
  const pics = list.filter((x) => x && x.status === "done" && (x.path || x.thumb));
  let at = Math.max(0, pics.findIndex((x) => x.id === img.id));
  if (!pics.length) pics.push(img);
  const pic = el("img", { class: "st-large-img", alt: "" });
  // Zoomed in, the picture is the file itself: the preview is only 960 px wide.
  pic.addEventListener("click", () => {
    const cur = pics[at];
    const zoom = pic.classList.toggle("zoomed");
    pic.src = zoom ? originalURL(String(cur.path || cur.thumb || "")) : imageURL(cur.path || cur.thumb, 960);
  });
  const pos = el("span", { class: "muted small st-large-pos", "aria-live": "polite" });
  const prev = el("button", { type: "button", class: "btn small", id: "st-large-prev", "aria-label": "上一张" }, "‹ 上一张");
  const next = el("button", { type: "button", class: "btn small", id: "st-large-next", "aria-label": "下一张" }, "下一张 ›");
  const save = el("a", { class: "btn small", id: "st-large-download" }, "下载");
  const show = () => {
    const cur = pics[at];
    pic.src = imageURL(cur.path || cur.thumb, 960);
    pic.alt = cur.theme || title || "";
    pic.classList.remove("zoomed");
    const file = String(cur.path || cur.thumb || "");
    save.href = originalURL(file);
    save.setAttribute("download", downloadName(file, title || cur.runId));
    pos.textContent = pics.length > 1 ? `${at + 1} / ${pics.length}` : "";
    prev.disabled = at <= 0;
    next.disabled = at >= pics.length - 1;
  };
  const step = (d) => { const n = at + d; if (n >= 0 && n < pics.length) { at = n; show(); } };
  prev.addEventListener("click", () => step(-1));
  next.addEventListener("click", () => step(1));
  const body = el("div", { class: "st-large-body", tabindex: "-1" }, el("div", { class: "st-large-frame" }, pic));
  // Stepping and the download sit in the footer beside 关闭, below a picture fitted to the room left.
  const bar = el("div", { class: "st-large-bar" }, prev, pos, next, el("span", { class: "st-spacer" }), save);
  // On the document: a step button that just became disabled has dropped the focus out of the dialog.
  const onKey = (ev) => {
    if (!body.isConnected || ev.defaultPrevented || ev.altKey || ev.ctrlKey || ev.metaKey) return;
    if (ev.key === "ArrowLeft") { ev.preventDefault(); step(-1); }
    else if (ev.key === "ArrowRight") { ev.preventDefault(); step(1); }
  };
  document.addEventListener("keydown", onKey);
  show();
  // The tile that opened the view may have been painted anew meanwhile: focus goes back to the
  // tile of the same picture.
  const from = document.activeElement && document.activeElement.closest ? document.activeElement.closest("[data-image]") : null;
  const returnTo = () => (from && from.isConnected ? from : [...document.querySelectorAll("[data-image]")].find((t) => t.dataset.image === img.id))?.querySelector(".st-img-open");
  const done = openDialog({ title: title || "查看图片", className: "st-large", body, actions: bar, buttons: [{ label: "关闭", value: "", primary: true }], returnTo });
  body.focus();
  return done.finally(() => document.removeEventListener("keydown", onKey));
}

// A download's file name: the work's title (or id), then the picture's own number ("02"), so that
// pictures of different works never share a name.
export function downloadName(file, work) {
  const name = String(file || "").split(/[\\/]/).pop() || "image.png";
  const dot = name.lastIndexOf(".");
  const stem = dot > 0 ? name.slice(0, dot) : name;
  const ext = dot > 0 ? name.slice(dot + 1) : "png";
  const base = Array.from(String(work || "").replace(/[\\/:*?"<>|\u0000-\u001f]+/g, " ").trim().replace(/\s+/g, "_")).slice(0, 60).join("");
  return base ? `${base}-${stem}.${ext}` : name;
}

// The picture itself on the browser's clipboard (as PNG, which every browser accepts).
async function copyToBrowserClipboard(path) {
  if (!navigator.clipboard || typeof ClipboardItem === "undefined") throw new Error("no clipboard");
  const res = await fetch(originalURL(path));
  if (!res.ok) throw new Error(`HTTP ${res.status}`);
  let blob = await res.blob();
  if (blob.type !== "image/png") {
    const bmp = await createImageBitmap(blob);
    const c = document.createElement("canvas");
    c.width = bmp.width; c.height = bmp.height;
    c.getContext("2d").drawImage(bmp, 0, 0);
    blob = await new Promise((ok, bad) => c.toBlob((b) => (b ? ok(b) : bad(new Error("encode"))), "image/png"));
  }
  await navigator.clipboard.write([new ClipboardItem({ "image/png": blob })]);
}

// "复制": the browser's clipboard first (the only one a browser tab can reach), else the
// desktop's through the local server.
async function copyImage(img) {
  try {
    await copyToBrowserClipboard(img.path || img.thumb);
  } catch {
    await api("POST", `/api/images/${encodeURIComponent(img.id)}/copy`);
  }
  toast("已复制到剪贴板");
}

// "打开位置": asks the desktop to show the file and always says where it is, since a browser
// tab cannot show a folder itself.
async function revealImage(run, img) {
  const where = String(img.path || "");
  try {
    await api("POST", `/api/works/${encodeURIComponent(run.id)}/reveal`, { imageId: img.id });
    toast(where ? `已在文件夹中显示：${where}` : "已打开文件夹");
  } catch {
    toast(where ? `文件位于：${where}` : "无法打开文件夹", where ? "info" : "error");
  }
}

// An error text as users see it: the message, and the raw text (after "\n详情：") in a fold.
export function errorView(text, cls = "st-err small") {
  const t = String(text || "");
  const i = t.indexOf("\n详情：");
  if (i < 0) return el("span", { class: cls }, t);
  return el("span", { class: cls }, t.slice(0, i),
    el("details", { class: "err-detail" }, el("summary", null, "详情"), el("code", null, t.slice(i + 4))));
}

// One image. opts.onChange() is called after an action that changes the image's state.
export function imageTile(img, run, { onChange, title } = {}) {
  const status = img.status || "queued";
  const tile = el("figure", {
    class: `st-img st-img-${status}`, "data-image": img.id, "data-status": status,
    style: { "--st-aspect": aspectOf(img, run) },
  });
  const media = el("div", { class: "st-img-media" });
  if (status === "done" && (img.thumb || img.path)) {
    media.append(el("button", {
      type: "button", class: "st-img-open", "aria-label": "查看大图",
      onclick: () => showLarge(img, title || (run && run.title), sortedImages(run, img)),
    }, el("img", { src: imageURL(img.thumb || img.path, 480), alt: img.theme || "生成的图片", decoding: "async" })));
  } else if (isBusy(status)) {
    media.append(el("div", { class: "st-img-state" }, el("span", { class: "spinner", "aria-hidden": "true" }),
      el("span", null, STATUS_TEXT[status])));
  } else {
    media.append(el("div", { class: "st-img-state" },
      el("span", { class: status === "failed" ? "st-err" : "muted" }, STATUS_TEXT[status] || status),
      img.error && img.error !== STATUS_TEXT[status] ? errorView(img.error, "st-img-error") : null));
  }
  const bar = el("figcaption", { class: "st-img-actions" });
  const id = encodeURIComponent(img.id);
  const btn = (label, ic, fn, done, cls = "btn small") => {
    const b = el("button", { type: "button", class: cls }, ic ? icon(ic) : null, label);
    b.addEventListener("click", () => act(b, fn, done));
    return b;
  };
  if (status === "done") {
    bar.append(btn("复制", "copy", () => copyImage(img)));
    if (run && run.id) bar.append(btn("打开位置", null, () => revealImage(run, img)));
  } else if (isBusy(status)) {
    bar.append(btn("取消", "close", () => api("POST", `/api/images/${id}/cancel`), onChange));
  } else {
    bar.append(btn("重试", null, () => api("POST", `/api/images/${id}/retry`), onChange));
  }
  tile.append(media, bar);
  return tile;
}

export function runCard(run, actions) {
  const node = el("article", { class: "card st-run", "data-run": run.id });
  paintRunCard(node, run, actions);
  return node;
}

export function paintRunCard(node, run, actions = {}) {
  const images = (run.images || []).slice().sort((a, b) => (a.idx ?? 0) - (b.idx ?? 0));
  const status = run.status || "queued";
  node.dataset.status = status;
  const head = el("header", { class: "st-run-head" },
    el("h3", { class: "st-run-title" }, run.title || "未命名创作"),
    el("span", { class: `badge st-badge-${status}` }, STATUS_TEXT[status] || status),
    el("span", { class: "muted small st-run-model" }, run.modelLabel || run.model || ""),
    el("span", { class: "st-spacer" }),
    actions.openWorks ? el("button", { type: "button", class: "btn btn-ghost small", onclick: () => actions.openWorks(run.id) }, "在作品中查看") : null);
  const grid = el("div", { class: "st-img-grid" },
    ...images.map((img) => imageTile(img, run, { onChange: () => actions.reload && actions.reload(run.id) })));
  // The run's error is its first failed image's: shown on that tile, and here only when no tile has it.
  const shownOnTile = images.some((i) => i.error && i.error === run.error);
  // Progress repaints the card: a keyboard user's place in it is kept.
  keepFocus(node, () => node.replaceChildren(...[head, grid,
    status === "failed" && run.error && !shownOnTile ? el("p", { class: "st-run-error" }, errorView(run.error)) : null].filter(Boolean)));
}

function sortedImages(run, img) {
  const list = (run && run.images) || [img];
  return list.slice().sort((a, b) => (a.idx ?? 0) - (b.idx ?? 0));
}
