// Pieces shared by the views: page heads, notices, the place-holder view of a subsystem whose
// back end is not part of this build yet, and the parts every market section is made of.
import { api, el, icon, isNotImplemented, openDialog, toast, splitDetail } from "../api.js";

export function pageHead(title, subtitle, ...actions) {
  return el("header", { class: "page-head" },
    el("div", null, el("h1", { class: "view-title" }, title), subtitle ? el("p", { class: "muted" }, subtitle) : null),
    actions.length ? el("div", { class: "page-actions" }, ...actions) : null);
}

// A text with a technical cause after DETAIL_SEP shows the cause in a fold.
export function notice(text, kind = "info") {
  const [words, cause] = typeof text === "string" ? splitDetail(text) : [text, ""];
  return el("div", { class: `notice notice-${kind}`, role: kind === "error" ? "alert" : "note" }, words,
    cause ? el("details", { class: "err-detail" }, el("summary", null, "详情"), el("code", null, cause)) : null);
}

// Repaints container with paint() without dropping the keyboard focus: a control inside it that
// had the focus keeps it when it was only moved, else gets it back in its new form, found by its
// id or its data-id, else by its place among the controls.
const FOCUSABLE = "a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), summary, [tabindex]:not([tabindex='-1'])";
export function keepFocus(container, paint) {
  const had = document.activeElement;
  if (!had || had === document.body || !container.contains(had)) { paint(); return; }
  const at = [...container.querySelectorAll(FOCUSABLE)].indexOf(had);
  paint();
  const now = document.activeElement;
  if (now === had || (now && now !== document.body)) return;
  if (had.isConnected) { had.focus({ preventScroll: true }); return; }
  const after = [...container.querySelectorAll(FOCUSABLE)];
  const key = had.dataset && had.dataset.id;
  const back = (had.id && after.find((n) => n.id === had.id))
    || (key && after.find((n) => n.dataset && n.dataset.id === key))
    || (at >= 0 ? after[Math.min(at, after.length - 1)] : null);
  if (back) back.focus({ preventScroll: true });
}

export const NOT_READY = "该功能的服务端尚未接入，接入后这里会自动可用。";

// An inline answer for a failed section: the plain notice for a route this build lacks,
// else the server's message.
export function failure(err, what) {
  if (isNotImplemented(err)) return notice(`${what}：${NOT_READY}`, "pending");
  // Transport failures come with a friendly message; the raw text stays one click away.
  return notice(`${what}加载失败：${err && err.message ? err.message : err}`, "error");
}

// Place-holder view: shows where the feature lives and what it will do, and asks its main route
// once so the notice says whether the back end is there.
export async function placeholderView(root, { title, subtitle, iconName, features = [], probe, chosen = {} }) {
  const status = el("div", { class: "placeholder-status" });
  const picked = ["style", "layout", "color", "tone", "theme"].filter((k) => chosen[k]);
  if (picked.length) {
    status.append(el("p", { class: "chosen" }, "已选：",
      ...picked.map((k) => el("code", { class: "chip", "data-key": k }, String(chosen[k])))));
  }
  root.append(pageHead(title, subtitle),
    el("section", { class: "card placeholder" },
      el("div", { class: "placeholder-icon" }, icon(iconName || "dot", "icon icon-xl")),
      el("div", null,
        el("h2", null, "这里将是「" + title + "」"),
        features.length ? el("ul", { class: "feature-list" }, ...features.map((f) => el("li", null, f))) : null,
        status)));
  if (!probe) { status.append(notice("此页面正在建设中。", "pending")); return; }
  try {
    await api("GET", probe);
    status.append(notice("服务端已就绪，界面正在建设中。", "pending"));
  } catch (err) {
    if (isNotImplemented(err)) status.append(notice(NOT_READY, "pending"));
    else status.append(notice(`服务暂不可用：${err.message}`, "error"));
  }
}

// The "add a market source" dialog of every market: an address and an optional name, posted to
// path; done gets the route's answer. On an error the dialog stays open and says why.
export async function addMarketSourceDialog({ title, idPrefix, path, done }) {
  const url = el("input", { class: "input", id: `${idPrefix}-url`, placeholder: "https://…/index.json" });
  const name = el("input", { class: "input", id: `${idPrefix}-name`, placeholder: "名称（可选）" });
  await openDialog({
    title,
    body: el("div", { class: "form" }, url, name),
    buttons: [{ label: "取消", value: "" }, {
      label: "添加", value: "ok", primary: true,
      onClick: async () => {
        try { done(await api("POST", path, { url: url.value, name: name.value })); return true; } catch (err) { toast(err.message, "error"); return false; }
      },
    }],
  });
}

// A button's look while its request runs: disabled, a working text and an indeterminate progress
// bar after it. Returns the function that puts the button back.
export function busyButton(btn, text) {
  const label = btn.textContent;
  const bar = el("progress", { class: "gm-progress", "aria-label": text });
  btn.disabled = true;
  btn.textContent = text;
  btn.after(bar);
  return () => { bar.remove(); btn.disabled = false; btn.textContent = label; };
}

// Fetches a market's answer from path into box (busy while it loads); paint draws it, and a
// failure shows in the box as what could not be read.
export async function loadMarketInto(box, path, paint, what) {
  box.setAttribute("aria-busy", "true");
  try {
    paint(await api("GET", path));
  } catch (err) {
    box.replaceChildren(failure(err, what));
  } finally {
    box.removeAttribute("aria-busy");
  }
}

// The sources above a market's list: each with its name, how many `unit` it offers, why it could
// not be read (and whether the built-in list stands in), and a remove button on the sources the
// user added. attr and removeAttr name the data attributes of a source and of its button;
// remove(src) runs the removal.
export function marketSourceList(sources, { unit, attr, removeAttr, remove }) {
  return el("ul", { class: "market-sources" }, ...(sources || []).map((src) => el("li", { [attr]: src.id },
    el("strong", null, src.name), el("span", { class: "muted small" }, ` ${src.count || 0} 个${unit}`),
    src.error ? el("span", { class: "muted small" }, ` · ${src.fallback ? "使用内置列表" : "读取失败"}：${src.error}`) : null,
    src.official ? null : el("button", {
      type: "button", class: "btn btn-small", [removeAttr]: src.id,
      onclick: async () => { try { await remove(src); } catch (err) { toast(err.message, "error"); } },
    }, "移除"))));
}

// One entry of a market list: an optional picture, the title and its chips, a line of details, the
// description and the entry's buttons. attrs are the entry's own attributes (its data-* name);
// error is the entry's last failed install (see rowFailures), shown on the entry.
export function marketCard({ attrs, pic = null, title, chips = [], meta, description, actions = [], error = "" }) {
  const card = el("li", { class: "market-item", ...attrs },
    pic,
    el("div", { class: "skill-main" },
      el("strong", null, title), ...chips,
      el("span", { class: "muted small" }, " " + meta),
      description ? el("p", { class: "muted small" }, description) : null),
    el("div", { class: "gm-actions" }, ...actions));
  if (error) showRowFailure(card, error);
  return card;
}

// The failed installs of a market's entries by id: each stays on its entry's row, through
// repaints of the list, until that entry is tried again.
export function rowFailures() {
  const failed = new Map();
  return {
    get: (id) => failed.get(id) || "",
    // Before a try: the entry's old failure goes.
    clear(id, row) { failed.delete(id); if (row) showRowFailure(row, ""); },
    // After one: the words name the entry (its display name) before the cause.
    fail(id, row, name, err) {
      const text = installFailureText(name, err);
      failed.set(id, text);
      if (row) showRowFailure(row, text);
      return text;
    },
  };
}

export function installFailureText(name, err) {
  const message = err && err.message ? err.message : String(err || "");
  return name && message.includes(`「${name}」`) ? message : `安装「${name}」失败：${message}`;
}

// Puts text (or nothing) as the row's failure notice, its cause in a fold.
export function showRowFailure(row, text) {
  row.querySelector(":scope > .market-error")?.remove();
  if (text) row.append(el("div", { class: "market-error" }, notice(text, "error")));
}

// A market's entries as a list with the given id, or a line saying there are none.
export function marketList(id, cards, emptyText) {
  return cards.length ? el("ul", { class: "market-list", id }, ...cards) : el("p", { class: "muted" }, emptyText);
}
