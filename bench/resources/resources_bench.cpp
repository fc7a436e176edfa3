// Loading a large synthetic pack against parsing its files with nlohmann-json alone, and the
// similar-style ranking over it. Run: resources_bench (prints the load/parse ratio at the end).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "resources/resources.h"

namespace fs = std::filesystem;
using velmora::resources::Load;
using velmora::resources::PackPtr;

namespace {

// Writes a made-up pack once per process into a temporary directory, then times two paths over the
// same files: parseOnly as the floor and loadPack, which goes through Load. The registered
// benchmarks run first; main then times both paths again to print one ratio. The similar-style
// benchmark queries a pack loaded from the same directory.
constexpr int kStyles = 5000;
constexpr int kLayouts = 2000;

const char* const kWords[] = {"水彩", "晕染", "线条", "厚涂", "平涂", "颗粒", "留白", "笔触", "版画", "网点",
                              "剪纸", "工笔", "粉笔", "蜡笔", "铅笔", "墨色", "肌理", "光影", "几何", "描边"};
const char* const kEn[] = {"ink", "wash", "grain", "pastel", "poster", "vector", "print", "chalk", "pixel", "paint"};

// Owns the directory on disk and removes it when destroyed. Each file written must also land in
// jsonFiles or otherFiles, or parseOnly would leave it out of the floor.
struct Fixture {
  fs::path root;
  std::vector<fs::path> jsonFiles;
  std::vector<fs::path> otherFiles;

  Fixture() {
    // The process id keeps concurrent runs apart; remove_all clears what an earlier process with
    // the same id may have left.
    root = fs::temp_directory_path() / ("velmora-pack-bench-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "references" / "layouts");
    // The fixed seed repeats the same random sequence on each run, so timings of different runs
    // stay comparable.
    std::mt19937 rng(42);
    // The moduli 20 and 10 are the lengths of kWords and kEn and must change with them.
    auto word = [&] { return std::string(kWords[rng() % 20]); };
    auto en = [&] { return std::string(kEn[rng() % 10]); };

    nlohmann::json styles = nlohmann::json::array();
    for (int i = 0; i < kStyles; ++i) {
      char num[16];
      // i = 2615 gives KB-615: 2615 / 260 = 10 is K, 261 % 26 = 1 is B. The digits repeat after
      // 1000 styles, but the second letter has then moved, so all 5000 numbers differ.
      std::snprintf(num, sizeof num, "%c%c-%03d", 'A' + i / 260 % 26, 'A' + i / 10 % 26, i % 1000);
      std::string traits = word() + word() + "；" + word() + "的" + word() + "；" + word() + word() + "效果";
      styles.push_back({{"number", num},
                        {"group", std::string(num).substr(0, 2) + "  分组 / Group " + std::to_string(i / 100)},
                        {"reference", en() + " " + en() + " tradition"},
                        {"generation_name", en() + " " + en()},
                        {"traits", traits}});
    }
    nlohmann::json layouts = nlohmann::json::array();
    for (int i = 0; i < kLayouts; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "SB-%04d", i);
      layouts.push_back({{"id", id},
                         {"category", "comic-storyboard"},
                         {"name", word() + "图"},
                         {"name_en", en() + " layout"},
                         {"image", std::string("../../../images/layouts/comic-storyboards/") + id + ".webp"},
                         {"prompt_file", std::string("layouts/") + id + ".md"},
                         {"keywords", {word(), word()}}});
      // The same path as prompt_file, taken from references: i = 7 gives layouts/SB-0007.md.
      fs::path md = root / "references" / "layouts" / (std::string(id) + ".md");
      std::ofstream(md) << "<!-- zh -->\n" << word() << word() << "排版说明。\n<!-- en -->\nLayout notes " << en() << ".\n";
      otherFiles.push_back(md);
    }
    nlohmann::json colors = nlohmann::json::array();
    for (int i = 1; i <= 36; ++i) colors.push_back({{"id", "C-" + std::to_string(i)}, {"name_zh", word()}, {"name_en", en()}});
    nlohmann::json aliases = {{"legacy_to_new", nlohmann::json::object()}};
    // Old keys 1000 to 1399 point at the first 400 styles, so kStyles must not drop below 400.
    for (int i = 0; i < 400; ++i) aliases["legacy_to_new"][std::to_string(1000 + i)] = styles[i]["number"];
    write("styles.json", styles);
    write("layouts.json", layouts);
    write("colors.json", colors);
    write("style_alias_map.json", aliases);
    write("version.json", {{"version", "9.9.9"}});
  }
  ~Fixture() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(root, ec);
  }
  void write(const std::string& name, const nlohmann::json& j) {
    fs::path p = root / "references" / name;
    // The temporary stream closes at the end of the statement, so the file is complete before
    // anything reads it.
    std::ofstream(p) << j.dump(2);
    jsonFiles.push_back(p);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// What nlohmann-json alone does with the same files: read them all and parse the JSON ones.
size_t parseOnly() {
  // The total mixes element counts and byte counts; it only gives the work a result to return.
  size_t n = 0;
  for (const auto& p : fixture().jsonFiles) n += nlohmann::json::parse(slurp(p)).size();
  for (const auto& p : fixture().otherFiles) n += slurp(p).size();
  return n;
}

PackPtr loadPack() {
  auto p = Load(fixture().root.string());
  // A failed load ends the run, so it can't be timed as a fast one.
  if (!p) std::abort();
  return *p;
}

void BM_ParseWithNlohmann(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(parseOnly());
}
BENCHMARK(BM_ParseWithNlohmann)->Unit(benchmark::kMillisecond);

void BM_LoadPack(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(loadPack());
}
BENCHMARK(BM_LoadPack)->Unit(benchmark::kMillisecond);

void BM_SimilarStyles(benchmark::State& st) {
  // Static, because the library calls this function several times and only the queries are to be
  // timed.
  static PackPtr pack = loadPack();
  int i = 0;
  for (auto _ : st) {
    // The stride scatters the queries: with 5000 styles the first indexes are 0, 2919 and 838.
    const auto& s = pack->Styles[(i++ * 7919) % pack->Styles.size()];
    benchmark::DoNotOptimize(pack->SimilarStyles(s.Number, 12));
  }
}
BENCHMARK(BM_SimilarStyles)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// Needs runs of at least 1. Nine runs give the fifth smallest time, so one slow run, such as a
// first one that has to build the fixture, doesn't shift the result much.
template <class F>
double medianMillis(F f, int runs) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto a = std::chrono::steady_clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  double parse = medianMillis([] { benchmark::DoNotOptimize(parseOnly()); }, 9);
  double load = medianMillis([] { benchmark::DoNotOptimize(loadPack()); }, 9);
  // The target is only printed; the exit code stays 0 when the ratio is above it.
  std::printf("pack of %d styles and %d layouts: load %.2f ms, nlohmann parse %.2f ms, ratio %.2f (target <= 2)\n",
              kStyles, kLayouts, load, parse, load / parse);
  return 0;
}
