#include "dshbridge/manager.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <set>

#include "base/files.h"
#include "base/ids.h"
#include "base/strings.h"
#include "base/task.h"
#include "dshbridge/channel.h"
#include "netutil/http.h"
#include "platform/process.h"
#include "http/reverse_proxy.h"

namespace velmora::dshbridge {

namespace fs = std::filesystem;

const base::FieldTable<PluginStatus>& JsonTable(const PluginStatus*) {
  static const base::FieldTable<PluginStatus> t("dshbridge.PluginStatus", {
      base::Field("id", &PluginStatus::id),
      base::Field("loaded", &PluginStatus::loaded),
      base::Field("error", &PluginStatus::error).OmitEmpty(),
  });
  return t;
}

const base::FieldTable<Status>& JsonTable(const Status*) {
  static const base::FieldTable<Status> t("dshbridge.Status", {
      base::Field("nodePath", &Status::nodePath).OmitEmpty(),
      base::Field("nodeVersion", &Status::nodeVersion).OmitEmpty(),
      base::Field("running", &Status::running),
      base::Field("error", &Status::error).OmitEmpty(),
      base::Field("plugins", &Status::plugins),
      base::Field("exactRoutes", &Status::exactRoutes),
      base::Field("prefixRoutes", &Status::prefixRoutes),
  });
  return t;
}

Json StatusJSON(const Status& s) {
  Json j = base::EncodeJSON(s);
  for (const char* k : {"plugins", "exactRoutes", "prefixRoutes"}) {
    if (!j[k].is_array()) j[k] = Json::array();
  }
  return j;
}

const base::FieldTable<SyncPluginPayload>& JsonTable(const SyncPluginPayload*) {
  static const base::FieldTable<SyncPluginPayload> t("dshbridge.syncPluginPayload", {
      base::Field("id", &SyncPluginPayload::id),
      base::Field("name", &SyncPluginPayload::name),
      base::Field("dir", &SyncPluginPayload::dir),
      base::Field("hostEntry", &SyncPluginPayload::hostEntry),
      base::Field("pluginId", &SyncPluginPayload::pluginId).OmitEmpty(),
      base::Field("config", &SyncPluginPayload::config).OmitEmpty(),
  });
  return t;
}

namespace {

// What the sidecar answers to a sync.
struct SyncAnswer {
  std::vector<PluginStatus> plugins;
  std::vector<std::string> exactRoutes, prefixRoutes;
};
const base::FieldTable<SyncAnswer>& JsonTable(const SyncAnswer*) {
  static const base::FieldTable<SyncAnswer> t("dshbridge.syncAnswer", {
      base::Field("plugins", &SyncAnswer::plugins),
      base::Field("exactRoutes", &SyncAnswer::exactRoutes),
      base::Field("prefixRoutes", &SyncAnswer::prefixRoutes),
  });
  return t;
}

struct Handshake {
  int64_t port = 0;
  std::string channel;  // the socket file the channel listens on, or empty
};
const base::FieldTable<Handshake>& JsonTable(const Handshake*) {
  static const base::FieldTable<Handshake> t("dshbridge.handshake", {base::Field("port", &Handshake::port),
                                                                      base::Field("channel", &Handshake::channel)});
  return t;
}

constexpr const char* kProtected[] = {
    "/api/boot",  "/api/events",    "/api/settings", "/api/account", "/api/providers", "/api/plugins",
    "/api/host/", "/api/update",    "/api/galleries", "/api/resources", "/api/works",  "/api/mine",
    "/api/models", "/api/generate", "/api/quote",    "/api/prompt",  "/files/",
};

constexpr size_t kMaxLine = 64 * 1024;

std::string trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

bool IsProtectedHostPath(std::string_view path) {
  for (std::string_view p : kProtected) {
    std::string_view bare = p;
    while (!bare.empty() && bare.back() == '/') bare.remove_suffix(1);
    if (path == bare || path.substr(0, p.size()) == p) return true;
  }
  return false;
}

std::vector<SyncPluginPayload> WantedPlugins(const std::vector<plugins::Community>& list) {
  std::vector<SyncPluginPayload> out;
  for (const auto& c : list) {
    if (!c.enabled || !c.confirmed || c.kind != "dsh" || !c.dsh || !c.error.empty() || c.dsh->compat == "unsupported") continue;
    SyncPluginPayload p;
    p.id = c.id;
    p.name = c.name;
    p.dir = c.dir;
    p.hostEntry = c.dsh->hostEntry;
    p.pluginId = c.dsh->pluginId;
    if (c.dsh->config.is_object() && !c.dsh->config.empty()) p.config = c.dsh->config;
    out.push_back(std::move(p));
  }
  return out;
}

// The folder of a sidecar's channel socket: made fresh for each start with mode 0700, so that no
// other user can reach the socket or put one of their own in its place.
struct ChannelDir {
  std::string dir, socket;
  ChannelDir() = default;
  ChannelDir(const ChannelDir&) = delete;
  ChannelDir& operator=(const ChannelDir&) = delete;
  ~ChannelDir() {
    if (dir.empty()) return;
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

constexpr char kChannelDirPrefix[] = "channel-";

// A new channel folder inside runtimeDir, or in the temporary folder when a socket path there
// would be too long for the address. Folders of earlier runs are removed first: at a start no
// sidecar of ours runs.
base::Result<std::unique_ptr<ChannelDir>> makeChannelDir(const std::string& runtimeDir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(runtimeDir, ec)) {
    if (e.path().filename().string().rfind(kChannelDirPrefix, 0) == 0) fs::remove_all(e.path(), ec);
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string parent = runtimeDir;
  // sun_path holds 108 bytes: the folder name, "/c" and the NUL must fit.
  if (parent.size() + 1 + std::strlen(kChannelDirPrefix) + 6 + 3 > sizeof(sockaddr_un::sun_path)) {
    parent = tmp && *tmp ? tmp : "/tmp";
  }
  std::string tmpl = parent + "/" + kChannelDirPrefix + "XXXXXX";
  if (!::mkdtemp(tmpl.data())) return base::Fail(base::ErrnoError("mkdtemp", tmpl, errno));
  auto d = std::make_unique<ChannelDir>();
  d->dir = tmpl;
  d->socket = tmpl + "/c";
  if (d->socket.size() + 1 > sizeof(sockaddr_un::sun_path)) {
    return base::Fail(base::Error("channel socket path too long: " + d->socket, base::ErrorKind::kInvalidArgument));
  }
  return d;
}

// One started sidecar process and what its tasks learned about it.
struct Proc {
  platform::Child child;
  std::mutex mu;
  std::condition_variable cv;
  bool exited = false;
  std::optional<std::string> handshake;  // the text after "READY "
  std::optional<std::string> readErr;    // a read failure before the handshake
  std::unique_ptr<ChannelDir> channel;   // removed with the process record
};

namespace {

// Reads fd to its end and drops what it reads.
void drain(int fd) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

// The handshake reader: the first line beginning with "READY " is the handshake; earlier lines
// are ignored. The rest of the output is drained so the sidecar never blocks on a full pipe.
void readHandshake(const std::shared_ptr<Proc>& p, int fd) {
  std::string buf;
  char chunk[8192];
  auto report = [&](std::optional<std::string> hs, std::optional<std::string> err) {
    {
      std::lock_guard<std::mutex> l(p->mu);
      p->handshake = std::move(hs);
      p->readErr = std::move(err);
    }
    p->cv.notify_all();
  };
  for (;;) {
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > kMaxLine) {
        report(std::nullopt, "bufio.Scanner: token too long");
        return drain(fd);
      }
      if (line.rfind("READY ", 0) == 0) {
        report(line.substr(6), std::nullopt);
        return drain(fd);
      }
    }
    if (buf.size() > kMaxLine) {
      report(std::nullopt, "bufio.Scanner: token too long");
      return drain(fd);
    }
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      buf.append(chunk, size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) report(std::nullopt, std::string("read |0: ") + std::strerror(errno));
    // At the end of the stream nothing is reported: the start waits out its time limit.
    return;
  }
}

}  // namespace

// The route table the sidecar reported.
struct Routes {
  std::set<std::string, std::less<>> exact;
  std::vector<std::string> prefix;  // longest first
};

// The channel to a running sidecar and the plain HTTP proxy for routes that take raw requests.
struct Forward {
  std::shared_ptr<Channel> channel;
  http::SingleHostReverseProxy proxy;
  Forward(const std::string& socketPath, pid_t pid, const std::string& baseURL, const std::string& secret)
      : channel(std::make_shared<Channel>(socketPath, pid, secret)),
        proxy(baseURL, [secret](http::Headers& h) { h.Set(kBridgeSecretHeader, secret); }) {}
};

struct Manager::State : std::enable_shared_from_this<Manager::State> {
  ManagerOptions opts;
  // Held by a sync or a stop for its whole run: one start or stop at a time. Waits for the
  // process (its handshake, its exit) happen under this lock only, never under mu.
  std::mutex life;
  // Guards the fields below; held only for moments, since every request asks MatchRoute.
  mutable std::mutex mu;
  std::string hostURL, hostToken;
  std::shared_ptr<Proc> cmd;
  std::string baseURL, secret, channelSocket;
  pid_t pid = 0;
  bool proxy = false;  // a handshake succeeded and the process has not ended
  // How requests reach the running sidecar; set exactly while proxy is.
  std::shared_ptr<const Forward> forward;
  // The routes of the last sync, replaced whole: a request copies the pointer under mu and
  // looks its path up without the lock.
  std::shared_ptr<const Routes> routes = std::make_shared<Routes>();
  std::vector<PluginStatus> pluginStates;
  std::string lastErr;
  std::string nodePath, nodeVersion;
  base::CancelFunc cancelSync;  // ends the sync call under way, so that a stop need not wait for it

  void clearRoutesLocked() {
    routes = std::make_shared<Routes>();
    pluginStates.clear();
  }
  void dropProcessLocked() {
    cmd.reset();
    baseURL.clear();
    channelSocket.clear();
    pid = 0;
    proxy = false;
    forward.reset();
    clearRoutesLocked();
  }
  base::Status ensureRunning();  // life held
  void stop();                   // life held
  void watch(std::shared_ptr<Proc> p);
};

base::Status Manager::State::ensureRunning() {
  std::string node, host, token;
  {
    std::lock_guard<std::mutex> l(mu);
    if (cmd && !baseURL.empty()) return base::Ok();
    node = nodePath;
    host = hostURL;
    token = hostToken;
  }
  if (node.empty()) {
    NodeInfo n = opts.node ? *opts.node : DetectNode();
    node = n.path;
    std::lock_guard<std::mutex> l(mu);
    nodePath = n.path;
    nodeVersion = n.version;
  }
  if (node.empty()) {
    return base::Fail(base::Error("未检测到 Node.js（需要 >= 20），请先安装 Node.js 或在环境变量 VELMORA_NODE 中指定路径",
                                  base::ErrorKind::kUnavailable, "node_not_found"));
  }
  std::error_code ec;
  fs::create_directories(opts.runtimeDir, ec);
  if (ec) return base::Fail(base::ErrnoError("mkdir", opts.runtimeDir, ec.value()));
  ::chmod(opts.runtimeDir.c_str(), 0755);
  const std::string script = (fs::path(opts.runtimeDir) / "dsh-bridge.mjs").string();
  VTRY(base::WriteFile(script, opts.script));
  ::chmod(script.c_str(), 0644);
  for (const auto& [rel, data] : opts.modules) {
    fs::path file = VTRY(base::SafeJoin(opts.runtimeDir, rel));
    fs::create_directories(file.parent_path(), ec);
    if (ec) return base::Fail(base::ErrnoError("mkdir", file.parent_path().string(), ec.value()));
    VTRY(base::WriteFile(file.string(), data));
    ::chmod(file.c_str(), 0644);
  }

  auto channel = VTRY(makeChannelDir(opts.runtimeDir));
  std::string newSecret = base::RandomHex(24);
  platform::ProcessOptions po;
  po.program = node;
  po.args = {script};
  po.dir = opts.workDir;
  po.env = {{"VELMORA_BRIDGE_SECRET", newSecret},
            {"VELMORA_HOST_URL", host},
            {"VELMORA_HOST_TOKEN", token},
            {"VELMORA_BRIDGE_CHANNEL", channel->socket}};
  po.stdin_mode = platform::Stdio::kPipe;
  po.stdout_mode = platform::Stdio::kPipe;
  po.stderr_mode = platform::Stdio::kPipe;
  // An IPC channel of our own parent's is never passed on: Node would take it as its own.
  po.env_unset = {"NODE_CHANNEL_FD", "NODE_CHANNEL_SERIALIZATION_MODE"};
  auto child = platform::Child::Spawn(po);
  if (!child) return base::Fail(base::Error::Prefix("启动 Node Sidecar 失败：", child.error()));

  auto p = std::make_shared<Proc>();
  p->child = std::move(*child);
  p->channel = std::move(channel);
  const int errFd = p->child.stderr_fd();
  const int outFd = p->child.stdout_fd();
  base::Go([p, errFd] { drain(errFd); }, "dsh-stderr");
  base::Go([p, outFd] { readHandshake(p, outFd); }, "dsh-stdout");
  // The exit watcher is the only task that reaps the process.
  auto self = shared_from_this();
  base::Go([self, p] { self->watch(p); }, "dsh-exit");

  auto kill = [&] {
    p->child.SignalGroup(SIGKILL);
    std::unique_lock<std::mutex> l(p->mu);
    p->cv.wait_for(l, std::chrono::seconds(2), [&] { return p->exited; });
  };
  std::string hs;
  {
    std::unique_lock<std::mutex> l(p->mu);
    bool got = p->cv.wait_for(l, opts.startTimeout, [&] { return p->handshake || p->readErr; });
    if (!got) {
      l.unlock();
      kill();
      return base::Fail(base::Error("Node Sidecar 启动超时", base::ErrorKind::kUnavailable, "sidecar_timeout"));
    }
    if (p->readErr) {
      std::string e = *p->readErr;
      l.unlock();
      kill();
      return base::Fail(base::Error("Node Sidecar 启动异常：" + e, base::ErrorKind::kUnavailable));
    }
    hs = *p->handshake;
  }
  Handshake rec;
  auto parsed = base::ParseJSON(hs);
  if (!parsed || !base::DecodeJSON(*parsed, rec) || rec.port <= 0 || rec.port > 65535) {
    kill();
    return base::Fail(base::Error("Node Sidecar 握手无效：" + hs, base::ErrorKind::kUnavailable));
  }
  std::lock_guard<std::mutex> l(mu);
  cmd = p;
  baseURL = "http://127.0.0.1:" + std::to_string(rec.port);
  secret = std::move(newSecret);
  proxy = true;
  // The channel is the socket we placed; a sidecar that reports none (or another) has no channel.
  channelSocket = rec.channel == p->channel->socket ? rec.channel : std::string();
  pid = p->child.pid();
  forward = std::make_shared<const Forward>(channelSocket, pid, baseURL, secret);
  // The process may have ended between its handshake and now: the watcher could not see it as
  // ours yet, so look once more.
  bool gone;
  {
    std::lock_guard<std::mutex> l(p->mu);
    gone = p->exited;
  }
  if (gone) {
    dropProcessLocked();
    return base::Fail(base::Error("Node Sidecar 启动异常：进程已退出", base::ErrorKind::kUnavailable));
  }
  return base::Ok();
}

void Manager::State::watch(std::shared_ptr<Proc> p) {
  p->child.Wait();
  {
    std::lock_guard<std::mutex> l(p->mu);
    p->exited = true;
  }
  p->cv.notify_all();
  std::lock_guard<std::mutex> l(mu);
  if (cmd != p) return;
  dropProcessLocked();
}

void Manager::State::stop() {
  std::shared_ptr<Proc> p;
  {
    std::lock_guard<std::mutex> l(mu);
    p = std::move(cmd);
    dropProcessLocked();
  }
  if (p) {
    p->child.CloseStdin();
    std::unique_lock<std::mutex> l(p->mu);
    if (!p->cv.wait_for(l, opts.stopWait, [&] { return p->exited; })) {
      p->child.SignalGroup(SIGKILL);
      p->cv.wait_for(l, std::chrono::seconds(2), [&] { return p->exited; });
    }
  }
}

Manager::Manager(ManagerOptions opts) : st_(std::make_shared<State>()) {
  st_->opts = std::move(opts);
  NodeInfo n = st_->opts.node ? *st_->opts.node : DetectNode();
  st_->nodePath = n.path;
  st_->nodeVersion = n.version;
}

Manager::~Manager() { Stop(); }

void Manager::SetHostEndpoint(std::string_view hostURL, std::string_view hostToken) {
  std::lock_guard<std::mutex> l(st_->mu);
  st_->hostURL = trimTrailingSlashes(hostURL);
  st_->hostToken = std::string(hostToken);
}

base::Status Manager::Sync(const base::Context& ctx, const std::vector<plugins::Community>& list) {
  std::vector<SyncPluginPayload> wanted = WantedPlugins(list);
  std::lock_guard<std::mutex> life(st_->life);
  if (wanted.empty()) {
    st_->stop();
    std::lock_guard<std::mutex> l(st_->mu);
    st_->lastErr.clear();
    return base::Ok();
  }
  if (auto s = st_->ensureRunning(); !s) {
    std::lock_guard<std::mutex> l(st_->mu);
    st_->lastErr = s.error().message();
    return s;
  }
  std::string base, secret;
  {
    std::lock_guard<std::mutex> l(st_->mu);
    base = st_->baseURL;
    secret = st_->secret;
  }
  Json items = Json::array();
  for (const auto& p : wanted) items.push_back(base::EncodeJSON(p));
  netutil::Request req;
  req.method = "POST";
  req.url = base + "/__bridge/sync";
  req.headers = {{"Content-Type", "application/json"}, {kBridgeSecretHeader, secret}};
  req.body = base::Marshal(Json{{"plugins", items}});
  auto [cctx, cancel] = base::WithTimeout(ctx, st_->opts.syncTimeout);
  {
    std::lock_guard<std::mutex> l(st_->mu);
    st_->cancelSync = cancel;
  }
  netutil::ClientOptions co;
  co.timeout = st_->opts.syncTimeout;
  netutil::Client client(co);
  auto resp = client.Do(cctx, std::move(req));
  {
    std::lock_guard<std::mutex> l(st_->mu);
    st_->cancelSync = nullptr;
  }
  cancel();
  if (!resp) {
    std::lock_guard<std::mutex> l(st_->mu);
    st_->lastErr = "同步 DSH Sidecar 失败：" + resp.error().message();
    return base::Fail(resp.error());
  }
  if (resp->status != 200) {
    std::string text(base::TrimSpace(std::string_view(resp->body).substr(0, 4096)));
    base::Error e("DSH Sidecar 返回 " + std::to_string(resp->status) + ": " + text, base::ErrorKind::kUnavailable);
    std::lock_guard<std::mutex> l(st_->mu);
    st_->lastErr = e.message();
    return base::Fail(e);
  }
  SyncAnswer ans;
  auto parsed = base::ParseJSON(resp->body);
  if (!parsed) return base::Fail(parsed.error());
  VTRY(base::DecodeJSON(*parsed, ans));
  std::lock_guard<std::mutex> l(st_->mu);
  auto routes = std::make_shared<Routes>();
  routes->exact.insert(ans.exactRoutes.begin(), ans.exactRoutes.end());
  routes->prefix = ans.prefixRoutes;
  st_->routes = std::move(routes);
  st_->pluginStates = ans.plugins;
  st_->lastErr.clear();
  return base::Ok();
}

Status Manager::CurrentStatus() const {
  std::lock_guard<std::mutex> l(st_->mu);
  Status s;
  s.nodePath = st_->nodePath;
  s.nodeVersion = st_->nodeVersion;
  s.running = st_->cmd && !st_->baseURL.empty();
  s.error = st_->lastErr;
  s.plugins = st_->pluginStates;
  s.exactRoutes.assign(st_->routes->exact.begin(), st_->routes->exact.end());
  s.prefixRoutes = st_->routes->prefix;
  return s;
}

bool Manager::MatchRoute(std::string_view path) const {
  if (IsProtectedHostPath(path)) return false;
  std::shared_ptr<const Routes> routes;
  {
    std::lock_guard<std::mutex> l(st_->mu);
    if (!st_->proxy) return false;
    routes = st_->routes;
  }
  if (routes->exact.find(path) != routes->exact.end()) return true;
  for (const auto& p : routes->prefix) {
    if (path == p) return true;
    if (path.size() > p.size() && path.substr(0, p.size()) == p && path[p.size()] == '/') return true;
  }
  return false;
}

std::optional<Upstream> Manager::Target() const {
  std::lock_guard<std::mutex> l(st_->mu);
  if (!st_->proxy) return std::nullopt;
  return Upstream{st_->baseURL, st_->secret, st_->channelSocket, st_->pid};
}

void Manager::ServeHTTP(http::ResponseWriter& w, http::Request& r) const {
  std::shared_ptr<const Forward> f;
  {
    std::lock_guard<std::mutex> l(st_->mu);
    f = st_->forward;
  }
  if (!f) {
    http::Error(w, R"({"error":"DSH sidecar not running"})", 503);
    return;
  }
  // The transport's notes about the connection are not the client's headers.
  for (const char* k : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"}) r.headers.Del(k);
  if (f->channel->Serve(w, r) == Channel::Result::kServed) return;
  f->proxy.ServeHTTP(w, r);
}

void Manager::Stop() {
  {
    std::lock_guard<std::mutex> l(st_->mu);
    if (st_->cancelSync) st_->cancelSync();
  }
  std::lock_guard<std::mutex> l(st_->life);
  st_->stop();
}

}  // namespace velmora::dshbridge
