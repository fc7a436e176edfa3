// Installs, the plugin market, update checks and updates through the router: a fake market index
// whose versions come from a fake npm registry, git plugins from local bare repositories, and the
// icon proxy's headers.
#include <gtest/gtest.h>

#include <filesystem>

#include "chat/manager.h"
#include "dshbridge/manager.h"
#include "platform/process.h"
#include "plugins/plugin_market.h"
#include "plugins/runtime.h"
#include "server/h_chat.h"
#include "server/h_plugin_install.h"
#include "server/h_plugins.h"
#include "server/server.h"
#include "settings/settings.h"
#include "store/store.h"
#include "support/data_root.h"
#include "netutil/ipaddr.h"
#include "netutil/url.h"
#include "support/fake_npm_registry.h"
#include "support/outside_attacks.h"
#include "support/tempdir.h"
#include "../server/test_env.h"

namespace velmora::server {
namespace {

namespace fs = std::filesystem;
using testing::FakeReply;

// Author and committer are set in the environment, so commits work on a machine without a git
// identity. A failed ASSERT leaves only this helper, which has to return void for that; the
// calling test goes on and fails at a later step.
void git(const fs::path& dir, std::vector<std::string> args) {
  platform::ProcessOptions o;
  o.program = "git";
  o.args = std::move(args);
  o.dir = dir.string();
  o.env = {{"GIT_AUTHOR_NAME", "t"}, {"GIT_AUTHOR_EMAIL", "t@x"}, {"GIT_COMMITTER_NAME", "t"}, {"GIT_COMMITTER_EMAIL", "t@x"}};
  auto r = platform::Run(base::Context::Background(), o);
  ASSERT_TRUE(r && r->Success()) << (r ? r->stderr_data : r.error().message());
}

class MarketAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    // Settings are shared by the whole process, so both the file and the copy in memory have to
    // go, or one test would see the markets and switches of the one before. The error code keeps a
    // missing file from throwing.
    fs::remove(fs::path(testing::TestHome()) / "settings.json", ec);
    settings::ResetForTest();
    srv = std::make_unique<Server>("vtest");
    auto db = store::DB::Open((tmp / "db.sqlite").string());
    ASSERT_TRUE(db);
    srv->DB = *db;
    srv->Plugins = std::make_shared<plugins::Runtime>((tmp / "plugins").string());
    RegisterBuiltins(*srv);
    // As test builds do: the fake market on 127.0.0.1 is admitted for its icons.
    srv->OutsideGuard = testing::AttackGuard();
    // Only the address rule of the guard is replaced. Loopback is added to what is normally
    // allowed, because the fake market that serves the icons listens there; other blocked
    // addresses stay blocked.
    srv->OutsideGuard.address_allowed = [](const netutil::IP& ip) {
      return netutil::IsLoopbackIP(ip) || !netutil::IsBlockedAddress(ip);
    };
    plugins::InstallSources src;
    src.npmRegistries = {npm.URL()};
    src.gitProtocols = {"https", "file"};
    // This first market serves only to obtain an environment tied to the server's cache. Env() is
    // copied into a local variable, so the added callback takes effect only in the second market,
    // which is built from that copy.
    auto m = pluginMarket(*srv);  // wired to the server's cache
    plugins::MarketEnv env = m->Env();
    // Records the owner passed in each call, so a test can check exactly when galleries are
    // dropped.
    env.unregisterGalleries = [this](const std::string& owner) { unregistered.push_back(owner); };
    srv->PluginMarket = std::make_shared<plugins::Market>((tmp / "plugins").string(), src, env);
    indexURL = npm.URL() + "/market/index.json";
    ASSERT_TRUE(settings::Update([&](settings::Settings& s) -> base::Status {
      settings::MarketSource f;
      f.id = "fake";
      f.name = "测试市场";
      f.url = indexURL;
      f.enabled = true;
      // The list is replaced, not extended, so no real market is contacted and sources[0] is the
      // fake one.
      s.pluginMarkets = {f};
      return base::Ok();
    }));
    handler = srv->Handler();
  }

  // The market index: one npm plugin at the given version, one git plugin, one versionless.
  void serveIndex(const std::string& npmVersion, const std::string& gitURL = "", const std::string& gitCommit = "") {
    // Each call replaces the index at the same path; a test publishes a new version by calling it
    // again. The braces set the JSON shape: the extra pair around a version makes versions a list
    // with one element, and without it the market would get an object.
    Json plugins = Json::array();
    plugins.push_back({{"name", "demo-kit"},
                       {"title", {{"zh", "演示插件"}}},
                       {"description", {{"en", "A demo"}}},
                       {"icon", "icons/demo.svg"},
                       {"metadata", {{"categories", {"tools"}}, {"sortKeys", {{"featured", 5}}}}},
                       {"versions", {{{"version", npmVersion}, {"publishTimestamp", 1700000000},
                                      {"source", {{"type", "npm"}, {"registry", npm.URL()}}}}}}});
    // The git entry exists only when an address is given, so a later call without one takes the
    // plugin out of the market again.
    if (!gitURL.empty()) {
      plugins.push_back({{"name", "gitplug"},
                         {"versions", {{{"version", "1.0.0"}, {"source", {{"type", "git"}, {"url", gitURL}, {"commit", gitCommit}}}}}}});
    }
    plugins.push_back({{"name", "empty"}, {"versions", Json::array()}});
    Json idx{{"format", 1},
             {"title", {{"zh", "测试市场"}}},
             {"metadata", {{"categories", {{"tools", {{"title", {{"zh", "工具"}}}}}}}}},
             {"plugins", plugins}};
    npm.ServeIndex("/market/index.json", idx.dump());
  }

  struct Answer {
    int status;
    Json body;
    std::string raw;
    http::Headers headers;
  };
  Answer call(const std::string& method, const std::string& target, const std::string& body = "") {
    // Requests go straight to the handler without a socket, and each carries the server's token.
    http::RecordingWriter w;
    std::vector<std::pair<std::string, std::string>> headers = {{"X-Velmora-Token", srv->Token}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    auto r = testing::MakeRequest(method, target, headers, body);
    handler(w, r);
    auto j = base::ParseJSON(w.Body());
    // An answer that is not JSON leaves body null and does not fail here, so checks print raw to
    // show what really came back.
    return {w.Code(), j ? *j : Json(), w.Body(), w.headers()};
  }

  Json item(const Json& snap, const std::string& id) {
    // Returns a copy of the entry, or null for an unknown id. Reading a field of null gives null
    // again, so a missing plugin shows up as a failed comparison and not as a crash.
    for (const auto& i : snap["plugins"]) {
      if (i["id"] == id) return i;
    }
    return nullptr;
  }

  // A bare repository holding one own-format plugin; returns its file:// address.
  std::string repo(const std::string& id) {
    fs::path work = tmp / (id + "-work");
    tmp.Write(id + "-work/package.json", testing::PluginPackageJSON(id, "1.0.0"));
    // The branch is named explicitly because git's default depends on the machine, and pushCommit
    // pushes to main.
    git(work, {"init", "-q", "-b", "main"});
    git(work, {"add", "-A"});
    git(work, {"commit", "-q", "-m", "one"});
    git(tmp.path(), {"clone", "-q", "--bare", work.string(), (tmp / (id + ".git")).string()});
    // The bare repository is cloned from the work folder, so the work folder knows no origin until
    // it is added here. pushCommit relies on both and must come after repo with the same id.
    git(work, {"remote", "add", "origin", (tmp / (id + ".git")).string()});
    return "file://" + (tmp / (id + ".git")).string();
  }
  void pushCommit(const std::string& id) {
    fs::path work = tmp / (id + "-work");
    tmp.Write(id + "-work/NEW.md", "more");
    git(work, {"add", "-A"});
    git(work, {"commit", "-q", "-m", "two"});
    git(work, {"push", "-q", "origin", "main"});
  }

  // Members are destroyed in reverse order, so the temporary folder, declared first, outlives the
  // server that has its database and plugins inside it.
  testing::TempDir tmp;
  testing::FakeNpmRegistry npm;
  std::string indexURL;
  std::unique_ptr<Server> srv;
  std::vector<std::string> unregistered;
  http::HandlerFunc handler;
};

TEST_F(MarketAPI, ListInstallFromMarketThenUpdate) {
  // The index only names a version while the package itself comes from the registry, so both have
  // to be served before an install can succeed.
  npm.PublishPlugin("demo-kit", "demo-kit", "1.0.0");
  serveIndex("1.0.0");
  Answer a = call("GET", "/api/plugins/market");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["defaultMirror"], "gitee");
  ASSERT_EQ(a.body["plugins"].size(), 1u);  // the versionless entry is not listed…
  EXPECT_EQ(a.body["sources"][0]["count"], 2);  // …but counts
  const Json& p = a.body["plugins"][0];
  // The index gives the title only in Chinese and the description only in English; each is
  // answered as plain text in the language it has.
  EXPECT_EQ(p["title"], "演示插件");
  EXPECT_EQ(p["description"], "A demo");
  // A relative icon is resolved against the address of the index: icons/demo.svg beside
  // /market/index.json becomes /market/icons/demo.svg.
  EXPECT_EQ(p["icon"], npm.URL() + "/market/icons/demo.svg");
  EXPECT_EQ(p["installed"], false);
  EXPECT_EQ(a.body["categories"]["tools"], "工具");

  a = call("POST", "/api/plugins/market/install", R"({"sourceId":"fake","name":"demo-kit","enable":true})");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["plugin"]["id"], "demo-kit");
  EXPECT_EQ(a.body["plugin"]["enabled"], true);
  EXPECT_EQ(a.body["plugin"]["install"]["type"], "market");
  EXPECT_EQ(a.body["plugin"]["install"]["marketSource"], "fake");
  // The switch is stored under the id with the prefix community:, the same form the PATCH route
  // takes.
  EXPECT_TRUE(settings::Get().plugins["community:demo-kit"]);

  a = call("GET", "/api/plugins/market");
  EXPECT_EQ(a.body["plugins"][0]["installed"], true);
  EXPECT_EQ(a.body["plugins"][0]["installedVersion"], "1.0.0");
  EXPECT_EQ(a.body["plugins"][0]["updateAvailable"], false);

  // A newer version is published: the summary still answers from its snapshot, the check sees it.
  a = call("GET", "/api/plugins/updates");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body["count"], 0);
  npm.PublishPlugin("demo-kit", "demo-kit", "1.1.0");
  serveIndex("1.1.0");
  EXPECT_EQ(call("GET", "/api/plugins/updates").body["count"], 0);
  a = call("POST", "/api/plugins/check");
  EXPECT_EQ(a.body["outdatedCount"], 1);
  Json it = item(a.body, "demo-kit");
  EXPECT_EQ(it["status"], "update");
  EXPECT_EQ(it["reason"], "version");
  EXPECT_EQ(it["sourceType"], "market");
  EXPECT_EQ(it["marketSourceId"], "fake");
  EXPECT_EQ(it["latestVersion"], "1.1.0");
  // The check stores its result, and the summary that still said 0 a moment ago now answers from
  // it.
  EXPECT_EQ(call("GET", "/api/plugins/updates").body["count"], 1);
  EXPECT_EQ(call("GET", "/api/plugins").body["updates"]["outdatedCount"], 1);  // the list shows the fresh check

  a = call("POST", "/api/plugins/demo-kit/update");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["plugin"]["version"], "1.1.0");
  EXPECT_EQ(a.body["plugin"]["enabled"], true);
  // The record keeps both ends of the update, so the earlier version is still known after its
  // files are gone.
  EXPECT_EQ(a.body["plugin"]["install"]["updatedFrom"], "1.0.0");
  EXPECT_EQ(a.body["plugin"]["install"]["updatedTo"], "1.1.0");
  EXPECT_EQ(a.body["updates"]["outdatedCount"], 0);
  // There is exactly one entry: the first install did not drop any galleries, the update did. It
  // is compared before the DELETE below, so the removal plays no part in it.
  EXPECT_EQ(unregistered, std::vector<std::string>{"demo-kit"});
  EXPECT_EQ(call("DELETE", "/api/plugins/demo-kit").status, 200);
  EXPECT_FALSE(call("GET", "/api/plugins").body.contains("updates"));  // a removal drops the check

  EXPECT_EQ(call("POST", "/api/plugins/nothere/update").status, 404);
}

TEST_F(MarketAPI, MarketInstallErrors) {
  serveIndex("1.0.0");
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // A name of blanks counts as missing. Leaving out sourceId is allowed, so the third row fails
  // only on the name. A plugin without versions is reported like one that does not exist, while a
  // wrong version of a known plugin is named in the error.
  const Case cases[] = {
      {R"({"name":"  "})", 400, "缺少插件名称"},
      {R"({"sourceId":"nope","name":"demo-kit"})", 404, "找不到指定的插件市场源"},
      {R"({"name":"ghost"})", 404, "市场中未找到插件 ghost"},
      {R"({"name":"empty"})", 404, "市场中未找到插件 empty"},
      {R"({"name":"demo-kit","version":"9.9.9"})", 404, "未找到版本 9.9.9"},
  };
  for (const auto& c : cases) {
    Answer a = call("POST", "/api/plugins/market/install", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body["error"], c.error) << c.body;
  }
}

TEST_F(MarketAPI, SourcesAddAndRemove) {
  serveIndex("1.0.0");
  std::string other = npm.ServeIndex("/other/index.json", R"({"format":1,"title":{"en":"Other"},"plugins":[]})");
  // The blanks around the address are trimmed before use. The source takes its name from the title
  // in the index and gets an id that starts with custom-.
  Answer a = call("POST", "/api/plugins/market/sources", Json{{"url", " " + other + " "}}.dump());
  ASSERT_EQ(a.status, 200) << a.raw;
  ASSERT_EQ(a.body["sources"].size(), 2u);
  EXPECT_EQ(a.body["sources"][1]["name"], "Other");
  std::string id = a.body["sources"][1]["id"];
  EXPECT_EQ(id.rfind("custom-", 0), 0u);

  std::string upper = other;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The same address without the blanks is a duplicate, so the trimmed form is the one that was
  // stored.
  a = call("POST", "/api/plugins/market/sources", Json{{"url", other}}.dump());
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["error"], "该市场源已存在");
  // The sources added above are plain http too, but on loopback; for any other host https is
  // required.
  a = call("POST", "/api/plugins/market/sources", R"({"url":"http://example.com/index.json"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["error"], "市场源地址必须是 https:// 链接");
  a = call("POST", "/api/plugins/market/sources", Json{{"url", npm.URL() + "/missing.json"}}.dump());
  EXPECT_EQ(a.body["error"], "插件市场返回 HTTP 404");

  // Deleting the same id twice shows that the second attempt is told it is unknown instead of
  // succeeding silently.
  EXPECT_EQ(call("DELETE", "/api/plugins/market/sources/" + id).body["sources"].size(), 1u);
  a = call("DELETE", "/api/plugins/market/sources/" + id);
  EXPECT_EQ(a.body["error"], "未找到市场源 " + id);
  // The fixture's list holds only the fake source, so the official one has to be added before its
  // protection can be tested.
  ASSERT_TRUE(settings::Update([](settings::Settings& s) -> base::Status {
    s.pluginMarkets.push_back(settings::OfficialPluginMarket());
    return base::Ok();
  }));
  a = call("DELETE", "/api/plugins/market/sources/velmora-official");
  EXPECT_EQ(a.body["error"], "官方默认插件市场源不能删除");

  // A disabled source is listed without being fetched; an index with another format is an error.
  npm.ServeIndex("/market/index.json", R"({"format":2,"plugins":[]})");
  ASSERT_TRUE(settings::Update([](settings::Settings& s) -> base::Status {
    // The custom source is gone by now, which makes the official one last in the list and
    // sources[1] in the answer.
    s.pluginMarkets.back().enabled = false;
    return base::Ok();
  }));
  a = call("GET", "/api/plugins/market?refresh=1&mirror=github");
  EXPECT_EQ(a.body["defaultMirror"], "github");
  // The one error belongs to the fake source. The disabled source has none, since it was never
  // asked.
  ASSERT_EQ(a.body["errors"].size(), 1u);
  EXPECT_EQ(a.body["errors"][0]["error"], "不支持的插件市场索引格式：format=2（仅支持 DSH Format 1）");
  EXPECT_EQ(a.body["sources"][1]["enabled"], false);
  EXPECT_FALSE(a.body["sources"][1].contains("error"));
}

TEST_F(MarketAPI, InstallRouteGitChecksAndUpdateAll) {
  std::string url = repo("gitplug");
  Answer a = call("POST", "/api/plugins/install", Json{{"source", url + "#"}, {"enable", false}}.dump());
  EXPECT_EQ(a.status, 400);  // not https, not a known form
  // The source-text dispatcher only knows https git links; the git installer itself is reached
  // through the market here, with a file:// address that tests allow.
  serveIndex("1.0.0", url, "");
  a = call("POST", "/api/plugins/market/install", R"({"name":"gitplug"})");
  ASSERT_EQ(a.status, 200) << a.raw;
  // The index gave no commit, so this hash was read from the clone. A full hash has 40 digits or
  // more; a shortened one would fail here.
  std::string commit = a.body["plugin"]["install"]["commit"];
  EXPECT_GE(commit.size(), 40u);

  tmp.Write("linked/package.json", testing::PluginPackageJSON("linked", "0.1.0"));
  // A link: source refers to the folder where it lies. This package has the app's own format, so
  // it is enabled at once, without the confirmation that DSH packages need.
  a = call("POST", "/api/plugins/install", Json{{"source", "link:" + (tmp / "linked").string()}, {"enable", true}}.dump());
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["plugin"]["enabled"], true);

  // The market entry names no commit: nothing newer is known, whatever the repository holds.
  pushCommit("gitplug");
  a = call("POST", "/api/plugins/check");
  EXPECT_EQ(item(a.body, "gitplug")["status"], "current");
  EXPECT_EQ(item(a.body, "linked")["status"], "local");
  EXPECT_EQ(item(a.body, "linked")["reason"], "local_folder");
  // Updating a linked folder is refused with a reason, since its code is changed in place by the
  // user.
  a = call("POST", "/api/plugins/linked/update");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["error"], "本地目录链接插件请直接在本地更新代码");

  // Without a market entry the plugin is followed at its repository.
  serveIndex("1.0.0");
  // The record is rewritten to look like a direct git install at the first commit, while the
  // repository already holds a second one. Without the kept commit there would be nothing to
  // compare.
  plugins::InstallMeta rec;
  rec.type = "git";
  rec.source = url;
  rec.repoUrl = url;
  rec.commit = commit;
  ASSERT_TRUE(plugins::SaveInstallMeta((tmp / "plugins").string(), "gitplug", rec));
  // The record was written past the routes, so the stored snapshot still describes the market
  // install and has to be dropped by hand.
  srv->dropMarketCache(plugins::kUpdateSnapshotKey);
  a = call("GET", "/api/plugins/updates");  // the summary never asks git
  EXPECT_EQ(item(a.body, "gitplug")["status"], "current");
  // The check, unlike the summary, asks the repository: the recorded commit is the first, main is
  // at the second, hence new_commits.
  a = call("POST", "/api/plugins/check");
  Json it = item(a.body, "gitplug");
  EXPECT_EQ(it["status"], "update") << it.dump();
  EXPECT_EQ(it["reason"], "new_commits");

  // A linked plugin that was asked for is reported as failed, while an id that is not installed
  // appears in neither list. The request as a whole still succeeds.
  a = call("POST", "/api/plugins/update", R"({"ids":["linked","nothere"]})");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body["updated"].size(), 0u);
  ASSERT_EQ(a.body["failed"].size(), 1u);
  EXPECT_EQ(a.body["failed"][0]["id"], "linked");

  // Without ids only outdated plugins are taken, so the linked one does not appear here as a
  // failure.
  a = call("POST", "/api/plugins/update");
  ASSERT_EQ(a.status, 200) << a.raw;
  ASSERT_EQ(a.body["updated"].size(), 1u);
  EXPECT_EQ(a.body["updated"][0]["id"], "gitplug");
  EXPECT_EQ(item(a.body["updates"], "gitplug")["status"], "current");
  // NEW.md exists only since the second commit, so its presence proves that the files were fetched
  // and not just the record changed.
  EXPECT_TRUE(fs::is_regular_file(tmp / "plugins/gitplug/NEW.md"));

  // Running it again finds nothing outdated: both lists are empty and the current plugin is not
  // installed anew.
  a = call("POST", "/api/plugins/update");
  EXPECT_EQ(a.body["updated"].size(), 0u);
  EXPECT_EQ(a.body["failed"].size(), 0u);
}

// A package.json with a value of the wrong type is answered in users' words: the Chinese error
// names the field and what it should be, the detail says it plainly.
TEST_F(MarketAPI, APackageOfTheWrongShapeIsToldInUsersWords) {
  // A valid package from which the cases start. Each of the first two spoils a single value, so
  // the error can only come from that field.
  Json base{{"name", "shape-kit"},
            {"version", "1.0.0"},
            {"description", "A plugin"},
            {"main", "index.js"},
            {"scripts", {{"build", "vite build"}}},
            {"keywords", {"velmora-plugin"}},
            {"license", "MIT"},
            {"velmora", {{"id", "shape-kit"}, {"permissions", {"works:read"}}, {"page", {{"file", "index.html"}}}}}};
  struct Case {
    const char* name;
    Json pkg;
    const char* error;
    const char* detail;
  };
  Json numericName = base, textPermissions = base, dsh = base;
  numericName["name"] = 20240101;
  textPermissions["velmora"]["permissions"] = "works:read";
  // Without velmora and with dsh the package is read by the rules of the other format. Its scoped
  // name is valid there, which leaves the numeric version as the only fault.
  dsh.erase("velmora");
  dsh["dsh"] = Json::object();
  dsh["name"] = "@acme/shape-kit";
  dsh["version"] = 2;
  const Case cases[] = {
      {"numeric name", numericName, "package.json 中 name 应为文字", R"("name" in package.json should be text, got a number)"},
      {"permissions as text", textPermissions, "package.json 中 velmora.permissions 应为列表",
       R"("velmora.permissions" in package.json should be a list, got text)"},
      {"DSH version as number", dsh, "package.json 中 version 应为文字", R"("version" in package.json should be text, got a number)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is written anew in each round, so nothing from the previous case can influence
    // the next.
    fs::remove_all(tmp / "shape");
    tmp.Write("shape/package.json", c.pkg.dump(2));
    tmp.Write("shape/index.html", "<p>x</p>");
    Answer a = call("POST", "/api/plugins/install", Json{{"source", "link:" + (tmp / "shape").string()}}.dump());
    EXPECT_EQ(a.status, 400) << a.raw;
    EXPECT_EQ(a.body["error"], c.error) << a.raw;
    EXPECT_EQ(a.body["detail"], c.detail) << a.raw;
  }
  // None of the refused installs may leave a folder behind under the plugin's id.
  EXPECT_FALSE(fs::exists(tmp / "plugins" / "shape-kit"));
}

// A DSH package as npm carries it: host and client entries and the patch file.
std::vector<testing::TarEntry> dshPackage(const std::string& name, const std::string& version, const std::string& marker) {
  // The marker goes into the host, client and patch files but not into package.json. Packages with
  // the same name and version can thus carry different code, and reading host.mjs shows whose code
  // is installed.
  Json pkg{{"name", name},
           {"version", version},
           {"exports", {{".", "./host.mjs"}, {"./client", "./client.js"}}},
           {"dsh", {{"bundle", {{"patch", "./patch.yaml"}}}}}};
  return {{"package.json", pkg.dump()},
          {"host.mjs", "export function apply(ctx) { globalThis.ran = '" + marker + "'; }\n"},
          {"client.js", "window.__ModuleLoader__.load({ id: '" + marker + "' });\n"},
          {"patch.yaml", "- id: " + marker + "\n"}};
}

TEST_F(MarketAPI, AReplacementUnderATrustedIdStartsUntrustedAndOff) {
  // A: "alpha-kit". B: another item whose package name is A's id. C: an item whose package is
  // neither called like it nor has its id.
  npm.Publish("alpha-kit", "1.0.0", dshPackage("alpha-kit", "1.0.0", "A"));
  npm.Publish("alpha_kit", "1.0.0", dshPackage("alpha-kit", "1.0.0", "B"));
  npm.Publish("gamma-kit", "1.0.0", dshPackage("alpha-kit", "1.0.0", "C"));
  Json items = Json::array();
  // The three items differ in name, yet the package published under each calls itself alpha-kit.
  // Only the first two names fit that id, because alpha_kit differs from it just by the
  // underscore.
  for (const char* name : {"alpha-kit", "alpha_kit", "gamma-kit"}) {
    items.push_back({{"name", name}, {"versions", {{{"version", "1.0.0"}, {"source", {{"type", "npm"}, {"registry", npm.URL()}}}}}}});
  }
  npm.ServeIndex("/market/index.json", Json{{"format", 1}, {"plugins", items}}.dump());
  const fs::path host = tmp / "plugins/alpha-kit/host.mjs";
  // What SyncDSH hands the sidecar, and whether the client script is served.
  auto wanted = [&] {
    std::vector<std::string> ids;
    // The list is built from the folder and the settings at every call, so it shows what would run
    // now and not what an earlier answer promised.
    for (const auto& p : dshbridge::WantedPlugins(plugins::Registry((tmp / "plugins").string()).List(settings::Get().plugins))) ids.push_back(p.id);
    return ids;
  };
  // The client script answers 403 as long as the code is not confirmed and 200 afterwards, which
  // checks the browser side separately from the host side.
  auto client = [&] { return call("GET", "/files/dsh-client/alpha-kit").status; };
  auto listed = [&] {
    Json all = call("GET", "/api/plugins").body["community"];
    for (const auto& c : all) {
      if (c["id"] == "alpha-kit") return c;
    }
    return Json();
  };

  // Installing with "enable" runs nothing before the user confirmed: the answer asks for it.
  Answer a = call("POST", "/api/plugins/market/install", R"({"name":"alpha-kit","enable":true})");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["plugin"]["enabled"], false);
  EXPECT_EQ(a.body["plugin"]["needsConfirmation"], true);
  EXPECT_TRUE(wanted().empty());
  EXPECT_EQ(client(), 403);
  // Switching on without the confirmation is answered with a code the page can react to; the same
  // request with confirmed set goes through.
  a = call("PATCH", "/api/plugins/community:alpha-kit", R"({"enabled":true})");
  EXPECT_EQ(a.body["code"], "needs_confirmation");
  ASSERT_EQ(call("PATCH", "/api/plugins/community:alpha-kit", R"({"enabled":true,"confirmed":true})").status, 200);
  EXPECT_EQ(wanted(), std::vector<std::string>{"alpha-kit"});
  EXPECT_EQ(client(), 200);

  // C's package is neither "gamma-kit" nor its id: refused before it touches A's folder.
  a = call("POST", "/api/plugins/market/install", R"({"name":"gamma-kit","enable":true})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["error"], "插件包与所选的市场条目「gamma-kit」不符（包内插件 id 为 alpha-kit），已拒绝安装");
  // The refusal comes before the swap: A's code is still in place, and A is still enabled and
  // trusted.
  EXPECT_NE(testing::ReadAll(host).find("'A'"), std::string::npos);
  EXPECT_EQ(wanted(), std::vector<std::string>{"alpha-kit"});

  // B takes A's folder: the trust given to A does not carry over to B's code.
  a = call("POST", "/api/plugins/market/install", R"({"name":"alpha_kit","enable":true})");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["plugin"]["id"], "alpha-kit");
  EXPECT_EQ(a.body["plugin"]["enabled"], false);
  EXPECT_EQ(a.body["plugin"]["needsConfirmation"], true);
  // B's files really are in the folder now, so what keeps them from running is the missing
  // confirmation and not a failed install.
  EXPECT_NE(testing::ReadAll(host).find("'B'"), std::string::npos);
  EXPECT_TRUE(wanted().empty());
  EXPECT_EQ(client(), 403);
  Json row = listed();
  EXPECT_EQ(row["enabled"], false);
  EXPECT_EQ(row["needsConfirmation"], true);
  EXPECT_EQ(call("PATCH", "/api/plugins/community:alpha-kit", R"({"enabled":true})").body["code"], "needs_confirmation");

  // A again, byte for byte from its own item: that is what the user confirmed.
  ASSERT_EQ(call("POST", "/api/plugins/market/install", R"({"name":"alpha-kit"})").status, 200);
  EXPECT_EQ(wanted(), std::vector<std::string>{"alpha-kit"});
  // The default covers both forms of the answer, a false value and a missing key.
  EXPECT_EQ(listed().value("needsConfirmation", false), false);

  // Updates bring other code: off until confirmed again, one by one or in a batch.
  npm.Publish("alpha-kit", "1.1.0", dshPackage("alpha-kit", "1.1.0", "A2"));
  // Registry and index have to move together: the index announces the version and the registry
  // delivers it.
  items[0]["versions"][0]["version"] = "1.1.0";
  npm.ServeIndex("/market/index.json", Json{{"format", 1}, {"plugins", items}}.dump());
  a = call("POST", "/api/plugins/alpha-kit/update");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["plugin"]["version"], "1.1.0");
  EXPECT_EQ(a.body["plugin"]["enabled"], false);
  EXPECT_EQ(a.body["plugin"]["needsConfirmation"], true);
  EXPECT_TRUE(wanted().empty());
  // Confirming again puts the plugin back in the running state. Otherwise the empty list after the
  // batch update would prove nothing, as it would have been empty before.
  ASSERT_EQ(call("PATCH", "/api/plugins/community:alpha-kit", R"({"enabled":true,"confirmed":true})").status, 200);
  npm.Publish("alpha-kit", "1.2.0", dshPackage("alpha-kit", "1.2.0", "A3"));
  items[0]["versions"][0]["version"] = "1.2.0";
  npm.ServeIndex("/market/index.json", Json{{"format", 1}, {"plugins", items}}.dump());
  a = call("POST", "/api/plugins/update", R"({"ids":["alpha-kit"]})");
  ASSERT_EQ(a.body["updated"].size(), 1u) << a.raw;
  EXPECT_EQ(a.body["updated"][0]["needsConfirmation"], true);
  EXPECT_TRUE(wanted().empty());
  EXPECT_EQ(client(), 403);
}

TEST_F(MarketAPI, TheChatAgentInstallsThroughTheRoutesCall) {
  npm.Publish("alpha-kit", "1.0.0", dshPackage("alpha-kit", "1.0.0", "A"));
  npm.PublishPlugin("demo-kit", "demo-kit", "1.0.0");
  serveIndex("1.0.0");
  // This index takes the place of the one from serveIndex at the same path, because the test needs
  // a DSH package beside the plugin in the app's own format.
  Json idx{{"format", 1},
           {"plugins", {{{"name", "demo-kit"}, {"versions", {{{"version", "1.0.0"}, {"source", {{"type", "npm"}, {"registry", npm.URL()}}}}}}},
                        {{"name", "alpha-kit"}, {"versions", {{{"version", "1.0.0"}, {"source", {{"type", "npm"}, {"registry", npm.URL()}}}}}}}}}};
  npm.ServeIndex("/market/index.json", idx.dump());
  srv->Chat = newChatManager(*srv);
  const auto& env = srv->Chat->mutableEnv();
  // The subscription has to exist before the install; an event sent earlier would not reach it.
  auto sub = srv->events().subscribe();
  auto r = env.marketInstall(base::Context::Background(), Json{{"sourceId", ""}, {"name", "demo-kit"}, {"enable", true}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["plugin"]["enabled"], true);
  // The wait ends after five seconds, so a missing event fails the test instead of hanging it.
  auto ev = sub->Next(base::Context::Background(), std::chrono::seconds(5));
  ASSERT_TRUE(ev);
  EXPECT_EQ(base::ParseJSON(*ev)->value("type", ""), "plugins");

  // The chat cannot show the confirmation: DSH code stays off.
  r = env.marketInstall(base::Context::Background(), Json{{"name", "alpha-kit"}, {"enable", true}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["plugin"]["enabled"], false);
  EXPECT_EQ((*r)["plugin"]["needsConfirmation"], true);
  // The request to enable is not even stored, so the plugin cannot come on later through a
  // leftover switch.
  EXPECT_FALSE(settings::Get().plugins.count("community:alpha-kit"));
  // The change is announced here too: the plugin was installed, even though it stays off.
  ASSERT_TRUE(sub->Next(base::Context::Background(), std::chrono::seconds(5)));
}

TEST_F(MarketAPI, IconsAreNeverRunAsPages) {
  // Both icons are sent as text/html, so the right type can only come from looking at the bytes:
  // the svg tag after leading blanks, or the PNG signature.
  npm.http.Reply("GET", "/i.svg", FakeReply::Bytes("  <svg xmlns='http://www.w3.org/2000/svg'><script>x</script></svg>", "text/html"));
  npm.http.Reply("GET", "/i.png", FakeReply::Bytes(std::string("\x89PNG\r\n\x1a\n", 8) + std::string(32, '\0'), "text/html"));
  Answer a = call("GET", "/files/market-icon?url=" + npm.URL() + "/i.svg");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.headers.Get("Content-Type"), "image/svg+xml; charset=utf-8");
  // nosniff keeps the browser from guessing another type, and the sandbox policy keeps a script
  // inside the SVG from running when the address is opened as a page.
  EXPECT_EQ(a.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(a.headers.Get("Content-Security-Policy"), "sandbox");
  a = call("GET", "/files/market-icon?url=" + npm.URL() + "/i.png");
  EXPECT_EQ(a.headers.Get("Content-Type"), "image/png");
  // The host merely begins with the loopback address. It is refused with the same 404 as an icon
  // that does not exist, so the answer does not tell the two apart.
  EXPECT_EQ(call("GET", "/files/market-icon?url=http://127.0.0.1.evil.example/i.png").status, 404);
  EXPECT_EQ(call("GET", "/files/market-icon?url=" + npm.URL() + "/missing.png").status, 404);
}

TEST_F(MarketAPI, IconsNeverComeFromThisMachineOrPrivateNetworks) {
  testing::FakeHttpServer secret(4);
  secret.Reply("GET", "/secret", FakeReply::Bytes("<svg>router admin</svg>", "image/svg+xml"));
  testing::FakeHttpServer site(8, testing::kPublicFakeAddress);
  // The site has an address that counts as public, and each of its paths redirects to the server
  // on this machine. The first hop is therefore allowed and the target has to be judged.
  for (const auto& [path, location] : testing::OutsideRedirects(secret.port())) site.Reply("GET", path, FakeReply::Redirect(location));
  // The production rule (stub names only): loopback is not a market's icon host.
  plugins::MarketEnv env = srv->PluginMarket->Env();
  env.iconGuard = testing::AttackGuard();
  // The guard is changed in a copy of the environment, so a new market has to be built before the
  // stricter rule applies.
  srv->PluginMarket = std::make_shared<plugins::Market>((tmp / "plugins").string(), srv->PluginMarket->Sources(), env);
  for (const auto& a : testing::OutsideAttacks(secret.port(), site.port())) {
    // The address is escaped so that its own question marks and ampersands stay part of the url
    // parameter.
    EXPECT_EQ(call("GET", "/files/market-icon?url=" + netutil::QueryEscape(a.url)).status, 404) << a.what;
  }
  // The status alone is not enough, since a fetch whose result is thrown away would also end in
  // 404. No request may have reached the server at all.
  EXPECT_EQ(secret.Requests().size(), 0u);

  // Even where loopback is admitted (test builds), an icon that redirects elsewhere is judged
  // again at every hop.
  env.iconGuard = testing::AttackGuard();
  env.iconGuard.address_allowed = [](const netutil::IP& ip) { return ip.String() == "127.0.0.1" || !netutil::IsBlockedAddress(ip); };
  srv->PluginMarket = std::make_shared<plugins::Market>((tmp / "plugins").string(), srv->PluginMarket->Sources(), env);
  for (const char* to : {"http://169.254.169.254/latest/meta-data/", "http://10.0.0.5/i.png", "http://meta.test/i.png",
                         "http://[::1]:9/i.png", "http://mixed.test/i.png"}) {
    // The first hop goes to the admitted fake server, so each 404 must come from judging the
    // redirect's target. The targets cover link-local, private and IPv6 loopback addresses as well
    // as host names that have to be resolved first.
    npm.http.Reply("GET", "/hop.png", FakeReply::Redirect(to));
    EXPECT_EQ(call("GET", "/files/market-icon?url=" + npm.URL() + "/hop.png").status, 404) << to;
  }
}

}  // namespace
}  // namespace velmora::server
