// DSH packages: entries, ids, the patch file subset, the compatibility verdict and discovery.
#include <gtest/gtest.h>

#include <filesystem>

#include "plugins/dsh.h"
#include "support/tempdir.h"

namespace velmora::plugins {
namespace {

namespace fs = std::filesystem;

// The node condition is taken even though require comes first. Blanks and a leading "./" are
// removed, so " ./c.js " gives c.js. An empty target, or exports that are not an object, give an
// empty string instead of an error.
TEST(DSH, ExportsAndIds) {
  Json ex = Json::parse(R"({".": {"require": "a.js", "node": "./b.js"}, "./client": " ./c.js ", "./x": {"import": ""}})");
  EXPECT_EQ(ResolvePackageExport(ex, "."), "b.js");
  EXPECT_EQ(ResolvePackageExport(ex, "./client"), "c.js");
  EXPECT_EQ(ResolvePackageExport(ex, "./x"), "");
  EXPECT_EQ(ResolvePackageExport(Json("x"), "."), "");
  EXPECT_EQ(SanitizePluginID("@scope/my_plugin.x"), "scope-my-plugin-x");
  EXPECT_EQ(SanitizePluginID("@Scope/Very.Long_Name"), "scope-very-long-name");
  // Characters outside the id alphabet are dropped along with the dashes they leave at either end.
  EXPECT_EQ(SanitizePluginID("-名字-ok-"), "ok");
  // 39 letters plus "-b" make 41 characters. The shortened id must not end in a dash, so only the
  // 39 letters remain.
  EXPECT_EQ(SanitizePluginID(std::string(39, 'a') + "-b"), std::string(39, 'a'));
}

TEST(DSH, PatchFileSubset) {
  // The first id wins over the later one, even when it is written as a list item. The unindented
  // key other ends the config block, and CRLF line ends must not stick to the values.
  auto [id, cfg] = ParsePatchYAML(
      "# note\r\n- id: 'demo'\r\nconfig:\r\n  size: 3\r\n  ratio: 0.5\r\n  name: \"x\" # note\r\n  on: true\r\nother: 1\r\nid: second\r\n");
  EXPECT_EQ(id, "demo");
  EXPECT_EQ(cfg, (Json{{"size", 3}, {"ratio", 0.5}, {"name", "x"}, {"on", true}}));
  // Text without a config block gives null, which differs from an empty object.
  EXPECT_EQ(ParsePatchYAML("plugins:\n  x: 1\n").second, nullptr);
  EXPECT_EQ(ParseYAMLScalar("~"), nullptr);
  // Only the outer quotes are removed. The doubled quote inside stays doubled, where full YAML
  // would read it as a single one.
  EXPECT_EQ(ParseYAMLScalar("'it''s'"), "it''s");
  EXPECT_EQ(ParseYAMLScalar("-12"), -12);
  EXPECT_EQ(ParseYAMLScalar("1e3"), 1000.0);
  // Hexadecimal is not read as a number and stays text. Empty input gives empty text, while "~"
  // above gives null.
  EXPECT_EQ(ParseYAMLScalar("0x10"), "0x10");
  EXPECT_EQ(ParseYAMLScalar(""), "");
}

// Each test gets a fresh fixture and so its own temp folder; within a test, read() rebuilds the
// folder p on every call.
class DSHFolder : public ::testing::Test {
 protected:
  // Writes a DSH package with the given host and client texts (empty: no such entry).
  base::Result<Community> read(const std::string& host, const std::string& client, Json extra = Json::object()) {
    // Clears the entry files of the previous call, so a package without a client cannot pick up an
    // old one.
    fs::remove_all(tmp / "p");
    Json p{{"name", "@acme/tool"}, {"version", "1.0.0"}, {"dsh", Json::object()}};
    Json exports = Json::object();
    if (!host.empty()) {
      tmp.Write("p/dist/host.js", host);
      exports["."] = "./dist/host.js";
    }
    if (!client.empty()) {
      tmp.Write("p/dist/client.js", client);
      exports["./client"] = {{"import", "./dist/client.js"}};
    }
    p["exports"] = exports;
    // Written last, so extra can replace any field set above, exports included.
    for (const auto& [k, v] : extra.items()) p[k] = v;
    tmp.Write("p/package.json", p.dump());
    return ReadCommunity((tmp / "p").string());
  }
  testing::TempDir tmp;
};

TEST_F(DSHFolder, VerdictAndReasons) {
  struct Case {
    std::string host, client;
    std::string compat;
    std::vector<std::string> reasons;
  };
  // The verdict follows the most serious finding: a remote call in the host alone gives partial,
  // but useSession in the client raises it to unsupported, and that reason comes first. The last
  // case mixes both quote styles, so the search has to accept either.
  std::vector<Case> cases = {
      {"export default {}", "", "full", {}},
      {"ctx.get('remote')", "", "partial", {"包含 remote.session Agent 触发能力（在Velmora中将自动降级）"}},
      {"ctx.get('remote')", "useSession()", "unsupported",
       {"前端依赖 DSH 对话会话上下文 (useSession)", "包含 remote.session Agent 触发能力（在Velmora中将自动降级）"}},
      {"use(\"workspaceController\"); use('sessionController'); get(\"tools\"); get('agents')", "", "unsupported",
       {"依赖完整 DSH 会话/工作区运行时 (sessionController / workspaceController)，需在完整 DSH 中运行",
        "可选调用 DSH 工具注册表（核心面板不受影响）", "包含 DSH Agent 编排接口（将自动降级）"}},
  };
  for (const auto& c : cases) {
    auto r = read(c.host, c.client);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->dsh);
    EXPECT_EQ(r->dsh->compat, c.compat) << c.host;
    EXPECT_EQ(r->dsh->compatReasons, c.reasons) << c.host;
  }
  // Neither entry: unsupported with the one reason.
  auto none = read("", "", Json::object());
  ASSERT_TRUE(none);
  EXPECT_EQ(none->dsh->compat, "unsupported");
  EXPECT_EQ(none->dsh->compatReasons, (std::vector<std::string>{"未发现可加载的 host 或 client 入口文件"}));
}

// A marker 1 MiB into a 3 MiB host lies outside the parts that are read, so the verdict stays
// full. The same marker 100 bytes before the end is found and gives partial.
TEST_F(DSHFolder, LargeHostIsReadAtBothEnds) {
  std::string big(3 << 20, ' ');
  // Nine characters replace nine, so the size stays at 3 MiB; the second replacement keeps it too.
  big.replace(1 << 20, 9, "'remote'x");
  auto r = read(big, "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dsh->compat, "full");
  big.replace(big.size() - 100, 8, "'remote'");
  r = read(big, "");
  EXPECT_EQ(r->dsh->compat, "partial");
}

TEST_F(DSHFolder, RecordEntriesPatchAndErrors) {
  // This package lives in p2 and is written by hand, because read() builds only p and has no patch
  // file.
  tmp.Write("p2/main.js", "x");
  tmp.Write("p2/patch.yml", "- id: image-box\nconfig:\n  n: 2\n");
  tmp.Write("p2/package.json", R"({"name":"@acme/box","main":"./main.js","author":{"name":"Ann"},
    "exports":{"./client":"missing.js"},"dsh":{"bundle":{"patch":" ./patch.yml"},"client":{"inject":["ui-chat-box"]}}})");
  auto r = ReadCommunity((tmp / "p2").string());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->id, "acme-box");
  EXPECT_EQ(r->kind, "dsh");
  EXPECT_EQ(r->trustLevel, "L2");
  // The display name comes from the patch file's id, while the plugin id above comes from the
  // package name.
  EXPECT_EQ(r->name, "image-box");
  EXPECT_EQ(r->author, "Ann");
  EXPECT_FALSE(r->page);  // the client entry names a missing file
  // exports has no "." entry, so the host falls back to main, stored without its "./".
  EXPECT_EQ(r->dsh->hostEntry, "main.js");
  EXPECT_EQ(r->dsh->patchFile, "patch.yml");
  EXPECT_EQ(r->dsh->pluginId, "image-box");
  EXPECT_EQ(r->dsh->config, (Json{{"n", 2}}));
  EXPECT_EQ(r->dsh->compat, "unsupported");
  EXPECT_EQ(r->dsh->compatReasons[0], "依赖完整 DSH 会话界面 (ui-chat-box)");

  struct Case {
    std::string pkg, err;
  };
  // main.js and patch.yml are still in place, so each error comes from package.json alone. In the
  // third case the file that exports names exists; what is refused is the plain string form.
  std::vector<Case> cases = {
      {R"({"name":"@acme/box","main":"gone.js","dsh":{}})", "DSH 插件入口文件不存在：gone.js"},
      {R"({"name":"x","dsh":{}})", "DSH 插件名称 \"x\" 无法映射为有效 id"},
      {R"({"name":"@acme/box","exports":"./main.js","dsh":{}})", "package.json 中 exports 应为对象"},
      {R"({"name":"@acme/box","version":1,"dsh":{}})", "package.json 中 version 应为文字"},
  };
  for (const auto& c : cases) {
    tmp.Write("p2/package.json", c.pkg);
    auto bad = ReadCommunity((tmp / "p2").string());
    ASSERT_FALSE(bad) << c.pkg;
    EXPECT_EQ(bad.error().message().rfind(c.err, 0), 0u) << bad.error().message();
  }
}

TEST(DSHDiscovery, ReadsTheDesktopProfile) {
  testing::TempDir tmp;
  // Points the lookup at the temp folder, so a real profile on the machine cannot affect the
  // result.
  testing::ScopedEnv home("DSH_HOME", (tmp / "dsh").string());
  // The first and last dependencies have no folder on disk and are left out without failing the
  // others. The link is relative to the profile folder: from profiles/desktop, ../plugins/foo
  // leads to profiles/plugins/foo.
  tmp.Write("dsh/profiles/desktop/package.json", R"({"dependencies":{
    "@deepseek-ai/core":"1.0.0","@acme/box":"1.0.0","foo":"link:../plugins/foo","broken":"1.0.0"}})");
  tmp.Write("dsh/profiles/desktop/node_modules/@acme/box/package.json", R"({"name":"@acme/box","version":"1.0.0","main":"h.js","dsh":{}})");
  tmp.Write("dsh/profiles/desktop/node_modules/@acme/box/h.js", "x");
  tmp.Write("dsh/profiles/plugins/foo/package.json", R"({"name":"foo-kit","main":"h.js","dsh":{}})");
  tmp.Write("dsh/profiles/plugins/foo/h.js", "x");
  Community installed;
  // The id differs from anything in the profile on purpose: an installed plugin is recognized by
  // its package name, foo-kit, not by its id.
  installed.id = "other-id";
  installed.dsh = DSHMeta{};
  installed.dsh->packageName = "foo-kit";
  auto items = DiscoverDSHProfile({installed});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].packageName, "@acme/box");
  EXPECT_FALSE(items[0].installed);
  EXPECT_EQ(items[1].packageName, "foo-kit");
  EXPECT_TRUE(items[1].installed);
  EXPECT_EQ(items[1].dir, fs::canonical(tmp / "dsh/profiles/plugins/foo").string());
}

}  // namespace
}  // namespace velmora::plugins
