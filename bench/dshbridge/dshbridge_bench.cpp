// A DSH plugin route over loopback keep-alive connections, on one connection and on 64 at once.
//
//   DshRoute/ours: GET of a DSH plugin route on the listening workbench (token check, route
//                  match, the forward to the sidecar over its channel, the plugin's fetch handler
//                  building its answer as a Response).
//   DshRoute/ref:  the same answer from a bare Node.js http handler (the fair peer; limit 2).
//   FetchStyleNode: a bare Node.js handler that also builds a Request and takes a Response, as
//                  the plugin API asks (no pair: shows what the Request/Response work costs).
//   SidecarDirect, WorkbenchRoute, ChannelHop, ProxyHop: the pieces of DshRoute/ours apart (no
//                  pair): the sidecar over HTTP alone, a route the workbench answers itself, the
//                  forward over the channel in process, and the same over HTTP.
//   SidecarStart: from an idle manager to a sidecar that has answered its handshake and its
//                 first sync.
//
// Repetitions interleaved; the median ratio of ours to the bare handler is printed with its
// spread, on one connection also the ratio of the CPU time the serving side spends per request
// (counter cpu_us: this process without the benchmark's client thread, plus the Node.js process
// behind it). A repetition lasts a second (two with 64 connections, so that opening them is a small
// part): shorter ones swing with the machine's other work.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>

#include "../common/ratio.h"
#include "../common/scratch.h"
#include "base/context.h"
#include "dshbridge/manager.h"
#include "dshbridge/script.h"
#include "netutil/http.h"
#include "platform/process.h"
#include "plugins/runtime.h"
#include "plugins/trust.h"
#include "server/h_dsh.h"
#include "http/reverse_proxy.h"
#include "server/server.h"
#include "settings/settings.h"

namespace fs = std::filesystem;
using namespace velmora;

namespace {

constexpr char kHost[] =
    "export function apply(ctx) { ctx.connection.fetch.register({ path: '/bench/ping', fetch: async () => "
    "Response.json({ pong: true }) }); }\n";
// Both bare peers print "READY <port>" and end with their input, as the sidecar does.
constexpr char kListen[] =
    ".listen(0, '127.0.0.1', function () { console.log('READY ' + this.address().port); });"
    "process.stdin.on('end', () => process.exit(0)); process.stdin.resume();";
constexpr char kBare[] =
    "require('http').createServer((q, s) => { const b = JSON.stringify({ pong: true }); "
    "s.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(b) }); s.end(b); })";
constexpr char kFetchStyle[] =
    "const handler = async () => Response.json({ pong: true });"
    "require('http').createServer(async (q, s) => {"
    "  const h = new Headers(); for (let i = 0; i < q.rawHeaders.length; i += 2) h.append(q.rawHeaders[i], q.rawHeaders[i + 1]);"
    "  const out = await handler(new Request('http://' + q.headers.host + q.url, { method: q.method, headers: h }));"
    "  const b = Buffer.from(await out.arrayBuffer()); const oh = {}; out.headers.forEach((v, k) => { oh[k] = v; });"
    "  oh['content-length'] = b.length; s.writeHead(out.status, oh); s.end(b); })";

bench::ScratchDir& scratch() {
  static bench::ScratchDir d("velmora-dsh-bench");
  return d;
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

plugins::Community benchPlugin() {
  plugins::Community c;
  c.id = "bench-dsh";
  c.kind = "dsh";
  c.enabled = true;
  c.confirmed = true;
  c.dir = (scratch().dir / "plugins/bench-dsh").string();
  plugins::DSHMeta m;
  m.hostEntry = "host.mjs";
  m.compat = "full";
  c.dsh = m;
  return c;
}

struct Workbench {
  std::unique_ptr<server::Server> srv;
  std::string base;
  int port = 0;
  bool ok = false;
  std::string why = "sidecar did not start (is node installed?)";
  Workbench() {
    fs::path root = scratch().dir;
    write(root / "plugins/bench-dsh/package.json",
          R"({"name":"bench-dsh","version":"1.0.0","exports":{".":"./host.mjs"},"dsh":{}})");
    write(root / "plugins/bench-dsh/host.mjs", kHost);
    // The user's yes to running this plugin's code, as the plugin list records it.
    if (auto t = plugins::RecordTrust((root / "plugins/bench-dsh").string()); !t) {
      why = t.error().message();
      return;
    }
    (void)settings::Update([](settings::Settings& s) -> base::Status {
      s.plugins["community:bench-dsh"] = true;
      return base::Ok();
    });
    srv = std::make_unique<server::Server>("bench");
    srv->Plugins = std::make_shared<plugins::Runtime>((root / "plugins").string());
    dshbridge::ManagerOptions o;
    o.runtimeDir = (root / "cache").string();
    o.script = std::string(dshbridge::SidecarScript());
    srv->DSH = std::make_shared<dshbridge::Manager>(o);
    auto addr = srv->Listen(base::Context::Background(), 0);
    if (!addr) return;
    base = *addr;
    port = std::atoi(base.substr(base.rfind(':') + 1).c_str());
    auto st = server::SyncDSH(*srv, base::Context::Background());
    if (!st) why = st.error().message();
    ok = st && srv->DSH->MatchRoute("/bench/ping");
  }
};

// One workbench for the whole run (never torn down: the process ends with it).
Workbench& workbench() {
  static Workbench* wb = new Workbench();
  return *wb;
}

// A bare Node.js server running the given script (which must print "READY <port>").
struct BareNode {
  platform::Child child;
  int port = 0;
  explicit BareNode(const std::string& script) {
    platform::ProcessOptions o;
    o.program = dshbridge::LookPath("node");
    o.args = {"-e", script};
    o.stdin_mode = platform::Stdio::kPipe;
    o.stdout_mode = platform::Stdio::kPipe;
    o.stderr_mode = platform::Stdio::kNull;
    auto c = platform::Child::Spawn(o);
    if (!c) return;
    child = std::move(*c);
    std::string out;
    char buf[256];
    while (out.find('\n') == std::string::npos) {
      ssize_t n = ::read(child.stdout_fd(), buf, sizeof buf);
      if (n <= 0) return;
      out.append(buf, size_t(n));
    }
    port = std::atoi(out.substr(6).c_str());
  }
};

BareNode& bare() {
  static BareNode* b = new BareNode(std::string(kBare) + kListen);
  return *b;
}
BareNode& fetchStyle() {
  static BareNode* b = new BareNode(std::string(kFetchStyle) + kListen);
  return *b;
}

int64_t cpuNanos(clockid_t clock) {
  timespec ts{};
  if (::clock_gettime(clock, &ts) != 0) return 0;
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// CPU time of the serving side: this process but the calling thread (the client), and the child.
struct ServingCPU {
  clockid_t child = CLOCK_PROCESS_CPUTIME_ID;
  bool ok = false;
  explicit ServingCPU(pid_t pid) { ok = pid > 0 && ::clock_getcpuclockid(pid, &child) == 0; }
  int64_t Now() const {
    return cpuNanos(CLOCK_PROCESS_CPUTIME_ID) - cpuNanos(CLOCK_THREAD_CPUTIME_ID) + cpuNanos(child);
  }
};

// GETs path over one kept connection per benchmark thread; with one thread it also reports the
// serving side's CPU time per request (child: the Node.js process that answers).
void get(benchmark::State& state, int port, const std::string& path, const httplib::Headers& headers, pid_t child) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_keep_alive(true);
  cli.set_tcp_nodelay(true);
  cli.set_read_timeout(60);
  ServingCPU cpu(child);
  const bool measure = state.threads() == 1 && cpu.ok;
  int64_t start = 0;
  bool first = true;
  for (auto _ : state) {
    if (first) {
      first = false;
      start = measure ? cpu.Now() : 0;
    }
    auto r = cli.Get(path, headers);
    if (!r || r->status != 200 || r->body != "{\"pong\":true}") {
      state.SkipWithError("request failed");
      return;
    }
    benchmark::DoNotOptimize(r->body.data());
  }
  if (measure && state.iterations() > 0) {
    state.counters["cpu_us"] = double(cpu.Now() - start) / 1000.0 / double(state.iterations());
  }
  state.SetItemsProcessed(state.iterations());
}

void DshRouteOurs(benchmark::State& state) {
  Workbench& wb = workbench();
  if (!wb.ok) return state.SkipWithError(wb.why.c_str());
  auto t = wb.srv->DSH->Target();
  get(state, wb.port, "/bench/ping", {{"X-Velmora-Token", wb.srv->Token}}, t ? t->pid : 0);
}

void DshRouteRef(benchmark::State& state) {
  if (!bare().port) return state.SkipWithError("node did not start");
  get(state, bare().port, "/bench/ping", {}, bare().child.pid());
}

void FetchStyleNode(benchmark::State& state) {
  if (!fetchStyle().port) return state.SkipWithError("node did not start");
  get(state, fetchStyle().port, "/bench/ping", {}, fetchStyle().child.pid());
}

// The sidecar alone (its secret, no workbench in front): shows how the time of DshRoute/ours splits.
void SidecarDirect(benchmark::State& state) {
  Workbench& wb = workbench();
  auto t = wb.ok ? wb.srv->DSH->Target() : std::nullopt;
  if (!t) return state.SkipWithError(wb.why.c_str());
  get(state, std::atoi(t->baseURL.substr(t->baseURL.rfind(':') + 1).c_str()), "/bench/ping",
      {{dshbridge::kBridgeSecretHeader, t->secret}}, t->pid);
}

// A route the workbench answers itself, on the same server: what the first of the two hops of
// DshRoute/ours costs without the sidecar behind it.
void WorkbenchRoute(benchmark::State& state) {
  Workbench& wb = workbench();
  if (!wb.ok) return state.SkipWithError(wb.why.c_str());
  httplib::Client cli("127.0.0.1", wb.port);
  cli.set_keep_alive(true);
  cli.set_tcp_nodelay(true);
  for (auto _ : state) {
    auto r = cli.Get("/api/plugins/dsh/status", {{"X-Velmora-Token", wb.srv->Token}});
    if (!r || r->status != 200) return state.SkipWithError("request failed");
  }
}

// The second hop alone: the proxy's call to the sidecar, in process, without the server in front.
void ProxyHop(benchmark::State& state) {
  Workbench& wb = workbench();
  auto t = wb.ok ? wb.srv->DSH->Target() : std::nullopt;
  if (!t) return state.SkipWithError(wb.why.c_str());
  std::string secret = t->secret;
  http::SingleHostReverseProxy proxy(
      t->baseURL, [secret](http::Headers& h) { h.Set(dshbridge::kBridgeSecretHeader, secret); });
  for (auto _ : state) {
    http::Request r;
    r.method = "GET";
    r.SetTarget("/bench/ping");
    r.headers.Add("Host", "127.0.0.1:1");
    http::RecordingWriter w;
    proxy.ServeHTTP(w, r);
    if (w.Code() != 200) return state.SkipWithError("request failed");
  }
}

// The second hop as the workbench makes it: the manager's forward over its channel, in process.
void ChannelHop(benchmark::State& state) {
  Workbench& wb = workbench();
  if (!wb.ok) return state.SkipWithError(wb.why.c_str());
  for (auto _ : state) {
    http::Request r;
    r.method = "GET";
    r.SetTarget("/bench/ping");
    r.headers.Add("Host", "127.0.0.1:1");
    http::RecordingWriter w;
    wb.srv->DSH->ServeHTTP(w, r);
    if (w.Code() != 200) return state.SkipWithError("request failed");
  }
}
BENCHMARK(ChannelHop)->Name("ChannelHop/sidecar")->UseRealTime();

// The workbench's whole handler in process (host and token checks, the route match, the
// forward), without the transport in front.
void HandlerInProcess(benchmark::State& state) {
  Workbench& wb = workbench();
  if (!wb.ok) return state.SkipWithError(wb.why.c_str());
  auto handler = wb.srv->Handler();
  for (auto _ : state) {
    http::Request r;
    r.method = "GET";
    r.SetTarget("/bench/ping");
    r.headers.Add("Host", "127.0.0.1:" + std::to_string(wb.port));
    r.headers.Add("X-Velmora-Token", wb.srv->Token);
    http::RecordingWriter w;
    handler(w, r);
    if (w.Code() != 200) return state.SkipWithError("request failed");
  }
}
BENCHMARK(HandlerInProcess)->Name("HandlerInProcess/dsh_route")->UseRealTime();

// The workbench's question whether a DSH plugin or one of its own routes serves a path, asked
// of its whole route table for each request to a plugin route.
void DshClaim(benchmark::State& state) {
  Workbench& wb = workbench();
  if (!wb.ok) return state.SkipWithError(wb.why.c_str());
  http::Request r;
  r.method = "GET";
  r.SetTarget("/bench/ping");
  for (auto _ : state) {
    if (!server::dshClaims(*wb.srv, r)) return state.SkipWithError("not claimed");
  }
}
BENCHMARK(DshClaim)->Name("DshClaim/route_table");

void SidecarStart(benchmark::State& state) {
  dshbridge::ManagerOptions o;
  o.runtimeDir = (scratch().dir / "cache-start").string();
  o.script = std::string(dshbridge::SidecarScript());
  dshbridge::Manager m(o);
  const std::vector<plugins::Community> list{benchPlugin()};
  for (auto _ : state) {
    if (!m.Sync(base::Context::Background(), list)) return state.SkipWithError("sidecar did not start");
    state.PauseTiming();
    m.Stop();
    state.ResumeTiming();
  }
}

}  // namespace

BENCHMARK(DshRouteOurs)->Name("DshRoute/ours")->UseRealTime()->Threads(1)->MinTime(1.0);
BENCHMARK(DshRouteRef)->Name("DshRoute/ref")->UseRealTime()->Threads(1)->MinTime(1.0);
BENCHMARK(DshRouteOurs)->Name("DshRoute/ours")->UseRealTime()->Threads(64)->MinTime(2.0);
BENCHMARK(DshRouteRef)->Name("DshRoute/ref")->UseRealTime()->Threads(64)->MinTime(2.0);
BENCHMARK(FetchStyleNode)->Name("FetchStyleNode/bare")->UseRealTime()->Threads(1);
BENCHMARK(FetchStyleNode)->Name("FetchStyleNode/bare")->UseRealTime()->Threads(64)->MinTime(2.0);
BENCHMARK(SidecarDirect)->Name("SidecarDirect/route")->UseRealTime()->Threads(1);
BENCHMARK(SidecarDirect)->Name("SidecarDirect/route")->UseRealTime()->Threads(64)->MinTime(2.0);
BENCHMARK(WorkbenchRoute)->Name("WorkbenchRoute/dsh_status")->UseRealTime();
BENCHMARK(ProxyHop)->Name("ProxyHop/sidecar")->UseRealTime();
BENCHMARK(SidecarStart)->Name("SidecarStart/start_to_first_sync")->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The time ratios, and the CPU ratio of the pairs that report cpu_us.
class CPURatioReporter : public bench::RatioReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto c = r.counters.find("cpu_us");
      if (r.run_type == Run::RT_Iteration && !r.error_occurred && c != r.counters.end()) {
        std::string n = r.benchmark_name();
        if (auto pos = n.find("/repeats:"); pos != std::string::npos) {
          auto end = n.find('/', pos + 1);
          n.erase(pos, end == std::string::npos ? std::string::npos : end - pos);
        }
        cpu_[n].push_back(c->second.value);
      }
    }
    RatioReporter::ReportRuns(runs);
  }
  void PrintCPURatios(double limit) const {
    for (const auto& [name, ours] : cpu_) {
      auto pos = name.find("/ours");
      if (pos == std::string::npos) continue;
      auto ref = cpu_.find(name.substr(0, pos) + "/ref" + name.substr(pos + 5));
      if (ref == cpu_.end()) continue;
      bench::RatioFigure f = bench::PairRatio(ours, ref->second);
      if (f.n == 0) continue;
      std::printf("cpu ratio %-46s %.3f [%.3f..%.3f, n=%zu] (limit %.2f) %s   ours %.1f us, ref %.1f us per request\n",
                  name.c_str(), f.median, f.min, f.max, f.n, limit, f.median <= limit ? "ok" : "OVER", f.oursMedian,
                  f.refMedian);
    }
  }

 private:
  std::map<std::string, std::vector<double>> cpu_;
};

int main(int argc, char** argv) {
  // The workbench's data root for this run: a scratch folder, never the user's.
  fs::create_directories(scratch().dir / "data");
  ::setenv("VELMORA_HOME", (scratch().dir / "data").c_str(), 1);
  ::setenv("VELMORA_SECRETS", "memory", 1);
  CPURatioReporter rep;
  bench::RunBenchmarks(argc, argv, rep);
  // One connection: the route's own target; many: what the transport shares among them.
  rep.PrintRatios(1.5, "DshRoute/ours/min_time:1.000");
  rep.PrintRatios(2.0, "DshRoute/ours/min_time:2.000");
  rep.PrintCPURatios(2.5);
  return 0;
}
