// Run helpers other subsystems rely on: titles, direct-prompt runs, references and pose-atlas paths.
#include <gtest/gtest.h>

#include "works/runs.h"

namespace velmora::works {
namespace {

using base::Json;

// The limit counts characters, not bytes. At 10, the row of 25 numerals keeps its first ten. At
// 20, the long sentence is cut back to its first comma and keeps 11 characters. A limit of 0 does
// not empty the title, and a placeholder title comes back as "", the same as blank input.
TEST(ExtractCleanTitle, Table) {
  struct Case {
    std::string in;
    int max;
    std::string want;
  } cases[] = {
      {"海边的小猫", 28, "海边的小猫"},
      {"\n\n  封面：海边的小猫\n第二行", 28, "海边的小猫"},
      {"第 3 张：雪山日出", 28, "雪山日出"},
      {"第十二页 - 城市", 28, "城市"},
      {"“海边的小猫”", 28, "海边的小猫"},
      {"海边的小猫（竖版构图，留白）", 28, "海边的小猫"},
      {"一只橘猫在窗台上晒太阳，旁边放着一盆绿萝，窗外是蓝天白云和远处的高楼", 20, "一只橘猫在窗台上晒太阳"},
      {"一二三四五六七八九十一二三四五六七八九十一二三四五", 10, "一二三四五六七八九十"},
      {"未命名创作", 28, ""},
      {"   ", 28, ""},
      {"小猫。", 0, "小猫"},
  };
  for (const auto& c : cases) EXPECT_EQ(extractCleanTitle(c.in, c.max), c.want) << c.in;
}

// The mode and meta rows come first. The rest use mode "single" and vary the recipe: a ratio alone
// still counts as direct, while one style, layout, tone or mood is enough to make it false. Blank
// entries count as absent, so the last row is true again.
TEST(IsDirectPromptRun, Table) {
  auto run = [](std::string mode, std::string meta) {
    store::Run r;
    r.Mode = std::move(mode);
    r.Meta = std::move(meta);
    return r;
  };
  // The parse result is dereferenced unchecked, so every literal given to rec must be valid JSON.
  // An empty object is still a present recipe, unlike std::nullopt.
  auto rec = [](const char* s) { return std::optional<Json>(*base::ParseJSON(s)); };
  EXPECT_TRUE(isDirectPromptRun(std::nullopt, run("edit", R"({"directPrompt":true})")));
  EXPECT_FALSE(isDirectPromptRun(rec(R"({})"), run("Edit", "{}")));
  EXPECT_FALSE(isDirectPromptRun(std::nullopt, run("single", "")));
  EXPECT_TRUE(isDirectPromptRun(rec(R"({"ratio":"3:4"})"), run("single", "")));
  EXPECT_FALSE(isDirectPromptRun(rec(R"({"styleIds":["FA-002"]})"), run("single", "")));
  EXPECT_FALSE(isDirectPromptRun(rec(R"({"layout":{"name":"海报"}})"), run("single", "")));
  EXPECT_FALSE(isDirectPromptRun(rec(R"({"layoutId":"L-1"})"), run("single", "")));
  EXPECT_FALSE(isDirectPromptRun(rec(R"({"tones":["T-1"]})"), run("single", "")));
  EXPECT_FALSE(isDirectPromptRun(rec(R"({"mood":"安静"})"), run("single", "")));
  EXPECT_TRUE(isDirectPromptRun(rec(R"({"styleIds":[""],"mood":" "})"), run("single", "")));
}

// A layout object shrinks to its id, which fills both layout and layoutId.
TEST(ResolveRunRecipe, LayoutObjectsBecomeText) {
  store::Run r;
  r.Recipe = R"({"layout":{"id":"L-7","name":"海报"}})";
  auto got = resolveRunRecipe({}, r);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["layout"], "L-7");
  EXPECT_EQ((*got)["layoutId"], "L-7");
  // An empty own recipe counts as none, so the lookup falls back to the runs passed in. With no
  // runs to fall back on, the result is empty.
  r.Recipe = "{}";
  store::Run other;
  other.Recipe = R"({"ratio":"1:1"})";
  got = resolveRunRecipe({other}, r);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["ratio"], "1:1");
  EXPECT_FALSE(resolveRunRecipe({}, r));
}

// The entry that is not an object is skipped, so three entries give two refs. ToJson leaves out
// the empty localPath.
TEST(RunRefs, ExtractAndTitles) {
  store::Run r;
  r.Meta = R"({"refs":[{"index":1,"source":"upload","localPath":"/a.png"},"junk",{"index":2,"source":"gallery","galleryId":"g"}]})";
  auto refs = extractRunRefMeta(r);
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].localPath, "/a.png");
  EXPECT_EQ(refs[1].galleryId, "g");
  EXPECT_EQ(refs[1].ToJson().dump(), R"({"index":2,"source":"gallery","galleryId":"g"})");
  r.Meta = "not json";
  EXPECT_TRUE(extractRunRefMeta(r).empty());

  // The generic title gives way to the image's theme without its label. A title of the user's own
  // stays, even when the original request differs.
  store::Run t;
  t.Title = "会话生图";
  store::Image img;
  img.Theme = "封面：夏日海滩";
  t.Images.push_back(img);
  normalizeRunDisplayTitle(t);
  EXPECT_EQ(t.Title, "夏日海滩");
  t.Title = "我的标题";
  t.OriginalRequest = "别的";
  normalizeRunDisplayTitle(t);
  EXPECT_EQ(t.Title, "我的标题");
}

// For the file route, the p parameter is percent-decoded and w is dropped. Without p there is no
// path to return.
TEST(NormalizeLocalRef, Forms) {
  EXPECT_EQ(normalizeLocalRef("  "), "");
  EXPECT_EQ(normalizeLocalRef("/files/local?p=%2Fhome%2Fu%2Fa.png&w=480"), "/home/u/a.png");
  EXPECT_EQ(normalizeLocalRef(" /home/u/b.png "), "/home/u/b.png");
  EXPECT_EQ(normalizeLocalRef("/files/local"), "");
}

// The kind of folder picks the gallery, so outfits gives tamsel-costumes. Under poses a subfolder
// is the item and the file its variant; under portrait the file is the item and the subfolder is
// dropped. Case and backslashes do not matter.
TEST(ParseTamselPathRef, Table) {
  struct Case {
    std::string in;
    bool ok;
    std::string gallery, item, variant;
  } cases[] = {
      {"/c/tamsel-poseatlas/poses/standing/front.png", true, "tamsel-poses", "standing", "front"},
      {"/c/Tamsel-PoseAtlas/poses/p01.png", true, "tamsel-poses", "p01", ""},
      {"C:\\c\\tamsel-poseatlas\\outfits\\coat.jpg", true, "tamsel-costumes", "coat", ""},
      {"/c/tamsel-poseatlas/portrait/a/f1.png", true, "tamsel-faces", "f1", ""},
      {"/c/tamsel-poseatlas/other/x.png", false, "", "", ""},
      {"/c/poses/x.png", false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto got = parseTamselPathRef(c.in);
    EXPECT_EQ(got.has_value(), c.ok) << c.in;
    // A wrong has_value is already reported above; going on would dereference an empty optional.
    if (!got || !c.ok) continue;
    EXPECT_EQ(got->galleryId, c.gallery) << c.in;
    EXPECT_EQ(got->itemId, c.item) << c.in;
    EXPECT_EQ(got->variant, c.variant) << c.in;
  }
}

}  // namespace
}  // namespace velmora::works
