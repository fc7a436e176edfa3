// The canvas copy and the canvas assistant through the real router: copy from the provider
// with the skills it applied, the assistant's roads (service endpoint, its AI chat fallback and
// the remembered missing endpoint, provider, agent tool, local graph) and the repair.
#include "planning_api/live_planning.h"

namespace velmora::server {
namespace {

using base::Json;
using testing::FakeProvider;
using testing::FakeReply;
using testing::FakeSitePlanning;

// The server, the fake provider and the fake service come from the base class. The test framework
// builds a new fixture object for each test, so replies queued in one are not left for the next.
class Canvas : public testing::LivePlanning {};

TEST_F(Canvas, CopyFromTheProviderWithTheSkillsApplied) {
  useProvider();
  // Both skills are installed but only one stays enabled. The request names no skill, so the
  // enabled one is applied by itself and is the only one reported.
  ASSERT_TRUE(srv->Skills->InstallInline("brief", "简短", "", "---\nname: 简短\n---\n少写。", "test"));
  ASSERT_TRUE(srv->Skills->InstallInline("loud", "大声", "", "---\nname: 大声\n---\n多写。", "test"));
  ASSERT_TRUE(srv->Skills->SetEnabled("loud", false));
  provider.QueueChat(FakeProvider::ChatText(R"({"titles":["周末露营 5 件事"],"content":"正文","tags":["#露营","露营","户外"]})"));
  // The second item has nothing but a reference label. That is enough for a slide line of its own,
  // with an empty theme.
  Json req = {{"platform", "公众号"},
              {"title", "露营"},
              {"items", {{{"theme", "搭帐篷"}, {"text", "第一步"}}, {{"refSpecs", {{{"label", "图1"}}}}}}}};
  auto a = post("/api/canvas/copy", req);
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["platform"], "wechat");
  EXPECT_EQ(a.body["titles"], Json::array({"周末露营 5 件事"}));
  EXPECT_EQ(a.body["tags"], Json::array({"露营", "户外"}));
  EXPECT_EQ(a.body["usedSkills"], Json::array({Json{{"id", "brief"}, {"name", "简短"}}}));
  EXPECT_EQ(a.body["source"], "provider");
  EXPECT_EQ(a.body["model"], "chat-1");
  // The first message is the system prompt with the platform role and the skill block, the second
  // the user text built from the request.
  Json msgs = providerMessages();
  std::string system = msgs[0]["content"];
  EXPECT_NE(system.find("微信公众号专栏作者"), std::string::npos);
  EXPECT_NE(system.find("<skill id=\"brief\""), std::string::npos);
  std::string user = msgs[1]["content"];
  EXPECT_NE(user.find("【目标平台】微信公众号\n【文案风格】干货种草\n【画布/专栏主题】露营\n"), std::string::npos) << user;
  EXPECT_NE(user.find("1. 主题：搭帐篷｜画面文字：第一步\n2. 主题：｜参考元素：图1\n"), std::string::npos) << user;

  // Asking for a disabled skill by name applies nothing and lists nothing.
  provider.QueueChat(FakeProvider::ChatText("## 标题\n正文"));
  req["skillIds"] = {"loud"};
  auto b = post("/api/canvas/copy", req);
  ASSERT_EQ(b.status, 200) << b.body.dump();
  EXPECT_EQ(b.body["usedSkills"], Json::array());
  EXPECT_EQ(b.body["titles"], Json::array({"标题"}));
  // The index counts provider requests from zero, so 1 is the request of the second call.
  EXPECT_EQ(std::string(providerMessages(1)[0]["content"]).find("<skill"), std::string::npos);
}

TEST_F(Canvas, CopyRetriesWithoutJSONModeAndRefusesEmptyInput) {
  // A style code alone says nothing to write about. The request is refused before a provider is
  // needed, as none is set up yet.
  EXPECT_EQ(post("/api/canvas/copy", Json{{"items", {{{"style", "FA-001"}}}}}).body["error"],
            "请先连接上游参数节点，或填写至少一条主题/文案要求");
  useProvider();
  // Replies are used in the order they are queued: the error answers the attempt in JSON mode, the
  // text the one without it.
  provider.QueueChat(FakeProvider::Error(500, "坏了"));
  provider.QueueChat(FakeProvider::ChatText("{\"content\":\"第二次\"}"));
  auto a = post("/api/canvas/copy", Json{{"requirement", "写点什么"}, {"modelRef", "fakep:chat-1"}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["content"], "第二次");
  EXPECT_EQ(a.body["titles"], Json::array({"新图文笔记"}));
  auto sent = provider.RequestsTo("/chat/completions");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].json.contains("response_format"));
  EXPECT_FALSE(sent[1].json.contains("response_format"));

  // A blank reply is also tried a second time, so two are needed to reach the error.
  provider.QueueChat(FakeProvider::ChatText("   "));
  provider.QueueChat(FakeProvider::ChatText("   "));
  EXPECT_EQ(post("/api/canvas/copy", Json{{"title", "x"}}).body["error"], "AI 返回的文案为空，请重试或切换文本模型");
}

TEST_F(Canvas, AssistantLocalGraphsAndRefusals) {
  EXPECT_EQ(post("/api/canvas/assistant", Json::object()).body["error"], "请描述你想搭建的画布流程");
  // The automatic choice may end at the local graph when nobody is signed in. A named service
  // model, as in the next request, may not be replaced and asks for a login.
  auto a = post("/api/canvas/assistant", Json{{"prompt", "画一只猫"}, {"modelRef", "site:auto"}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["source"], "local");
  EXPECT_EQ(a.body["nodes"].size(), 2u);
  auto site = post("/api/canvas/assistant", Json{{"prompt", "画一只猫"}, {"modelRef", "site:gpt"}});
  EXPECT_EQ(site.status, 401);
  EXPECT_EQ(site.body["code"], "login_required");
}

TEST_F(Canvas, AssistantFallsBackToTheServiceChatAndRemembersTheMissingEndpoint) {
  signIn();
  // The graph is wrapped in prose and needs every repair a single picture can call for: a prompt
  // cut in two, two styles, a repeat of 3 and a doubled edge.
  const std::string graph =
      R"(以下是画布：{"title":"猫咪海报","nodes":[{"id":"params","type":"parameters","fields":{"prompt":["猫","水彩质感"],"style1":["A","B"]}},)"
      R"({"id":"output","type":"output","repeat":3}],"edges":[{"from":"params","to":"output"},{"from":"params","to":"output"}]} 完)";
  // Only the chat gets a scripted answer. The assistant endpoint is tried first, answers 404 and
  // hands over to it.
  fake.Script(FakeSitePlanning::kAIChat, {FakeSitePlanning::AIChatContent(graph)});
  auto a = post("/api/canvas/assistant", Json{{"prompt", "画一张猫咪海报"}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["source"], "site");
  EXPECT_EQ(a.body["title"], "猫咪海报");
  EXPECT_EQ(a.body["nodes"][0]["fields"]["prompt"], Json::array({"猫，水彩质感"}));
  EXPECT_EQ(a.body["nodes"][0]["fields"]["style1"], Json::array({"A"}));
  EXPECT_EQ(a.body["nodes"][1]["repeat"], 1);
  EXPECT_EQ(a.body["edges"].size(), 1u);
  auto chat = fake.Bodies(FakeSitePlanning::kAIChat).at(0);
  EXPECT_EQ(chat["featureScope"], "canvas_assistant");
  EXPECT_EQ(chat["jsonMode"], true);
  EXPECT_EQ(chat["messages"].size(), 1u);

  auto again = post("/api/canvas/assistant", Json{{"prompt", "画一张猫咪海报"}});
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(fake.Count(FakeSitePlanning::kCanvasAssistant), 1u);  // the 404 is remembered
  // The second request goes straight to the chat, so its count rises while that of the endpoint
  // stays at 1.
  EXPECT_EQ(fake.Count(FakeSitePlanning::kAIChat), 2u);
}

TEST_F(Canvas, AssistantServiceEndpointAndProviderFallback) {
  signIn();
  // The first reply serves request a, the failure request b.
  fake.Script(FakeSitePlanning::kCanvasAssistant,
              {FakeReply::Json(R"({"title":"四季","nodes":[{"id":"o","type":"output","repeat":6}],"edges":[]})"),
               FakeSitePlanning::Failure(500)});
  auto a = post("/api/canvas/assistant", Json{{"prompt", "画一张秋天海报"}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["source"], "site");
  EXPECT_EQ(a.body["raw"]["title"], "四季");
  // The request asks for one picture, so the repeat of 6 is reduced inside the raw graph as well.
  EXPECT_EQ(a.body["raw"]["nodes"][0]["repeat"], 1);

  // A failing service is passed over for the provider; an unusable provider reply for the
  // local graph.
  useProvider();
  provider.QueueChat(FakeProvider::ChatText(R"({"title":"接口画布","nodes":[],"edges":[]})"));
  auto b = post("/api/canvas/assistant", Json{{"prompt", "四季插画系列"}});
  ASSERT_EQ(b.status, 200) << b.body.dump();
  EXPECT_EQ(b.body["source"], "provider");
  EXPECT_EQ(b.body["title"], "接口画布");
  // An array is valid JSON but no graph. With no model named, the request still succeeds through
  // the local graph.
  provider.QueueChat(FakeProvider::ChatText("[1,2,3]"));
  auto c = post("/api/canvas/assistant", Json{{"prompt", "四季插画系列"}});
  EXPECT_EQ(c.body["source"], "local");
  EXPECT_EQ(c.body["nodes"][0]["type"], "themes");

  // The same reply is an error once the caller names the model, because a local graph would hide
  // that the chosen model failed.
  provider.QueueChat(FakeProvider::ChatText("[1,2,3]"));
  auto d = post("/api/canvas/assistant", Json{{"prompt", "四季插画系列"}, {"modelRef", "fakep:chat-1"}});
  EXPECT_EQ(d.status, 400);
  EXPECT_EQ(d.body["error"], "自定义文本模型返回的画布 JSON 无法解析");
}

TEST_F(Canvas, AssistantThroughAnAgentTool) {
  // The tool reports a source of its own, which the answer replaces with harness. Its graph goes
  // through the same repair, so the repeat of 2 becomes 1.
  useHarness(R"({"title":"工具画布","source":"model","nodes":[{"id":"o","type":"output","repeat":2}],"edges":[]})");
  auto a = post("/api/canvas/assistant", Json{{"prompt", "只要一张猫"}, {"modelRef", "harness:mytool"}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["source"], "harness");
  EXPECT_EQ(a.body["harness"], "mytool");
  EXPECT_EQ(a.body["nodes"][0]["repeat"], 1);
}

}  // namespace
}  // namespace velmora::server
