// Own-format manifests, the plugins folder listing, removal, file lookup and image providers.
#include <gtest/gtest.h>

#include <filesystem>

#include "plugins/community.h"
#include "support/tempdir.h"

namespace velmora::plugins {
namespace {

namespace fs = std::filesystem;

// Builds a package.json text. A null velmora leaves that key out, while an empty object keeps it.
// The keys in extra are written last, so they replace the defaults: {"name": 42} overwrites
// demo-plugin.
std::string pkg(const Json& velmora, const Json& extra = Json::object()) {
  Json p{{"name", "demo-plugin"}, {"version", "1.2.0"}, {"description", "pkg desc"}};
  if (!velmora.is_null()) p["velmora"] = velmora;
  for (const auto& [k, v] : extra.items()) p[k] = v;
  return p.dump();
}

// Each case breaks one rule of an otherwise acceptable package and checks which message comes
// back. All cases share the folder p, where only package.json changes.
TEST(Manifest, ValidationMessagesInOrder) {
  testing::TempDir tmp;
  tmp.Write("p/ui/main.html", "<p>x</p>");
  tmp.Write("p/ui/panel.html", "<p>x</p>");
  fs::create_directories(tmp / "outside");
  tmp.Write("outside/secret.html", "no");
  // The link sits inside the plugin but resolves outside it. Its target exists, so the refusal
  // cannot be put down to a missing file.
  fs::create_symlink(tmp / "outside" / "secret.html", tmp / "p" / "ui" / "escape.html");
  Json panel{{"slot", "home"}, {"file", "ui/panel.html"}, {"title", "P"}};
  Json page{{"file", "ui/main.html"}, {"title", "T"}};
  // Nine copies of a valid panel, one more than the limit of 8, so the count is the only thing
  // wrong.
  Json nine = Json::array();
  for (int i = 0; i < 9; i++) nine.push_back(panel);
  struct Case {
    std::string name;
    std::string packageJSON;
    std::string err;
  };
  // An empty err means the package is accepted, and an empty packageJSON means no file is written.
  // In the userinfo case the text before '@' is only login data, so the real host is evil.example
  // although the URL begins with 127.0.0.1. Where two permissions are unknown, the first one,
  // root, is named. Indexes in messages count from 0, so the number 7 is reported at
  // permissions[1].
  std::vector<Case> cases = {
      {"valid", pkg(Json{{"page", page}, {"panels", {panel}}, {"permissions", {"works:read"}}}), ""},
      {"no package", "", "缺少 package.json"},
      {"bad json", "{", "package.json 无法解析："},
      {"velmora text", pkg(Json("x")), "package.json 中 velmora 应为对象"},
      {"numeric name", pkg(Json::object(), Json{{"name", 42}}), "package.json 中 name 应为文字"},
      {"homepage list", pkg(Json::object(), Json{{"homepage", {"https://x.example"}}}), "package.json 中 homepage 应为文字"},
      {"not an object", "[]", "package.json 应为 JSON 对象"},
      {"permission number", pkg(Json{{"permissions", {"works:read", 7}}}), "package.json 中 velmora.permissions[1] 应为文字"},
      {"page text", pkg(Json{{"page", "ui/main.html"}}), "package.json 中 velmora.page 应为对象"},
      {"short id", pkg(Json{{"id", "a"}}), "插件 id \"a\" 无效"},
      {"long id", pkg(Json{{"id", std::string(42, 'a')}}), "插件 id \"" + std::string(42, 'a') + "\" 无效"},
      {"api 2", pkg(Json{{"api", "2"}}), "需要宿主 API 2"},
      {"api ^1.3", pkg(Json{{"api", "^1.3"}}), ""},
      {"unknown permission", pkg(Json{{"permissions", {"works:read", "root", "x"}}}), "未知权限 root"},
      {"page outside", pkg(Json{{"page", {{"file", "../x.html"}}}}), "页面文件必须在插件目录内"},
      {"page absolute", pkg(Json{{"page", {{"file", (tmp / "p/ui/main.html").string()}}}}), "页面文件必须在插件目录内"},
      {"page missing", pkg(Json{{"page", {{"file", "ui/none.html"}}}}), "页面文件必须在插件目录内"},
      {"page through symlink out", pkg(Json{{"page", {{"file", "ui/escape.html"}}}}), "页面文件必须在插件目录内"},
      {"nine panels", pkg(Json{{"panels", nine}}), "面板最多 8 个"},
      {"panel slot", pkg(Json{{"panels", {{{"slot", "nav"}, {"file", "ui/panel.html"}}}}}), "面板 nav 无效"},
      {"action id", pkg(Json{{"page", page}, {"actions", {{{"id", "Bad_ID"}, {"menu", "work"}}}}}), "菜单项 Bad_ID 无效"},
      {"action menu", pkg(Json{{"page", page}, {"actions", {{{"id", "ok-id"}, {"menu", "nav"}}}}}), "菜单项 ok-id 无效"},
      {"action without page", pkg(Json{{"actions", {{{"id", "ok-id"}, {"menu", "work"}}}}}), "菜单项需要插件有页面"},
      {"https endpoint", pkg(Json{{"permissions", {"provider"}}, {"providers", {{{"id", "sd"}, {"endpoint", "https://127.0.0.1:7860"}}}}}),
       "生图接口插件只能指向本机地址"},
      {"userinfo trick", pkg(Json{{"permissions", {"provider"}}, {"providers", {{{"id", "sd"}, {"endpoint", "http://127.0.0.1:80@evil.example/"}}}}}),
       "生图接口插件只能指向本机地址"},
      {"localhost with path", pkg(Json{{"permissions", {"provider"}}, {"providers", {{{"id", "sd"}, {"endpoint", "http://localhost:7860/v1"}}}}}), ""},
      {"provider without permission", pkg(Json{{"providers", {{{"id", "sd"}, {"endpoint", "http://localhost:7860"}}}}}),
       "注册生图接口需要声明 provider 权限"},
  };
  for (const auto& c : cases) {
    // The file of the previous case must go first, or "no package" would read the package of
    // "valid". Removing a file that is not there is no error.
    fs::remove(tmp / "p" / "package.json");
    if (!c.packageJSON.empty()) tmp.Write("p/package.json", c.packageJSON);
    Community partial;
    auto r = ReadCommunity((tmp / "p").string(), &partial);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->kind, "velmora") << c.name;
      EXPECT_EQ(r->trustLevel, "L1") << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      // rfind with position 0 tests for a prefix, so a message may continue after the expected
      // text, as the one for bad JSON does after its colon.
      EXPECT_EQ(r.error().message().rfind(c.err, 0), 0u) << c.name << ": " << r.error().message();
      // Wording of a JSON decoder must not reach the user in any of these messages.
      EXPECT_EQ(r.error().message().find("unmarshal"), std::string::npos) << c.name << ": " << r.error().message();
    }
  }
}

// Without an id of its own, the plugin gets one from the package name: '@' goes, letters become
// lower case, '/' and '_' become '-', so @Acme/My_Plugin gives acme-my-plugin. Version, homepage
// and author at the top level win over those inside velmora.
TEST(Manifest, IdNameAndAuthorFromThePackage) {
  testing::TempDir tmp;
  tmp.Write("p/package.json", R"({"name":"@Acme/My_Plugin","version":"2.0.0","description":"from pkg",
    "homepage":"https://x.example","author":{"name":"Ann"},
    "velmora":{"version":"9","homepage":"ignored","author":"Bob","kind":"dsh","enabled":true}})");
  auto r = ReadCommunity((tmp / "p").string());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->id, "acme-my-plugin");
  EXPECT_EQ(r->name, "@Acme/My_Plugin");
  EXPECT_EQ(r->description, "from pkg");
  EXPECT_EQ(r->version, "2.0.0");
  EXPECT_EQ(r->homepage, "https://x.example");
  EXPECT_EQ(r->author, "Ann");
  EXPECT_EQ(r->kind, "velmora");
  // kind and enabled written in the package have no effect: a plugin cannot declare itself another
  // kind or switch itself on.
  EXPECT_FALSE(r->enabled);
  EXPECT_EQ(r->api, "^1");
}

// Builds one plugins folder with good, broken, hidden and linked entries, then runs the listing,
// provider, lookup and removal calls over it. Removal comes last because the earlier checks need
// the files.
TEST(Registry, ListsRemovesAndLocatesFiles) {
  testing::TempDir tmp;
  fs::path dir = tmp / "plugins";
  tmp.Write("plugins/zeta/package.json", pkg(Json{{"id", "zeta"}, {"page", {{"file", "ui/a.HTML"}}}, {"permissions", {"provider"}},
                                                  {"providers", {{{"id", "sd"}, {"name", "SD"}, {"endpoint", "http://127.0.0.1:7860"}}}}}));
  tmp.Write("plugins/zeta/ui/a.HTML", "page");
  tmp.Write("plugins/zeta/.source", "npm:zeta");
  // alpha offers a valid provider too, but the settings below switch it off, so it must add
  // nothing to the provider list.
  tmp.Write("plugins/alpha/package.json", pkg(Json{{"id", "alpha"}, {"permissions", {"provider"}},
                                                   {"providers", {{{"id", "sd"}, {"name", "SD"}, {"endpoint", "http://localhost:1"}}}}}));
  fs::create_directories(dir / "broken");
  // Neither a folder whose name starts with a dot nor a loose file counts as a plugin; both must
  // be absent from the listing.
  tmp.Write("plugins/.staging/package.json", pkg(Json{{"id", "staging"}}));
  tmp.Write("plugins/loose.txt", "x");
  // A linked plugin: files live in the user's own folder.
  tmp.Write("mine/package.json", pkg(Json{{"id", "linked"}}));
  tmp.Write("mine/ui/x.js", "js");
  // The blanks and the newline around the path must be trimmed before it is used.
  tmp.Write("plugins/linked/.link", "  " + (tmp / "mine").string() + "\n");
  // A symlink inside a plugin that leads out of it.
  tmp.Write("secret.txt", "secret");
  fs::create_symlink(tmp / "secret.txt", dir / "zeta" / "ui" / "leak.txt");

  Registry reg(dir.string());
  // The settings keys carry a "community:" prefix that the ids in the listing lack. linked has no
  // entry at all.
  auto list = reg.List({{"community:zeta", true}, {"community:alpha", false}, {"community:broken", true}});
  std::vector<std::string> ids;
  for (const auto& c : list) ids.push_back(c.id);
  // The ids come back sorted, and the checks below rely on it: 0 is alpha, 1 broken, 2 linked, 3
  // zeta.
  EXPECT_EQ(ids, (std::vector<std::string>{"alpha", "broken", "linked", "zeta"}));
  // A folder that cannot be read stays in the listing with its error, and stays off although the
  // settings ask for it.
  EXPECT_EQ(list[1].error, "缺少 package.json");
  EXPECT_FALSE(list[1].enabled);
  EXPECT_FALSE(list[0].enabled);
  EXPECT_TRUE(list[3].enabled);
  EXPECT_EQ(list[3].source, "npm:zeta");
  // A linked plugin reports the folder the link names, not its entry in the plugins folder.
  EXPECT_EQ(list[2].dir, (tmp / "mine").string());

  Json providers = CommunityProviders(list);
  ASSERT_EQ(providers.size(), 1u);
  // The id joins the plugin id and the provider's own id, so zeta with sd gives plugin_zeta_sd.
  // The note that it comes from a plugin is added to the name but not to the model label.
  EXPECT_EQ(providers[0]["id"], "plugin_zeta_sd");
  EXPECT_EQ(providers[0]["name"], "SD（插件）");
  EXPECT_EQ(providers[0]["models"], Json::parse(R"([{"id":"sd","label":"SD"}])"));
  EXPECT_EQ(providers[0]["baseUrl"], "http://127.0.0.1:7860");

  EXPECT_TRUE(reg.FilePath("zeta", "ui/a.HTML"));
  EXPECT_TRUE(reg.FilePath("linked", "ui/x.js"));
  // In order: a folder, a path that leaves ui but stays in the plugin, a path into another plugin,
  // a missing file, a link leading out and an absolute path. The second shows that staying inside
  // the plugin folder is not enough.
  for (const char* bad : {"ui", "ui/../package.json", "../alpha/package.json", "ui/none", "ui/leak.txt", "/etc/passwd"}) {
    EXPECT_FALSE(reg.FilePath("zeta", bad)) << bad;
  }
  // Ids are matched exactly; the capital letter must not find zeta.
  EXPECT_FALSE(reg.FilePath("Zeta", "ui/a.HTML"));

  auto one = reg.Get("zeta");
  ASSERT_TRUE(one);
  // Get is given no settings, so the plugin reads as off here even though List showed it on.
  EXPECT_FALSE(one->enabled);
  EXPECT_EQ(one->source, "npm:zeta");
  auto bad = reg.Get("../x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "插件 id 无效");

  // Removing a linked plugin keeps the user's folder; a missing plugin is no error.
  ASSERT_TRUE(reg.Remove("linked"));
  EXPECT_FALSE(fs::exists(dir / "linked"));
  EXPECT_TRUE(fs::exists(tmp / "mine" / "ui" / "x.js"));
  // The plugin holds a symlink to secret.txt. Removal must delete the link itself and leave its
  // target.
  ASSERT_TRUE(reg.Remove("zeta"));
  EXPECT_TRUE(fs::exists(tmp / "secret.txt"));
  EXPECT_TRUE(reg.Remove("never-there"));
  // A malformed id is an error, unlike a well-formed id that is simply not installed.
  EXPECT_EQ(reg.Remove("A").error().message(), "插件 id 无效");
}

TEST(Registry, LinkedLocalInstall) {
  testing::TempDir tmp;
  fs::path dir = tmp / "plugins";
  tmp.Write("mine/package.json", pkg(Json{{"id", "linked"}}));
  // Left over from an earlier install under the same id; the link must replace the folder's
  // content, not mix with it.
  tmp.Write("plugins/linked/old.txt", "previous install");
  Registry reg(dir.string());
  // The prefix, the quotes and the trailing blank are all stripped from the input. The stored
  // source is built again from the canonical path.
  auto c = reg.InstallLocal("link:\"" + (tmp / "mine").string() + "\" ");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->id, "linked");
  EXPECT_EQ(c->source, "link:" + fs::canonical(tmp / "mine").string());
  EXPECT_FALSE(fs::exists(dir / "linked" / "old.txt"));
  // Reads the plugin back from disk, which shows that the link was written and not only returned.
  auto again = reg.Get("linked");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->dir, fs::canonical(tmp / "mine").string());

  // A folder inside the plugins folder would be emptied by the install itself: refused, and
  // the user's files stay.
  tmp.Write("plugins/self/package.json", pkg(Json{{"id", "self"}}));
  tmp.Write("plugins/self/ui/keep.txt", "user file");
  // Both a plugin's own folder and a folder deeper inside it must be refused.
  for (const std::string& inside : {(dir / "self").string(), (dir / "self" / "ui").string()}) {
    auto bad = reg.InstallLocal(inside);
    ASSERT_FALSE(bad) << inside;
    EXPECT_EQ(bad.error().message().rfind("不能链接插件目录内的文件夹", 0), 0u) << bad.error().message();
  }
  EXPECT_TRUE(fs::exists(dir / "self" / "ui" / "keep.txt"));
  EXPECT_EQ(reg.InstallLocal("  ").error().message(), "请填写本地插件目录路径");
  EXPECT_EQ(reg.InstallLocal((tmp / "none").string()).error().message(), "插件目录不存在：" + (tmp / "none").string());
}

TEST(Registry, TwoPluginsWithOneProviderIdGiveTwoProviders) {
  // The records are made by hand with no folder behind them, since CommunityProviders works from
  // the list alone. Both use provider id sd, so only the plugin id in the result keeps them apart.
  std::vector<Community> list(2);
  for (int i = 0; i < 2; i++) {
    list[i].id = i ? "b" : "a";
    list[i].enabled = true;
    list[i].permissions = {"provider"};
    list[i].providers = {ProviderSpec{"sd", "SD", "http://127.0.0.1:1"}};
  }
  Json p = CommunityProviders(list);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0]["id"], "plugin_a_sd");
  EXPECT_EQ(p[1]["id"], "plugin_b_sd");
}

}  // namespace
}  // namespace velmora::plugins
