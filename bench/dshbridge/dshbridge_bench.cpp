// DshRoute/ours: GET of a DSH plugin route on the listening workbench (token check, proxy,
// sidecar, the plugin's fetch handler). DshRoute/ref: the same answer from a bare Node.js
// server. The ratio's limit is 2. SidecarStart: from an idle manager to a sidecar that has
// answered its handshake and its first sync.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <unistd.h>

#include "../common/ratio.h"
#include "../common/scratch.h"
#include "base/context.h"
#include "dshbridge/manager.h"
#include "dshbridge/script.h"
#include "netutil/http.h"
#include "platform/process.h"
#include "plugins/runtime.h"
#include "server/h_dsh.h"
#include "server/http/reverse_proxy.h"
#include "server/server.h"
#include "settings/settings.h"

namespace fs = std::filesystem;
using namespace velmora;

namespace {

constexpr char kHost[] =
    "export function apply(ctx) { ctx.connection.fetch.register({ path: '/bench/ping', fetch: async () => "
    "Response.json({ pong: true }) }); }\n";
constexpr char kBare[] =
    "require('http').createServer((q, s) => { const b = JSON.stringify({ pong: true }); "
    "s.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(b) }); s.end(b); })"
    ".listen(0, '127.0.0.1', function () { console.log('READY ' + this.address().port); });"
    "process.stdin.on('end', () => process.exit(0)); process.stdin.resume();";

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
  bool ok = false;
  std::string why = "sidecar did not start (is node installed?)";
  Workbench() {
    fs::path root = scratch().dir;
    write(root / "plugins/bench-dsh/package.json",
          R"({"name":"bench-dsh","version":"1.0.0","exports":{".":"./host.mjs"},"dsh":{}})");
    write(root / "plugins/bench-dsh/host.mjs", kHost);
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

struct Bare {
  platform::Child child;
  std::string base;
  Bare() {
    platform::ProcessOptions o;
    o.program = dshbridge::LookPath("node");
    o.args = {"-e", kBare};
    o.stdin_mode = platform::Stdio::kPipe;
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
    base = "http://127.0.0.1:" + out.substr(6, out.find('\n') - 6);
  }
};

void get(benchmark::State& state, const std::string& url, const netutil::Headers& headers) {
  netutil::Client client;
  for (auto _ : state) {
    netutil::Request req;
    req.url = url;
    req.headers = headers;
    auto resp = client.Do(base::Context::Background(), req);
    if (!resp || resp->status != 200) {
      state.SkipWithError("request failed");
      return;
    }
    benchmark::DoNotOptimize(resp->body);
  }
}

void DshRouteOurs(benchmark::State& state) {
  Workbench& wb = workbench();
  if (!wb.ok) return state.SkipWithError(wb.why.c_str());
  get(state, wb.base + "/bench/ping", {{"X-Velmora-Token", wb.srv->Token}});
}

// The sidecar alone (its secret, no proxy): shows how the time of DshRoute/ours splits.
void SidecarDirect(benchmark::State& state) {
  Workbench& wb = workbench();
  auto t = wb.srv->DSH->Target();
  if (!wb.ok || !t) return state.SkipWithError(wb.why.c_str());
  get(state, t->baseURL + "/bench/ping", {{dshbridge::kBridgeSecretHeader, t->secret}});
}
BENCHMARK(SidecarDirect)->Name("SidecarDirect/route")->UseRealTime();

// A route the workbench answers itself, on the same server: what the first of the two hops of
// DshRoute/ours costs without the sidecar behind it.
void WorkbenchRoute(benchmark::State& state) {
  Workbench& wb = workbench();
  if (!wb.ok) return state.SkipWithError(wb.why.c_str());
  get(state, wb.base + "/api/plugins/dsh/status", {{"X-Velmora-Token", wb.srv->Token}});
}
BENCHMARK(WorkbenchRoute)->Name("WorkbenchRoute/dsh_status")->UseRealTime();
// The second hop alone: the proxy's call to the sidecar, in process, without the server in front.
void ProxyHop(benchmark::State& state) {
  Workbench& wb = workbench();
  auto t = wb.srv->DSH->Target();
  if (!wb.ok || !t) return state.SkipWithError(wb.why.c_str());
  std::string secret = t->secret;
  server::http::SingleHostReverseProxy proxy(
      t->baseURL, [secret](server::http::Headers& h) { h.Set(dshbridge::kBridgeSecretHeader, secret); });
  for (auto _ : state) {
    server::http::Request r;
    r.method = "GET";
    r.SetTarget("/bench/ping");
    r.headers.Add("Host", "127.0.0.1:1");
    server::http::RecordingWriter w;
    proxy.ServeHTTP(w, r);
    if (w.Code() != 200) return state.SkipWithError("request failed");
  }
}
BENCHMARK(ProxyHop)->Name("ProxyHop/sidecar")->UseRealTime();

void DshRouteRef(benchmark::State& state) {
  static Bare bare;
  if (bare.base.empty()) return state.SkipWithError("node did not start");
  get(state, bare.base + "/bench/ping", {});
}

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

BENCHMARK(DshRouteOurs)->Name("DshRoute/ours")->UseRealTime();
BENCHMARK(DshRouteRef)->Name("DshRoute/ref")->UseRealTime();
BENCHMARK(SidecarStart)->Name("SidecarStart/start_to_first_sync")->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char** argv) {
  // The workbench's data root for this run: a scratch folder, never the user's.
  fs::create_directories(scratch().dir / "data");
  ::setenv("VELMORA_HOME", (scratch().dir / "data").c_str(), 1);
  ::setenv("VELMORA_SECRETS", "memory", 1);
  return bench::RunWithRatios(argc, argv, 2.0);
}
