// DSH plugin answers through the built executable, on raw sockets: what the transport writes of
// a plugin's answer on a kept connection with a request behind it, and a request after a plugin
// answer answered as on a new connection. The plugin is installed and switched on through the
// API, as the user's page does.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json.h"
#include "dshbridge/node.h"
#include "support/raw_http.h"
#include "support/tempdir.h"
#include "support/velmora_process.h"

namespace velmora::testing {
namespace {

using base::Json;

constexpr char kHostEntry[] = R"JS(
export function apply(ctx) {
  ctx.connection.fetch.register({ path: "/demo/hello", fetch: async (req) => Response.json({
    hello: "hi there", method: req.method, host: new URL(req.url).host, body: req.method === "POST" ? await req.text() : "" }) });
  const h = new Headers(); h.append("Set-Cookie", "a=1"); h.append("Set-Cookie", "b=2");
  ctx.connection.fetch.register({ path: "/demo/bytes", fetch: async () => new Response(new Uint8Array([0, 1, 2, 255]), { status: 201, headers: h }) });
  ctx.connection.fetch.register({ path: "/demo/empty", fetch: async () => new Response(null, { status: 204 }) });
  ctx.connection.fetch.register({ path: "/demo/throws", fetch: async () => { throw new Error("broken plugin"); } });
  ctx.connection.fetch.register({ path: "/api/plugins/stolen", fetch: async () => new Response("stolen") });
  ctx.connection.fetch.register({ path: "/demo/stream", fetch: async () => new Response(new ReadableStream({
    async start(c) { for (const part of ["a", "b", "c"]) { c.enqueue(new TextEncoder().encode(part)); await new Promise(r => setTimeout(r, 20)); } c.close(); } }),
    { headers: { "Content-Type": "text/event-stream" } }) });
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
}
)JS";

// One executable with the plugin switched on, for every test of the suite.
struct Workbench {
  TempDir tmp;
  std::unique_ptr<VelmoraProcess> proc;
  int port = 0;
  std::string token;
};

class DSHExecutable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string exe = VelmoraProcess::Executable();
    if (exe.empty() || !std::filesystem::exists(exe)) {
      skip = "no executable";
      return;
    }
    if (dshbridge::LookPath("node").empty()) {
      skip = "no node on this machine";
      return;
    }
    auto w = std::make_unique<Workbench>();
    const auto home = w->tmp.path() / "data";
    std::filesystem::create_directories(home);
    Json pkg{{"name", "demo-dsh"}, {"version", "1.0.0"}, {"exports", {{".", "./host.mjs"}, {"./client", "./client.js"}}}, {"dsh", Json::object()}};
    w->tmp.Write("incoming/package.json", pkg.dump());
    w->tmp.Write("incoming/host.mjs", kHostEntry);
    w->tmp.Write("incoming/client.js", "// client\n");
    w->proc = std::make_unique<VelmoraProcess>(exe, home.string(), std::vector<std::string>{"web", "--port", "0", "--no-open"});
    ASSERT_TRUE(w->proc->started());
    std::regex addr(R"(Web 模式已就绪：http://127\.0\.0\.1:(\d+))");
    std::smatch m;
    if (w->proc->WaitForOutput("按 Ctrl+C 停止。") && std::regex_search(w->proc->printed(), m, addr)) w->port = std::stoi(m[1]);
    ASSERT_GT(w->port, 0) << w->proc->printed();
    RawResponse page = Request(w->port, "GET", "/");
    const std::string cookie = page.header("Set-Cookie");
    ASSERT_EQ(cookie.rfind("vm=", 0), 0u) << cookie;
    w->token = cookie.substr(3, cookie.find(';') - 3);
    const std::map<std::string, std::string> json{{"X-Velmora-Token", w->token}, {"Content-Type", "application/json"}};
    RawResponse installed = Request(w->port, "POST", "/api/plugins/install", json,
                                    Json{{"source", (w->tmp.path() / "incoming").string()}}.dump());
    ASSERT_EQ(installed.status, 200) << installed.body;
    RawResponse on = Request(w->port, "PATCH", "/api/plugins/community:demo-dsh", json, R"({"enabled":true,"confirmed":true})");
    ASSERT_EQ(on.status, 200) << on.body;
    ASSERT_NE(on.body.find(R"("running":true)"), std::string::npos) << on.body;
    wb = w.release();
  }
  static void TearDownTestSuite() {
    delete wb;
    wb = nullptr;
  }
  static inline Workbench* wb = nullptr;
  static inline std::string skip = "the workbench did not start";
};

// What a plugin answers goes out framed by the transport, on a kept connection with a request
// behind it: no status that is no final answer, no byte past a declared length (an answer that
// breaks its length ends its connection), no length on 204 and 304, a HEAD with its GET's fields
// and length; the transport's own fields are never the client's.
TEST_F(DSHExecutable, PluginAnswersAreFramedByTheTransport) {
  if (!wb) GTEST_SKIP() << skip;
  const int port = wb->port;
  const std::string token = wb->token;
  auto req = [&](const std::string& method, const std::string& target, const std::string& fields = "") {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Velmora-Token: " +
           token + "\r\n" + fields + "\r\n";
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
TEST_F(DSHExecutable, ARequestAfterAPluginAnswerIsAnsweredAsOnANewConnection) {
  if (!wb) GTEST_SKIP() << skip;
  const int port = wb->port;
  const std::string token = wb->token;
  const std::string tok = "X-Velmora-Token: " + token;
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
      {"the token as a cookie", req("GET", "/demo/hello", {"Cookie: vm=" + token})},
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

}  // namespace
}  // namespace velmora::testing
