// The workbench's Node.js sidecar for DSH plugins. It loads the host entries of the enabled DSH
// plugins, gives each a plugin context (services looked up by name, inject, plugin, effect), serves
// the HTTP routes they register and reaches the workbench through its local API.
//
// Wire with the workbench (which starts this file with node and nothing else):
//   environment  VELMORA_BRIDGE_SECRET (required), VELMORA_HOST_URL, VELMORA_HOST_TOKEN,
//                VELMORA_BRIDGE_CHANNEL (the channel's socket file, in a folder only this user
//                can enter); read at start and taken out of the environment (bridge/env.mjs)
//   stdout       one line "READY {"port":N,"channel":PATH}" once listening on 127.0.0.1:N and on
//                the channel's socket (PATH empty when there is none)
//   stdin        kept open by the workbench; its end means shut down
//   HTTP         every request carries X-Bridge-Secret; /__bridge/sync and /__bridge/health are
//                ours, every other path goes to the plugin route table (bridge/http-port.mjs)
//   channel      the workbench's kept framed connections for plugin requests, opened on the
//                socket file as an upgrade of /__bridge/channel with the secret (bridge/channel.mjs)
//
// The modules in bridge/, each with one concern:
//   env.mjs            the values handed over at start, out of the environment
//   log.mjs            log lines and failure texts
//   host-api.mjs       calls into the local API, the llm and "velmora" services
//   routes.mjs         the plugins' route table
//   context.mjs        a plugin's context and the service table
//   plugins.mjs        loading, unloading and the sync
//   fetch-objects.mjs  the cheap Request and Response plugins get
//   answer.mjs         running a fetch route and handing its answer to a transport
//   http-port.mjs      the HTTP port
//   channel.mjs        the channel's frames and connections
// Node.js 20 or later, built-in modules only.
import { SECRET } from "./bridge/env.mjs";
import { server } from "./bridge/http-port.mjs";
import { listenChannel, closeChannels } from "./bridge/channel.mjs";
import { unloadAll } from "./bridge/plugins.mjs";

if (!SECRET) {
  process.stderr.write("[dsh-bridge] missing VELMORA_BRIDGE_SECRET\n");
  process.exit(1);
}

server.listen(0, "127.0.0.1", async () => {
  const channel = await listenChannel();
  process.stdout.write("READY " + JSON.stringify({ port: server.address().port, channel }) + "\n");
});

let stopping = false;
async function shutdown() {
  if (stopping) return;
  stopping = true;
  await unloadAll();
  server.close(() => process.exit(0));
  closeChannels();
  if (typeof server.closeIdleConnections === "function") server.closeIdleConnections();
  setTimeout(() => process.exit(0), 1500);
}

process.stdin.on("end", shutdown);
process.stdin.on("error", shutdown);
process.stdin.resume();
process.on("SIGTERM", shutdown);
process.on("SIGINT", shutdown);
