// The gallery market listing: every enabled market source's packs (an official source that cannot
// be reached shows the built-in fallback rows), then the packs installed in the galleries folder
// that no market offers, each with its install state, update flag and cache statistics, and the
// market categories counted over the listed packs.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json_codec.h"
#include "galleries/market_index.h"
#include "galleries/records.h"
#include "settings/settings.h"

namespace velmora::galleries {

struct MarketSourceStatus {
  std::string id, name, url, activeMirror, activeUrl;
  bool official = false, enabled = false;
  int64_t count = 0;
  std::string error;
  bool fallback = false;
};
const base::FieldTable<MarketSourceStatus>& JsonTable(const MarketSourceStatus*);

struct MarketPackStatus {
  std::string id, version, installedVersion;
  bool hasUpdate = false;
  std::string name, nameEn, description, badge, author, license, homepage;
  std::vector<std::string> categories, labels;
  bool multiVariant = false, localOnly = true;
  std::string promptRole;
  bool supportsRefImage = true;
  std::string sourceType, upstreamUrl, mirrorUrl;
  MarketGallerySource source;
  std::string marketId, marketName, marketUrl;
  bool installed = false, customInstall = false;
  std::string mirror;
  int64_t itemCount = 0, cachedFiles = 0, cachedBytes = 0;
};
const base::FieldTable<MarketPackStatus>& JsonTable(const MarketPackStatus*);

struct MarketPackList {
  std::string defaultMirror = "gitee";
  std::vector<MarketSourceStatus> sources;
  std::vector<Category> categories;
  std::vector<MarketPackStatus> packs;
};

// The rows shown for an official market that cannot be reached.
std::vector<MarketGallery> BuiltinFallbackGalleries();

// Never fails: a source's error goes to its status, unreadable files are skipped.
MarketPackList ListMarketPacks(const base::Context& ctx, MarketIndexReader& reader, const std::string& galleriesDir,
                               const std::vector<settings::MarketSource>& sources, std::string_view mirror, bool refresh);

// Files kept for a pack: its picture cache (cache/<id>) and its own folder (<id>).
std::pair<int64_t, int64_t> genericPackCacheStats(const std::string& galleriesDir, std::string_view id);

// A pack id a listing accepts: the gallery id pattern, and none of the built-in ids.
bool validPackID(std::string_view id);

}  // namespace velmora::galleries
