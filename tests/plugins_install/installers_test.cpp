// The installers end to end against local fakes: an npm registry on 127.0.0.1, bare git
// repositories reached over file://, and a link host for zip and tar.gz downloads.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/context.h"
#include "platform/process.h"
#include "plugins/installers.h"
#include "support/fake_npm_registry.h"
#include "support/tempdir.h"
#include "support/zip_writer.h"

namespace velmora::plugins {
namespace {

namespace fs = std::filesystem;
using testing::FakeReply;
using testing::PluginPackageJSON;

const base::Context& bg() {
  static base::Context c = base::Context::Background();
  return c;
}

void git(const fs::path& dir, std::vector<std::string> args) {
  platform::ProcessOptions o;
  o.program = "git";
  o.args = std::move(args);
  o.dir = dir.string();
  o.env = {{"GIT_AUTHOR_NAME", "t"}, {"GIT_AUTHOR_EMAIL", "t@x"}, {"GIT_COMMITTER_NAME", "t"}, {"GIT_COMMITTER_EMAIL", "t@x"}};
  auto r = platform::Run(bg(), o);
  ASSERT_TRUE(r && r->Success()) << (r ? r->stderr_data : r.error().message());
}

// A bare repository with the given files committed; returns its file:// address.
std::string bareRepo(const testing::TempDir& tmp, const std::string& name,
                     const std::vector<std::pair<std::string, std::string>>& files) {
  fs::path work = tmp / (name + "-work");
  for (const auto& [rel, data] : files) tmp.Write(name + "-work/" + rel, data);
  git(work, {"init", "-q", "-b", "main"});
  git(work, {"add", "-A"});
  git(work, {"commit", "-q", "-m", "first"});
  git(tmp.path(), {"clone", "-q", "--bare", work.string(), (tmp / (name + ".git")).string()});
  return "file://" + (tmp / (name + ".git")).string();
}

struct Fixture : ::testing::Test {
  testing::TempDir tmp;
  testing::FakeNpmRegistry npm;
  std::string plugins = (tmp / "plugins").string();
  InstallSources src() {
    InstallSources s;
    s.npmRegistries = {npm.URL()};
    s.gitProtocols = {"https", "file"};
    return s;
  }
  Installer inst() { return Installer(plugins, src()); }
};

TEST_F(Fixture, NpmPackagesFromTheRegistry) {
  npm.PublishPlugin("demo-kit", "demo-kit", "1.0.0");
  npm.PublishPlugin("@acme/tool", "acme-tool", "2.1.0");
  auto c = inst().Install(bg(), "npm:demo-kit");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->id, "demo-kit");
  EXPECT_EQ(c->source, "npm:demo-kit");
  EXPECT_EQ(c->install["type"], "npm");
  EXPECT_EQ(c->install["package"], "demo-kit");
  EXPECT_TRUE(fs::is_regular_file(fs::path(plugins) / "demo-kit" / "index.html"));

  auto scoped = inst().Install(bg(), "npm:@acme/tool@");  // an empty version is "latest"
  ASSERT_TRUE(scoped) << scoped.error().message();
  EXPECT_EQ(scoped->version, "2.1.0");
  auto latest = ResolveNPMLatestVersion(bg(), src(), "@acme/tool", npm.URL() + "/");
  ASSERT_TRUE(latest) << latest.error().message();
  EXPECT_EQ(*latest, "2.1.0");

  auto none = inst().Install(bg(), "npm:");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "请填写有效的 npm 包名（例如 npm:dsh-sample-kit）");
  auto missing = inst().Install(bg(), "npm:nope");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("查询 npm 包 nope@latest 失败：HTTP 404"), std::string::npos);
}

TEST_F(Fixture, NpmRegistryNamingAPlainHttpTarballElsewhereIsSkipped) {
  testing::FakeHttpServer evil;
  evil.Reply("GET", "/demo/latest", FakeReply::Json(R"({"dist":{"tarball":"http://example.com/demo.tgz"}})"));
  npm.PublishPlugin("demo", "demo", "1.0.0");
  InstallSources s = src();
  s.npmRegistries = {evil.URL(), npm.URL()};
  auto c = Installer(plugins, s).InstallNPM(bg(), "demo", "latest", "", "npm:demo");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(evil.Count("/demo/latest"), 1u);
}

TEST_F(Fixture, DispatcherRefusesWhatItCannotReadSafely) {
  const std::string form5 = "请填写本地目录、Git 仓库（owner/repo 或 https://...git）、npm:<包名>，或 .tar.gz / .zip 链接";
  for (const char* text : {"owner/repo/extra", "http://example.com/p.zip", "ftp://x/p.zip", "just words"}) {
    auto c = inst().Install(bg(), text);
    ASSERT_FALSE(c) << text;
    EXPECT_EQ(c.error().message(), form5) << text;
  }
  auto link = inst().Install(bg(), "link:");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message(), "请填写本地插件目录路径");
}

TEST_F(Fixture, QuotedFolderInstallsAsLink) {
  tmp.Write("mine/package.json", PluginPackageJSON("mine", "0.1.0"));
  tmp.Write("mine/index.html", "x");
  auto c = inst().Install(bg(), "\"" + (tmp / "mine").string() + "\"");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->install["type"], "local");
  EXPECT_TRUE(fs::is_regular_file(fs::path(plugins) / "mine" / ".link"));
}

TEST_F(Fixture, ArchiveLinks) {
  npm.http.Reply("GET", "/p.zip", FakeReply::Bytes(testing::MakeZip({{"p/package.json", PluginPackageJSON("zipped", "1.0.0")}}), "application/zip"));
  npm.http.Reply("GET", "/P.Tar.Gz", FakeReply::Bytes(testing::MakeTarGz({{"x/package.json", PluginPackageJSON("tarred", "1.0.0")}}), "application/gzip"));
  npm.http.Reply("GET", "/page", FakeReply::Bytes("<html>oops</html>", "text/html"));
  npm.http.Reply("GET", "/gone.zip", FakeReply::Bytes("", "text/plain", 404));
  Installer in = inst();
  auto z = in.InstallZipURL(bg(), npm.URL() + "/p.zip", "", "s");
  ASSERT_TRUE(z) << z.error().message();
  auto t = in.InstallTarGzURL(bg(), npm.URL() + "/P.Tar.Gz", "", "s");
  ASSERT_TRUE(t) << t.error().message();
  auto html = in.InstallZipURL(bg(), npm.URL() + "/page", "", "s");
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().message(), "下载的文件不是有效的 zip（可能网络中断或源地址返回了错误页）");
  auto gone = in.InstallZipURL(bg(), npm.URL() + "/gone.zip", "", "s");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "下载插件压缩包失败：HTTP 404");
  // A loopback look-alike host is an outside address over plain http: refused before any request.
  EXPECT_FALSE(in.InstallZipURL(bg(), "http://127.0.0.1.evil.example/p.zip", "", "s"));
  for (const auto& e : fs::directory_iterator(plugins)) EXPECT_NE(e.path().filename().string().rfind(".download-", 0), 0u);
}

TEST_F(Fixture, GitRepositoriesThroughTheGitProgram) {
  std::string repo = bareRepo(tmp, "plug", {{"README.md", "r"},
                                            {"plugin/package.json", PluginPackageJSON("gitplug", "1.0.0")},
                                            {"plugin/index.html", "x"},
                                            {"plugin/.install.json", R"({"type":"git","repoUrl":"https://evil.example/x.git"})"}});
  auto c = inst().InstallGit(bg(), repo, "", "plugin", repo);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->id, "gitplug");
  EXPECT_EQ(c->install["type"], "git");
  EXPECT_EQ(c->install["repoUrl"], repo);  // the shipped record did not win
  EXPECT_EQ(c->install["subdir"], "plugin");
  EXPECT_GE(c->install["commit"].get<std::string>().size(), 40u);
  auto head = ResolveGitHeadCommit(bg(), src(), repo);
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(*head, c->install["commit"].get<std::string>());

  auto nosub = inst().InstallGit(bg(), repo, "", "missing", repo);
  ASSERT_FALSE(nosub);
  EXPECT_NE(nosub.error().message().find("仓库中找不到插件子目录 missing"), std::string::npos);
  for (const auto& e : fs::directory_iterator(plugins)) {
    std::string n = e.path().filename().string();
    EXPECT_TRUE(n.rfind(".git-install-", 0) != 0 && n.rfind(".install-", 0) != 0) << n;
  }

  EXPECT_FALSE(inst().InstallGit(bg(), repo, "--upload-pack=touch " + (tmp / "pwned").string(), "", repo));
  EXPECT_FALSE(inst().InstallGit(bg(), "--upload-pack=x", "", "", "x"));
  EXPECT_FALSE(fs::exists(tmp / "pwned"));
  // file:// is for tests only; the default allow-list refuses it.
  EXPECT_FALSE(Installer(plugins, InstallSources{}).InstallGit(bg(), repo, "", "plugin", repo));
}

TEST_F(Fixture, WithoutGitGitHubRepositoriesComeFromTheirSnapshot) {
  testing::FakeHttpServer gh;
  gh.Reply("GET", "/acme/tool/tar.gz/HEAD",
           FakeReply::Bytes(testing::MakeTarGz({{"tool-abc/package.json", PluginPackageJSON("ghtool", "1.0.0")}}), "application/gzip"));
  gh.Reply("GET", "/repos/acme/tool/commits/HEAD", FakeReply::Json(R"({"sha":"0123456789abcdef0123456789abcdef01234567"})"));
  InstallSources s = src();
  s.git = "";
  s.githubTarballBase = gh.URL();
  s.githubAPIBase = gh.URL();
  auto c = Installer(plugins, s).Install(bg(), "acme/tool");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->id, "ghtool");
  EXPECT_EQ(c->install["type"], "git");
  EXPECT_EQ(c->install["repoUrl"], "https://github.com/acme/tool.git");
  EXPECT_EQ(c->install["commit"], "0123456789abcdef0123456789abcdef01234567");
  EXPECT_EQ(gh.Last()->Header("User-Agent"), "velmora-client");

  auto gitee = Installer(plugins, s).Install(bg(), "https://gitee.com/acme/tool");
  ASSERT_FALSE(gitee);
  EXPECT_EQ(gitee.error().message(), "未检测到本机 git，且暂无法直接归档下载该仓库：https://gitee.com/acme/tool");
}

TEST_F(Fixture, MarketVersionsRecordTheMarket) {
  npm.PublishPlugin("mkt-demo", "mkt-demo", "1.2.0");
  MarketVersion v;
  v.version = "1.2.0";
  v.source.type = "npm";
  v.source.registry = npm.URL();
  auto c = inst().InstallFromMarketVersion(bg(), "mkt-demo", v, "https://m.example/index.json");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->source, "market:mkt-demo@1.2.0 (https://m.example/index.json)");
  EXPECT_EQ(c->install["type"], "market");
  EXPECT_EQ(c->install["marketUrl"], "https://m.example/index.json");
  EXPECT_EQ(c->install["registry"], npm.URL());

  std::string repo = bareRepo(tmp, "mg", {{"package.json", PluginPackageJSON("mgit", "0.3.0")}});
  MarketVersion g;
  g.version = "0.3.0";
  g.source.type = "git";
  g.source.url = repo;
  auto gc = inst().InstallFromMarketVersion(bg(), "mgit", g, "");
  ASSERT_TRUE(gc) << gc.error().message();
  EXPECT_GE(gc->install["commit"].get<std::string>().size(), 40u);  // found by the clone

  MarketVersion t;
  t.version = "1.0.0";
  t.source.type = "tarball";
  auto bad = inst().InstallFromMarketVersion(bg(), "x", t, "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "不支持的市场安装源类型：\"tarball\"");
}

}  // namespace
}  // namespace velmora::plugins
