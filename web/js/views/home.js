// Home: what the workbench holds, where to start, recent works and a quick idea note.
import { api, el, icon, imageURL, money, openURL, toast, isNotImplemented, partReady, debounce } from "../api.js";
import { failure, notice, NOT_READY } from "./common.js";
import { masonry } from "../masonry.js";

function stat(label, value, id) {
  return el("div", { class: "stat", id }, el("span", { class: "stat-value" }, value), el("span", { class: "stat-label" }, label));
}

function greeting() {
  const h = new Date().getHours();
  if (h < 6) return "夜深了";
  if (h < 11) return "早上好";
  if (h < 14) return "中午好";
  if (h < 18) return "下午好";
  return "晚上好";
}

function discoverCard(c, ctx) {
  const ratio = Number(c.aspectRatio) > 0 ? 1 / Number(c.aspectRatio) : 1;
  const openCard = () => {
    if ((c.kind === "work" || c.kind === "inspiration") && c.id && ctx.openRemix) return ctx.openRemix(c.id, { kind: c.kind });
    if (c.href) openURL(c.href).catch(() => window.open(c.href, "_blank", "noopener"));
  };
  const card = el("article", { class: `discover-card discover-${c.kind}`, "data-kind": c.kind, "data-id": c.id },
    c.image ? el("button", { type: "button", class: "discover-img", onclick: openCard, "aria-label": c.title },
      el("img", { src: imageURL(c.image, 360), alt: "", loading: "lazy", style: `aspect-ratio: ${Number(c.aspectRatio) > 0 ? c.aspectRatio : 1}` })) : null,
    el("div", { class: "discover-meta" },
      el("button", { type: "button", class: "link discover-title", onclick: openCard }, c.title || ""),
      c.summary && !c.image ? el("p", { class: "muted small" }, c.summary) : null,
      c.author ? el("p", { class: "muted small" }, c.author,
        c.extraWorkCount > 0 && c.moreHref ? el("button", { type: "button", class: "link small", onclick: () => openURL(c.moreHref).catch(() => {}) }, ` 等 ${c.extraWorkCount} 件作品`) : null) : null));
  card.dataset.ratio = String(ratio);
  return card;
}

function discoverSection(discover, ctx) {
  const sec = el("section", { class: "card", id: "home-discover-section", "aria-labelledby": "home-discover" },
    el("h2", { id: "home-discover" }, "社区发现"));
  const feed = discover.ok ? (discover.v || {}) : { offline: true, items: [] };
  const items = Array.isArray(feed.items) ? feed.items : [];
  if (!items.length) {
    if (feed.offline) {
      sec.append(el("p", { class: "muted" }, "暂时无法加载网站内容。"),
        el("button", { type: "button", class: "btn", onclick: async () => {
          const again = await api("GET", "/api/site/discover").then((v) => ({ ok: true, v }), (e) => ({ ok: false, e }));
          sec.replaceWith(discoverSection(again, ctx));
        } }, "重试"));
    } else {
      sec.append(el("p", { class: "muted" }, "暂无发现内容。"));
    }
    return sec;
  }
  if (feed.offline) sec.append(el("p", { class: "muted small" }, "暂时无法连接网站，正在显示本地缓存。"));
  const wall = el("div", { class: "discover-wall" });
  sec.append(wall);
  const cards = items.map((c) => discoverCard(c, ctx));
  requestAnimationFrame(() => masonry(wall, cards, { minColumn: 200 }));
  return sec;
}

export async function render(root, ctx) {
  const boot = ctx.boot || {};
  const stats = { ...(boot.stats || {}) };
  const pack = boot.pack || null;

  const [summary, works, discover, signIn, inspirations] = await Promise.all([
    api("GET", "/api/resources/summary").then((v) => ({ ok: true, v }), (e) => ({ ok: false, e })),
    api("GET", "/api/works?limit=8").then((v) => ({ ok: true, v }), (e) => ({ ok: false, e })),
    api("GET", "/api/site/discover").then((v) => ({ ok: true, v }), (e) => ({ ok: false, e })),
    partReady("/api/account"), partReady("/api/inspirations"),
  ]);

  const counts = summary.ok ? (summary.v.counts || {}) : (pack || {});
  root.append(el("header", { class: "hero" },
    el("div", null,
      el("h1", { class: "view-title" }, `${greeting()}，开始今天的创作吧`),
      el("p", { class: "muted" }, "本地优先的手绘风插画工作台：作品与设置都保存在这台电脑上。")),
    el("div", { class: "hero-actions" },
      el("button", { type: "button", class: "btn btn-primary", onclick: () => ctx.go("create") }, icon("create"), "开始生图"),
      el("button", { type: "button", class: "btn", onclick: () => ctx.go("atlas") }, icon("atlas"), "浏览画廊"))));

  if (ctx.settings && ctx.settings.onboarded === false) {
    const card = el("section", { class: "card onboarding", "aria-label": "新手引导" },
      el("h2", null, "三步上手"),
      el("ol", { class: "steps" },
        el("li", null, "在「画廊」里挑一个喜欢的画风与图型"),
        el("li", null, "在「生图」写下主题，选择模型后生成"),
        el("li", null, signIn ? "在「设置」登录官网账号，或添加自己的模型接口、连接本机的智能体工具"
          : "在「设置」添加自己的模型接口，或连接本机的智能体工具")),
      el("button", { type: "button", class: "btn", onclick: async () => {
        try {
          const r = await api("PATCH", "/api/settings", { onboarded: true });
          if (r && r.settings) ctx.settings = r.settings;
          card.remove();
        } catch (err) { toast(err.message, "error"); }
      } }, "我知道了"));
    root.append(card);
  }

  const figures = {
    runs: stat("作品", String(stats.runs ?? 0), "stat-runs"),
    images: stat("图片", String(stats.images ?? 0), "stat-images"),
    cost: stat("累计花费", money(stats.costCents ?? 0), "stat-cost"),
  };
  root.append(el("section", { class: "stats", "aria-label": "概览" },
    figures.runs, figures.images, figures.cost,
    stat("画风", String(counts.styles ?? "—"), "stat-styles"),
    stat("图型", String(counts.layouts ?? "—"), "stat-layouts"),
    stat("主题色", String(counts.colors ?? "—"), "stat-colors")));
  if (!summary.ok) root.append(failure(summary.e, "资源包"));

  // Recent works.
  const recent = el("section", { class: "card", "aria-labelledby": "home-recent" },
    el("div", { class: "card-head" }, el("h2", { id: "home-recent" }, "最近作品"),
      el("button", { type: "button", class: "btn btn-ghost", onclick: () => ctx.go("works") }, "全部作品")));
  const recentBody = el("div", { class: "recent-body" });
  recent.append(recentBody);
  const paintRecent = (answer) => {
    if (answer.ok) {
      const list = (answer.v && (answer.v.items || answer.v.works || answer.v.runs)) || [];
      if (!list.length) recentBody.replaceChildren(el("p", { class: "muted" }, "还没有作品。去「生图」画第一张吧。"));
      else {
        recentBody.replaceChildren(el("div", { class: "thumb-row" }, ...list.slice(0, 8).map((w) => {
          const img = (w.images || []).find((i) => i.status !== "failed" && (i.thumb || i.thumbPath || i.path)) || {};
          const pic = img.thumb || img.thumbPath || img.path || w.cover || "";
          // A work without a picture (failed, still running) says so instead of showing a stand-in.
          const state = { failed: "生成失败", canceled: "已取消", queued: "排队中", running: "生成中" }[w.status] || "没有图片";
          return el("button", { type: "button", class: "thumb", title: w.title || "", "data-id": w.id, onclick: () => ctx.go("works", { id: w.id }) },
            el("span", { class: "thumb-img" }, pic ? el("img", { src: imageURL(pic, 240), alt: "", loading: "lazy" })
              : el("span", { class: "thumb-state muted small", "data-status": w.status || "" }, state)),
            el("span", { class: "thumb-title" }, w.title || "未命名"));
        })));
      }
    } else {
      recentBody.replaceChildren(isNotImplemented(answer.e) ? notice(`作品库：${NOT_READY}`, "pending") : failure(answer.e, "最近作品"));
    }
  };
  paintRecent(works);

  // The figures and the recent works follow new, changed and deleted works. A failed read keeps
  // what is on screen.
  let readSeq = 0;
  const reread = debounce(async () => {
    const seq = ++readSeq;
    const [b, w] = await Promise.all([
      api("GET", "/api/boot").then((v) => ({ ok: true, v }), (e) => ({ ok: false, e })),
      api("GET", "/api/works?limit=8").then((v) => ({ ok: true, v }), (e) => ({ ok: false, e })),
    ]);
    if (seq !== readSeq || !root.isConnected) return;
    const st = b.ok && b.v && b.v.stats;
    if (st) {
      figures.runs.querySelector(".stat-value").textContent = String(st.runs ?? 0);
      figures.images.querySelector(".stat-value").textContent = String(st.images ?? 0);
      figures.cost.querySelector(".stat-value").textContent = money(st.costCents ?? 0);
    }
    if (w.ok) paintRecent(w);
  }, 250);
  ctx.onEvent((ev) => {
    if (ev && (ev.type === "works" || ev.type === "run" || ev.type === "work_updated")) reread();
  });
  // The start-up answer's figures are out of date by the time the user comes back: read afresh
  // on every visit (the view paints at once and the figures follow).
  reread();

  // Quick idea: saved as an inspiration, offered once the inspiration library is built.
  const idea = el("textarea", { id: "home-idea", rows: 3, placeholder: "记下一个灵感，稍后在灵感库里找到它", "aria-label": "灵感" });
  const save = el("button", { type: "button", class: "btn btn-primary", onclick: async () => {
    const text = idea.value.trim();
    if (!text) { idea.focus(); return; }
    save.disabled = true;
    try {
      await api("POST", "/api/inspirations", { rawText: text, prompt: text, title: Array.from(text).slice(0, 28).join(""), source: "manual" });
      idea.value = "";
      toast("已存入灵感库");
    } catch (err) {
      toast(err.message, "error");
    } finally {
      save.disabled = false;
    }
  } }, "存入灵感库");
  const note = inspirations ? el("section", { class: "card", "aria-labelledby": "home-idea-title" },
    el("h2", { id: "home-idea-title" }, "随手记"), idea, el("div", { class: "row-end" }, save)) : null;

  const grid = el("div", { class: note ? "home-grid" : "home-grid home-grid-single" }, recent, note);
  root.append(grid);

  // Community discovery: the service's wall, or one quiet line when it cannot be reached.
  root.append(discoverSection(discover, ctx));

  const dir = boot.dataDir ? el("p", { class: "muted small data-dir" }, "数据目录：", el("code", null, boot.dataDir)) : null;
  if (dir) root.append(dir);
  if (pack && pack.version) root.append(el("p", { class: "muted small" }, `资源包版本 ${pack.version}`));
  const panels = el("div", { class: "plugin-slot", "data-slot": "home" });
  if (ctx.mountSlot && ctx.mountSlot(panels, "home")) root.append(panels);
}
