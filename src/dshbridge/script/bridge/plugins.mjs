// The plugins the workbench wants run: loading a host entry with its context, unloading with its
// disposers and routes, and the sync that makes the loaded set the wanted one.
import path from "node:path";
import { pathToFileURL } from "node:url";
import { makeContext, dropWaitersOf } from "./context.mjs";
import { dropRoutesOf, routeLists } from "./routes.mjs";
import { refreshDefaultModel } from "./host-api.mjs";
import { log, errorText } from "./log.mjs";

const loaded = new Map(); // plugin id -> { id, entry, disposers, error, loadedAt }

let lastVersion = 0;

async function loadPlugin(entry) {
  const record = { id: entry.id, entry, disposers: [], error: null, loadedAt: Date.now() };
  loaded.set(entry.id, record);
  if (!entry.hostEntry) return; // a plugin with only a client entry
  try {
    const file = path.resolve(String(entry.dir || "."), String(entry.hostEntry));
    const url = pathToFileURL(file);
    // A fresh module copy for every load, so a reload runs the entry's code again.
    lastVersion = Math.max(Date.now(), lastVersion + 1);
    url.searchParams.set("v", String(lastVersion));
    const mod = await import(url.href);
    const ctx = makeContext(record);
    const config = entry.config && typeof entry.config === "object" ? entry.config : {};
    if (typeof mod.apply === "function") {
      await mod.apply(ctx, config);
    } else if (typeof mod.default === "function") {
      ctx.plugin(mod.default, config);
    } else if (mod.default && typeof mod.default === "object" && typeof mod.default.apply === "function") {
      await mod.default.apply(ctx, config);
    }
  } catch (e) {
    record.error = errorText(e);
    log("[dsh-bridge] failed to load", `${entry.id}:`, record.error);
  }
}

async function unloadPlugin(id) {
  const record = loaded.get(id);
  if (!record) return;
  loaded.delete(id);
  dropWaitersOf(id);
  for (let i = record.disposers.length - 1; i >= 0; i--) {
    try {
      await record.disposers[i]();
    } catch (e) {
      log("[dsh-bridge] dispose", id, "error:", errorText(e));
    }
  }
  // Routes go even when a disposer failed or never ran.
  dropRoutesOf(id);
}

export function summary() {
  return {
    plugins: [...loaded.values()].map((r) => ({ id: r.id, loaded: !r.error, error: r.error || "" })),
    ...routeLists(),
  };
}

async function sync(data) {
  await refreshDefaultModel();
  const wanted = data && Array.isArray(data.plugins) ? data.plugins.filter((w) => w && typeof w.id === "string" && w.id) : [];
  const ids = new Set(wanted.map((w) => w.id));
  for (const id of [...loaded.keys()]) if (!ids.has(id)) await unloadPlugin(id);
  for (const w of wanted) {
    const cur = loaded.get(w.id);
    if (cur && cur.entry.dir === w.dir && cur.entry.hostEntry === w.hostEntry && !cur.error) continue;
    if (cur) await unloadPlugin(w.id);
    await loadPlugin(w);
  }
  return summary();
}

// Syncs run one after another, so that a sync never answers with the routes of a plugin that
// another sync is still loading.
let syncChain = Promise.resolve();
export function serialSync(data) {
  const run = syncChain.then(() => sync(data));
  syncChain = run.catch(() => {});
  return run;
}

// Unloads every plugin (at shut-down).
export async function unloadAll() {
  for (const id of [...loaded.keys()]) await unloadPlugin(id);
}
