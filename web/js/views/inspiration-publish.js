// Publishing inspiration cards to the community inspiration library: the sign-in asked for
// first, the form (title, prompt, notes, price 1–20, tags, source address) with its checks, the
// publish call with the card's pictures re-encoded in the browser, and the published state with
// its sync. The inspiration library uses it for its cards, the works view for a direct-prompt
// work, which goes out as a card made from the run.
import { api, apiQuiet, el, openURL, toast } from "../api.js";
import { signInPanel } from "../account.js";
import { webpOfPath, encodeRefs } from "../share-encode.js";

export const CARD_PRICE_MIN = 1;
export const CARD_PRICE_MAX = 20;
const DEFAULT_PRICE = 2;

export const PUBLISH_STYLE = `
.ip-form{border:1px solid var(--line);border-radius:var(--radius);padding:12px;margin:12px 0;background:var(--surface)}
.ip-form h3{margin:0 0 8px;font-size:1em}
.ip-field{display:flex;flex-direction:column;gap:4px;margin-bottom:8px;min-width:0}
.ip-field .input{width:100%;max-width:none;box-sizing:border-box}
.ip-field textarea{resize:vertical}
.ip-grid{display:grid;grid-template-columns:repeat(auto-fit,minmax(180px,1fr));gap:0 12px}
.ip-actions{display:flex;gap:8px;align-items:center;flex-wrap:wrap;margin-top:8px}
.ip-state{display:flex;gap:8px;align-items:center;flex-wrap:wrap;margin:10px 0}
.ip-badge{display:inline-block;padding:1px 8px;border-radius:999px;font-size:.85em;background:var(--accent-soft);color:var(--accent)}
.ip-error:empty{display:none}
.ip-error{color:var(--err);margin:6px 0}
`;

export function ensurePublishStyle() {
  if (!document.getElementById("ip-style")) document.head.appendChild(el("style", { id: "ip-style" }, PUBLISH_STYLE));
}

// Tags as the library's own editor writes them: separated by commas (either width).
export function splitTags(text) {
  return String(text || "").split(/[,，]/).map((t) => t.trim()).filter(Boolean);
}

// What the form refuses before anything is sent: the same rules the service applies, said in
// words that tell the user what to change. "" when the fields are fine.
export function checkCardFields(f) {
  if (!String(f.prompt || "").trim()) return "请填写提示词：社区用户解锁后看到的就是它";
  const raw = String(f.price ?? "").trim();
  const price = Number(raw);
  if (!raw || !Number.isInteger(price) || price < CARD_PRICE_MIN || price > CARD_PRICE_MAX) {
    return `解锁积分须为 ${CARD_PRICE_MIN}~${CARD_PRICE_MAX} 之间的整数，灵感不支持免费分享`;
  }
  const src = String(f.sourceUrl || "").trim();
  if (src && !/^https?:\/\/\S+$/i.test(src)) return "原文地址须是以 http:// 或 https:// 开头的网址";
  return "";
}

// Publishing needs the web service's account: a signed-out user is asked to sign in in place,
// and the form follows once that is done. ids names the prompt and its sign-in button.
export async function signInFirst(box, { ids = { prompt: "ip-login", signIn: "ip-signin" }, onReady, onCancel }) {
  ensurePublishStyle();
  const acc = await apiQuiet("GET", "/api/account");
  if (acc && acc.loggedIn) { onReady(); return; }
  const signIn = el("button", { type: "button", class: "btn btn-primary", id: ids.signIn }, "登录");
  const later = el("button", { type: "button", class: "btn", onclick: () => onCancel() }, "取消");
  const prompt = el("section", { class: "ws-publish ip-form", id: ids.prompt, "aria-label": "登录后发布" },
    el("p", null, "发布到社区需要先登录官网账号。"), el("div", { class: "ip-actions" }, signIn, later));
  signIn.addEventListener("click", () => {
    signIn.replaceWith(signInPanel({ onDone: () => onReady() }));
  });
  box.replaceChildren(prompt);
  signIn.focus();
}

// The card form. values: {title, prompt, notes, price, tags, sourceUrl}; extra: nodes shown
// before the buttons (the works view's picture choice). onSend(fields, progress) publishes and
// may throw; progress(text) shows how far it got on the send button.
export function cardForm({ prefix = "ip", heading = "发布到社区灵感库", note, values = {}, extra = [], sendLabel = "发布", onSend, onCancel }) {
  ensurePublishStyle();
  const id = (k) => `${prefix}-${k}`;
  const title = el("input", { class: "input", id: id("title"), value: values.title || "", "aria-label": "标题", placeholder: "留空时使用原标题" });
  const prompt = el("textarea", { class: "input", id: id("prompt"), rows: "4", "aria-label": "提示词" });
  prompt.value = values.prompt || "";
  const notes = el("textarea", { class: "input", id: id("notes"), rows: "2", "aria-label": "备注", placeholder: "可选：用法、出处或心得" });
  notes.value = values.notes || "";
  const price = el("input", { class: "input", id: id("price"), type: "number", min: String(CARD_PRICE_MIN), max: String(CARD_PRICE_MAX),
    step: "1", inputmode: "numeric", value: String(values.price || DEFAULT_PRICE), "aria-label": "解锁积分" });
  const tags = el("input", { class: "input", id: id("tags"), value: (values.tags || []).join("，"), "aria-label": "标签", placeholder: "用逗号分隔" });
  const source = el("input", { class: "input", id: id("source"), type: "url", value: values.sourceUrl || "", "aria-label": "原文地址", placeholder: "https://" });
  const err = el("p", { class: "ip-error", role: "alert", id: id("error") });
  const send = el("button", { type: "button", class: "btn btn-primary", id: id("send") }, sendLabel);
  const cancel = el("button", { type: "button", class: "btn", id: id("cancel"), onclick: () => onCancel && onCancel() }, "取消");
  const fields = () => ({ title: title.value.trim(), prompt: prompt.value.trim(), notes: notes.value.trim(), price: price.value,
    tags: splitTags(tags.value), sourceUrl: source.value.trim() });
  const progress = (text) => { send.textContent = text; };
  send.addEventListener("click", async () => {
    const f = fields();
    const bad = checkCardFields(f);
    if (bad) {
      err.textContent = bad;
      (bad.startsWith("请填写提示词") ? prompt : bad.startsWith("解锁积分") ? price : source).focus();
      return;
    }
    err.textContent = "";
    send.disabled = cancel.disabled = true;
    send.setAttribute("aria-busy", "true");
    try {
      await onSend({ ...f, price: Number(f.price) }, progress);
    } catch (e) {
      err.textContent = (e && e.message) || "发布失败";
      send.disabled = cancel.disabled = false;
      send.removeAttribute("aria-busy");
      send.textContent = sendLabel;
    }
  });
  const field = (label, input) => el("label", { class: "ip-field" }, el("span", null, label), input);
  const section = el("section", { class: "ws-publish ip-form", id: id("form"), "aria-label": heading },
    el("h3", null, heading),
    el("p", { class: "muted small" }, note || `其他用户支付 ${CARD_PRICE_MIN}~${CARD_PRICE_MAX} 积分后可查看提示词。`),
    el("div", { class: "ip-grid" }, field("标题", title), field(`解锁积分（${CARD_PRICE_MIN}~${CARD_PRICE_MAX}）`, price)),
    field("提示词", prompt),
    field("备注（可选）", notes),
    el("div", { class: "ip-grid" }, field("标签（可选）", tags), field("原文地址（可选）", source)),
    ...extra, err,
    el("div", { class: "ip-actions" }, send, cancel));
  // A message about a field goes once the user changes something.
  section.addEventListener("input", () => { if (!send.disabled) err.textContent = ""; });
  return section;
}

// Brings a form that opened below the fold into view, its first field focused. Inside a dialog
// only the dialog's body scrolls (scrollIntoView would move the dialog itself too).
export function showAndFocus(section, first) {
  const box = section.closest(".dialog-body");
  if (box) {
    const top = section.getBoundingClientRect().top - box.getBoundingClientRect().top + box.scrollTop - 8;
    box.scrollTo({ top: Math.max(0, top) });
  } else {
    section.scrollIntoView({ block: "nearest" });
  }
  if (first) first.focus({ preventScroll: true });
}

// Publishes a card of the library. A card not yet published goes with its picture and local
// references re-encoded here; a published one only takes the edits and the price (the service
// keeps its picture). images: further picture data URLs to show (a work's chosen images).
export async function publishCard(item, fields, { images = [], encoded = "", progress = () => {} } = {}) {
  const body = { title: fields.title, prompt: fields.prompt, notes: fields.notes, price: fields.price,
    tags: fields.tags, sourceUrl: fields.sourceUrl };
  if (!item.publishedId) {
    progress("正在压缩图片…");
    const picture = encoded || (item.imagePath ? await webpOfPath(item.imagePath) : "");
    if (picture) body.encoded = picture;
    const refs = await encodeRefs(item.refSpecs);
    if (Object.keys(refs).length) body.refEncoded = refs;
    if (images.length) body.images = images;
  }
  progress(item.publishedId ? "更新中…" : "发布中…");
  const r = await api("POST", `/api/inspirations/${encodeURIComponent(item.id)}/publish`, body);
  if (!item.publishedId && !(r && r.id)) throw new Error("社区没有收下这张灵感卡（未返回编号），请稍后重试");
  return r;
}

// Pushes the local text of published cards (all of them without ids) and says how it went.
export async function syncPublished(ids) {
  const r = await api("POST", "/api/inspirations/sync-published", ids ? { ids } : {});
  if (!r.total) { toast("没有已发布到社区的灵感"); return r; }
  if (!r.failed) { toast(`已同步 ${r.synced} 条到社区`); return r; }
  const first = (r.errors || [])[0];
  toast(`同步 ${r.total} 条，失败 ${r.failed} 条${first && first.error ? "：" + first.error : ""}`, "error");
  return r;
}

// The published state of a card: its price, a link to the community copy and the sync.
export function publishedState(item, { onEdit, onSynced, prefix = "ip" } = {}) {
  ensurePublishStyle();
  const url = item.publishedUrl || "";
  const sync = el("button", { type: "button", class: "btn btn-small", id: `${prefix}-sync` }, "同步到社区");
  sync.addEventListener("click", async () => {
    sync.disabled = true;
    sync.setAttribute("aria-busy", "true");
    try { const r = await syncPublished([item.id]); if (onSynced) onSynced(r); }
    catch (e) { toast(e.message, "error"); }
    finally { sync.disabled = false; sync.removeAttribute("aria-busy"); }
  });
  return el("div", { class: "ip-state", id: `${prefix}-published`, "data-published-id": item.publishedId },
    el("span", { class: "ip-badge" }, "已发布到社区灵感库"),
    Number(item.publishedPrice) > 0 ? el("span", { class: "muted small" }, `${item.publishedPrice} 积分解锁`) : null,
    url ? el("button", { type: "button", class: "btn btn-small", id: `${prefix}-view`, onclick: () => openURL(url) }, "查看") : null,
    onEdit ? el("button", { type: "button", class: "btn btn-small", id: `${prefix}-edit`, onclick: () => onEdit() }, "修改发布信息") : null,
    sync);
}
