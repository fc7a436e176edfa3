// Studio chat plans: how many pictures a message asks for, intent resolution, the local plan,
// the reading of plan replies and the overrides that make a plan obey the picks and the pack.
#include <gtest/gtest.h>

#include "planning/chat_plan.h"
#include "planning/plan_normalize.h"
#include "support/catalog_fixture.h"

namespace velmora::planning {
namespace {

using base::Json;

// Pins down the count read from a message, and the line texts, which are filled only when every
// line carries a list marker. Without a number or a word for a set the count is 1, and a blank
// message also gives 1.
TEST(ChatPlanCount, MessagesAskForPictures) {
  // A cover counts as one more picture, so 封面+3张 is 1 + 3 = 4. With two numbers the first wins:
  // 画1张，再来3张 gives 1. The word for a set, 一套, gives 4, and 40 is cut to the maximum of 12.
  struct Case {
    const char* message;
    int count;
    std::vector<std::string> lines;
  } cases[] = {
      {"1. 早餐\n2. 午餐\n3. 晚餐", 3, {"早餐", "午餐", "晚餐"}},
      {"- 早餐\r\n午餐\n- 晚餐", 1, {}},  // one line without a marker: not a list
      {"第一张：海边\n第二张：山顶", 2, {"海边", "山顶"}},
      {"封面+3张", 4, {}},
      {"封面加两张图", 3, {}},
      {"画九宫格", 9, {}},
      {"来2张", 2, {}},
      {"画1张，再来3张", 1, {}},
      {"一套头像", 4, {}},
      {"画一只猫", 1, {}},
      {"画 40 张", 12, {}},
      {"   ", 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto [count, lines] = detectMultiIntent(c.message);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(lines, c.lines);
  }
  // 0 means no usable number. It is the answer both for 一 and for digits too large to hold, so a
  // caller cannot treat 0 as a count.
  EXPECT_EQ(parseZhOrInt("十"), 10);
  EXPECT_EQ(parseZhOrInt("两"), 2);
  EXPECT_EQ(parseZhOrInt("12"), 12);
  EXPECT_EQ(parseZhOrInt("一"), 0);
  EXPECT_EQ(parseZhOrInt("99999999999999999999"), 0);
}

TEST(ChatPlanIntent, ResolvesByDesignFlagAndItemCount) {
  // The rows show the order of the rules. edit is kept whatever the count, then more than one item
  // makes it multi, then a set design flag gives design even over preserve_input. Only a request
  // to preserve a single picture returns false for design, and a blank intent falls back to
  // design.
  struct Case {
    const char* intent;
    size_t items;
    bool design;
    std::string want;
    bool wantDesign;
  } cases[] = {
      {"", 1, false, "design", true},
      {"Verbatim", 1, false, "preserve_input", false},
      {"edit", 1, false, "edit", true},
      {"preserve_input", 1, true, "design", true},
      {"preserve", 3, false, "multi", true},
      {"", 3, true, "multi", true},
      {"edit", 3, false, "edit", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intent);
    auto [intent, design] = resolvePlanIntent(c.intent, c.items, c.design);
    EXPECT_EQ(intent, c.want);
    EXPECT_EQ(design, c.wantDesign);
  }
}

// Builds plans from the message alone, so count, subjects and titles all come from fixed rules and
// can be compared exactly.
TEST(ChatPlanLocal, PlansWithoutAI) {
  auto pack = testing::SmallPack();
  ChatPlanSelected picks;
  auto list = buildLocalChatPlan(pack.get(), "1. 早餐\n2. 午餐\n3. 晚餐", picks);
  EXPECT_EQ(list.intent, "multi");
  EXPECT_EQ(list.source, "local");
  ASSERT_EQ(list.items.size(), 3u);
  EXPECT_EQ(list.items[1].subject, "午餐");
  EXPECT_EQ(list.items[1].title, "午餐");

  auto cover = buildLocalChatPlan(pack.get(), "做一套封面和内页", picks);
  // The word for a set gives four pictures. There are no list lines to use here, so each subject
  // is the whole message plus a phrase for its place in the series.
  ASSERT_EQ(cover.items.size(), 4u);
  EXPECT_EQ(cover.items[0].title, "封面主图");
  EXPECT_EQ(cover.items[0].subject, "做一套封面和内页 — 主题引入");
  EXPECT_EQ(cover.items[1].title, "第 2 张");

  auto eleven = buildLocalChatPlan(pack.get(), "画 11 张", picks);
  // There are nine phrases, used in turn. Index 8 takes the last, index 9 wraps to the first (9 %
  // 9 = 0) and index 10 takes the second.
  ASSERT_EQ(eleven.items.size(), 11u);
  EXPECT_EQ(eleven.items[8].subject, "画 11 张 — 尾声呼应");
  EXPECT_EQ(eleven.items[9].subject, "画 11 张 — 主题引入");
  EXPECT_EQ(eleven.items[10].subject, "画 11 张 — 核心要点");

  auto single = buildLocalChatPlan(pack.get(), "一只在窗台晒太阳的橘猫和一盆绿萝", picks);
  EXPECT_EQ(single.intent, "preserve_input");
  ASSERT_EQ(single.items.size(), 1u);
  // The title is the first 14 characters of the message. They are counted as characters and not as
  // bytes, since a cut inside a UTF-8 sequence would give broken text.
  EXPECT_EQ(single.items[0].title, "一只在窗台晒太阳的橘猫和一盆");
  EXPECT_EQ(single.kind, "single");
  EXPECT_EQ(single.common.style1, "FA-002");  // the default free style of the pack
}

// Shows how raw picks are cleaned. Spaces are trimmed, while each kind of list has its own
// separators: colours split at both commas and at +, moods at 、, and the tones T01,T02 stay one
// entry.
TEST(ChatPlanPicks, Normalise) {
  ChatPlanSelected p;
  p.layout = " lg-001 ";
  p.mode = "poster";
  p.color = "A01, A02，A03+A04";
  p.tone = "T01,T02";
  p.mood = "温暖、治愈";
  auto n = normalizeChatSelected(p);
  EXPECT_EQ(n.layout, "lg-001");
  // A picked poster mode becomes pure-image here, although poster is kept when it comes from the
  // model's plan.
  EXPECT_EQ(n.mode, "pure-image");
  EXPECT_EQ(*n.colors, (std::vector<std::string>{"A01", "A02", "A03", "A04"}));
  EXPECT_EQ(*n.tones, (std::vector<std::string>{"T01,T02"}));
  EXPECT_EQ(*n.moods, (std::vector<std::string>{"温暖", "治愈"}));

  EXPECT_EQ(normalizeChatRatio(" 16:9 ", "3:4"), "16:9");
  // 16x9 is not a ratio, so the second argument is used. When neither can be read the result is
  // 3:4.
  EXPECT_EQ(normalizeChatRatio("16x9", "9:16"), "9:16");
  EXPECT_EQ(normalizeChatRatio(" ", " "), "3:4");
  EXPECT_EQ(normalizeChatRatio("1.5:1", ""), "1.5:1");
  EXPECT_EQ(normalizeChatMode(" Pure_Image "), "pure-image");
  EXPECT_EQ(normalizeChatMode("text"), "graphic-text");
}

TEST(ChatPlanReply, ReadingIsStrictAboutTypesAndLenientAboutContent) {
  auto pack = testing::SmallPack();
  ChatPlanSelected picks;
  Json items = Json::array();
  items.push_back(Json{{"title", "x"}});  // no subject: skipped, still counted among the 12
  items.push_back(Json{{"prompt", "只有提示词"}});
  // This makes 15 entries. The first 12 are looked at: one has no subject, one has only a prompt,
  // and s0 to s9 follow, which leaves 11 pictures.
  for (int i = 0; i < 13; ++i) items.push_back(Json{{"subject", "s" + std::to_string(i)}});
  auto plan = parseAndNormalizeChatPlan(base::Marshal(Json{{"items", items}}), pack.get(), "provider", picks);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->items.size(), 11u);
  EXPECT_EQ(plan->items[0].subject, "只有提示词");
  EXPECT_EQ(plan->items[0].title, "图 1");
  EXPECT_EQ(plan->source, "provider");

  // No entries at all and entries without usable text are told apart by their messages.
  auto none = parseAndNormalizeChatPlan(R"({"items":[]})", pack.get(), "site", picks);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "规划未返回任何画面条目");
  auto blank = parseAndNormalizeChatPlan(R"({"items":[{"title":"a"},{"subject":"  "}]})", pack.get(), "site", picks);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "规划未包含有效画面描述");
  // Each of these fails as a whole and is not repaired: a string for a number, a string for a
  // list, a number too large for the index, an array at the top level, and JSON cut short.
  for (const char* bad : {R"({"items":[{"index":"1","subject":"a"}]})", R"({"common":{"colors":"C-01"},"items":[{"subject":"a"}]})",
                          R"({"items":[{"index":1e300,"subject":"a"}]})", "[1,2]", "{\"items\":"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseAndNormalizeChatPlan(bad, pack.get(), "site", picks));
  }
  // With no intent in the reply, designRequest decides it.
  auto preserve = parseAndNormalizeChatPlan(R"({"designRequest":false,"items":[{"subject":"a"}]})", pack.get(), "site", picks);
  ASSERT_TRUE(preserve);
  EXPECT_EQ(preserve->intent, "preserve_input");
}

// Gives each test the small pack and a snapshot holding CS-001, a community style that the model
// may not choose by itself. plan builds a response as if the model had sent it, leaving intent and
// reply blank for a test to set.
class Overrides : public ::testing::Test {
 protected:
  void SetUp() override {
    pack = testing::SmallPack();
    auto community = testing::PackStyle("CS-001", "CS", "社区画风");
    community.Source = "community";
    snap.Styles = {community};
  }
  ChatPlanResponse plan(Json common, Json items = Json::array({Json{{"subject", "猫"}}})) {
    ChatPlanResponse p;
    p.source = "provider";
    // Decoding from JSON fills only the fields that are named, so whatever a test leaves out keeps
    // its default and counts as not proposed by the model.
    auto c = base::DecodeJSON(common, p.common);
    EXPECT_TRUE(c);
    for (const auto& it : items) {
      ChatPlanItem item;
      EXPECT_TRUE(base::DecodeJSON(it, item));
      p.items.push_back(item);
    }
    return p;
  }
  resources::PackPtr pack;
  catalog::CommunitySnapshot snap;
};

TEST_F(Overrides, StylesFollowTheLockAndRestrictions) {
  ChatPlanSelected locked;
  // The user's own pick of a community style is honoured, while the same id proposed by the model
  // is replaced in the cases below.
  locked.style1 = "CS-001";
  auto a = plan(Json{{"style1", "FA-001"}, {"style2", "FB-001"}});
  finalizeChatPlanWithOverrides(a, pack.get(), "", locked, snap);
  EXPECT_TRUE(a.styleLocked);
  EXPECT_EQ(a.common.style1, "CS-001");
  EXPECT_EQ(a.common.style2, "");  // locked, no picked second style: the model's is dropped

  ChatPlanSelected free;
  // An unlocked style is judged by its id, ignoring case. One in the pack takes the pack's name.
  // An unknown cs- id is kept in capitals with the model's name, or with the id when there is
  // none. Anything else falls back to the default style.
  struct Case {
    const char* proposed;
    const char* name;
    std::string style1, style1Name;
  } cases[] = {
      {"CS-001", "", "FA-002", "Hand Drawn"},  // restricted community style proposed by the model
      {"cs-999", "神秘画风", "CS-999", "神秘画风"},
      {"cs-999", "", "CS-999", "CS-999"},
      {"XYZ", "", "FA-002", "Hand Drawn"},
      {"fb-001", "", "FB-001", "Ink"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proposed);
    auto p = plan(Json{{"style1", c.proposed}, {"style1Name", c.name}});
    finalizeChatPlanWithOverrides(p, pack.get(), "", free, snap);
    EXPECT_FALSE(p.styleLocked);
    EXPECT_EQ(p.common.style1, c.style1);
    EXPECT_EQ(p.common.style1Name, c.style1Name);
  }
}

TEST_F(Overrides, ModeRatioAndUserOnlySettings) {
  ChatPlanSelected none;
  auto poster = plan(Json{{"mode", "poster"}});
  finalizeChatPlan(poster, pack.get(), "", none);
  EXPECT_EQ(poster.common.ratio, "9:16");
  auto posterModelRatio = plan(Json{{"mode", "poster"}, {"ratio", "3:4"}});
  finalizeChatPlan(posterModelRatio, pack.get(), "", none);
  EXPECT_EQ(posterModelRatio.common.ratio, "3:4");
  // An unreadable ratio picked together with poster ends as 3:4, not as the 9:16 that a poster
  // from the model gets.
  ChatPlanSelected badRatio;
  badRatio.ratio = "abc";
  badRatio.mode = "poster";
  auto p3 = plan(Json::object());
  finalizeChatPlan(p3, pack.get(), "", badRatio);
  EXPECT_EQ(p3.common.ratio, "3:4");

  ChatPlanSelected picks;
  // Ids that the pack does not know are dropped without an error, and the rest are kept.
  picks.colors = std::vector<std::string>{"C-02", "NOPE"};
  picks.tones = std::vector<std::string>{"T-01", "T-99"};
  picks.whitespace = "多留白";
  // The model's colour gives way to the picked one. Moods and audience are cleared because the
  // user chose none: for these settings the model's guess does not count.
  auto p = plan(Json{{"colors", {"C-01"}}, {"tones", {"T-01"}}, {"moods", {"热烈"}}, {"audience", "模型猜的"}});
  finalizeChatPlan(p, pack.get(), "", picks);
  EXPECT_EQ(p.common.colors, (std::vector<std::string>{"C-02"}));
  EXPECT_EQ(p.common.colorNames, (std::vector<std::string>{"蓝"}));
  EXPECT_EQ(p.common.tones, (std::vector<std::string>{"T-01"}));
  EXPECT_TRUE(p.common.moods.empty());
  EXPECT_EQ(p.common.audience, "");
  EXPECT_EQ(p.common.whitespace, "多留白");
}

TEST_F(Overrides, LogoLayoutTurnsTheRestPureImage) {
  ChatPlanSelected none;
  // The items are taken in order. The first keeps its layout and text because it comes before the
  // logo layout. The logo item loses its text and switches the plan to pure-image, and the item
  // after it then loses layout, layout name and text.
  auto p = plan(Json{{"mode", "graphic-text"}},
                Json::array({Json{{"subject", "a"}, {"layout", "sb-001"}, {"displayCopy", "字"}},
                             Json{{"subject", "b"}, {"layout", "LG-001"}, {"displayCopy", "字"}},
                             Json{{"subject", "c"}, {"layout", "SB-001"}, {"layoutName", "x"}, {"displayCopy", "字"}}}));
  finalizeChatPlan(p, pack.get(), "", none);
  EXPECT_EQ(p.items[0].layout, "SB-001");
  EXPECT_EQ(p.items[0].layoutName, "版式 SB-001");
  EXPECT_EQ(p.items[0].displayCopy, "字");
  EXPECT_EQ(p.items[1].displayCopy, "");
  EXPECT_EQ(p.common.mode, "pure-image");
  EXPECT_EQ(p.items[2].layout, "");
  EXPECT_EQ(p.items[2].layoutName, "");
  EXPECT_EQ(p.items[2].displayCopy, "");
  EXPECT_EQ(p.kind, "multi");
  EXPECT_EQ(p.items[2].title, "第 3 张");
}

TEST_F(Overrides, SubjectsTitlesAndReplies) {
  ChatPlanSelected none;
  // In a design the line that gives the picture's text is removed from the subject. With
  // preserve_input, further down, the same line stays, because the user's words must not be
  // altered.
  auto design = plan(Json::object(), Json::array({Json{{"subject", "海边\n主题\n画面文字：夏天"}}}));
  design.intent = "design";
  finalizeChatPlan(design, pack.get(), "一只在窗台晒太阳的橘猫和一盆绿萝", none);
  EXPECT_EQ(design.items[0].subject, "海边\n主题");
  // With a single picture the title comes from the user's message, cut to 14 characters, and not
  // from the subject. A blank message gives a fixed title instead.
  EXPECT_EQ(design.items[0].title, "一只在窗台晒太阳的橘猫和一盆");
  EXPECT_EQ(design.reply, "已准备好单图方案（画风 Hand Drawn · 3:4），正在为你绘制。");

  auto keep = plan(Json::object(), Json::array({Json{{"subject", "海边\n画面文字：夏天"}}}));
  keep.intent = "preserve_input";
  keep.reply = "好的";
  finalizeChatPlan(keep, pack.get(), " ", none);
  EXPECT_EQ(keep.items[0].subject, "海边\n画面文字：夏天");
  EXPECT_EQ(keep.items[0].title, "当前画面");
  // A reply from the model is kept as it is. Only a blank one is filled in, from the style and
  // either the ratio or the number of pictures.
  EXPECT_EQ(keep.reply, "好的");

  auto multi = plan(Json::object(), Json::array({Json{{"subject", "a"}}, Json{{"subject", "b"}}}));
  finalizeChatPlan(multi, pack.get(), "", none);
  EXPECT_EQ(multi.reply, "已为你规划 2 张连贯画面方案（画风 Hand Drawn），可直接生成或点击任意缩略图微调。");
}

}  // namespace
}  // namespace velmora::planning
