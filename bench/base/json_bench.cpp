// The Go-compatible JSON writer beside nlohmann's own dump on the same 1 MiB document.
#include <string>

#include <benchmark/benchmark.h>

#include "base/json.h"
#include "../common/ratio.h"

using velmora::base::Json;

namespace {

// About 1 MiB of what the workbench encodes: lists of records with texts (Chinese, escapes,
// HTML-ish characters), integers, floats, flags, nulls and nested lists.
const Json& document() {
  // Built once, on the first call, which both benchmarks make before their timed loop, so
  // construction is never timed and both writers encode the same object.
  static const Json doc = [] {
    Json runs = Json::array();
    size_t approx = 0;
    // approx sums only the records' own dumps, so the final text runs slightly past 1,048,576
    // bytes: the last record overshoots, and commas and the outer object are not counted.
    for (int i = 0; approx < (1u << 20); ++i) {
      Json r = Json::object();
      r["id"] = "run_20240101T120000_" + std::to_string(100000 + i);
      r["title"] = "月光下的小猫咪 <第" + std::to_string(i) + "张> & friends";
      r["promptEn"] = "A hand-drawn illustration of a sleepy cat on a windowsill, soft \"pastel\" colours,\n"
                      "warm light, paper texture, line art";
      r["promptZh"] = "手绘风格插画：窗台上打盹的小猫，柔和的粉彩色调，温暖的光线，纸张纹理";
      r["costCents"] = i * 7;
      r["ratio"] = 0.75 + i * 1e-3;
      r["starred"] = i % 3 == 0;
      r["parentId"] = nullptr;
      Json imgs = Json::array();
      for (int k = 0; k < 4; ++k) {
        imgs.push_back(Json{{"id", "img_" + std::to_string(i) + "_" + std::to_string(k)},
                            {"idx", k},
                            {"path", "/home/user/Works/2024-01-01/run/" + std::to_string(k) + ".png"},
                            {"width", 1024},
                            {"height", 1365},
                            {"tags", Json::array({"cat", "夜晚", "window"})}});
      }
      r["images"] = std::move(imgs);
      // Must follow the images and precede the move, which leaves r empty.
      approx += r.dump().size();
      runs.push_back(std::move(r));
    }
    // A braced list whose elements are all pairs starting with a string becomes an object, not an
    // array.
    return Json{{"ok", true}, {"runs", std::move(runs)}};
  }();
  return doc;
}

void BM_Marshal_Ours(benchmark::State& st) {
  const Json& doc = document();
  size_t n = 0;
  for (auto _ : st) {
    std::string s = velmora::base::Marshal(doc);
    n = s.size();
    benchmark::DoNotOptimize(s.data());
  }
  // Counts this writer's own output length, so byte rates are comparable only as far as the two
  // outputs are equally long; the printed ratio uses times.
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n));
}

void BM_Marshal_Ref(benchmark::State& st) {
  const Json& doc = document();
  size_t n = 0;
  for (auto _ : st) {
    std::string s = doc.dump();
    n = s.size();
    benchmark::DoNotOptimize(s.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n));
}

}  // namespace

// The names must differ only in "/ours" and "/ref", or the pair is silently left out of the
// ratios.
BENCHMARK(BM_Marshal_Ours)->Name("Marshal1MiB/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Marshal_Ref)->Name("Marshal1MiB/ref")->Unit(benchmark::kMicrosecond);

// A median of 3 ms against 2 ms gives 1.5 and prints ok; above 2.0 prints OVER, yet the exit code
// stays 0.
int main(int argc, char** argv) { return velmora::bench::RunWithRatios(argc, argv, 2.0); }
