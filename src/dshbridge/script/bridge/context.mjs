// A plugin's context: services looked up by name (the core ones, the "velmora" host service and
// what plugins provide), inject that waits for services, plugin(), effect(), a logger, and route
// registration owned by the plugin.
import { hostCall, currentDefaultModel, textModelEntries, llmStream, hostService } from "./host-api.mjs";
import { registerFetch, registerWeb } from "./routes.mjs";
import { log, errorText, safeInspect } from "./log.mjs";

const services = new Map(); // service name -> value
let waiters = []; // pending inject calls: { owner, names, cb, ctx, lookup, called }

// Forgets the inject calls of a plugin that goes.
export function dropWaitersOf(owner) {
  waiters = waiters.filter((w) => w.owner !== owner);
}

export const core = {
  connection: {
    admit: () => true, // the workbench checked the request's token before forwarding it
    requestRejection: () => {},
    fetch: { register: (route) => registerFetch("", route) },
  },
  webServer: { register: (route) => registerWeb("", route) },
  agentDefaultModel: {
    currentSelection: () => ({ provider: "velmora", model: currentDefaultModel() }),
  },
  llm: {
    async listModels() {
      return textModelEntries(await hostCall("GET", "/api/host/models", { query: { purpose: "text" } }));
    },
    prepareCall(options = {}, signal) {
      const opts = options || {};
      const model = !opts.model || opts.model === "default" ? currentDefaultModel() : opts.model;
      return {
        config: { provider: opts.provider || "velmora", model, maxTokens: opts.maxTokens },
        stream: (callOptions) => llmStream(model, callOptions || {}, signal),
      };
    },
  },
  directoryPicker: {
    capability() {
      return {
        kind: "native",
        async pick(signal) {
          const ans = await hostCall("POST", "/api/host/pick-directory", { body: {}, signal });
          return (ans && ans.path) || undefined;
        },
      };
    },
  },
};
for (const [name, value] of Object.entries(core)) services.set(name, value);

function namesOf(names) {
  if (Array.isArray(names)) return names.map(String);
  if (names && typeof names === "object") return Object.keys(names);
  if (typeof names === "string") return [names];
  return [];
}

function wakeWaiters() {
  for (let i = waiters.length - 1; i >= 0; i--) {
    const w = waiters[i];
    if (w.called) {
      waiters.splice(i, 1);
      continue;
    }
    if (!w.names.every((n) => w.lookup(n) !== undefined)) continue;
    w.called = true;
    waiters.splice(i, 1);
    try {
      const r = w.cb(w.ctx);
      if (r && typeof r.then === "function") {
        r.catch((e) => log("[dsh-bridge] inject callback error:", errorText(e)));
      }
    } catch (e) {
      log("[dsh-bridge] inject callback error:", errorText(e));
    }
  }
}

export function makeContext(record) {
  const id = record.id;
  const own = {
    connection: {
      admit: core.connection.admit,
      requestRejection: core.connection.requestRejection,
      fetch: {
        register(route) {
          const dispose = registerFetch(id, route);
          record.disposers.push(dispose);
          return dispose;
        },
      },
    },
    webServer: {
      register(route) {
        const dispose = registerWeb(id, route);
        record.disposers.push(dispose);
        return dispose;
      },
    },
  };
  const velmora = hostService(record);
  const get = (name) => {
    if (name === "connection") return own.connection;
    if (name === "webServer") return own.webServer;
    if (name === "velmora") return velmora;
    return services.get(name);
  };
  let ctx;
  const members = {
    name: id,
    get,
    reflect: {
      get,
      provide(name, value) {
        services.set(name, value);
        record.disposers.push(() => {
          if (services.get(name) === value) services.delete(name);
        });
        wakeWaiters();
      },
    },
    logger(tag) {
      const prefix = `[dsh:${tag || id}]`;
      const line = (word) => (...args) => log(word ? `${prefix} ${word}` : prefix, ...args.map((a) => (typeof a === "string" ? a : safeInspect(a))));
      return { info: line(""), log: line(""), warn: line("WARN"), error: line("ERROR"), debug: line("DEBUG") };
    },
    effect(fn) {
      const r = fn(ctx);
      if (typeof r === "function") {
        record.disposers.push(r);
        return r;
      }
      if (r && typeof r.then === "function") {
        r.then(
          (d) => {
            if (typeof d === "function") record.disposers.push(d);
          },
          (e) => log("[dsh-bridge] effect error:", errorText(e)),
        );
      }
      return () => {};
    },
    on() {
      return () => {};
    },
    plugin(target, config = {}) {
      if (!target) return undefined;
      if (typeof target === "function") {
        const proto = target.prototype;
        const isClass = /^class[\s{]/.test(Function.prototype.toString.call(target));
        if (isClass || (proto && Object.getOwnPropertyNames(proto).length > 1)) return new target(ctx, config);
        return target(ctx, config);
      }
      if (typeof target.apply === "function") return target.apply(ctx, config);
      return undefined;
    },
    inject(names, cb) {
      const list = namesOf(names);
      if (list.every((n) => get(n) !== undefined)) {
        cb(ctx);
        return;
      }
      waiters.push({ owner: id, names: list, cb, ctx, lookup: get, called: false });
    },
  };
  ctx = new Proxy(members, {
    get(target, prop) {
      if (Object.prototype.hasOwnProperty.call(target, prop)) return target[prop];
      if (typeof prop === "string") return get(prop);
      return undefined;
    },
  });
  return ctx;
}
