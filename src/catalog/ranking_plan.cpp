/*
 * Decodes a ranking plan and flattens it into one list of codes that depends on nothing but the
 * plan and a seed. arrangeRankingPlan forms a pool of fresh and explore codes, removes them from
 * the bands, interleaves what is left of each band, and weaves the pool back in at spaced
 * positions. planHash replaces a random generator throughout, and the literals x, i and s in its
 * input keep the orders of explore codes, codes in a group and groups apart.
 */
#include "catalog/ranking_plan.h"

#include <algorithm>
#include <functional>
#include <set>

#include "base/json_codec.h"

namespace velmora::catalog {

using base::Json;

namespace {

// Hash-ordered sort: ascending hash, ties by byte order of the code.
void sortByHash(std::vector<std::string>& codes, const std::function<uint32_t(const std::string&)>& key) {
  std::vector<std::pair<uint32_t, std::string>> keyed;
  keyed.reserve(codes.size());
  // std::move is just a cast here, so key(c) still sees the whole string; the pair takes it over
  // afterwards. Hashing once per code keeps it out of the comparisons.
  for (auto& c : codes) keyed.emplace_back(key(c), std::move(c));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second < b.second;
  });
  codes.clear();
  for (auto& k : keyed) codes.push_back(std::move(k.second));
}

}  // namespace

base::Result<RankingPlan> RankingPlan::FromJson(const Json& j) {
  RankingPlan p;
  if (j.is_null()) return p;
  if (!j.is_object()) return base::Fail(base::MismatchError("", base::JsonKind::kObject, j));
  // bands keep their own rules below.
  static const base::FieldTable<RankingPlan> table("catalog.RankingPlan", {
      base::Field("day", &RankingPlan::Day),
      base::Field("head", &RankingPlan::Head),
      base::Field("every", &RankingPlan::Every),
      base::Field("exploreCount", &RankingPlan::ExploreCount),
      base::Field("explore", &RankingPlan::Explore),
      base::Field("fresh", &RankingPlan::Fresh),
  });
  VTRY(table.Decode(j, p));
  if (auto b = j.find("bands"); b != j.end() && !b->is_null()) {
    using base::JsonKind;
    if (!b->is_array()) return base::Fail(base::MismatchError("bands", JsonKind::kList, *b));
    for (size_t bi = 0; bi < b->size(); ++bi) {
      const Json& band = (*b)[bi];
      std::string at = fmt::format("bands[{}]", bi);
      std::vector<std::pair<std::string, std::string>> pairs;
      if (!band.is_null()) {
        if (!band.is_array()) return base::Fail(base::MismatchError(at, JsonKind::kList, band));
        for (size_t pi = 0; pi < band.size(); ++pi) {
          const Json& pair = band[pi];
          // A pair is [code, sub-group]; a short pair leaves the missing strings empty, as a
          // fixed-size array would.
          if (pair.is_null()) {
            pairs.emplace_back();
            continue;
          }
          if (!pair.is_array()) return base::Fail(base::MismatchError(fmt::format("{}[{}]", at, pi), JsonKind::kList, pair));
          std::string parts[2];
          for (size_t i = 0; i < pair.size() && i < 2; ++i) {
            if (pair[i].is_null()) continue;
            if (!pair[i].is_string()) {
              return base::Fail(base::MismatchError(fmt::format("{}[{}][{}]", at, pi, i), JsonKind::kText, pair[i]));
            }
            parts[i] = pair[i].get<std::string>();
          }
          pairs.emplace_back(std::move(parts[0]), std::move(parts[1]));
        }
      }
      // A null band is stored as an empty one, since the position of a band goes into the hash
      // that orders its groups.
      p.Bands.push_back(std::move(pairs));
    }
  }
  return p;
}

uint32_t planHash(const std::vector<std::string>& parts) {
  uint32_t h = 0x811C9DC5u;
  bool first = true;
  auto feed = [&h](unsigned char c) {
    h ^= c;
    h *= 0x01000193u;
  };
  for (const auto& p : parts) {
    if (!first) feed('|');
    first = false;
    for (unsigned char c : p) feed(c);
  }
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  h ^= h >> 16;
  return h;
}

std::vector<std::string> planInterleave(const std::vector<std::pair<std::string, std::string>>& pairs,
                                        const std::string& seed, size_t bandIndex) {
  struct group {
    std::string sub;
    std::vector<std::string> codes;
    uint32_t key = 0;
  };
  std::vector<group> groups;
  for (const auto& pair : pairs) {
    const std::string& sub = pair.second;
    auto g = std::find_if(groups.begin(), groups.end(), [&](const group& x) { return x.sub == sub; });
    if (g == groups.end()) {
      groups.push_back({sub, {}, 0});
      // push_back may have moved the vector's storage, so the iterator is taken again.
      g = groups.end() - 1;
    }
    g->codes.push_back(pair.first);
  }
  std::string band = std::to_string(bandIndex);
  for (auto& g : groups) {
    sortByHash(g.codes, [&](const std::string& c) { return planHash({seed, "i", g.sub, c}); });
    // The band index is part of this key, so a sub-group can lead in one band and come last in
    // another.
    g.key = planHash({seed, "s", band, g.sub});
  }
  std::stable_sort(groups.begin(), groups.end(), [](const group& a, const group& b) {
    if (a.key != b.key) return a.key < b.key;
    return a.sub < b.sub;
  });
  std::vector<std::string> out;
  out.reserve(pairs.size());
  // Takes the first code of each group, then the second, and so on: groups [A, C] and [B] give A,
  // B, C. A pass that takes nothing ends the loop.
  for (size_t pass = 0;; ++pass) {
    bool took = false;
    for (const auto& g : groups) {
      if (pass < g.codes.size()) {
        out.push_back(g.codes[pass]);
        took = true;
      }
    }
    if (!took) break;
  }
  return out;
}

std::vector<std::string> arrangeRankingPlan(const std::string& seed, const RankingPlan& plan) {
  int64_t head = plan.Head <= 0 ? 6 : plan.Head;
  int64_t every = plan.Every <= 0 ? 5 : plan.Every;
  // At a spacing of 1 each position after the head would be an explore position.
  if (every < 2) every = 2;

  std::vector<std::string> explore = plan.Explore;
  sortByHash(explore, [&](const std::string& c) { return planHash({seed, "x", c}); });
  std::vector<std::string> pool = plan.Fresh;
  pool.insert(pool.end(), explore.begin(), explore.end());
  // All fresh codes are kept, and explore codes fill up to ExploreCount: with a count of 4, 2
  // fresh and 5 explore codes, the pool is cut from 7 to 4, both fresh ones and the first 2
  // explore ones by hash.
  int64_t take = std::max<int64_t>(plan.ExploreCount, static_cast<int64_t>(plan.Fresh.size()));
  take = std::min<int64_t>(take, static_cast<int64_t>(pool.size()));
  pool.resize(static_cast<size_t>(take));
  // Codes in the pool leave the bands so they are not listed twice; explore codes that were cut
  // keep whatever place they have in the bands.
  std::set<std::string> taken(pool.begin(), pool.end());

  std::vector<std::string> main;
  for (size_t i = 0; i < plan.Bands.size(); ++i) {
    std::vector<std::pair<std::string, std::string>> rest;
    for (const auto& p : plan.Bands[i]) {
      if (!taken.count(p.first)) rest.push_back(p);
    }
    auto part = planInterleave(rest, seed, i);
    main.insert(main.end(), part.begin(), part.end());
  }

  std::vector<std::string> out;
  out.reserve(main.size() + pool.size());
  size_t mi = 0, pi = 0;
  while (mi < main.size() || pi < pool.size()) {
    int64_t l = static_cast<int64_t>(out.size());
    // Positions count from 0: with head 6 and every 5, explore positions are 10, 15, 20 and so on.
    bool explorePos = l >= head && (l - head) % every == every - 1;
    if (pi >= pool.size()) {
      out.push_back(main[mi++]);
    } else if (explorePos) {
      out.push_back(pool[pi++]);
    } else if (mi < main.size()) {
      out.push_back(main[mi++]);
    } else {
      // The bands have run out, so the rest of the pool follows without spacing.
      out.push_back(pool[pi++]);
    }
  }
  return out;
}

}  // namespace velmora::catalog
