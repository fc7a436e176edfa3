// Galleries under load, in process through the route table and the request wrapper.
//
//   ItemQuery/report: GET /api/galleries/big/items?q=…&limit=50&offset=100 over a gallery file
//                     of 50,000 items (parsed once, then served from the file cache); the target
//                     is a median under 10 ms.
//   Picture/ours:     GET /api/galleries/pics/items/p1/image, a picture already in the gallery's
//                     cache folder (256 KiB), after one request that loads the folder's files.
//   Picture/ref:      the same file as a static file of the same server (GET /files/local),
//                     through the same token check, routing and file answer. Ratio limit 1.2.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include "../common/ratio.h"

#include "appdir/appdir.h"
#include "base/json.h"
#include "galleries/manager.h"
#include "server/h_galleries.h"
#include "netutil/url.h"
#include "server/server.h"
#include "support/fake_provider.h"
#include "../../tests/server/test_env.h"

using namespace velmora;
namespace fs = std::filesystem;

namespace {

const bool g_home = [] {
  std::string tmpl = (fs::temp_directory_path() / "velmora-galbench-XXXXXX").string();
  char* dir = mkdtemp(tmpl.data());
  setenv("VELMORA_HOME", dir ? dir : "/tmp/velmora-galbench", 1);
  setenv("VELMORA_SECRETS", "memory", 1);
  return true;
}();

constexpr int kItems = 50000;

void write(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

struct Fixture {
  std::unique_ptr<server::Server> srv;
  http::HandlerFunc handler;
  fs::path picture;
  Fixture() {
    fs::path dir = appdir::Galleries();
    base::Json items = base::Json::array();
    static const char* kCats[] = {"stand", "sit", "run", "jump", "lie"};
    for (int i = 0; i < kItems; ++i) {
      std::string n = std::to_string(i);
      items.push_back(base::Json{{"id", "pose-" + n},
                                 {"name", "姿态 " + n},
                                 {"nameEn", "Pose " + n},
                                 {"category", kCats[i % 5]},
                                 {"tags", {"tag" + std::to_string(i % 97), i % 10 == 0 ? "Dance" : "daily"}},
                                 {"promptZh", "人物姿态参考第 " + n + " 号，自然站立，双手放松"},
                                 {"image", "cache/big/" + n + ".png"},
                                 {"remoteImage", "https://pictures.invalid/big/" + n + ".png"}});
    }
    write(dir / "big.json", base::Marshal(base::Json{{"id", "big"}, {"name", "大图库"}, {"items", items}}));
    std::string bytes = testing::FakeProvider::PNG();
    bytes.resize(256 * 1024, '\0');
    picture = dir / "cache" / "pics" / "p1.png";
    write(picture, bytes);
    write(dir / "pics.json", base::Marshal(base::Json{
                                 {"items", base::Json::array({base::Json{{"id", "p1"}, {"image", "cache/pics/p1.png"}}})}}));
    srv = std::make_unique<server::Server>("bench");
    srv->Galleries = server::newGalleriesManager(*srv);
    handler = srv->Handler();
  }
};

Fixture& fx() {
  static Fixture f;
  return f;
}

void get(benchmark::State& st, const std::string& target, size_t* bytes) {
  auto& f = fx();
  http::RecordingWriter w;
  auto r = testing::MakeRequest("GET", target, {{"X-Velmora-Token", f.srv->Token}});
  f.handler(w, r);
  if (w.Code() != 200) st.SkipWithError(("GET " + target + " failed").c_str());
  *bytes = w.Body().size();
}

void ItemQuery(benchmark::State& st) {
  size_t bytes = 0;
  get(st, "/api/galleries/big/items?q=dance&limit=50&offset=100", &bytes);  // parse the file once
  for (auto _ : st) {
    get(st, "/api/galleries/big/items?q=dance&limit=50&offset=100", &bytes);
    benchmark::DoNotOptimize(bytes);
  }
  st.counters["bytes"] = double(bytes);
}

void PictureOurs(benchmark::State& st) {
  size_t bytes = 0;
  // The first lookup reads every gallery file of the folder (the 50,000-item one too); a cached
  // hit is what is measured. Without this the interleaved runs, whose iteration count the first
  // repetition fixes, time one cold request each.
  get(st, "/api/galleries/pics/items/p1/image", &bytes);
  for (auto _ : st) {
    get(st, "/api/galleries/pics/items/p1/image", &bytes);
    benchmark::DoNotOptimize(bytes);
  }
  st.counters["bytes"] = double(bytes);
}

void PictureRef(benchmark::State& st) {
  auto& f = fx();
  const std::string target = "/files/local?p=" + netutil::QueryEscape(f.picture.string());
  size_t bytes = 0;
  get(st, target, &bytes);  // warmed like ours
  for (auto _ : st) {
    get(st, target, &bytes);
    benchmark::DoNotOptimize(bytes);
  }
}

}  // namespace

BENCHMARK(ItemQuery)->Name("ItemQuery/report")->Unit(benchmark::kMillisecond)->Repetitions(7);
BENCHMARK(PictureOurs)->Name("Picture/ours")->Unit(benchmark::kMicrosecond)->Repetitions(7);
BENCHMARK(PictureRef)->Name("Picture/ref")->Unit(benchmark::kMicrosecond)->Repetitions(7);

int main(int argc, char** argv) { return bench::RunWithRatios(argc, argv, 1.2); }
