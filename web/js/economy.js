// Balance and points pill of the top bar, with its pop-over and the daily check-in.
import { api, el, money, toast } from "./api.js";
import { levelLine } from "./account.js";

function num(...vals) {
  for (const v of vals) { const n = Number(v); if (v !== undefined && v !== null && Number.isFinite(n)) return n; }
  return null;
}

export function summarizeEconomy(e) {
  const o = e && typeof e === "object" ? e : {};
  const w = o.wallet && typeof o.wallet === "object" ? o.wallet : o;
  return {
    cashCents: num(w.cashCents, w.balanceCents, w.cash_cents, w.balance_cents),
    points: num(w.points, w.pointBalance, w.point_balance),
    freeImages: num(o.freeImages, o.free_images, o.freeQuota),
    checkedIn: !!(o.checkedInToday || o.checkedIn || o.checkin_today),
  };
}

export function balancePill(balance, { refreshTopbar } = {}) {
  if (!balance || !balance.loggedIn) return el("span", { class: "pill-slot-empty" });
  const sum = summarizeEconomy(balance.economy);
  const parts = [];
  if (sum.cashCents !== null) parts.push(money(sum.cashCents));
  if (sum.points !== null) parts.push(`${sum.points} 积分`);
  const label = parts.length ? parts.join(" · ") : (balance.unavailable ? "余额暂不可用" : "账户");
  const pop = el("div", { class: "popover balance-pop", id: "balance-pop", popover: "auto", role: "dialog", "aria-label": "余额与积分" });
  const pill = el("button", { type: "button", class: "pill", popovertarget: "balance-pop", title: balance.error || "余额与积分" },
    el("span", { class: balance.offline || balance.unavailable ? "pill-dot warn" : "pill-dot ok" }), label);
  const fill = () => {
    pop.replaceChildren(...[
      el("h3", null, "余额与积分"),
      el("dl", { class: "kv" },
        el("dt", null, "现金余额"), el("dd", null, sum.cashCents !== null ? money(sum.cashCents) : "—"),
        el("dt", null, "积分"), el("dd", null, sum.points !== null ? String(sum.points) : "—"),
        el("dt", null, "免费生图"), el("dd", null, sum.freeImages !== null ? String(sum.freeImages) : "—")),
      balance.offline ? el("p", { class: "muted small" }, "网络不可用，显示的是上次同步的数据。") : null,
      el("button", { type: "button", class: "btn btn-primary", disabled: sum.checkedIn, onclick: checkin }, sum.checkedIn ? "今日已签到" : "每日签到")].filter(Boolean));
    levelLine().then((row) => { if (row && pop.isConnected && !pop.querySelector("#creator-level")) pop.querySelector("dl.kv").append(...row); });
  };
  const checkin = async (ev) => {
    ev.currentTarget.disabled = true;
    try {
      const r = await api("POST", "/api/account/checkin");
      toast(r && r.message ? r.message : "签到成功");
      if (refreshTopbar) refreshTopbar();
    } catch (err) {
      toast(err.message, "error");
      ev.currentTarget.disabled = false;
    }
  };
  pill.addEventListener("click", () => {
    fill();
    if (!pop.showPopover || document.documentElement.classList.contains("no-popover")) pop.classList.toggle("popover-open");
  });
  return el("span", { class: "pill-wrap" }, pill, pop);
}
