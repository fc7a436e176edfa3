// A benchmark main that also prints "ours / reference" time ratios against their limits.
// Benchmarks are paired by name: "<Pair>/ours..." and "<Pair>/ref..." with the same suffix.
#pragma once

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace velmora::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
        times_[r.benchmark_name()] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Prints every ours/ref pair; returns the number of pairs over the limit.
  int PrintRatios(double limit) const {
    int over = 0;
    for (const auto& [name, t] : times_) {
      auto pos = name.find("/ours");
      if (pos == std::string::npos) continue;
      std::string ref = name.substr(0, pos) + "/ref" + name.substr(pos + 5);
      auto it = times_.find(ref);
      if (it == times_.end() || it->second <= 0) continue;
      double ratio = t / it->second;
      bool ok = ratio <= limit;
      if (!ok) ++over;
      std::printf("ratio %-50s %.3f (limit %.2f) %s\n", name.c_str(), ratio, limit, ok ? "ok" : "OVER");
    }
    return over;
  }

 private:
  std::map<std::string, double> times_;
};

// Runs the benchmarks through rep, with short default timings unless the command line sets its own.
inline void RunBenchmarks(int argc, char** argv, benchmark::BenchmarkReporter& rep) {
  std::vector<char*> args(argv, argv + argc);
  bool hasMin = false;
  for (int i = 1; i < argc; ++i) hasMin = hasMin || std::strncmp(argv[i], "--benchmark_min_time", 20) == 0;
  static char shortRun[] = "--benchmark_min_time=0.2";
  if (!hasMin) args.push_back(shortRun);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
}

inline int RunWithRatios(int argc, char** argv, double limit) {
  RatioReporter rep;
  RunBenchmarks(argc, argv, rep);
  rep.PrintRatios(limit);
  return 0;
}

}  // namespace velmora::bench
