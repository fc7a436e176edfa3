// A DSH plugin route over loopback keep-alive connections, on one connection and on 64 at once,
// driven by wrk (a client process of its own) for two seconds per repetition:
//
//   DshRoute/ours: GET of a DSH plugin route on the listening workbench (token check, route
//                  match, the forward to the sidecar over its channel, the plugin's fetch handler
//                  building its answer as a Response).
//   DshRoute/ref:  the same answer from a bare Node.js http handler (the fair peer; limits 1.6
//                  on one connection, 1.2 on 64).
//   FetchStyleNode: a bare Node.js handler that also builds a Request and takes a Response, as
//                  the plugin API asks (no pair: shows what the Request/Response work costs).
//   SidecarDirect: the sidecar's own HTTP port with its secret, no workbench in front (no pair).
//   WorkbenchRoute, ChannelHop, ProxyHop, HandlerInProcess, DshClaim: the pieces of
//                  DshRoute/ours apart, in process (no pair): a route the workbench answers
//                  itself, the forward over the channel, the same over HTTP, the whole handler
//                  without the transport, the route question.
//   SidecarStart: from an idle manager to a sidecar that has answered its handshake and its
//                 first sync.
//
// The time of a wrk row is per request of one connection (the run's time times its connections,
// over its requests). Repetitions interleaved; the median ratio of ours to the bare handler is
// printed with its spread.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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

// One wrk run: requests answered with 200, others, and the seconds it took.
struct WrkRun {
  double requests = 0, seconds = 0, errors = 0;
};

// Drives GET path on port with wrk (a process of its own) over `connections` kept connections for
// two seconds; headers go with every request.
WrkRun runWrk(int port, const std::string& path, const std::vector<std::pair<std::string, std::string>>& headers,
              int connections) {
  const fs::path script = scratch().dir / ("wrk-" + std::to_string(port) + ".lua");
  {
    std::ofstream s(script);
    for (const auto& [k, v] : headers) s << "wrk.headers[\"" << k << "\"] = \"" << v << "\"\n";
    s << "local bad = 0\n"
      << "function response(status, headers, body) if status ~= 200 or body ~= '{\"pong\":true}' then bad = bad + 1 end end\n"
      << "function done(s) io.write(string.format(\"figures %d %d %d\\n\", s.requests, s.duration,"
      << " s.errors.connect + s.errors.read + s.errors.write + s.errors.timeout + s.errors.status + bad)) end\n";
  }
  const int threads = connections < 4 ? connections : 4;
  std::string cmd = "wrk -t " + std::to_string(threads) + " -c " + std::to_string(connections) + " -d 2s -s " +
                    script.string() + " http://127.0.0.1:" + std::to_string(port) + path + " 2>&1";
  WrkRun r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    long long n = 0, us = 0, errs = 0;
    if (std::sscanf(line, "figures %lld %lld %lld", &n, &us, &errs) == 3) {
      r.requests = double(n);
      r.seconds = double(us) / 1e6;
      r.errors = double(errs);
    }
  }
  ::pclose(p);
  return r;
}

// The time per answered request of one connection (wall time times connections over requests,
// so that 1 and 64 connections read alike), with the requests per second as a counter.
void load(benchmark::State& state, int port, const std::string& path,
          const std::vector<std::pair<std::string, std::string>>& headers) {
  const int connections = int(state.range(0));
  WrkRun last;
  for (auto _ : state) {
    last = runWrk(port, path, headers, connections);
    if (last.requests <= 0 || last.errors > 0) {
      state.SkipWithError(last.requests <= 0 ? "wrk gave no figures (is wrk installed?)" : "requests failed");
      return;
    }
    state.SetIterationTime(last.seconds * connections / last.requests);
  }
  state.counters["rps"] = last.requests / last.seconds;
}

void DshRouteOurs(benchmark::State& state) {
  Workbench& wb = workbench();
  if (!wb.ok) return state.SkipWithError(wb.why.c_str());
  load(state, wb.port, "/bench/ping", {{"X-Velmora-Token", wb.srv->Token}});
}

void DshRouteRef(benchmark::State& state) {
  if (!bare().port) return state.SkipWithError("node did not start");
  load(state, bare().port, "/bench/ping", {});
}

void FetchStyleNode(benchmark::State& state) {
  if (!fetchStyle().port) return state.SkipWithError("node did not start");
  load(state, fetchStyle().port, "/bench/ping", {});
}

// The sidecar alone (its secret, no workbench in front): shows how the time of DshRoute/ours splits.
void SidecarDirect(benchmark::State& state) {
  Workbench& wb = workbench();
  auto t = wb.ok ? wb.srv->DSH->Target() : std::nullopt;
  if (!t) return state.SkipWithError(wb.why.c_str());
  load(state, std::atoi(t->baseURL.substr(t->baseURL.rfind(':') + 1).c_str()), "/bench/ping",
       {{dshbridge::kBridgeSecretHeader, t->secret}});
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

// One wrk run per iteration; the time is per request of one connection.
#define WRK_ROW(fn, name, conns) \
  BENCHMARK(fn)->Name(name)->Arg(conns)->ArgName("conns")->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond)
WRK_ROW(DshRouteOurs, "DshRoute/ours", 1);
WRK_ROW(DshRouteRef, "DshRoute/ref", 1);
WRK_ROW(DshRouteOurs, "DshRoute/ours", 64);
WRK_ROW(DshRouteRef, "DshRoute/ref", 64);
WRK_ROW(FetchStyleNode, "FetchStyleNode/bare", 1);
WRK_ROW(FetchStyleNode, "FetchStyleNode/bare", 64);
WRK_ROW(SidecarDirect, "SidecarDirect/route", 1);
WRK_ROW(SidecarDirect, "SidecarDirect/route", 64);
BENCHMARK(WorkbenchRoute)->Name("WorkbenchRoute/dsh_status")->UseRealTime();
BENCHMARK(ProxyHop)->Name("ProxyHop/sidecar")->UseRealTime();
BENCHMARK(SidecarStart)->Name("SidecarStart/start_to_first_sync")->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char** argv) {
  // The workbench's data root for this run: a scratch folder, never the user's.
  fs::create_directories(scratch().dir / "data");
  ::setenv("VELMORA_HOME", (scratch().dir / "data").c_str(), 1);
  ::setenv("VELMORA_SECRETS", "memory", 1);
  bench::RatioReporter rep;
  bench::RunBenchmarks(argc, argv, rep);
  // One connection: the time of the route's extra hop; many: what the sidecar's one thread
  // spends per request besides the plugin's handler.
  rep.PrintRatios(1.6, "DshRoute/ours/conns:1/");
  rep.PrintRatios(1.2, "DshRoute/ours/conns:64/");
  return 0;
}
