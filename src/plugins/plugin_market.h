// The plugin market: the configured sources (settings `pluginMarkets`, the official source when
// the list is empty), their indexes through a five-minute response cache, the merged market list
// with each entry's install and update state, adding and removing sources, installing a market
// version, and the icon proxy. Also the install of one free-form source text (the plugin install
// route and the chat agent's install tool use the same call).
//
// The chat agent calls List and Install in process:
//
//     auto list = market.List(ctx, {.refresh = false});           // {"plugins": [...], ...}
//     auto done = market.Install(ctx, {.name = "demo", .enable = true});
//
// Every call that changes the plugins folder drops the cached update snapshot (updates.h).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "netutil/http.h"
#include "plugins/community.h"
#include "plugins/installers.h"
#include "plugins/market_index.h"
#include "settings/settings.h"

namespace velmora::plugins {

// Calls into the server and other subsystems; set by the process entry. Empty cache functions
// use a cache of the market's own; empty DSH functions mean there is no DSH manager.
struct MarketEnv {
  std::function<std::optional<std::string>(const std::string& key, base::Duration maxAge)> cacheGet;
  std::function<void(const std::string& key, std::string data)> cacheSet;
  std::function<void(const std::string& key)> cacheDrop;
  std::function<void()> stopDSH;
  std::function<base::Status(const base::Context&)> syncDSH;
  std::function<void(const std::string& owner)> unregisterGalleries;
  // The address rule of icon fetches. Icons are shown, never installed: unlike code from a local
  // registry they are refused on this machine and on private networks (tests inject a resolver).
  netutil::GuardOptions iconGuard;
};

inline constexpr const char* kUpdateSnapshotKey = "plugin-updates:snapshot";

// Same-plugin and update rules shared by the market list and the update checks.
// "@Scope/My_pkg.x" -> "scope-my-pkg-x".
std::string NormalizePkgID(std::string_view name);
bool MatchMarketName(const std::string& name, const Community& installed);
// (update available, "version" or "new_commits").
std::pair<bool, std::string> MarketPluginHasUpdate(bool installed, const Community& p, const MarketVersion& latest);
// The install record of a plugin as a record (empty type when none).
InstallMeta InstallOf(const Community& c);

struct MarketCandidate {
  std::string mirror, url;
};
std::vector<MarketCandidate> PluginMarketCandidateURLs(const settings::MarketSource& src, const std::string& preferred);

struct MarketListOptions {
  bool refresh = false;
  std::string mirror;
};
struct MarketInstallRequest {
  std::string sourceId, name, version;
  bool enable = false;
};
const base::FieldTable<MarketInstallRequest>& JsonTable(const MarketInstallRequest*);

struct MarketIcon {
  std::string contentType, body;
};

class Market {
 public:
  Market(std::string pluginsDir, InstallSources sources, MarketEnv env = {});

  const Installer& Installers() const { return installer_; }
  const InstallSources& Sources() const { return installer_.Sources(); }
  const std::string& Dir() const { return installer_.Dir(); }
  const MarketEnv& Env() const { return env_; }
  MarketEnv& MutableEnv() { return env_; }

  // {defaultMirror, sources, categories, labels, plugins, errors}; never fails.
  base::Json List(const base::Context& ctx, const MarketListOptions& opt) const;
  // {sources} after the change.
  base::Result<base::Json> AddSource(const base::Context& ctx, const std::string& url, const std::string& name) const;
  base::Result<base::Json> RemoveSource(const std::string& id) const;
  // {plugin}: installs (or reinstalls) a market version; an empty sourceId is the first source.
  base::Result<base::Json> Install(const base::Context& ctx, const MarketInstallRequest& req) const;
  // The plugin install route: one source text, optionally switched on.
  base::Result<Community> InstallText(const base::Context& ctx, const std::string& source, bool enable) const;
  // The icon at url, cached for 30 minutes; nullopt answers 404. The address must look like a
  // market address (https, or http on loopback) and then pass the icon guard like any other.
  std::optional<MarketIcon> Icon(const base::Context& ctx, const std::string& url) const;

  // The configured sources, or the official one alone.
  static std::vector<settings::MarketSource> ConfiguredSources(const settings::Settings& s);
  // One source's index through the cache: (mirror, url, index).
  struct Fetched {
    std::string mirror, url;
    MarketIndex index;
  };
  base::Result<Fetched> FetchCachedMirror(const base::Context& ctx, const std::string& preferred, bool refresh,
                                          const settings::MarketSource& src) const;
  base::Result<MarketIndex> FetchCached(const base::Context& ctx, bool refresh, const settings::MarketSource& src) const;

  // Cache access (the server's response cache when wired, else the market's own).
  std::optional<std::string> CacheGet(const std::string& key, base::Duration maxAge) const;
  void CacheSet(const std::string& key, std::string data) const;
  void CacheDrop(const std::string& key) const;
  void InvalidateUpdateSnapshot() const { CacheDrop(kUpdateSnapshotKey); }

  // Sets the enabled flag of a plugin (synchronising the DSH sidecar for DSH plugins); the
  // record is marked. Fails with "插件已安装，但启用失败：…" when the sidecar refused it. A DSH
  // plugin whose code the user has not confirmed (trust.h) stays off, marked needsConfirmation.
  base::Status Enable(const base::Context& ctx, Community& c) const;

 private:
  Installer installer_;
  MarketEnv env_;
  netutil::GuardedClient iconClient_;
  struct Entry {
    std::string data;
    base::Clock::time_point at;
  };
  mutable std::mutex mu_;
  mutable std::map<std::string, Entry> cache_;
};

}  // namespace velmora::plugins
