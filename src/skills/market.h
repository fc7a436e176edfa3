// The skill market: index format 1 on public code hosts, read through a 300-second cache, merged
// into one catalogue with each entry's install state, and installs of its entries. An official
// source that cannot be read shows a built-in list of six official skills instead.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json_codec.h"
#include "market/market.h"
#include "settings/settings.h"
#include "skills/format.h"

namespace velmora::skills {

class Manager;

struct MarketPricing {
  std::string model;
  int64_t credits = 0;
  int64_t priceCents = 0;
};
struct MarketDelivery {
  std::string auth;
};
struct MarketSkillSource {
  std::string type;
  std::string url;
  std::map<std::string, std::string> mirrors;
};
struct MarketSkill {
  std::string id, version, name, nameEn, badge, description, author, license, homepage;
  std::vector<std::string> categories, labels, tags;
  std::optional<MarketPricing> pricing;
  std::optional<MarketDelivery> delivery;
  MarketSkillSource source;
};
struct MarketIndex {
  market::Envelope envelope;
  std::vector<MarketSkill> skills;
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
struct MarketSkillStatus {
  std::string id, version, installedVersion;
  bool hasUpdate = false;
  std::string name, nameEn, badge, description, author, license, homepage;
  std::vector<std::string> categories, labels, tags;
  std::optional<MarketPricing> pricing;
  std::optional<MarketDelivery> delivery;
  MarketSkillSource source;
  std::string marketId, marketName, marketUrl;
  bool installed = false, enabled = false, builtin = false;
};
struct MarketCatalogResult {
  std::string defaultMirror;
  std::vector<MarketSourceStatus> sources;
  std::vector<MarketCategory> categories;
  std::vector<MarketSkillStatus> skills;
};

const base::FieldTable<MarketPricing>& JsonTable(const MarketPricing*);
const base::FieldTable<MarketDelivery>& JsonTable(const MarketDelivery*);
const base::FieldTable<MarketSkillSource>& JsonTable(const MarketSkillSource*);
const base::FieldTable<MarketSkill>& JsonTable(const MarketSkill*);
const base::FieldTable<MarketSourceStatus>& JsonTable(const MarketSourceStatus*);
const base::FieldTable<MarketCategory>& JsonTable(const MarketCategory*);
const base::FieldTable<MarketSkillStatus>& JsonTable(const MarketSkillStatus*);
// The four catalogue keys, written into out (an object).
void AppendCatalog(base::Json& out, const MarketCatalogResult& c);

// Reads one index (any http/https address), through the 300-second cache unless refresh.
base::Result<MarketIndex> FetchMarketIndex(const Manager& m, const base::Context& ctx, const std::string& url,
                                           bool refresh);
struct SourceRead {
  MarketIndex index;
  std::string mirror, url;
};
base::Result<SourceRead> FetchMarketIndexForSource(const Manager& m, const base::Context& ctx,
                                                   const settings::MarketSource& src, const std::string& preferred,
                                                   bool refresh);
std::vector<MarketSkill> BuiltinFallbackSkills();

// Never fails: a source that cannot be read carries its error.
MarketCatalogResult ListMarketSkills(const Manager& m, const base::Context& ctx,
                                     const std::vector<settings::MarketSource>& sources, const std::string& preferred,
                                     bool refresh);
base::Result<Skill> InstallMarketSkill(Manager& m, const base::Context& ctx, const std::string& preferred,
                                       const MarketSkillStatus& entry);

// Forgets every cached index (tests).
void ResetMarketCacheForTest();

}  // namespace velmora::skills
