// Server::Pack() with 1,000 own styles and 1,000 own layouts in the store.
//
//   Pack/cached: the merged pack as later calls get it (the target: median under 1 ms).
//   Pack/merge:  the cost of the merge itself (the cache dropped before every call, as a change
//                to an own item does): reading the documents and copying the pack.
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "../common/scratch.h"
#include "base/json.h"
#include "server/server.h"
#include "store/store.h"

using namespace velmora;

namespace {

const bool g_home = [] {
  setenv("VELMORA_SECRETS", "memory", 1);
  return true;
}();

struct Fixture {
  bench::ScratchDir dir{"velmora-minebench"};
  std::shared_ptr<store::DB> db;
  std::unique_ptr<server::Server> srv;

  Fixture() {
    setenv("VELMORA_HOME", dir.dir.c_str(), 1);
    db = *store::DB::Open((dir.dir / "db.sqlite").string());
    auto p = std::make_shared<resources::Pack>();
    p->Version = "bench";
    for (int i = 0; i < 300; ++i) {
      resources::Style s;
      s.Number = "PK-" + std::to_string(1000 + i);
      s.Traits = "synthetic traits";
      p->Styles.push_back(s);
    }
    p->reindex();
    resources::SetCurrent(p);
    for (int i = 0; i < 1000; ++i) {
      char code[32];
      std::snprintf(code, sizeof code, "MY-S-%03d", i + 1);
      store::Doc d;
      d.Kind = "style";
      d.ID = "mine:s" + std::to_string(i);
      d.Name = "画风" + std::to_string(i);
      d.Data = base::Json{{"number", code}, {"nameZh", d.Name}, {"traits", "水彩晕染，柔和笔触"},
                          {"generation_name", "style " + std::to_string(i)}, {"source", "mine"}}.dump();
      (void)db->PutDoc(d);
      std::snprintf(code, sizeof code, "MY-L-%03d", i + 1);
      d.Kind = "layout";
      d.ID = "mine:l" + std::to_string(i);
      d.Data = base::Json{{"id", code}, {"name", d.Name}, {"category", "mine"}, {"prompt_zh", "上下分栏"}}.dump();
      (void)db->PutDoc(d);
    }
    srv = std::make_unique<server::Server>("bench");
    srv->DB = db;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_PackCached(benchmark::State& st) {
  auto& f = fixture();
  f.srv->dropOwnPack();
  auto first = f.srv->Pack();
  if (!first || first->Styles.size() != 1300) st.SkipWithError("merged pack is incomplete");
  for (auto _ : st) benchmark::DoNotOptimize(f.srv->Pack());
}
BENCHMARK(BM_PackCached)->Name("Pack/cached")->Repetitions(7)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

void BM_PackMerge(benchmark::State& st) {
  auto& f = fixture();
  for (auto _ : st) {
    f.srv->dropOwnPack();
    benchmark::DoNotOptimize(f.srv->Pack());
  }
}
BENCHMARK(BM_PackMerge)->Name("Pack/merge")->Repetitions(7)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
