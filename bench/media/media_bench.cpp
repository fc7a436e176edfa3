// Preview rendering: a 4000 × 3000 JPEG to a 480-pixel preview, beside the image library's own
// thumbnail call on the same file and size, and the peak memory of one cold preview.
#include <benchmark/benchmark.h>
#include <vips/vips.h>

#include <fstream>
#include <string>

#include "media/media.h"
#include "source.h"

namespace {

const std::string& Source() {
  static std::string s = [] {
    std::string jpeg = MakeJPEG(4000, 3000);
    vips_cache_set_max(0);  // cold: no iteration reuses an operation of an earlier one
    return jpeg;
  }();
  return s;
}

void BM_RenderPreview4000x3000To480(benchmark::State& state) {
  const std::string& src = Source();
  for (auto _ : state) {
    auto p = velmora::media::RenderPreview(src, 480);
    if (!p) state.SkipWithError(p.error().message().c_str());
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_RenderPreview4000x3000To480)->Unit(benchmark::kMillisecond)->UseRealTime();

// The library's own thumbnailer on the same bytes, same size, same JPEG quality.
void BM_VipsThumbnail4000x3000To480(benchmark::State& state) {
  const std::string& src = Source();
  for (auto _ : state) {
    VipsImage* out = nullptr;
    if (vips_thumbnail_buffer(const_cast<char*>(src.data()), src.size(), &out, 480, "height", 480, nullptr) != 0) {
      state.SkipWithError("thumbnail failed");
      break;
    }
    void* buf = nullptr;
    size_t len = 0;
    vips_jpegsave_buffer(out, &buf, &len, "Q", 82, "strip", TRUE, nullptr);
    benchmark::DoNotOptimize(buf);
    g_free(buf);
    g_object_unref(out);
  }
}
BENCHMARK(BM_VipsThumbnail4000x3000To480)->Unit(benchmark::kMillisecond)->UseRealTime();

long ProcStatusKiB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

// Peak resident memory of one cold preview: the high-water mark is reset just before the call
// (Linux clear_refs 5) and read after it. Reported as counters, not timed.
void BM_PreviewPeakMemory(benchmark::State& state) {
  const std::string& src = Source();
  double peak_mib = 0, growth_mib = 0;
  for (auto _ : state) {
    state.PauseTiming();
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    long before = ProcStatusKiB("VmRSS:");
    state.ResumeTiming();
    auto p = velmora::media::RenderPreview(src, 480);
    benchmark::DoNotOptimize(p);
    state.PauseTiming();
    long hwm = ProcStatusKiB("VmHWM:");
    peak_mib = hwm / 1024.0;
    growth_mib = std::max(growth_mib, (hwm - before) / 1024.0);
    state.ResumeTiming();
  }
  state.counters["process_peak_MiB"] = peak_mib;
  state.counters["preview_extra_MiB"] = growth_mib;
}
BENCHMARK(BM_PreviewPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
