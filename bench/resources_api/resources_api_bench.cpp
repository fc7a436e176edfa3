// GET /api/resources/styles over loopback keep-alive connections, on one connection and on 64 at
// once, beside a bare server; online (a warm community catalog) and offline (the service stopped
// answering: its port is closed).
//
//   StyleList/ours: the whole request: catalog from the response cache, own-code aliases, the
//                   merge and filters, the answer encoded by the request wrapper.
//   StyleList/ref:  a bare cpp-httplib server serving the same bytes.
//   StyleList64/…, StyleListOffline64/…: the same on 64 connections at once.
//   StyleList64Paired, StyleListOffline64Paired: on 64 connections to each, every thread asking
//                   ours and the bare server in turns; the ratio counter is ours / bare.
//   StyleListOffline/ours: ours with the service gone: the catalog comes from the stored copy
//                   while the service's host is held (ref: the same bare server).
//
// Pack: the built-in reference pack (221 styles); catalog: 500 community styles (every tenth with
// a pack number, so the merge has work to do). Repetitions interleaved; the median ratio of ours to the bare
// server is printed with its spread (limits: 1.3 on one connection, 1.15 on 64), p99_ms per
// request as a counter.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <httplib.h>
#include "../common/scratch.h"
#include "../common/ratio.h"

#include "base/json.h"
#include "secrets/secrets.h"
#include "support/raw_http.h"
#include "server/server.h"
#include "site/client.h"
#include "store/store.h"
#include "support/fake_site_resources.h"

using namespace velmora;

namespace {

const bool g_home = bench::UseScratchHome("velmora-resbench");

constexpr int kCommunityStyles = 500;

std::string code(const char* prefix, int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s-%04d", prefix, i);
  return buf;
}

resources::PackPtr builtinPack() {
  auto p = resources::Load(VELMORA_BENCH_PACK_DIR);
  if (!p) {
    std::fprintf(stderr, "pack: %s\n", p.error().message().c_str());
    std::abort();
  }
  return *p;
}

std::string communityList() {
  base::Json items = base::Json::array();
  for (int i = 0; i < kCommunityStyles; ++i) {
    // Every tenth item reuses a pack number: the community record stands for it.
    const auto& styles = resources::Current()->Styles;
    std::string c = i % 10 == 0 ? styles[static_cast<size_t>(i) % styles.size()].Number : code("CS", i);
    items.push_back({{"code", c},
                     {"name", "社区画风 " + std::to_string(i)},
                     {"description", "a community style shared by its author, number " + std::to_string(i)},
                     {"image", "https://img.velmora.example/images/community/" + c + ".png"},
                     {"author", "user" + std::to_string(i % 97)},
                     {"authorName", "作者" + std::to_string(i % 97)},
                     {"unlockCost", 1 + i % 5}});
  }
  return base::Marshal(base::Json{{"ok", true}, {"items", items}});
}

struct Env {
  testing::FakeSiteResources fake;
  std::unique_ptr<server::Server> srv;
  base::CancelFunc stop;
  int port = 0;
  std::string token;

  explicit Env(const char* dbName) {
    static const bool packSet = (resources::SetCurrent(builtinPack()), true);
    (void)packSet;
    fake.Community(communityList());
    auto db = store::DB::Open((std::filesystem::path(getenv("VELMORA_HOME")) / dbName).string());
    srv = std::make_unique<server::Server>("vbench");
    srv->DB = db ? *db : nullptr;
    site::ClientConfig cfg;
    cfg.version = "vbench";
    std::string base = fake.URL();
    cfg.base = [base] { return base; };
    cfg.token = [] { return secrets::Get("site-token"); };
    srv->Site = std::make_shared<site::Client>(std::move(cfg));
    srv->resourceLoopDelay = std::chrono::hours(24);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    stop = cancel;
    auto addr = srv->Listen(ctx, 0);
    if (!addr) std::abort();
    port = std::atoi(addr->substr(addr->rfind(':') + 1).c_str());
    token = srv->Token;
  }
  testing::RawResponse list() {
    return testing::Request(port, "GET", "/api/resources/styles", {{"X-Velmora-Token", token}});
  }
};

Env& env() {
  static Env* e = new Env("bench.db");  // lives for the process: the server's tasks hold it
  return *e;
}

// A second server whose service went away after one fetch had stored the catalog.
Env& offlineEnv() {
  static Env* e = [] {
    auto* o = new Env("bench-offline.db");
    if (o->list().status != 200) std::abort();
    o->fake.site().http().Stop();
    o->srv->dropMarketCache("community_resources_v2");
    return o;
  }();
  return *e;
}

// Per-request latencies of one benchmark thread, for the p99 counter.
double p99(std::vector<double> ms) {
  if (ms.empty()) return 0;
  std::sort(ms.begin(), ms.end());
  return ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

// The bare peer: a cpp-httplib server answering with the same bytes, the answer made once.
struct Bare {
  httplib::Server srv;
  std::thread thread;
  int port = 0;
  std::vector<std::string> records;
  std::string answer;
  Bare() {
    Env& e = env();
    auto r = e.list();
    auto parsed = base::ParseJSON(r.body);
    if (!parsed) std::abort();
    for (const auto& it : (*parsed)["items"]) records.push_back(base::Marshal(it));
    srv.set_keep_alive_max_count(1000000);
    srv.set_tcp_nodelay(true);
    // More threads than client connections, as our server grows its workers: with exactly 64,
    // connections of a finished run still being closed keep new ones waiting.
    srv.new_task_queue = [] { return new httplib::ThreadPool(256); };
    answer = "{\"items\":[";
    for (size_t i = 0; i < records.size(); ++i) {
      if (i) answer.push_back(',');
      answer.append(records[i]);
    }
    answer.append("],\"total\":").append(std::to_string(records.size())).append("}\n");
    srv.Get("/api/resources/styles", [this](const httplib::Request&, httplib::Response& res) {
      res.set_header("Cache-Control", "no-store");
      res.set_content(this->answer, "application/json; charset=utf-8");
    });
    port = srv.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    httplib::Client c("127.0.0.1", port);
    auto mine = c.Get("/api/resources/styles");
    if (!mine || mine->body != r.body) std::fprintf(stderr, "bare peer answer differs from ours\n");
  }
};

Bare& bare() {
  static Bare* b = new Bare();
  return *b;
}

void styleList(benchmark::State& state, bool ours, bool offline = false) {
  Env& e = offline ? offlineEnv() : env();
  int port = ours ? e.port : bare().port;
  httplib::Client cli("127.0.0.1", port);
  cli.set_keep_alive(true);
  cli.set_tcp_nodelay(true);
  cli.set_read_timeout(60);
  httplib::Headers h{{"X-Velmora-Token", e.token}};
  std::vector<double> ms;
  size_t bytes = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = cli.Get("/api/resources/styles", h);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!r || r->status != 200) {
      state.SkipWithError("style list failed");
      return;
    }
    bytes = r->body.size();
    benchmark::DoNotOptimize(r->body.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["answer_bytes"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgThreads);
  state.counters["p99_ms"] = benchmark::Counter(p99(ms), benchmark::Counter::kAvgThreads);
  if (ours) {
    state.counters["requests_to_service"] = benchmark::Counter(
        static_cast<double>(e.fake.Count(testing::FakeSiteResources::kCommunity)), benchmark::Counter::kAvgThreads);
  }
}

// Ours and the bare server in turns on every thread (each thread keeps a connection to both), so
// that both see the same load from moment to moment on a shared machine: the ratio of the two
// sums of request times, per thread, averaged over the threads.
void styleListPaired(benchmark::State& state, bool offline) {
  Env& e = offline ? offlineEnv() : env();
  httplib::Client ours("127.0.0.1", e.port), ref("127.0.0.1", bare().port);
  for (auto* c : {&ours, &ref}) {
    c->set_keep_alive(true);
    c->set_tcp_nodelay(true);
    c->set_read_timeout(60);
  }
  httplib::Headers h{{"X-Velmora-Token", e.token}};
  double oursMs = 0, refMs = 0;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool mine = (turn == 0) == (state.iterations() % 2 == 0);  // who goes first alternates
      auto t0 = std::chrono::steady_clock::now();
      auto r = (mine ? ours : ref).Get("/api/resources/styles", h);
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      if (!r || r->status != 200) {
        state.SkipWithError("style list failed");
        return;
      }
      (mine ? oursMs : refMs) += ms;
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = benchmark::Counter(oursMs / n, benchmark::Counter::kAvgThreads);
  state.counters["ref_ms"] = benchmark::Counter(refMs / n, benchmark::Counter::kAvgThreads);
  state.counters["ratio"] = benchmark::Counter(refMs > 0 ? oursMs / refMs : 0, benchmark::Counter::kAvgThreads);
}
void BM_StyleList64Paired(benchmark::State& state) { styleListPaired(state, false); }
void BM_StyleListOffline64Paired(benchmark::State& state) { styleListPaired(state, true); }

void BM_StyleList_ours(benchmark::State& state) { styleList(state, true); }
void BM_StyleList_ref(benchmark::State& state) { styleList(state, false); }
void BM_StyleList_offline(benchmark::State& state) { styleList(state, true, true); }

// The 64-connection runs last two seconds: 64 fresh connections per repetition, and a short run
// mostly measures their first requests.
BENCHMARK(BM_StyleList_ours)->Name("StyleList/ours")->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1);
BENCHMARK(BM_StyleList_ref)->Name("StyleList/ref")->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1);
BENCHMARK(BM_StyleList_ours)->Name("StyleList64/ours")->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(64)->MinTime(2.0);
BENCHMARK(BM_StyleList_offline)->Name("StyleListOffline/ours")->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1);
BENCHMARK(BM_StyleList_ref)->Name("StyleListOffline/ref")->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1);
BENCHMARK(BM_StyleList_offline)->Name("StyleListOffline64/ours")->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(64)->MinTime(2.0);
BENCHMARK(BM_StyleList_ref)->Name("StyleListOffline64/ref")->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(64)->MinTime(2.0);
BENCHMARK(BM_StyleList_ref)->Name("StyleList64/ref")->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(64)->MinTime(2.0);
BENCHMARK(BM_StyleList64Paired)->Name("StyleList64Paired")->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(64)->MinTime(2.0);
BENCHMARK(BM_StyleListOffline64Paired)->Name("StyleListOffline64Paired")->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(64)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  env().list();  // fills the catalog cache
  bare();
  auto off = offlineEnv().list();
  if (off.body != env().list().body) std::fprintf(stderr, "offline answer differs from the online one\n");
  velmora::bench::RatioReporter rep;
  velmora::bench::RunBenchmarks(argc, argv, rep);
  rep.PrintRatios(1.3, "StyleList/");
  rep.PrintRatios(1.3, "StyleListOffline/");
  rep.PrintRatios(1.15, "StyleList64/");
  rep.PrintRatios(1.15, "StyleListOffline64/");
  return 0;
}
