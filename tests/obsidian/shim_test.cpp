// The desktop bridge: the request proxy's address rules, the file-system operations with the
// removal guard, process spawning and the environment facts.
#include <gtest/gtest.h>

#include <fstream>

#include "base/files.h"
#include "base/ids.h"
#include "obsidian/shim.h"
#include "support/fake_http.h"
#include "support/outside_attacks.h"
#include "support/tempdir.h"

namespace velmora::obsidian {
namespace {

namespace fs = std::filesystem;
using testing::FakeHttpServer;
using testing::FakeReply;
using testing::TempDir;

// Exercises what a plugin can ask of the desktop: HTTP requests through the proxy, file
// operations, starting programs and reading facts about the system. Small helpers build the
// request structures, and each test passes them to one entry point and checks the answer or the
// exact refusal. Proxy tests talk to local fake servers and get names from a table, so the port
// whitelist and the address rules decide the outcome. File tests work in a temporary folder, apart
// from the removal guard, which is shown real system paths. Spawn tests run real programs and need
// sh and head on the path.
base::Context bg() { return base::Context::Background(); }

ProxyRequest get(const std::string& url) {
  ProxyRequest r;
  r.url = url;
  return r;
}

// Names resolve through this table only, so no test looks anything up for real.
ProxyEnv env(std::map<std::string, std::vector<std::string>> names = {}) {
  ProxyEnv e;
  // The table is captured by value because the resolver is called after env() has returned; a
  // reference would be dangling by then.
  e.resolver = [names](const base::Context&, const std::string& host) -> base::Result<std::vector<std::string>> {
    auto it = names.find(host);
    // An unlisted host is an error and not an empty list, which is what the unknown.test case
    // relies on.
    if (it == names.end()) return base::Fail(base::Error("no such host"));
    return it->second;
  };
  // A successful result with an empty optional means no proxy, so requests go straight to the
  // target whatever the machine's proxy settings are.
  e.proxy = [](const netutil::URL&) -> base::Result<std::optional<netutil::URL>> { return std::optional<netutil::URL>(); };
  return e;
}

// recursive and force are off unless a test asks for them, so a removal without flags is the
// strict form.
DesktopFSRequest fsr(std::string op, std::string path, bool recursive = false, bool force = false,
                     std::string dest = {}, std::string b64 = {}) {
  DesktopFSRequest r;
  r.op = std::move(op);
  r.path = std::move(path);
  r.recursive = recursive;
  r.force = force;
  r.destPath = std::move(dest);
  r.dataBase64 = std::move(b64);
  return r;
}

SpawnRequest sp(std::string exe, std::vector<std::string> args = {}, std::map<std::string, std::string> env = {}) {
  SpawnRequest r;
  r.executable = std::move(exe);
  r.args = std::move(args);
  r.env = std::move(env);
  return r;
}

// For messages whose tail varies or is not of interest to the test.
bool contains(const base::Error& e, const std::string& s) { return e.message().find(s) != std::string::npos; }

TEST(Proxy, LocalPortsNeedTheWhitelist) {
  FakeHttpServer srv;
  srv.Reply("GET", "/ping", FakeReply::Bytes("pong", "text/plain"));
  const int port = srv.port();
  // The server is running and has a reply for this path, so the refusal comes from the empty
  // whitelist and not from a failed connection.
  auto refused = ProxyHTTPRequest(bg(), {}, get(srv.URL() + "/ping"), env());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "已拦截对本机端口 " + std::to_string(port) +
                                           " 的访问（如需访问本地服务如 PicGo，请在插件卡片的「本地端口白名单」中放行端口 " +
                                           std::to_string(port) + "）");
  auto ok = ProxyHTTPRequest(bg(), {port}, get(srv.URL() + "/ping"), env());
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->status, 200);
  // Bodies travel as base64, so the expected text is encoded before comparing.
  EXPECT_EQ(ok->bodyBase64, base::Base64Encode("pong"));
  EXPECT_EQ(ok->headers["content-type"], "text/plain");
  // localhost by name, resolved to loopback.
  auto byName = ProxyHTTPRequest(bg(), {port}, get("http://localhost:" + std::to_string(port) + "/ping"),
                                 env({{"localhost", {"127.0.0.1"}}}));
  ASSERT_TRUE(byName) << byName.error().message();
}

TEST(Proxy, PrivateTargetsAreRefused) {
  struct Case {
    std::string url;
    // Addresses for the host of this case; literal addresses need none. mixed.test gets one public
    // and one private address, which shows that a single private address is enough to refuse the
    // name.
    std::map<std::string, std::vector<std::string>> names;
    std::string want;
  } cases[] = {
      {"http://10.0.0.1/x", {}, "安全策略已拦截对内网地址 10.0.0.1 的请求"},
      {"http://[::ffff:192.168.1.1]/x", {}, "安全策略已拦截对内网地址"},
      {"http://intranet.test/x", {{"intranet.test", {"192.168.1.5"}}}, "安全策略已拦截对内网地址 192.168.1.5 的请求"},
      {"http://mixed.test/x", {{"mixed.test", {"93.184.216.34", "10.1.1.1"}}}, "安全策略已拦截对内网地址 10.1.1.1 的请求"},
      {"http://loop.test:8080/x", {{"loop.test", {"127.0.0.1"}}}, "安全策略已拦截对内网地址 127.0.0.1 的请求"},
      {"http://unknown.test/x", {}, "无法解析目标地址"},
      {"ftp://example.com/x", {}, "仅支持 http:// 或 https:// 请求"},
      {"  ", {}, "缺少请求 URL"},
  };
  for (const auto& c : cases) {
    // Port 36677 is allowed here and helps none of the cases. loop.test asks for 8080 and is
    // refused as an internal address, without the whitelist hint that a literal loopback address
    // gets.
    auto r = ProxyHTTPRequest(bg(), {36677}, get(c.url), env(c.names));
    ASSERT_FALSE(r) << c.url;
    EXPECT_TRUE(contains(r.error(), c.want)) << c.url << ": " << r.error().message();
  }
}

TEST(Proxy, NoSpellingOfThisMachineOrAPrivateNetworkPasses) {
  FakeHttpServer secret(4);
  secret.Reply("GET", "/secret", FakeReply::Bytes("admin", "text/plain"));
  FakeHttpServer page(4, testing::kPublicFakeAddress);
  // Each path on the page server redirects towards the secret's port, so the target is also
  // reached for indirectly, from an address that counts as public.
  for (const auto& [path, location] : testing::OutsideRedirects(secret.port())) page.Reply("GET", path, FakeReply::Redirect(location));
  ProxyEnv e = env();
  // Only the name lookup is replaced; the setting for no proxy from env() stays.
  e.resolver = testing::AttackGuard().resolver;
  // Another local port is let through: the secret's is not.
  for (const auto& a : testing::OutsideAttacks(secret.port(), page.port())) {
    auto r = ProxyHTTPRequest(bg(), {36677}, get(a.url), e);
    EXPECT_FALSE(r) << a.what;
  }
  // A failed result alone could also mean a request that was sent and then went wrong. The empty
  // log shows that nothing arrived at the service.
  EXPECT_EQ(secret.Requests().size(), 0u);
}

TEST(Proxy, RedirectsAreRecheckedAndLimited) {
  FakeHttpServer srv, other;
  other.Reply("GET", "/x", FakeReply::Bytes("other", "text/plain"));
  srv.Reply("GET", "/to-other", FakeReply::Redirect(other.URL() + "/x"));
  srv.Reply("GET", "/to-private", FakeReply::Redirect("http://192.168.1.1/"));
  for (int i = 0; i < 12; ++i) {
    // Each hop leads to the next by a relative address, so redirects have to be resolved against
    // the current one.
    srv.Reply("GET", "/hop" + std::to_string(i), FakeReply::Redirect("/hop" + std::to_string(i + 1)));
  }
  // Registering the path again replaces the redirect, so the chain from hop0 ends at hop9 after
  // nine redirects.
  srv.Reply("GET", "/hop9", FakeReply::Bytes("end", "text/plain"));
  // Only the first server's port is allowed. The whitelist is applied again to the redirect
  // target, and the message differs from the one for a direct request.
  auto blocked = ProxyHTTPRequest(bg(), {srv.port()}, get(srv.URL() + "/to-other"), env());
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(contains(blocked.error(), "安全策略已拦截重定向至本机端口 " + std::to_string(other.port())));
  auto passes = ProxyHTTPRequest(bg(), {srv.port(), other.port()}, get(srv.URL() + "/to-other"), env());
  ASSERT_TRUE(passes) << passes.error().message();
  EXPECT_EQ(passes->bodyBase64, base::Base64Encode("other"));
  auto priv = ProxyHTTPRequest(bg(), {srv.port()}, get(srv.URL() + "/to-private"), env());
  ASSERT_FALSE(priv);
  EXPECT_TRUE(contains(priv.error(), "安全策略已拦截重定向至内网地址 192.168.1.1"));
  // Nine redirects are followed (hop0 → hop9); ten are not.
  auto nine = ProxyHTTPRequest(bg(), {srv.port()}, get(srv.URL() + "/hop0"), env());
  ASSERT_TRUE(nine) << nine.error().message();
  EXPECT_EQ(nine->bodyBase64, base::Base64Encode("end"));
  srv.Reply("GET", "/hop9", FakeReply::Redirect("/hop10"));
  // hop10 has a proper answer, so the tenth redirect is refused for the count alone.
  srv.Reply("GET", "/hop10", FakeReply::Bytes("end", "text/plain"));
  auto ten = ProxyHTTPRequest(bg(), {srv.port()}, get(srv.URL() + "/hop0"), env());
  ASSERT_FALSE(ten);
  EXPECT_TRUE(contains(ten.error(), "重定向次数过多"));
}

TEST(Proxy, HeadersBodiesStatusesAndLimits) {
  FakeHttpServer srv;
  srv.Reply("POST", "/echo", FakeReply::Bytes("", "text/plain", 404));
  srv.Reply("GET", "/big", FakeReply::Bytes(std::string((32u << 20) + 10, 'x'), "application/octet-stream"));
  ProxyRequest r = get(srv.URL() + "/echo");
  // Blanks and lower case have to be cleaned up, or the request would not match the reply
  // registered for POST.
  r.method = " post ";
  // Host and Content-Length belong to the connection and are not taken from the plugin: a length
  // of 1 would contradict the seven bytes of the body. The other two headers must arrive
  // unchanged.
  r.headers = {{"Host", "evil"}, {"Content-Length", "1"}, {"X-A", "1"}, {"User-Agent", "mine"}};
  r.bodyText = "text";
  // Both body fields are filled, and the server must receive the decoded base64, not the text.
  r.bodyBase64 = base::Base64Encode("decoded");
  r.contentType = "text/plain";
  r.timeoutMs = 500;
  auto a = ProxyHTTPRequest(bg(), {srv.port()}, r, env());
  ASSERT_TRUE(a) << a.error().message();
  // An HTTP error status is an answer like any other; the call fails only when no answer can be
  // given.
  EXPECT_EQ(a->status, 404);
  auto seen = srv.Requests().back();
  EXPECT_EQ(seen.body, "decoded");
  EXPECT_EQ(seen.Header("User-Agent"), "mine");
  EXPECT_EQ(seen.Header("X-A"), "1");
  EXPECT_EQ(seen.Header("Content-Type"), "text/plain");
  EXPECT_NE(seen.Header("Host"), "evil");

  auto big = ProxyHTTPRequest(bg(), {srv.port()}, get(srv.URL() + "/big"), env());
  EXPECT_FALSE(big);  // never cut short silently

  ProxyRequest huge = get(srv.URL() + "/echo");
  // One byte above 32 MiB, so the limit is tested at its edge.
  huge.bodyText = std::string((32u << 20) + 1, 'b');
  EXPECT_EQ(ProxyHTTPRequest(bg(), {srv.port()}, huge, env()).error().message(), "请求体超过 32MB 限制");
}

TEST(DesktopFS, OperationsAndTheRemovalGuard) {
  TempDir t;
  const std::string dataRoot = (t / "data").string();
  fs::create_directories(dataRoot);
  // Passes the data folder as a protected root on each call, which is why rm refuses it below
  // although it lies in the temporary folder.
  auto run = [&](DesktopFSRequest r) { return ExecDesktopFS(r, {dataRoot}); };
  const std::string f = (t / "a/b/file.txt").string();
  // The folders a and b do not exist yet, so writeFile has to create the parents.
  ASSERT_TRUE(run(fsr("writeFile", f, false, false, "", base::Base64Encode("hi"))));
  auto rd = run(fsr("readFile", f));
  ASSERT_TRUE(rd);
  EXPECT_EQ((*rd)["base64"], base::Base64Encode("hi"));
  EXPECT_EQ((*run(fsr("stat", f)))["isFile"], true);
  // A missing path is a successful answer of false here, while rm on a missing path is an error
  // unless force is set.
  EXPECT_EQ((*run(fsr("exists", (t / "nope").string())))["exists"], false);
  EXPECT_EQ((*run(fsr("readdir", (t / "a/b").string())))["entries"][0]["name"], "file.txt");
  // The folder exists since the write above. Plain mkdir reports that, and the recursive form
  // accepts it.
  EXPECT_FALSE(run(fsr("mkdir", (t / "a").string())));
  EXPECT_TRUE(run(fsr("mkdir", (t / "a").string(), true)));
  EXPECT_FALSE(run(fsr("rm", (t / "missing").string())));
  EXPECT_TRUE(run(fsr("rm", (t / "missing").string(), false, true)));
  EXPECT_EQ(run(fsr("unlink", f)).error().message(), "不支持的文件系统操作：unlink");
  EXPECT_EQ(run(fsr("readFile", "  ")).error().message(), "缺少路径参数");
  EXPECT_EQ(run(fsr("copyFile", f, false, false, " ")).error().message(), "缺少目标路径");
  {
    // The inner block closes the stream before the file is resized.
    std::ofstream big(t / "big.bin");
  }
  // Sets the length to 33 MiB without writing the content, which is enough to go over the read
  // limit.
  fs::resize_file(t / "big.bin", 33u << 20);
  EXPECT_EQ(run(fsr("readFile", (t / "big.bin").string())).error().message(), "文件超过 32MB 限制");
  auto tmp = run(fsr("mkdtemp", (t / "pre-").string()));
  ASSERT_TRUE(tmp);
  EXPECT_TRUE(fs::is_directory((*tmp)["path"].get<std::string>()));

  // The last two entries are other spellings of protected paths, the data folder with a trailing
  // slash and the root as two slashes, so comparing the raw text would not be enough.
  for (const std::string& p : {std::string("/"), std::string("/usr"), std::string("/tmp"), base::HomeDir(), dataRoot,
                               (t / "").string() + "data/", std::string("//")}) {
    // Both flags are on, the most far-reaching form of rm, and several of these are real folders
    // of the machine running the test. Only the guard keeps them, so take care when changing it.
    auto r = run(fsr("rm", p, true, true));
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().message(), "安全拦截：拒绝删除根目录或系统主目录") << p;
  }
  EXPECT_TRUE(fs::exists(dataRoot));
  // An ordinary folder beside the protected one can still be removed, so the guard does not block
  // the whole parent.
  EXPECT_TRUE(run(fsr("rm", (t / "a").string(), true)));
  EXPECT_FALSE(fs::exists(t / "a"));
}

TEST(Spawn, OutcomesAreAnswers) {
  auto missing = SpawnProcess(bg(), sp("/no/such/program"));
  // A program that cannot be started still gives a result, with exit code 1 and an error text;
  // only a blank path makes the call itself fail.
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->exitCode, 1);
  EXPECT_FALSE(missing->error.empty());
  EXPECT_EQ(SpawnProcess(bg(), sp("  ")).error().message(), "缺少可执行文件路径");
  auto fail = SpawnProcess(bg(), sp("sh", {"-c", "echo out; echo err >&2; exit 3"}));
  ASSERT_TRUE(fail);
  EXPECT_EQ(fail->exitCode, 3);
  EXPECT_EQ(fail->stdout_, "out\n");
  EXPECT_EQ(fail->stderr_, "err\n");
  // The variable with a blank name is left out and must not stop the start. printf adds no line
  // break, so the output is exactly the value.
  auto envd = SpawnProcess(bg(), sp("sh", {"-c", "printf %s \"$OBS_X\""}, {{"OBS_X", "set"}, {" ", "skip"}}));
  ASSERT_TRUE(envd);
  EXPECT_EQ(envd->stdout_, "set");
  // 5,242,880 bytes is 5 MiB, more than the output kept.
  auto big = SpawnProcess(bg(), sp("head", {"-c", "5242880", "/dev/zero"}));
  ASSERT_TRUE(big);
  // Exit code 0 means head could write everything. Output beyond the limit has to be read and
  // dropped, because a full pipe would block the program and a closed one would end it early.
  EXPECT_EQ(big->exitCode, 0);
  EXPECT_EQ(big->stdout_.size(), kMaxSpawnOutput);
}

TEST(DesktopEnv, LinuxForms) {
  auto e = GetDesktopEnv();
  EXPECT_EQ(e.platform, "linux");
  EXPECT_EQ(e.pathSep, "/");
  EXPECT_EQ(e.delimiter, ":");
  // Each key must equal the file name of its path. No minimum is set, so a machine with none of
  // the programs passes too.
  for (auto& [name, path] : e.knownExecutables) {
    EXPECT_EQ(fs::path(path).filename().string(), name);
    EXPECT_EQ(path.find(".exe"), std::string::npos);
  }
}

}  // namespace
}  // namespace velmora::obsidian
