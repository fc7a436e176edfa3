// The DSH bridge: one Node.js child process (the sidecar) runs the host entries of every enabled
// DSH plugin, serves the HTTP routes they register and reaches the workbench through its local
// API. The manager owns that process: it finds Node.js, writes the sidecar script and starts it
// with a fresh secret, reads the handshake, posts the wanted plugins, remembers the routes the
// sidecar reported and stops it again.
//
//   auto m = std::make_shared<dshbridge::Manager>(opts);   // at start, once
//   m->SetHostEndpoint("http://127.0.0.1:18520", token);   // once the server listens
//   VTRY(m->Sync(ctx, registry.List(settings.plugins)));    // after every plugin change
//   if (m->MatchRoute(path)) m->ServeHTTP(w, r);            // per request
//   m->Stop();                                              // at shut-down
//
// The manager never restarts a sidecar that ended on its own: the next Sync starts a new one.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_codec.h"
#include "dshbridge/node.h"
#include "dshbridge/script.h"
#include "plugins/community.h"
#include "http/http.h"

namespace velmora::dshbridge {

using base::Json;

// The load state of one plugin in the sidecar.
struct PluginStatus {
  std::string id;
  bool loaded = false;
  std::string error;
};
const base::FieldTable<PluginStatus>& JsonTable(const PluginStatus*);

// What the status routes answer. The lists are never null.
struct Status {
  std::string nodePath, nodeVersion;
  bool running = false;
  std::string error;
  std::vector<PluginStatus> plugins;
  std::vector<std::string> exactRoutes, prefixRoutes;
};
const base::FieldTable<Status>& JsonTable(const Status*);
// Status as JSON, with empty lists written as [].
Json StatusJSON(const Status& s);

// One plugin as the sidecar is asked to run it.
struct SyncPluginPayload {
  std::string id, name, dir, hostEntry, pluginId;
  Json config;  // object or null
};
const base::FieldTable<SyncPluginPayload>& JsonTable(const SyncPluginPayload*);

// The plugins to hand to the sidecar, in list order: enabled and confirmed by the user
// (plugins::Registry::List sets both), of kind "dsh", read without error,
// with a DSH part whose verdict is not "unsupported". One without a host entry is sent too.
std::vector<SyncPluginPayload> WantedPlugins(const std::vector<plugins::Community>& list);

// Paths that stay the workbench's whatever a plugin registers: equal to an entry without its
// trailing "/", or beginning with the entry as written (no segment boundary).
bool IsProtectedHostPath(std::string_view path);

// Where to forward a plugin request: the sidecar's address and the header it must carry.
struct Upstream {
  std::string baseURL;  // "http://127.0.0.1:<port>"
  std::string secret;   // sent as X-Bridge-Secret
  std::string channelSocket;  // the channel's socket file (in a folder of mode 0700), or empty
  pid_t pid = 0;              // the sidecar's process, the only peer the channel accepts
};
inline constexpr char kBridgeSecretHeader[] = "X-Bridge-Secret";

struct ManagerOptions {
  std::string runtimeDir;   // where the script is written (created when missing)
  std::string script;       // the sidecar script, written as dsh-bridge.mjs
  // The modules it imports, written beside it (paths relative to runtimeDir): the carried ones.
  std::vector<std::pair<std::string, std::string>> modules = SidecarModules();
  std::string workDir;      // working folder of the sidecar; empty: ours
  // Node.js to use; unset: DetectNode() at creation and again at a start that has none.
  std::optional<NodeInfo> node;
  std::chrono::milliseconds startTimeout{10000};  // for the handshake
  std::chrono::milliseconds stopWait{1500};       // after stdin closed, before the kill
  std::chrono::milliseconds syncTimeout{25000};
};

class Manager {
 public:
  explicit Manager(ManagerOptions opts);
  ~Manager();  // stops the sidecar
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The local API's base address (trailing "/" removed) and token given to the next sidecar; a
  // running one keeps those it was started with.
  void SetHostEndpoint(std::string_view hostURL, std::string_view hostToken);

  // Makes the sidecar run exactly the wanted plugins of list: none stops it; otherwise it is
  // started when needed and sent the list. Start errors, unreachable sidecars and non-200 answers
  // are kept as the status's error (a successful sync clears it).
  base::Status Sync(const base::Context& ctx, const std::vector<plugins::Community>& list);

  // A snapshot; the lists are copies.
  dshbridge::Status CurrentStatus() const;

  // Whether path belongs to a route a plugin registered (never a protected path, and nothing
  // while no sidecar has answered its handshake).
  bool MatchRoute(std::string_view path) const;

  // The running sidecar to forward to; nullopt while none runs.
  std::optional<Upstream> Target() const;

  // Forwards one request to the sidecar over its channel (HTTP for routes that take raw
  // requests) and writes the answer; 503 while none runs, 502 when it cannot be reached.
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) const;

  // Closes the sidecar's input (its signal to shut down), waits up to stopWait, then kills it.
  void Stop();

  struct State;  // shared with the tasks of a started process

 private:
  std::shared_ptr<State> st_;
};

}  // namespace velmora::dshbridge
