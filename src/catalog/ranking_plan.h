// The per-viewer arrangement of a ranking plan: bands of ranked codes interleaved by sub-group,
// with explore and fresh codes placed at spaced positions. Deterministic from the seed (day,
// kind and viewer), so a viewer sees one stable order per day.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace velmora::catalog {

struct RankingPlan {
  std::string Day;        // "day"
  int64_t Head = 0;       // "head": positions at the top that are never explore positions
  int64_t Every = 0;      // "every": spacing of explore positions after the head
  int64_t ExploreCount = 0;  // "exploreCount"
  // "bands": each band a list of [code, sub-group] pairs.
  std::vector<std::vector<std::pair<std::string, std::string>>> Bands;
  std::vector<std::string> Explore;  // "explore"
  std::vector<std::string> Fresh;    // "fresh"

  static base::Result<RankingPlan> FromJson(const base::Json& j);
};

// 32-bit FNV-1a over the parts joined by "|", finalised with MurmurHash3's fmix32.
uint32_t planHash(const std::vector<std::string>& parts);
// One band's codes, grouped by sub-group and interleaved in seeded orders.
std::vector<std::string> planInterleave(const std::vector<std::pair<std::string, std::string>>& pairs,
                                        const std::string& seed, size_t bandIndex);
std::vector<std::string> arrangeRankingPlan(const std::string& seed, const RankingPlan& plan);

}  // namespace velmora::catalog
