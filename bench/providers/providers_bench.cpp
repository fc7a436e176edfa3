// 100 sequential chat calls to the fake provider over loopback: how many TCP connections the
// client opens (connection reuse) and how much time it adds per call over the fake's own time.
// The fake's own time is the median of the same exchange made with a bare keep-alive HTTP client.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "providers/client.h"
#include "secrets/secrets.h"
#include "support/fake_provider.h"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

double medianMicros(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_ProviderChatSequential(benchmark::State& state) {
  setenv("VELMORA_SECRETS", "memory", 1);
  testing::FakeProvider fake;
  fake.RequireKey("sk-bench");
  settings::Provider p;
  p.id = "bench";
  p.baseUrl = fake.BaseURL();
  p.enabled = true;
  (void)secrets::Set("provider:bench", "sk-bench");
  std::vector<providers::ChatMessage> msgs = {providers::ChatMessage::Text("system", "你是助手"),
                                              providers::ChatMessage::Text("user", "你好")};
  const std::string body = providers::BuildChatBody({"fake-text-1", msgs, 0.7, false, {}, {}});
  base::Context ctx = base::Context::Background();

  for (auto _ : state) {
    // The fake's own time: the same request with a bare keep-alive client, interleaved with ours
    // so that both see the same machine load.
    httplib::Client raw("127.0.0.1", fake.Port());
    raw.set_keep_alive(true);
    raw.set_tcp_nodelay(true);
    // The same headers as the provider client, so the fake does the same work (it compresses its
    // answers when asked to).
    httplib::Headers h = {{"Authorization", "Bearer sk-bench"}, {"Accept", "application/json"},
                          {"Accept-Encoding", "deflate, gzip, br, zstd"}};
    if (!raw.Post("/v1/chat/completions", h, body, "application/json")) state.SkipWithError("baseline failed");
    int before = fake.Connections();
    std::vector<double> baseline, ours;
    for (int i = 0; i < 100; ++i) {
      auto t0 = Clock::now();
      auto res = raw.Post("/v1/chat/completions", h, body, "application/json");
      baseline.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      if (!res || res->status != 200) state.SkipWithError("baseline request failed");
      t0 = Clock::now();
      auto r = providers::Chat(ctx, "fake-text-1", msgs, false, p);
      ours.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      if (!r) state.SkipWithError(r.error().what().c_str());
    }
    int conns = fake.Connections() - before;
    double mb = medianMicros(baseline), mo = medianMicros(ours);
    state.counters["tcp_connections"] = conns;
    state.counters["fake_median_us"] = mb;
    state.counters["client_median_us"] = mo;
    state.counters["added_median_us"] = mo - mb;
    std::printf("100 sequential chat calls: %d TCP connection(s); median %.0f us per call, fake alone %.0f us, "
                "added %.0f us (target < 1000 us)\n",
                conns, mo, mb, mo - mb);
  }
}
BENCHMARK(BM_ProviderChatSequential)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
