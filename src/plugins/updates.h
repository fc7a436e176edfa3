// Update checks and updates of installed community plugins. Each plugin is compared with its
// origin (the market entry it matches, else its npm package or git repository; linked folders are
// "local"); the result is a snapshot kept in the response cache for 30 minutes and dropped by
// every install, removal or update. Updates install the plugin again from that origin.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_codec.h"
#include "plugins/plugin_market.h"

namespace velmora::plugins {

struct CheckItem {
  std::string id, name;
  std::string status;  // "local", "current", "update", "unknown"
  std::string reason, error, currentVersion, latestVersion, installedCommit, remoteCommit;
  std::string sourceType, marketSourceId, marketUrl, marketName;
  bool enabled = false;
};
const base::FieldTable<CheckItem>& JsonTable(const CheckItem*);

struct UpdateSnapshot {
  int64_t at = 0;
  int64_t outdatedCount = 0;
  std::vector<CheckItem> plugins;
};
const base::FieldTable<UpdateSnapshot>& JsonTable(const UpdateSnapshot*);

// One market entry with its source and latest version.
struct MarketRef {
  settings::MarketSource source;
  MarketPlugin plugin;
  MarketVersion latest;
};
struct MarketRefs {
  std::vector<MarketRef> refs;
  std::map<std::string, std::string> errors;  // source id -> error text
};
MarketRefs LoadMarketRefs(const Market& m, const base::Context& ctx, bool refresh);
const MarketRef* FindMarketRef(const MarketRefs& refs, const Community& p);

// Checks every installed plugin (at most 6 at a time) and saves the snapshot. Without refresh,
// npm and git origins are not asked (those plugins read "current").
UpdateSnapshot CheckPluginUpdates(const Market& m, const base::Context& ctx, bool refresh);
// The cached snapshot when younger than maxAge.
std::optional<UpdateSnapshot> CachedUpdateSnapshot(const Market& m, base::Duration maxAge);
// The summary route: the cached snapshot (30 minutes), else a check without refresh.
UpdateSnapshot UpdatesSummary(const Market& m, const base::Context& ctx);

// Installs p again from its origin; the returned plugin keeps p's enabled flag (a DSH plugin's
// new code stays off until the user confirms it: needsConfirmation).
base::Result<Community> UpdateInstalledPlugin(const Market& m, const base::Context& ctx, const MarketRefs& refs,
                                              const Community& p);

struct UpdateOneResult {
  Community plugin;
  UpdateSnapshot updates;
};
// POST /api/plugins/{id}/update.
base::Result<UpdateOneResult> UpdateOne(const Market& m, const base::Context& ctx, const std::string& id);

struct UpdatedItem {
  std::string id, name, version;
  bool needsConfirmation = false;  // new DSH code waits for the user's confirmation
};
struct FailedItem {
  std::string id, name, error;
};
const base::FieldTable<UpdatedItem>& JsonTable(const UpdatedItem*);
const base::FieldTable<FailedItem>& JsonTable(const FailedItem*);
struct UpdateAllResult {
  std::vector<UpdatedItem> updated;
  std::vector<FailedItem> failed;
  UpdateSnapshot updates;
};
// POST /api/plugins/update: the listed ids whatever their status, else every outdated plugin.
UpdateAllResult UpdateAll(const Market& m, const base::Context& ctx, const std::vector<std::string>& ids);

}  // namespace velmora::plugins
