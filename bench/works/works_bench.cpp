// GET /api/works?limit=48 over 100,000 runs with four images each, through the server's whole
// request path (security middleware, router, wrapper, store, JSON) in process. Besides the time
// it counts the image queries each page issues, seen by a statement trace installed on every
// connection SQLite opens: a page must cost at most two, never one per run.
//
//   works_bench --benchmark_filter=WorksPage
//
// Counters: p50_ms / max_ms over the iterations, imageQueries per page (a page with more than 2
// fails the benchmark). ListRunsOnly and CountOnly show the store's share and the floor its
// total count sets; WorksPageLiveIndex the same pages over a count-covering index.
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "../../tests/server/raw_http.h"
#include "../common/scratch.h"
#include "../common/sqlite_check.h"
#include "base/context.h"
#include "base/json.h"
#include "server/http/http.h"
#include "server/server.h"
#include "settings/settings.h"
#include "store/store.h"

namespace fs = std::filesystem;
using namespace velmora;

namespace {

constexpr int kRuns = 100000;
constexpr int kImagesPerRun = 4;

// The workbench's home for this run, removed at exit.
struct Scratch : bench::ScratchDir {
  Scratch() : ScratchDir("velmora-works-bench") {
    setenv("VELMORA_HOME", dir.c_str(), 1);
    setenv("VELMORA_SECRETS", "memory", 1);
  }
};
Scratch& scratch() {
  static Scratch s;
  return s;
}

// Image queries seen on any connection: statements that select from the images table.
std::atomic<int64_t> g_imageQueries{0};

int traceStmt(unsigned type, void*, void* p, void*) {
  if (type != SQLITE_TRACE_STMT) return 0;
  const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(p));
  if (sql && std::strncmp(sql, "SELECT", 6) == 0 && std::strstr(sql, " FROM images WHERE")) ++g_imageQueries;
  return 0;
}

int installTrace(sqlite3* db, const char**, const sqlite3_api_routines*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, traceStmt, nullptr);
  return SQLITE_OK;
}

// Fills the store's file in one transaction with the rows InsertRun would write.
void populate(const fs::path& file, const fs::path& works) {
  sqlite3* db = nullptr;
  bench::CheckSqlite(sqlite3_open(file.c_str(), &db), db);
  bench::CheckSqlite(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
  sqlite3_stmt *run = nullptr, *img = nullptr, *fts = nullptr;
  bench::CheckSqlite(sqlite3_prepare_v2(db,
                           "INSERT INTO runs (id, created_at, updated_at, mode, title, original_request, prompt_zh, "
                           "prompt_en, recipe, model, source, status, dir, starred, group_id, meta) VALUES "
                           "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,'{}')",
                           -1, &run, nullptr),
        db);
  bench::CheckSqlite(sqlite3_prepare_v2(db,
                           "INSERT INTO images (id, run_id, idx, status, path, thumb, width, height, sha256, theme, "
                           "prompt, created_at, updated_at, meta) VALUES (?,?,?,?,?,?,1024,1365,?,?,?,?,?,?)",
                           -1, &img, nullptr),
        db);
  bench::CheckSqlite(sqlite3_prepare_v2(db, "INSERT INTO runs_fts (run_id, text) VALUES (?, ?)", -1, &fts, nullptr), db);
  auto bind = [](sqlite3_stmt* s, int i, const std::string& v) {
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  };
  auto step = [&](sqlite3_stmt* s) {
    int rc = sqlite3_step(s);
    bench::CheckSqlite(rc == SQLITE_DONE ? SQLITE_OK : rc, db);
    sqlite3_reset(s);
  };
  for (int i = 0; i < kRuns; ++i) {
    char id[40], at[40];
    std::snprintf(id, sizeof id, "run_20260101T000000_%012d", i);
    std::snprintf(at, sizeof at, "2026-01-01T%02d:%02d:%02d.%06dZ", (i / 3600) % 24, (i / 60) % 60, i % 60, i);
    std::string dir = (works / "2026-01-01" / id).string();
    std::string title = "春天的小猫 " + std::to_string(i);
    bind(run, 1, id);
    bind(run, 2, at);
    bind(run, 3, at);
    bind(run, 4, i % 5 ? "single" : "series");
    bind(run, 5, title);
    bind(run, 6, "一只在花园里的小猫");
    bind(run, 7, "小猫，花园，水彩");
    bind(run, 8, "a kitten in a garden, watercolour");
    bind(run, 9, R"({"styleIds":["FA-002"],"layoutId":"SB-001","ratio":"3:4"})");
    bind(run, 10, "site:image-2");
    bind(run, 11, "site");
    bind(run, 12, "done");
    bind(run, 13, dir);
    sqlite3_bind_int(run, 14, i % 7 == 0);
    bind(run, 15, i % 11 ? "" : "grp_1");
    step(run);
    for (int k = 0; k < kImagesPerRun; ++k) {
      std::string iid = std::string(id) + "_" + std::to_string(k);
      std::string nn = "0" + std::to_string(k + 1);
      bind(img, 1, iid);
      bind(img, 2, id);
      sqlite3_bind_int(img, 3, k);
      bind(img, 4, "done");
      bind(img, 5, dir + "/" + nn + ".png");
      bind(img, 6, dir + "/.thumbs/" + nn + ".jpg");
      bind(img, 7, std::string(64, 'a'));
      bind(img, 8, title);
      bind(img, 9, "a kitten in a garden, watercolour");
      bind(img, 10, at);
      bind(img, 11, at);
      bind(img, 12, R"({"modelRef":"site:image-2","requestId":"3f1e"})");
      step(img);
    }
    bind(fts, 1, id);
    bind(fts, 2, title + "\n一只在花园里的小猫");
    step(fts);
  }
  for (auto* s : {run, img, fts}) sqlite3_finalize(s);
  bench::CheckSqlite(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  sqlite3_close(db);
}

struct Fixture {
  std::shared_ptr<store::DB> db;
  std::unique_ptr<server::Server> srv;
  server::http::HandlerFunc handler;

  Fixture() {
    Scratch& sc = scratch();
    fs::path works = sc.dir / "works";
    fs::create_directories(works);
    (void)settings::Update([&](settings::Settings& c) -> base::Status {
      c.worksDir = works.string();
      return {};
    });
    fs::path file = sc.dir / "db.sqlite";
    { auto first = store::DB::Open(file.string()); }  // schema
    populate(file, works);
    sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(installTrace));
    db = *store::DB::Open(file.string());
    srv = std::make_unique<server::Server>("bench");
    srv->DB = db;
    handler = srv->Handler();
  }
  // The server on a loopback port, started on first use.
  int port() {
    if (port_ == 0) {
      auto addr = srv->Listen(base::Context::Background(), 0);
      if (!addr) std::abort();
      port_ = std::stoi(addr->substr(addr->rfind(':') + 1));
    }
    return port_;
  }

 private:
  int port_ = 0;
};
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_WorksPage(benchmark::State& state, const std::string& target) {
  Fixture& f = fixture();
  std::vector<double> ms;
  int64_t queries = 0, pages = 0, items = 0;
  for (auto _ : state) {
    server::http::Request r;
    r.method = "GET";
    r.SetTarget(target);
    r.headers.Add("Host", "127.0.0.1:18520");
    r.headers.Add("X-Velmora-Token", f.srv->Token);
    server::http::RecordingWriter w;
    int64_t before = g_imageQueries.load();
    auto t0 = std::chrono::steady_clock::now();
    f.handler(w, r);
    auto t1 = std::chrono::steady_clock::now();
    queries = std::max(queries, g_imageQueries.load() - before);
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    if (w.Code() != 200) {
      state.SkipWithError(("status " + std::to_string(w.Code()) + ": " + w.Body()).c_str());
      return;
    }
    if (pages++ == 0) {
      auto j = base::ParseJSON(w.Body());
      items = j ? static_cast<int64_t>((*j)["items"].size()) : -1;
    }
    benchmark::DoNotOptimize(w.Body().data());
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms.empty() ? 0 : ms[ms.size() / 2];
  state.counters["max_ms"] = ms.empty() ? 0 : ms.back();
  state.counters["imageQueries"] = static_cast<double>(queries);
  state.counters["items"] = static_cast<double>(items);
  if (queries > 2) state.SkipWithError("more than 2 image queries per page");
}

// The same first page over a loopback connection (one connection per request, as a browser's
// first fetch).
void BM_WorksPageLoopback(benchmark::State& state) {
  Fixture& f = fixture();
  int port = f.port();
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = testing::Request(port, "GET", "/api/works?limit=48", {{"X-Velmora-Token", f.srv->Token}});
    auto t1 = std::chrono::steady_clock::now();
    if (r.status != 200) {
      state.SkipWithError(("status " + std::to_string(r.status)).c_str());
      return;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    benchmark::DoNotOptimize(r.body.data());
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms.empty() ? 0 : ms[ms.size() / 2];
}

// The store's share of a page: ListRuns alone (count, page, images).
void BM_ListRunsOnly(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    store::RunQuery q;
    q.Limit = 48;
    auto page = f.db->ListRuns(q);
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_ListRunsOnly)->Unit(benchmark::kMillisecond);

// The floor the store's SQL sets: the total of a page alone, on a connection of its own.
void BM_CountOnly(benchmark::State& state) {
  Fixture& f = fixture();
  (void)f;
  sqlite3* db = nullptr;
  bench::CheckSqlite(sqlite3_open_v2((scratch().dir / "db.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db);
  sqlite3_stmt* st = nullptr;
  bench::CheckSqlite(sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM runs r WHERE r.deleted_at = ''", -1, &st, nullptr), db);
  for (auto _ : state) {
    bench::CheckSqlite(sqlite3_step(st), db);
    benchmark::DoNotOptimize(sqlite3_column_int64(st, 0));
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
}
BENCHMARK(BM_CountOnly)->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(BM_WorksPage, first_page, std::string("/api/works?limit=48"))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorksPageLoopback)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WorksPage, deep_page, std::string("/api/works?limit=48&offset=50000"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WorksPage, starred_with_images, std::string("/api/works?limit=48&starred=1&hasImages=1"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WorksPage, search, std::string("/api/works?limit=48&q=4242"))
    ->Unit(benchmark::kMillisecond);

// The same pages once the database has an index that covers the live-run count
// (runs(deleted_at, created_at)): the store's schema does not have it, so this shows what adding
// it would give. Registered last: it changes the file for every benchmark after it.
void BM_WorksPageLiveIndex(benchmark::State& state, const std::string& target) {
  static bool indexed = [] {
    sqlite3* db = nullptr;
    bench::CheckSqlite(sqlite3_open((scratch().dir / "db.sqlite").c_str(), &db), db);
    bench::CheckSqlite(sqlite3_exec(db, "CREATE INDEX IF NOT EXISTS runs_live ON runs(deleted_at, created_at DESC)", nullptr,
                       nullptr, nullptr),
          db);
    sqlite3_close(db);
    return true;
  }();
  (void)indexed;
  BM_WorksPage(state, target);
}
BENCHMARK_CAPTURE(BM_WorksPageLiveIndex, first_page, std::string("/api/works?limit=48"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WorksPageLiveIndex, deep_page, std::string("/api/works?limit=48&offset=50000"))
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
