// Sharing works with the community: the publish form of a work's detail (title, price, notes,
// the pictures to show and a preview of the references that go with them), and the works
// view's auto-share panel (categories, default prices, the queue with its countdowns and the
// history, with skip, publish now, retry and delete).
import { api, el, imageURL, openURL, toast, onEvent } from "../api.js";
import { encodeImages, encodeRefs } from "../share-encode.js";
import { cardForm, publishCard, showAndFocus, signInFirst } from "./inspiration-publish.js";

const WORK_PRICES = [1, 2, 3, 5, 10, 20];
const KIND_TEXT = { work: "作品", inspiration: "灵感", style: "我的画风", layout: "我的图型" };
const STATUS_TEXT = { pending: "等待发布", publishing: "发布中", published: "已发布", failed: "失败", skipped: "已跳过", canceled: "已取消" };
const CATS = [["works", "作品", "work"], ["inspirations", "灵感", "inspiration"], ["styles", "我的画风", "style"], ["layouts", "我的图型", "layout"]];

export const SHARE_STYLE = `
.ws-publish{border:1px solid var(--line);border-radius:var(--radius);padding:12px;margin:12px 0;background:var(--surface)}
.ws-publish h3{margin:0 0 8px;font-size:1em}
.ws-field{display:flex;flex-direction:column;gap:4px;margin-bottom:8px;min-width:0}
.ws-field textarea{width:100%;max-width:none;box-sizing:border-box;resize:vertical}
.ws-grid{display:grid;grid-template-columns:repeat(auto-fit,minmax(180px,1fr));gap:8px 12px}
.ws-pics{display:flex;flex-wrap:wrap;gap:8px;margin:8px 0}
.ws-pic{display:flex;flex-direction:column;align-items:center;gap:4px;cursor:pointer}
.ws-pic img{width:72px;height:72px;object-fit:cover;border-radius:6px;border:2px solid transparent}
.ws-pic input:checked+img{border-color:var(--accent)}
.ws-pic input{position:absolute;opacity:0;pointer-events:none}
.ws-pic:focus-within img{outline:2px solid var(--focus)}
.ws-specs{list-style:none;margin:6px 0;padding:0;font-size:.92em}
.ws-specs li{padding:3px 0;border-bottom:1px dashed var(--line)}
.ws-actions{display:flex;gap:8px;align-items:center;flex-wrap:wrap;margin-top:8px}
.ws-published{margin:12px 0}
.as-panel{border:1px solid var(--line);border-radius:var(--radius);background:var(--surface);padding:12px;margin:0 0 14px}
.as-cats{display:flex;flex-wrap:wrap;gap:8px 18px;margin-bottom:10px}
.as-cat{display:flex;align-items:center;gap:6px}
.as-cat select{width:auto}
.as-list{list-style:none;margin:0;padding:0}
.as-item{display:grid;grid-template-columns:48px minmax(0,1fr) auto;gap:10px;align-items:center;padding:8px 0;border-top:1px solid var(--line)}
.as-item img,.as-thumb{width:48px;height:48px;object-fit:cover;border-radius:6px;background:var(--line)}
.as-title{font-weight:600;overflow:hidden;text-overflow:ellipsis;white-space:nowrap}
.as-buttons{display:flex;gap:6px;flex-wrap:wrap;justify-content:flex-end}
.as-status-failed{color:var(--err)}.as-status-published{color:var(--ok)}
@media (max-width:600px){.as-item{grid-template-columns:40px minmax(0,1fr)}.as-buttons{grid-column:1/-1;justify-content:flex-start}}
`;

// The run's meta and recipe come as objects, or as JSON text from older answers.
function objectOf(v) {
  if (v && typeof v === "object") return v;
  try { const o = JSON.parse(v || "{}"); return o && typeof o === "object" ? o : {}; } catch { return {}; }
}
const runMeta = (run) => objectOf(run.meta);
const runRecipe = (run) => objectOf(run.recipe);

// What the community sees of the references: at most 6, known ones by name, local pictures as
// pictures that are matched with the service's copies or uploaded.
function specPreview(run) {
  const refs = Array.isArray(runMeta(run).refs) ? runMeta(run).refs.filter((r) => r && typeof r === "object") : [];
  const recipe = runRecipe(run);
  const styles = [...(Array.isArray(recipe.styleIds) ? recipe.styleIds : []), recipe.style, recipe.style2]
    .map((v) => String(v || "").trim()).filter((v) => v && !v.startsWith("MY-") && !v.startsWith("mine:"));
  const layout = String(recipe.layoutId || recipe.layout || "").trim();
  const rows = [];
  if (styles.length) rows.push(el("li", null, "画风：" + [...new Set(styles)].slice(0, 2).join("、")));
  if (layout && !layout.startsWith("MY-") && !layout.startsWith("mine:")) rows.push(el("li", null, "图型：" + layout));
  refs.slice(0, 6).forEach((r, i) => {
    const src = String(r.source || "").trim().toLowerCase();
    const label = r.label || r.code || r.itemId || `参考图 ${r.index > 0 ? r.index : i + 1}`;
    const how = src === "catalog" ? "资源库" : src === "gallery" ? "图库" : src === "media_ref" ? "社区图片" : "本地图片（压缩后上传）";
    rows.push(el("li", null, `参考 ${r.index > 0 ? r.index : i + 1}：${label} · ${how}`));
  });
  if (refs.length > 6) rows.push(el("li", { class: "muted" }, `另有 ${refs.length - 6} 张参考图不会发布`));
  return rows.length ? el("ul", { class: "ws-specs", id: "ws-specs" }, ...rows)
    : el("p", { class: "muted small", id: "ws-specs" }, "这个作品没有参考图或配方信息");
}

// Whether a run went to the image model with its prompt unchanged (no styles, layout, colours
// or tones of the skill's recipe). Such a run is published as an inspiration card, every other
// one as a work; the server makes the same distinction and refuses the other road.
function isDirectPromptRun(run) {
  if (runMeta(run).directPrompt === true) return true;
  if (String(run.mode || "").trim().toLowerCase() === "edit") return false;
  const r = runRecipe(run);
  if (!Object.keys(r).length) return false;
  const text = (v) => typeof v === "string" && v.trim() !== "";
  const list = (v) => Array.isArray(v) && v.some((x) => (typeof x === "string" ? x.trim() !== "" : x !== null && x !== undefined));
  if (list(r.styleIds) || text(r.layoutId)) return false;
  if (text(r.layout) || (r.layout && typeof r.layout === "object" && (text(r.layout.id) || text(r.layout.name)))) return false;
  if (list(r.colors) || list(r.tones)) return false;
  return !text(r.mood);
}

// The prompt a direct-prompt run was made with: the first picture's own, else the run's.
function runPrompt(run, img) {
  return [img && img.prompt, run.promptZh, run.promptEn, run.originalRequest].map((v) => String(v || "").trim()).find(Boolean) || "";
}

// The publish part of a work's detail. onPublished(run) is called after a publish.
export function publishSection(run, { onPublished } = {}) {
  if (run.publishedWorkId || run.publishedInspirationId) {
    const url = run.publishedUrl || run.publishedInspirationUrl || "";
    return el("p", { class: "ws-published", id: "ws-published" },
      run.publishedWorkId ? "已发布为社区作品 " : "已发布到社区灵感库 ",
      url ? el("button", { type: "button", class: "link", onclick: () => openURL(url) }, "查看") : null);
  }
  const done = (run.images || []).filter((i) => i.status === "done" && i.path).slice(0, 12);
  const direct = isDirectPromptRun(run);
  const box = el("div", { class: "ws-wrap" });
  const openBtn = el("button", { type: "button", class: "btn", id: "ws-open", disabled: !done.length, title: done.length ? "" : "没有已完成的图片" }, "发布到社区");
  // A caller may put the button elsewhere (a dialog's footer): the form still opens in the box.
  const back = () => { if (openBtn.isConnected && !box.contains(openBtn)) box.replaceChildren(); else box.replaceChildren(openBtn); openBtn.focus(); };
  const showForm = () => {
    const section = direct ? cardSection() : form();
    box.replaceChildren(section);
    showAndFocus(section, section.querySelector("#ws-title"));
  };
  openBtn.addEventListener("click", async () => {
    openBtn.disabled = true;
    try { await signInFirst(box, { ids: { prompt: "ws-login", signIn: "ws-signin" }, onReady: showForm, onCancel: back }); }
    finally { openBtn.disabled = false; }
  });
  box.append(openBtn);
  box.launcher = openBtn;
  return box;

  // The pictures to show, all chosen at first.
  function pictures() {
    return done.map((img) => {
      const cb = el("input", { type: "checkbox", value: img.id, checked: true, "aria-label": `发布第 ${Number(img.idx ?? 0) + 1} 张` });
      return { img, cb, label: el("label", { class: "ws-pic" }, cb, el("img", { src: imageURL(img.thumb || img.path, 160), alt: "" })) };
    });
  }

  function form() {
    const title = el("input", { class: "input", id: "ws-title", maxlength: "60", value: run.title || "", "aria-label": "作品标题" });
    const price = el("select", { class: "select", id: "ws-price", "aria-label": "解锁积分" },
      ...WORK_PRICES.map((p) => el("option", { value: String(p), selected: p === 2 }, `${p} 积分`)));
    const notes = el("textarea", { class: "input", id: "ws-notes", rows: "3", maxlength: "2000", "aria-label": "创作说明", placeholder: "可选：告诉大家这张图的创作思路" });
    const picks = pictures();
    const err = el("p", { class: "field-msg", role: "alert", id: "ws-error" });
    const send = el("button", { type: "button", class: "btn btn-primary", id: "ws-send" }, "发布");
    const cancel = el("button", { type: "button", class: "btn", onclick: back }, "取消");
    send.addEventListener("click", async () => {
      const chosen = picks.filter((p) => p.cb.checked).map((p) => p.img);
      if (!chosen.length) { err.textContent = "请至少选择一张图片"; return; }
      err.textContent = "";
      send.disabled = true;
      send.setAttribute("aria-busy", "true");
      try {
        // The pictures go as WebP made here; what could not be made here the server prepares.
        send.textContent = "正在压缩图片…";
        const encoded = await encodeImages(chosen);
        const refEncoded = await encodeRefs(runMeta(run).refs);
        send.textContent = "发布中…";
        const r = await api("POST", `/api/works/${encodeURIComponent(run.id)}/publish`, {
          title: title.value.trim(), price: Number(price.value), notes: notes.value.trim(), imageIds: chosen.map((i) => i.id), encoded, refEncoded,
        });
        toast(r.alreadyPublished ? "这个作品已经发布过了" : "已发布到社区");
        if (onPublished) onPublished({ ...run, publishedWorkId: r.workId, publishedUrl: r.url });
      } catch (e) {
        err.textContent = e.message;
        send.disabled = false;
        send.removeAttribute("aria-busy");
        send.textContent = "发布";
      }
    });
    return el("section", { class: "ws-publish", id: "ws-form", "aria-label": "发布到社区" },
      el("h3", null, "发布到社区"),
      el("p", { class: "muted small" }, "其他用户支付积分后可查看配方与提示词。"),
      el("div", { class: "ws-grid" },
        el("label", { class: "ws-field" }, el("span", null, "标题（最多 60 字）"), title),
        el("label", { class: "ws-field" }, el("span", null, "解锁积分"), price)),
      el("label", { class: "ws-field" }, el("span", null, "创作说明（可选）"), notes),
      el("div", null, el("span", { class: "small" }, "展示的图片"), el("div", { class: "ws-pics" }, ...picks.map((p) => p.label))),
      el("details", { open: true }, el("summary", null, "一同发布的配方与参考图"), specPreview(run)),
      err,
      el("div", { class: "ws-actions" }, send, cancel));
  }

  // A direct-prompt work has no recipe to sell: it goes to the community inspiration library as
  // a card of the local library made from the run (the first chosen picture is the card's), the
  // other chosen pictures shown beside it.
  function cardSection() {
    const picks = pictures();
    const chooser = el("div", null, el("span", { class: "small" }, "展示的图片（第一张为封面）"), el("div", { class: "ws-pics" }, ...picks.map((p) => p.label)));
    return cardForm({
      prefix: "ws", heading: "发布到社区灵感库",
      note: "这张图由提示词直出（没有画风配方），会作为灵感卡发布：其他用户支付 1~20 积分后可查看提示词。",
      values: { title: run.title || "", prompt: runPrompt(run, done[0]) },
      extra: [chooser, el("details", { open: true }, el("summary", null, "一同发布的参考图"), specPreview(run))],
      onCancel: back,
      onSend: async (fields, progress) => {
        const chosen = picks.filter((p) => p.cb.checked).map((p) => p.img);
        if (!chosen.length) throw new Error("请至少选择一张图片");
        progress("正在压缩图片…");
        const encoded = await encodeImages(chosen);
        const card = await cardOfRun(run, chosen[0], fields);
        const r = await publishCard(card, fields, {
          encoded: encoded[chosen[0].id] || "", images: chosen.map((i) => encoded[i.id]).filter(Boolean), progress,
        });
        toast("已发布到社区灵感库");
        if (onPublished) onPublished({ ...run, publishedInspirationId: r.id, publishedInspirationUrl: r.fullUrl || r.url || "" });
      },
    });
  }
}

// The library's card for a run: the one made for it before (by an earlier try or by the
// auto-share queue), else a new one with the run's id, so that one run never becomes two cards.
async function cardOfRun(run, cover, fields) {
  const list = await api("GET", "/api/inspirations?sync=0");
  const old = (list.items || []).find((x) => x.runId === run.id);
  if (old) return old;
  // Not queued for auto-share: it is being published right now.
  const r = await api("POST", "/api/inspirations", {
    title: fields.title || run.title || "", prompt: fields.prompt, notes: fields.notes, tags: fields.tags, sourceUrl: fields.sourceUrl,
    imagePath: cover.path, runId: run.id, source: "local", autoShareSkip: true,
  });
  return r.item;
}

function thumbOf(item) {
  const t = String(item.thumb || "");
  if (!t) return el("span", { class: "as-thumb", "aria-hidden": "true" });
  return el("img", { src: /^https?:/i.test(t) ? t : imageURL(t, 120), alt: "", loading: "lazy" });
}

// The auto-share panel of the works view: shown and hidden by its toggle button.
export function autoSharePanel() {
  const panel = el("section", { class: "as-panel", id: "as-panel", "aria-label": "自动分享" });
  const st = { snap: null, offset: 0, timer: 0, busy: new Set() };
  const cats = el("div", { class: "as-cats", id: "as-cats" });
  const summary = el("p", { class: "muted small", id: "as-summary", "aria-live": "polite" });
  const list = el("ul", { class: "as-list", id: "as-list" });
  const skipAll = el("button", { type: "button", class: "btn btn-small", id: "as-skip-all", onclick: () => act("POST", "/api/auto-share/skip-all") }, "全部跳过");
  const clear = el("button", { type: "button", class: "btn btn-small", id: "as-clear", onclick: () => act("DELETE", "/api/auto-share/history") }, "清空历史");
  const scan = el("button", { type: "button", class: "btn btn-small", id: "as-scan", onclick: scanNow }, "发布以前的作品");
  panel.append(el("div", { class: "toolbar" }, el("strong", null, "自动分享"), el("span", { class: "st-spacer" }), scan, skipAll, clear),
    el("p", { class: "muted small" }, "开启的栏目中，新内容会在 30 秒倒计时后自动分享到社区；含上传参考图的内容会被跳过。"),
    cats, summary, list);

  async function act(method, path, body) {
    try { paint(await api(method, path, body)); } catch (err) { toast(err.message, "error"); }
  }

  async function scanNow() {
    scan.disabled = true;
    try {
      const r = await api("POST", "/api/auto-share/scan");
      paint(r.snapshot);
      toast(r.queued ? `已加入 ${r.queued} 项，将依次发布` : "没有可以发布的以前内容");
    } catch (err) { toast(err.message, "error"); }
    finally { scan.disabled = false; }
  }

  async function patch(key, change) {
    try {
      const r = await api("PATCH", "/api/settings", { autoShare: { [key]: change } });
      if (r && r.settings && st.snap) { st.snap.config = r.settings.autoShare || st.snap.config; paintCats(); }
    } catch (err) { toast(err.message, "error"); paintCats(); }
  }

  function paintCats() {
    const cfg = (st.snap && st.snap.config) || {};
    cats.replaceChildren(...CATS.map(([key, label, kind]) => {
      const c = cfg[key] || {};
      const cb = el("input", { type: "checkbox", id: `as-on-${kind}`, checked: !!c.enabled });
      cb.addEventListener("change", () => patch(key, { enabled: cb.checked }));
      const prices = kind === "work" ? WORK_PRICES : kind === "inspiration" ? [1, 2, 3, 5, 10, 20] : [5, 10, 20, 50, 100, 200, 500];
      const cur = Number(c.defaultPrice) || prices[0];
      const sel = el("select", { class: "select narrow", id: `as-price-${kind}`, "aria-label": `${label}默认积分` },
        ...[...new Set([...prices, cur])].sort((a, b) => a - b).map((p) => el("option", { value: String(p), selected: p === cur }, `${p} 积分`)));
      sel.addEventListener("change", () => patch(key, { defaultPrice: Number(sel.value) }));
      return el("span", { class: "as-cat" }, el("label", { class: "check" }, cb, el("span", null, label)), sel);
    }));
  }

  function countdown(item) {
    if (item.status !== "pending" || !item.scheduledAt) return "";
    const left = Math.max(0, Math.ceil((item.scheduledAt - (Date.now() + st.offset)) / 1000));
    return left > 0 ? ` · ${left} 秒后发布` : " · 即将发布";
  }

  function paintList() {
    const snap = st.snap;
    const items = (snap && Array.isArray(snap.items)) ? snap.items : [];
    summary.textContent = !snap ? "" : !snap.loggedIn ? "未登录Velmora账号：登录后才会自动分享"
      : items.length ? `等待中 ${snap.pendingCount} 项 · 失败 ${snap.failedCount} 项` : "还没有自动分享记录";
    skipAll.disabled = !items.some((i) => i.status === "pending");
    clear.disabled = !items.some((i) => i.status !== "pending" && i.status !== "publishing");
    list.replaceChildren(...items.map((item) => {
      const b = (id, label, fn, extra = {}) => el("button", { type: "button", class: "btn btn-small", "data-act": id, disabled: st.busy.has(item.id), onclick: fn, ...extra }, label);
      const run = (method, suffix) => async () => {
        st.busy.add(item.id);
        paintList();
        try { paint(await api(method, `/api/auto-share/${encodeURIComponent(item.id)}${suffix}`)); }
        catch (err) { toast(err.message, "error"); }
        finally { st.busy.delete(item.id); paintList(); }
      };
      const buttons = [];
      if (item.status === "pending") buttons.push(b("now", "立即发布", run("POST", "/now")), b("skip", "跳过", run("POST", "/skip")));
      if (["failed", "canceled", "skipped"].includes(item.status)) buttons.push(b("retry", "重试", run("POST", "/retry")));
      if (item.status === "published" && item.url) buttons.push(b("open", "查看", () => openURL(item.url)));
      if (item.status !== "publishing") buttons.push(b("delete", "删除", run("DELETE", ""), { "aria-label": `删除「${item.title || ""}」的记录` }));
      return el("li", { class: "as-item", "data-id": item.id, "data-status": item.status },
        thumbOf(item),
        el("div", { style: { minWidth: "0" } },
          el("div", { class: "as-title", title: item.title || "" }, item.title || "未命名"),
          el("div", { class: "muted small" },
            `${KIND_TEXT[item.kind] || item.kind} · ${item.price} 积分 · `,
            el("span", { class: `as-status-${item.status}`, "data-role": "status" }, STATUS_TEXT[item.status] || item.status),
            el("span", { "data-role": "countdown" }, countdown(item)),
            item.reason ? ` · ${item.reason}` : "")),
        el("div", { class: "as-buttons" }, ...buttons));
    }));
  }

  function tick() {
    for (const li of list.querySelectorAll('.as-item[data-status="pending"]')) {
      const item = ((st.snap && st.snap.items) || []).find((i) => i.id === li.dataset.id);
      const c = li.querySelector('[data-role="countdown"]');
      if (item && c) c.textContent = countdown(item);
    }
  }

  function paint(snap) {
    if (!snap || typeof snap !== "object") return;
    st.snap = snap;
    if (snap.serverNow) st.offset = snap.serverNow - Date.now();
    paintCats();
    paintList();
  }

  const off = onEvent((ev) => {
    if (ev.type === "auto_share") paint(ev.data);
    else if (ev.type === "settings" && ev.data && ev.data.autoShare && st.snap) { st.snap.config = ev.data.autoShare; paintCats(); }
    else if (ev.type === "account") api("GET", "/api/auto-share").then(paint, () => {});
  });
  api("GET", "/api/auto-share").then(paint, (err) => { summary.textContent = "自动分享读取失败：" + err.message; });
  st.timer = setInterval(() => { if (!panel.isConnected) return; tick(); }, 1000);
  panel.__dispose = () => { off(); clearInterval(st.timer); };
  return panel;
}
