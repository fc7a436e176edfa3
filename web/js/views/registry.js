// The workbench's views, one row each. The side bar, the palette's "open" commands, the names
// the address and go() accept, and the page padding all come from this table.
//
// Adding a view is one row:
//   { id: "notes", label: "笔记", icon: "notes", nav: "main", padded: true, palette: true,
//     load: () => import("./notes.js") },
// where ./notes.js exports `render(root, ctx, params, isCurrent)`. render may return a function,
// and the module may export `unmount(root)`: the shell calls both when the view is left (for
// timers, observers, listeners on window). Subscriptions made with ctx.onEvent end by themselves.
// A view whose back end is not built yet has `placeholder: { subtitle, features, probe }` in
// place of `load`; its page says what it will hold and whether the probe route answers.
//
// Fields of a row:
//   id       the view's name in the address (#id) and in go(id)
//   label    side-bar text and page title; icon: the icon's name (api.js icon())
//   nav      "main" (the side bar's list), "foot" (below the list) or left out (not in the bar)
//   module   the built-in module that must be on for the side-bar entry to show
//   moduleDefault  the entry shows while this build has no module switch (the plugin list is not built)
//   padded   the page gets the standard padding (a place-holder page always has it)
//   palette  true: the palette offers "打开<label>"
//   aliases  other names that open this view: name → params added to the caller's (true: none)
//   anchors  a name prefix: "<prefix>…" opens this view scrolled to the section of that id
import { placeholderView } from "./common.js";

export const VIEWS = [
  { id: "home", label: "首页", icon: "home", nav: "main", padded: true, palette: true,
    aliases: { "": true, community: true }, load: () => import("./home.js") },
  { id: "atlas", label: "画廊", icon: "atlas", nav: "main", padded: true, palette: true,
    load: () => import("./atlas.js") },
  { id: "create", label: "生图", icon: "create", nav: "main", palette: true,
    aliases: { series: true, recipes: { recipes: "1" } }, load: () => import("./studio.js") },
  { id: "chat", label: "聊天", icon: "chat", nav: "main", palette: true,
    load: () => import("./chat.js") },
  { id: "article", label: "文章", icon: "article", nav: "main", module: "article", palette: true,
    load: () => import("./article.js") },
  { id: "canvas", label: "画布", icon: "canvas", nav: "main", module: "canvas", moduleDefault: true, padded: true,
    palette: true, load: () => import("./canvas.js") },
  { id: "works", label: "作品", icon: "works", nav: "main", padded: true, palette: true,
    load: () => import("./works.js") },
  { id: "inspirations", label: "灵感库", icon: "inspirations", nav: "main", padded: true, palette: true,
    load: () => import("./inspirations.js") },
  { id: "plugins", label: "插件", icon: "plugins", nav: "main", padded: true, palette: true,
    aliases: { "settings-plugins": true }, load: () => import("./plugins.js") },
  { id: "settings", label: "设置", icon: "settings", nav: "foot", padded: true, palette: true,
    anchors: "settings-", load: () => import("./settings.js") },
];

const byId = new Map(VIEWS.map((v) => [v.id, v]));
const byAlias = new Map();
for (const v of VIEWS) {
  for (const [name, extra] of Object.entries(v.aliases || {})) byAlias.set(name, { view: v, extra: extra === true ? {} : extra });
}

export function viewRow(id) {
  return byId.get(id) || null;
}

// The view and parameters a name opens: a view's own id, an alias, or a section name such as
// "settings-account". A section anchor that is another view's alias opens that view instead
// (the plugins have a page of their own, not a settings section).
export function resolveView(name, params) {
  const p = { ...(params || {}) };
  const id = name || "";
  const row = byId.get(id);
  if (row) {
    const moved = row.anchors && String(p.anchor || "").startsWith(row.anchors) ? byAlias.get(p.anchor) : null;
    if (moved && moved.view !== row) return [moved.view.id, { ...moved.extra }];
    return [id, p];
  }
  const alias = byAlias.get(id);
  if (alias) return [alias.view.id, { ...p, ...alias.extra }];
  const section = VIEWS.find((v) => v.anchors && id.startsWith(v.anchors));
  if (section) return [section.id, { ...p, anchor: id }];
  return [id, p];
}

// The module of a row: its own, or the place-holder page.
export async function viewModule(row) {
  if (row.load) return row.load();
  return { render: (root) => placeholderView(root, { title: row.label, iconName: row.icon, ...row.placeholder }) };
}

// The palette's commands that open a view.
export function paletteViews() {
  return VIEWS.filter((v) => v.palette).map((v) => ({ id: v.id, label: "打开" + v.label }));
}
