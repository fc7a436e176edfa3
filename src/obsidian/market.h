// The writing-plugin market: subscribed market indexes (the shared index envelope with this
// market's items under "plugins") merged into one listing with categories, optionally followed by
// the full community catalogue, and installs of a market item from its download mirrors.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "market/market.h"
#include "obsidian/store.h"
#include "settings/settings.h"

namespace velmora::obsidian {

struct MarketIndexPlugin {
  std::string id, version, name, author, license, description, repo, homepage;
  int64_t downloads = 0;
  std::vector<std::string> categories;
  bool featured = false;
  std::string featuredTag, compatLevel;
  std::map<std::string, std::string> downloadMirrors;
  std::vector<std::string> files;
  std::optional<MarketPricing> pricing;
  std::optional<MarketDelivery> delivery;
};

const base::FieldTable<MarketIndexPlugin>& JsonTable(const MarketIndexPlugin*);

struct MarketIndex {
  market::Envelope env;
  std::vector<MarketIndexPlugin> plugins;
};

struct MarketSourceStatus {
  std::string id, name, url, activeMirror, activeUrl;
  bool official = false, enabled = false;
  int64_t count = 0;
  std::string error;
  bool fallback = false;
};

struct MarketCategory {
  std::string id, name;
  int64_t count = 0;
};

struct MarketCatalogResult {
  std::string defaultMirror;
  std::vector<MarketSourceStatus> sources;
  std::vector<MarketCategory> categories;
  std::vector<CatalogItem> items;
  bool offline = false;
  std::string warning;
};
base::Json ToJson(const MarketSourceStatus& s);
base::Json ToJson(const MarketCategory& c);

// ["github","gitee"] when preferred is "github", else ["gitee","github"].
std::vector<std::string> obsidianMirrorOrder(std::string_view preferred);

// One index (cached for 5 minutes unless forced).
base::Result<MarketIndex> FetchMarketIndex(const Manager& m, const base::Context& ctx, const std::string& url, bool force);
struct SourceFetch {
  std::string mirror, url;
  MarketIndex index;
};
base::Result<SourceFetch> FetchMarketIndexForSource(const Manager& m, const base::Context& ctx,
                                                    std::string_view preferred, bool force,
                                                    const settings::MarketSource& src);
// Never fails as a whole: failing sources carry their error.
MarketCatalogResult ListMarketCatalog(const Manager& m, const base::Context& ctx,
                                      const std::vector<settings::MarketSource>& sources, std::string_view preferred,
                                      bool includeCommunity, bool force);
base::Result<InstalledPlugin> InstallFromMirrors(const Manager& m, const base::Context& ctx, const std::string& repo,
                                                 const std::map<std::string, std::string>& mirrors,
                                                 const std::vector<std::string>& files, std::string_view preferred);

}  // namespace velmora::obsidian
