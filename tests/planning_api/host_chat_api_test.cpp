// The host AI chat through the real router: each road's answer, the skill block, the automatic
// chain and its failures, the plugin scope and the model summary.
#include "planning_api/live_planning.h"
#include "server/h_planning.h"
#include "server/test_env.h"

namespace velmora::server {
namespace {

using base::Json;
using testing::FakeProvider;
using testing::FakeSitePlanning;

// Each test gets its own server, provider and web service from the fixture, so queued answers and
// recorded requests can't leak between tests.
class HostChat : public testing::LivePlanning {};

// The provider road, checked at both ends: the answer given to the caller and the request the fake
// provider recorded. The system text is trimmed and the usable skills are appended to it, so both
// travel as one system message.
TEST_F(HostChat, ProviderRoadAddsEnabledSkillsToTheSystemPrompt) {
  useProvider();
  // Only the text after the second --- line reaches the prompt; the front matter is dropped. A
  // fresh install counts as enabled, since "brief" is never switched on here, so "loud" has to be
  // switched off.
  ASSERT_TRUE(srv->Skills->InstallInline("brief", "简短", "", "---\nname: 简短\n---\n回答不超过三句。", "test"));
  ASSERT_TRUE(srv->Skills->InstallInline("loud", "大声", "", "---\nname: 大声\n---\n全部大写。", "test"));
  ASSERT_TRUE(srv->Skills->SetEnabled("loud", false));
  provider.QueueChat(FakeProvider::ChatText("好的"));
  // Four ids leave one block: "loud" is disabled, "BRIEF" matches "brief" whatever its case, the
  // repeated "brief" adds nothing and the unknown "nope" is skipped without an error.
  auto a = post("/api/host/models/chat", Json{{"modelRef", "fakep:chat-1"},
                                              {"system", "  你是助手  "},
                                              {"skillIds", {"loud", "BRIEF", "brief", "nope"}},
                                              {"messages", {{{"role", "user"}, {"content", "你好"}}}},
                                              {"jsonMode", true}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  // The whole body is compared, so an extra field fails too. The model comes back without the
  // "fakep:" part of the reference.
  EXPECT_EQ(a.body, (Json{{"content", "好的"}, {"model", "chat-1"}, {"provider", "fakep"}, {"source", "provider"}, {"text", "好的"}}));
  Json msgs = providerMessages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0]["role"], "system");
  EXPECT_EQ(msgs[0]["content"],
            "你是助手\n\n请严格遵循以下已启用的 Agent Skill 规范执行任务：\n\n<skill id=\"brief\" name=\"简短\">\n回答不超过三句。\n</skill>");
  EXPECT_EQ(msgs[1], (Json{{"role", "user"}, {"content", "你好"}}));
  // The caller's jsonMode becomes response_format in the provider's request.
  EXPECT_TRUE(provider.RequestsTo("/chat/completions")[0].json.contains("response_format"));

  // A system text alone is a conversation; nothing at all is refused before any back end.
  provider.QueueChat(FakeProvider::ChatText("只有系统"));
  EXPECT_EQ(post("/api/host/models/chat", Json{{"modelRef", "fakep:chat-1"}, {"system", "规则"}}).body["text"], "只有系统");
  // "nope" yields no skill block, so there is neither system text nor a message to send.
  auto empty = post("/api/host/models/chat", Json{{"modelRef", "fakep:chat-1"}, {"skillIds", {"nope"}}});
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body["error"], "messages 不能为空");
  // Valid JSON of the wrong type, a string where the list belongs, is the caller's error and must
  // give 400.
  auto bad = send("POST", "/api/host/models/chat", "{\"messages\":\"hi\"}");
  EXPECT_EQ(bad.status, 400);
}

// The steps build on each other: signed out, then signed in, then with a provider as well. The
// sign-in lasts to the end, which is why the automatic requests still have the service to try.
TEST_F(HostChat, SiteRoadAndTheAutomaticChain) {
  // A named site route doesn't look for another road when signed out; it answers 401 with a code
  // the caller can test for.
  auto out = post("/api/host/models/chat", Json{{"modelRef", "site:gpt"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}});
  EXPECT_EQ(out.status, 401);
  EXPECT_EQ(out.body["code"], "login_required");

  signIn();
  fake.Script(FakeSitePlanning::kAIChat, {FakeSitePlanning::AIChatContent("来自网站")});
  // The capability is trimmed and lower-cased on its way out: " VISION " arrives as "vision".
  auto a = post("/api/host/models/chat", Json{{"modelRef", "site:gpt"}, {"capability", " VISION "}, {"system", "看图"},
                                              {"messages", {{{"role", "user"}, {"content", "hi"}}}}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["source"], "site");
  EXPECT_EQ(a.body["text"], "来自网站");
  EXPECT_EQ(a.body["service"], "velmora-text");
  EXPECT_EQ(a.body["usage"]["total_tokens"], 7);
  auto body = fake.Bodies(FakeSitePlanning::kAIChat).at(0);
  EXPECT_EQ(body["capability"], "vision");
  EXPECT_EQ(body["featureScope"], "plugin_chat");
  // The service receives the system text as the first message, so a separate "system" key must not
  // be sent as well. Likewise "tools" is left out when the caller gave none.
  EXPECT_EQ(body["messages"][0], (Json{{"role", "system"}, {"content", "看图"}}));
  EXPECT_FALSE(body.contains("system"));
  EXPECT_FALSE(body.contains("tools"));

  // Automatic: a failing service is passed over for the provider.
  useProvider();
  fake.Script(FakeSitePlanning::kAIChat, {FakeSitePlanning::Failure(500)});
  provider.QueueChat(FakeProvider::ChatText("接口答"));
  // Without a modelRef the service is tried first. Its 500 stays hidden because the provider then
  // answers.
  auto auto1 = post("/api/host/models/chat", Json{{"messages", {{{"role", "user"}, {"content", "hi"}}}}});
  ASSERT_EQ(auto1.status, 200) << auto1.body.dump();
  EXPECT_EQ(auto1.body["source"], "provider");

  // A provider that fails ends the automatic chain with its own error.
  provider.QueueChat(FakeProvider::Error(503, "过载"));
  auto auto2 = post("/api/host/models/chat", Json{{"messages", {{{"role", "user"}, {"content", "hi"}}}}});
  EXPECT_NE(auto2.status, 200);
  // Only a part of the error is compared, which leaves room for words around the provider's own
  // text.
  EXPECT_NE(std::string(auto2.body["error"]).find("过载"), std::string::npos) << auto2.body.dump();
}

// The fixture clears providers and tools and signs out, so nothing can answer. The automatic route
// names both ways to set something up, while a named but unknown provider gets a message about
// that choice.
TEST_F(HostChat, NothingConfiguredSaysWhatToDo) {
  auto a = post("/api/host/models/chat", Json{{"capability", "vision"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["error"], "请先登录Velmora账号使用官方智能文字/视觉服务，或在「设置 → 第三方接口」中添加自定义接口");
  EXPECT_EQ(post("/api/host/models/chat", Json{{"modelRef", "nobody:x"}, {"system", "s"}}).body["error"],
            "所选自定义接口不可用或已停用，请在「设置」中重新选择");
}

TEST_F(HostChat, HarnessRoadReportsTheRun) {
  // The tool is a shell script that discards its input and prints this text, so the answer shows
  // that a process was really run.
  useHarness("工具的回答");
  auto a = post("/api/host/models/chat", Json{{"modelRef", "harness:mytool"}, {"sessionKey", "k1"},
                                              {"messages", {{{"role", "user"}, {"content", "hi"}}}}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["source"], "harness");
  EXPECT_EQ(a.body["text"], "工具的回答");
  EXPECT_EQ(a.body["harness"], "mytool");
  EXPECT_EQ(a.body["harnessName"], "我的工具");
  EXPECT_EQ(a.body["model"], "我的工具");  // the run named no model
  // This is the first run under "k1", so no earlier session could be reused.
  EXPECT_EQ(a.body["warmSession"], false);
  EXPECT_TRUE(a.body["elapsedMs"].is_number_integer());
}

// A plugin's token reaches only the roads its scope names; the workbench's own token all.
TEST_F(HostChat, PluginCallsStayInsideTheirScope) {
  // Both back ends work, so a refusal below can come only from the scope.
  useHarness("工具的回答");
  useProvider();
  // The table knows one plugin token, limited to the provider road. The server's own token isn't
  // in it and is not held to a scope.
  srv->hooks.PluginModelScope = [](const std::string& token) -> std::optional<std::vector<std::string>> {
    if (token == "plug-token") return std::vector<std::string>{"provider"};
    return std::nullopt;
  };
  // The handler is called directly because post() puts the server's own token on each request. It
  // also gives access to the error itself, with its code.
  auto call = [&](const std::string& token, const std::string& ref) {
    auto r = testing::MakeRequest("POST", "/api/host/models/chat", {{"X-Velmora-Token", token}, {"Content-Type", "application/json"}},
                                  base::Marshal(Json{{"modelRef", ref}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}}));
    http::RecordingWriter w;
    return hostModelsChat(*srv, w, r);
  };
  auto denied = call("plug-token", "harness:mytool");
  ASSERT_FALSE(denied);
  EXPECT_EQ(errorStatus(denied.error()), 403);
  EXPECT_EQ(denied.error().code(), "token_scope_denied");
  provider.QueueChat(FakeProvider::ChatText("可以"));
  auto allowed = call("plug-token", "fakep:chat-1");
  ASSERT_TRUE(allowed) << allowed.error().message();
  EXPECT_EQ((**allowed)["text"], "可以");
  auto own = call(srv->Token, "harness:mytool");
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ((**own)["source"], "harness");
}

// The purpose is matched without regard to case. The image answer is checked by its exact set of
// keys, sorted first so that their order doesn't matter; a text-only key slipping in would fail
// here.
TEST_F(HostChat, ModelSummaryByPurpose) {
  auto image = get("/api/host/models?purpose=IMAGE");
  ASSERT_EQ(image.status, 200) << image.body.dump();
  std::vector<std::string> keys;
  for (auto& [k, v] : image.body.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"costLimitCents", "defaultModel", "loggedIn", "providers", "site"}));
  auto text = get("/api/host/models?purpose=text");
  EXPECT_EQ(text.body.size(), 8u);
  EXPECT_TRUE(text.body.contains("harnesses"));
  // An unknown purpose is not refused; the answer still has the text providers and the site.
  auto all = get("/api/host/models?purpose=whatever");
  EXPECT_TRUE(all.body.contains("textProviders"));
  EXPECT_TRUE(all.body.contains("site"));
}

}  // namespace
}  // namespace velmora::server
