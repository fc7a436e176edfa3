// The daily ranking of styles and layouts from the web service: cached 300 seconds, an older
// copy (marked stale) for up to a day when the service fails, and rearranged for each signed-in
// viewer from the ranking plan the service sends beside its default order.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "catalog/community.h"

namespace velmora::catalog {

struct ResourceRanking {
  bool OK = true;                  // "ok"
  std::string Kind;                // "kind"
  std::string Day;                 // "day", omitted when empty
  std::vector<std::string> Order;  // "order"
  base::Json Quality;              // "quality": code -> any value, omitted when empty
  bool Stale = false;              // "stale", omitted when false
  std::string Plan;                // "plan": raw JSON, omitted when empty

  base::Json ToJson() const;
  static base::Result<ResourceRanking> FromJson(std::string_view data);
};

inline constexpr std::string_view kRankingCachePrefix = "resource_ranking_v2:";
inline constexpr auto kRankingFresh = std::chrono::seconds(300);
inline constexpr auto kRankingStale = std::chrono::hours(24);
inline constexpr auto kRankingDeadline = std::chrono::seconds(4);

// "layout" when the trimmed kind is layout ignoring case, else "style".
std::string normalizeRankingKind(std::string_view kind);
// The ranking: cached copy, else the service, else the stale copy, else the empty default.
ResourceRanking resourceRankingOf(const CatalogEnv& env, const base::Context& ctx, std::string_view kind,
                                  bool refresh);
// The order for the signed-in viewer (the service's order when anything is missing).
std::vector<std::string> viewerRankingOrder(const CatalogEnv& env, const ResourceRanking& r);
// The ranking as a viewer receives it: their order, without the plan.
ResourceRanking viewerRanking(const CatalogEnv& env, const base::Context& ctx, std::string_view kind,
                              bool refresh);

}  // namespace velmora::catalog
