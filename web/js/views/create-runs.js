// Runs and their images as the studio and the works view show them: one tile per image with
// its state and the actions that state allows (retry, cancel, copy, show in folder).
import { api, el, icon, imageURL, openDialog, toast } from "../api.js";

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

export function showLarge(img, title) {
  openDialog({
    title: title || "查看图片", className: "st-large",
    body: el("img", { class: "st-large-img", src: imageURL(img.path || img.thumb, 960), alt: img.theme || title || "" }),
    buttons: [{ label: "关闭", value: "", primary: true }],
  });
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
      type: "button", class: "st-img-open", "aria-label": "查看大图", onclick: () => showLarge(img, title || (run && run.title)),
    }, el("img", { src: imageURL(img.thumb || img.path, 480), alt: img.theme || "生成的图片", decoding: "async" })));
  } else if (isBusy(status)) {
    media.append(el("div", { class: "st-img-state" }, el("span", { class: "spinner", "aria-hidden": "true" }),
      el("span", null, STATUS_TEXT[status])));
  } else {
    media.append(el("div", { class: "st-img-state" },
      el("span", { class: status === "failed" ? "st-err" : "muted" }, STATUS_TEXT[status] || status),
      img.error && img.error !== STATUS_TEXT[status] ? el("span", { class: "st-img-error", title: img.error }, img.error) : null));
  }
  const bar = el("figcaption", { class: "st-img-actions" });
  const id = encodeURIComponent(img.id);
  const btn = (label, ic, fn, done, cls = "btn small") => {
    const b = el("button", { type: "button", class: cls }, ic ? icon(ic) : null, label);
    b.addEventListener("click", () => act(b, fn, done));
    return b;
  };
  if (status === "done") {
    bar.append(
      btn("复制", "copy", () => api("POST", `/api/images/${id}/copy`), () => toast("已复制到剪贴板")),
      run && run.id ? btn("打开位置", null, () => api("POST", `/api/works/${encodeURIComponent(run.id)}/reveal`, { imageId: img.id })) : null);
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
  node.replaceChildren(...[head, grid,
    status === "failed" && run.error ? el("p", { class: "st-err small" }, run.error) : null].filter(Boolean));
}
