// The inspiration wall and the link reader at size.
//
//   List/<query>   GET /api/inspirations?sync=0&... over a loopback keep-alive connection to the
//                  real server: middleware, router, the decoded-record snapshot, filters, counts
//                  and the row-by-row answer, over 20,000 records in 12 folders (target: median
//                  under 15 ms with a folder and a text filter).
//   ParsePage/2MiB the link reader's work on a 2 MiB HTML page after the fetch: title, 120 meta
//                  tags with entities, the body blocks.
//
//   inspirations_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include "../common/scratch.h"
#include "../common/inspirations.h"
#include "base/json.h"
#include "inspirations/html_meta.h"
#include "inspirations/library.h"
#include "server/h_inspirations.h"
#include "server/server.h"
#include "store/store.h"

using namespace velmora;

namespace {

const bool g_home = bench::UseScratchHome("velmora-inspbench");

constexpr int kRecords = 20000;
const char* kFolders[] = {"海报排版", "人物写真", "场景氛围", "插画绘本", "角色设定", "创意脑洞",
                          "科普信息图", "猫", "旅行", "美食", "建筑", "其他"};

struct World {
  std::shared_ptr<store::DB> db;
  std::unique_ptr<server::Server> srv;
  base::CancelFunc stop;
  int port = 0;

  World() {
    std::string root = getenv("VELMORA_HOME");
    db = *store::DB::Open(root + "/db.sqlite");
    srv = std::make_unique<server::Server>("vbench");
    srv->DB = db;
    srv->Inspirations = server::newInspirationsLibrary(*srv);
    bench::FillInspirations(srv->Inspirations->store(), kRecords, {std::begin(kFolders), std::end(kFolders)});
    auto [c, cancel] = base::WithCancel(base::Context::Background());
    stop = cancel;
    auto addr = srv->Listen(c, 0);
    port = std::atoi(addr->substr(addr->rfind(':') + 1).c_str());
  }
};

World& world() {
  static World w;
  return w;
}

void List(benchmark::State& state, const std::string& query) {
  World& w = world();
  httplib::Client cli("127.0.0.1", w.port);
  cli.set_keep_alive(true);
  httplib::Headers h{{"X-Velmora-Token", w.srv->Token}};
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = cli.Get("/api/inspirations?sync=0" + query, h);
    if (!r || r->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    bytes = r->body.size();
  }
  state.counters["answerBytes"] = double(bytes);
}

std::string bigPage() {
  std::string page = "<html><head><title>Big &amp; page &mdash; test</title>";
  for (int i = 0; i < 150; ++i) {
    page += "<meta property=\"og:image\" content=\"/img/" + std::to_string(i) + ".png?a=1&amp;b=2\">";
    page += "<meta name=\"description\" content=\"desc &quot;" + std::to_string(i) + "&quot; &eacute;\">";
  }
  page += "<script>var x = '<p>not text</p>';</script></head><body>";
  while (page.size() < (size_t(2) << 20)) {
    page += "<div class=\"card\"><p>Paragraph with entities &lt;b&gt; &copy; &#x4e2d;&#25991; and plain words</p>"
            "<span>decoration</span><li>item &hellip;</li></div>\n";
  }
  page += "</body></html>";
  return page;
}

void ParsePage(benchmark::State& state) {
  static const std::string page = bigPage();
  for (auto _ : state) {
    auto m = inspirations::parseHTMLMetadata(page, "https://example.com/a/b.html");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(page.size()));
}

}  // namespace

BENCHMARK_CAPTURE(List, folder_and_text, std::string("&folder=%E4%BA%BA%E7%89%A9%E5%86%99%E7%9C%9F&q=subject%201999"))
    ->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_CAPTURE(List, text_only, std::string("&q=subject%2012345"))->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_CAPTURE(List, tag_and_source, std::string("&tag=tag7&source=web_clip&folder=%E7%8C%AB"))
    ->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(ParsePage)->Unit(benchmark::kMillisecond)->MinTime(2);

BENCHMARK_MAIN();
