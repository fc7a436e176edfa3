// The installers end to end against local fakes: an npm registry on 127.0.0.1, bare git
// repositories reached over file://, and a link host for zip and tar.gz downloads.
#include <gtest/gtest.h>

#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <map>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "base/context.h"
#include "base/embedfs.h"
#include "platform/process.h"
#include "plugins/installers.h"
#include "support/fake_npm_registry.h"
#include "support/tempdir.h"
#include "support/wait.h"
#include "support/zip_writer.h"

namespace velmora::embedded {
// Tests drive an Installer against throwaway servers and repositories, then check both the
// returned record and what lies on disk in the plugins folder. The shared fixture gives a test its
// own temporary folder, npm registry and plugins path, and tests that need other sources change a
// copy of its InstallSources. Helpers build the inputs: bare repositories, snapshots made by git,
// hand-written tar headers and replies sent in small pieces. Replies have to be registered before
// the install that asks for them. Failure tests match the exact or leading text of the user-facing
// message and look for working folders left behind.
const base::EmbeddedFS& plugins_install_fixture();
}

namespace velmora::plugins {
namespace {

namespace fs = std::filesystem;
using testing::FakeReply;
using testing::PluginPackageJSON;

// The context is built on the first call and lives until the program ends, so the returned
// reference stays valid in server threads and helpers too.
const base::Context& bg() {
  static base::Context c = base::Context::Background();
  return c;
}

// Returns void because ASSERT_TRUE needs a void function. A failed assertion leaves only this
// helper: the caller carries on with its next step, so one broken git call can show up as several
// failures.
void git(const fs::path& dir, std::vector<std::string> args) {
  platform::ProcessOptions o;
  o.program = "git";
  o.args = std::move(args);
  o.dir = dir.string();
  // The identity comes from the environment so that commit works on a machine with no git user
  // configured.
  o.env = {{"GIT_AUTHOR_NAME", "t"}, {"GIT_AUTHOR_EMAIL", "t@x"}, {"GIT_COMMITTER_NAME", "t"}, {"GIT_COMMITTER_EMAIL", "t@x"}};
  auto r = platform::Run(bg(), o);
  // A run that could not be carried out has no stderr to show, so the message comes from the error
  // instead; a run that ended badly shows what git printed.
  ASSERT_TRUE(r && r->Success()) << (r ? r->stderr_data : r.error().message());
}

// A bare repository with the given files committed; returns its file:// address.
std::string bareRepo(const testing::TempDir& tmp, const std::string& name,
                     const std::vector<std::pair<std::string, std::string>>& files) {
  // The work tree is name-work and the bare copy name.git, both in tmp, so a name can be used once
  // per test. At least one file is needed, since git refuses a commit with nothing in it.
  fs::path work = tmp / (name + "-work");
  for (const auto& [rel, data] : files) tmp.Write(name + "-work/" + rel, data);
  // The branch is named here so the result does not depend on the machine's init.defaultBranch
  // setting.
  git(work, {"init", "-q", "-b", "main"});
  git(work, {"add", "-A"});
  git(work, {"commit", "-q", "-m", "first"});
  git(tmp.path(), {"clone", "-q", "--bare", work.string(), (tmp / (name + ".git")).string()});
  return "file://" + (tmp / (name + ".git")).string();
}

// googletest builds a new object for each test, so no plugin or registered reply carries over. The
// order of the fields matters: plugins is computed from tmp, which therefore has to be declared
// before it.
struct Fixture : ::testing::Test {
  testing::TempDir tmp;
  testing::FakeNpmRegistry npm;
  std::string plugins = (tmp / "plugins").string();
  InstallSources src() {
    InstallSources s;
    s.npmRegistries = {npm.URL()};
    // "file" is added to the protocols so that the addresses bareRepo returns are accepted.
    s.gitProtocols = {"https", "file"};
    return s;
  }
  // Each call makes a new Installer on the same folder, so a later install in a test meets what an
  // earlier one left on disk.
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

  // The scope contains an @ of its own, so the version has to be split off at the last one:
  // "@acme/tool@" is the package "@acme/tool" with nothing after it.
  auto scoped = inst().Install(bg(), "npm:@acme/tool@");  // an empty version is "latest"
  ASSERT_TRUE(scoped) << scoped.error().message();
  EXPECT_EQ(scoped->version, "2.1.0");
  // The registry address is given with a trailing slash here and without one in src(); both have
  // to lead to the same package path.
  auto latest = ResolveNPMLatestVersion(bg(), src(), "@acme/tool", npm.URL() + "/");
  ASSERT_TRUE(latest) << latest.error().message();
  EXPECT_EQ(*latest, "2.1.0");

  auto none = inst().Install(bg(), "npm:");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "请填写有效的 npm 包名（例如 npm:dsh-sample-kit）");
  // No version was written, yet the message names nope@latest, which shows that the default is
  // filled in before the lookup.
  auto missing = inst().Install(bg(), "npm:nope");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("查询 npm 包 nope@latest 失败：HTTP 404"), std::string::npos);
}

TEST_F(Fixture, NpmRegistryNamingAPlainHttpTarballElsewhereIsSkipped) {
  testing::FakeHttpServer evil;
  // The first registry answers properly but points to a tarball over plain http on another host.
  // The installer has to drop that answer and go on to the next registry in the list.
  evil.Reply("GET", "/demo/latest", FakeReply::Json(R"({"dist":{"tarball":"http://example.com/demo.tgz"}})"));
  npm.PublishPlugin("demo", "demo", "1.0.0");
  InstallSources s = src();
  s.npmRegistries = {evil.URL(), npm.URL()};
  auto c = Installer(plugins, s).InstallNPM(bg(), "demo", "latest", "", "npm:demo");
  ASSERT_TRUE(c) << c.error().message();
  // Without this count the test would also pass if the first registry had not been asked at all.
  EXPECT_EQ(evil.Count("/demo/latest"), 1u);
}

TEST_F(Fixture, DispatcherRefusesWhatItCannotReadSafely) {
  const std::string form5 = "请填写本地目录、Git 仓库（owner/repo 或 https://...git）、npm:<包名>，或 .tar.gz / .zip 链接";
  // One input per kind of mismatch: three path parts instead of two, an archive link over plain
  // http to an outside host, an unsupported scheme, and text that is no address. They share one
  // message listing the accepted forms.
  for (const char* text : {"owner/repo/extra", "http://example.com/p.zip", "ftp://x/p.zip", "just words"}) {
    auto c = inst().Install(bg(), text);
    ASSERT_FALSE(c) << text;
    EXPECT_EQ(c.error().message(), form5) << text;
  }
  // The link: prefix is recognised even with nothing after it, so the answer asks for a folder
  // path and not for one of the general forms.
  auto link = inst().Install(bg(), "link:");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message(), "请填写本地插件目录路径");
}

TEST_F(Fixture, QuotedFolderInstallsAsLink) {
  tmp.Write("mine/package.json", PluginPackageJSON("mine", "0.1.0"));
  tmp.Write("mine/index.html", "x");
  // The double quotes around the path, as left by pasting a quoted path, have to be removed before
  // the folder is looked up.
  auto c = inst().Install(bg(), "\"" + (tmp / "mine").string() + "\"");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->install["type"], "local");
  // A local folder is registered through a .link file under the plugin's id.
  EXPECT_TRUE(fs::is_regular_file(fs::path(plugins) / "mine" / ".link"));
}

TEST_F(Fixture, ArchiveLinks) {
  npm.http.Reply("GET", "/p.zip", FakeReply::Bytes(testing::MakeZip({{"p/package.json", PluginPackageJSON("zipped", "1.0.0")}}), "application/zip"));
  // The mixed-case path checks that the letter case of the extension does not matter on this
  // route.
  npm.http.Reply("GET", "/P.Tar.Gz", FakeReply::Bytes(testing::MakeTarGz({{"x/package.json", PluginPackageJSON("tarred", "1.0.0")}}), "application/gzip"));
  npm.http.Reply("GET", "/page", FakeReply::Bytes("<html>oops</html>", "text/html"));
  npm.http.Reply("GET", "/gone.zip", FakeReply::Bytes("", "text/plain", 404));
  Installer in = inst();
  auto z = in.InstallZipURL(bg(), npm.URL() + "/p.zip", "", "s");
  ASSERT_TRUE(z) << z.error().message();
  auto t = in.InstallTarGzURL(bg(), npm.URL() + "/P.Tar.Gz", "", "s");
  ASSERT_TRUE(t) << t.error().message();
  // This reply is not an error by its status, so only the content can show that it is not a zip.
  // The 404 below is reported by its status and does not get as far as the format check.
  auto html = in.InstallZipURL(bg(), npm.URL() + "/page", "", "s");
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().message(), "下载的文件不是有效的 zip（可能网络中断或源地址返回了错误页）");
  auto gone = in.InstallZipURL(bg(), npm.URL() + "/gone.zip", "", "s");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "下载插件压缩包失败：HTTP 404");
  // A loopback look-alike host is an outside address over plain http: refused before any request.
  EXPECT_FALSE(in.InstallZipURL(bg(), "http://127.0.0.1.evil.example/p.zip", "", "s"));
  // rfind(prefix, 0) tests only position 0 and gives 0 when the name starts with the prefix. The
  // loop runs after good and failed downloads alike, so both have to remove their temporary file.
  for (const auto& e : fs::directory_iterator(plugins)) EXPECT_NE(e.path().filename().string().rfind(".download-", 0), 0u);
}

TEST_F(Fixture, GitRepositoriesThroughTheGitProgram) {
  // The plugin sits in a subfolder and ships its own .install.json naming another repository. The
  // installer has to write its own record over that one.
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
  // A commit id has 40 hex digits with SHA-1 and 64 with SHA-256, so the check sets a lower bound.
  EXPECT_GE(c->install["commit"].get<std::string>().size(), 40u);
  auto head = ResolveGitHeadCommit(bg(), src(), repo);
  ASSERT_TRUE(head) << head.error().message();
  // The repository has a single commit, so the id recorded by the install and the one looked up
  // separately have to agree.
  EXPECT_EQ(*head, c->install["commit"].get<std::string>());

  auto nosub = inst().InstallGit(bg(), repo, "", "missing", repo);
  ASSERT_FALSE(nosub);
  EXPECT_NE(nosub.error().message().find("仓库中找不到插件子目录 missing"), std::string::npos);
  // The folder now holds a finished install and has seen a failed one; neither may leave a working
  // folder of either prefix.
  for (const auto& e : fs::directory_iterator(plugins)) {
    std::string n = e.path().filename().string();
    EXPECT_TRUE(n.rfind(".git-install-", 0) != 0 && n.rfind(".install-", 0) != 0) << n;
  }

  // A branch or address that starts with dashes would be read by git as an option, and
  // --upload-pack names a command to run. The file "pwned" would appear if that command had run,
  // which is what the check two lines down looks for.
  EXPECT_FALSE(inst().InstallGit(bg(), repo, "--upload-pack=touch " + (tmp / "pwned").string(), "", repo));
  EXPECT_FALSE(inst().InstallGit(bg(), "--upload-pack=x", "", "", "x"));
  EXPECT_FALSE(fs::exists(tmp / "pwned"));
  // file:// is for tests only; the default allow-list refuses it.
  EXPECT_FALSE(Installer(plugins, InstallSources{}).InstallGit(bg(), repo, "", "plugin", repo));
}

// git connects by itself, so its address is resolved and checked first and git is pinned to what
// was checked. A stand-in git program records how it was called: nothing here connects anywhere.
TEST_F(Fixture, GitAddressesAreGuardedAndPinned) {
  const fs::path log = tmp / "git-calls";
  // The script appends its arguments as one line per call. It fails on fetch and ls-remote and
  // succeeds on other commands, so an install gets as far as its fetch and then stops.
  const fs::path fakeGit = tmp.Write("bin/git", "#!/bin/sh\necho \"$@\" >> '" + log.string() + "'\ncase \"$*\" in *fetch*|*ls-remote*) exit 1;; esac\n");
  fs::permissions(fakeGit, fs::perms::owner_all);
  InstallSources s = src();
  s.gitProtocols = {"https"};
  s.git = fakeGit.string();
  // Names are answered from a fixed table, so no real DNS is used. A name outside the table gives
  // a network error, which the guard has to treat as a refusal.
  s.resolver = [](const base::Context&, const std::string& host) -> base::Result<std::vector<std::string>> {
    static const std::map<std::string, std::vector<std::string>> names = {
        {"pub.test", {"93.184.216.34"}},  {"pub6.test", {"2606:2800:220:1::1"}}, {"ten.test", {"10.1.2.3"}},
        {"meta.test", {"169.254.169.254"}}, {"loop.test", {"127.0.0.1"}},         {"ula.test", {"fd00::1"}},
        {"mixed.test", {"93.184.216.34", "192.168.1.1"}},
    };
    if (auto it = names.find(host); it != names.end()) return it->second;
    return base::Fail(base::Error("no such host", base::ErrorKind::kNetwork));
  };
  struct Case {
    std::string url;
    std::string pin;  // empty: refused before git runs
  } cases[] = {
      {"https://pub.test/o/r.git", "pub.test:443:93.184.216.34"},
      {"https://pub6.test:8443/r.git", "pub6.test:8443:[2606:2800:220:1::1]"},
      {"https://127.0.0.1:9443/r.git", "127.0.0.1:9443:127.0.0.1"},  // a local server, written as such
      {"https://localhost/r.git", ""},                               // the stub knows no localhost
      {"https://[::1]/r.git", "[::1]:443:[::1]"},
      {"https://10.0.0.1/r.git", ""},
      {"https://169.254.169.254/r.git", ""},
      {"https://[fd00::1]/r.git", ""},
      {"https://2130706433/r.git", ""},
      {"https://0x7f.1/r.git", ""},
      {"https://[::ffff:10.0.0.1]/r.git", ""},
      {"https://ten.test/r.git", ""},
      {"https://meta.test/r.git", ""},
      {"https://loop.test/r.git", ""},  // a name that leads to loopback
      {"https://ula.test/r.git", ""},
      {"https://mixed.test/r.git", ""},
      {"https://unknown.test/r.git", ""},
      {"http://pub.test/r.git", ""},
      {"ssh://git@pub.test/r.git", ""},
      {"git://pub.test/r.git", ""},
      {"file:///tmp/r.git", ""},
      {"git@pub.test:o/r.git", ""},
  };
  for (const auto& c : cases) {
    // The log is removed in every round, so that its absence later means git was not run for this
    // address, and old lines cannot satisfy the search.
    fs::remove(log);
    auto pin = GuardGitAddress(bg(), s, c.url);
    EXPECT_EQ(static_cast<bool>(pin), !c.pin.empty()) << c.url;
    (void)Installer(plugins, s).InstallGit(bg(), c.url, "", "", c.url);
    (void)ResolveGitHeadCommit(bg(), s, c.url);
    if (c.pin.empty()) {
      EXPECT_FALSE(fs::exists(log)) << c.url << " reached git";
      continue;
    }
    // The log holds the calls of both the install and the head lookup, whose results were ignored
    // because the script makes them fail.
    std::string calls = testing::ReadAll(log);
    // The space at the end of the searched text closes the pin: an address that merely begins with
    // the expected one would not match.
    EXPECT_NE(calls.find("-c http.followRedirects=false -c http.curloptResolve=" + c.pin + " "), std::string::npos)
        << c.url << ":\n" << calls;
    EXPECT_NE(calls.find("fetch"), std::string::npos) << c.url;
    EXPECT_NE(calls.find("ls-remote"), std::string::npos) << c.url;
  }
}

TEST_F(Fixture, WithoutGitGitHubRepositoriesComeFromTheirSnapshot) {
  testing::FakeHttpServer gh;
  gh.Reply("GET", "/acme/tool/tar.gz/HEAD",
           FakeReply::Bytes(testing::MakeTarGz({{"tool-abc/package.json", PluginPackageJSON("ghtool", "1.0.0")}}), "application/gzip"));
  gh.Reply("GET", "/repos/acme/tool/commits/HEAD", FakeReply::Json(R"({"sha":"0123456789abcdef0123456789abcdef01234567"})"));
  InstallSources s = src();
  s.git = "";
  // Both bases point to the local server, so the snapshot download and the commit lookup stay on
  // this machine.
  s.githubTarballBase = gh.URL();
  s.githubAPIBase = gh.URL();
  auto c = Installer(plugins, s).Install(bg(), "acme/tool");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->id, "ghtool");
  EXPECT_EQ(c->install["type"], "git");
  // The short form acme/tool is recorded as a full clone address, although the files came from the
  // snapshot.
  EXPECT_EQ(c->install["repoUrl"], "https://github.com/acme/tool.git");
  // The id equals the sha in the commits reply, so it was taken from that separate lookup.
  EXPECT_EQ(c->install["commit"], "0123456789abcdef0123456789abcdef01234567");
  EXPECT_EQ(gh.Last()->Header("User-Agent"), "velmora-client");

  // This host has no snapshot route here, so the install ends with a message that names the
  // address.
  auto gitee = Installer(plugins, s).Install(bg(), "https://gitee.com/acme/tool");
  ASSERT_FALSE(gitee);
  EXPECT_EQ(gitee.error().message(), "未检测到本机 git，且暂无法直接归档下载该仓库：https://gitee.com/acme/tool");
}

TEST_F(Fixture, MarketVersionsRecordTheMarket) {
  npm.PublishPlugin("mkt-demo", "mkt-demo", "1.2.0");
  MarketVersion v;
  v.version = "1.2.0";
  v.source.type = "npm";
  // The source is given just a type and a registry, so the package name has to come from the id
  // passed to the install.
  v.source.registry = npm.URL();
  auto c = inst().InstallFromMarketVersion(bg(), "mkt-demo", v, "https://m.example/index.json");
  ASSERT_TRUE(c) << c.error().message();
  // The source text is put together as market:id@version, followed by the market address in
  // parentheses.
  EXPECT_EQ(c->source, "market:mkt-demo@1.2.0 (https://m.example/index.json)");
  EXPECT_EQ(c->install["type"], "market");
  EXPECT_EQ(c->install["marketUrl"], "https://m.example/index.json");
  EXPECT_EQ(c->install["registry"], npm.URL());

  std::string repo = bareRepo(tmp, "mg", {{"package.json", PluginPackageJSON("mgit", "0.3.0")}});
  MarketVersion g;
  g.version = "0.3.0";
  g.source.type = "git";
  // No commit is given with this version, so the record can get one only from the repository
  // itself.
  g.source.url = repo;
  auto gc = inst().InstallFromMarketVersion(bg(), "mgit", g, "");
  ASSERT_TRUE(gc) << gc.error().message();
  EXPECT_GE(gc->install["commit"].get<std::string>().size(), 40u);  // found by the clone

  // An unknown source type is refused with the type quoted in the message.
  MarketVersion t;
  t.version = "1.0.0";
  t.source.type = "tarball";
  auto bad = inst().InstallFromMarketVersion(bg(), "x", t, "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "不支持的市场安装源类型：\"tarball\"");
}


// ---- tar.gz links, unpacked while they arrive ----

// A tar.gz made by `git archive`, as a code host's snapshot endpoint serves it: a pax global
// header with the commit, a top folder with its own entry, pax headers for long names and the
// repository's symbolic links.
std::string gitArchive(const testing::TempDir& tmp, const std::string& name,
                       const std::vector<std::pair<std::string, std::string>>& files, const std::string& link) {
  fs::path work = tmp / (name + "-work");
  for (const auto& [rel, data] : files) tmp.Write(name + "-work/" + rel, data);
  // The link is made after the files because writing them creates the work folder. git stores a
  // link as its target text and does not follow it, so the archive carries a link entry and not
  // the contents of the target.
  fs::create_symlink("/etc/passwd", work / link);
  git(work, {"init", "-q", "-b", "main"});
  git(work, {"add", "-A"});
  git(work, {"commit", "-q", "-m", "first"});
  fs::path out = tmp / (name + ".tar.gz");
  // The slash at the end of the prefix makes it a folder; without it the text would be glued to
  // the file names. HEAD names a commit, which is why git adds the global header holding its id.
  git(work, {"archive", "--format=tar.gz", "--prefix=" + name + "-3f2c1ab/", "-o", out.string(), "HEAD"});
  return testing::ReadAll(out);
}

// Names of what is left in the plugins folder besides the plugins (working folders, downloads).
std::vector<std::string> leftovers(const std::string& plugins) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code form a missing plugins folder gives an empty list instead of an exception.
  for (const auto& e : fs::directory_iterator(plugins, ec)) {
    std::string n = e.path().filename().string();
    // Working folders and downloads start with a dot, and the plugins installed by these tests do
    // not.
    if (n[0] == '.') out.push_back(n);
  }
  return out;
}

// A ustar header as tar tools write it, for a regular file of the stated size.
std::string ustarHeader(const std::string& name, int64_t size) {
  // A tar header is one block of 512 bytes with fields at fixed offsets, and unused bytes stay
  // zero. put overwrites in place, so the length does not change; a name has to fit in its 100
  // bytes or it would run into the next field.
  std::string h(512, '\0');
  auto put = [&h](size_t at, const std::string& v) { h.replace(at, v.size(), v); };
  put(0, name);
  put(100, "0000644");
  put(108, "0000000");
  put(116, "0000000");
  // The size is eleven octal digits. 3 GiB is 3 * 8^10 and is written as 30000000000, so it still
  // fits; the field ends just below 8 GiB.
  put(124, fmt::format("{:011o}", size));
  put(136, "14000000000");
  // The checksum is defined over the header with its own field filled with eight spaces, so these
  // have to be in place before the sum is taken.
  put(148, std::string(8, ' '));
  h[156] = '0';
  // The literal is split because "\000" would be read as a single octal escape. The length is
  // passed since the text contains a zero byte.
  put(257, std::string("ustar\0" "00", 8));
  unsigned sum = 0;
  // The bytes are added as unsigned values; a signed char would subtract those above 127.
  for (unsigned char c : h) sum += c;
  put(148, fmt::format("{:06o}", sum));
  // The field ends as six digits, a zero byte and the space left over from the filling.
  h[154] = '\0';
  return h;
}

std::string gzipped(std::string_view raw) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer. EXPECT is used
  // because ASSERT cannot return from a function with a result.
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives enough room for the worst case, so a single deflate call with Z_FINISH has
  // to reach the end of the stream. The unused part is cut off afterwards.
  std::string out(deflateBound(&zs, raw.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  zs.avail_in = static_cast<uInt>(raw.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Small pieces make the archive reach the installer in fragments, so its reader has to keep its
// state from one piece to the next.
FakeReply inPieces(std::string body, size_t piece) {
  FakeReply r = FakeReply::Bytes(std::move(body), "application/gzip");
  r.chunked = true;
  r.chunk_size = piece;
  return r;
}

TEST_F(Fixture, TarballsAsPublishersPackThemInstallFromAStream) {
  const std::string deep = "ui/components/settings-panel/advanced-options/provider-credentials-and-endpoint-editor.component.js";
  const std::string longName = "ui/" + std::string(30, 'a') +
                               "-a-single-file-name-that-is-far-longer-than-the-hundred-bytes-a-tar-header-holds-for-names.txt";
  // The 8 stands for "package/". The path has 99 bytes by itself and would still fit a tar name
  // field; with the folder it has 107 and needs the prefix field.
  ASSERT_GT(deep.size() + 8, 100u);
  // The last part of this path alone has 124 bytes. A ustar prefix can only split a path at a
  // slash, so a long-name extension is needed here.
  ASSERT_GT(longName.size(), 100u);

  // `npm pack` output (npm 11): package/ with no folder entries, a ustar prefix for the deep
  // path and a pax header for the long file name.
  auto packed = embedded::plugins_install_fixture().Read("packed-kit-1.4.0.tgz");
  ASSERT_TRUE(packed);
  npm.http.Reply("GET", "/packed-kit/latest",
                 FakeReply::Json(R"({"dist":{"tarball":")" + npm.URL() + R"(/packed-kit/-/packed-kit-1.4.0.tgz"}})"));
  npm.http.Reply("GET", "/packed-kit/-/packed-kit-1.4.0.tgz", inPieces(std::string(*packed), 97));
  auto n = inst().Install(bg(), "npm:packed-kit");
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(n->id, "packed-kit");
  EXPECT_EQ(n->version, "1.4.0");
  fs::path kit = fs::path(plugins) / "packed-kit";
  EXPECT_EQ(testing::ReadAll(kit / deep), "export const deep = 1;\n");
  EXPECT_EQ(testing::ReadAll(kit / longName), "long name\n");
  EXPECT_TRUE(fs::is_regular_file(kit / "index.html"));

  // A GitHub snapshot, on a machine without git.
  std::string snapshot = gitArchive(tmp, "tool", {{"package.json", PluginPackageJSON("snap-tool", "2.0.0")},
                                                  {"index.html", "<p>snap</p>"},
                                                  {deep, "deep"},
                                                  {longName, "long"}},
                                    "evil-link");
  testing::FakeHttpServer gh;
  gh.Reply("GET", "/acme/tool/tar.gz/v2", inPieces(snapshot, 1000));
  InstallSources s = src();
  s.git = "";
  s.githubTarballBase = gh.URL();
  auto g = Installer(plugins, s).InstallGit(bg(), "https://github.com/acme/tool", "v2", "", "acme/tool");
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(g->id, "snap-tool");
  fs::path snap = fs::path(plugins) / "snap-tool";
  EXPECT_EQ(testing::ReadAll(snap / deep), "deep");
  EXPECT_EQ(testing::ReadAll(snap / longName), "long");
  // symlink_status looks at the link itself. A plain exists would follow it and say false for a
  // link whose target is missing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(snap / "evil-link")));  // links are never created
  // A reader that does not know the global header would write it out as an ordinary file of this
  // name.
  EXPECT_FALSE(fs::exists(snap / "pax_global_header"));

  // GNU tar's own long-name entries, with a subfolder asked for.
  npm.http.Reply("GET", "/gnu.tar.gz",
                 inPieces(testing::MakeTarGz({{"repo-main/README.md", "r"},
                                              {"repo-main/plugin/package.json", PluginPackageJSON("gnu-kit", "1.0.0")},
                                              {"repo-main/plugin/" + longName, "gnu long"}},
                                             testing::TarFormat::kGnu),
                          64));
  // InstallGit is handed an archive address here and still applies the subfolder, so only what
  // lies under plugin reaches the install.
  auto gnu = inst().InstallGit(bg(), npm.URL() + "/gnu.tar.gz", "", "plugin", "s");
  ASSERT_TRUE(gnu) << gnu.error().message();
  EXPECT_EQ(testing::ReadAll(fs::path(plugins) / "gnu-kit" / longName), "gnu long");
  EXPECT_FALSE(fs::exists(fs::path(plugins) / "gnu-kit" / "README.md"));

  // The text after << is evaluated only when the check fails, so the first element is not read
  // from an empty list.
  EXPECT_TRUE(leftovers(plugins).empty()) << leftovers(plugins)[0];
}

TEST_F(Fixture, TarGzThatFailsMidStreamLeavesThePreviousCopyAndNothingElse) {
  npm.http.Reply("GET", "/kit.tgz", FakeReply::Bytes(testing::MakeTarGz({{"package/package.json", PluginPackageJSON("kit", "1.0.0")}}),
                                                     "application/gzip"));
  // Version 1.0.0 is the copy that has to survive the failures that follow.
  ASSERT_TRUE(inst().InstallTarGzURL(bg(), npm.URL() + "/kit.tgz", "", "s"));

  // The fixed seed gives the same bytes in every run. Noise hardly compresses, so data.bin fills
  // most of the archive and the cuts and damage below land inside it.
  std::mt19937 rng(3);
  std::string noise(200000, '\0');
  for (char& ch : noise) ch = char(rng());
  std::string good = testing::MakeTarGz({{"package/package.json", PluginPackageJSON("kit", "2.0.0")},
                                         {"package/data.bin", noise},
                                         {"package/index.html", "x"}});
  std::string corrupt = good;
  // Inverting a byte is certain to change it. Sixty-four of them are damaged, starting a third of
  // the way in, well past the gzip header.
  for (size_t i = corrupt.size() / 3; i < corrupt.size() / 3 + 64; i++) corrupt[i] = char(~corrupt[i]);
  // Headers stating a file over 256 MiB, or over 2 GiB in all; the data is never read that far.
  std::string oversize = testing::MakeTarGz({{"package/package.json", PluginPackageJSON("kit", "2.0.0")},
                                             {"package/huge.bin", std::string(4096, 'h'), false, false, int64_t(300) << 20}});
  std::string manifest = PluginPackageJSON("kit", "2.0.0");
  // File data in a tar fills whole 512-byte blocks, so the size is rounded up: 130 bytes give (130
  // + 511) / 512 * 512 = 512. Spaces after the closing brace are still valid JSON, so the padding
  // can count as part of the file.
  manifest.resize((manifest.size() + 511) / 512 * 512, ' ');
  // blob.bin states 3 GiB, which passes both limits, and the expected message is the one for the
  // total. That limit therefore has to be tested before the one for a single file; the 300 MiB
  // file above passes only the latter.
  std::string overTotal = gzipped(ustarHeader("package/package.json", int64_t(manifest.size())) + manifest +
                                  ustarHeader("package/blob.bin", int64_t(3) << 30) + std::string(64 << 10, 'b'));
  struct Case {
    const char* what;
    std::string body;
    std::string message;  // the start of the message
  } cases[] = {
      {"file over the cap", oversize, "插件包内有单个文件超过 256 MB 上限，已拒绝安装"},
      {"over the total cap", overTotal, "插件包解压体积超过 2 GB 上限"},
      {"truncated", good.substr(0, good.size() / 2), "解压插件 tar.gz 失败："},
      {"corrupt", corrupt, "解压插件 tar.gz 失败："},
      {"error page", "<html>502 Bad Gateway</html>", "插件包不是有效的 .tar.gz / .tgz 格式"},
      {"empty", "", "插件包不是有效的 .tar.gz / .tgz 格式"},
  };
  for (const auto& c : cases) {
    // The new reply takes the place of the previous one under the same path.
    npm.http.Reply("GET", "/kit.tgz", inPieces(c.body, 4096));
    auto r = inst().InstallTarGzURL(bg(), npm.URL() + "/kit.tgz", "", "s");
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message().rfind(c.message, 0), 0u) << c.what << ": " << r.error().message();
    auto kept = Registry(plugins).Get("kit");
    ASSERT_TRUE(kept) << c.what;
    EXPECT_EQ(kept->version, "1.0.0") << c.what;
    EXPECT_TRUE(leftovers(plugins).empty()) << c.what << ": " << leftovers(plugins)[0];
  }

  // The connection breaks off halfway through the stated length.
  testing::FakeTcpServer cut([&](int fd) {
    testing::FakeTcpServer::ReadRequestHead(fd);
    testing::FakeTcpServer::WriteAll(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/gzip\r\nContent-Length: {}\r\n\r\n", good.size()));
    testing::FakeTcpServer::WriteAll(fd, std::string_view(good).substr(0, good.size() / 2));
  });
  auto r = inst().InstallTarGzURL(bg(), cut.URL() + "/kit.tgz", "", "s");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("下载插件包失败：", 0), 0u) << r.error().message();
  EXPECT_EQ(Registry(plugins).Get("kit")->version, "1.0.0");
  EXPECT_TRUE(leftovers(plugins).empty());
}

TEST_F(Fixture, TarGzEntriesThatWouldLeaveThePluginFolderAreNotWritten) {
  // Once the top folder is removed, the first bad entry points two levels above the working
  // folder, which is tmp, and the second one level above, which is plugins. The third is an
  // absolute path, with the process id in its name so that files of other runs do not disturb the
  // check.
  npm.http.Reply("GET", "/climb.tgz", inPieces(testing::MakeTarGz({{"package/package.json", PluginPackageJSON("climb", "1.0.0")},
                                                                   {"package/../../escape.txt", "no"},
                                                                   {"package/../sibling.txt", "no"},
                                                                   {"/tmp/abs-" + std::to_string(::getpid()) + ".txt", "no"},
                                                                   {"package/ok.txt", "yes"}}),
                                               512));
  auto c = inst().InstallTarGzURL(bg(), npm.URL() + "/climb.tgz", "", "s");
  // The bad entries are left out without failing the install, and ok.txt after them is still
  // unpacked.
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(testing::ReadAll(fs::path(plugins) / "climb" / "ok.txt"), "yes");
  EXPECT_FALSE(fs::exists(tmp / "escape.txt"));
  // This is where the climbing entry would land if the top folder had been kept in its path.
  EXPECT_FALSE(fs::exists(fs::path(plugins) / "escape.txt"));
  EXPECT_FALSE(fs::exists(fs::path(plugins) / "sibling.txt"));
  EXPECT_FALSE(fs::exists("/tmp/abs-" + std::to_string(::getpid()) + ".txt"));
}

// The first files are on disk while the rest of the download has not been sent: the archive is
// unpacked as it arrives, not gathered first.
TEST_F(Fixture, TarGzIsUnpackedBeforeTheDownloadEnds) {
  std::mt19937 rng(7);
  // first.bin and last.bin hold the same noise, but they are 512 KiB apart and deflate looks back
  // only 32 KiB, so the second does not shrink either.
  std::string noise(512 << 10, '\0');
  for (char& ch : noise) ch = char(rng());
  std::string body = testing::MakeTarGz({{"package/package.json", PluginPackageJSON("early", "1.0.0")},
                                         {"package/first.bin", noise},
                                         {"package/last.bin", noise}});
  const size_t held = 256 << 10;  // kept back until the first file is there
  // Two files of 512 KiB give a body of about 1 MiB. Keeping back 256 KiB leaves more than 512 KiB
  // to send at once, enough to hold all of first.bin.
  ASSERT_GT(body.size(), held * 3);
  // Atomic because the server's handler sets it while the test's own thread is busy in the
  // install.
  std::atomic<bool> sawFirst{false};
  testing::FakeTcpServer host([&](int fd) {
    testing::FakeTcpServer::ReadRequestHead(fd);
    testing::FakeTcpServer::WriteAll(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/gzip\r\nContent-Length: {}\r\n\r\n", body.size()));
    testing::FakeTcpServer::WriteAll(fd, std::string_view(body).substr(0, body.size() - held));
    sawFirst = testing::WaitFor(
        [&] {
          // The working folder may not exist yet or may change during the scan, so errors go into
          // ec. file_size gives the largest possible value on error, which cannot equal the
          // expected size.
          std::error_code ec;
          for (const auto& e : fs::directory_iterator(plugins, ec)) {
            if (e.path().filename().string().rfind(".install-", 0) != 0) continue;
            if (fs::file_size(e.path() / "first.bin", ec) == noise.size()) return true;
          }
          return false;
        },
        std::chrono::seconds(60));
    // The rest is sent even if the wait ran out, so the install can finish and the test fails at
    // the flag instead of hanging.
    testing::FakeTcpServer::WriteAll(fd, std::string_view(body).substr(body.size() - held));
  });
  auto c = inst().InstallTarGzURL(bg(), host.URL() + "/early.tgz", "", "s");
  ASSERT_TRUE(c) << c.error().message();
  // The flag is set before the last bytes go out, and the install needs those bytes, so the value
  // is final by now.
  EXPECT_TRUE(sawFirst);
  EXPECT_EQ(fs::file_size(fs::path(plugins) / "early" / "last.bin"), noise.size());
}

}  // namespace
}  // namespace velmora::plugins
