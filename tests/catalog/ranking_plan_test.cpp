// The per-viewer ranking arrangement: hash values, explore positions, pool sizes, band drops.
#include <gtest/gtest.h>

#include <algorithm>

#include "catalog/ranking_plan.h"

namespace velmora::catalog {
namespace {

// These values are pinned because orders are derived from the hash: another hash function would
// rearrange the lists for the same day and viewer.
TEST(PlanHash, KnownValues) {
  EXPECT_EQ(planHash({"abc"}), 0x1CC93DBCu);
  EXPECT_EQ(planHash({"a", "b", "c"}), 0x2666DE6Cu);
  EXPECT_EQ(planHash({"a|b|c"}), planHash({"a", "b", "c"}));  // parts are joined with "|"
}

// Builds a plan with one band of n codes, all in sub-group "g". Head, Every and ExploreCount keep
// their defaults. The codes still come out in hash order, so tests look at prefixes and positions,
// not at which main code stands where.
RankingPlan mainOnly(int n, const std::string& prefix = "m") {
  RankingPlan p;
  p.Day = "2026-12-26";
  std::vector<std::pair<std::string, std::string>> band;
  for (int i = 0; i < n; ++i) band.emplace_back(prefix + std::to_string(i), "g");
  p.Bands.push_back(band);
  return p;
}

// Positions count from zero. Calling rfind with position 0 matches only at the start of a code, so
// a prefix letter further in does not count.
std::vector<size_t> positionsOf(const std::vector<std::string>& order, const std::string& prefix) {
  std::vector<size_t> out;
  for (size_t i = 0; i < order.size(); ++i) {
    if (order[i].rfind(prefix, 0) == 0) out.push_back(i);
  }
  return out;
}

// The first pool code stands at index head + every - 1, and the next ones follow every places. For
// head 6 and every 5 that is 10, 15, 20; for head 2 and every 3 it is 4, 7, 10. With head 0 and
// every 1, head becomes 6 and every 2, which gives 7, 9, 11.
TEST(ArrangeRankingPlan, ExplorePositionsFollowHeadAndEvery) {
  struct Case {
    int64_t head, every;
    std::vector<size_t> want;
  } cases[] = {
      {6, 5, {10, 15, 20}},
      {0, 0, {10, 15, 20}},  // defaults
      {0, 1, {7, 9, 11}},    // every 1 means 2
      {2, 3, {4, 7, 10}},
  };
  for (const auto& c : cases) {
    RankingPlan p = mainOnly(30);
    p.Head = c.head;
    p.Every = c.every;
    p.Fresh = {"f0", "f1", "f2"};
    auto order = arrangeRankingPlan("seed", p);
    ASSERT_EQ(order.size(), 33u);
    EXPECT_EQ(positionsOf(order, "f"), c.want) << "head " << c.head << " every " << c.every;
    // Fresh codes keep their order in the pool.
    EXPECT_EQ(order[c.want[0]], "f0");
    EXPECT_EQ(order[c.want[2]], "f2");
  }
}

// Three main codes end long before the first pool slot at index 10, so the pool follows at once
// and no code is lost.
TEST(ArrangeRankingPlan, PoolFollowsWhenMainRunsOut) {
  RankingPlan p = mainOnly(3);
  p.Fresh = {"f0", "f1", "f2"};
  auto order = arrangeRankingPlan("seed", p);
  ASSERT_EQ(order.size(), 6u);
  EXPECT_EQ(positionsOf(order, "m"), (std::vector<size_t>{0, 1, 2}));
  EXPECT_EQ((std::vector<std::string>(order.begin() + 3, order.end())), (std::vector<std::string>{"f0", "f1", "f2"}));
}

TEST(ArrangeRankingPlan, PoolSizeFromExploreCountAndFresh) {
  RankingPlan p = mainOnly(20);
  p.Fresh = {"f0", "f1"};
  p.Explore = {"x0", "x1", "x2", "x3"};

  // The pool is never smaller than the fresh list: a count of 0 still places both fresh codes,
  // giving 20 + 2 = 22.
  p.ExploreCount = 0;  // fresh codes are always placed
  auto order = arrangeRankingPlan("seed", p);
  EXPECT_EQ(positionsOf(order, "f").size(), 2u);
  EXPECT_TRUE(positionsOf(order, "x").empty());
  EXPECT_EQ(order.size(), 22u);

  p.ExploreCount = 3;  // two fresh and the first explore code in seeded order
  order = arrangeRankingPlan("seed", p);
  EXPECT_EQ(positionsOf(order, "x").size(), 1u);

  // Only 2 fresh and 4 explore codes exist, so the total stops at 20 + 6 = 26.
  p.ExploreCount = 100;  // cut to the pool
  order = arrangeRankingPlan("seed", p);
  EXPECT_EQ(order.size(), 26u);
  EXPECT_EQ(positionsOf(order, "x").size(), 4u);
}

TEST(ArrangeRankingPlan, TakenCodesLeaveTheirBands) {
  RankingPlan p = mainOnly(12);
  p.Fresh = {"m3"};  // also in the band
  p.Bands.push_back({{"m3", "h"}, {"z", "h"}});
  auto order = arrangeRankingPlan("seed", p);
  EXPECT_EQ(std::count(order.begin(), order.end(), "m3"), 1);
  // Eleven codes remain in the first band, enough to reach the default first pool slot at index
  // 10.
  EXPECT_EQ(order[10], "m3");
  EXPECT_EQ(order.size(), 13u);  // 11 + z + the pool entry
}

TEST(ArrangeRankingPlan, StableForASeedAndViewerDependent) {
  RankingPlan p = mainOnly(0);
  // mainOnly(0) leaves one empty band behind, which is removed so that the band built below is the
  // only one.
  p.Bands.clear();
  std::vector<std::pair<std::string, std::string>> band;
  for (int i = 0; i < 40; ++i) band.emplace_back("c" + std::to_string(i), "sub" + std::to_string(i % 4));
  p.Bands.push_back(band);
  p.Explore = {"e1", "e2", "e3", "e4", "e5"};
  p.ExploreCount = 3;
  auto a = arrangeRankingPlan("2026-12-26|style|alice", p);
  auto b = arrangeRankingPlan("2026-12-26|style|alice", p);
  // Only the viewer's name differs in this seed, so a changed order shows that the name takes part
  // in the hashes.
  auto c = arrangeRankingPlan("2026-12-26|style|bob", p);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  auto sorted = a;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());  // each code once
  // The band's 40 codes plus the 3 of 5 explore codes that ExploreCount lets in.
  EXPECT_EQ(a.size(), 43u);
}

TEST(PlanInterleave, RoundRobinOverSubGroupsInHashOrder) {
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"a1", "A"}, {"a2", "A"}, {"a3", "A"}, {"b1", "B"}, {"c1", "C"}, {"c2", "C"}};
  auto out = planInterleave(pairs, "seed", 0);
  ASSERT_EQ(out.size(), 6u);
  // First pass: one code of each group; the rest of A and C follow in later passes.
  std::vector<char> firstPass{out[0][0], out[1][0], out[2][0]};
  std::sort(firstPass.begin(), firstPass.end());
  EXPECT_EQ(firstPass, (std::vector<char>{'a', 'b', 'c'}));
  // A has three codes, C two and B one, so the passes take three, two and one codes, and the last
  // place can only go to A.
  EXPECT_EQ(out[5][0], 'a');
  // Group order follows the hash keys of the band.
  std::vector<std::pair<uint32_t, std::string>> keys;
  // The keys are rebuilt from the same parts as in planInterleave, including the 0 passed as its
  // last argument, here as the text "0".
  for (const char* g : {"A", "B", "C"}) keys.emplace_back(planHash({"seed", "s", "0", g}), g);
  std::sort(keys.begin(), keys.end());
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(std::string(1, out[i][0] - 'a' + 'A'), keys[i].second);
  // Codes within a group follow their own hashes.
  std::vector<std::string> as;
  // Collected in output order, so the check below tests the order planInterleave chose. These keys
  // use "i" and the group name instead of "s" and the band.
  for (const auto& c : out) if (c[0] == 'a') as.push_back(c);
  EXPECT_TRUE(std::is_sorted(as.begin(), as.end(), [](const std::string& x, const std::string& y) {
    return planHash({"seed", "i", "A", x}) < planHash({"seed", "i", "A", y});
  }));
}

TEST(RankingPlan, DecodesPairsAndRejectsWrongTypes) {
  auto p = RankingPlan::FromJson(base::Json::parse(
      R"({"day":"d","head":3,"bands":[[["X-1","a"],["X-2","b"]],[]],"explore":["E"],"fresh":[]})"));
  ASSERT_TRUE(p);
  // The empty second band is kept, so the bands keep their places.
  ASSERT_EQ(p->Bands.size(), 2u);
  EXPECT_EQ(p->Bands[0][1], (std::pair<std::string, std::string>{"X-2", "b"}));
  EXPECT_FALSE(RankingPlan::FromJson(base::Json::parse(R"({"bands":"x"})")));
  // A number written as text is not converted; the whole plan is refused.
  EXPECT_FALSE(RankingPlan::FromJson(base::Json::parse(R"({"head":"6"})")));
}

}  // namespace
}  // namespace velmora::catalog
