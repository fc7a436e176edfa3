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
#include <tuple>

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
  // Answers that break what the transport keeps: a status that is no final answer (thrown, or
  // on an object that is no Response), a stream longer or shorter than the length it declares.
  ctx.connection.fetch.register({ path: "/demo/status", fetch: async (req) => {
    const q = new URL(req.url).searchParams, status = Number(q.get("s"));
    if (q.has("plain")) return { status, headers: new Headers({ "X-Plain": "1" }) };
    const e = new Error("status " + status); e.status = status; throw e; } });
  ctx.connection.fetch.register({ path: "/demo/length", fetch: async (req) => {
    const q = new URL(req.url).searchParams;
    return new Response(new ReadableStream({ async start(c) {
      for (const part of q.get("parts").split(",")) { c.enqueue(new TextEncoder().encode(part)); await new Promise(r => setTimeout(r, 5)); }
      c.close(); } }), { headers: { "Content-Length": q.get("declared"), "Content-Type": "text/plain" } }); } });
  ctx.connection.fetch.register({ path: "/demo/unchanged", fetch: async () => new Response(null, { status: 304, headers: { ETag: '"v1"' } }) });
  // What the plugin is told of its request.
  ctx.connection.fetch.register({ path: "/demo/told", fetch: async (req) => Response.json({ url: req.url, method: req.method, headers: [...req.headers] }) });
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
  EXPECT_EQ(st.json["exactRoutes"].size(), 13u);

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

// What a plugin answers goes out framed by the transport, on a kept connection with a request
// behind it: no status that is no final answer, no byte past a declared length (an answer that
// breaks its length ends its connection), no length on 204 and 304, a HEAD with its GET's fields
// and length; the transport's own fields are never the client's.
TEST_F(DSHBridgeAPI, PluginAnswersAreFramedByTheTransport) {
  if (srv->DSH->CurrentStatus().nodePath.empty()) GTEST_SKIP() << "no node on this machine";
  ASSERT_EQ(enable(true).status, 200);
  const int port = std::stoi(base.substr(base.rfind(':') + 1));
  auto req = [&](const std::string& method, const std::string& target, const std::string& fields = "") {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Velmora-Token: " +
           srv->Token + "\r\n" + fields + "\r\n";
  };
  const std::string behind = req("GET", "/demo/hello");
  auto bodyOf = [](const std::string& a) { return a.substr(a.find("\r\n\r\n") + 4); };
  auto headOf = [](const std::string& a) { return a.substr(0, a.find("\r\n\r\n") + 2); };
  int fd = testing::ConnectLoopback(port, 30);
  ASSERT_GE(fd, 0);
  std::string rest;
  // Sends a request with the plain one behind it; the first answer (the one behind must follow).
  auto ask = [&](const std::string& request, bool headOnly = false) {
    EXPECT_TRUE(testing::SendAll(fd, request + behind));
    std::string a = testing::ReadAnswer(fd, &rest, headOnly);
    std::string next = testing::ReadAnswer(fd, &rest);
    EXPECT_NE(next.find("\"hello\":\"hi there\""), std::string::npos) << request << next;
    return a;
  };

  for (const std::string target : {"/demo/status?s=-1", "/demo/status?s=1000", "/demo/status?s=65535",
                                   "/demo/status?s=100", "/demo/status?s=101&plain", "/demo/status?s=103&plain"}) {
    SCOPED_TRACE(target);
    std::string status = target.substr(target.find('=') + 1, target.find('&') - target.find('=') - 1);
    if (status == "-1") status = "65535";  // the channel's status field holds none below 0
    std::string a = ask(req("GET", target));
    EXPECT_EQ(a.substr(0, 12), "HTTP/1.1 502") << a;
    EXPECT_EQ(bodyOf(a), "{\"error\":\"处理程序返回了无效的状态码 " + status + "\",\"code\":\"bad_status\"}\n");
  }
  // A status within the table keeps the plugin's answer.
  EXPECT_EQ(ask(req("GET", "/demo/status?s=418")).substr(0, 12), "HTTP/1.1 418");

  for (const auto& [method, target, status] : {std::tuple{"DELETE", "/demo/empty", "204"}, {"GET", "/demo/unchanged", "304"}}) {
    SCOPED_TRACE(target);
    std::string a = ask(req(method, target));
    EXPECT_EQ(a.substr(0, 12), std::string("HTTP/1.1 ") + status) << a;
    EXPECT_EQ(a.find("Content-Length"), std::string::npos) << a;
    EXPECT_EQ(a.find("Transfer-Encoding"), std::string::npos) << a;
  }

  for (const std::string target : {"/demo/bytes", "/demo/hello?x=1", "/demo/length?declared=4&parts=ab,cd"}) {
    SCOPED_TRACE(target);
    std::string get = ask(req("GET", target));
    std::string head = ask(req("HEAD", target), true);
    if (target == "/demo/hello?x=1") {
      // Its body says which method it was asked with: one byte longer for HEAD.
      const std::string n = std::to_string(bodyOf(get).size() + 1);
      EXPECT_NE(head.find("Content-Length: " + n + "\r\n"), std::string::npos) << head;
    } else {
      EXPECT_EQ(headOf(head), headOf(get));
    }
  }

  // A streamed answer that keeps its length keeps its connection; one that breaks it (longer or
  // shorter) ends it, and never sends a byte past the length it declared.
  std::string kept = ask(req("GET", "/demo/length?declared=5&parts=ab,cd,e"));
  EXPECT_EQ(bodyOf(kept), "abcde");
  for (const auto& [target, sent] : {std::pair{"/demo/length?declared=5&parts=ab,cd,ef", "abcd"},
                                     {"/demo/length?declared=5&parts=abc,de,f", "abcde"},
                                     {"/demo/length?declared=5&parts=ab", "ab"}}) {
    SCOPED_TRACE(target);
    int c = testing::ConnectLoopback(port, 30);
    ASSERT_TRUE(testing::SendAll(c, req("GET", target) + behind));
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) all.append(buf, size_t(n));
    ::close(c);
    EXPECT_NE(all.find("Content-Length: 5\r\n"), std::string::npos) << all;
    EXPECT_EQ(bodyOf(all), sent);  // and nothing of the answer behind it
  }

  // Fields the client sends under the transport's own names never reach the plugin.
  std::string told = ask(req("GET", "/demo/told", "REMOTE_ADDR: 10.9.8.7\r\nremote_port: 1\r\nLOCAL_ADDR: 6.6.6.6\r\nLocal_Port: 2\r\n"));
  auto j = base::ParseJSON(bodyOf(told));
  ASSERT_TRUE(j) << told;
  for (const auto& h : (*j)["headers"]) {
    const std::string name = h[0].get<std::string>();
    for (const char* k : {"remote_addr", "remote_port", "local_addr", "local_port"}) EXPECT_NE(name, k);
  }
  ::close(fd);
}

// With one reader, a request that follows a plugin answer on a kept connection is answered
// byte for byte as on a new connection, whatever it is: plugin routes and the workbench's own,
// refusals, odd targets and fields.
TEST_F(DSHBridgeAPI, ARequestAfterAPluginAnswerIsAnsweredAsOnANewConnection) {
  if (srv->DSH->CurrentStatus().nodePath.empty()) GTEST_SKIP() << "no node on this machine";
  ASSERT_EQ(enable(true).status, 200);
  const int port = std::stoi(base.substr(base.rfind(':') + 1));
  const std::string tok = "X-Velmora-Token: " + srv->Token;
  auto req = [&](const std::string& method, const std::string& target, const std::vector<std::string>& fields,
                 const std::string& body = "") {
    std::string s = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (const auto& f : fields) s += f + "\r\n";
    if (method == "POST" || method == "PUT") s += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return s + "\r\n" + body;
  };
  const std::string hello = req("GET", "/demo/hello?x=1", {tok});
  const std::string large = R"({"x":")" + std::string(300'000, 'b') + R"("})";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"the same request", hello},
      {"a body", req("POST", "/demo/told", {tok, "Content-Type: application/json"}, R"({"x":1})")},
      {"a body of 300 KB", req("PUT", "/demo/hello", {tok}, large)},
      {"a chunked body", "POST /demo/hello HTTP/1.1\r\nHost: 127.0.0.1\r\n" + tok + "\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n"},
      {"a streamed answer", req("GET", "/demo/stream", {tok})},
      {"bytes and cookies", req("GET", "/demo/bytes", {tok})},
      {"HEAD", req("HEAD", "/demo/bytes", {tok})},
      {"no content", req("DELETE", "/demo/empty", {tok})},
      {"not modified", req("GET", "/demo/unchanged", {tok, "If-None-Match: \"v1\""})},
      {"a plugin failure", req("GET", "/demo/throws", {tok})},
      {"a status no answer may have", req("GET", "/demo/status?s=-1", {tok})},
      {"an unusual status", req("GET", "/demo/status?s=333", {tok})},
      {"a question mark in the query", req("GET", "/demo/told?q=a?b", {tok})},
      {"a fragment", req("GET", "/demo/told?x=1#f", {tok})},
      {"an escaped path", req("GET", "/demo/%68ello", {tok})},
      {"compression asked for", req("GET", "/demo/told", {tok, "Accept-Encoding: gzip, deflate, br"})},
      {"the transport's field names", req("GET", "/demo/told", {tok, "REMOTE_ADDR: 10.9.8.7", "LOCAL_PORT: 1"})},
      {"an empty field", req("GET", "/demo/told", {tok, "X-Empty:"})},
      {"a field line of 8,193 characters", req("GET", "/demo/told", {tok, "X-Long: " + std::string(8185, 'a')})},
      {"a target over 8 KB", req("GET", "/demo/told?x=" + std::string(9000, 'a'), {tok})},
      {"the workbench's own route", req("GET", "/api/plugins/dsh/status", {tok})},
      {"a path the workbench keeps", req("GET", "/api/plugins/stolen", {tok})},
      {"no token", req("GET", "/demo/hello", {})},
      {"a wrong token", req("GET", "/demo/hello", {"X-Velmora-Token: wrong"})},
      {"the token as a cookie", req("GET", "/demo/hello", {"Cookie: vm=" + srv->Token})},
      {"the token twice", req("GET", "/demo/hello", {tok, tok})},
      {"a page on another port", req("GET", "/demo/hello", {tok, "Origin: http://127.0.0.1:" + std::to_string(port + 1)})},
      {"a foreign host name", "GET /demo/hello HTTP/1.1\r\nHost: example.com\r\n" + tok + "\r\n\r\n"},
      {"a refused body", req("POST", "/demo/hello", {"Content-Type: application/json"}, large)},
  };
  // Writes request on fd and reads its answer; a closing answer is read to its end.
  auto answer = [](int fd, const std::string& request) {
    std::string rest;
    EXPECT_TRUE(testing::SendAll(fd, request));
    std::string a = testing::ReadAnswer(fd, &rest, request.rfind("HEAD ", 0) == 0);
    EXPECT_EQ(rest, "");
    return a;
  };
  const std::string helloAnswer = [&] {
    int fd = testing::ConnectLoopback(port, 30);
    std::string a = answer(fd, hello);
    ::close(fd);
    return a;
  }();
  ASSERT_EQ(helloAnswer.substr(0, 12), "HTTP/1.1 200") << helloAnswer;
  for (const auto& [what, request] : cases) {
    SCOPED_TRACE(what);
    int fresh = testing::ConnectLoopback(port, 30);
    const std::string want = answer(fresh, request);
    ::close(fresh);
    ASSERT_NE(want, "");
    int kept = testing::ConnectLoopback(port, 30);
    EXPECT_EQ(answer(kept, hello), helloAnswer);
    EXPECT_EQ(answer(kept, request), want);
    ::close(kept);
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
