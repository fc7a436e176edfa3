// Generation benchmarks.
//  - BM_GenerateRequest: POST /api/generate with 12 items against the fake provider, request to
//    answer over loopback; prints the median, the time 12 prompt builds take, and the median
//    without them (the target is under 20 ms).
//  - BM_JobThroughput: 200 images through the fake provider with 5 workers; the manager's own
//    overhead is the total minus the time the same 200 calls take made directly with 5 threads
//    (the target is under 5 %).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "base/ids.h"
#include "base/strings.h"
#include "jobs/jobs.h"
#include "media/media.h"
#include "prompt/prompt.h"
#include "prompt/rules.h"
#include "providers/client.h"
#include "resources/resources.h"
#include "server/h_generate.h"
#include "support/raw_http.h"
#include "server/server.h"
#include "settings/settings.h"
#include "store/store.h"
#include "support/fake_provider.h"
#include "support/fake_site.h"

namespace {

using namespace velmora;
namespace fs = std::filesystem;
using base::Json;

// Builds one process-wide setting, a scratch data root with a fake provider, a fake site and
// settings that point at both, and times two paths through it. The request benchmark starts a
// server and a job manager, posts the same 12-item body again and again, then times the prompt
// builds alone so that their median can be subtracted. The throughput benchmark sends 200 image
// calls through plain threads, then 200 through a manager, and compares the wall times. Both reach
// the setting through env(), which must run before a store is opened because it creates the
// directory the stores live in.
struct Env {
  std::string home;
  testing::FakeProvider provider;
  testing::FakeSite site;
  settings::Provider prov;

  // The fakes are members, so they are already constructed here and can give their URLs. The
  // environment variables are set before the resources and settings calls that follow.
  Env() {
    // A RAM disk when the machine has one (or VELMORA_BENCH_DIR): the figures are then the
    // manager's own work, not the queue of a disk shared with other jobs.
    fs::path base = fs::temp_directory_path();
    std::error_code ec;
    // A set but empty variable counts as unset. The error_code overload makes a missing /dev/shm a
    // plain false instead of an exception, and the temp directory then stays in use.
    if (const char* d = std::getenv("VELMORA_BENCH_DIR"); d && *d) base = d;
    else if (fs::is_directory("/dev/shm", ec)) base = "/dev/shm";
    // mkdtemp overwrites the six X characters in place, so it needs a writable string of its own.
    std::string tmpl = (base / "velmora-jobs-bench-XXXXXX").string();
    home = mkdtemp(tmpl.data());
    setenv("VELMORA_HOME", home.c_str(), 1);
    setenv("VELMORA_SECRETS", "memory", 1);
    std::printf("data root: %s\n", home.c_str());
    // atexit takes a plain function pointer, so the lambda can't capture the path and reads it
    // from a static. The static is built before the handler is registered, so it is still alive
    // when the handler runs.
    static std::string cleanup = home;
    std::atexit([] {
      std::error_code e;
      fs::remove_all(cleanup, e);
    });
    std::string packDir = home + "/resources";
    if (resources::EnsureBuiltin(packDir)) {
      if (auto pack = resources::Load(packDir)) resources::SetCurrent(*pack);
    }
    prov.id = "prov1";
    prov.name = "bench";
    prov.kind = "openai";
    prov.purpose = "image";
    prov.baseUrl = provider.BaseURL();
    prov.enabled = true;
    // Provider id and model id together form the reference "prov1:img-1" that both benchmarks use;
    // a change to either must be made there too.
    prov.models.push_back(settings::Model{"img-1", "img", "image", {}, 0, false, false, false});
    std::string siteURL = site.URL();
    (void)settings::Update([&](settings::Settings& s) {
      s.worksDir = home + "/works";
      s.siteBase = siteURL;
      s.providers = std::vector<settings::Provider>{prov};
      return base::Status{};
    });
  }
};

// Created on first use and never deleted, so the fakes are not torn down at exit while a kept
// server may still point at them. The atexit handler removes the directory instead.
Env& env() {
  static Env* e = new Env();
  return *e;
}

// Number of the pack's first style, or an empty string when there is no current pack or it has no
// styles.
std::string style() {
  auto pack = resources::Current();
  return pack && !pack->Styles.empty() ? pack->Styles.front().Number : "";
}

double ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes a copy because sorting reorders it. An even count gives the upper of the two middle
// values, not their mean: 60 samples give index 30, the 31st smallest.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_GenerateRequest(benchmark::State& state) {
  Env& e = env();
  auto srv = std::make_shared<server::Server>("vbench");
  auto db = store::DB::Open(e.home + "/gen.sqlite");
  srv->DB = *db;
  site::ClientConfig cfg;
  cfg.version = "vbench";
  std::string siteURL = e.site.URL();
  // Captures the URL by value, since the server is kept after this function returns and a
  // reference to the local would dangle.
  cfg.base = [siteURL] { return siteURL; };
  cfg.token = []() -> base::Result<std::string> { return std::string(); };
  srv->Site = std::make_shared<site::Client>(cfg);
  auto m = server::newJobManager(*srv, [](const Json&) {});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  m->Start(ctx, 5);
  auto addr = srv->Listen(ctx, 0);
  // Port 0 lets the system pick a free port, so the real one is read from the text after the last
  // colon: an address ending in ":43121" gives 43121.
  int port = std::atoi(addr->substr(addr->rfind(':') + 1).c_str());

  Json items = Json::array();
  for (int i = 0; i < 12; i++) {
    items.push_back(Json{{"theme", "第" + std::to_string(i + 1) + "张：海边的小猫和灯塔"}, {"style", style()}, {"ratio", "3:4"}});
  }
  std::string body = Json{{"modelRef", "prov1:img-1"}, {"mode", "series"}, {"items", items}}.dump();
  std::map<std::string, std::string> headers{{"X-Velmora-Token", srv->Token}, {"Content-Type", "application/json"}};
  // Warm-up: the community catalog answer and the first connections.
  testing::Request(port, "POST", "/api/generate", headers, body);

  std::vector<double> times;
  // Samples are also collected by hand, because the median is needed for the subtraction below.
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = testing::Request(port, "POST", "/api/generate", headers, body);
    times.push_back(ms(std::chrono::steady_clock::now() - t0));
    if (r.status != 200) state.SkipWithError(("status " + std::to_string(r.status) + " " + r.body).c_str());
  }

  // The prompt builds alone, as the handler does them.
  auto pack = srv->Pack();
  prompt::Rules rules = pack->Rules.empty() ? prompt::DefaultRules() : prompt::RulesFrom(pack->Rules);
  std::vector<double> builds;
  // Each of the 50 samples covers all 12 items, parsing included, so it compares with one whole
  // request.
  for (int k = 0; k < 50; k++) {
    auto t0 = std::chrono::steady_clock::now();
    for (const auto& it : items) {
      auto in = prompt::Input::FromJson(it);
      auto res = prompt::Build(*pack, rules, *in);
      benchmark::DoNotOptimize(res);
    }
    builds.push_back(ms(std::chrono::steady_clock::now() - t0));
  }
  double med = median(times), build = median(builds);
  state.counters["median_ms"] = med;
  state.counters["prompt_build_ms"] = build;
  // A difference of two medians taken in separate loops, not of paired samples: 12.0 ms and 4.5 ms
  // give 7.5 ms.
  state.counters["median_without_build_ms"] = med - build;
  std::printf("POST /api/generate (12 items): median %.2f ms, prompt building %.2f ms, without it %.2f ms (target < 20 ms)\n",
              med, build, med - build);
  // The server goes down before the manager stops, so that no request is still being handled when
  // its manager ends.
  cancel();
  srv->WaitShutdown();
  m->Stop();
  static std::vector<std::shared_ptr<server::Server>> kept;  // tasks of the process may hold it
  kept.push_back(srv);
}
BENCHMARK(BM_GenerateRequest)->Unit(benchmark::kMillisecond)->Iterations(60);

// One image answer: a base64 PNG under data[0].b64_json, held back for the given delay to stand
// for generation time.
testing::FakeProvider::Reply slowImage(std::chrono::milliseconds delay) {
  testing::FakeProvider::Reply r;
  r.body = Json{{"data", Json::array({Json{{"b64_json", base::Base64Encode(testing::FakeProvider::PNG())}}})}}.dump();
  r.delay = delay;
  return r;
}

void BM_JobThroughput(benchmark::State& state) {
  Env& e = env();
  const int kImages = 200, kWorkers = 5, kPerRun = 10;
  const auto delay = std::chrono::milliseconds(state.range(0));
  // The image library starts once per process; a working process has long paid for that.
  (void)media::RenderPreview(testing::FakeProvider::PNG(), 480, 82);
  for (auto _ : state) {
    // The fake's own service time: the same calls, made directly with as many threads.
    for (int i = 0; i < kImages; i++) e.provider.QueueImage(slowImage(delay));
    // Hands out the calls: fetch_add returns the old value, so draws 0 to 199 each make one call
    // and a thread ends on its first draw of 200 or more. That gives exactly 200 calls however the
    // threads interleave.
    std::atomic<int> next{0};
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int w = 0; w < kWorkers; w++) {
      threads.emplace_back([&] {
        while (next.fetch_add(1) < kImages) {
          providers::ImageRequest req{"img-1", "一只小猫", "1:1", "", {}, ""};
          auto r = providers::GenerateImage(base::Context::Background(), e.prov, req);
          benchmark::DoNotOptimize(r);
        }
      });
    }
    for (auto& t : threads) t.join();
    double direct = ms(std::chrono::steady_clock::now() - t0);

    // The same number of images through the manager.
    auto db = store::DB::Open(e.home + "/tp-" + base::RandomHex(4) + ".sqlite");
    auto m = std::make_shared<jobs::Manager>(*db, nullptr);
    // The same provider as in the direct calls, so both halves talk to the same fake.
    m->UserProviders = [&] { return std::vector<settings::Provider>{e.prov}; };
    std::mutex mu;
    std::condition_variable cv;
    int done = 0;
    // Called as jobs progress, hence the lock around the count. Failed images count too; otherwise
    // one failure would leave the wait below without an end.
    m->Emit = [&](const jobs::Event& ev) {
      if (ev.Type != "image" || (ev.Status != "done" && ev.Status != "failed")) return;
      std::lock_guard<std::mutex> l(mu);
      done++;
      cv.notify_all();
    };
    std::vector<std::string> ids;
    // 200 / 10 gives 20 runs of 10 images. They are stored before the clock starts, so the inserts
    // are not part of the manager's time.
    for (int r = 0; r < kImages / kPerRun; r++) {
      store::Run run;
      run.ID = base::NewID("run");
      run.Mode = "series";
      run.Model = "prov1:img-1";
      run.Source = "provider";
      run.Dir = jobs::RunDir(run.ID);
      std::vector<store::Image> imgs;
      for (int i = 0; i < kPerRun; i++) {
        jobs::Spec spec;
        spec.modelRef = "prov1:img-1";
        spec.model = "img-1";
        spec.prompt = "一只小猫";
        spec.ratio = "1:1";
        spec.requestId = base::NewUUID();
        store::Image img;
        img.ID = base::NewID("img");
        img.Idx = i;
        // Enqueue receives only the image id, so the job's details have to be in the stored row.
        img.Meta = base::Marshal(spec.ToJson());
        imgs.push_back(img);
      }
      (void)(*db)->InsertRun(run, imgs);
      for (auto& img : imgs) ids.push_back(img.ID);
    }
    // A second batch of replies, one for each image, also queued before the clock starts.
    for (int i = 0; i < kImages; i++) e.provider.QueueImage(slowImage(delay));
    auto t1 = std::chrono::steady_clock::now();
    m->Start(base::Context::Background(), kWorkers);
    for (const auto& id : ids) m->Enqueue(id);
    {
      std::unique_lock<std::mutex> l(mu);
      // The predicate is tested before sleeping, so events that arrived before this point are not
      // missed.
      cv.wait(l, [&] { return done >= kImages; });
    }
    double total = ms(std::chrono::steady_clock::now() - t1);
    // The Emit callback refers to mu, cv and done, which are destroyed before m, so the workers
    // must be stopped while those still exist.
    m->Stop();
    // Share of the manager's time, not of the direct time: 4100 ms direct and 4200 ms managed give
    // 100 / 4200, about 2.38 %. It is negative when the manager's half happens to be faster.
    double overhead = (total - direct) / total * 100.0;
    state.counters["direct_ms"] = direct;
    state.counters["manager_ms"] = total;
    state.counters["overhead_pct"] = overhead;
    std::printf("200 images, 5 workers, fake %lld ms per image: direct %.0f ms, manager %.0f ms, overhead %.2f %% (target < 5 %%)\n",
                static_cast<long long>(delay.count()), direct, total, overhead);
  }
}
// The argument is the fake delay in milliseconds. With 5 workers, 200 images at 100 ms need at
// least 40 × 100 = 4000 ms in each half.
BENCHMARK(BM_JobThroughput)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace


BENCHMARK_MAIN();
