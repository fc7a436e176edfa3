// The vault's link work on a sample vault: building the link index over 3,000 notes (about
// 20 MB) with its peak memory, a backlink lookup on the warm index, and a rename that rewrites
// links in 200 notes.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>

#include "../common/scratch.h"
#include "vault/links.h"

namespace {

namespace fs = std::filesystem;
using velmora::vault::LinkIndex;

void writeFile(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// 3,000 notes in 30 folders, each about 6.8 KB of text with ten wiki links to other notes.
const fs::path& sampleVault() {
  // Both statics live until the process exits, so the returned reference stays valid and every
  // later call reuses the notes written by the first.
  static velmora::bench::ScratchDir dir("vault-bench-index");
  static bool made = false;
  if (!made) {
    std::string filler;
    while (filler.size() < 6600) filler += "Some running text about the topic, with words. ";
    for (int i = 0; i < 3000; ++i) {
      std::string text = "---\naliases: [Alias " + std::to_string(i) + "]\n---\n# Note " + std::to_string(i) + "\n";
      // Since 7 has no factor in common with 3000, each k gives a note exactly one incoming link,
      // ten in all. Note 0 links to n13, n26 and so on up to n130.
      for (int k = 1; k <= 10; ++k) text += "See [[n" + std::to_string((i * 7 + k * 13) % 3000) + "]] here.\n";
      text += filler;
      writeFile(dir.dir / ("f" + std::to_string(i % 30)) / ("n" + std::to_string(i) + ".md"), text);
    }
    made = true;
  }
  return dir.dir;
}

// The process's high-water mark, in KiB on Linux. It never falls, so it also covers whatever ran
// before the call, such as writing the sample notes.
long peakRssKiB() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

void BM_IndexBuild3000Notes(benchmark::State& state) {
  const fs::path& root = sampleVault();
  size_t notes = 0;
  for (auto _ : state) {
    LinkIndex idx = LinkIndex::Build(root.string());
    notes = idx.notes.size();
    benchmark::DoNotOptimize(idx);
  }
  state.counters["notes"] = static_cast<double>(notes);
  state.counters["peak_rss_MiB"] = static_cast<double>(peakRssKiB()) / 1024.0;
}
BENCHMARK(BM_IndexBuild3000Notes)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BacklinksWarmIndex(benchmark::State& state) {
  // Google Benchmark may call this function several times while settling the iteration count; the
  // statics build the index and its backlink map once, outside the timed loop.
  static LinkIndex idx = LinkIndex::Build(sampleVault().string());
  static auto back = idx.BacklinkSources();
  size_t n = 0;
  for (auto _ : state) {
    // Note 157 lies in folder 157 % 30 = 7. Its ten links come from notes such as n2592 (k = 1:
    // 18157 % 3000 = 157).
    auto it = back.find("f7/n157.md");
    n = it == back.end() ? 0 : it->second.size();
    benchmark::DoNotOptimize(n);
  }
  state.counters["backlinks"] = static_cast<double>(n);
}
BENCHMARK(BM_BacklinksWarmIndex)->Unit(benchmark::kMicrosecond);

void BM_RenameRewrites200Notes(benchmark::State& state) {
  velmora::bench::ScratchDir dir("vault-bench-rename");
  writeFile(dir.dir / "Old.md", "# Old");
  for (int i = 0; i < 200; ++i)
    writeFile(dir.dir / ("n" + std::to_string(i) + ".md"), "Link to [[Old]] and [x](Old.md).\nMore text.\n");
  // Tracks which name the last pass left on disk, so each pass renames a file that exists and
  // finds links to rewrite.
  bool flip = false;
  int written = 0;
  for (auto _ : state) {
    std::string from = flip ? "New.md" : "Old.md", to = flip ? "Old.md" : "New.md";
    // The file moves before the links are rewritten, and both steps are timed.
    fs::rename(dir.dir / from, dir.dir / to);
    written = velmora::vault::RewriteLinksOnRename(dir.dir.string(), {{from, to}});
    flip = !flip;
  }
  state.counters["notes_written"] = written;
}
BENCHMARK(BM_RenameRewrites200Notes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
