// The remix dialog: a community work (or inspiration card) from the web service with its
// pictures and author; once unlocked (or the user's own) its recipe, prompt and references, and
// "做同款", which opens the studio with that recipe and the references made local. Inspiration
// cards also show their comments.
import { api, el, icon, imageURL, openDialog, openURL, toast, copyText } from "../api.js";
import { notice } from "./common.js";
import { signInPanel } from "../account.js";
import { handRefs } from "./ref-picker.js";

const LOGIN_CODES = new Set(["login_required"]);

// The record inside a detail answer: the service answers the object itself or wraps it.
function recordOf(answer, kind) {
  const a = answer && typeof answer === "object" ? answer : {};
  for (const k of [kind, "item", "data"]) {
    if (a[k] && typeof a[k] === "object" && !Array.isArray(a[k])) return a[k];
  }
  return a;
}

function str(v) { return typeof v === "string" ? v.trim() : ""; }
function list(v) {
  if (Array.isArray(v)) return v.map((x) => (typeof x === "string" ? x.trim() : "")).filter(Boolean);
  const s = str(v);
  return s ? [s] : [];
}

// What the dialog shows of one record; missing parts stay empty.
export function readDetail(rec, kind) {
  const images = [];
  for (const im of Array.isArray(rec.images) ? rec.images : []) {
    const u = typeof im === "string" ? im : im && (im.url || im.imageUrl || im.src);
    if (str(u)) images.push(str(u));
  }
  for (const k of ["coverUrl", "imageUrl", "image"]) if (!images.length && str(rec[k])) images.push(str(rec[k]));
  const recipe = rec.recipe && typeof rec.recipe === "object" ? rec.recipe : {};
  const price = Math.max(0, Number(rec.price ?? rec.unlockCost ?? 0) || 0);
  const mine = rec.isMine === true;
  const open = mine || rec.unlocked === true || price === 0;
  return {
    kind,
    id: str(rec.id),
    title: str(rec.title) || (kind === "work" ? "未命名作品" : "未命名灵感"),
    author: str(rec.authorName) || str(rec.author),
    notes: str(rec.notes) || str(rec.description),
    images,
    price,
    mine,
    open,
    prompt: str(rec.prompt) || str(rec.promptZh) || str(rec.originalRequest),
    styles: list(recipe.styles).slice(0, 2),
    layout: str(recipe.layout),
    ratio: str(recipe.ratio),
    colors: list(recipe.colors),
    tones: list(recipe.tones),
    refSpecs: Array.isArray(rec.refSpecs) ? rec.refSpecs.filter((r) => r && typeof r === "object") : [],
    url: str(rec.url) || str(rec.href),
    likes: Number(rec.likeCount ?? rec.likes ?? 0) || 0,
  };
}

// Opens the dialog of one work ("work") or inspiration card ("inspiration") of the service.
export async function openRemix(ctx, id, { kind = "work" } = {}) {
  const wid = String(id || "").trim();
  if (!wid) return;
  const base = kind === "inspiration" ? "/api/site/inspirations/" : "/api/site/works/";
  const body = el("div", { class: "remix", id: "remix", "data-kind": kind, "aria-busy": "true" }, el("p", { class: "muted" }, "加载中…"));
  const done = openDialog({ title: kind === "inspiration" ? "灵感详情" : "作品详情", body, className: "remix-dialog", buttons: [{ label: "关闭", value: "" }] });
  const finish = body.closest("dialog")?.__finish;
  let siteBase = "";

  async function load() {
    body.setAttribute("aria-busy", "true");
    let answer;
    try {
      answer = await api("GET", base + encodeURIComponent(wid));
    } catch (err) {
      body.removeAttribute("aria-busy");
      body.replaceChildren(notice(err.status === 404 ? "这件内容已不存在或已下架。" : `暂时无法加载：${err.message}`, "error"),
        el("button", { type: "button", class: "btn", onclick: load }, "重试"));
      return;
    }
    siteBase = str(answer && answer.siteBase).replace(/\/+$/, "");
    paint(readDetail(recordOf(answer, kind === "inspiration" ? "inspiration" : "work"), kind));
  }

  function paint(d) {
    body.removeAttribute("aria-busy");
    const main = el("img", { class: "remix-main", id: "remix-image", alt: d.title, src: d.images.length ? imageURL(d.images[0], 960) : imageURL("", 960) });
    const thumbs = d.images.length > 1 ? el("div", { class: "remix-thumbs" }, ...d.images.map((u, i) => el("button", {
      type: "button", "aria-label": `第 ${i + 1} 张`, "aria-pressed": i === 0 ? "true" : "false",
      onclick: (ev) => {
        main.src = imageURL(u, 960);
        for (const b of ev.currentTarget.parentNode.children) b.setAttribute("aria-pressed", b === ev.currentTarget ? "true" : "false");
      },
    }, el("img", { src: imageURL(u, 120), alt: "" })))) : null;
    const info = el("div", { class: "remix-info" },
      el("h3", { id: "remix-title" }, d.title),
      d.author ? el("p", { class: "remix-author" }, "作者：", d.author, d.mine ? "（我）" : "") : null,
      d.notes ? el("p", { class: "remix-notes" }, d.notes) : null);
    if (d.open) info.append(...openParts(d));
    else info.append(lockBox(d));
    const actions = el("div", { class: "page-actions" });
    if (d.kind === "work") {
      const go = el("button", { type: "button", class: "btn btn-primary", id: "remix-go", disabled: !d.open, title: d.open ? "" : "解锁后可做同款" }, icon("create"), "做同款");
      go.addEventListener("click", () => remix(d, go));
      actions.append(go);
    } else if (d.open && d.prompt) {
      actions.append(el("button", { type: "button", class: "btn btn-primary", id: "remix-go", onclick: () => {
        if (finish) finish("remix");
        ctx.go("create", { theme: d.prompt.slice(0, 2000) });
      } }, icon("create"), "用这个灵感生图"));
    }
    const link = d.url || (siteBase && d.id ? `${siteBase}/t/${d.kind === "work" ? "work" : "inspiration"}-${encodeURIComponent(d.id)}` : "");
    if (link) actions.append(el("button", { type: "button", class: "btn", id: "remix-site", onclick: () => openURL(link).catch(() => window.open(link, "_blank", "noopener")) }, "在网站查看"));
    info.append(actions);
    if (d.kind === "inspiration") info.append(comments(d));
    body.replaceChildren(el("div", { class: "remix-media" }, main, thumbs), info);
  }

  function openParts(d) {
    const rows = [["画风", d.styles.join("、")], ["图型", d.layout], ["比例", d.ratio], ["主题色", d.colors.join("、")],
      ["影调", d.tones.join("、")], ["参考图", d.refSpecs.length ? `${d.refSpecs.length} 张` : ""]].filter(([, v]) => v);
    const parts = [];
    if (rows.length) {
      parts.push(el("dl", { class: "kv", id: "remix-recipe" }, ...rows.flatMap(([k, v]) => [el("dt", null, k), el("dd", null, v)])));
    }
    if (d.prompt) {
      parts.push(el("div", null,
        el("div", { class: "st-preview-head" }, el("span", { class: "field-label" }, "提示词"),
          el("button", { type: "button", class: "btn btn-ghost small", onclick: async () => { if (await copyText(d.prompt)) toast("已复制提示词"); } }, "复制")),
        el("pre", { class: "prompt", id: "remix-prompt", lang: "zh-CN" }, d.prompt)));
    }
    if (!rows.length && !d.prompt) parts.push(el("p", { class: "muted" }, "作者没有公开配方。"));
    return parts;
  }

  function lockBox(d) {
    const msg = el("div", { class: "remix-lock-msg" });
    const unlock = el("button", { type: "button", class: "btn btn-primary", id: "remix-unlock" }, `用 ${d.price} 积分解锁`);
    const box = el("div", { class: "remix-lock", id: "remix-lock" },
      el("p", { class: "remix-lock-text" }, d.kind === "work" ? "解锁后可查看配方、提示词与参考图，并一键做同款。" : "解锁后可查看完整提示词。"),
      unlock, msg);
    unlock.addEventListener("click", async () => {
      unlock.disabled = true;
      msg.replaceChildren();
      try {
        await api("POST", base + encodeURIComponent(wid) + "/unlock", {});
        toast("已解锁");
        if (ctx.refreshTopbar) ctx.refreshTopbar();
        await load();
      } catch (err) {
        unlock.disabled = false;
        if (LOGIN_CODES.has(err.code)) {
          // Signing in happens right here; the dialog reloads with the account's view of the work.
          box.replaceChildren(el("p", null, "解锁需要先登录官网账号。"), signInPanel({ onDone: () => { if (ctx.refreshTopbar) ctx.refreshTopbar(); load(); } }));
        } else if (err.code === "insufficient_cash" || err.status === 402) {
          msg.replaceChildren(notice("积分不足，签到或充值后再来解锁。", "error"));
        } else {
          msg.replaceChildren(notice(err.message, "error"));
        }
      }
    });
    return box;
  }

  async function remix(d, btn) {
    btn.disabled = true;
    btn.setAttribute("aria-busy", "true");
    let refs = [];
    let missed = 0;
    try {
      if (d.refSpecs.length) {
        const r = await api("POST", "/api/inspirations/materialize-refs", { refSpecs: d.refSpecs });
        const paths = (r && r.paths) || [];
        const specs = (r && r.refs) || [];
        refs = paths.map((p, i) => ({ path: p, label: str(specs[i] && specs[i].label), source: "remix" }));
        missed = ((r && r.errors) || []).length;
      }
    } catch (err) {
      missed = d.refSpecs.length;
      toast(`参考图暂时无法取回：${err.message}`, "error");
    } finally {
      btn.disabled = false;
      btn.removeAttribute("aria-busy");
    }
    handRefs(refs);
    if (finish) finish("remix");
    const params = {};
    if (d.styles[0]) params.style = d.styles[0];
    if (d.layout) params.layout = d.layout;
    if (d.colors[0]) params.color = d.colors[0];
    if (d.tones[0]) params.tone = d.tones[0];
    if (d.ratio) params.ratio = d.ratio;
    if (d.prompt) params.theme = d.prompt.slice(0, 2000);
    await ctx.go("create", params);
    toast(missed ? `已载入同款配方，${missed} 张参考图未能取回` : "已载入同款配方");
  }

  function comments(d) {
    const listNode = el("ul", { id: "remix-comments" });
    const input = el("input", { class: "input", id: "remix-comment", maxlength: "500", placeholder: "说点什么…", "aria-label": "评论内容" });
    const send = el("button", { type: "button", class: "btn", id: "remix-comment-send" }, "发表");
    const msg = el("div");
    const sec = el("section", { class: "remix-comments", "aria-label": "评论" },
      el("span", { class: "field-label" }, "评论"), listNode, el("div", { class: "remix-comment-row" }, input, send), msg);
    const paintList = (items) => {
      listNode.replaceChildren(...(items.length ? items.map((c) => el("li", null,
        el("strong", null, str(c.authorName) || str(c.author) || str(c.user && (c.user.displayName || c.user.username)) || "匿名", "："),
        str(c.text) || str(c.content))) : [el("li", { class: "muted" }, "还没有评论")]));
    };
    const loadComments = async () => {
      try {
        const r = await api("GET", base + encodeURIComponent(d.id || wid) + "/comments");
        paintList(Array.isArray(r && r.items) ? r.items : (Array.isArray(r && r.comments) ? r.comments : []));
      } catch (err) {
        listNode.replaceChildren(el("li", { class: "muted" }, `评论暂时无法加载：${err.message}`));
      }
    };
    const post = async () => {
      const text = input.value.trim();
      msg.replaceChildren();
      if (!text) { msg.replaceChildren(notice("请输入评论内容", "error")); input.focus(); return; }
      send.disabled = true;
      try {
        await api("POST", base + encodeURIComponent(d.id || wid) + "/comments", { text });
        input.value = "";
        await loadComments();
      } catch (err) {
        msg.replaceChildren(notice(LOGIN_CODES.has(err.code) ? "登录官网账号后才能评论。" : err.message, "error"));
      } finally {
        send.disabled = false;
      }
    };
    send.addEventListener("click", post);
    input.addEventListener("keydown", (ev) => { if (ev.key === "Enter" && !ev.isComposing) { ev.preventDefault(); post(); } });
    loadComments();
    return sec;
  }

  load();
  return done;
}
