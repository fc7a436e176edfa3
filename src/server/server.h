// The one server object: it owns, for the life of the process, the managers and clients the
// handlers use, the desktop host, the embedded front end, the router, the event hub, the login
// state, the pending deep link and the response cache. Handlers are free functions taking it.
//
// Adding a route handler (see routes.cpp):
//   HandlerResult worksList(Server& s, http::ResponseWriter& w, http::Request& r) {
//     auto runs = s.DB->ListRuns(...);           // store
//     settings::Settings cur = settings::Get();  // settings (a copy)
//     auto pack = s.Pack();                      // current reference pack, may be null
//     s.Emit("works", Json{{"changed", true}});  // event to every open stream
//     return Json{{"ok", true}};
//   }
// then replace its notImplemented entry in routes.cpp with h(s, worksList).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/context.h"
#include "base/embedfs.h"
#include "jobs/jobs.h"
#include "platform/host.h"
#include "prompt/rules.h"
#include "publish/env.h"
#include "resources/resources.h"
#include "server/api.h"
#include "server/events.h"
#include "http/http.h"
#include "http/router.h"
#include "server/hooks.h"
#include "site/client.h"
#include "store/store.h"
#include "telemetry/client.h"

namespace velmora::mine {
class Manager;
}

namespace velmora::skills {
class Manager;
}

namespace velmora::autoshare {
class Manager;
}

namespace velmora::account {
class Manager;
}

namespace velmora::planning {
class Manager;
}

namespace velmora::inspirations {
class Library;
}

namespace velmora::chat {
class Manager;
}

namespace velmora::galleries {
class Manager;
}

namespace velmora::article {
class Manager;
}

namespace velmora::obsidian {
class Manager;
}

namespace velmora::plugins {
class Runtime;
class Market;
}

namespace velmora::updater {
class Updater;
}

namespace velmora::dshbridge {
class Manager;
}

namespace velmora::server {

class Server {
 public:
  // New: the API token, the folders of the Obsidian plugins and skills, the event hub and an
  // empty response cache; Host is a NopHost.
  explicit Server(std::string version);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string Version;
  std::string Token;  // 48 lower-case hex digits, fixed for the process
  std::shared_ptr<store::DB> DB;
  std::shared_ptr<site::Client> Site;
  // The address rule of fetches whose address comes from outside (article pages, market icons,
  // history pictures); the default refuses this machine and private networks. Set before the
  // managers are made (test builds admit their loopback fakes here).
  netutil::GuardOptions OutsideGuard;
  // The managers of the subsystems, each of its own type; null while not created.
  std::shared_ptr<jobs::Manager> Jobs;
  std::shared_ptr<telemetry::Client> Telemetry;
  std::shared_ptr<mine::Manager> Mine;
  std::shared_ptr<skills::Manager> Skills;
  std::once_flag skillsOnce;  // skillsManager() makes Skills once when entry.cpp did not
  std::shared_ptr<account::Manager> Account;
  std::shared_ptr<planning::Manager> Planning;
  std::shared_ptr<chat::Manager> Chat;
  std::shared_ptr<inspirations::Library> Inspirations;
  std::shared_ptr<galleries::Manager> Galleries;  // the gallery registry and lookups
  std::shared_ptr<article::Manager> Article;      // article plan, AI edit, import and export
  std::shared_ptr<autoshare::Manager> AutoShare;
  // The inspiration library seen as JSON records, for publishing cards (set with the library).
  publish::InspirationStore InspirationRecords;
  std::shared_ptr<plugins::Runtime> Plugins;  // made by RegisterBuiltins (h_plugins.h)
  std::shared_ptr<plugins::Market> PluginMarket;  // installs, market and updates (h_plugin_install.h)
  std::once_flag pluginMarketOnce;                // pluginMarket() makes it once when entry.cpp did not
  std::shared_ptr<obsidian::Manager> Obsidian;  // the writing-plugin store (h_obsidian.h)
  std::shared_ptr<updater::Updater> Updater;  // the self-updater (h_update.h)
  std::shared_ptr<dshbridge::Manager> DSH;    // the DSH sidecar (h_dsh.h)
  // Calls into subsystems wired in by cmd/velmora (defaults do nothing).
  Hooks hooks;
  const base::EmbeddedFS* Web = nullptr;  // the embedded front end; null: none
  std::string PackDir;
  std::string Bundled;

  // The desktop host (never null). Replaced at most once, before or right after Listen.
  std::shared_ptr<platform::Host> host() const;
  void setHost(std::shared_ptr<platform::Host> h);

  // Sends an event through the hub.
  void Emit(const std::string& type, const Json& data);
  Hub& events() { return events_; }

  // The current reference pack with the user's own styles and layouts merged in; null when no
  // pack is current.
  // The merge is cached until the current pack changes or dropOwnPack is called.
  resources::PackPtr Pack();
  // Forgets the merged pack: every change to own styles and layouts calls it.
  void dropOwnPack();
  // The prompt rules of the current pack; the built-in rules when no pack is current.
  prompt::Rules Rules();
  // The base address set by Listen ("http://127.0.0.1:18520"); empty before.
  std::string Addr() const;
  // The path of an entry named x directly inside the data root.
  std::string DBPathHint(const std::string& x) const;

  // Binds 127.0.0.1 on port, port+1, port+2, else any free port (port <= 0: any free port at
  // once), starts serving and the background tasks, and returns the base address. The server
  // shuts down (3 seconds for running requests) when ctx ends.
  base::Result<std::string> Listen(const base::Context& ctx, int port);
  // Blocks until the shut-down started by the end of Listen's context has finished.
  void WaitShutdown();

  // The security middleware in front of the router (builds the router when needed).
  http::HandlerFunc Handler();
  // Builds a fresh router with every route and stores it.
  void routes();
  std::shared_ptr<const http::Router> router() const;

  // Response cache (no size limit; age judged when read).
  std::optional<std::string> getMarketCache(const std::string& key, base::Duration maxAge);
  // The sequence number of the entry getMarketCache would return, without copying its data.
  std::optional<uint64_t> marketCacheSeq(const std::string& key, base::Duration maxAge);
  void setMarketCache(const std::string& key, std::string data);
  // Drops every entry whose key begins with prefix.
  void dropMarketCache(std::string_view prefix);

  // How long the background loops wait before their first pass (tests shorten them).
  base::Duration resourceLoopDelay = std::chrono::seconds(5);
  base::Duration resourceLoopPeriod = std::chrono::minutes(10);

 private:
  void serveRequest(http::ResponseWriter& w, http::Request& r);
  bool admitHead(http::ResponseWriter& w, http::Request& r);
  bool guard(http::ResponseWriter& w, http::Request& r, bool dispatch);
  void resourceLoop(base::Context ctx);
  void resourcePass(const base::Context& ctx, bool first);

  mutable std::mutex mu_;  // guards addr_
  // Read by every request (readers do not wait for each other), replaced rarely.
  mutable std::shared_mutex swapMu_;  // guards host_, mux_
  std::shared_ptr<platform::Host> host_;
  std::shared_ptr<const http::Router> mux_;
  std::string addr_;
  Hub events_;
  std::mutex packMu_;  // guards the merged pack cache below
  resources::PackPtr packBase_, packMerged_;
  uint64_t ownGen_ = 0;  // bumped by dropOwnPack
  std::mutex cacheMu_;
  std::map<std::string, CachedEntry> cache_;
  std::unique_ptr<http::Server> http_;
  std::mutex shutdownMu_;
  std::condition_variable shutdownCv_;
  bool shutdownDone_ = false;
  int tasksRunning_ = 0;  // the serving and resource tasks
  bool listening_ = false;
};

// Request security (localguard.cpp).
bool authorized(const Server& s, const http::Request& r);
// authorized, and a state-changing method carries the token in the X-Velmora-Token header.
bool authorizedChange(const Server& s, const http::Request& r);
bool authorizedClip(const Server& s, const http::Request& r);
bool isLocalHostName(std::string_view host);
bool isLocalHostHeader(std::string_view host);
// self: the server's own address (Addr(), "http://127.0.0.1:18520"); empty before it listens,
// when only the window shell's pages are local.
bool isLocalOrigin(std::string_view origin, std::string_view self);
bool isClipOrigin(std::string_view origin, std::string_view self);

// The user's own styles and layouts from the store (documents of kind style and layout).
std::pair<std::vector<resources::Style>, std::vector<resources::Layout>> customResources(Server& s);

}  // namespace velmora::server
