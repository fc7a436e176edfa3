// Obsidian app shim: the object that community writing plugins receive as `app` inside the
// article editor. The plugin runtime of this build does not carry the shim's back-end routes
// yet, so it reports that plainly instead of pretending to load plugins.
export const SHIM_READY = false;

export function createObsidianApp() {
  throw new Error("写作插件运行环境尚未接入");
}
