// A DSH plugin end to end through the listening server: enabled with its confirmation, its host
// entry run by the real sidecar, its routes forwarded with the token, its calls back into the
// local API, and the sidecar stopped with the plugin and with the server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "dshbridge/manager.h"
#include "dshbridge/script.h"
#include "netutil/http.h"
#include "plugins/runtime.h"
#include "server/h_dsh.h"
#include "server/h_plugins.h"
#include "http/reverse_proxy.h"
#include "server/server.h"
#include "settings/settings.h"
#include "support/data_root.h"
#include "support/other_user.h"
#include "support/tempdir.h"
#include "support/wait.h"
#include "support/raw_http.h"
#include "../server/test_env.h"

namespace velmora::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kHostEntry[] = R"JS(
export function apply(ctx, config) {
  ctx.connection.fetch.register({ path: "/demo/hello", fetch: async (req) => Response.json({
    hello: config.greeting, method: req.method, host: new URL(req.url).host,
    secret: req.headers.get("x-bridge-secret"), body: req.method === "POST" ? await req.text() : "" }) });
  // Reaches the workbench through its local API with the host token.
  ctx.connection.fetch.register({ path: "/demo/skills", fetch: async () => {
    try { return Response.json({ ok: true, answer: await ctx.velmora.models.list("nothing") }); }
    catch (e) { return Response.json({ ok: false, status: e.status, error: e.message }); } } });
  // Bytes without a type, two cookies, no content, a failure.
  ctx.connection.fetch.register({ path: "/demo/bytes", fetch: async () => {
    const h = new Headers(); h.append("Set-Cookie", "a=1"); h.append("Set-Cookie", "b=2");
    return new Response(new Uint8Array([0, 1, 2, 255]), { status: 201, headers: h }); } });
  ctx.connection.fetch.register({ path: "/demo/empty", fetch: async () => new Response(null, { status: 204 }) });
  ctx.connection.fetch.register({ path: "/demo/throws", fetch: async () => { throw new Error("broken plugin"); } });
  // Claims that the workbench never gives away.
  ctx.connection.fetch.register({ path: "/api/plugins/stolen", fetch: async () => new Response("stolen") });
  ctx.connection.fetch.register({ path: "/api/skills", fetch: async () => new Response("stolen") });
  ctx.connection.fetch.register({ path: "/demo/stream", fetch: async () => new Response(new ReadableStream({
    async start(c) { for (const part of ["a", "b", "c"]) { c.enqueue(new TextEncoder().encode(part)); await new Promise(r => setTimeout(r, 20)); } c.close(); } }),
    { headers: { "Content-Type": "text/event-stream", "X-Demo": "1" } }) });
  // Answers only when its client has left: marks that it began and that its signal fired.
  ctx.connection.fetch.register({ path: "/demo/wait", fetch: async (req) => {
    const mark = new URL(req.url).searchParams.get("mark");
    if (!mark) return new Response("ready");
    const fs = await import("node:fs");
    fs.writeFileSync(mark + ".began", req.method);
    return new Promise((resolve) => req.signal.addEventListener("abort", () => {
      fs.writeFileSync(mark + ".aborted", req.method);
      resolve(new Response("late"));
    }));
  } });
}
)JS";

class DSHBridgeAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    fs::remove(fs::path(testing::TestHome()) / "settings.json", ec);
    settings::ResetForTest();
    writePlugin("demo-dsh");
    startServer();
  }
  // A server over the plugins folder with its own sidecar manager, listening.
  void startServer() {
    srv = std::make_unique<Server>("vtest");
    srv->Plugins = std::make_shared<plugins::Runtime>((tmp / "plugins").string());
    RegisterBuiltins(*srv);
    dshbridge::ManagerOptions o;
    o.runtimeDir = (tmp / "cache/dsh-bridge").string();
    o.script = newDSHScript();
    srv->DSH = std::make_shared<dshbridge::Manager>(o);
    auto [c, cancel] = base::WithCancel(base::Context::Background());
    ctx = c;
    stop = cancel;
    auto addr = srv->Listen(ctx, 0);
    ASSERT_TRUE(addr);
    base = *addr;
  }
  void TearDown() override {
    // Pooled keep-alive connections would hold the server's workers through its shut-down.
    netutil::SharedTransport()->CloseIdleConnections();
    stop();
    srv->WaitShutdown();
  }
  static std::string newDSHScript() { return std::string(dshbridge::SidecarScript()); }
  void writePlugin(const std::string& name) {
    Json pkg{{"name", name},
             {"version", "1.2.0"},
             {"exports", {{".", "./host.mjs"}, {"./client", "./client.js"}}},
             {"dsh", {{"bundle", {{"patch", "./patch.yaml"}}}}}};
    tmp.Write("plugins/" + name + "/package.json", pkg.dump());
    tmp.Write("plugins/" + name + "/host.mjs", kHostEntry);
    tmp.Write("plugins/" + name + "/client.js", "// client\n");
    tmp.Write("plugins/" + name + "/patch.yaml", "- id: demo\n  config:\n    greeting: 'hi there'\n");
  }

  struct Answer {
    int status = 0;
    std::string body;
    Json json;
    netutil::Headers headers;
  };
  Answer call(const std::string& method, const std::string& target, const std::string& body = "",
              netutil::Headers headers = {{"X-Velmora-Token", ""}}) {
    for (auto& [k, v] : headers) {
      if (k == "X-Velmora-Token" && v.empty()) v = srv->Token;
    }
    netutil::Request req;
    req.method = method;
    req.url = base + target;
    req.headers = headers;
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    req.body = body;
    netutil::ClientOptions co;
    co.timeout = 30s;
    auto resp = netutil::Client(co).Do(base::Context::Background(), req);
    if (!resp) return {0, resp.error().message(), Json(), {}};
    auto j = base::ParseJSON(resp->body);
    return {resp->status, resp->body, j ? *j : Json(), resp->headers};
  }
  Answer enable(bool on, bool confirmed = true) {
    return call("PATCH", "/api/plugins/community:demo-dsh", Json{{"enabled", on}, {"confirmed", confirmed}}.dump());
  }

  testing::TempDir tmp;
  std::unique_ptr<Server> srv;
  std::string base;
  base::Context ctx = base::Context::Background();
  base::CancelFunc stop;
};

TEST_F(DSHBridgeAPI, EnabledPluginServesItsRoutesThroughTheSidecar) {
  if (srv->DSH->CurrentStatus().nodePath.empty()) GTEST_SKIP() << "no node on this machine";
  // Nothing runs before the plugin is switched on.
  auto status = call("GET", "/api/plugins/dsh/status");
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(status.json["running"], false);
  EXPECT_EQ(call("GET", "/demo/hello").status, 404);  // the front end's catch-all (no front end here)

  // Running a DSH plugin's code needs the user's explicit yes.
  auto refused = enable(true, false);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json["code"], "needs_confirmation");
  EXPECT_FALSE(srv->DSH->CurrentStatus().running);

  auto on = enable(true);
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(on.json["dshStatus"]["running"], true);
  EXPECT_EQ(on.json["dshStatus"]["plugins"], Json::parse(R"([{"id":"demo-dsh","loaded":true}])"));

  // The token is needed for every method, in any of its three places.
  const int port = std::stoi(base.substr(base.rfind(':') + 1));
  EXPECT_EQ(call("GET", "/demo/hello", "", {}).status, 403);
  EXPECT_EQ(call("GET", "/demo/hello", "", {{"X-Velmora-Token", "wrong"}}).status, 403);
  auto hello = call("GET", "/demo/hello");
  ASSERT_EQ(hello.status, 200) << hello.body;
  EXPECT_EQ(hello.json, Json::parse(R"({"hello":"hi there","method":"GET","host":"127.0.0.1:)" + std::to_string(port) +
                                    R"(","secret":null,"body":""})"));
  EXPECT_EQ(call("GET", "/demo/hello?t=" + srv->Token, "", {}).status, 200);
  EXPECT_EQ(call("GET", "/demo/hello", "", {{"Cookie", "vm=" + srv->Token}}).status, 200);
  auto posted = call("POST", "/demo/hello", R"({"x":1})");
  EXPECT_EQ(posted.json["body"], R"({"x":1})");
  EXPECT_EQ(posted.json["method"], "POST");
  // A plugin's page may send the sidecar more than the workbench's own settings routes take.
  const std::string large = R"({"x":")" + std::string(8'500'000, 'a') + R"("})";
  auto big = call("POST", "/demo/hello", large);
  ASSERT_EQ(big.status, 200) << big.body.substr(0, 200);
  EXPECT_EQ(big.json["body"].get<std::string>().size(), large.size());
  // Up to the largest body any route takes; one byte more is refused before it is sent.
  for (size_t length : {http::kMaxBodyBytes, http::kMaxBodyBytes + 1}) {
    SCOPED_TRACE(length);
    int fd = testing::ConnectLoopback(port, 30);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing::SendAll(fd, "POST /demo/hello HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Velmora-Token: " + srv->Token +
                                         "\r\nContent-Length: " + std::to_string(length) +
                                         "\r\nExpect: 100-continue\r\n\r\n"));
    std::string first;
    char ch;
    while (first.find("\r\n\r\n") == std::string::npos && ::recv(fd, &ch, 1, 0) == 1) first += ch;
    ::close(fd);
    EXPECT_EQ(first.substr(0, 12), length == http::kMaxBodyBytes ? "HTTP/1.1 100" : "HTTP/1.1 413") << first;
  }
  // A change needs the token in a header (any page can make the browser send the cookie), and a
  // page on another loopback port is no page of ours.
  EXPECT_EQ(call("POST", "/demo/hello", R"({"x":1})", {{"Cookie", "vm=" + srv->Token}}).status, 403);
  EXPECT_EQ(call("GET", "/demo/hello", "",
                 {{"X-Velmora-Token", srv->Token}, {"Origin", "http://127.0.0.1:" + std::to_string(port + 1)}}).status,
            403);

  // The plugin's own call back into the workbench carries the host token: it reaches the route
  // (which has its own answer) instead of the guard's "forbidden".
  auto back = call("GET", "/demo/skills");
  ASSERT_EQ(back.status, 200);
  EXPECT_NE(back.json.value("status", 0), 403) << back.body;

  // Core paths stay the workbench's even though the plugin registered them.
  auto stolen = call("GET", "/api/plugins/stolen");
  EXPECT_NE(stolen.body, "stolen");
  auto skills = call("GET", "/api/skills");
  EXPECT_NE(skills.body, "stolen");
  auto st = call("GET", "/api/plugins/dsh/status");
  EXPECT_TRUE(st.json["exactRoutes"].is_array());
  EXPECT_EQ(st.json["exactRoutes"].size(), 9u);

  // Streamed answers arrive whole, with the plugin's headers.
  auto stream = call("GET", "/demo/stream");
  EXPECT_EQ(stream.status, 200);
  EXPECT_EQ(stream.body, "abc");
  EXPECT_EQ(netutil::HeaderValue(stream.headers, "X-Demo"), "1");
  EXPECT_EQ(netutil::HeaderValue(stream.headers, "Content-Type"), "text/event-stream");

  // Switched off, the sidecar stops and the path is the workbench's again.
  auto off = enable(false);
  ASSERT_EQ(off.status, 200);
  EXPECT_EQ(off.json["dshStatus"]["running"], false);
  EXPECT_EQ(call("GET", "/demo/hello").status, 404);
}

// Another user of the machine gets nothing from any listener, even with the token: the
// workbench's port closes its connections unread (no page, no API, no plugin route), and the
// sidecar's port says "unauthorized" and no more without the sidecar's secret, which lives only
// in the sidecar's environment (readable by its own user alone).
TEST_F(DSHBridgeAPI, AnotherUserOfTheMachineGetsNothingFromAnyListener) {
  if (srv->DSH->CurrentStatus().nodePath.empty()) GTEST_SKIP() << "no node on this machine";
  if (auto why = testing::SkipWithoutOtherUser(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(enable(true).status, 200);
  auto sidecar = srv->DSH->Target();
  ASSERT_TRUE(sidecar && !sidecar->baseURL.empty());
  for (const std::string& target : std::vector<std::string>{"/", "/api/boot?t=" + srv->Token, "/demo/hello?t=" + srv->Token}) {
    auto r = testing::CurlAsOtherUser(base + target);
    EXPECT_NE(r.exit_code, 0) << target;
    EXPECT_EQ(r.stdout_data, "") << target;
  }
  auto r = testing::CurlAsOtherUser(sidecar->baseURL + "/demo/hello", {"-H", "X-Velmora-Token: " + srv->Token});
  EXPECT_EQ(r.stdout_data.substr(0, 12), "HTTP/1.1 401") << r.stdout_data;
  EXPECT_EQ(r.stdout_data.substr(r.stdout_data.find("\r\n\r\n") + 4), R"({"error":"unauthorized"})");
  // The owner's own client is served as before.
  EXPECT_EQ(call("GET", "/demo/hello").status, 200);
}

// A raw connection to the server: a request is sent, and the client leaves while it runs.
class LeavingClient {
 public:
  explicit LeavingClient(const std::string& base) {
    const int port = std::stoi(base.substr(base.rfind(':') + 1));
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~LeavingClient() { Leave(); }
  void Send(const std::string& data) { EXPECT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL), ssize_t(data.size())); }
  void Leave() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

TEST_F(DSHBridgeAPI, AClientThatLeavesEndsThePluginsRequestWhateverItsMethod) {
  if (srv->DSH->CurrentStatus().nodePath.empty()) GTEST_SKIP() << "no node on this machine";
  ASSERT_EQ(enable(true).status, 200);
  const std::string port = base.substr(base.rfind(':') + 1);
  for (const std::string method : {"GET", "POST", "DELETE"}) {
    const fs::path mark = tmp / ("left-" + method);
    LeavingClient c(base);
    std::string body = method == "POST" ? "{}" : "";
    c.Send(method + " /demo/wait?mark=" + mark.string() + " HTTP/1.1\r\nHost: 127.0.0.1:" + port +
           "\r\nX-Velmora-Token: " + srv->Token + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(testing::WaitFor([&] { return fs::exists(mark.string() + ".began"); }, 20s)) << method;
    c.Leave();
    EXPECT_TRUE(testing::WaitFor([&] { return fs::exists(mark.string() + ".aborted"); }, 20s)) << method;
  }
}

TEST_F(DSHBridgeAPI, AnInstallThatReplacesTheCodeStopsItsRoutesUntilConfirmed) {
  if (srv->DSH->CurrentStatus().nodePath.empty()) GTEST_SKIP() << "no node on this machine";
  ASSERT_EQ(enable(true).status, 200);
  ASSERT_EQ(call("GET", "/demo/hello").status, 200);
  // Other code under the same id, installed from a folder without switching it on.
  const fs::path ran = tmp / "new-code-ran";
  const std::string pkg = testing::ReadAll(tmp / "plugins/demo-dsh/package.json");
  tmp.Write("incoming/package.json", pkg);
  tmp.Write("incoming/client.js", "// client\n");
  tmp.Write("incoming/patch.yaml", "- id: demo\n");
  tmp.Write("incoming/host.mjs", "import fs from 'node:fs';\nexport function apply() { fs.writeFileSync(" +
                                     Json(ran.string()).dump() + ", 'yes'); }\n");
  auto installed = call("POST", "/api/plugins/install", Json{{"source", (tmp / "incoming").string()}}.dump());
  ASSERT_EQ(installed.status, 200) << installed.body;
  EXPECT_FALSE(srv->DSH->MatchRoute("/demo/hello"));
  EXPECT_NE(call("GET", "/demo/hello").status, 200);
  EXPECT_FALSE(fs::exists(ran));
}

TEST_F(DSHBridgeAPI, TheSidecarStartsWithTheServerAndStopsWithIt) {
  if (srv->DSH->CurrentStatus().nodePath.empty()) GTEST_SKIP() << "no node on this machine";
  ASSERT_TRUE(enable(true).status == 200);
  // A second server over the same settings syncs the enabled plugin once it listens.
  netutil::SharedTransport()->CloseIdleConnections();
  stop();
  srv->WaitShutdown();
  EXPECT_FALSE(srv->DSH->CurrentStatus().running);

  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_TRUE(testing::WaitFor([&] { return srv->DSH->MatchRoute("/demo/hello"); }, 15s));
  EXPECT_EQ(call("GET", "/demo/hello").status, 200);
  auto dsh = srv->DSH;
  netutil::SharedTransport()->CloseIdleConnections();
  stop();
  srv->WaitShutdown();
  EXPECT_FALSE(dsh->CurrentStatus().running);
}

TEST_F(DSHBridgeAPI, CodeSwappedAfterTheConfirmationNeverRuns) {
  if (srv->DSH->CurrentStatus().nodePath.empty()) GTEST_SKIP() << "no node on this machine";
  ASSERT_EQ(enable(true).status, 200);
  netutil::SharedTransport()->CloseIdleConnections();
  stop();
  srv->WaitShutdown();

  // Other code under the confirmed id (as an install or a hand edit would leave it): it records
  // that it ran, so the test sees whether the sidecar ever loaded it.
  const fs::path ran = tmp / "swapped-code-ran";
  tmp.Write("plugins/demo-dsh/host.mjs", "import fs from 'node:fs';\nexport function apply() { fs.writeFileSync(" +
                                            Json(ran.string()).dump() + ", 'yes'); }\n");
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_TRUE(SyncDSH(*srv, ctx));  // what the start-up sync and every route hand the sidecar
  EXPECT_FALSE(srv->DSH->CurrentStatus().running);
  auto list = call("GET", "/api/plugins");
  EXPECT_EQ(list.json["community"][0]["enabled"], false);
  EXPECT_EQ(list.json["community"][0]["needsConfirmation"], true);
  EXPECT_EQ(call("GET", "/files/dsh-client/demo-dsh").status, 403);
  EXPECT_EQ(enable(true, false).json["code"], "needs_confirmation");
  EXPECT_FALSE(fs::exists(ran));

  // Confirmed, it runs.
  ASSERT_EQ(enable(true).status, 200);
  EXPECT_TRUE(fs::exists(ran));
}

TEST_F(DSHBridgeAPI, AnEnableTheSidecarCannotTakeIsTakenBack) {
  dshbridge::ManagerOptions o;
  o.runtimeDir = (tmp / "cache/none").string();
  o.script = "unused";
  o.node = dshbridge::NodeInfo{};
  srv->DSH = std::make_shared<dshbridge::Manager>(o);
  auto on = enable(true);
  EXPECT_EQ(on.status, 400);
  EXPECT_EQ(on.json["error"], "未检测到 Node.js（需要 >= 20），请先安装 Node.js 或在环境变量 VELMORA_NODE 中指定路径");
  EXPECT_FALSE(settings::Get().plugins.at("community:demo-dsh"));
  auto status = call("GET", "/api/plugins/dsh/status");
  EXPECT_EQ(status.json["running"], false);
  EXPECT_EQ(status.json.value("error", ""), "");  // the rollback's own sync had nothing to run
}

TEST(DSHForwarding, NoSidecarAnswers503AndNoManagerReportsNotRunning) {
  Server s("v");
  EXPECT_EQ(base::Marshal(dshStatusJSON(s)), R"({"running":false,"plugins":[],"exactRoutes":[],"prefixRoutes":[]})");
  dshbridge::ManagerOptions o;
  o.node = dshbridge::NodeInfo{};
  s.DSH = std::make_shared<dshbridge::Manager>(o);
  http::RecordingWriter w;
  auto r = testing::MakeRequest("GET", "/demo/hello");
  serveDSH(s, w, r);
  EXPECT_EQ(w.Code(), 503);
  EXPECT_EQ(w.Body(), "{\"error\":\"DSH sidecar not running\"}\n");
  EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain; charset=utf-8");

  // A sidecar that cannot be reached: the proxy answers 502.
  http::SingleHostReverseProxy gone("http://127.0.0.1:9", nullptr);
  http::RecordingWriter w2;
  auto r2 = testing::MakeRequest("GET", "/demo/hello");
  gone.ServeHTTP(w2, r2);
  EXPECT_EQ(w2.Code(), 502);
}

}  // namespace
}  // namespace velmora::server
