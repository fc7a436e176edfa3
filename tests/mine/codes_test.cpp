/*
 * Checks the small pure helpers behind personal resources: kind names, the next free code of a
 * series, the series of an asset category, and the clean-up of image lists. Each test passes plain
 * values in and compares the result, with no database or service. NextCode works on stored
 * documents, so doc() wraps raw JSON text, which may be malformed on purpose.
 */
#include "mine/codes.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace velmora::mine {
namespace {

store::Doc doc(const std::string& data, bool deleted = false) {
  store::Doc d;
  d.Data = data;
  d.Deleted = deleted;
  return d;
}

// Known kinds are trimmed, lowered and made singular. Other text comes back untouched, spaces and
// capitals included.
TEST(NormMineKind, PluralsAndCaseNormaliseOtherKindsStayAsGiven) {
  EXPECT_EQ(NormMineKind(" Styles "), "style");
  EXPECT_EQ(NormMineKind("LAYOUTS"), "layout");
  EXPECT_EQ(NormMineKind("asset"), "asset");
  EXPECT_EQ(NormMineKind("recipes"), "recipe");
  EXPECT_EQ(NormMineKind("Inspiration"), "Inspiration");
  EXPECT_EQ(NormMineKind(" foo "), " foo ");
}

// Numbers are padded to three digits but may grow past them, so 999 is followed by 1000. A number
// too large to hold counts as none, and the series starts at 001.
TEST(NextCode, HighestOfTheSeriesPlusOneTombstonesIncluded) {
  struct Case {
    std::vector<std::string> data;
    std::string prefix, want;
  } cases[] = {
      {{R"({"number":"MY-S-001"})", R"({"number":"MY-S-007"})", R"({"number":"MY-S-x"})"}, "MY-S-", "MY-S-008"},
      {{}, "MY-S-", "MY-S-001"},
      {{R"({"id":"MY-L-12b"})"}, "MY-L-", "MY-L-013"},        // digits then anything: 12
      {{R"({"number":"","id":"MY-L-041"})"}, "MY-L-", "MY-L-042"},  // an empty number falls to id
      {{R"({"id":"MY-SCN-004"})"}, "MY-SCN-", "MY-SCN-005"},
      {{R"({"id":"MY-SCN-004"})"}, "MY-AS-", "MY-AS-001"},    // another series is untouched
      {{R"({"number":"MY-S-999"})"}, "MY-S-", "MY-S-1000"},
      {{R"({"number":"MY-S-99999999999999999999"})", "not json", "[1]"}, "MY-S-", "MY-S-001"},
  };
  for (const auto& c : cases) {
    std::vector<store::Doc> docs;
    // The second document of each case is a tombstone. In the first case that is MY-S-007, and the
    // answer 008 shows that it still counts.
    for (size_t i = 0; i < c.data.size(); ++i) docs.push_back(doc(c.data[i], i == 1));
    EXPECT_EQ(NextCode(docs, c.prefix), c.want) << c.prefix << " " << c.data.size();
  }
}

TEST(AssetCodePrefix, PerBuiltinCategoryElseTheGeneralSeries) {
  EXPECT_EQ(AssetCodePrefix("character"), "MY-CH-");
  EXPECT_EQ(AssetCodePrefix("prop"), "MY-PR-");
  EXPECT_EQ(AssetCodePrefix("scene"), "MY-SCN-");
  EXPECT_EQ(AssetCodePrefix("cat_1a2b3c4d"), "MY-AS-");
  EXPECT_EQ(AssetCodePrefix("other"), "MY-AS-");
}

TEST(CleanLocalImageList, TrimsDropsRepeatsAndKeepsFive) {
  // With a blank primary the first kept image takes its place. The repeat and the empty entry go
  // before the limit is applied, so a to e stay and f is dropped.
  auto got = CleanLocalImageList("  ", {"a", " a ", "", "b", "c", "d", "e", "f"});
  EXPECT_EQ(got.image, "a");
  EXPECT_EQ(got.images, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  // A given primary moves to the front of the list, even when it stood later in it.
  auto prim = CleanLocalImageList(" p ", {"x", "p"});
  EXPECT_EQ(prim.image, "p");
  EXPECT_EQ(prim.images, (std::vector<std::string>{"p", "x"}));
  auto none = CleanLocalImageList("", {" ", ""});
  EXPECT_EQ(none.image, "");
  EXPECT_TRUE(none.images.empty());
}

}  // namespace
}  // namespace velmora::mine
