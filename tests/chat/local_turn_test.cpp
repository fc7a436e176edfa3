// Slash commands and the rule-based turn (no text model): which wish each message is taken as,
// what runs, and the replies; the install source found inside a message.
#include <fstream>

#include "chat/chat_fixture.h"
#include "chat/local_turn.h"

namespace velmora::chat {
namespace {

using base::Json;

// Drives the two ways a message is answered without a text model. Slash commands are called
// directly and return whether the text was a command; other wishes go through ruleBased, which
// builds a context, runs the turn and hands back the filled response. The tests then compare
// replies, tool traces and the bodies the fixture recorded. Within a test the scripted state
// carries over from one step to the next, so the order of the steps matters.
class LocalTurn : public testing::ChatFixture {
 protected:
  ChatTurnResponse ruleBased(const std::string& text, bool direct = false) {
    ChatTurnResponse resp;
    auto ec = exec(resp);
    ec.directPrompt = direct;
    // The failure is only an EXPECT, so the caller still receives whatever the turn had filled in.
    auto st = handleChatWithoutTextProvider(ec, base::Context::Background(), text);
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    return resp;
  }
};

// Full-width and ASCII punctuation after a link or path is cut off. A bare a/b does not count as a
// source, while a Windows drive path does.
TEST(InstallSource, FindsLinksAndPaths) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"安装技能 https://github.com/a/b。", "https://github.com/a/b"},
      {"帮我安装 skill：/home/me/skills/brief）", "/home/me/skills/brief"},
      {"导入技能 /tmp/pack.zip, 谢谢", "/tmp/pack.zip"},
      {"安装 skill C:\\Users\\me\\s.md；", "C:\\Users\\me\\s.md"},
      {"安装 skill 给 a/b 用", ""},
      {"安装插件", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(findInstallSource(c.text), c.want) << c.text;
}

TEST_F(LocalTurn, SlashCommands) {
  auto md = dir.path() / "brief.md";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // command reads it.
  std::ofstream(md) << "---\nname: 简短\n---\n回答不超过三句。\n";
  ChatTurnResponse resp;
  auto handled = handleChatSlashCommand(env, base::Context::Background(), "/install-skill " + md.string(), resp);
  // Two layers are checked: the outer result holds an error or a bool, and the bool says whether
  // the text was taken as a command.
  ASSERT_TRUE(handled && *handled) << (handled ? "" : handled.error().message());
  EXPECT_TRUE(resp.skillsChanged);
  ASSERT_EQ(resp.toolCalls.size(), 1u);
  // The id comes from the skill's name.
  EXPECT_EQ(resp.toolCalls[0].summary, "已安装 Skill「简短」(简短)");
  EXPECT_EQ(resp.reply, "已成功安装 Skill **简短** (`简短`)，并已默认启用。\n\n你可以在左侧 Skills 面板随时开关，或在输入框用 `/简短` 显式调用它。");

  // Not commands: a letter straight after the word, or nothing after "/install-skill".
  for (std::string text : {"/update-skills", "/install-skill", "/install-skill   ", "随便聊聊"}) {
    ChatTurnResponse r;
    auto h = handleChatSlashCommand(env, base::Context::Background(), text, r);
    ASSERT_TRUE(h);
    // The result is false and not an error, which sets these texts apart from the failing commands
    // below.
    EXPECT_FALSE(*h) << text;
  }

  ChatTurnResponse failed;
  auto bad = handleChatSlashCommand(env, base::Context::Background(), "/install-skill /nowhere/x.md", failed);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), base::ErrorKind::kInvalidArgument);
  ChatTurnResponse upd;
  auto u = handleChatSlashCommand(env, base::Context::Background(), "/update-skill   nope", upd);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().kind(), base::ErrorKind::kInvalidArgument);

  // "/install-plugin": a bare name goes to the market, anything with a slash is a source; the
  // user typed it, so it runs without asking.
  Json sent;
  // Only the market callback is set. installPlugin stays unset, so the link further down fails
  // with its own message, which shows that the two forms take different paths.
  env.marketInstall = [&](const base::Context&, const Json& body) -> base::Result<Json> {
    sent = body;
    return Json{{"plugin", {{"id", "kit"}}}};
  };
  ChatTurnResponse pl;
  ASSERT_TRUE(*handleChatSlashCommand(env, base::Context::Background(), "/install-plugin kit", pl));
  EXPECT_EQ(sent["name"], "kit");
  EXPECT_EQ(pl.reply, "已完成插件安装：已从插件市场安装插件：kit。侧边栏导航会自动刷新。");
  EXPECT_TRUE(pl.pendingAction.is_null());
  ChatTurnResponse src;
  auto s = handleChatSlashCommand(env, base::Context::Background(), "/install-plugin https://x.example/p.zip", src);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "插件安装暂不可用");
  ASSERT_EQ(src.toolCalls.size(), 1u);  // the trace is kept even when it failed
  EXPECT_FALSE(src.toolCalls[0].ok);
}

TEST_F(LocalTurn, RuleBasedWishes) {
  // A skill update wins over a plugin search in the same message; always the built-in skill.
  auto up = ruleBased("帮我更新 Velmora skill 然后搜索插件");
  ASSERT_EQ(up.toolCalls.size(), 1u);
  EXPECT_EQ(up.toolCalls[0].name, "update_skill");
  // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
  // error text after it open.
  EXPECT_EQ(up.reply.rfind("更新Velmora Skill 失败：", 0), 0u);

  // A wish to install that names no source lists the skills and shows the command to type.
  auto ask = ruleBased("我想安装一个技能");
  EXPECT_EQ(ask.toolCalls.at(0).name, "list_skills");
  EXPECT_NE(ask.reply.find("/install-skill https://..."), std::string::npos);

  auto md = dir.path() / "s.md";
  std::ofstream(md) << "---\nname: 小技能\n---\n正文\n";
  // The full stop touches the path, so the install works only if it is cut off first.
  auto inst = ruleBased("请安装技能 " + md.string() + "。");
  EXPECT_EQ(inst.reply, "已为你完成安装：已安装 Skill「小技能」(小技能)。现在可以直接在会话中使用它。");
  EXPECT_TRUE(inst.pendingAction.is_null());

  // marketList is not set yet, so the reply falls back to the install command.
  auto noMarket = ruleBased("逛逛插件");
  EXPECT_EQ(noMarket.reply, "当前未能拉取到插件市场列表，你可以直接发送 `/install-plugin <插件链接或本地路径>` 安装插件。");

  Json plugins = Json::array();
  for (int i = 0; i < 10; ++i) {
    // Plugin 0 is installed and gets the mark; plugin 1 has an empty title, so its name p1 is
    // shown in place of one.
    plugins.push_back(Json{{"name", "p" + std::to_string(i)}, {"title", i == 1 ? "" : "插件" + std::to_string(i)},
                           {"description", "说明"}, {"installed", i == 0}});
  }
  env.marketList = [&](const base::Context&) -> base::Result<Json> { return Json{{"plugins", plugins}}; };
  auto list = ruleBased("搜索插件");
  EXPECT_EQ(list.reply.rfind("为你从插件市场查到以下插件（输入 `/install-plugin 插件名` 可直接安装）：\n\n- **插件0** (`p0`) *(已安装)*：说明\n- **p1** (`p1`)：说明\n", 0), 0u)
      << list.reply;
  // Two line breaks follow the heading and one ends each entry, so a total of 10 means the ten
  // plugins were cut to eight.
  EXPECT_EQ(std::count(list.reply.begin(), list.reply.end(), '\n'), 2 + 8);

  auto help = ruleBased("你好呀");
  EXPECT_EQ(help.reply.rfind("当前尚未配置可用于自由对话的第三方 OpenAI 兼容文本模型。", 0), 0u);
  EXPECT_TRUE(help.toolCalls.empty());
}

TEST_F(LocalTurn, RuleBasedPictures) {
  auto direct = ruleBased("  a red fox, watercolor  ", true);
  ASSERT_EQ(generated.size(), 1u);
  // The blanks around the message are trimmed, and the same text serves as prompt and title.
  EXPECT_EQ(generated[0]["items"][0]["prompt"], "a red fox, watercolor");
  EXPECT_EQ(generated[0]["title"], "a red fox, watercolor");
  EXPECT_EQ(direct.reply, "已按 **⚡ 提示词直出模式**（未调用Velmora Skill）使用模型 `site:img` 提交生图任务，图像完成后会在下方自动显影。");
  EXPECT_EQ(direct.runs.size(), 1u);

  planAnswer = Json{{"ok", true},
                    {"reply", "已规划两张"},
                    {"common", {{"style1", "FA-002"}, {"style2", ""}, {"mode", "graphic-text"}, {"ratio", "3:4"},
                                {"colors", {"C-01", "C-02"}}}},
                    {"items", {{{"index", 1}, {"title", "一"}, {"subject", "咖啡店"}, {"displayCopy", "早安"}, {"layout", "SB-001"}, {"ratio", "3:4"}},
                               {{"index", 2}, {"title", "二"}, {"subject", "书店"}, {"ratio", "1:1"}}}}};
  auto planned2 = ruleBased("画 2 张周末咖啡店治愈手账");
  // A count of one also shows that the direct turn above did not reach the planner.
  ASSERT_EQ(planned.size(), 1u);
  // The message names no ratio, yet 3:4 is sent as the selected one.
  EXPECT_EQ(planned[0], (Json{{"message", "画 2 张周末咖啡店治愈手账"}, {"selected", {{"ratio", "3:4"}}}}));
  ASSERT_EQ(generated.size(), 2u);
  // The plan's shared colour list reaches the item as one comma-joined string.
  EXPECT_EQ(generated[1]["items"][0]["color"], "C-01,C-02");
  EXPECT_EQ(generated[1]["items"][0]["text"], "早安");
  // The item's own 1:1 wins over the shared 3:4.
  EXPECT_EQ(generated[1]["items"][1]["ratio"], "1:1");
  EXPECT_EQ(planned2.reply, "已规划两张\n\n已使用生图模型 `site:img` 提交 **2 张** 画面任务，生成完成后会自动显影在下方。");

  // planAnswer still holds the two items from above, so planning succeeds and it is the generation
  // answer that asks for confirmation.
  generateAnswers.push_back(Json{{"needConfirm", true}, {"count", 2}});
  auto pending = ruleBased("帮我画两张海报");
  EXPECT_EQ(pending.reply, "本次生图预计费用超过了你设置的确认阈值，请点击下方「确认继续生成」。");
  EXPECT_FALSE(pending.pendingConfirm.is_null());

  // A plan with no items ends in the same opening words as the free-chat reply.
  planAnswer = Json{{"items", Json::array()}};
  auto empty = ruleBased("画一张雨夜书店插画");
  EXPECT_EQ(empty.reply.rfind("当前尚未配置", 0), 0u);
}

}  // namespace
}  // namespace velmora::chat
