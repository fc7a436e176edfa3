// Installs from outside: zip uploads, the repository parser, GitHub releases with their fallback
// chain, the community catalogue and the writing-plugin market (against a local fake host).
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "netutil/http.h"
#include "obsidian/install.h"
#include "obsidian/market.h"
#include "obsidian/records.h"
#include "obsidian/store.h"
#include "support/fake_http.h"
#include "support/tempdir.h"
#include "support/zip_writer.h"

namespace velmora::obsidian {
namespace {

namespace fs = std::filesystem;
using testing::FakeHttpServer;
using testing::FakeReply;
using testing::TempDir;

// Runs plugin installs from zip bytes, GitHub addresses and a market index, and checks the stored
// plugin, the messages of refusals and, for some downloads, which addresses were asked. The
// network tests build a Fixture, whose Manager has its endpoints on a local FakeHttpServer;
// replies are registered first, then the install or listing runs, then its result and sometimes
// the recorded paths are compared. A path with no registered reply stands for a missing download,
// and that is how the fallback steps are set off. The manifest text below is shared by the GitHub
// tests, so its id names the folder they look for in the store.
const std::string kManifest = R"({"id":"gh-plugin","name":"GH Plugin","version":"1.2.0"})";

TEST(ParseGitHubRepo, Forms) {
  // Trailing slash, .git, www, deeper paths, query and fragment must all come down to the same
  // owner/repo, since later addresses are built from that pair.
  for (const char* ok : {"owner/repo", "owner/repo/", "owner/repo.git", "https://github.com/owner/repo",
                         "https://www.github.com/owner/repo", "https://github.com/owner/repo/releases",
                         "https://github.com/owner/repo/releases/tag/1.0.0", "https://github.com/owner/repo/tree/main/src",
                         "https://github.com/owner/repo/blob/main/README.md", "https://github.com/owner/repo?tab=readme",
                         "https://github.com/owner/repo#readme"}) {
    auto r = ParseGitHubRepo(ok);
    ASSERT_TRUE(r) << ok;
    EXPECT_EQ(*r, "owner/repo") << ok;
  }
  // One name without a slash, a different host and an empty text: each has to fail instead of
  // giving half a pair.
  for (const char* bad : {"single", "https://gitlab.com/owner/repo", ""}) {
    auto r = ParseGitHubRepo(bad);
    ASSERT_FALSE(r) << bad;
    // rfind with start position 0 can only match at the beginning, so this is a starts-with check
    // and leaves the rest of the message free.
    EXPECT_EQ(r.error().message().rfind("无法识别 GitHub 仓库地址：", 0), 0u);
  }
}

// Addresses and ids typed by users or read from a catalogue may be a mebibyte long.
TEST(ParseGitHubRepo, LongTextsAreRefusedNotFatal) {
  const std::string mib(1 << 20, 'a');
  // The 1,048,576-character text is tried alone, as the repository, as the owner, and as both in
  // front of a tree path, so each part of the address meets the long input. The same texts go to
  // the id check, which has to refuse them too.
  for (const std::string& t : {mib, "https://github.com/" + mib + "/b", "o/" + mib, mib + "/" + mib + "/tree/x"}) {
    // Only the first 24 characters go into the failure text; otherwise one failure would print a
    // mebibyte or more.
    EXPECT_FALSE(ParseGitHubRepo(t)) << t.substr(0, 24);
    EXPECT_FALSE(ValidatePluginID(t)) << t.substr(0, 24);
  }
}

TEST(CodeAddress, HttpsOnlyExceptExactLoopback) {
  EXPECT_TRUE(codeAddressAllowed("https://example.com/a.js"));
  EXPECT_TRUE(codeAddressAllowed("http://127.0.0.1:8080/a.js"));
  EXPECT_TRUE(codeAddressAllowed("http://localhost/a.js"));
  EXPECT_FALSE(codeAddressAllowed("http://example.com/a.js"));
  // The host only begins with the loopback address. A prefix comparison would let it through, so
  // the whole host has to match.
  EXPECT_FALSE(codeAddressAllowed("http://127.0.0.1.evil.com/a.js"));
  EXPECT_FALSE(codeAddressAllowed("ftp://example.com/a.js"));
}

TEST(ZipInstall, TopFolderMacMetaAndData) {
  TempDir t;
  Manager m(t / "store");
  // The first manifest.json in the archive is not JSON and sits under __MACOSX, so an installer
  // that took the first match by file name would fail here. The plugin itself lies one folder down
  // in pkg, next to an unrelated folder.
  std::string zip = testing::MakeZip({
      {"__MACOSX/pkg/manifest.json", "junk"},
      {"pkg/manifest.json", R"({"id":"zipped","name":"Zipped","version":"2.0.0"})"},
      {"pkg/main.js", "module.exports = class {}"},
      {"pkg/styles.css", ".a{}"},
      {"other/readme.txt", "ignored"},
  });
  auto p = m.InstallFromZip(zip, "zipped.zip");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(p->hasStyles);
  // What lies outside the manifest's folder must not reach the store.
  EXPECT_FALSE(fs::exists(t / "store/zipped/other"));
  EXPECT_EQ(p->install->sourceType, "zip");
  // The source is the upload name passed as the second argument, and the next install changes
  // nothing but that name.
  EXPECT_EQ(p->install->source, "zipped.zip");

  // Data and trust are set between the two installs; without them the second one would have
  // nothing to carry over or to drop.
  ASSERT_TRUE(m.WriteData("zipped", R"({"saved":1})"));
  ASSERT_TRUE(m.SetPluginState("zipped", true, true, std::nullopt));
  // The same id from another upload: data carried over, trust asked for again.
  auto again = m.InstallFromZip(zip, "other-name.zip");
  // The bytes are the same as before, so the lost enabled state comes from installing from another
  // source and not from changed code.
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->hasData);
  EXPECT_FALSE(again->enabled);
  EXPECT_TRUE(again->needsConsent);
  // A reinstall keeps the time of the first install.
  EXPECT_EQ(again->install->installedAt, p->install->installedAt);

  // A zip carrying its own data.json wins over the saved one.
  auto withData = testing::MakeZip({{"manifest.json", R"({"id":"zipped","name":"Zipped"})"},
                                    {"main.js", "x"},
                                    {"data.json", R"({"fromZip":true})"}});
  // The saved data is still {"saved":1} at this point, so the read below shows which of the two
  // survives.
  ASSERT_TRUE(m.InstallFromZip(withData, "z.zip"));
  EXPECT_EQ(*m.ReadData("zipped"), R"({"fromZip":true})");

  // These calls read error() directly, so they count on the install failing. Bytes that are no zip
  // and a zip without a manifest give different messages.
  EXPECT_EQ(m.InstallFromZip("not a zip", "x.zip").error().message().rfind("ZIP 文件无效：", 0), 0u);
  EXPECT_EQ(m.InstallFromZip(testing::MakeZip({{"readme.md", "x"}}), "x.zip").error().message(),
            "ZIP 包中未找到 manifest.json");
  auto noMain = m.InstallFromZip(testing::MakeZip({{"manifest.json", R"({"id":"nm"})"}}), "x.zip");
  ASSERT_FALSE(noMain);
  EXPECT_EQ(noMain.error().message(), "缺少入口文件 main.js");
  // The manifest had a valid id, so the folder name was already known; a refused install must
  // still leave no folder behind.
  EXPECT_FALSE(fs::exists(t / "store/nm"));
}

// A store whose outside endpoints all point at one fake host.
struct Fixture {
  // Members are destroyed in reverse order, so the Manager goes first, while the temporary folder
  // and the host still exist. Keep m declared last.
  FakeHttpServer host;
  TempDir t;
  // Held by pointer because the Manager needs endpoints built from host.URL(), which are put
  // together only in the constructor body.
  std::unique_ptr<Manager> m;
  Fixture() {
    StoreEnv env;
    env.http = netutil::NewClient(std::chrono::seconds(10));
    const std::string b = host.URL() + "/";
    // Each endpoint gets its own path prefix, so a recorded path such as /cdn/gh/... tells which
    // one was asked. The last entry is a repository name, not an address; it turns up in the
    // catalogue paths as rel/repo@master.
    env.endpoints = {b + "api/", b + "web/", b + "raw/", b + "cdn/", b + "proxy/", "rel/repo"};
    m = std::make_unique<Manager>(t / "store", env);
  }
  // Keeps repeated paths, which the check for addresses asked twice depends on.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (auto& r : host.Requests()) out.push_back(r.path);
    return out;
  }
};

TEST(GitHubInstall, ReleaseAssetsAndFallbackChain) {
  Fixture f;
  // The release lists main.js only. The manifest therefore has to come from the address built from
  // the tag 1.2.0, and styles.css is found nowhere.
  f.host.Reply("GET", "/api/repos/owner/repo/releases/latest",
               FakeReply::Json(R"({"tag_name":"1.2.0","assets":[{"name":"main.js","browser_download_url":")" +
                               f.host.URL() + R"(/assets/main.js"}]})"));
  f.host.Reply("GET", "/assets/main.js", FakeReply::Bytes("module.exports = class {}", "text/javascript"));
  f.host.Reply("GET", "/web/owner/repo/releases/download/1.2.0/manifest.json", FakeReply::Json(kManifest));
  auto p = f.m->InstallFromGitHub(base::Context::Background(), "https://github.com/owner/repo", "");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->id, "gh-plugin");
  // styles.css is optional: after all its addresses fail the install still succeeds, only without
  // styles.
  EXPECT_FALSE(p->hasStyles);
  EXPECT_EQ(p->install->sourceType, "github");
  EXPECT_EQ(p->install->repo, "owner/repo");
  auto paths = f.paths();
  auto has = [&](const std::string& s) { return std::find(paths.begin(), paths.end(), s) != paths.end(); };
  // The tag is 1.2.0, so this path shows that the form with a leading v is tried as well.
  EXPECT_TRUE(has("/web/owner/repo/releases/download/v1.2.0/styles.css"));
  EXPECT_TRUE(has("/cdn/gh/owner/repo@HEAD/styles.css"));
  std::set<std::string> seen(paths.begin(), paths.end());
  // A set drops duplicates, so equal sizes mean that all recorded paths differ.
  EXPECT_EQ(seen.size(), paths.size());  // no address asked twice
}

TEST(GitHubInstall, TagFromManifestAndNoDoubleV) {
  Fixture f;
  // Without a latest release the tag is unknown, and the version in the manifest on the main
  // branch, v2.0.0, has to supply it.
  f.host.Reply("GET", "/api/repos/owner/repo/releases/latest", FakeReply::Json("{}", 404));
  f.host.Reply("GET", "/raw/owner/repo/main/manifest.json", FakeReply::Json(R"({"id":"gh-plugin","version":"v2.0.0"})"));
  f.host.Reply("GET", "/web/owner/repo/releases/download/v2.0.0/manifest.json", FakeReply::Json(kManifest));
  f.host.Reply("GET", "/web/owner/repo/releases/download/v2.0.0/main.js", FakeReply::Bytes("x()", "text/javascript"));
  // The third argument becomes the source type; the empty text in the test above gave "github".
  auto p = f.m->InstallFromGitHub(base::Context::Background(), "owner/repo", "market");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->install->sourceType, "market");
  // Putting a v before a tag that already has one would ask for vv2.0.0.
  for (auto& path : f.paths()) EXPECT_EQ(path.find("vv2"), std::string::npos) << path;
}

TEST(GitHubInstall, OversizedMainIsNotInstalledTruncated) {
  Fixture f;
  f.host.Reply("GET", "/api/repos/owner/repo/releases/latest", FakeReply::Json(R"({"tag_name":"v1"})"));
  f.host.Reply("GET", "/web/owner/repo/releases/download/v1/manifest.json", FakeReply::Json(kManifest));
  // The body is 33,554,433 bytes, one more than 32 MiB. It must count as a failed download, so
  // that the next address is tried.
  f.host.Reply("GET", "/web/owner/repo/releases/download/v1/main.js",
               FakeReply::Bytes(std::string((32u << 20) + 1, 'x'), "text/javascript"));
  f.host.Reply("GET", "/web/owner/repo/releases/latest/download/main.js", FakeReply::Bytes("ok()", "text/javascript"));
  auto p = f.m->InstallFromGitHub(base::Context::Background(), "owner/repo", "");
  ASSERT_TRUE(p) << p.error().message();
  // The content tells the two downloads apart: a main.js cut at the limit would be a run of x.
  EXPECT_EQ(*base::ReadFile(f.t / "store/gh-plugin/main.js"), "ok()");

  // This host has no replies at all, so the manifest cannot be fetched from any address and the
  // error has to name the repository.
  Fixture g;
  auto none = g.m->InstallFromGitHub(base::Context::Background(), "owner/repo", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message().rfind("下载 manifest.json 失败（仓库 owner/repo）：", 0), 0u);
}

TEST(Catalogue, MergeOrderAndFallback) {
  Fixture f;
  // The list has b before a, b a second time, and one id that is also among the curated picks, to
  // exercise sorting, duplicates and merging together.
  f.host.Reply("GET", "/cdn/gh/rel/repo@master/community-plugins.json",
               FakeReply::Json(R"([{"id":"b","name":"Bee","repo":"x/b"},{"id":"a","name":"Ay","repo":"x/a"},
                  {"id":"b","name":"dup"},{"id":"obsidian-linter","name":"Linter","repo":"platers/obsidian-linter"}])"));
  f.host.Reply("GET", "/cdn/gh/rel/repo@master/community-plugin-stats.json",
               FakeReply::Json(R"({"a":{"downloads":10},"b":{"downloads":5}})"));
  auto r = f.m->FetchCatalog(base::Context::Background(), false);
  ASSERT_FALSE(r.fallback);
  ASSERT_GE(r.items.size(), 3u);
  EXPECT_TRUE(r.items[0].featured);  // picks first, in their rank
  // Of the four entries the second b is dropped and obsidian-linter is counted with the picks,
  // which leaves a and b: two plus the picks.
  EXPECT_EQ(r.items.size(), 2u + curatedPicks().size());
  std::vector<std::string> plain;
  for (auto& it : r.items) if (!it.featured) plain.push_back(it.id);
  EXPECT_EQ(plain, (std::vector<std::string>{"a", "b"}));

  Fixture off;
  auto fb = off.m->FetchCatalog(base::Context::Background(), false);
  EXPECT_TRUE(fb.fallback);
  // The error is reported along with a usable list, so a caller can show both.
  EXPECT_TRUE(fb.err.has_value());
  EXPECT_EQ(fb.items.size(), curatedPicks().size());
}

TEST(Market, ListingMirrorsFallbackAndInstall) {
  Fixture f;
  // The entry has a compatLevel that the listing renames, a category without a title (zzz), and a
  // files list that leaves out styles.css. Each of these is checked further down.
  const std::string index = R"({"format":1,"title":{"zh":"我的市场"},"metadata":{"categories":{"wechat":{"title":{"zh":"公众号"}}}},
    "plugins":[{"id":"mk","name":"Market One","repo":"owner/mk","compatLevel":"verified","categories":["wechat","zzz"],
      "downloadMirrors":{"gitee":")" + f.host.URL() + R"(/mirror/mk"},"files":["main.js","manifest.json"]}]})";
  f.host.Reply("GET", "/idx/gitee.json", FakeReply::Json(index));
  f.host.Reply("GET", "/mirror/mk/manifest.json", FakeReply::Json(R"({"id":"mk","name":"Market One"})"));
  f.host.Reply("GET", "/mirror/mk/main.js", FakeReply::Bytes("m()", "text/javascript"));
  // This file can be downloaded, so if it is not installed, the reason is the files list and not a
  // failed request.
  f.host.Reply("GET", "/mirror/mk/styles.css", FakeReply::Bytes(".never{}", "text/css"));
  settings::MarketSource official{"official", "官方", f.host.URL() + "/idx/official-missing.json", {}, true, true};
  // The source has no name, its own address and its github mirror have no reply, and only the
  // gitee mirror answers.
  settings::MarketSource user{"u1", "", f.host.URL() + "/idx/none.json",
                              {{"github", f.host.URL() + "/idx/github-missing.json"}, {"gitee", f.host.URL() + "/idx/gitee.json"}},
                              false, true};
  auto r = ListMarketCatalog(*f.m, base::Context::Background(), {official, user}, "github", false, false);
  ASSERT_EQ(r.sources.size(), 2u);
  EXPECT_TRUE(r.sources[0].fallback);
  // The official index has no reply, so this is the length of the list used in its place; the
  // number has to follow that list when it changes.
  EXPECT_EQ(r.sources[0].count, 6);
  // github was the preferred mirror, but the source reports the one that answered, while
  // defaultMirror below keeps the preference.
  EXPECT_EQ(r.sources[1].activeMirror, "gitee");
  EXPECT_EQ(r.sources[1].name, "我的市场");
  EXPECT_FALSE(r.offline);
  EXPECT_EQ(r.defaultMirror, "github");
  // The pointer leads into r.items, so r must stay unchanged until the last use of mk in the
  // install below.
  const CatalogItem* mk = nullptr;
  for (auto& it : r.items) if (it.id == "mk") mk = &it;
  ASSERT_NE(mk, nullptr);
  EXPECT_EQ(mk->compatLevel, "full");
  EXPECT_TRUE(mk->mirroredFast);
  std::map<std::string, std::string> catNames;
  for (auto& c : r.categories) catNames[c.id] = c.name;
  // Three origins of a category name: the title in the index, a name that the index does not give,
  // and for zzz the id itself.
  EXPECT_EQ(catNames["wechat"], "公众号");
  EXPECT_EQ(catNames["writing"], "写作与排版");
  EXPECT_EQ(catNames["zzz"], "zzz");

  auto p = InstallFromMirrors(*f.m, base::Context::Background(), mk->repo, mk->downloadMirrors, mk->files, "gitee");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_FALSE(p->hasStyles);  // not listed in files
  EXPECT_EQ(p->install->sourceType, "market");
  // The repository is recorded even though the files came from the mirror.
  EXPECT_EQ(p->install->repo, "owner/mk");

  // With neither a repository nor a mirror there is nothing to ask, and the call fails with its
  // own message.
  auto none = InstallFromMirrors(*f.m, base::Context::Background(), "", {}, {}, "gitee");
  EXPECT_EQ(none.error().message(), "缺少有效的镜像下载地址或 GitHub 仓库");

  auto bad = FetchMarketIndex(*f.m, base::Context::Background(), "ftp://x/index.json", false);
  EXPECT_EQ(bad.error().message(), "写作插件市场地址必须以 http:// 或 https:// 开头");
  // The format number is right but the list is empty, and that is refused as an index instead of
  // being shown as an empty market.
  f.host.Reply("GET", "/idx/empty.json", FakeReply::Json(R"({"format":1,"plugins":[]})"));
  EXPECT_EQ(FetchMarketIndex(*f.m, base::Context::Background(), f.host.URL() + "/idx/empty.json", false).error().message(),
            "写作插件市场索引必须是 Format 1 且包含 plugins 条目");
}

}  // namespace
}  // namespace velmora::obsidian
