// The transport under load, each server in a process of its own (this program run again), beside
// a bare cpp-httplib server doing the same work:
//
//   Trivial512/ours, /ref   a trivial route (POST /api/window/main) on 512 keep-alive connections
//                           at once, driven by wrk for two seconds; the time is the wall time per
//                           answered request (rps, and the server process's CPU time per
//                           request, as counters).
//   BigPut3/ours, /ref      three PUT /api/docs/note/… of 60 MiB each at once (a long chat
//                           session: messages with pasted pictures as data URLs); the time is
//                           until all three are answered. ref stores each body in a docs table of
//                           the same shape with the same upsert and answers the record. Counters:
//                           the slowest request, and the server process's peak resident memory
//                           during the round against the three bodies (limit 3).
//   OwnerLookup/sockdiag, /procnet
//                           the owner lookup of a loopback client by each way, with 256 other
//                           loopback connections open.
//   NewConnection/checked, /unchecked
//                           one GET on a connection of its own against the transport in this
//                           process, with and without the owner check.
//
// Repetitions interleaved; the median ratio of ours to the bare server is printed with its spread
// (limits: 1.1 for the trivial route, 2 for the PUTs).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/ratio.h"
#include "../common/scratch.h"
#include "base/json.h"
#include "http/http.h"
#include "platform/tcp_owner.h"
#include "server/server.h"
#include "store/store.h"

namespace {

using namespace velmora;
namespace fs = std::filesystem;

constexpr int kConnections = 512;
constexpr size_t kBigBody = size_t{60} << 20;
constexpr int kBigPuts = 3;

// ---- the servers, each in its own process ----

// Blocks until the parent closes our standard input (or goes away).
void waitForParent() {
  char c;
  while (::read(0, &c, 1) > 0) {
  }
}

int serveOurs(const fs::path& dir) {
  setenv("VELMORA_HOME", dir.c_str(), 1);
  setenv("VELMORA_SECRETS", "memory", 1);
  auto db = store::DB::Open((dir / "ours.db").string());
  if (!db) return 1;
  auto srv = std::make_unique<server::Server>("vbench");
  srv->DB = *db;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto addr = srv->Listen(ctx, 0);
  if (!addr) return 1;
  std::printf("%s %s\n", addr->substr(addr->rfind(':') + 1).c_str(), srv->Token.c_str());
  std::fflush(stdout);
  waitForParent();
  cancel();
  srv->WaitShutdown();
  return 0;
}

// The bare peer's table: the docs table's columns and key, and the store's upsert.
constexpr const char* kPeerSchema =
    "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
    "CREATE TABLE docs (kind TEXT NOT NULL, id TEXT NOT NULL, name TEXT NOT NULL DEFAULT '',"
    " data TEXT NOT NULL DEFAULT '{}', created_at TEXT NOT NULL, updated_at TEXT NOT NULL,"
    " remote_id TEXT NOT NULL DEFAULT '', remote_rev INTEGER NOT NULL DEFAULT 0,"
    " dirty INTEGER NOT NULL DEFAULT 0, deleted INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (kind, id));";
constexpr const char* kPeerUpsert =
    "INSERT INTO docs (kind, id, name, data, created_at, updated_at, remote_id, remote_rev, dirty, deleted)"
    " VALUES (?,?,?,?,?,?,?,?,?,?) ON CONFLICT(kind, id) DO UPDATE SET name = excluded.name,"
    " data = excluded.data, updated_at = excluded.updated_at, remote_id = excluded.remote_id,"
    " remote_rev = excluded.remote_rev, dirty = excluded.dirty, deleted = excluded.deleted";

int serveBare(const fs::path& dir) {
  sqlite3* db = nullptr;
  if (sqlite3_open((dir / "bare.db").c_str(), &db) != SQLITE_OK) return 1;
  if (sqlite3_exec(db, kPeerSchema, nullptr, nullptr, nullptr) != SQLITE_OK) return 1;
  std::mutex mu;  // one writer, as the store has
  httplib::Server srv;
  srv.set_keep_alive_max_count(1000000);
  srv.set_tcp_nodelay(true);
  // More threads than client connections, as our server grows its workers.
  srv.new_task_queue = [] { return new httplib::ThreadPool(kConnections + 64); };
  srv.Post("/api/window/main", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content("{\"ok\":true}\n", "application/json; charset=utf-8");
  });
  srv.Put(R"(/api/docs/note/([a-z0-9]+))", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1];
    const char* now = "2026-12-27T00:00:00Z";
    std::lock_guard<std::mutex> l(mu);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, kPeerUpsert, -1, &st, nullptr);
    sqlite3_bind_text(st, 1, "note", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 2, id.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 3, "", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 4, req.body.data(), static_cast<int>(req.body.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 5, now, -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 6, now, -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 7, "", -1, SQLITE_STATIC);
    sqlite3_bind_int64(st, 8, 0);
    sqlite3_bind_int64(st, 9, 1);
    sqlite3_bind_int64(st, 10, 0);
    int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) {
      res.status = 500;
      return;
    }
    // The stored record, its data spliced in.
    std::string out = "{\"kind\":\"note\",\"id\":\"" + id + "\",\"name\":\"\",\"data\":";
    out.reserve(out.size() + req.body.size() + 200);
    out.append(req.body);
    out.append(",\"createdAt\":\"").append(now).append("\",\"updatedAt\":\"").append(now);
    out.append("\",\"remoteId\":\"\",\"remoteRev\":0,\"dirty\":true,\"deleted\":false}\n");
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::move(out), "application/json; charset=utf-8");
  });
  int port = srv.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 1;
  std::thread t([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::printf("%d -\n", port);
  std::fflush(stdout);
  waitForParent();
  srv.stop();
  t.join();
  sqlite3_close(db);
  return 0;
}

struct Child {
  pid_t pid = 0;
  int port = 0;
  std::string token;
  int in = -1;  // closing it ends the child
};

Child startChild(const char* mode, const fs::path& dir) {
  Child c;
  int out[2], in[2];
  // Close-on-exec: the other server (and wrk) must not hold this one's ends open.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) std::abort();
  c.pid = fork();
  if (c.pid == 0) {
    dup2(out[1], 1);
    dup2(in[0], 0);
    close(out[0]);
    close(out[1]);
    close(in[0]);
    close(in[1]);
    execl("/proc/self/exe", "transport_bench", mode, dir.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  close(in[0]);
  c.in = in[1];
  std::string line;
  char ch;
  while (::read(out[0], &ch, 1) == 1 && ch != '\n') line.push_back(ch);
  close(out[0]);
  char token[256] = {};
  if (std::sscanf(line.c_str(), "%d %255s", &c.port, token) != 2 || c.port <= 0) {
    std::fprintf(stderr, "%s server did not start\n", mode);
    std::abort();
  }
  c.token = token;
  return c;
}

struct Servers {
  bench::ScratchDir dir{"velmora-transport-bench"};
  Child ours, bare;
  Servers() {
    fs::create_directories(dir.dir / "ours");
    fs::create_directories(dir.dir / "bare");
    ours = startChild("--serve-ours", dir.dir / "ours");
    bare = startChild("--serve-bare", dir.dir / "bare");
  }
  ~Servers() {
    for (Child* c : {&ours, &bare}) {
      close(c->in);
      waitpid(c->pid, nullptr, 0);
    }
  }
};

Servers& servers() {
  static Servers s;
  return s;
}

// ---- measures ----

// The kernel's peak resident size of a process, which clearPeak sets back to its present size.
long peakKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}
void clearPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// CPU seconds a process has used (user and system).
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t at = stat.rfind(')');
  if (at == std::string::npos) return 0;
  std::istringstream rest(stat.substr(at + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());  // utime, stime
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// One wrk run: requests answered and the seconds it took.
struct WrkRun {
  double requests = 0, seconds = 0, errors = 0;
};

WrkRun runWrk(int port, const std::string& token) {
  const fs::path script = servers().dir.dir / "trivial.lua";
  {
    std::ofstream s(script);
    // A body with its length: a POST without one would have the bare server read to the end.
    s << "wrk.method = \"POST\"\n"
      << "wrk.body = \"{}\"\n"
      << "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
      << "wrk.headers[\"X-Velmora-Token\"] = \"" << token << "\"\n"
      << "local bad = 0\n"
      << "function response(status) if status ~= 200 then bad = bad + 1 end end\n"
      << "function done(s) io.write(string.format(\"figures %d %d %d\\n\", s.requests, s.duration,"
      << " s.errors.connect + s.errors.read + s.errors.write + s.errors.timeout + s.errors.status)) end\n";
  }
  std::string cmd = "wrk -t 4 -c " + std::to_string(kConnections) + " -d 2s -s " + script.string() +
                    " http://127.0.0.1:" + std::to_string(port) + "/api/window/main 2>&1";
  WrkRun r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    long long n = 0, us = 0, errs = 0;
    if (std::sscanf(line, "figures %lld %lld %lld", &n, &us, &errs) == 3) {
      r.requests = static_cast<double>(n);
      r.seconds = static_cast<double>(us) / 1e6;
      r.errors = static_cast<double>(errs);
    }
  }
  pclose(p);
  return r;
}

void trivial512(benchmark::State& state, bool ours) {
  const Child& c = ours ? servers().ours : servers().bare;
  WrkRun last;
  double cpu = 0;
  for (auto _ : state) {
    double cpu0 = cpuSeconds(c.pid);
    last = runWrk(c.port, c.token);
    cpu = cpuSeconds(c.pid) - cpu0;
    if (last.requests <= 0) {
      state.SkipWithError("wrk gave no figures");
      return;
    }
    state.SetIterationTime(last.seconds / last.requests);
  }
  state.counters["rps"] = last.requests / last.seconds;
  state.counters["server_cpu_us"] = last.requests > 0 ? cpu * 1e6 / last.requests : 0;
  state.counters["errors"] = last.errors;
}

// A long chat session as the page stores it: text turns, every tenth with a pasted picture.
const std::string& bigBody() {
  static const std::string body = [] {
    std::string picture = "data:image/png;base64,";
    const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    while (picture.size() < (size_t{190} << 10)) picture.push_back(b64[(picture.size() * 7919) % 64]);
    const std::string turn =
        "请把这张草图改成手绘水彩风格，线条保留铅笔的质感，背景换成傍晚的街道，人物的表情再柔和一些。";
    base::Json messages = base::Json::array();
    size_t size = 64;
    for (int i = 0; size < kBigBody - 4096; ++i) {
      base::Json m{{"id", "m" + std::to_string(i)},
                   {"role", i % 2 ? "assistant" : "user"},
                   {"content", turn + " (" + std::to_string(i) + ")"},
                   {"createdAt", 1766800000000 + i * 1000}};
      if (i % 10 == 0) m["images"] = base::Json::array({picture});
      size += m.dump().size() + 1;
      messages.push_back(std::move(m));
    }
    std::string text = base::Json{{"name", "长对话"}, {"data", {{"messages", std::move(messages)}}}}.dump();
    return text;
  }();
  return body;
}

void bigPut3(benchmark::State& state, bool ours) {
  const Child& c = ours ? servers().ours : servers().bare;
  const std::string& body = bigBody();
  double slowest = 0, peakMiB = 0;
  std::atomic<int> failed{0};
  for (auto _ : state) {
    clearPeak(c.pid);
    std::vector<double> took(kBigPuts);
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (int i = 0; i < kBigPuts; ++i) {
      clients.emplace_back([&, i] {
        httplib::Client cli("127.0.0.1", c.port);
        cli.set_read_timeout(600);
        cli.set_write_timeout(600);
        auto s0 = std::chrono::steady_clock::now();
        auto r = cli.Put("/api/docs/note/big" + std::to_string(i), {{"X-Velmora-Token", c.token}}, body,
                         "application/json");
        took[static_cast<size_t>(i)] = std::chrono::duration<double>(std::chrono::steady_clock::now() - s0).count();
        if (!r || r->status != 200 || r->body.size() < body.size()) failed.fetch_add(1);
      });
    }
    for (auto& t : clients) t.join();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    slowest = *std::max_element(took.begin(), took.end());
    peakMiB = static_cast<double>(peakKiB(c.pid)) / 1024.0;
    if (failed.load()) {
      state.SkipWithError("a PUT failed");
      return;
    }
  }
  state.counters["slowest_s"] = slowest;
  state.counters["body_MiB"] = static_cast<double>(body.size()) / (1 << 20);
  state.counters["peak_rss_MiB"] = peakMiB;
  state.counters["peak_per_bodies"] = peakMiB / (kBigPuts * static_cast<double>(body.size()) / (1 << 20));
}

// ---- the owner check on a new connection ----

// A loopback connection to a listener of this process: the accepted end.
struct LoopbackPair {
  int listener = -1, client = -1, accepted = -1;
  LoopbackPair() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 4);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
    accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  }
  ~LoopbackPair() {
    for (int fd : {listener, client, accepted})
      if (fd >= 0) ::close(fd);
  }
};

// The lookup alone, by each way, with kConnections other loopback connections open (what a
// listing of /proc/net/tcp has to go through).
void ownerLookup(benchmark::State& s, platform::TcpOwnerSource source) {
  std::vector<std::unique_ptr<LoopbackPair>> others;
  for (int i = 0; i < kConnections / 2; ++i) others.push_back(std::make_unique<LoopbackPair>());
  LoopbackPair p;
  for (auto _ : s) {
    auto uid = platform::TcpPeerOwner(p.accepted, source);
    if (!uid) s.SkipWithError("no owner found");
    benchmark::DoNotOptimize(uid);
  }
}
void BM_OwnerLookup_diag(benchmark::State& s) { ownerLookup(s, platform::TcpOwnerSource::kSockDiag); }
void BM_OwnerLookup_proc(benchmark::State& s) { ownerLookup(s, platform::TcpOwnerSource::kProcNet); }

// A request on a connection of its own (connect, GET, answer, close) against the transport in
// this process, with and without the owner check: the check's cost on a new connection.
void newConnection(benchmark::State& s, bool ownerOnly) {
  http::Server::Options opt;
  opt.owner_only = ownerOnly;
  http::Server srv([](http::ResponseWriter& w, http::Request&) { w.Write("ok"); }, opt);
  const int port = srv.Bind("127.0.0.1", 0);
  std::thread serving([&] { srv.Serve(); });
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  static constexpr char kReq[] = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  for (auto _ : s) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::send(fd, kReq, sizeof kReq - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kReq - 1)) {
      s.SkipWithError("connect failed");
      ::close(fd);
      break;
    }
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
    ::close(fd);
    if (got.rfind("HTTP/1.1 200", 0) != 0) {
      s.SkipWithError("no answer");
      break;
    }
  }
  srv.Shutdown(std::chrono::seconds(1));
  serving.join();
}
void BM_NewConnection_checked(benchmark::State& s) { newConnection(s, true); }
void BM_NewConnection_unchecked(benchmark::State& s) { newConnection(s, false); }

void BM_Trivial512_ours(benchmark::State& s) { trivial512(s, true); }
void BM_Trivial512_ref(benchmark::State& s) { trivial512(s, false); }
void BM_BigPut3_ours(benchmark::State& s) { bigPut3(s, true); }
void BM_BigPut3_ref(benchmark::State& s) { bigPut3(s, false); }

BENCHMARK(BM_Trivial512_ours)->Name("Trivial512/ours")->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Trivial512_ref)->Name("Trivial512/ref")->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BigPut3_ours)->Name("BigPut3/ours")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BigPut3_ref)->Name("BigPut3/ref")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OwnerLookup_diag)->Name("OwnerLookup/sockdiag")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OwnerLookup_proc)->Name("OwnerLookup/procnet")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NewConnection_checked)->Name("NewConnection/checked")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NewConnection_unchecked)->Name("NewConnection/unchecked")->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--serve-ours") return serveOurs(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "--serve-bare") return serveBare(argv[2]);
  signal(SIGPIPE, SIG_IGN);
  servers();
  bigBody();
  velmora::bench::RatioReporter rep;
  velmora::bench::RunBenchmarks(argc, argv, rep);
  rep.PrintRatios(1.1, "Trivial512/");
  rep.PrintRatios(2.0, "BigPut3/");
  return 0;
}
