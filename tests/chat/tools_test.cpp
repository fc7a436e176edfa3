// The tool list and the two creative tools: the resource search (tokens, scoring, fallback,
// limits) and the picture submission (normalised items, modes, caps, cost confirmation).
#include "chat/chat_fixture.h"

namespace velmora::chat {
namespace {

using base::Json;
using testing::PackStyle;

class Tools : public testing::ChatFixture {};

std::vector<std::string> names(const std::vector<providers::ToolDef>& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) out.push_back(d.function.name);
  return out;
}

// Later checks index both lists by position, so a tool that is inserted or moved shifts the
// numbers used here.
TEST_F(Tools, DefinitionsPerMode) {
  auto normal = chatAgentToolDefs(false);
  EXPECT_EQ(names(normal), (std::vector<std::string>{"search_resources", "generate_images", "list_skills", "install_skill",
                                                     "update_skill", "remove_skill", "list_plugins",
                                                     "search_market_plugins", "install_plugin"}));
  auto direct = chatAgentToolDefs(true);
  EXPECT_EQ(names(direct).size(), 8u);
  EXPECT_EQ(direct[0].function.name, "generate_images");
  EXPECT_EQ(direct[0].function.parameters["properties"]["items"]["items"]["required"], Json::array({"prompt"}));
  EXPECT_EQ(normal[1].function.parameters["properties"]["items"]["items"]["required"], Json::array({"theme"}));
  EXPECT_EQ(normal[0].function.parameters["required"], Json::array({"kind"}));
  EXPECT_EQ(normal[5].function.parameters["required"], Json::array({"id"}));
  EXPECT_EQ(normal[2].function.parameters, (Json{{"type", "object"}, {"properties", Json::object()}}));
  EXPECT_EQ(normal[8].function.parameters["properties"]["enable"]["type"], "boolean");
  // A search in a pass-through turn still runs: the runner does not check the mode.
  EXPECT_TRUE(call("search_resources", "{}", false, true).trace.ok);
}

TEST_F(Tools, UnknownToolAndResultEscaping) {
  auto c = call("draw_everything", "{}");
  EXPECT_EQ(c.result, (Json{{"error", "未知工具：draw_everything"}, {"ok", false}}));
  EXPECT_EQ(c.trace.label, "draw_everything");
  EXPECT_FALSE(c.trace.ok);
  EXPECT_EQ(resultText(Json{{"z", "<a&b>"}, {"a", 1}}), "{\"a\":1,\"z\":\"\\u003ca\\u0026b\\u003e\"}");
}

TEST_F(Tools, SearchLimitsAndFallback) {
  // Twenty-five extra styles exceed the largest accepted limit, so the item counts below come from
  // the limit and not from a short supply.
  for (int i = 0; i < 25; ++i) pack->Styles.push_back(PackStyle("ZZ-" + std::to_string(100 + i)));
  pack->reindex();
  // A limit of 21 is not clamped to 20 but replaced by the default 10, as are 0, -3, a string and
  // arguments that do not parse. The bound itself, 20, is accepted.
  struct Case {
    std::string args;
    size_t items;
  } cases[] = {{R"({"limit":0})", 10}, {R"({"limit":-3})", 10}, {R"({"limit":21})", 10},
               {R"({"limit":"many"})", 10}, {R"({"limit":20})", 20}, {"not json", 10}};
  for (const auto& c : cases) {
    auto r = call("search_resources", c.args);
    ASSERT_TRUE(r.trace.ok) << c.args;
    EXPECT_EQ(r.result["items"].size(), c.items) << c.args;
    EXPECT_EQ(r.result["note"], "") << c.args;
  }
  auto empty = call("search_resources", R"({"kind":"styles","query":""})");
  EXPECT_EQ(empty.result["items"][0]["id"], "FA-001");
  EXPECT_EQ(empty.trace.summary, "找到 10 条 styles 资源");

  // A miss gives the same items as the blank query rather than an empty list; only the note says
  // that the words matched nothing.
  auto miss = call("search_resources", R"({"kind":"styles","query":"不存在的词"})");
  EXPECT_EQ(miss.result["items"], empty.result["items"]);
  EXPECT_EQ(miss.result["note"], "未精确命中关键词，已返回常用候选，可直接选用编号并调用 generate_images");

  pack = nullptr;
  EXPECT_EQ(call("search_resources", "{}").result["error"], "资源包未加载");
}

TEST_F(Tools, SearchTokensRankingKindsAndCatalogue) {
  // Two tokens (number and word, full-width comma): the style with both ranks first.
  pack->Styles.push_back(PackStyle("FX-001", "FX", "水彩"));
  // Its name holds both tokens, the number in lower case, so it scores on two where FX-001 scores
  // on the word alone.
  pack->Styles.push_back(PackStyle("FX-002", "FX", "fa-003 水彩"));
  pack->reindex();
  auto r = call("search_resources", R"({"kind":"styles","query":"FA-003，水彩"})");
  ASSERT_TRUE(r.trace.ok);
  ASSERT_GE(r.result["items"].size(), 3u);
  EXPECT_EQ(r.result["items"][0]["id"], "FX-002");

  auto layouts = call("search_resources", R"({"kind":"LAYOUTS","query":"分镜"})");
  EXPECT_EQ(layouts.result["items"], Json::array({Json{{"category", "storyboard"}, {"id", "SB-001"}, {"name", "版式 SB-001"}}}));
  auto colors = call("search_resources", R"({"kind":"colors","query":"冷色"})");
  EXPECT_EQ(colors.result["items"][0]["id"], "C-02");
  // An unknown kind searches the styles but keeps its own word in the summary. The six are the two
  // added above and four from the fixture.
  auto odd = call("search_resources", R"({"kind":"gadgets"})");
  EXPECT_EQ(odd.trace.summary, "找到 6 条 gadgets 资源");
  EXPECT_EQ(odd.result["items"][0]["id"], "FA-001");

  // A catalogue style and a pack style with the same number: once, as the catalogue's.
  auto cs = PackStyle(" fa-001", "FA", "社区版");
  cs.Source = "community";
  // This number differs from the pack's FA-001 by a leading space and lower case. It is normalised
  // for the comparison only; the result shows it as stored.
  snap.Styles = {cs};
  auto merged = call("search_resources", R"({"query":"社区版"})");
  EXPECT_EQ(merged.result["items"][0], (Json{{"id", " fa-001"}, {"name", "社区版"}, {"source", "community"}}));
  auto all = call("search_resources", R"({"limit":20})");
  // Still six after adding a catalogue style: that one, then the pack's six less one.
  ASSERT_EQ(all.result["items"].size(), 6u);  // FA-001 from the pack is not listed again
  for (size_t i = 1; i < 6; ++i) EXPECT_NE(all.result["items"][i]["id"], "FA-001");
  EXPECT_EQ(all.result["items"][1]["traits"], "traits of FA-002");
}

TEST_F(Tools, GenerateStandardNormalisesItems) {
  pack->Layouts.push_back(testing::PackLayout("LG-001", "logo"));
  pack->reindex();
  std::string args = R"({"title":"","mode":"poster","ratio":"bad","items":[
      {"theme":" 咖啡店 ","style":"FB-001","layout":"sb-001","color":"C-01","text":"周末","ratio":"16:9"},
      {"prompt":"只有提示词","style":"NOPE-1","layout":"XX-404"},
      {"theme":"标志","layout":"LG-001","mode":"graphic-text"},
      {"theme":"纯图","layout":"SB-001","mode":"pure"}]})";
  auto c = call("generate_images", args);
  ASSERT_TRUE(c.trace.ok) << c.trace.summary;
  ASSERT_EQ(generated.size(), 1u);
  const Json& body = generated[0];
  EXPECT_EQ(body["mode"], "series");
  EXPECT_EQ(body["title"], "咖啡店");
  EXPECT_EQ(body["modelRef"], "site:img");
  EXPECT_EQ(body["quality"], "standard");
  EXPECT_EQ(body["confirmed"], false);
  EXPECT_FALSE(body.contains("directPrompt"));
  EXPECT_TRUE(body["refs"].is_null());
  // The ratio "bad" falls back to 3:4. styleIds holds only FB-001, the first item's style,
  // although the second item resolves to FA-002.
  EXPECT_EQ(body["recipe"], (Json{{"styleIds", {"FB-001"}}, {"ratio", "3:4"}, {"mode", "poster"}}));
  const Json& it = body["items"];
  // Spaces go and sb-001 becomes SB-001. The item's own 16:9 beats the request ratio, the missing
  // mode is taken from the request, and style2 is present though the arguments never had it.
  EXPECT_EQ(it[0], (Json{{"theme", "咖啡店"}, {"style", "FB-001"}, {"style2", ""}, {"layout", "SB-001"}, {"color", "C-01"},
                         {"ratio", "16:9"}, {"text", "周末"}, {"mode", "poster"}}));
  EXPECT_EQ(it[1]["theme"], "只有提示词");
  EXPECT_EQ(it[1]["style"], "FA-002");  // the default free style replaces an unknown number
  // An unknown layout is emptied, unlike the unknown style, which gets a replacement.
  EXPECT_EQ(it[1]["layout"], "");
  EXPECT_EQ(it[2]["mode"], "pure-image");
  // This item and the next both end as pure-image, but the logo layout stays while SB-001 is
  // dropped.
  EXPECT_EQ(it[2]["layout"], "LG-001");
  EXPECT_EQ(it[3]["mode"], "pure-image");
  EXPECT_EQ(it[3]["layout"], "");
  EXPECT_EQ(c.trace.summary, "已提交 4 张生图任务（模型 site:img）");
  EXPECT_EQ(c.result["count"], 4);
  EXPECT_EQ(c.resp.runs.size(), 1u);
}

TEST_F(Tools, GenerateDirectCapsAndErrors) {
  Json items = Json::array();
  // Three over the cap of 12: the surplus is cut and the call succeeds, whereas going over the
  // per-turn limit is refused.
  for (int i = 0; i < 15; ++i) items.push_back(Json{{"prompt", "p" + std::to_string(i)}});
  auto many = call("generate_images", base::Marshal(Json{{"items", items}}), false, true);
  ASSERT_TRUE(many.trace.ok);
  EXPECT_EQ(many.trace.summary, "已提交 12 张生图任务（模型 site:img）");
  EXPECT_EQ(generated[0]["items"].size(), 12u);
  EXPECT_EQ(generated[0]["directPrompt"], true);
  EXPECT_EQ(generated[0]["recipe"], Json::object());

  // The first item has only a theme, which also becomes its prompt. The second is blank in both
  // fields and is dropped, leaving one item and so the mode "single".
  auto themed = call("generate_images", R"({"items":[{"theme":"一只非常非常非常非常非常非常非常非常长的猫咪在窗台上晒太阳"},{"prompt":"  ","theme":""}]})",
                     false, true);
  ASSERT_TRUE(themed.trace.ok);
  EXPECT_EQ(generated[1]["mode"], "single");
  EXPECT_EQ(generated[1]["items"], Json::array({Json{{"prompt", "一只非常非常非常非常非常非常非常非常长的猫咪在窗台上晒太阳"},
                                                     {"theme", "一只非常非常非常非常非常非常非常非常长的猫咪在窗台上晒太阳"},
                                                     {"ratio", "3:4"}, {"mode", "pure-image"}}}));
  // Cut to 24 characters, counted as characters and not as bytes.
  EXPECT_EQ(generated[1]["title"], "一只非常非常非常非常非常非常非常非常长的猫咪在窗");

  // A theme that is a number counts as missing and is not converted to text. Pass-through mode has
  // its own message for items that hold no prompt.
  struct Bad {
    std::string args;
    bool direct;
    std::string error;
  } bad[] = {{"", false, "缺少生图 items 参数"},
             {R"({"items":[]})", false, "缺少生图 items 参数"},
             {R"({"items":"cat"})", false, "缺少生图 items 参数"},
             {R"({"items":[{"theme":5}]})", false, "缺少生图 items 参数"},
             {R"({"items":[{"prompt":" "}]})", true, "缺少要直出的提示词内容"}};
  for (const auto& b : bad) {
    auto r = call("generate_images", b.args, false, b.direct);
    EXPECT_EQ(r.result, (Json{{"error", b.error}, {"ok", false}})) << b.args;
  }
  generateErrors.push_back("余额不足");
  auto failed = call("generate_images", R"({"items":[{"theme":"猫"}]})");
  EXPECT_EQ(failed.result["error"], "余额不足");
  EXPECT_TRUE(failed.resp.runs.empty());
}

TEST_F(Tools, CostConfirmationCoversOnlyTheConfirmedCount) {
  chat::ChatTurnResponse resp;
  // Uses runTool directly because the confirmed count, the last title and the submitted items live
  // in the executor, which successive calls of a turn have to share.
  auto ec = exec(resp);
  // Being asked for confirmation is not a failure: the trace stays ok, the answer is kept in
  // pendingConfirm, and neither a run nor a title is recorded.
  generateAnswers.push_back(Json{{"needConfirm", true}, {"totalCents", 80}, {"freeCount", 0}, {"limitCents", 50}, {"count", 2}});
  auto [text, trace] = runTool(ec, base::Context::Background(), "generate_images", R"({"items":[{"theme":"a"},{"theme":"b"}]})");
  EXPECT_TRUE(trace.ok);
  EXPECT_EQ(trace.summary, "预计生成 2 张，需费用二次确认");
  EXPECT_EQ(resp.pendingConfirm["count"], 2);
  EXPECT_TRUE(resp.runs.empty());
  EXPECT_EQ(ec.lastTitle, "");

  // A confirmed turn for 2 pictures: the first request of 2 carries it, a later one does not.
  chat::ChatTurnResponse resp2;
  auto ec2 = exec(resp2);
  ec2.confirmed = true;
  // The first two pictures use up this count, so the single picture after them goes out
  // unconfirmed.
  ec2.confirmedLeft = 2;
  runTool(ec2, base::Context::Background(), "generate_images", R"({"items":[{"theme":"a"},{"theme":"b"}]})");
  runTool(ec2, base::Context::Background(), "generate_images", R"({"items":[{"theme":"c"}]})");
  // Index 0 is the request that was answered with the cost question, so this turn's two are at 1
  // and 2.
  ASSERT_EQ(generated.size(), 3u);
  EXPECT_EQ(generated[1]["confirmed"], true);
  EXPECT_EQ(generated[2]["confirmed"], false);
  EXPECT_EQ(ec2.lastTitle, "c");
  EXPECT_EQ(ec2.submittedItems.size(), 3u);

  // At most kMaxImagesPerTurn pictures per turn.
  Json twelve = Json::array();
  for (int i = 0; i < 12; ++i) twelve.push_back(Json{{"theme", "x"}});
  std::string args = base::Marshal(Json{{"items", twelve}});
  // Adds 12 to the 3 already submitted, 15 in all, which still fits; 12 more would make 27.
  EXPECT_TRUE(runTool(ec2, base::Context::Background(), "generate_images", args).second.ok);
  auto over = runTool(ec2, base::Context::Background(), "generate_images", args);
  EXPECT_FALSE(over.second.ok);
  EXPECT_NE(over.second.summary.find("上限"), std::string::npos);
  // One request from the first turn and three from the second. The refused one is stopped before
  // it reaches the generator.
  EXPECT_EQ(generated.size(), 4u);
}

}  // namespace
}  // namespace velmora::chat
