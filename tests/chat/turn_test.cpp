// The chat turn against the fake provider: set-up checks and defaults, the window and its
// notes, the tool loop (parallel calls, bad arguments, unknown tools, the step and call limits,
// the early stop after picture submissions, a failing model call), usage and the cache key,
// confirmed actions, the pass-through mode's skills and the rule-based road.
#include "chat/chat_fixture.h"
#include "chat/turn.h"

namespace velmora::chat {
namespace {

using base::Json;
using testing::FakeProvider;

// A step with text and tool calls at once.
FakeProvider::Reply textAndCalls(const std::string& text, const std::vector<std::pair<std::string, std::string>>& calls) {
  // Arguments go in as JSON text, not as an object, the way the chat completions format carries
  // them. The ids are c1, c2 and so on, unlike the call_1 form of ChatToolCalls.
  Json tc = Json::array();
  int i = 0;
  for (const auto& [name, args] : calls) {
    tc.push_back(Json{{"id", "c" + std::to_string(++i)}, {"type", "function"}, {"function", {{"name", name}, {"arguments", args}}}});
  }
  Json body{{"id", "x"},
            {"object", "chat.completion"},
            {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", text}, {"tool_calls", tc}}}, {"finish_reason", "tool_calls"}}}}};
  return FakeProvider::Raw(200, body.dump());
}

class Turn : public testing::ChatFixture {
 protected:
  base::Result<ChatTurnResponse> run(const ChatTurnRequest& req) { return chatTurn(env, base::Context::Background(), req); }
  // Body of the n-th chat request since the test began, counted across runs. Past the end it is a
  // null Json, so a missing request shows up as a failed expectation and not as an index out of
  // range.
  Json sent(size_t n) {
    auto reqs = provider.RequestsTo("/chat/completions");
    return n < reqs.size() ? reqs[n].json : Json();
  }
};

TEST_F(Turn, RefusesTurnsWithoutAUserText) {
  // No history at all, a role in the wrong case, a role with a leading space, and a blank last
  // user text. The last one is refused although an earlier user message says hi, so earlier text
  // is not used in its place.
  std::vector<std::vector<ChatHistoryMessage>> bad = {
      {}, {{"User", "hi"}}, {{" user", "hi"}}, {{"user", "hi"}, {"assistant", "ok"}, {"user", "   "}}};
  for (const auto& msgs : bad) {
    ChatTurnRequest r;
    r.messages = msgs;
    auto out = run(r);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "请输入要发送的内容");
    EXPECT_EQ(out.error().kind(), base::ErrorKind::kInvalidArgument);
  }
}

TEST_F(Turn, WindowKeepsTheLastTwentyWithNotes) {
  std::vector<ChatHistoryMessage> msgs;
  for (int i = 0; i < 25; ++i) msgs.push_back({i % 2 ? "assistant" : "user", "m" + std::to_string(i)});
  // This message and the next lie inside the window, positions 5 to 24. They are removed after the
  // cut to twenty, so 18 remain and m4 does not move up to fill the gap.
  msgs[22] = {" system ", "ignored"};
  msgs[23] = {"assistant", "   "};
  auto w = buildChatWindow(msgs, 24, "resolved", "9:16", 2);
  ASSERT_EQ(w.size(), 18u);
  EXPECT_EQ(w.front().content, "m5");
  EXPECT_EQ(w.back().content, "resolved\n\n[默认比例 9:16，附带参考图 2 张]");
  // With ratio 3:4 and no reference pictures there is nothing to tell the model, and the note is
  // left out.
  EXPECT_EQ(buildChatWindow(msgs, 24, "r", "3:4", 0).back().content, "r");
  // A user message before the window carries nothing.
  auto early = buildChatWindow(msgs, 2, "resolved", "9:16", 1);
  for (const auto& m : early) EXPECT_EQ(m.content.get<std::string>().find("resolved"), std::string::npos);
}

TEST_F(Turn, ToolLoopRunsEveryCallAndTellsTheModel) {
  useProvider();
  provider.QueueChat(FakeProvider::ChatToolCalls({{"search_resources", R"({"kind":"layouts","query":"分镜"})"},
                                                  {"generate_images", R"({"items":"oops"})"},
                                                  {"delete_everything", "{}"}}));
  provider.QueueChat(FakeProvider::ChatTextWithUsage("  好的，已经查到。 ", Json{{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}));
  auto req = turn("帮我找分镜图型");
  req.sessionId = " s1 ";
  req.imageModelRef = " fakep:img ";
  auto out = run(req);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->source, "provider");
  EXPECT_EQ(out->textModel, "fakep:chat-1");
  EXPECT_EQ(out->imageModel, "fakep:img");
  EXPECT_EQ(out->reply, "好的，已经查到。");
  ASSERT_EQ(out->toolCalls.size(), 3u);
  EXPECT_TRUE(out->toolCalls[0].ok);
  EXPECT_EQ(out->toolCalls[1].summary, "缺少生图 items 参数");
  EXPECT_EQ(out->toolCalls[2].summary, "未知工具：delete_everything");
  // Each step went out as it happened.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].first, "chat");
  EXPECT_EQ(events[1].second["sessionId"], "s1");
  EXPECT_EQ(events[1].second["step"]["summary"], "缺少生图 items 参数");
  ASSERT_TRUE(out->usage);
  EXPECT_EQ(out->usage->total_tokens, 15);

  Json first = sent(0);
  EXPECT_EQ(first["prompt_cache_key"], "velmora-chat:s1");
  EXPECT_EQ(first["tools"].size(), 9u);
  EXPECT_EQ(first["messages"][0]["role"], "system");
  Json second = sent(1)["messages"];
  ASSERT_EQ(second.size(), 6u);  // system, user, assistant with calls, three tool answers
  // The assistant message with its calls has to come before the answers, and each answer names its
  // call by tool_call_id; the chat completions API rejects a tool answer without a matching call.
  EXPECT_EQ(second[2]["tool_calls"].size(), 3u);
  EXPECT_EQ(second[3]["tool_call_id"], "call_1");
  EXPECT_EQ(second[3]["name"], "search_resources");
  EXPECT_EQ(second[5]["content"], "{\"error\":\"未知工具：delete_everything\",\"ok\":false}");
}

// Step 1 asks for ten calls: eight run and two are refused, but the ten are traced. Five more
// steps of one call each make 15 traces and six requests, where the step limit ends the loop.
TEST_F(Turn, LimitsOnStepsAndCallsPerStep) {
  useProvider();
  std::vector<std::pair<std::string, std::string>> ten(10, {"list_skills", "{}"});
  provider.QueueChat(FakeProvider::ChatToolCalls(ten));
  provider.SetDefaultChat(FakeProvider::ChatToolCalls({{"list_skills", "{}"}}));
  auto out = run(turn("列出技能"));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(provider.RequestsTo("/chat/completions").size(), 6u);
  EXPECT_EQ(out->reply, "已完成相关操作，请查看上方执行结果。");
  ASSERT_EQ(out->toolCalls.size(), 15u);
  EXPECT_FALSE(out->toolCalls[8].ok);
  EXPECT_NE(out->toolCalls[8].summary.find("每步最多 8 个"), std::string::npos);
  EXPECT_TRUE(out->toolCalls[7].ok);
  EXPECT_FALSE(out->usage);
}

// A step that only submits pictures ends the turn without another model call; a different tool in
// the same step keeps the loop going, so the model gets its result. The provider's request count
// runs on through the test: 2 after the first turn, 3 after the second.
TEST_F(Turn, EarlyStopAfterPictures) {
  useProvider();
  // Pictures with another tool in the same step: the loop goes on.
  provider.QueueChat(FakeProvider::ChatToolCalls({{"generate_images", R"({"items":[{"theme":"猫","style":"FA-002","layout":"SB-001","color":"c-01","text":"喵\n喵"}]})"},
                                                  {"list_skills", "{}"}}));
  provider.QueueChat(FakeProvider::ChatText(""));
  auto mixed = run(turn("画一只猫"));
  ASSERT_TRUE(mixed);
  EXPECT_EQ(provider.RequestsTo("/chat/completions").size(), 2u);
  EXPECT_EQ(mixed->reply, "已按你的要求提交生图任务，图像完成后会在下方自动显影。");
  ASSERT_EQ(mixed->runs.size(), 1u);
  EXPECT_EQ(mixed->runs[0]["status"], "done");  // refreshed from the store

  // Pictures only: the reply is built locally, one model call.
  provider.QueueChat(FakeProvider::ChatToolCalls({{"generate_images", R"({"items":[{"theme":"猫","style":"FA-002","layout":"SB-001","color":"c-01","text":"喵\n喵","ratio":"1:1"}]})"}}));
  auto one = run(turn("画一只猫"));
  ASSERT_TRUE(one);
  EXPECT_EQ(provider.RequestsTo("/chat/completions").size(), 3u);
  // Numbers are shown in upper case with the name found for them, so c-01 becomes C-01 with its
  // colour name; the line break in the text becomes a slash.
  EXPECT_EQ(one->reply,
            "生图任务已提交，图像正在下方实时绘制并自动显影。\n\n**本次方案**\n- **画风**：FA-002 Hand Drawn\n- **图型**：SB-001 版式 SB-001\n"
            "- **主题色**：C-01 橙 红\n- **比例**：1:1\n- **文案**：喵 / 喵");

  provider.QueueChat(FakeProvider::ChatToolCalls({{"generate_images", R"({"title":"周末","items":[{"theme":"a"},{"theme":"b","text":"早"}]})"}}));
  auto two = run(turn("画两张"));
  ASSERT_TRUE(two);
  // With more than one picture the plan turns into a numbered list. The second entry shows the
  // text of b in place of its theme, and FA-002 is the default style, as neither item named one.
  EXPECT_EQ(two->reply, "已提交 **2 张**「周末」生图任务，图像正在下方实时绘制并自动显影。\n\n1. **FA-002 Hand Drawn** — a\n2. **FA-002 Hand Drawn** — 文案：「早」");

  provider.QueueChat(textAndCalls(" 马上画好 ", {{"generate_images", R"({"items":[{"theme":"a"}]})"}}));
  EXPECT_EQ(run(turn("画"))->reply, "马上画好");

  generateAnswers.push_back(Json{{"needConfirm", true}, {"count", 1}, {"totalCents", 90}, {"freeCount", 0}, {"limitCents", 10}});
  provider.QueueChat(FakeProvider::ChatToolCalls({{"generate_images", R"({"items":[{"theme":"a"}]})"}}));
  auto pending = run(turn("画"));
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->reply, "本次生图预计费用超过了你设置的确认阈值，请点击下方「确认继续生成」。");
  EXPECT_EQ(pending->pendingConfirm["needConfirm"], true);
  EXPECT_TRUE(pending->runs.empty());
}

TEST_F(Turn, GenerationSummaries) {
  auto ctx = base::Context::Background();
  // Longer than the 120 characters shown: the line break becomes a space, so 4 characters up to
  // that space and 116 of the 200 p's remain.
  std::string longPrompt = "第一行\n" + std::string(200, 'p');
  EXPECT_EQ(buildChatGenerateSummary(env, ctx, "", "", nullptr, {Json{{"prompt", longPrompt}, {"theme", "t"}, {"ratio", "9:16"}}}, "m", true),
            "已开启 **⚡ 提示词直出模式**（未调用Velmora Skill），生图任务已提交，图像正在下方实时绘制。\n\n- **比例**：9:16\n- **直出提示词**：第一行 " +
                std::string(116, 'p'));
  // An entry shows the prompt, and the theme only where the prompt is empty, as for 猫.
  EXPECT_EQ(buildChatGenerateSummary(env, ctx, "", "", nullptr, {Json{{"prompt", ""}, {"theme", "猫"}}, Json{{"prompt", "狗"}}}, "m", true),
            "已按 **⚡ 提示词直出模式**（未调用Velmora Skill）提交 **2 张**生图任务，图像正在下方实时绘制。\n\n1. 猫\n2. 狗");
  EXPECT_EQ(buildChatGenerateSummary(env, ctx, "  ", "", nullptr, {}, "m", false), "已提交生图任务，图像完成后会在下方实时显影。");
  EXPECT_EQ(buildChatGenerateSummary(env, ctx, "说明", "", Json{{"needConfirm", true}}, {}, "m", false),
            "本次生图预计费用超过了你设置的确认阈值，请点击下方「确认继续生成」。");
  // Unknown codes stand as they are; a blank style is "-".
  EXPECT_EQ(buildChatGenerateSummary(env, ctx, "", "", nullptr,
                                     {Json{{"style", ""}, {"theme", std::string(40, 'x')}}, Json{{"style", "ZZ-9"}, {"layout", "QQ-1"}, {"text", "a\nb"}}},
                                     "m", false),
            "已提交 **2 张**生图任务，图像正在下方实时绘制并自动显影。\n\n1. **-** — " + std::string(36, 'x') + "\n2. **ZZ-9 · QQ-1** — 文案：「a / b」");
}

// list_skills in each step keeps the early stop from ending the loop, so the turn reaches the
// failing third request. The error replaces the whole response, yet the two submissions already
// made are not undone.
TEST_F(Turn, AFailedModelCallEndsTheTurnButKeepsWhatRan) {
  useProvider();
  provider.QueueChat(FakeProvider::ChatToolCalls({{"generate_images", R"({"items":[{"theme":"a"}]})"}, {"list_skills", "{}"}}));
  provider.QueueChat(FakeProvider::ChatToolCalls({{"generate_images", R"({"items":[{"theme":"b"}]})"}, {"list_skills", "{}"}}));
  provider.QueueChat(FakeProvider::Error(500, "过载"));
  auto out = run(turn("画"));
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message().find("过载"), std::string::npos);
  EXPECT_EQ(generated.size(), 2u);
}

// A model call for install_skill only asks. The first turn stores nothing and returns the tool
// name and arguments as pendingAction; a second turn that sends them back runs them without asking
// the model.
TEST_F(Turn, ConfirmedActionRunsExactlyWhatWasNamed) {
  useProvider();
  provider.QueueChat(FakeProvider::ChatToolCalls({{"install_skill", R"({"id":"mine","name":"我的","content":"每次都说你好"})"}}));
  provider.QueueChat(FakeProvider::ChatText("需要你确认一下"));
  auto asked = run(turn("装一个打招呼的技能"));
  ASSERT_TRUE(asked);
  EXPECT_TRUE(store->List()->empty());
  ASSERT_FALSE(asked->pendingAction.is_null());
  EXPECT_EQ(asked->pendingAction["tool"], "install_skill");

  auto req = turn("装一个打招呼的技能");
  req.confirmAction = ConfirmedAction{asked->pendingAction["tool"], asked->pendingAction["arguments"]};
  auto done = run(req);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->source, "local");
  EXPECT_TRUE(done->skillsChanged);
  EXPECT_EQ(done->reply, "已按你的确认完成：已安装 Skill「我的」(mine)。");
  EXPECT_EQ(store->Get("mine")->source, "chat");
  EXPECT_EQ(provider.RequestsTo("/chat/completions").size(), 2u);  // no model call for the confirmation

  // Picture submission is not among the actions that can be confirmed this way, so the request is
  // refused.
  auto other = turn("x");
  other.confirmAction = ConfirmedAction{"generate_images", "{}"};
  EXPECT_FALSE(run(other));
}

TEST_F(Turn, PassThroughModeDropsTheBuiltinSkill) {
  useProvider();
  skills::ManagerOptions opts;
  opts.builtinText = "---\nname: 官方\n---\n官方规则";
  opts.builtinVersion = "1.0.0";
  store = std::make_shared<skills::Manager>(dir.path() / "skills-builtin", opts);
  ASSERT_TRUE(store->EnsureBuiltin());
  ASSERT_TRUE(store->Get("velmora-skill"));
  ASSERT_TRUE(store->InstallInline("mine", "我的", "", "---\nname: 我的\n---\n我的规则", "test"));
  provider.SetDefaultChat(FakeProvider::ChatText("好"));
  auto req = turn("/velmora-skill 画只猫");
  req.directPrompt = true;
  // The built-in skill is asked for twice, by slash command and by id; both have to be dropped,
  // while "mine" stays.
  req.skillIds = std::vector<std::string>{"velmora-skill", "mine"};
  auto out = run(req);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->usedSkills.size(), 1u);
  EXPECT_EQ(out->usedSkills[0].id, "mine");
  Json msgs = sent(0)["messages"];
  std::string system = msgs[0]["content"];
  EXPECT_EQ(system.find("官方规则"), std::string::npos);
  EXPECT_EQ(system.find("显式调用"), std::string::npos);
  EXPECT_EQ(msgs[1]["content"], "画只猫");
  // A missing session id gives "default", and the suffix keeps the key apart from normal turns,
  // whose tool list differs.
  EXPECT_EQ(sent(0)["prompt_cache_key"], "velmora-chat:default:direct");
  EXPECT_EQ(sent(0)["tools"].size(), 8u);
}

// useProvider is not called, so there is no text model: the turn goes to the planner, once, and
// reports site:auto as its text model.
TEST_F(Turn, NoTextModelIsTheRuleBasedRoad) {
  auto out = run(turn("画一张雨夜书店插画"));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->source, "local");
  EXPECT_EQ(out->textModel, "site:auto");
  EXPECT_EQ(out->imageModel, "site:gpt-image-2.6");
  EXPECT_EQ(planned.size(), 1u);

  // A slash command answers before any back end, even a broken model reference.
  auto req = turn("/install-plugin kit");
  // The same broken reference is used twice. The slash command fails on the plugin market, which
  // shows that it ran before the model was looked up; the plain text then fails on the reference
  // itself.
  req.textModelRef = "nobody:x";
  auto slash = run(req);
  ASSERT_FALSE(slash);
  EXPECT_EQ(slash.error().message(), "插件市场暂不可用");
  auto broken = run([] { auto r = turn("hi"); r.textModelRef = "nobody:x"; return r; }());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "所选自定义接口不可用或已停用，请在「设置」中重新选择");
}

}  // namespace
}  // namespace velmora::chat
