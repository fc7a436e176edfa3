// The planners' pure work on large inputs.
//
//   GraphRepair/2000x5000: a series request repairing a canvas of 2,000 nodes (parameters,
//     combine, output, parameter and copy nodes) and 5,000 edges with repeats, self-loops and
//     cycles (the target: median under 20 ms).
//   ChatPlanNormalise/50: a plan reply of 50 items read and finalised against a pack of 300
//     styles, 60 layouts and 40 colours (reported).
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "../common/pack.h"
#include "base/json.h"
#include "planning/graph_repair.h"
#include "planning/plan_normalize.h"

using namespace velmora;
using base::Json;

namespace {

// Builds large inputs once and times two planning steps on them. The graph comes from a fixed
// seed, so each repetition repairs the same canvas; the repair edits its argument, so each
// iteration gets a new copy made while the clock is paused. The chat reply is kept as text and
// parsed anew each time, so it needs no copy. Both inputs mix sound values with repeated or
// malformed ones.
Json bigGraph() {
  std::mt19937 rng(17);
  Json nodes = Json::array();
  const char* types[] = {"parameters", "combine", "output", "parameter", "copy"};
  for (int i = 0; i < 2000; ++i) {
    // The five types take turns, which gives 400 nodes of each.
    std::string type = types[i % 5];
    Json n = {{"id", "n" + std::to_string(i)}, {"type", type}, {"x", i}, {"y", i}};
    if (type == "parameters") {
      Json prompts = Json::array();
      // One to seven prompts: node 10 has 1 + 10 % 7 = 4.
      for (int k = 0; k < 1 + i % 7; ++k) prompts.push_back("画面 " + std::to_string(k));
      n["mode"] = "cartesian";
      n["fields"] = {{"prompt", prompts}, {"style1", Json::array({"FA-001", "FA-001"})}, {"text", Json::array({"a", "b", "c"})}};
    } else if (type == "parameter") {
      n["parameter"] = "prompt";
      n["values"] = Json::array({"x", "x"});
    } else if (type == "output") {
      n["repeat"] = 1 + i % 4;
    }
    nodes.push_back(std::move(n));
  }
  Json edges = Json::array();
  std::uniform_int_distribution<int> pick(0, 1999);
  for (int e = 0; e < 5000; ++e) {
    int a = pick(rng), b = pick(rng);
    // Every 50th edge, 100 in all, points back at its own node. Both ends are drawn first, so this
    // doesn't shift the random sequence.
    if (e % 50 == 0) b = a;  // self-loops
    edges.push_back({{"id", "e" + std::to_string(e)}, {"from", "n" + std::to_string(a)}, {"to", "n" + std::to_string(b)}});
  }
  return Json{{"title", "大画布"}, {"nodes", nodes}, {"edges", edges}};
}

void GraphRepair(benchmark::State& state) {
  const Json graph = bigGraph();
  for (auto _ : state) {
    state.PauseTiming();
    Json g = graph;
    state.ResumeTiming();
    planning::normalizeCanvasAssistantResponse("画 6 张小红书图文系列", g);
    benchmark::DoNotOptimize(g);
  }
}
BENCHMARK(GraphRepair)->Name("GraphRepair/2000x5000")->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void ChatPlanNormalise(benchmark::State& state) {
  auto pack = bench::SyntheticPack();
  Json items = Json::array();
  for (int i = 0; i < 50; ++i) {
    // Titles are filled for every third item, 17 of 50, and even items carry a ratio that can't be
    // read as one, 25 of 50.
    items.push_back({{"title", i % 3 ? "" : "标题"},
                     {"subject", "第 " + std::to_string(i) + " 张的主题\n画面文字：写在图上的字"},
                     {"layout", "SB-" + std::to_string(100 + i % 80)},
                     {"ratio", i % 2 ? "3:4" : "bad"}});
  }
  std::string reply = base::Marshal(Json{{"intent", "multi"},
                                         {"common", {{"style1", "FA-120"}, {"colors", {"C-11", "C-12", "C-99"}}, {"mode", "poster"}}},
                                         {"items", items}});
  planning::ChatPlanSelected picks;
  picks.tones = std::vector<std::string>{"T-1"};
  for (auto _ : state) {
    // Parsing is inside the timed part, and it gives the finalising step a new plan to work on
    // each time.
    auto plan = planning::parseAndNormalizeChatPlan(reply, pack.get(), "provider", picks);
    planning::finalizeChatPlanWithOverrides(*plan, pack.get(), "画 50 张", picks, catalog::CommunitySnapshot{});
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(ChatPlanNormalise)->Name("ChatPlanNormalise/50")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
