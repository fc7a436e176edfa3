// A cached preview answered over loopback, beside the same bytes served as a plain static file
// through the same route: the preview cache should cost next to nothing once warm.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "media/media.h"
#include "netutil/http.h"
#include "server/local_preview.h"
#include "server/server.h"
#include "settings/settings.h"
#include "source.h"

namespace {

namespace fs = std::filesystem;
using namespace velmora;

// Runs a real server over a temporary home holding one large photo, requests its preview once and
// saves the answer's body as a second file. One benchmark then asks for the preview again and the
// other for that copy, so both move the same bytes and differ in the cache work. The first request
// must come before either loop, as it fills the cache and supplies the copy.
struct Env {
  std::string home;
  std::unique_ptr<server::Server> srv;
  base::CancelFunc stop;
  std::string addr;
  std::string photo, copy;
  std::shared_ptr<netutil::Client> client = netutil::NewClient(std::chrono::seconds(30));

  Env() {
    std::string tmpl = (fs::temp_directory_path() / "velmora-preview-bench-XXXXXX").string();
    home = mkdtemp(tmpl.data());
    setenv("VELMORA_HOME", home.c_str(), 1);
    fs::path works = fs::path(home) / "works";
    fs::create_directories(works);
    (void)settings::Update([&](settings::Settings& s) {
      s.worksDir = works.string();
      return base::Status{};
    });
    photo = (works / "photo.jpg").string();
    copy = (works / "preview-copy.jpg").string();
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // server reads it.
    std::ofstream(photo, std::ios::binary) << MakeJPEG(4000, 3000);
    srv = std::make_unique<server::Server>("bench");
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    stop = cancel;
    addr = srv->Listen(ctx, 0).value();
    auto warm = Get(PreviewURL());  // renders and stores the preview
    std::ofstream(copy, std::ios::binary) << warm.body;
  }
  // The server is down before its files are deleted.
  ~Env() {
    stop();
    srv->WaitShutdown();
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  // The w parameter asks for the preview; StaticURL leaves it out and gets the file itself.
  std::string PreviewURL() const { return addr + "/files/local?w=480&p=" + netutil::QueryEscape(photo); }
  std::string StaticURL() const { return addr + "/files/local?p=" + netutil::QueryEscape(copy); }
  netutil::Response Get(const std::string& url) {
    netutil::Request r;
    r.url = url;
    r.headers = {{"X-Velmora-Token", srv->Token}};
    return client->Do(base::Context::Background(), r).value();
  }
};

Env& E() {
  static Env e;
  return e;
}

void BM_CachedPreviewHit(benchmark::State& state) {
  Env& e = E();
  for (auto _ : state) {
    auto r = e.Get(e.PreviewURL());
    // Without the header check, a preview rendered anew would pass as a hit.
    if (r.status != 200 || r.Header("X-Velmora-Cache") != "hit") state.SkipWithError("not a cache hit");
    benchmark::DoNotOptimize(r);
  }
}
// Wall time, because the server's work happens outside the calling thread.
BENCHMARK(BM_CachedPreviewHit)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SameBytesAsStaticFile(benchmark::State& state) {
  Env& e = E();
  for (auto _ : state) {
    auto r = e.Get(e.StaticURL());
    if (r.status != 200) state.SkipWithError("static file failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SameBytesAsStaticFile)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
