// The skill and plugin tools: a model's install or removal waits for the user and names exactly
// what would run; confirmed calls run, send their events and set the turn's flags; the market
// tools filter, cap and fail clearly while the market is not wired in.
#include <fstream>

#include "chat/chat_fixture.h"
#include "settings/settings.h"

namespace velmora::chat {
namespace {

using base::Json;

class ManageTools : public testing::ChatFixture {
 protected:
  std::string writeSkillFile(const std::string& name) {
    auto p = dir.path() / (name + ".md");
    std::ofstream(p) << "---\nname: " << name << "\ndescription: 测试技能\n---\n按要求回答。\n";
    return p.string();
  }
};

TEST_F(ManageTools, ModelAsksUserBeforeInstallingOrRemoving) {
  std::string path = writeSkillFile("brief");
  struct Case {
    std::string tool, args, target;
  } cases[] = {
      {"install_skill", R"({"source":")" + path + R"("})", "来源 " + path},
      {"install_skill", R"({"id":"mine","name":"我的","content":"正文"})", "自行撰写的「我的」"},
      {"remove_skill", R"({"id":" brief "})", "「 brief 」"},
      {"install_plugin", R"({"marketName":"canvas-kit","sourceId":"official"})", "插件市场中的「canvas-kit」（源 official）"},
      {"install_plugin", R"({"source":"https://example.com/p.zip","enable":false})", "来源 https://example.com/p.zip"},
  };
  for (const auto& c : cases) {
    auto r = call(c.tool, c.args);
    EXPECT_FALSE(r.trace.ok) << c.args;
    EXPECT_EQ(r.result["needConfirm"], true) << c.args;
    EXPECT_EQ(r.resp.pendingAction["tool"], c.tool);
    EXPECT_EQ(r.resp.pendingAction["target"], c.target);
    EXPECT_EQ(r.trace.summary.rfind("等待你确认：", 0), 0u) << r.trace.summary;
    EXPECT_FALSE(r.resp.skillsChanged);
    EXPECT_FALSE(r.resp.pluginsChanged);
  }
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(store->List()->empty());

  // The confirmation's own arguments run exactly what it named.
  auto asked = call("install_skill", R"({"source":")" + path + R"(","content":"ignored"})");
  std::string confirmed = asked.resp.pendingAction["arguments"];
  EXPECT_EQ(base::ParseJSON(confirmed)->size(), 1u);  // the inline fields are not part of a source install
  auto done = call("install_skill", confirmed, true);
  ASSERT_TRUE(done.trace.ok) << done.trace.summary;
  EXPECT_EQ(done.trace.summary, "已安装 Skill「brief」(brief)");
  EXPECT_EQ(done.result, (Json{{"description", "测试技能"}, {"enabled", true}, {"id", "brief"}, {"name", "brief"}, {"ok", true}}));
  EXPECT_TRUE(done.resp.skillsChanged);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (std::pair<std::string, Json>{"skills", Json{{"id", "brief"}, {"updated", true}}}));
}

TEST_F(ManageTools, SkillToolsConfirmed) {
  auto inl = call("install_skill", R"({"id":"mine","name":"我的","description":"d","content":"正文"})", true);
  ASSERT_TRUE(inl.trace.ok) << inl.trace.summary;
  EXPECT_EQ(store->Get("mine")->source, "chat");

  auto list = call("list_skills", "garbage");
  ASSERT_TRUE(list.trace.ok);
  EXPECT_EQ(list.trace.summary, "共 1 个已安装 Skill");
  const Json& item = list.result["items"][0];
  EXPECT_EQ(item["id"], "mine");
  EXPECT_FALSE(item.contains("content"));
  EXPECT_FALSE(item.contains("dir"));
  EXPECT_TRUE(item.contains("updateAvailable"));

  auto noContent = call("install_skill", R"({"source":"  "})", true);
  EXPECT_FALSE(noContent.trace.ok);
  EXPECT_FALSE(noContent.trace.summary.empty());
  EXPECT_EQ(call("install_skill", R"({"source":7})", true).result["error"], "install_skill 参数无效");

  events.clear();
  auto removed = call("remove_skill", R"({"id":"mine"})", true);
  ASSERT_TRUE(removed.trace.ok) << removed.trace.summary;
  EXPECT_EQ(removed.trace.summary, "已卸载 Skill: mine");
  EXPECT_EQ(removed.result, (Json{{"ok", true}, {"removed", "mine"}}));
  EXPECT_EQ(events.at(0).second, (Json{{"removed", "mine"}, {"updated", true}}));
  EXPECT_FALSE(call("remove_skill", R"({"id":"../etc"})", true).trace.ok);

  // update_skill: a blank id means the built-in skill; the store's error comes back as it is.
  auto up = call("update_skill", "not json");
  EXPECT_FALSE(up.trace.ok);
  EXPECT_EQ(up.trace.label, "更新 Skill");
  EXPECT_FALSE(up.resp.skillsChanged);
}

TEST_F(ManageTools, PluginListAndMarket) {
  auto list = call("list_plugins", "");
  ASSERT_TRUE(list.trace.ok);
  EXPECT_EQ(list.result["community"][0]["enabled"], false);  // no plugins map in the settings
  EXPECT_EQ(list.result["builtin"][0]["id"], "canvas");
  EXPECT_EQ(list.trace.summary, "已获取插件列表");

  // Not wired in: a clear error for the model.
  EXPECT_EQ(call("search_market_plugins", "{}").result["error"], "插件市场暂不可用");
  EXPECT_EQ(call("install_plugin", R"({"marketName":"x"})", true).result["error"], "插件市场暂不可用");
  EXPECT_EQ(call("install_plugin", R"({"source":"/tmp/p"})", true).result["error"], "插件安装暂不可用");
  EXPECT_EQ(call("install_plugin", R"({"enable":"yes"})", true).result["error"], "install_plugin 参数无效");
  EXPECT_EQ(call("install_plugin", R"({"marketName":" "})", true).result["error"], "请提供 marketName 或 source");

  Json plugins = Json::array();
  for (int i = 0; i < 30; ++i) {
    plugins.push_back(Json{{"sourceId", "official"}, {"name", "kit-" + std::to_string(i)}, {"title", "工具"},
                           {"description", "画布助手"}, {"categories", {"canvas"}}, {"latestVersion", "1.0.0"},
                           {"installed", i == 0}, {"enabled", false}, {"extra", "not copied"}});
  }
  env.marketList = [&](const base::Context&) -> base::Result<Json> {
    return Json{{"plugins", plugins}, {"errors", Json::array({Json{{"sourceId", "m2"}, {"error", "超时"}}})}};
  };
  auto found = call("search_market_plugins", R"({"query":"画布助手"})");
  ASSERT_TRUE(found.trace.ok);
  EXPECT_EQ(found.result["plugins"].size(), 12u);
  EXPECT_EQ(found.result["plugins"][0]["name"], "kit-0");
  EXPECT_FALSE(found.result["plugins"][0].contains("extra"));
  EXPECT_EQ(found.result["errors"][0]["sourceId"], "m2");
  auto byCategory = call("search_market_plugins", R"({"query":"CANVAS"})");
  EXPECT_EQ(byCategory.result["plugins"].size(), 12u);
  auto none = call("search_market_plugins", R"({"query":"画布 助手"})");  // one phrase, not words
  EXPECT_TRUE(none.result["plugins"].is_null());
  EXPECT_EQ(none.trace.summary, "插件市场匹配到 0 个插件");

  Json sent;
  env.marketInstall = [&](const base::Context&, const Json& body) -> base::Result<Json> {
    sent = body;
    return Json{{"plugin", {{"id", "kit-3"}}}};
  };
  auto market = call("install_plugin", R"({"marketName":" kit-3 ","source":"/ignored"})", true);
  ASSERT_TRUE(market.trace.ok);
  EXPECT_EQ(sent, (Json{{"sourceId", ""}, {"name", "kit-3"}, {"enable", true}}));
  EXPECT_EQ(market.trace.summary, "已从插件市场安装插件： kit-3 ");
  EXPECT_TRUE(market.resp.pluginsChanged);
}

TEST_F(ManageTools, SourceInstallEnablesSafely) {
  Json record{{"id", "own"}, {"kind", "velmora"}, {"name", ""}, {"enabled", false}};
  env.installPlugin = [&](const base::Context&, const std::string&) -> base::Result<Json> { return record; };

  auto ok = call("install_plugin", R"({"source":"/plugins/own"})", true);
  ASSERT_TRUE(ok.trace.ok);
  EXPECT_EQ(ok.trace.summary, "已安装插件「own」(own)");
  EXPECT_EQ(ok.result["plugin"]["enabled"], true);
  EXPECT_EQ(settings::Get().plugins.at("community:own"), true);
  EXPECT_EQ(events.back().first, "plugins");

  // DSH code runs with full access: only the plugins view's confirmation switches it on, which a
  // chat turn cannot show, so it stays off and the user is told where to confirm.
  record = Json{{"id", "dshp"}, {"kind", "dsh"}, {"name", ""}, {"enabled", false}, {"dsh", {{"compat", "full"}}}};
  auto dsh = call("install_plugin", R"({"source":"/plugins/dshp"})", true);
  ASSERT_TRUE(dsh.trace.ok);
  EXPECT_EQ(dsh.result["plugin"]["enabled"], false);
  EXPECT_EQ(dsh.result["plugin"]["needsConfirmation"], true);
  EXPECT_EQ(dsh.result["enableError"], "DSH 插件会在本机以完整权限运行代码，需在「插件」页确认后启用，已安装但未启用");
  EXPECT_EQ(settings::Get().plugins.count("community:dshp"), 0u);

  // A DSH plugin that declares itself unsupported is never switched on.
  record["dsh"]["compat"] = "unsupported";
  record["id"] = "bad";
  auto unsupported = call("install_plugin", R"({"source":"/plugins/bad"})", true);
  EXPECT_EQ(unsupported.result["plugin"]["enabled"], false);
  EXPECT_EQ(settings::Get().plugins.count("community:bad"), 0u);

  // enable false: no settings change, but the event and the flag.
  record = Json{{"id", "quiet"}, {"kind", "velmora"}, {"name", ""}, {"enabled", false}};
  events.clear();
  auto quiet = call("install_plugin", R"({"source":"/plugins/quiet","enable":false})", true);
  EXPECT_TRUE(quiet.resp.pluginsChanged);
  EXPECT_EQ(settings::Get().plugins.count("community:quiet"), 0u);
  EXPECT_EQ(events.size(), 1u);
}

}  // namespace
}  // namespace velmora::chat
