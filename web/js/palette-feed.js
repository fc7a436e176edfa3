// What the rest of the front end hands the command palette: the views it opens, the commands of
// the article editor's plugins, and word that the own resources changed. The palette reads this
// and imports none of the views, so that no view and the palette import each other.
const feed = { views: [], commands: [], available: null, resources: 0 };

// views: [{id, label}] of the "open" commands (the view table's, given by the shell).
export function feedPaletteViews(views) { feed.views = Array.isArray(views) ? views : []; }
export function paletteViews() { return feed.views; }

export function registerObsidianCommands(cmds, available = null) {
  feed.commands = Array.isArray(cmds) ? cmds : [];
  feed.available = feed.commands.length ? available : null;
}
export function obsidianCommands() { return { commands: feed.commands, available: feed.available }; }

// An own style or layout was saved: the palette's search answers are out of date.
export function invalidatePaletteResources() { feed.resources++; }
export function resourcesVersion() { return feed.resources; }
