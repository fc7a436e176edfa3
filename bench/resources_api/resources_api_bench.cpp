// GET /api/resources/styles over loopback with a warm community catalog, beside the JSON writer
// alone on the same merged list.
//
//   StyleList/ours: the whole request: catalog from the response cache, own-code aliases, the
//                   merge and filters, the answer encoded by the request wrapper, read back over
//                   a loopback socket.
//   StyleList/ref:  base::Marshal of the same {items, total} answer, already built.
//
// Pack: 5,000 synthetic styles; catalog: 2,000 community styles (200 of them with pack numbers,
// so the merge has work to do). Medians of 7 repetitions; their ratio is printed (limit 2).
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <vector>
#include <string>

#include <benchmark/benchmark.h>
#include "../common/ratio.h"

#include "base/json.h"
#include "secrets/secrets.h"
#include "server/raw_http.h"
#include "server/server.h"
#include "site/client.h"
#include "store/store.h"
#include "support/fake_site_resources.h"

using namespace velmora;

namespace {

const bool g_home = [] {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-resbench-XXXXXX").string();
  char* dir = mkdtemp(tmpl.data());
  setenv("VELMORA_HOME", dir ? dir : "/tmp/velmora-resbench", 1);
  setenv("VELMORA_SECRETS", "memory", 1);
  return true;
}();

constexpr int kPackStyles = 5000;
constexpr int kCommunityStyles = 2000;

std::string code(const char* prefix, int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s-%04d", prefix, i);
  return buf;
}

resources::PackPtr syntheticPack() {
  auto p = std::make_shared<resources::Pack>();
  p->Version = "bench";
  for (int i = 0; i < kPackStyles; ++i) {
    resources::Style s;
    s.Number = code("PK", i);
    s.Group = "PK  合成画风 / Synthetic";
    s.GroupCode = "PK";
    s.GroupZh = "合成画风";
    s.GroupEn = "Synthetic";
    s.Reference = "reference works of the synthetic school, series " + std::to_string(i % 37);
    s.GenerationName = "Synthetic Style " + std::to_string(i);
    s.Traits = "细线勾勒；柔和水彩晕染；大面积留白；手写字体点缀；暖色调 " + std::to_string(i);
    s.Image = "images/styles/" + s.Number + ".png";
    s.Source = "official";
    s.NameZh = "合成画风" + std::to_string(i);
    p->Styles.push_back(std::move(s));
  }
  p->Groups = {{"PK", "合成画风", "Synthetic", kPackStyles}};
  p->reindex();
  return p;
}

std::string communityList() {
  base::Json items = base::Json::array();
  for (int i = 0; i < kCommunityStyles; ++i) {
    // Every tenth item reuses a pack number: the community record stands for it.
    std::string c = i % 10 == 0 ? code("PK", i) : code("CS", i);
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

  Env() {
    resources::SetCurrent(syntheticPack());
    fake.Community(communityList());
    auto db = store::DB::Open((std::filesystem::path(getenv("VELMORA_HOME")) / "bench.db").string());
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
  static Env* e = new Env();  // lives for the process: the server's tasks hold it
  return *e;
}

void BM_StyleList_ours(benchmark::State& state) {
  Env& e = env();
  auto warm = e.list();  // fills the catalog cache
  if (warm.status != 200) {
    state.SkipWithError("style list failed");
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = e.list();
    if (r.status != 200) {
      state.SkipWithError("style list failed");
      return;
    }
    bytes = r.body.size();
    benchmark::DoNotOptimize(r.body.data());
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  state.counters["requests_to_service"] = static_cast<double>(e.fake.Count(testing::FakeSiteResources::kCommunity));
}

void BM_StyleList_ref(benchmark::State& state) {
  Env& e = env();
  auto r = e.list();
  auto answer = base::ParseJSON(r.body);
  if (!answer || (*answer)["items"].size() != kPackStyles + kCommunityStyles - kCommunityStyles / 10) {
    state.SkipWithError("unexpected answer");
    return;
  }
  for (auto _ : state) {
    std::string out = base::Marshal(*answer);
    benchmark::DoNotOptimize(out.data());
  }
}

BENCHMARK(BM_StyleList_ours)->Name("StyleList/ours")->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_StyleList_ref)->Name("StyleList/ref")->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Repetitions(7)->ReportAggregatesOnly(true);

// Prints the ratio of the medians of the repetitions ("ours / ref") against the limit.
class MedianRatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        medians_[r.run_name.function_name] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatio(double limit) const {
    auto ours = medians_.find("StyleList/ours");
    auto ref = medians_.find("StyleList/ref");
    if (ours == medians_.end() || ref == medians_.end() || ref->second <= 0) return;
    double ratio = ours->second / ref->second;
    std::printf("median latency of GET /api/resources/styles (warm catalog): %.3f ms\n", ours->second);
    std::printf("ratio %-50s %.3f (limit %.2f) %s\n", "StyleList/ours median / ref median", ratio, limit,
                ratio <= limit ? "ok" : "OVER");
  }

 private:
  std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  MedianRatioReporter rep;
  velmora::bench::RunBenchmarks(argc, argv, rep);
  rep.PrintRatio(2.0);
  return 0;
}
