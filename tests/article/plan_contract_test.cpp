// The plan contract: blocks, anchor snapping and the reading of plan replies.
#include <gtest/gtest.h>

#include "article/plan.h"
#include "article/plan_contract.h"
#include "base/json.h"

namespace velmora::article {
namespace {

using base::Json;

TEST(ArticleBlocks, KindsByHeadingMarksAndCRLFGivesTheSameBlocks) {
  std::string lf = "# 标题\n\n#无空格\n####### 七级\n  正文一段  \n\n---\n";
  auto b = articleBlocks(lf);
  ASSERT_EQ(b.size(), 5u);
  EXPECT_EQ(b[0].kind, "h1");
  EXPECT_EQ(b[1].kind, "h1");
  EXPECT_EQ(b[2].kind, "h6");
  EXPECT_EQ(b[3].kind, "p");
  EXPECT_EQ(b[3].text, "正文一段");
  EXPECT_EQ(b[3].idx, 3);
  std::string crlf = "# 标题\r\n\r\n#无空格\r\n####### 七级\r\n  正文一段  \r\n\r\n---\r\n";
  auto c = articleBlocks(crlf);
  ASSERT_EQ(c.size(), b.size());
  for (size_t i = 0; i < b.size(); ++i) EXPECT_EQ(ToJson(c[i]), ToJson(b[i]));
  EXPECT_EQ(splitParagraphs(crlf), splitParagraphs(lf));
  EXPECT_EQ(stripMarkdownLead("  ## > **加粗** 与 __下划__ "), "加粗 与 下划");
}

TEST(SnapAnchor, MovesModelAnchorsOntoArticleText) {
  std::string content = "# 开篇\n清晨的街道上，老人推着车慢慢走过。\n---\n结尾：我们都在路上。";
  auto blocks = articleBlocks(content);
  struct Case {
    const char* anchor;
    const char* want;
  } cases[] = {
      {"清晨的街道上", "清晨的街道上"},                                 // in the content as it is
      {"## 清晨的街道上", "清晨的街道上"},                              // marks removed
      {"在清晨的街道上，老人推着车慢慢走过。他很累", "清晨的街道上，老人推着车慢慢走过。"},  // contains a block
      {"清晨的街道上，老人推着车慢慢走了", "清晨的街道上，老人推着车慢慢走过。"},  // first 12 characters
      {"不存在", "不存在"},                                             // 3 characters: unchanged
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(snapAnchorToContent(c.anchor, content, blocks), c.want) << c.anchor;
  // A rule line is blank once its marks go and never captures an anchor.
  EXPECT_EQ(snapAnchorToContent("-- 虚构的一句话很长很长", "---\n别的", articleBlocks("---\n别的")), "-- 虚构的一句话很长很长");
}

TEST(ArticleSlots, ReadsEveryReplyShape) {
  std::string content = "第一段文字在这里。\n第二段文字在这里。\n第三段文字在这里。";
  auto slots = [&](const Json& reply, bool cover = true) {
    return articleSlots(base::Marshal(reply), content, "2.35:1", "4:3", cover);
  };
  // An empty slots list falls back to cover + illustrations; the cover gets its role.
  auto a = slots(Json{{"slots", Json::array()},
                      {"cover", {{"theme", "封面画面"}}},
                      {"illustrations", {{{"subject", "主体"}, {"anchor", "第二段"}}, {{"title", "无主题"}}}},
                      {"recommendedStyles", {"FA-013"}}});
  ASSERT_EQ(a.slots.size(), 2u);
  EXPECT_EQ(ToJson(a.slots[0]), (Json{{"role", "cover"}, {"theme", "封面画面"}, {"anchor", ""}, {"ratio", "2.35:1"},
                                      {"title", "配图 1"}, {"layout", ""}}));
  EXPECT_EQ(a.slots[1].role, "inline");
  EXPECT_EQ(a.slots[1].theme, "主体");
  EXPECT_EQ(a.slots[1].ratio, "4:3");
  EXPECT_EQ(a.slots[1].title, "配图 2");
  ASSERT_TRUE(a.recommendedStyles);
  EXPECT_EQ(*a.recommendedStyles, Json({"FA-013"}));

  // Without a cover neither a cover slot nor the cover object is used.
  auto b = slots(Json{{"slots", {{{"role", "cover"}, {"theme", "封"}}, {{"role", "Cover"}, {"theme", "大写"}}, {{"theme", "无角色"}}}}},
                 false);
  ASSERT_EQ(b.slots.size(), 2u);
  EXPECT_EQ(b.slots[0].role, "inline");
  EXPECT_EQ(b.slots[0].title, "配图 1");
  EXPECT_FALSE(b.recommendedStyles);
  EXPECT_TRUE(slots(Json{{"cover", {{"theme", "封"}}}}, false).slots.empty());

  // afterBlockIdx: truncated numbers inside the range only.
  struct Idx {
    Json v;
    std::string anchor;
  } idx[] = {{2.7, "第三段文字在这里。"}, {-1, ""}, {3, ""}, {"1", ""}, {0, "第一段文字在这里。"}};
  for (const auto& c : idx) {
    auto r = slots(Json{{"slots", {{{"theme", "t"}, {"afterBlockIdx", c.v}}}}});
    ASSERT_EQ(r.slots.size(), 1u);
    EXPECT_EQ(r.slots[0].anchor, c.anchor) << c.v.dump();
  }

  // Any wrong type under one of the four keys, or no object at all, yields nothing.
  for (const char* bad : {R"({"slots":[{"theme":"t"}],"recommendedStyles":"FA-013"})", R"({"slots":[1]})",
                          R"({"slots":{"theme":"t"}})", R"({"cover":"x","slots":[{"theme":"t"}]})", "[]", "不是 JSON"}) {
    auto r = articleSlots(bad, content, "2.35:1", "4:3", true);
    EXPECT_TRUE(r.slots.empty()) << bad;
  }
  // A non-text theme counts as blank; purpose stands in for a title; the third slot is "配图 3".
  auto c = slots(Json{{"slots", {{{"theme", 5}}, {{"theme", "a"}, {"purpose", "用途"}}, {{"theme", "b"}},
                                 {{"theme", "c"}}}}});
  ASSERT_EQ(c.slots.size(), 3u);
  EXPECT_EQ(c.slots[0].title, "用途");
  EXPECT_EQ(c.slots[2].title, "配图 3");
}

TEST(ArticlePlanRequest, CountsEveryCharacterAndBlock) {
  std::string content = std::string(9001, 'a') + "\n中文";
  Json body = articlePlanRequest(" 标题 ", content, "FA-013", "16:9", "1:1", false);
  EXPECT_EQ(body["title"], " 标题 ");
  EXPECT_EQ(body["charCount"], 9004);
  EXPECT_EQ(body["blocks"].size(), 2u);
  EXPECT_EQ(body["blocks"][1], (Json{{"idx", 1}, {"kind", "p"}, {"text", "中文"}}));
  EXPECT_EQ(body["includeCover"], false);
  EXPECT_EQ(body["coverRatio"], "16:9");
}

TEST(ArticlePlanPrompt, CutsTheBodyAt9000CharactersAndDefaultsTheTitle) {
  std::string body = std::string(8999, 'a') + "中文";  // 9001 characters
  auto msgs = buildArticlePlanMessages("  ", body, false);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].role, "system");
  std::string user = msgs[1].content.get<std::string>();
  EXPECT_EQ(user, "请分析下面文章，规划配图位（包含封面：false）。\n文章标题：（未命名）\n\n文章正文：\n" + std::string(8999, 'a') +
                      "中\n……（正文已截断）");
  auto whole = buildArticlePlanMessages(" 题 ", "短文", true);
  EXPECT_EQ(whole[1].content.get<std::string>(), "请分析下面文章，规划配图位（包含封面：true）。\n文章标题：题\n\n文章正文：\n短文");
}

}  // namespace
}  // namespace velmora::article
