#include "server/server.h"

#include <sys/stat.h>

#include "appdir/appdir.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/task.h"
#include "mine/loop.h"
#include "secrets/secrets.h"
#include "dshbridge/manager.h"
#include "server/catalog_env.h"
#include "server/h_dsh.h"
#include "settings/settings.h"

namespace velmora::server {

Server::Server(std::string version) : Version(std::move(version)) {
  Token = base::RandomHex(24);
  ::mkdir(appdir::ObsidianPlugins().c_str(), 0755);
  ::mkdir(appdir::Skills().c_str(), 0755);
  host_ = std::make_shared<platform::NopHost>();
}

Server::~Server() = default;

std::shared_ptr<platform::Host> Server::host() const {
  std::shared_lock<std::shared_mutex> l(swapMu_);
  return host_;
}

void Server::setHost(std::shared_ptr<platform::Host> h) {
  auto next = h ? std::move(h) : std::make_shared<platform::NopHost>();
  std::unique_lock<std::shared_mutex> l(swapMu_);
  host_.swap(next);
}

void Server::Emit(const std::string& type, const Json& data) { events_.send(type, data); }

resources::PackPtr Server::Pack() {
  resources::PackPtr cur = resources::Current();
  if (!cur) return nullptr;
  uint64_t gen;
  {
    std::lock_guard<std::mutex> l(packMu_);
    if (packBase_ == cur && packMerged_) return packMerged_;
    gen = ownGen_;
  }
  auto [styles, layouts] = customResources(*this);
  resources::PackPtr merged = styles.empty() && layouts.empty() ? cur : cur->WithCustom(styles, layouts);
  std::lock_guard<std::mutex> l(packMu_);
  // A change that came in while merging makes this merge stale: serve it once, keep nothing.
  if (gen == ownGen_) {
    packBase_ = cur;
    packMerged_ = merged;
  }
  return merged;
}

void Server::dropOwnPack() {
  std::lock_guard<std::mutex> l(packMu_);
  ++ownGen_;
  packBase_ = nullptr;
  packMerged_ = nullptr;
}

prompt::Rules Server::Rules() {
  resources::PackPtr cur = resources::Current();
  if (!cur) return prompt::DefaultRules();
  return prompt::RulesFrom(cur->Rules);
}

std::string Server::Addr() const {
  std::lock_guard<std::mutex> l(mu_);
  return addr_;
}

std::string Server::DBPathHint(const std::string& x) const {
  return (std::filesystem::path(appdir::Root()) / x).string();
}

std::shared_ptr<const http::Router> Server::router() const {
  std::shared_lock<std::shared_mutex> l(swapMu_);
  return mux_;
}

std::optional<std::string> Server::getMarketCache(const std::string& key, base::Duration maxAge) {
  std::lock_guard<std::mutex> l(cacheMu_);
  auto it = cache_.find(key);
  if (it == cache_.end()) return std::nullopt;
  if (std::chrono::steady_clock::now() - it->second.at >= maxAge) return std::nullopt;
  return it->second.data;
}

std::optional<uint64_t> Server::marketCacheSeq(const std::string& key, base::Duration maxAge) {
  std::lock_guard<std::mutex> l(cacheMu_);
  auto it = cache_.find(key);
  if (it == cache_.end()) return std::nullopt;
  if (std::chrono::steady_clock::now() - it->second.at >= maxAge) return std::nullopt;
  return it->second.seq;
}

void Server::setMarketCache(const std::string& key, std::string data) {
  static std::atomic<uint64_t> seq{0};
  std::lock_guard<std::mutex> l(cacheMu_);
  cache_[key] = CachedEntry{std::chrono::steady_clock::now(), std::move(data), ++seq};
}

void Server::dropMarketCache(std::string_view prefix) {
  std::lock_guard<std::mutex> l(cacheMu_);
  for (auto it = cache_.begin(); it != cache_.end();) {
    if (std::string_view(it->first).substr(0, prefix.size()) == prefix) {
      it = cache_.erase(it);
    } else {
      ++it;
    }
  }
}

base::Result<std::string> Server::Listen(const base::Context& ctx, int port) {
  routes();
  http::Server::Options opt;
  // Each route takes the body it needs (the route table says which take more than the default).
  opt.body_limit = [this](std::string_view method, std::string_view path) {
    // The sidecar's routes take what a plugin's page sends; the sidecar judges it.
    http::Request r;
    r.SetTarget(path);
    if (dshClaims(*this, r)) return http::BodyLimit{http::kMaxBodyBytes, false};
    auto mux = router();
    return mux ? mux->Limit(method, path) : http::BodyLimit{};
  };
  // Who may send a body is known from the head: a refused sender's body is never read.
  opt.admit = [this](http::Request& r, http::ResponseWriter& w) { return admitHead(w, r); };
  auto srv = std::make_unique<http::Server>(
      [this](http::ResponseWriter& w, http::Request& r) { serveRequest(w, r); }, opt);
  int bound = -1;
  if (port > 0) {
    for (int p = port; p <= port + 2 && bound < 0; ++p) bound = srv->Bind("127.0.0.1", p);
  }
  if (bound < 0) bound = srv->Bind("127.0.0.1", 0);
  if (bound <= 0) return base::Fail(base::Errorf("listen tcp 127.0.0.1:0: bind failed"));
  std::string addr = "http://127.0.0.1:" + std::to_string(bound);
  {
    std::lock_guard<std::mutex> l(mu_);
    addr_ = addr;
    listening_ = true;
  }
  http_ = std::move(srv);
  http::Server* hs = http_.get();
  if (DSH) {
    DSH->SetHostEndpoint(addr, Token);
    // The task keeps the manager and runtime it started with: it may still run when this
    // server's members change or the server is gone.
    if (Plugins) base::Go([dsh = DSH, rt = Plugins, ctx] { (void)SyncDSHWith(dsh, rt, ctx); }, "dsh-sync");
  }

  // Shut-down watcher: auto-share and the sidecar stop, then the server with 3 seconds of grace.
  base::Go(
      [this, ctx, hs] {
        ctx.Wait();
        hooks.StopAutoShare();
        if (DSH) DSH->Stop();
        hs->Shutdown(std::chrono::seconds(3));
        // Under the lock: once WaitShutdown sees the flag the server may be gone.
        std::lock_guard<std::mutex> l(shutdownMu_);
        shutdownDone_ = true;
        shutdownCv_.notify_all();
      },
      "server-shutdown");
  // The serving and resource tasks use the server until they end: WaitShutdown waits for them.
  {
    std::lock_guard<std::mutex> l(shutdownMu_);
    tasksRunning_ += 2;
  }
  auto ended = [this] {
    std::lock_guard<std::mutex> l(shutdownMu_);
    --tasksRunning_;
    shutdownCv_.notify_all();
  };
  base::Go(
      [hs, ended] {
        hs->Serve();
        ended();
      },
      "server-serve");
  base::Go(
      [this, ctx, ended] {
        resourceLoop(ctx);
        ended();
      },
      "resource-sync");
  return addr;
}

void Server::WaitShutdown() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!listening_) return;
  }
  std::unique_lock<std::mutex> l(shutdownMu_);
  shutdownCv_.wait(l, [&] { return shutdownDone_ && tasksRunning_ == 0; });
}

namespace {

// What the resource task calls: the catalogue refresh here, the sync and the scan through hooks.
mine::LoopEnv resourceLoopEnv(Server& s) {
  Server* sp = &s;  // the server outlives its loop
  mine::LoopEnv env;
  env.delay = s.resourceLoopDelay;
  env.period = s.resourceLoopPeriod;
  env.ready = [sp] { return sp->Site != nullptr; };
  env.autoSync = [] { return settings::Get().autoSyncResources; };
  env.signedIn = [] { return secrets::Get("site-token").has_value(); };
  env.refreshCatalog = [sp](const base::Context& ctx) {
    catalog::CommunitySnapshot cat = communitySnapshot(*sp, ctx, true);
    return Json{{"styles", cat.Styles.size()}, {"layouts", cat.Layouts.size()}, {"hidden", cat.HiddenIDs.size()}};
  };
  env.sync = [sp](const base::Context& ctx) { return sp->hooks.SyncResources(ctx); };
  env.firstScan = [sp] { sp->hooks.ScanEnabledAutoShareCategories(); };
  env.emit = [sp](const std::string& type, const Json& data) { sp->Emit(type, data); };
  return env;
}

}  // namespace

void Server::resourceLoop(base::Context ctx) { mine::RunResourceLoop(ctx, resourceLoopEnv(*this)); }

void Server::resourcePass(const base::Context& ctx, bool first) { mine::ResourcePass(ctx, resourceLoopEnv(*this), first); }

}  // namespace velmora::server
