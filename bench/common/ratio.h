// A benchmark main that also prints "ours / reference" time ratios against their limits.
// Benchmarks are paired by name: "<Pair>/ours..." and "<Pair>/ref..." with the same suffix.
//
// Unless the command line says otherwise every benchmark runs 5 repetitions with the repetitions
// of all benchmarks interleaved in random order, so ours and its reference see the same load on
// a shared machine. A pair's ratio is the median over the repetitions of ours_i / ref_i (the
// i-th repetition of each), printed with the smallest and largest of those ratios and the
// median times themselves.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace velmora::bench {

// The median of the values (the mean of the middle two for an even count); 0 for none.
inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct RatioFigure {
  double median = 0, min = 0, max = 0;  // of ours_i / ref_i
  double oursMedian = 0, refMedian = 0;
  size_t n = 0;
};

// The repetitions of a pair: ratios of the i-th repetitions, over as many as both have.
inline RatioFigure PairRatio(const std::vector<double>& ours, const std::vector<double>& ref) {
  RatioFigure f;
  std::vector<double> r;
  for (size_t i = 0; i < ours.size() && i < ref.size(); ++i) {
    if (ref[i] > 0) r.push_back(ours[i] / ref[i]);
  }
  if (r.empty()) return f;
  f.n = r.size();
  f.median = Median(r);
  f.min = *std::min_element(r.begin(), r.end());
  f.max = *std::max_element(r.begin(), r.end());
  f.oursMedian = Median(ours);
  f.refMedian = Median(ref);
  return f;
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
        times_[baseName(r)].push_back(r.GetAdjustedRealTime());
        units_[baseName(r)] = benchmark::GetTimeUnitString(r.time_unit);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Every repetition's time of a benchmark (name without "/repeats:N"), in run order.
  const std::vector<double>& Times(const std::string& name) const {
    static const std::vector<double> none;
    auto it = times_.find(name);
    return it == times_.end() ? none : it->second;
  }
  // Prints every ours/ref pair (only those whose name starts with prefix, when one is given);
  // returns the number of pairs whose median ratio is over the limit.
  int PrintRatios(double limit, const std::string& prefix = "") const {
    int over = 0;
    for (const auto& [name, t] : times_) {
      if (!name.starts_with(prefix)) continue;
      auto pos = name.find("/ours");
      if (pos == std::string::npos) continue;
      std::string ref = name.substr(0, pos) + "/ref" + name.substr(pos + 5);
      auto it = times_.find(ref);
      if (it == times_.end()) continue;
      RatioFigure f = PairRatio(t, it->second);
      if (f.n == 0) continue;
      bool ok = f.median <= limit;
      if (!ok) ++over;
      std::string unit = units_.count(name) ? units_.at(name) : "";
      std::printf("ratio %-50s %.3f [%.3f..%.3f, n=%zu] (limit %.2f) %s   ours %.4g %s, ref %.4g %s\n",
                  name.c_str(), f.median, f.min, f.max, f.n, limit, ok ? "ok" : "OVER", f.oursMedian,
                  unit.c_str(), f.refMedian, unit.c_str());
    }
    return over;
  }

 private:
  static std::string baseName(const Run& r) {
    std::string n = r.benchmark_name();
    auto pos = n.find("/repeats:");
    if (pos != std::string::npos) {
      auto end = n.find('/', pos + 1);
      n.erase(pos, end == std::string::npos ? std::string::npos : end - pos);
    }
    return n;
  }
  std::map<std::string, std::vector<double>> times_;
  std::map<std::string, std::string> units_;
};

// Runs the benchmarks through rep, with short default timings, 5 interleaved repetitions unless
// the command line sets its own.
inline void RunBenchmarks(int argc, char** argv, benchmark::BenchmarkReporter& rep) {
  std::vector<char*> args(argv, argv + argc);
  auto given = [&](const char* flag) {
    for (int i = 1; i < argc; ++i) {
      if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0) return true;
    }
    return false;
  };
  static char shortRun[] = "--benchmark_min_time=0.2";
  static char reps[] = "--benchmark_repetitions=5";
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  if (!given("--benchmark_min_time")) args.push_back(shortRun);
  if (!given("--benchmark_repetitions")) args.push_back(reps);
  if (!given("--benchmark_enable_random_interleaving")) args.push_back(interleave);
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
