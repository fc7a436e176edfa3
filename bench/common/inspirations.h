// A sample inspiration library for benchmarks: count records spread over the given folders (every
// 13th ungrouped), with prompts, tags, sources and favourites, stored under the ids
// "insp_bench_<i>".
#pragma once

#include <string>
#include <vector>

#include "inspirations/records.h"

namespace velmora::bench {

inline std::string InspirationBenchID(int i) { return "insp_bench_" + std::to_string(i); }

inline void FillInspirations(inspirations::Store& st, int count, const std::vector<std::string>& folders) {
  (void)st.loadSavedInspirationFolders();
  for (int i = 0; i < count; ++i) {
    inspirations::Data d;
    d.title = "灵感 " + std::to_string(i);
    d.prompt = "A cinematic portrait of subject " + std::to_string(i) + " with soft window lighting, 35mm lens";
    d.promptZh = "电影感人像，柔和的窗光，编号 " + std::to_string(i);
    d.rawText = d.prompt + "\n\n#ai #art";
    d.folder = i % 13 == 0 ? "" : folders[static_cast<size_t>(i) % folders.size()];
    d.tags = {"tag" + std::to_string(i % 50), "人像"};
    d.source = i % 3 ? "x" : "import";
    d.sourceUrl = "https://x.com/someone/status/" + std::to_string(100000 + i);
    d.favorite = i % 17 == 0;
    (void)st.saveInspiration(InspirationBenchID(i), d);
  }
}

}  // namespace velmora::bench
