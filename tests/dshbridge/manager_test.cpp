// The sidecar manager with the real sidecar script on the machine's Node.js, and with small
// stand-in scripts for the ways a start can go wrong.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "dshbridge/channel.h"
#include "dshbridge/manager.h"
#include "dshbridge/node.h"
#include "dshbridge/script.h"
#include "netutil/http.h"
#include "platform/process.h"
#include "support/tempdir.h"
#include "support/wait.h"

namespace velmora::dshbridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

NodeInfo machineNode() {
  static NodeInfo n = DetectNodeFrom({LookPath("node")});
  return n;
}

plugins::Community dshPlugin(const std::string& id, const std::string& dir, const std::string& hostEntry) {
  plugins::Community c;
  c.id = id;
  c.kind = "dsh";
  c.name = "插件 " + id;
  c.enabled = true;
  c.confirmed = true;
  c.dir = dir;
  plugins::DSHMeta m;
  m.packageName = id;
  m.hostEntry = hostEntry;
  m.compat = "full";
  c.dsh = m;
  return c;
}

class ManagerTest : public ::testing::Test {
 protected:
  std::unique_ptr<Manager> make(std::string script = std::string(SidecarScript()),
                                std::chrono::milliseconds startTimeout = 10s) {
    ManagerOptions o;
    o.runtimeDir = (tmp / "cache/dsh-bridge").string();
    o.script = std::move(script);
    o.node = machineNode();
    o.startTimeout = startTimeout;
    return std::make_unique<Manager>(o);
  }
  // A plugin whose host entry registers the given fetch routes; each answers its own path.
  plugins::Community routesPlugin(const std::string& id, const std::vector<std::string>& paths) {
    std::string src = "export function apply(ctx) {\n";
    for (const auto& p : paths) {
      src += "  ctx.connection.fetch.register({ path: \"" + p +
             "\", fetch: async (req) => Response.json({ path: new URL(req.url).pathname, method: req.method, "
             "secret: req.headers.get('x-bridge-secret') }) });\n";
    }
    src += "}\n";
    tmp.Write("plugins/" + id + "/host.mjs", src);
    return dshPlugin(id, (tmp / ("plugins/" + id)).string(), "host.mjs");
  }
  testing::TempDir tmp;
};

TEST(ProtectedPaths, CorePathsCanNeverBeClaimed) {
  struct Case {
    const char* path;
    bool protectedPath;
  };
  const Case cases[] = {
      {"/api/boot", true},       {"/api/bootstrap", true},  // no segment boundary
      {"/api/plugins-x", true},  {"/api/plugins/x", true},  {"/api/host", true},
      {"/api/host/models", true}, {"/files", true},          {"/files/plugin/a/b", true},
      {"/api/prompt/x", true},   {"/api/generate", true},   {"/api/hostx", false},
      {"/filesx", false},        {"/api/tools", false},     {"/", false},
      {"/dsh/route", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsProtectedHostPath(c.path), c.protectedPath) << c.path;
}

TEST(WantedPluginsTest, SendsOnlyRunnableDSHPlugins) {
  auto ok = dshPlugin("ok", "/p/ok", "host.mjs");
  ok.dsh->pluginId = "okp";
  ok.dsh->config = Json{{"size", 3}};
  auto noHost = dshPlugin("no-host", "/p/no-host", "");
  auto off = dshPlugin("off", "/p/off", "host.mjs");
  off.enabled = false;
  auto unsupported = dshPlugin("unsupported", "/p/u", "host.mjs");
  unsupported.dsh->compat = "unsupported";
  auto broken = dshPlugin("broken", "/p/b", "host.mjs");
  broken.error = "read failed";
  auto noMeta = dshPlugin("no-meta", "/p/n", "host.mjs");
  noMeta.dsh.reset();
  auto own = dshPlugin("own", "/p/own", "");
  own.kind = "velmora";
  auto unconfirmed = dshPlugin("unconfirmed", "/p/c", "host.mjs");  // code the user never confirmed
  unconfirmed.confirmed = false;

  auto wanted = WantedPlugins({ok, off, unsupported, broken, noMeta, own, unconfirmed, noHost});
  ASSERT_EQ(wanted.size(), 2u);
  EXPECT_EQ(base::Marshal(base::EncodeJSON(wanted[0])),
            R"({"id":"ok","name":"插件 ok","dir":"/p/ok","hostEntry":"host.mjs","pluginId":"okp","config":{"size":3}})");
  EXPECT_EQ(base::Marshal(base::EncodeJSON(wanted[1])),
            R"({"id":"no-host","name":"插件 no-host","dir":"/p/no-host","hostEntry":""})");
}

TEST_F(ManagerTest, FreshStatusAndNodeNotFound) {
  ManagerOptions o;
  o.runtimeDir = (tmp / "rt").string();
  o.script = "unused";
  o.node = NodeInfo{};
  Manager m(o);
  EXPECT_EQ(base::Marshal(StatusJSON(m.CurrentStatus())),
            R"({"running":false,"plugins":[],"exactRoutes":[],"prefixRoutes":[]})");
  EXPECT_FALSE(m.MatchRoute("/anything"));
  EXPECT_FALSE(m.Target());

  auto st = m.Sync(base::Context::Background(), {dshPlugin("a", "/p/a", "")});
  ASSERT_FALSE(st);
  const std::string notFound = "未检测到 Node.js（需要 >= 20），请先安装 Node.js 或在环境变量 VELMORA_NODE 中指定路径";
  EXPECT_EQ(st.error().message(), notFound);
  EXPECT_EQ(m.CurrentStatus().error, notFound);
  // A sync with nothing wanted clears the error.
  ASSERT_TRUE(m.Sync(base::Context::Background(), {}));
  EXPECT_EQ(m.CurrentStatus().error, "");
}

TEST_F(ManagerTest, RunsPluginsMatchesTheirRoutesAndStops) {
  if (machineNode().path.empty()) GTEST_SKIP() << "no node on this machine";
  auto m = make();
  m->SetHostEndpoint("http://127.0.0.1:1///", "tok");
  auto p = routesPlugin("tools", {"/tools/*", "/exact/one", "/api/plugins/stolen", "/files/x", "/"});
  auto st = m->Sync(base::Context::Background(), {p});
  ASSERT_TRUE(st) << st.error().message();

  Status s = m->CurrentStatus();
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.nodePath, machineNode().path);
  ASSERT_EQ(s.plugins.size(), 1u);
  EXPECT_TRUE(s.plugins[0].loaded) << s.plugins[0].error;
  EXPECT_EQ(s.prefixRoutes, (std::vector<std::string>{"/tools", "/"}));

  struct Case {
    const char* path;
    bool match;
  };
  const Case cases[] = {
      {"/tools", true},        {"/tools/a/b", true},  {"/toolsx", false},
      {"/exact/one", true},    {"/exact/one/x", false}, {"/", true},
      {"//x", true},           {"/x", false},
      {"/api/plugins/stolen", false},  // protected even though registered
      {"/files/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(m->MatchRoute(c.path), c.match) << c.path;

  // The sidecar serves the route to a caller with the secret and refuses one without it.
  auto target = m->Target();
  ASSERT_TRUE(target);
  EXPECT_EQ(target->secret.size(), 48u);
  netutil::Client client;
  netutil::Request req;
  req.url = target->baseURL + "/tools/a?q=1";
  req.headers = {{kBridgeSecretHeader, target->secret}};
  auto resp = client.Do(base::Context::Background(), req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, R"({"path":"/tools/a","method":"GET","secret":null})");
  auto refused = client.Get(base::Context::Background(), target->baseURL + "/tools/a");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);

  // The script was written where the manager was told, its modules beside it.
  EXPECT_EQ(testing::ReadAll(tmp / "cache/dsh-bridge/dsh-bridge.mjs"), std::string(SidecarScript()));
  const auto modules = SidecarModules();
  EXPECT_GE(modules.size(), 5u);
  for (const auto& [rel, data] : modules) EXPECT_EQ(testing::ReadAll(tmp / "cache/dsh-bridge" / rel), data) << rel;

  // Nothing wanted any more: the sidecar stops and forgets its routes.
  ASSERT_TRUE(m->Sync(base::Context::Background(), {}));
  EXPECT_FALSE(m->CurrentStatus().running);
  EXPECT_FALSE(m->MatchRoute("/tools"));
  EXPECT_FALSE(m->Target());
  auto gone = client.Get(base::Context::Background(), target->baseURL + "/tools/a");
  EXPECT_FALSE(gone);
}

TEST_F(ManagerTest, ASidecarThatDiesIsReportedAndTheNextSyncStartsAFreshOne) {
  if (machineNode().path.empty()) GTEST_SKIP() << "no node on this machine";
  auto m = make();
  auto p = routesPlugin("dies", {"/die"});
  ASSERT_TRUE(m->Sync(base::Context::Background(), {p}));
  auto first = m->Target();
  ASSERT_TRUE(first);

  // Kill the sidecar from outside through its own route table: a plugin that exits the process.
  tmp.Write("plugins/killer/host.mjs",
            "export function apply(ctx) { ctx.connection.fetch.register({ path: '/kill', fetch: async () => "
            "{ setTimeout(() => process.exit(3), 10); return new Response('bye'); } }); }\n");
  auto killer = dshPlugin("killer", (tmp / "plugins/killer").string(), "host.mjs");
  ASSERT_TRUE(m->Sync(base::Context::Background(), {p, killer}));
  netutil::Client client;
  netutil::Request req;
  req.url = first->baseURL + "/kill";
  req.headers = {{kBridgeSecretHeader, first->secret}};
  ASSERT_TRUE(client.Do(base::Context::Background(), req));
  ASSERT_TRUE(testing::WaitFor([&] { return !m->CurrentStatus().running; }, 5s));
  EXPECT_FALSE(m->MatchRoute("/die"));
  EXPECT_TRUE(m->CurrentStatus().exactRoutes.empty());

  ASSERT_TRUE(m->Sync(base::Context::Background(), {p}));
  auto second = m->Target();
  ASSERT_TRUE(second);
  EXPECT_NE(second->secret, first->secret);
  EXPECT_TRUE(m->MatchRoute("/die"));
  m->Stop();
  EXPECT_FALSE(m->CurrentStatus().running);
}

// Every request asks whether a plugin owns its path: that must not wait for a sidecar that is
// still starting (or one that never answers its handshake).
TEST_F(ManagerTest, QuestionsDoNotWaitForAStartingSidecar) {
  if (machineNode().path.empty()) GTEST_SKIP() << "no node on this machine";
  auto m = make("setInterval(() => {}, 1000);\n", 5s);
  std::thread sync([&] { (void)m->Sync(base::Context::Background(), {dshPlugin("a", tmp.path().string(), "")}); });
  std::this_thread::sleep_for(300ms);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(m->MatchRoute("/x"));
  EXPECT_FALSE(m->Target());
  EXPECT_FALSE(m->CurrentStatus().running);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);  // the start itself waits 5 s
  // A stop during the start waits for the start to end, then leaves nothing running.
  m->Stop();
  sync.join();
  EXPECT_FALSE(m->CurrentStatus().running);
}

TEST_F(ManagerTest, StartFailures) {
  if (machineNode().path.empty()) GTEST_SKIP() << "no node on this machine";
  struct Case {
    const char* name;
    std::string script;
    std::string error;
  };
  const Case cases[] = {
      // Exits before its handshake: only the time limit tells.
      {"exits", "process.exit(0);\n", "Node Sidecar 启动超时"},
      {"silent", "setInterval(() => {}, 1000);\n", "Node Sidecar 启动超时"},
      // Lines before the handshake are ignored; port 0 or a missing port is no handshake.
      {"port0", "console.log('hello');\nconsole.log('READY {\"port\":0}');\nsetInterval(() => {}, 1000);\n",
       "Node Sidecar 握手无效：{\"port\":0}"},
      {"noport", "console.log('READY {}');\nsetInterval(() => {}, 1000);\n", "Node Sidecar 握手无效：{}"},
      {"garbage", "console.log('READY nope');\nsetInterval(() => {}, 1000);\n", "Node Sidecar 握手无效：nope"},
      {"long", "process.stdout.write('x'.repeat(70000) + '\\n');\nsetInterval(() => {}, 1000);\n",
       "Node Sidecar 启动异常：bufio.Scanner: token too long"},
  };
  for (const auto& c : cases) {
    auto m = make(c.script, 800ms);
    auto st = m->Sync(base::Context::Background(), {dshPlugin("a", tmp.path().string(), "")});
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.error) << c.name;
    Status s = m->CurrentStatus();
    EXPECT_FALSE(s.running) << c.name;
    EXPECT_EQ(s.error, c.error) << c.name;
    EXPECT_FALSE(m->Target()) << c.name;
  }
}

TEST_F(ManagerTest, NodeDetectionTriesEachCandidateOnceAndTakesTheFirstThatAnswers) {
  const fs::path log = tmp / "calls.log";
  auto fake = [&](const std::string& name, const std::string& out, int code) {
    fs::path p = tmp.Write("bin/" + name, "#!/bin/sh\necho " + name + " >> '" + log.string() + "'\nprintf '" + out +
                                              "'\nexit " + std::to_string(code) + "\n");
    ::chmod(p.c_str(), 0755);
    return p.string();
  };
  std::string failing = fake("failing", "v1\\n", 1);
  std::string empty = fake("empty", "  \\n", 0);
  std::string good = fake("good", "  v0.1.2 \\n", 0);  // any version is taken as it stands
  std::string later = fake("later", "v22.0.0\\n", 0);
  fs::create_directories(tmp / "bin/folder");
  NodeInfo n = DetectNodeFrom({"", (tmp / "missing").string(), (tmp / "bin/folder").string(), failing, failing,
                               " " + empty + " ", empty, good, later});
  EXPECT_EQ(n.path, good);
  EXPECT_EQ(n.version, "v0.1.2");
  EXPECT_EQ(testing::ReadAll(log), "failing\nempty\ngood\n");
  EXPECT_EQ(DetectNodeFrom({(tmp / "missing").string()}).path, "");
}

TEST_F(ManagerTest, CandidatesStartWithTheEnvironmentAndThePath) {
  testing::ScopedEnv node("VELMORA_NODE", "  /opt/my/node  ");
  testing::ScopedEnv home("DSH_HOME", (tmp / "dsh").string());
  tmp.Write("dsh/dsh-runtimes/r2/dependencies/node20/bin/node", "");
  tmp.Write("dsh/dsh-runtimes/r1/dependencies/node20/node", "");
  auto c = NodeCandidates();
  ASSERT_GE(c.size(), 3u);
  EXPECT_EQ(c[0], "/opt/my/node");
  std::string onPath = LookPath("node");
  size_t at = 1;
  if (!onPath.empty()) {
    EXPECT_EQ(c[at++], onPath);
  }
  EXPECT_EQ(c[at], (tmp / "dsh/dsh-runtimes/r1/dependencies/node20/node").string());
  EXPECT_EQ(c[at + 1], (tmp / "dsh/dsh-runtimes/r2/dependencies/node20/bin/node").string());
}

// A writer that can stream, as the server's is: the body function runs afterwards against a sink
// that records the pieces and can play a client that leaves after `keep` of them.
class StreamingWriter : public http::RecordingWriter {
 public:
  bool CanStream() const override { return true; }
  void Stream(http::StreamFn fn, int64_t length) override {
    fn_ = std::move(fn);
    length_ = length;
  }
  struct Sink : http::StreamSink {
    std::vector<std::string> pieces;
    size_t keep = SIZE_MAX;
    base::Context ctx = base::Context::Background();
    bool Write(std::string_view data) override {
      if (pieces.size() >= keep) return false;
      pieces.emplace_back(data);
      return true;
    }
    const base::Context& Context() const override { return ctx; }
  };
  // Runs the body function; false when the answer was not a stream.
  bool Run(Sink& sink) {
    if (!fn_) return false;
    fn_(sink);
    return true;
  }
  int64_t length_ = -2;

 private:
  http::StreamFn fn_;
};

http::Request forwarded(const std::string& method, const std::string& target, std::string body = "") {
  http::Request r;
  r.method = method;
  r.SetTarget(target);
  r.headers.Add("Host", "127.0.0.1:18520");
  r.body = std::move(body);
  return r;
}

TEST_F(ManagerTest, ForwardsOverItsChannelWholeOrStreamedWithBytesAndFieldsIntact) {
  if (machineNode().path.empty()) GTEST_SKIP() << "no node on this machine";
  auto m = make();
  {
    http::RecordingWriter w;
    auto r = forwarded("GET", "/ch/echo");
    m->ServeHTTP(w, r);
    EXPECT_EQ(w.Code(), 503);
    EXPECT_EQ(w.Body(), "{\"error\":\"DSH sidecar not running\"}\n");
  }
  const auto marker = tmp / "left.txt";
  tmp.Write("plugins/ch/host.mjs", R"JS(
import fs from "node:fs";
export function apply(ctx) {
  const r = (path, fetch) => ctx.connection.fetch.register({ path, fetch });
  r("/ch/echo", async (req) => {
    const h = new Headers({ "Content-Type": "application/octet-stream" });
    h.append("X-Multi", "one");
    h.append("X-Multi", "two");
    h.append("Set-Cookie", "a=1");
    h.append("Set-Cookie", "b=2");
    h.set("X-Seen", (req.headers.get("x-multi") || "") + "|" + String(req.headers.get("x-bridge-secret")) + "|" + req.url);
    h.set("X-Transport", [...req.headers.keys()].filter((k) => k.startsWith("remote_") || k.startsWith("local_")).join(","));
    return new Response(new Uint8Array(await req.arrayBuffer()), { status: 201, headers: h });
  });
  r("/ch/stream", async (req) => {
    let i = 0;
    req.signal.addEventListener("abort", () => fs.writeFileSync(PLACE, "left"));
    return new Response(new ReadableStream({
      async pull(c) {
        if (i++ === 40) return c.close();
        await new Promise((res) => setTimeout(res, 1));
        c.enqueue(new Uint8Array(32 * 1024).fill(i));
      },
    }));
  });
  ctx.webServer.register({ path: "/ch/raw", handler: (req, res) => {
    res.writeHead(202, { "Content-Type": "text/plain" });
    res.end("raw " + req.url + " " + String(req.headers["x-bridge-secret"] ? "with" : "without") + " secret");
  } });
}
)JS");
  {
    std::string src = testing::ReadAll(tmp / "plugins/ch/host.mjs");
    src.replace(src.find("PLACE"), 5, "\"" + marker.string() + "\"");
    tmp.Write("plugins/ch/host.mjs", src);
  }
  ASSERT_TRUE(m->Sync(base::Context::Background(), {dshPlugin("ch", (tmp / "plugins/ch").string(), "host.mjs")}));

  // Every byte value, and more than one read's worth, both ways; repeated fields in both
  // directions; a secret a client sent never reaches the plugin.
  std::string bytes;
  for (int i = 0; i < 150000; ++i) bytes.push_back(char((i * 7 + 3) % 256));
  for (int round = 0; round < 3; ++round) {  // the kept connection serves the later rounds
    // A small body travels inside the request's frame, a large one after it.
    const std::string body = round == 0 ? bytes.substr(0, 1000) : bytes;
    http::RecordingWriter w;
    auto r = forwarded("POST", "/ch/echo?q=" + std::to_string(round), body);
    r.headers.Add("X-Multi", "a");
    r.headers.Add("x-multi", "b");
    r.headers.Add(kBridgeSecretHeader, "from-the-client");
    // What the transport notes about the connection, as the server's request carries it.
    for (const char* k : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"}) r.headers.Add(k, "1");
    m->ServeHTTP(w, r);
    EXPECT_EQ(w.Code(), 201);
    EXPECT_TRUE(w.Body() == body) << "body of " << w.Body().size() << " bytes differs: " << w.Body().substr(0, 80);
    EXPECT_EQ(w.headers().Values("X-Multi"), (std::vector<std::string>{"one, two"}));
    EXPECT_EQ(w.headers().Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
    EXPECT_FALSE(w.headers().Has("Content-Length"));  // the server writes its own
    EXPECT_EQ(w.headers().Get("X-Seen"), "a, b|null|http://127.0.0.1:18520/ch/echo?q=" + std::to_string(round));
    EXPECT_EQ(w.headers().Get("X-Transport"), "");
  }

  // The channel is a socket file in a folder only this user can enter; it serves the sidecar's
  // own peer with the secret, and nobody else.
  {
    auto t = m->Target();
    ASSERT_TRUE(t);
    ASSERT_FALSE(t->channelSocket.empty()) << "the sidecar listens on no channel socket";
    struct stat st {};
    ASSERT_EQ(::stat(fs::path(t->channelSocket).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    struct Case {
      const char* name;
      pid_t peer;
      std::string secret;
      Channel::Result want;
    } cases[] = {
        {"the sidecar with its secret", t->pid, t->secret, Channel::Result::kServed},
        {"a wrong secret", t->pid, "wrong", Channel::Result::kUnavailable},
        {"a peer that is not the sidecar", ::getpid(), t->secret, Channel::Result::kUnavailable},
    };
    for (const auto& c : cases) {
      auto ch = std::make_shared<Channel>(t->channelSocket, c.peer, c.secret);
      http::RecordingWriter w;
      auto r = forwarded("POST", "/ch/echo", bytes);
      ASSERT_EQ(ch->Serve(w, r), c.want) << c.name;
      if (c.want == Channel::Result::kServed) {
        EXPECT_TRUE(w.Body() == bytes) << c.name;
      }
    }
  }

  // A body still being produced streams to a writer that can stream, piece by piece...
  {
    StreamingWriter w;
    auto r = forwarded("GET", "/ch/stream");
    m->ServeHTTP(w, r);
    EXPECT_EQ(w.Code(), 200);
    StreamingWriter::Sink sink;
    ASSERT_TRUE(w.Run(sink)) << "answered whole";
    EXPECT_EQ(w.length_, -1);
    EXPECT_GT(sink.pieces.size(), 1u);
    std::string all;
    for (const auto& p : sink.pieces) all += p;
    ASSERT_EQ(all.size(), 40u * 32 * 1024);
    EXPECT_EQ(all.front(), char(1));
    EXPECT_EQ(all.back(), char(40));
  }
  // ...and arrives whole at one that cannot.
  {
    http::RecordingWriter w;
    auto r = forwarded("GET", "/ch/stream");
    m->ServeHTTP(w, r);
    EXPECT_EQ(w.Body().size(), 40u * 32 * 1024);
  }
  // A client that leaves mid-stream ends the plugin's request; the next one is served.
  {
    StreamingWriter w;
    auto r = forwarded("GET", "/ch/stream");
    m->ServeHTTP(w, r);
    StreamingWriter::Sink sink;
    sink.keep = 1;
    ASSERT_TRUE(w.Run(sink));
    EXPECT_TRUE(testing::WaitFor([&] { return fs::exists(marker); }, 10s));
  }
  // A raw handler gets the plain HTTP request, with the secret checked and removed.
  {
    http::RecordingWriter w;
    auto r = forwarded("GET", "/ch/raw/x?y=1");
    m->ServeHTTP(w, r);
    EXPECT_EQ(w.Code(), 202);
    EXPECT_EQ(w.Body(), "raw /ch/raw/x?y=1 without secret");
  }
  {
    http::RecordingWriter w;
    auto r = forwarded("GET", "/ch/none");
    m->ServeHTTP(w, r);
    EXPECT_EQ(w.Code(), 404);
  }
}

// A stand-in on a socket file, as another program holding the channel's name would be: it reads
// what a connection sends until the connection ends, and after the upgrade's head answers
// `answer` (nothing: it only listens).
class StandIn {
 public:
  StandIn(const fs::path& path, std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~StandIn() {
    Join();
    ::close(fd_);
  }
  // Waits for the one connection to end; then received() holds what it sent.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  const std::string& received() const { return received_; }

 private:
  void serve() {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    char buf[4096];
    bool answered = answer_.empty();
    for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) {
      received_.append(buf, size_t(n));
      if (!answered && received_.find("\r\n\r\n") != std::string::npos) {
        answered = true;
        (void)!::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      }
    }
    ::close(c);
  }
  int fd_ = -1;
  std::string answer_;
  std::string received_;
  std::thread thread_;
};

TEST(ChannelPeers, OnlyTheSidecarsProcessSeesTheSecretAndFramesAreBounded) {
  testing::TempDir tmp;
  // A twin on the channel's name: not the process the channel expects, so it gets nothing at all.
  {
    const fs::path path = tmp / "twin";
    StandIn twin(path, "HTTP/1.1 101 Switching Protocols\r\n\r\n");
    auto ch = std::make_shared<Channel>(path.string(), ::getppid(), "the-secret");
    http::RecordingWriter w;
    auto r = forwarded("GET", "/x");
    r.headers.Add("X-Velmora-Token", "the-token");
    EXPECT_EQ(ch->Serve(w, r), Channel::Result::kUnavailable);
    twin.Join();
    EXPECT_EQ(twin.received(), "");
  }
  // The expected peer announcing a frame of 1 GiB: the channel closes instead of reading it.
  {
    const fs::path path = tmp / "huge";
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\n\r\n";
    answer += std::string("\x00\x00\x00\x40\x02", 5);
    StandIn peer(path, answer);
    auto ch = std::make_shared<Channel>(path.string(), ::getpid(), "the-secret");
    http::RecordingWriter w;
    auto r = forwarded("GET", "/x");
    EXPECT_EQ(ch->Serve(w, r), Channel::Result::kServed);
    EXPECT_EQ(w.Code(), 502);
    peer.Join();  // returns once the workbench's side has closed the connection
    EXPECT_NE(peer.received().find("X-Bridge-Secret: the-secret"), std::string::npos);
    EXPECT_EQ(ch->IdleConnections(), 0u);
  }
}

TEST_F(ManagerTest, AnotherUserCannotReachTheChannel) {
  if (machineNode().path.empty()) GTEST_SKIP() << "no node on this machine";
  if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root (setpriv)";
  if (LookPath("setpriv").empty()) GTEST_SKIP() << "no setpriv on this machine";
  auto m = make();
  ASSERT_TRUE(m->Sync(base::Context::Background(), {routesPlugin("peers", {"/peers/a"})}));
  auto t = m->Target();
  ASSERT_TRUE(t && !t->channelSocket.empty());
  // The test's own temporary folders (this one and the test launcher's above it) opened to the
  // other user, so that only the channel's folder stops it.
  auto isTestFolder = [](const fs::path& d) { return d.filename().string().rfind("velmora-test-", 0) == 0; };
  for (fs::path d = tmp.path(); d.has_relative_path(); d = d.parent_path()) {
    if (!isTestFolder(d) && !(d.filename() == "tmp" && isTestFolder(d.parent_path()))) break;
    ::chmod(d.c_str(), 0711);
  }
  auto asNobody = [&](const std::string& js) {
    platform::ProcessOptions o;
    o.program = LookPath("setpriv");
    o.args = {"--reuid=65534", "--regid=65534", "--clear-groups", machineNode().path, "-e", js, t->channelSocket};
    o.timeout = 20s;
    auto res = platform::Run(base::Context::Background(), o);
    EXPECT_TRUE(res.has_value());
    return res ? std::string(res->stdout_data) : std::string();
  };
  const std::string runtimeDir = fs::path(t->channelSocket).parent_path().parent_path().string();
  if (asNobody("require('fs').accessSync(" + base::Json(runtimeDir).dump() + "); process.stdout.write('ok')") != "ok") {
    GTEST_SKIP() << "the other user cannot reach " << runtimeDir << " (a folder above it is closed)";
  }
  EXPECT_EQ(asNobody("const s = require('net').connect({ path: process.argv[1] });"
                     "s.on('connect', () => { process.stdout.write('connected'); s.destroy(); });"
                     "s.on('error', (e) => process.stdout.write(e.code));"),
            "EACCES");
}

}  // namespace
}  // namespace velmora::dshbridge
