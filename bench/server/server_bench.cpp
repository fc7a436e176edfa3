// The local server's costs:
//   BM_SettingsOurs / BM_SettingsBare   GET /api/settings with keep-alive through the whole stack
//                                       (middleware, router, wrapper, settings read, JSON) beside a
//                                       bare cpp-httplib server answering a fixed body of the same
//                                       size; the target is ours <= 1.3x the bare median latency.
//   BM_SettingsPaired                   the same two in turns inside one loop (robust to load).
//   BM_FanOut64OneStalled               events sent per second to 64 subscribers, one never reading.
//   BM_StartupToBoot                    the executable started until GET /api/boot answers
//                                       (reported: ms, and the idle RSS in MiB as a counter).
#include <benchmark/benchmark.h>

#include <httplib.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "../common/rss.h"
#include "../common/velmora_web.h"
#include "base/task.h"
#include "server/server.h"
#include "settings/settings.h"

extern char** environ;

namespace {

using namespace velmora;

std::string benchHome() {
  static std::string home = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-server-bench-XXXXXX").string();
    std::string dir = mkdtemp(tmpl.data());
    setenv("VELMORA_HOME", dir.c_str(), 1);
    setenv("VELMORA_SECRETS", "memory", 1);
    return dir;
  }();
  return home;
}

struct Ours {
  std::unique_ptr<server::Server> srv;
  base::CancelFunc stop;
  int port = 0;
  Ours() {
    benchHome();
    srv = std::make_unique<server::Server>("vbench");
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    stop = cancel;
    auto addr = srv->Listen(ctx, 0);
    port = std::atoi(addr->substr(addr->rfind(':') + 1).c_str());
  }
  ~Ours() {
    stop();
    srv->WaitShutdown();
  }
};

// Every timed connection is kept alive without the Nagle delay, as the page's connections are.
void keepAlive(httplib::Client& c) {
  c.set_keep_alive(true);
  c.set_tcp_nodelay(true);
}

// A bare cpp-httplib server on a free loopback port: the floor the whole stack is held against.
// Routes go on srv before start(); it stops when it goes out of scope.
struct BareServer {
  httplib::Server srv;
  std::thread thread;
  int port = 0;
  BareServer() {
    srv.set_keep_alive_max_count(1000000);
    srv.set_tcp_nodelay(true);
  }
  void start() {
    port = srv.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { srv.listen_after_bind(); });
  }
  ~BareServer() {
    srv.stop();
    if (thread.joinable()) thread.join();
  }
};

std::string g_settingsBody;

void BM_SettingsOurs(benchmark::State& state) {
  static Ours ours;
  httplib::Client cli("127.0.0.1", ours.port);
  keepAlive(cli);
  httplib::Headers h{{"X-Velmora-Token", ours.srv->Token}};
  for (auto _ : state) {
    auto res = cli.Get("/api/settings", h);
    if (!res || res->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    if (g_settingsBody.empty()) g_settingsBody = res->body;
    benchmark::DoNotOptimize(res->body.data());
  }
  state.counters["bytes"] = static_cast<double>(g_settingsBody.size());
}
BENCHMARK(BM_SettingsOurs)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// The stack alone (transport, middleware, router, wrapper) on a route with a tiny answer.
void BM_TrivialRouteOurs(benchmark::State& state) {
  static Ours ours;
  httplib::Client cli("127.0.0.1", ours.port);
  keepAlive(cli);
  httplib::Headers h{{"X-Velmora-Token", ours.srv->Token}};
  for (auto _ : state) {
    auto res = cli.Post("/api/window/main", h, "", "application/json");
    if (!res || res->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    benchmark::DoNotOptimize(res->body.data());
  }
}
BENCHMARK(BM_TrivialRouteOurs)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

void BM_TrivialRouteBare(benchmark::State& state) {
  BareServer bare;
  bare.srv.Post("/api/window/main", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"ok\":true}\n", "application/json; charset=utf-8");
  });
  bare.start();
  httplib::Client cli("127.0.0.1", bare.port);
  keepAlive(cli);
  for (auto _ : state) {
    auto res = cli.Post("/api/window/main", "", "application/json");
    if (!res) {
      state.SkipWithError("request failed");
      break;
    }
    benchmark::DoNotOptimize(res->body.data());
  }
}
BENCHMARK(BM_TrivialRouteBare)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// The same answer without the socket: middleware, router, wrapper, settings read and JSON.
void BM_SettingsInProcess(benchmark::State& state) {
  static Ours ours;
  auto handler = ours.srv->Handler();
  for (auto _ : state) {
    http::Request r;
    r.method = "GET";
    r.SetTarget("/api/settings");
    r.headers.Add("Host", "127.0.0.1");
    r.headers.Add("X-Velmora-Token", ours.srv->Token);
    http::RecordingWriter w;
    handler(w, r);
    benchmark::DoNotOptimize(w.Body().data());
  }
}
BENCHMARK(BM_SettingsInProcess);

// Where the in-process time goes: the settings copy, its JSON form, the JSON text.
void BM_PartSettingsGet(benchmark::State& state) {
  benchHome();
  for (auto _ : state) {
    auto s = settings::Get();
    benchmark::DoNotOptimize(s.siteBase.data());
  }
}
BENCHMARK(BM_PartSettingsGet);
void BM_PartSettingsToJson(benchmark::State& state) {
  benchHome();
  auto s = settings::Get();
  for (auto _ : state) {
    auto j = settings::ToJson(s);
    benchmark::DoNotOptimize(j.size());
  }
}
BENCHMARK(BM_PartSettingsToJson);
void BM_PartMarshal(benchmark::State& state) {
  benchHome();
  auto j = settings::ToJson(settings::Get());
  for (auto _ : state) {
    auto t = base::Marshal(j);
    benchmark::DoNotOptimize(t.data());
  }
}
BENCHMARK(BM_PartMarshal);

void BM_SettingsBare(benchmark::State& state) {
  std::string body = g_settingsBody.empty() ? std::string(2600, 'x') : g_settingsBody;
  BareServer bare;
  bare.srv.Get("/api/settings", [&body](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/json; charset=utf-8");
  });
  bare.start();
  httplib::Client cli("127.0.0.1", bare.port);
  keepAlive(cli);
  for (auto _ : state) {
    auto res = cli.Get("/api/settings");
    if (!res) {
      state.SkipWithError("request failed");
      break;
    }
    benchmark::DoNotOptimize(res->body.data());
  }
  state.counters["bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_SettingsBare)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// Ours and the bare server in turns within one loop, so that both see the same machine load;
// counters: the median latency of each (microseconds) and their ratio (target <= 1.3).
void BM_SettingsPaired(benchmark::State& state) {
  static Ours ours;
  httplib::Client mine("127.0.0.1", ours.port);
  keepAlive(mine);
  httplib::Headers h{{"X-Velmora-Token", ours.srv->Token}};
  auto first = mine.Get("/api/settings", h);
  std::string body = first ? first->body : std::string(2700, 'x');
  BareServer bare;
  bare.srv.Get("/api/settings", [&body](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/json; charset=utf-8");
  });
  bare.start();
  httplib::Client other("127.0.0.1", bare.port);
  keepAlive(other);
  std::vector<double> a, b;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r1 = mine.Get("/api/settings", h);
    auto t1 = std::chrono::steady_clock::now();
    auto r2 = other.Get("/api/settings");
    auto t2 = std::chrono::steady_clock::now();
    if (!r1 || !r2 || r1->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    a.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    b.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  double ma = median(a), mb = median(b);
  state.counters["ours_us"] = ma;
  state.counters["bare_us"] = mb;
  state.counters["ratio"] = mb > 0 ? ma / mb : 0;
  state.counters["bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_SettingsPaired)->UseRealTime()->MinTime(3);

void BM_FanOut64OneStalled(benchmark::State& state) {
  server::Hub hub;
  auto stalled = hub.subscribe();  // never read
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::atomic<int64_t> received{0};
  for (int i = 0; i < 63; ++i) {
    auto sub = hub.subscribe();
    readers.emplace_back([sub, &done, &received] {
      while (!done) {
        if (sub->Next(base::Context::Background(), std::chrono::milliseconds(5))) ++received;
      }
    });
  }
  base::Json data{{"type", "image"}, {"runId", "run_20260101T000000_0123456789ab"}, {"status", "running"}};
  for (auto _ : state) hub.send("job", data);
  done = true;
  for (auto& t : readers) t.join();
  state.counters["sends/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["delivered"] = static_cast<double>(received.load());
  state.counters["stalled_queue"] = static_cast<double>(stalled->Pending());
}
BENCHMARK(BM_FanOut64OneStalled)->UseRealTime();

// The sender's own cost: 64 subscribers that never read (every queue full after 64 events).
void BM_FanOut64AllStalled(benchmark::State& state) {
  server::Hub hub;
  std::vector<std::shared_ptr<server::Hub::Subscriber>> subs;
  for (int i = 0; i < 64; ++i) subs.push_back(hub.subscribe());
  base::Json data{{"type", "image"}, {"runId", "run_20260101T000000_0123456789ab"}, {"status", "running"}};
  for (auto _ : state) hub.send("job", data);
  state.counters["sends/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FanOut64AllStalled)->UseRealTime();

void BM_StartupToBoot(benchmark::State& state) {
  std::string exe = std::string(VELMORA_BENCH_EXE);
  double rssMiB = 0;
  for (auto _ : state) {
    std::string home = benchHome() + "/start-" + std::to_string(state.iterations());
    std::filesystem::create_directories(home);
    auto started = velmora::bench::StartVelmoraWeb(exe, home);
    if (!started.pid) break;
    pid_t pid = started.pid;
    bool ok = started.ok;
    state.SetIterationTime(started.seconds);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    rssMiB = bench::RssMiB(pid);
    kill(pid, SIGTERM);
    int st;
    waitpid(pid, &st, 0);
    if (!ok) {
      state.SkipWithError("boot did not answer");
      break;
    }
  }
  state.counters["idle_rss_MiB"] = rssMiB;
}
BENCHMARK(BM_StartupToBoot)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
