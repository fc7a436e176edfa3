// Discovery over a crowded PATH, and the cost of one turn against a tool that answers at once
// compared with spawning and reaping the same script directly.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "harnesses/discover.h"
#include "harnesses/harnesses.h"

// Measures looking up installed tools and running one chat turn, using shell scripts in a
// temporary folder in place of real tools. The benchmarks call M() before their timed loops, which
// builds that folder once and points HOME and PATH at it for the whole process. Two of them time
// Discover with and without a Rescan before each call. The other two share g_spawn_ns: the bare
// spawn stores its mean there and the chat turn divides by it, so the spawn has to run first.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace velmora;

// A temporary machine: HOME, and a PATH of 40 folders holding 2,000 files (some executable).
struct Machine {
  fs::path root;
  std::string tool;  // a fake tool that answers at once

  Machine() {
    std::string tmpl = (fs::temp_directory_path() / "velmora-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    fs::create_directories(root / "home");
    std::string path;
    for (int d = 0; d < 40; ++d) {
      fs::path dir = root / ("bin" + std::to_string(d));
      fs::create_directories(dir);
      for (int f = 0; f < 50; ++f) {
        fs::path file = dir / ("tool-" + std::to_string(d) + "-" + std::to_string(f));
        std::ofstream(file) << "#!/bin/sh\n";
        // Even numbers become executable: 25 of the 50 files in a folder, 1,000 of the 2,000.
        if (f % 2 == 0) fs::permissions(file, fs::perms::owner_all);
      }
      path += (path.empty() ? "" : ":") + dir.string();
    }
    // Two real tools among them, so some lookups hit.
    for (const char* name : {"claude", "codex"}) {
      fs::path t = root / "bin17" / name;
      // The script prints a JSON result of "ok", the text BM_ChatTurn expects back.
      std::ofstream(t) << "#!/bin/sh\necho '{\"result\":\"ok\"}'\n";
      fs::permissions(t, fs::perms::owner_all);
    }
    tool = (root / "bin17" / "claude").string();
    // Keep the folders' modification times in the past so the lookup stamp is stable.
    struct timespec old[2] = {{1000000, 0}, {1000000, 0}};
    // Has to come after the last file is created, since adding an entry updates its folder's
    // modification time.
    for (int d = 0; d < 40; ++d) ::utimensat(AT_FDCWD, (root / ("bin" + std::to_string(d))).c_str(), old, 0);
    setenv("HOME", (root / "home").c_str(), 1);
    // The made folders come before the system ones, so a claude or codex installed there comes
    // later in PATH order.
    setenv("PATH", (path + ":/usr/bin:/bin").c_str(), 1);
    unsetenv("VELMORA_HARNESS_TEST_ISOLATE");
  }
  ~Machine() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Machine& M() {
  static Machine* m = new Machine();
  return *m;
}

void BM_DiscoverWarm(benchmark::State& state) {
  M();
  harnesses::Rescan();
  // One untimed call after the rescan, so the loop measures repeated lookups only.
  harnesses::Discover({});
  for (auto _ : state) benchmark::DoNotOptimize(harnesses::Discover({}));
}
BENCHMARK(BM_DiscoverWarm)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_DiscoverFresh(benchmark::State& state) {
  M();
  for (auto _ : state) {
    // Inside the loop, so the cost of the rescan itself is counted too.
    harnesses::Rescan();
    benchmark::DoNotOptimize(harnesses::Discover({}));
  }
}
BENCHMARK(BM_DiscoverFresh)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

double g_spawn_ns = 0;

void BM_SpawnAndWait(benchmark::State& state) {
  std::string tool = M().tool;
  char* argv[] = {tool.data(), nullptr};
  auto t0 = std::chrono::steady_clock::now();
  int64_t n = 0;
  for (auto _ : state) {
    pid_t pid;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Discards the script's output, which would otherwise mix with the benchmark report.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid, tool.c_str(), &fa, nullptr, argv, environ) != 0) state.SkipWithError("spawn failed");
    posix_spawn_file_actions_destroy(&fa);
    int st;
    waitpid(pid, &st, 0);
    ++n;
  }
  // Mean per spawn, reaping included: 400 rounds in 0.6 s give 1,500,000 ns. Each run of this
  // function overwrites it, so the last run counts.
  g_spawn_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
               static_cast<double>(std::max<int64_t>(n, 1));
}
BENCHMARK(BM_SpawnAndWait)->Unit(benchmark::kMillisecond);

void BM_ChatTurn(benchmark::State& state) {
  M();
  harnesses::Rescan();
  auto [status, ok] = harnesses::Find({}, "claude");
  if (!ok || !status.available) {
    state.SkipWithError("fake tool not found");
    return;
  }
  harnesses::ChatRequest req;
  req.Harness = status;
  req.Messages = {{"user", "ping"}};
  auto t0 = std::chrono::steady_clock::now();
  int64_t n = 0;
  for (auto _ : state) {
    auto r = harnesses::Chat(base::Context::Background(), req);
    if (!r || r->Text != "ok") state.SkipWithError("turn failed");
    ++n;
  }
  double turn_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
                   static_cast<double>(std::max<int64_t>(n, 1));
  // Stays out of the report when the spawn benchmark was filtered out and left the mean at 0. A
  // 3,000,000 ns turn against a 1,500,000 ns spawn gives 2.
  if (g_spawn_ns > 0) state.counters["ratio_vs_spawn"] = turn_ns / g_spawn_ns;
}
BENCHMARK(BM_ChatTurn)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
