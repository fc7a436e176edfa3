// View "作品": the works library as an image wall with search and filters; a work's detail
// shows its images and lets the user rename, star, export, reveal or delete it.
import { api, el, icon, imageURL, money, openDialog, toast, debounce, isNotImplemented, localTime, originalURL } from "../api.js";
import { pageHead, failure, notice, keepFocus, NOT_READY } from "./common.js";
import { masonry } from "../masonry.js";
import { imageTile, STATUS_TEXT, aspectOf, isBusy, errorView } from "./create-runs.js";
import { publishSection, autoSharePanel, SHARE_STYLE } from "./works-share.js";
import { handRefs } from "./ref-picker.js";
import { handSeries } from "./series.js";

const PAGE = 48;
const STATUS_FILTERS = [["", "全部状态"], ["done", "已完成"], ["partial", "部分完成"], ["running", "绘制中"], ["queued", "排队中"], ["failed", "失败"], ["canceled", "已取消"]];

export async function render(root, ctx, params = {}) {
  const st = { q: params.q || "", starred: params.starred === "1", status: "", items: [], total: 0, seq: 0, cards: new Map() };

  const search = el("input", { type: "search", id: "wk-search", class: "input search-input", value: st.q, placeholder: "搜索标题、主题或提示词", "aria-label": "搜索作品" });
  const starBtn = el("button", { type: "button", id: "wk-starred", class: "chip-btn", "aria-pressed": "false" }, "★ 只看收藏");
  const statusSel = el("select", { id: "wk-status", class: "select narrow", "aria-label": "状态" },
    ...STATUS_FILTERS.map(([v, t]) => el("option", { value: v }, t)));
  const count = el("span", { id: "wk-count", class: "muted small", "aria-live": "polite" });
  const wall = el("div", { id: "wk-wall", class: "wk-wall" });
  const more = el("button", { type: "button", id: "wk-more", class: "btn", hidden: true, onclick: () => load(true) }, "加载更多");
  const msg = el("div", { class: "wk-msg" });

  if (!document.getElementById("ws-style")) document.head.appendChild(el("style", { id: "ws-style" }, SHARE_STYLE));
  const shareSlot = el("div", { id: "wk-share" });
  const shareBtn = el("button", { type: "button", id: "wk-autoshare", class: "chip-btn", "aria-expanded": "false", onclick: () => {
    const open = !shareSlot.firstChild;
    if (open) shareSlot.append(autoSharePanel());
    else { shareSlot.firstChild.__dispose(); shareSlot.replaceChildren(); }
    shareBtn.setAttribute("aria-expanded", String(open));
    shareBtn.classList.toggle("active", open);
  } }, "自动分享");
  root.append(pageHead("作品", "生成的作品都保存在本机的作品文件夹中"),
    el("div", { class: "toolbar" }, search, starBtn, statusSel, shareBtn, count), shareSlot, msg, wall, el("div", { class: "wk-more" }, more));

  const syncStar = () => {
    starBtn.setAttribute("aria-pressed", st.starred ? "true" : "false");
    starBtn.classList.toggle("active", st.starred);
  };
  syncStar();
  search.addEventListener("input", debounce(() => { st.q = search.value.trim(); load(false); }, 250));
  starBtn.addEventListener("click", () => { st.starred = !st.starred; syncStar(); load(false); });
  statusSel.addEventListener("change", () => { st.status = statusSel.value; load(false); });

  function query(offset) {
    const qs = new URLSearchParams({ limit: String(PAGE), offset: String(offset) });
    if (st.q) qs.set("q", st.q);
    if (st.starred) qs.set("starred", "1");
    if (st.status) qs.set("status", st.status);
    return "/api/works?" + qs;
  }

  async function load(append) {
    const seq = ++st.seq;
    wall.setAttribute("aria-busy", "true");
    wall.classList.add("loading");
    let r;
    try {
      r = await api("GET", query(append ? st.items.length : 0));
    } catch (err) {
      if (seq !== st.seq) return;
      wall.classList.remove("loading");
      wall.removeAttribute("aria-busy");
      more.hidden = true;
      count.textContent = "";
      msg.replaceChildren(isNotImplemented(err) ? notice(`作品：${NOT_READY}`, "pending") : failure(err, "作品"));
      if (!append) { st.items = []; layout(); }
      return;
    }
    if (seq !== st.seq) return;
    msg.replaceChildren();
    wall.classList.remove("loading");
    wall.removeAttribute("aria-busy");
    const items = (r && r.items) || [];
    // New works shift the offsets while the user pages: a work already shown is not shown twice.
    const shown = new Set(append ? st.items.map((x) => x.id) : []);
    st.items = append ? st.items.concat(items.filter((x) => !shown.has(x.id))) : items;
    st.total = Number(r && r.total) || st.items.length;
    count.textContent = `共 ${st.total} 个作品`;
    more.hidden = st.items.length >= st.total || !items.length;
    layout();
  }

  function layout() {
    if (!st.items.length) {
      st.cards.clear();
      wall.classList.remove("masonry");
      wall.replaceChildren(el("p", { class: "empty muted" },
        st.q || st.starred || st.status ? "没有符合条件的作品" : "还没有作品，去「生图」创作第一张吧"));
      return;
    }
    const cards = st.items.map((run) => {
      let c = st.cards.get(run.id);
      if (!c || c.__run !== run) { c = workCard(run); st.cards.set(run.id, c); }
      return c;
    });
    for (const id of [...st.cards.keys()]) if (!st.items.some((x) => x.id === id)) st.cards.delete(id);
    // A reload while the user tabs through the wall keeps the focused work focused.
    keepFocus(wall, () => masonry(wall, cards, { minColumn: 220, gap: 14 }));
  }

  function workCard(run) {
    const images = (run.images || []).slice().sort((a, b) => (a.idx ?? 0) - (b.idx ?? 0));
    const cover = images.find((i) => i.status === "done" && (i.thumb || i.path));
    const shape = aspectOf(cover || images[0], run);
    const [w, h] = shape.split(" / ").map(Number);
    const done = images.filter((i) => i.status === "done").length;
    const card = el("button", {
      type: "button", class: "wk-card", "data-id": run.id, "data-ratio": String(h / w),
      "aria-label": `${run.title || "未命名创作"}，${STATUS_TEXT[run.status] || run.status || ""}`,
      onclick: () => openDetail(run.id),
    },
    el("span", { class: "wk-media", style: { aspectRatio: shape } },
      cover ? el("img", { src: imageURL(cover.thumb || cover.path, 480), alt: "", loading: "lazy", decoding: "async" })
        : el("span", { class: "wk-media-state" }, isBusy(run.status) ? el("span", { class: "spinner", "aria-hidden": "true" }) : null,
          STATUS_TEXT[run.status] || run.status || "")),
    el("span", { class: "wk-body" },
      el("span", { class: "wk-title" }, run.starred ? el("span", { class: "wk-star", "aria-label": "已收藏" }, "★ ") : null, run.title || "未命名创作"),
      el("span", { class: "wk-meta muted small" }, shortDate(run.createdAt), images.length ? ` · ${done}/${images.length} 张` : "",
        run.status && run.status !== "done" ? ` · ${STATUS_TEXT[run.status] || run.status}` : "")));
    card.__run = run;
    return card;
  }

  function replaceRun(run) {
    const i = st.items.findIndex((x) => x.id === run.id);
    if (i < 0) return false;
    st.items[i] = run;
    layout();
    return true;
  }

  // ---- detail ----
  async function openDetail(id) {
    // The detail itself takes the focus once painted, so that Tab starts at its first row.
    const body = el("div", { class: "wk-detail", tabindex: "-1" }, el("p", { class: "muted" }, "加载中…"));
    let current = null;
    let exportedPath = "", exportedFormat = "";
    let exportedEl = null;
    // The export is on this machine but the page may be a browser tab: an archive is offered as
    // a download, and the folder it is in is opened by the desktop (the path is shown either way).
    function showExported() {
      if (!exportedEl) return;
      if (!exportedPath) { exportedEl.replaceChildren(); return; }
      const name = exportedPath.split(/[\\/]/).pop() || "";
      const reveal = el("button", { type: "button", class: "btn btn-small", id: "wk-export-reveal", onclick: async () => {
        try {
          await api("POST", `/api/works/${encodeURIComponent(id)}/reveal`, { exports: true });
          toast(`已在文件夹中显示：${name}`);
        } catch {
          toast(`文件位于：${exportedPath}`, "info");
        }
      } }, "打开位置");
      exportedEl.replaceChildren(el("span", { class: "muted small" }, "已导出："), el("code", { class: "wk-path", id: "wk-export-path", title: exportedPath }, exportedPath),
        el("span", { class: "wk-export-actions" },
          exportedFormat === "zip" ? el("a", { class: "btn btn-small btn-primary", id: "wk-export-download", href: originalURL(exportedPath), download: name }, "下载") : null,
          reveal));
    }
    // Plugin panels sit outside the part that repaints, so that their frames keep their state.
    const panels = el("div", { class: "plugin-slot", "data-slot": "work-detail" });
    let panelsMounted = false;
    // The work's card is painted anew while the detail is open, so the focus goes back to the
    // card of this work as it stands then (or to the search, when the work was deleted).
    const returnTo = () => [...wall.querySelectorAll(".wk-card")].find((c) => c.dataset.id === id) || search;
    // The work's actions sit in the dialog's footer, in view however long the detail is.
    const actions = el("div", { class: "wk-actions", id: "wk-actions" });
    const dialog = openDialog({ title: "作品详情", body: el("div", null, body, panels), className: "wk-dialog", buttons: [{ label: "关闭", value: "" }], returnTo, actions });
    const dlg = body.closest("dialog");
    const close = () => dlg && dlg.__finish && dlg.__finish("");

    async function reload() {
      try {
        current = await api("GET", `/api/works/${encodeURIComponent(id)}`);
      } catch (err) {
        body.replaceChildren(failure(err, "作品"));
        return;
      }
      replaceRun(current);
      const first = !body.querySelector("#wk-title-row");
      keepFocus(dlg || body, paint);
      // The dialog opened with the focus on its last button (nothing else was there yet).
      if (first && dlg && (!dlg.contains(document.activeElement) || document.activeElement.closest(".dialog-actions"))) body.focus({ preventScroll: true });
      if (!panelsMounted && ctx.mountSlot) {
        panelsMounted = true;
        ctx.mountSlot(panels, "work-detail", { item: workItem(current) });
      }
    }

    function paint() {
      const run = current;
      const title = el("input", { type: "text", id: "wk-title-input", class: "input", value: run.title || "", maxlength: "120", "aria-label": "作品标题" });
      const save = el("button", { type: "button", id: "wk-rename", class: "btn", onclick: () => rename() }, "重命名");
      title.addEventListener("keydown", (ev) => { if (ev.key === "Enter" && !ev.isComposing) { ev.preventDefault(); rename(); } });
      async function rename() {
        const t = title.value.trim();
        if (!t) { toast("标题不能为空", "error"); title.focus(); return; }
        if (t === run.title) return;
        save.disabled = true;
        try { current = await api("PATCH", `/api/works/${encodeURIComponent(run.id)}`, { title: t }); replaceRun(withImages(current, run)); toast("已重命名"); }
        catch (err) { toast(err.message, "error"); }
        finally { save.disabled = false; }
      }
      // Busy without being disabled: a disabled button would drop the keyboard focus.
      let starring = false;
      const star = el("button", {
        type: "button", id: "wk-star", class: run.starred ? "btn active" : "btn", "aria-pressed": run.starred ? "true" : "false",
        onclick: async () => {
          if (starring) return;
          starring = true;
          star.setAttribute("aria-busy", "true");
          try {
            current = withImages(await api("PATCH", `/api/works/${encodeURIComponent(run.id)}`, { starred: !run.starred }), run);
            replaceRun(current);
            keepFocus(body, paint);
          } catch (err) { toast(err.message, "error"); }
          finally { starring = false; star.removeAttribute("aria-busy"); }
        },
      }, run.starred ? "★ 已收藏" : "☆ 收藏");
      const exportBtn = (format, label) => {
        const b = el("button", { type: "button", class: "btn", "data-format": format, onclick: async () => {
          b.disabled = true;
          try {
            const r = await api("POST", `/api/works/${encodeURIComponent(run.id)}/export`, { format });
            // The detail may have been repainted by an event meanwhile: keep the answer in the
            // dialog's state and show it in whatever is on screen now.
            exportedPath = (r && r.path) || "";
            exportedFormat = (r && r.format) || format;
            showExported();
          } catch (err) { toast(err.message, "error"); }
          finally { b.disabled = false; }
        } }, label);
        return b;
      };
      exportedEl = el("p", { class: "wk-exported", "aria-live": "polite" });
      showExported();
      const reveal = el("button", { type: "button", class: "btn", onclick: async () => {
        reveal.disabled = true;
        try { await api("POST", `/api/works/${encodeURIComponent(run.id)}/reveal`, {}); } catch (err) { toast(err.message, "error"); }
        finally { reveal.disabled = false; }
      } }, "打开文件夹");
      const del = el("button", { type: "button", id: "wk-delete", class: "btn btn-danger", onclick: async () => {
        const ok = await openDialog({
          title: "删除作品", body: el("p", null, `确定删除「${run.title || "未命名创作"}」吗？作品文件夹会移到回收站文件夹。`),
          buttons: [{ label: "取消", value: "" }, { label: "删除", value: "del", danger: true }],
        });
        if (ok !== "del") return;
        try {
          await api("DELETE", `/api/works/${encodeURIComponent(run.id)}`);
          st.items = st.items.filter((x) => x.id !== run.id);
          st.total = Math.max(0, st.total - 1);
          count.textContent = `共 ${st.total} 个作品`;
          layout();
          close();
          toast("已删除");
        } catch (err) { toast(err.message, "error"); }
      } }, "删除");
      const images = (run.images || []).slice().sort((a, b) => (a.idx ?? 0) - (b.idx ?? 0));
      // The publish form opens in the body; its button goes with the other actions.
      const publish = publishSection(run, { onPublished: (r) => { current = r; replaceRun(r); keepFocus(dlg || body, paint); } });
      actions.replaceChildren(exportBtn("zip", "导出 ZIP"), exportBtn("images", "导出图片"), reveal,
        el("button", { type: "button", class: "btn", id: "wk-remix", onclick: () => { close(); remix(ctx, run, images); } }, "同款再画"),
        ...(ctx.pluginActions ? ctx.pluginActions("work", workItem(run)) : []).map((a) => el("button", {
          type: "button", class: "btn", "data-plugin-action": a.id, title: a.plugin, onclick: () => { close(); a.run(); },
        }, a.label)),
        publish.launcher || null, el("span", { class: "st-spacer" }), del);
      body.replaceChildren(...[
        el("div", { class: "wk-title-row", id: "wk-title-row" }, title, save, star),
        el("div", { class: "wk-detail-images" }, ...(images.length ? images.map((img) => imageTile(img, run, { onChange: reload, title: run.title }))
          : [el("p", { class: "muted" }, "这个作品没有图片")])),
        el("dl", { class: "kv", id: "wk-params" }, ...[
          ["状态", STATUS_TEXT[run.status] || run.status], ["模型", run.modelLabel || run.model], ["创建时间", shortDate(run.createdAt)],
          ["花费", Number(run.costCents) > 0 ? money(run.costCents) : ""], ["主题", themesOf(run, images)],
          ...runParams(run, images),
          // The run's error is its first failed image's, already on that tile.
          ["错误", images.some((i) => i.error && i.error === run.error) ? "" : run.error],
        ].filter(([, v]) => v).flatMap(([k, v]) => [el("dt", null, k), el("dd", null, k === "错误" ? errorView(v, "") : String(v))])),
        run.promptZh ? el("details", null, el("summary", null, "提示词"), el("pre", { class: "prompt" }, run.promptZh)) : null,
        exportedEl,
        publish].filter(Boolean));
    }

    const off = ctx.onEvent((ev) => {
      const d = (ev && ev.data) || {};
      if ((ev.type === "job" || ev.type === "run") && d.runId === id) reloadSoon();
      else if (ev.type === "work_updated" && d.id === id) reloadSoon();
    });
    const reloadSoon = debounce(reload, 150);
    await reload();
    await dialog;
    off();
  }

  // Library changes from elsewhere (new runs, deletions, changes) repaint the wall.
  const reloadSoon = debounce(() => load(false), 400);
  ctx.onEvent((ev) => {
    const d = (ev && ev.data) || {};
    if (ev.type === "work_updated" && d.run && d.run.id) {
      const old = st.items.find((x) => x.id === d.run.id);
      if (old) replaceRun(withImages(d.run, old));
    } else if (ev.type === "works" || ev.type === "run") {
      reloadSoon();
    }
  });

  // The wall's column count follows the width while the view is shown.
  let lastWidth = 0;
  const ro = new ResizeObserver(debounce(() => {
    if (!wall.isConnected) return;
    const w = wall.clientWidth;
    if (w && Math.abs(w - lastWidth) > 8 && st.items.length) { lastWidth = w; layout(); }
  }, 120));
  ro.observe(wall);

  await load(false);
  lastWidth = wall.clientWidth;
  if (params.id) openDetail(String(params.id));
  return () => { ro.disconnect(); if (shareSlot.firstChild) shareSlot.firstChild.__dispose(); };
}

// What a plugin is told about a work: which one it is, not its local paths.
function workItem(run) {
  return { kind: "work", id: run.id, title: run.title || "", status: run.status || "", imageIds: (run.images || []).map((i) => i.id).filter(Boolean) };
}

// A changed run from PATCH comes with its images; the event's copy may not.
function withImages(run, old) {
  if (run && (!run.images || !run.images.length) && old && old.images) return { ...run, images: old.images };
  return run;
}

// 同款再画: the studio gets the run as it was made: the recipe, the run's references and, for a
// series only, every card's theme with the series' topic. A work of several pictures of one
// theme comes back as that count, not as a series.
function remix(ctx, run, images) {
  const refs = runRefs(run);
  if (refs.length) handRefs(refs);
  const p = recipeParams(run);
  if (run.mode === "series") {
    const themed = images.filter((i) => String(i.theme || "").trim());
    if (themed.length) {
      handSeries(themed.map((i) => ({ theme: String(i.theme).trim(), layout: String((i.meta && i.meta.layout) || "") })), run.originalRequest || run.title || "");
    }
    // The topic belongs to the series planner; the single form keeps the first card's theme.
    delete p.theme;
  } else if (images.length > 1) {
    p.count = String(Math.min(images.length, 4));
  }
  ctx.go("create", p);
}

// The references a run recorded (meta refs), as the studio's reference picker takes them.
function runRefs(run) {
  const list = run && run.meta && Array.isArray(run.meta.refs) ? run.meta.refs : [];
  return list.map((m, i) => {
    if (m && m.source === "gallery" && m.galleryId && m.itemId) {
      const gallery = { kind: String(m.galleryId), id: String(m.itemId) };
      if (m.variant) gallery.variant = String(m.variant);
      return { gallery, label: String(m.label || m.itemId), thumb: m.localPath || "", source: "gallery" };
    }
    return m && m.localPath ? { path: String(m.localPath), label: String(m.label || `参考图 ${i + 1}`), source: m.source || "remix" } : null;
  }).filter(Boolean);
}

function recipeParams(run) {
  const r = (run && run.recipe) || {};
  const p = {};
  const style = (Array.isArray(r.styleIds) && r.styleIds[0]) || r.style;
  const layout = r.layoutId || (typeof r.layout === "string" ? r.layout : (r.layout && r.layout.id));
  if (style) p.style = String(style);
  if (layout) p.layout = String(layout);
  if (Array.isArray(r.colors) && r.colors[0]) p.color = String(r.colors[0]);
  if (Array.isArray(r.tones) && r.tones[0]) p.tone = String(r.tones[0]);
  if (run && run.originalRequest) p.theme = run.originalRequest;
  if (r.ratio) p.ratio = String(r.ratio);
  // A recipe written before it kept mode and resolution: the pictures' own record has them.
  const meta = ((run && run.images) || []).map((i) => i.meta).find((m) => m && typeof m === "object") || {};
  const mode = r.mode || meta.mode;
  if (mode) p.mode = String(mode);
  const resolution = r.resolution || meta.resolution;
  if (resolution) p.resolution = String(resolution);
  return p;
}

// What the run was made with: pack codes, ratio, size and the model's parameters.
function runParams(run, images) {
  const r = (run && run.recipe) || {};
  const meta = (images.find((i) => i.meta && typeof i.meta === "object") || {}).meta || {};
  const list = (v) => (Array.isArray(v) ? v.filter(Boolean).join("、") : (typeof v === "string" ? v : ""));
  const styles = list(r.styleIds) || list(r.style) || list(meta.styleIds);
  const layout = r.layoutId || (typeof r.layout === "string" ? r.layout : (r.layout && r.layout.id)) || "";
  const done = images.find((i) => Number(i.width) > 0 && Number(i.height) > 0);
  const named = (table, v) => (v ? table[v] || v : "");
  const params = [["分辨率", named(RESOLUTION_TEXT, r.resolution || meta.resolution)], ["质量", named(QUALITY_TEXT, r.quality || meta.quality)],
    ["模式", named(MODE_TEXT, r.mode || meta.mode)], ["数量", images.length > 1 ? `${images.length} 张` : ""]]
    .filter(([, v]) => v).map(([k, v]) => `${k} ${v}`).join(" · ");
  return [
    ["画风编号", styles], ["图型", layout], ["配色", list(r.colors)], ["影调", list(r.tones)],
    ["比例", r.ratio || meta.ratio || ""], ["尺寸", done ? `${done.width} × ${done.height}` : ""],
    ["模型参数", params],
  ];
}

// The words the studio shows for the values a recipe stores.
const MODE_TEXT = { "graphic-text": "图文", "pure-image": "纯画面" };
const QUALITY_TEXT = { standard: "标准", high: "高", hd: "高清", low: "低", medium: "中" };
const RESOLUTION_TEXT = { "1k": "标准 1K", "2k": "高清 2K", "4k": "超清 4K" };

// The themes of a work: every card's, in order, for a series; the request's otherwise.
function themesOf(run, images) {
  const themes = images.map((i) => String(i.theme || "").trim()).filter(Boolean);
  if (images.length > 1 && new Set(themes).size > 1) return themes.map((t, i) => `${i + 1}. ${t}`).join("\n");
  return run.originalRequest || themes[0] || "";
}

const shortDate = (s) => localTime(s);
