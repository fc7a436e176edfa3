// The studio's planners through the real router: theme expansion, series plans (AI and CSV),
// inspiration themes and the studio chat plan, on each road and with their local fallbacks.
#include "planning_api/live_planning.h"

namespace velmora::server {
namespace {

using base::Json;
using testing::FakeProvider;
using testing::FakeReply;
using testing::FakeSitePlanning;

class Studio : public testing::LivePlanning {};

// Each step adds a back end to the ones before: none, the service, then the provider. The source
// field tells which one supplied the theme.
TEST_F(Studio, ThemeExpansionOnEveryRoad) {
  // A theme of blanks is empty after trimming and is refused, even though the local fallback could
  // have echoed it.
  EXPECT_EQ(post("/api/prompt/expand", Json{{"theme", "  "}}).body["error"], "请输入要扩写的主题");
  // With no back end the theme comes back as typed, apart from the blanks around it.
  auto local = post("/api/prompt/expand", Json{{"theme", "  雨天的猫 "}});
  EXPECT_EQ(local.body, (Json{{"theme", "雨天的猫"}, {"source", "local"}}));

  signIn();
  // The item's subject is empty, so its theme is the text used.
  fake.Script(FakeSitePlanning::kBatchPlan, {FakeReply::Json(R"({"items":[{"subject":"","theme":"雨天窗边的橘猫"}]})")});
  auto site = post("/api/prompt/expand", Json{{"theme", "雨天的猫"}, {"style", " FA-001 "}});
  EXPECT_EQ(site.body, (Json{{"theme", "雨天窗边的橘猫"}, {"source", "site"}}));
  auto sent = fake.Bodies(FakeSitePlanning::kBatchPlan).at(0);
  // Expansion is a batch plan for a single card: the theme becomes the seed, the count is 1 and
  // the trimmed style goes out as styleId.
  EXPECT_EQ(sent, (Json{{"seed", "雨天的猫"}, {"count", 1}, {"layoutMode", "fixed"}, {"styleId", "FA-001"}}));

  // The automatic route drops a service that gives nothing and asks the provider.
  useProvider();
  // A successful reply with an empty list counts as no result, so the chain moves on to the
  // provider although the user is still signed in.
  fake.Script(FakeSitePlanning::kBatchPlan, {FakeReply::Json(R"({"items":[]})")});
  provider.QueueChat(FakeProvider::ChatText("  雨夜里趴在窗台的猫  "));
  auto prov = post("/api/prompt/expand", Json{{"theme", "雨天的猫"}});
  EXPECT_EQ(prov.body, (Json{{"theme", "雨夜里趴在窗台的猫"}, {"source", "provider"}}));
  Json msgs = providerMessages();
  EXPECT_EQ(msgs[0]["role"], "system");
  // The provider is asked for plain text here, so JSON mode must stay off.
  EXPECT_FALSE(provider.RequestsTo("/chat/completions")[0].json.contains("response_format"));

  // An explicit route reports its failure.
  fake.Script(FakeSitePlanning::kBatchPlan, {FakeReply::Json(R"({"items":[{"subject":" "}]})")});
  auto failed = post("/api/prompt/expand", Json{{"theme", "猫"}, {"modelRef", "site:x"}});
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.body["error"], "线上接口未能生成扩写内容");
}

TEST_F(Studio, SeriesPlans) {
  // A CSV of blanks counts as absent, which leaves the topic as the required input.
  EXPECT_EQ(post("/api/series/plan", Json{{"csv", "  "}, {"topic", ""}}).body["error"], "请先填写整套母题");
  // A count of 0 becomes 3. Titles are numbered from one, so the card at index 2 is "第 3 张", and
  // it carries the fixed layout.
  auto local = post("/api/series/plan", Json{{"topic", " 咖啡 "}, {"count", 0}, {"layoutMode", "fixed"}, {"fixedLayout", "SB-001"}});
  ASSERT_EQ(local.status, 200) << local.body.dump();
  EXPECT_EQ(local.body["source"], "local");
  ASSERT_EQ(local.body["cards"].size(), 3u);
  EXPECT_EQ(local.body["cards"][2], (Json{{"layout", "SB-001"}, {"theme", "咖啡 · 核心场景 3"}, {"title", "第 3 张"}}));
  EXPECT_EQ(post("/api/series/plan", Json{{"topic", "咖啡"}, {"count", 20}}).body["cards"].size(), 20u);
  // 1e300 fits no integer type, and converting it would be undefined in C++. It must end in the
  // default of three cards, just as 0 does.
  EXPECT_EQ(post("/api/series/plan", Json{{"topic", "咖啡"}, {"count", 1e300}}).body["cards"].size(), 3u);

  // A CSV takes precedence over the topic. The header row maps the columns to theme and title,
  // both kinds of line end are accepted, and the quoted comma stays inside its field: "手冲, 滤杯" is
  // one theme.
  auto csv = post("/api/series/plan", Json{{"csv", "主题,标题\r\n\"手冲, 滤杯\",第一步\n磨豆,第二步\n"}, {"topic", "忽略"}});
  ASSERT_EQ(csv.status, 200) << csv.body.dump();
  EXPECT_EQ(csv.body["source"], "csv");
  EXPECT_EQ(csv.body["cards"][0], (Json{{"theme", "手冲, 滤杯"}, {"title", "第一步"}}));
  auto badCsv = post("/api/series/plan", Json{{"csv", "a,b\n\"c"}});
  EXPECT_EQ(badCsv.status, 400);
  // The quote is never closed. Only the start of the message is compared, because the rest depends
  // on the parser.
  EXPECT_EQ(std::string(badCsv.body["error"]).rfind("CSV 解析失败：", 0), 0u);

  // A provider's cards keep their number; a fixed layout overrides theirs.
  useProvider();
  // The array follows a line of prose and has to be found inside the text. It holds four cards
  // although two were asked for, and all four are kept.
  provider.QueueChat(FakeProvider::ChatText(
      "规划如下：\n[{\"title\":\"a\",\"theme\":\"t1\",\"layout\":\"X\"},{\"theme\":\"t2\"},{\"theme\":\"t3\"},{\"theme\":\"t4\"}]"));
  auto prov = post("/api/series/plan", Json{{"topic", "咖啡"}, {"count", 2}, {"layoutMode", "fixed"}, {"fixedLayout", ""}});
  ASSERT_EQ(prov.status, 200) << prov.body.dump();
  EXPECT_EQ(prov.body["source"], "provider");
  ASSERT_EQ(prov.body["cards"].size(), 4u);
  // An empty fixed layout still wins over the card's "X". The next card has no title, so it gets
  // one from its position: index 1 gives "第 2 张".
  EXPECT_EQ(prov.body["cards"][0]["layout"], "");
  EXPECT_EQ(prov.body["cards"][1]["title"], "第 2 张");
  std::string ask = providerMessages()[0]["content"];
  EXPECT_NE(ask.find("2 张"), std::string::npos);

  // The service's template plan is reported as local.
  signIn();
  fake.Script(FakeSitePlanning::kBatchPlan, {FakeReply::Json(R"({"source":"template","cards":[{"theme":"模板"}]})")});
  // The layout mode is matched exactly: "Fixed" is not "fixed", so the service is sent "ai".
  auto tmpl = post("/api/series/plan", Json{{"topic", "咖啡"}, {"layoutMode", "Fixed"}});
  EXPECT_EQ(tmpl.body["source"], "local");
  EXPECT_EQ(fake.Bodies(FakeSitePlanning::kBatchPlan).back()["layoutMode"], "ai");
}

// Whatever goes wrong, the caller still gets themes; a failed AI attempt shows only in the warning
// field. With no AI set up there was no attempt, hence no warning.
TEST_F(Studio, InspirationThemesNeverFail) {
  auto local = post("/api/create/inspiration-themes", Json::object());
  ASSERT_EQ(local.status, 200);
  EXPECT_EQ(local.body["source"], "local");
  EXPECT_FALSE(local.body.contains("warning"));
  ASSERT_EQ(local.body["themes"].size(), 3u);
  EXPECT_EQ(local.body["themes"][2]["tag"], "海报");
  // A body that can't be parsed is treated as a request without options.
  EXPECT_EQ(send("POST", "/api/create/inspiration-themes", "{not json").body["source"], "local");

  auto badRef = post("/api/create/inspiration-themes", Json{{"modelRef", "harness:nobody"}});
  EXPECT_EQ(badRef.body["warning"], "未找到所选本地 Harness：nobody，请在「设置 → 本地 Harness」中检查配置");

  useProvider();
  // The first "单图" theme is on the exclude list, so the second one with that tag takes its place
  // at index 0.
  provider.QueueChat(FakeProvider::ChatText(
      R"({"themes":[{"tag":"单图","text":"旧的"},{"tag":"单图","text":"新的单图"},{"tag":"多图","text":"画 4 张甲"},{"tag":"海报","text":"做一张乙"}]})"));
  auto ai = post("/api/create/inspiration-themes", Json{{"exclude", {"旧的"}}, {"colorName", "暖橙"}});
  ASSERT_EQ(ai.status, 200);
  EXPECT_EQ(ai.body["source"], "provider");
  EXPECT_EQ(ai.body["themes"][0], (Json{{"tag", "单图"}, {"text", "新的单图"}}));
  auto sent = provider.RequestsTo("/chat/completions").at(0).json;
  EXPECT_TRUE(sent.contains("response_format"));
  // The user message follows the system one. It has to carry both the colour feeling and the
  // excluded themes, so that the model can avoid repeats by itself.
  std::string user = sent["messages"][1]["content"];
  EXPECT_NE(user.find("配色感觉：暖橙"), std::string::npos);
  EXPECT_NE(user.find("- 旧的"), std::string::npos);

  provider.QueueChat(FakeProvider::ChatText("随便聊聊"));
  auto junk = post("/api/create/inspiration-themes", Json::object());
  EXPECT_EQ(junk.body["source"], "local");
  EXPECT_EQ(junk.body["warning"], "自定义文字模型返回主题格式无法解析");
}

TEST_F(Studio, ChatPlanWithoutAIIsLocal) {
  EXPECT_EQ(post("/api/studio/chat-plan", Json{{"message", "   "}}).body["error"], "请先输入想画的内容或修改意见");
  // Each numbered line becomes an item with its number removed: "3. 晚餐" gives the subject "晚餐" at
  // index 2. The picked ratio is copied to the items.
  auto a = post("/api/studio/chat-plan", Json{{"message", "1. 早餐\n2. 午餐\n3. 晚餐"}, {"selected", {{"ratio", "1:1"}, {"colors", {"C-01"}}}}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["source"], "local");
  EXPECT_EQ(a.body["intent"], "multi");
  EXPECT_EQ(a.body["kind"], "multi");
  ASSERT_EQ(a.body["items"].size(), 3u);
  EXPECT_EQ(a.body["items"][2]["subject"], "晚餐");
  EXPECT_EQ(a.body["items"][2]["ratio"], "1:1");
  // The colour's name is looked up in the pack from its id C-01. Moods were not picked and come
  // back as an empty list, not as a missing key.
  EXPECT_EQ(a.body["common"]["colorNames"], Json::array({"橙 红"}));
  EXPECT_EQ(a.body["common"]["moods"], Json::array());

  // The current pack is shared by the whole process, so this step comes last; SetUp installs a new
  // one for the next test.
  resources::SetCurrent(nullptr);
  auto noPack = post("/api/studio/chat-plan", Json{{"message", "猫"}});
  EXPECT_EQ(noPack.status, 503);
  EXPECT_EQ(noPack.body["error"], "资源包未加载");
}

TEST_F(Studio, ChatPlanThroughTheProviderAndTheService) {
  useProvider();
  // The JSON sits in a Markdown code fence that has to be removed before parsing. The model calls
  // the request "verbatim" yet changes the subject, which the expectations below must see undone.
  provider.QueueChat(FakeProvider::ChatText(
      R"(```json
{"intent":"verbatim","kind":"single","common":{"style1":"FB-001","mode":"poster"},"items":[{"title":"","subject":"改写过的"}]}
```)"));
  auto a = post("/api/studio/chat-plan", Json{{"message", " 一只在窗台晒太阳的橘猫 "}, {"selected", {{"style2", "FA-003"}}}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["source"], "provider");
  // "verbatim" is reported as "preserve_input", and for that intent the user's own trimmed message
  // replaces the model's subject.
  EXPECT_EQ(a.body["intent"], "preserve_input");
  EXPECT_EQ(a.body["designRequest"], false);
  EXPECT_EQ(a.body["items"][0]["subject"], "一只在窗台晒太阳的橘猫");
  // The common settings are merged: style1 comes from the model and style2 from the user's pick.
  // Neither side named a ratio, so 9:16 is filled in by the server.
  EXPECT_EQ(a.body["common"]["style1"], "FB-001");
  EXPECT_EQ(a.body["common"]["style2"], "FA-003");
  EXPECT_EQ(a.body["common"]["ratio"], "9:16");
  Json msgs = providerMessages();
  std::string system = msgs[0]["content"];
  EXPECT_NE(system.find("示例版式：SB-001(版式 SB-001)、IP-002(版式 IP-002)"), std::string::npos);
  std::string user = msgs.back()["content"];
  // The user message has to start with the picks, and a style left open is sent as an empty
  // string.
  EXPECT_EQ(user.rfind("用户已选参数：{\"style1\":\"\",\"style2\":\"FA-003\"", 0), 0u) << user;

  provider.QueueChat(FakeProvider::ChatText("不是计划"));
  // With a named provider an unreadable plan is an error; there is no local plan in its place.
  auto broken = post("/api/studio/chat-plan", Json{{"message", "猫"}, {"modelRef", "fakep:chat-1"}});
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(broken.body["error"], "自定义文本模型返回的主题规划无法解析");

  // The service gets the last eight usable turns and the picks without the singular keys.
  signIn();
  fake.Script(FakeSitePlanning::kChatPlan,
              {FakeReply::Json(R"({"intent":"multi","items":[{"subject":"一"},{"subject":"二"}],"reply":"两张"})")});
  // Eleven entries: "第0" to "第9" and a system one. The last eight are "第3" to "第9" plus the system
  // entry, which is then dropped, leaving seven. Filtering before cutting would leave eight,
  // starting at "第2".
  Json history = Json::array();
  for (int i = 0; i < 10; ++i) history.push_back(Json{{"role", i % 2 ? "assistant" : "user"}, {"content", "第" + std::to_string(i)}});
  history.push_back(Json{{"role", "system"}, {"content", "x"}});
  // The single "color" value is split at the plus sign into the list "colors", and the old key is
  // not passed on.
  auto s = post("/api/studio/chat-plan", Json{{"message", "改成两张"}, {"history", history}, {"designRequest", true},
                                             {"selected", {{"color", "C-01+C-02"}, {"mood", "暖"}}}, {"modelRef", "site:auto"}});
  ASSERT_EQ(s.status, 200) << s.body.dump();
  EXPECT_EQ(s.body["source"], "site");
  EXPECT_EQ(s.body["reply"], "两张");
  auto body = fake.Bodies(FakeSitePlanning::kChatPlan).at(0);
  EXPECT_EQ(body["history"].size(), 7u);  // the last 8 entries, the system one left out
  EXPECT_EQ(body["history"][0]["content"], "第3");
  EXPECT_EQ(body["designRequest"], true);
  EXPECT_EQ(body["selected"]["colors"], Json::array({"C-01", "C-02"}));
  EXPECT_FALSE(body["selected"].contains("color"));
  // The service's reply has no common settings, so the colours returned are the user's picks.
  EXPECT_EQ(s.body["common"]["colors"], Json::array({"C-01", "C-02"}));
}

// On the automatic route a failed chat planner hands the message to the service's series planner.
// The "4" in the message becomes the count, and the returned cards become the plan's items.
TEST_F(Studio, ChatPlanFallsBackToTheServiceSeriesPlanner) {
  signIn();
  fake.Script(FakeSitePlanning::kChatPlan, {FakeSitePlanning::Failure(500)});
  fake.Script(FakeSitePlanning::kBatchPlan,
              {FakeReply::Json(R"({"items":[{"theme":"周六"},{"theme":"周日","title":"休息"},{"theme":"早"},{"theme":"晚"}]})")});
  auto a = post("/api/studio/chat-plan", Json{{"message", "画 4 张周末日常"}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["source"], "site");
  EXPECT_EQ(a.body["items"].size(), 4u);
  EXPECT_EQ(a.body["items"][1]["title"], "休息");
  EXPECT_EQ(a.body["reply"], "已规划 4 张系列主题方案，你可以直接生成或微调单张内容。");
  auto body = fake.Bodies(FakeSitePlanning::kBatchPlan).at(0);
  EXPECT_EQ(body["count"], 4);
  EXPECT_EQ(body["layoutMode"], "ai");

  // A named site route doesn't take that detour; the chat planner's failure reaches the caller.
  auto explicitSite = post("/api/studio/chat-plan", Json{{"message", "画 4 张周末日常"}, {"modelRef", "site:x"}});
  EXPECT_EQ(explicitSite.status, 500);
}

}  // namespace
}  // namespace velmora::server
