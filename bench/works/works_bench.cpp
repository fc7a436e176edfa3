// The works wall as the library grows: GET /api/works pages, search and the starred +
// has-pictures filter at 1k, 10k and 100k runs (four images each), each beside a fair peer, plus
// /api/boot and start-up of the executable on a 100k-run data root.
//
//   WorksList/ours/<n>/<query>   our server over loopback: middleware, router, wrapper, store,
//                                the direct row encoding.
//   WorksList/ref/<n>/<query>    the fair peer: a bare cpp-httplib server on the same file
//                                issuing the same SQL through the SQLite C API (the kept total or
//                                the same COUNT, the page, one image query) over as many
//                                connections as the store keeps, and writing the same bytes with
//                                the Go-compatible string writer.
//   .../threads:64               the same with 64 client connections at once (throughput).
//   Boot/<n>                     GET /api/boot in process (its totals are kept by the store).
//   StartupToBoot/100k           the executable started on a copy of the 100k library until
//                                /api/boot answers; idle RSS, and RSS 10 s after a burst of 64
//                                connections asking for pages.
//
// Repetitions of ours and the peer are interleaved (bench/common/ratio.h); the end prints the
// median ratio per pair with its spread, and the growth from 1k to 100k.
//
//   works_bench --benchmark_filter=WorksList/.*/100k
//   VELMORA_BENCH_SIZES=1000 works_bench     only the 1k library (start-up then runs on it)
//
// Counter imageQueries: image statements per page seen on every connection our store opens (a
// page must cost at most two, never one per run).
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include "../common/ratio.h"
#include "../common/scratch.h"
#include "../common/sqlite_check.h"
#include "../common/rss.h"
#include "../common/velmora_web.h"
#include "base/context.h"
#include "base/json.h"
#include "http/http.h"
#include "server/server.h"
#include "settings/settings.h"
#include "store/store.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace velmora;

namespace {

constexpr int kImagesPerRun = 4;
// The library sizes: 1k, 10k and 100k runs, or those listed in VELMORA_BENCH_SIZES (e.g. "1000"),
// which spares building the large libraries while looking at one.
const std::vector<int> kSizes = [] {
  std::vector<int> v;
  if (const char* e = std::getenv("VELMORA_BENCH_SIZES")) {
    for (const char* p = e; *p;) {
      char* end = nullptr;
      long n = std::strtol(p, &end, 10);
      if (end == p) break;
      if (n > 0) v.push_back(static_cast<int>(n));
      p = *end ? end + 1 : end;
    }
  }
  if (v.empty()) v = {1000, 10000, 100000};
  return v;
}();

std::string sizeName(int n) { return std::to_string(n / 1000) + "k"; }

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

// Fills a store file (schema already made by DB::Open) in one transaction with the rows InsertRun
// would write: n runs, a seventh of them starred, four finished images each.
void populate(const fs::path& file, const fs::path& works, int n) {
  sqlite3* db = nullptr;
  bench::CheckSqlite(sqlite3_open(file.c_str(), &db), db);
  bench::CheckSqlite(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
  sqlite3_stmt *run = nullptr, *img = nullptr, *fts = nullptr;
  bench::CheckSqlite(sqlite3_prepare_v2(db,
                                        "INSERT INTO runs (id, created_at, updated_at, mode, title, original_request, "
                                        "prompt_zh, prompt_en, recipe, model, source, status, dir, starred, group_id, "
                                        "meta) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,'{}')",
                                        -1, &run, nullptr),
                     db);
  bench::CheckSqlite(sqlite3_prepare_v2(db,
                                        "INSERT INTO images (id, run_id, idx, status, path, thumb, width, height, "
                                        "sha256, theme, prompt, created_at, updated_at, meta) VALUES "
                                        "(?,?,?,?,?,?,1024,1365,?,?,?,?,?,?)",
                                        -1, &img, nullptr),
                     db);
  bench::CheckSqlite(sqlite3_prepare_v2(db, "INSERT INTO runs_fts (run_id, text) VALUES (?, ?)", -1, &fts, nullptr),
                     db);
  auto bind = [](sqlite3_stmt* s, int i, const std::string& v) {
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  };
  auto step = [&](sqlite3_stmt* s) {
    int rc = sqlite3_step(s);
    bench::CheckSqlite(rc == SQLITE_DONE ? SQLITE_OK : rc, db);
    sqlite3_reset(s);
  };
  for (int i = 0; i < n; ++i) {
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

// A data root holding a store of n runs: the schema, the rows, then one opening of the store as
// the workbench would open it (which also gathers the planner's statistics).
fs::path makeRoot(const fs::path& root, int n) {
  fs::path works = root / "works";
  fs::create_directories(works);
  fs::path file = root / store::kFileName;
  { auto first = store::DB::Open(file.string()); }
  populate(file, works, n);
  { auto again = store::DB::Open(file.string()); }
  return file;
}

// ---- the fair peer ----

#define PEER_RUN_COLS                                                                                    \
  "r.id, r.created_at, r.updated_at, r.mode, r.title, r.original_request, r.prompt_zh, r.prompt_en, "   \
  "r.recipe, r.model, r.model_label, r.source, r.cost_cents, r.free_count, r.status, r.error, r.dir, "  \
  "r.starred, r.parent_id, r.group_id, r.remote_run_id, r.published_work_id, r.published_url, "         \
  "r.published_inspiration_id, r.published_inspiration_url, r.meta"
#define PEER_IMAGE_COLS                                                                   \
  "id, run_id, idx, status, path, thumb, width, height, sha256, theme, prompt, error, " \
  "remote_task_id, cost_cents, created_at, updated_at, meta"

const char* const kRunKeys[] = {"id", "createdAt", "updatedAt", "mode", "title", "originalRequest", "promptZh",
                                "promptEn", "recipe", "model", "modelLabel", "source", "costCents", "freeCount",
                                "status", "error", "dir", "starred", "parentId", "groupId", "remoteRunId",
                                "publishedWorkId", "publishedUrl", "publishedInspirationId",
                                "publishedInspirationUrl", "meta"};
const char* const kImageKeys[] = {"id", "runId", "idx", "status", "path", "thumb", "width", "height", "sha256",
                                  "theme", "prompt", "error", "remoteTaskId", "costCents", "createdAt",
                                  "updatedAt", "meta"};

std::string_view text(sqlite3_stmt* s, int i) {
  const char* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(s, i))) : std::string_view();
}
void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
// One row as the JSON object of its keys: integer columns as numbers, raw JSON columns as
// they are, the star as a boolean, the rest as strings.
void appendRow(std::string& out, sqlite3_stmt* s, const char* const* keys, int n, std::initializer_list<int> ints,
               std::initializer_list<int> raws, int boolean) {
  out.push_back('{');
  for (int i = 0; i < n; ++i) {
    if (i) out.push_back(',');
    out.push_back('"');
    out.append(keys[i]);
    out.append("\":");
    if (std::find(ints.begin(), ints.end(), i) != ints.end()) {
      appendInt(out, sqlite3_column_int64(s, i));
    } else if (std::find(raws.begin(), raws.end(), i) != raws.end()) {
      std::string_view v = text(s, i);
      out.append(v.empty() ? std::string_view("null") : v);
    } else if (i == boolean) {
      out.append(sqlite3_column_int64(s, i) == 1 ? "true" : "false");
    } else {
      base::AppendJSONString(out, text(s, i));
    }
  }
}

// A connection with its statements prepared once.
struct PeerConn {
  sqlite3* db = nullptr;
  std::map<std::string, sqlite3_stmt*> stmts;
  sqlite3_stmt* prepare(const std::string& sql) {
    auto it = stmts.find(sql);
    if (it != stmts.end()) {
      sqlite3_reset(it->second);
      sqlite3_clear_bindings(it->second);
      return it->second;
    }
    sqlite3_stmt* s = nullptr;
    bench::CheckSqlite(sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr), db);
    stmts[sql] = s;
    return s;
  }
};

// At most kPeerConns connections shared by the server's threads, as many as the store keeps:
// one SQLite connection per thread at 64 threads spends its time in SQLite's shared locks and
// would make any server with a bounded pool look fast beside it.
constexpr size_t kPeerConns = 4;

struct Peer {
  fs::path file;
  httplib::Server srv;
  std::thread thread;
  int port = 0;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<PeerConn>> all;
  std::vector<PeerConn*> idle;

  explicit Peer(fs::path f) : file(std::move(f)) {
    srv.set_keep_alive_max_count(1000000);
    srv.set_tcp_nodelay(true);
    // More threads than client connections, as our server grows its workers: with exactly 64,
    // connections of a finished run still being closed keep new ones waiting.
    srv.new_task_queue = [] { return new httplib::ThreadPool(256); };
    srv.Get("/api/works", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    port = srv.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  PeerConn* take() {
    std::unique_lock<std::mutex> lk(mu);
    for (;;) {
      if (!idle.empty()) {
        PeerConn* c = idle.back();
        idle.pop_back();
        return c;
      }
      if (all.size() < kPeerConns) break;
      cv.wait(lk);
    }
    auto c = std::make_unique<PeerConn>();
    bench::CheckSqlite(sqlite3_open_v2(file.c_str(), &c->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr),
                       c->db);
    sqlite3_busy_timeout(c->db, 5000);
    all.push_back(std::move(c));
    return all.back().get();
  }
  void give(PeerConn* c) {
    std::lock_guard<std::mutex> lk(mu);
    idle.push_back(c);
    cv.notify_one();
  }
  void answer(const httplib::Request& req, httplib::Response& res) {
    PeerConn* c = take();
    answerOn(*c, req, res);
    give(c);
  }
  // The store's statements for the three query forms the benchmark asks for.
  void answerOn(PeerConn& c, const httplib::Request& req, httplib::Response& res) {
    std::string q = req.get_param_value("q");
    bool starred = req.get_param_value("starred") == "1";
    bool hasImages = req.get_param_value("hasImages") == "1";
    std::string where = "r.deleted_at = ''";
    if (!q.empty()) where = "+r.deleted_at = '' AND r.id IN (SELECT run_id FROM runs_fts WHERE runs_fts MATCH ?)";
    if (starred) where += " AND r.starred = 1";
    if (hasImages) where += " AND r.pictures > 0";
    std::string from = "runs r";
    if (q.empty() && starred && hasImages) from = "runs r INDEXED BY runs_starred_pictures";
    std::string match = "\"" + q + "\"";
    auto bindQ = [&](sqlite3_stmt* s) {
      if (!q.empty()) sqlite3_bind_text(s, 1, match.data(), static_cast<int>(match.size()), SQLITE_STATIC);
    };
    int64_t total = 0;
    {
      bool every = q.empty() && !starred && !hasImages;
      sqlite3_stmt* s = c.prepare(every ? "SELECT runs, images, cost_cents FROM stats WHERE id = 1"
                                        : "SELECT COUNT(*) FROM " + from + " WHERE " + where);
      if (!every) bindQ(s);
      if (sqlite3_step(s) == SQLITE_ROW) total = sqlite3_column_int64(s, 0);
    }
    std::string out = "{\"items\":[";
    std::vector<std::string> ids;
    std::vector<std::string> rows;
    {
      sqlite3_stmt* s = c.prepare("SELECT " PEER_RUN_COLS " FROM " + from + " WHERE " + where +
                                  " ORDER BY r.created_at DESC LIMIT ? OFFSET ?");
      bindQ(s);
      int at = q.empty() ? 1 : 2;
      sqlite3_bind_int64(s, at, 48);
      sqlite3_bind_int64(s, at + 1, 0);
      while (sqlite3_step(s) == SQLITE_ROW) {
        ids.emplace_back(text(s, 0));
        rows.emplace_back();
        appendRow(rows.back(), s, kRunKeys, 26, {12, 13}, {8, 25}, 17);
      }
    }
    std::map<std::string, std::string> images;  // run id -> its encoded images
    if (!ids.empty()) {
      std::string sql = "SELECT " PEER_IMAGE_COLS " FROM images WHERE run_id IN (";
      for (size_t i = 0; i < ids.size(); ++i) sql += i ? ",?" : "?";
      sql += ") ORDER BY run_id, idx";
      sqlite3_stmt* s = c.prepare(sql);
      for (size_t i = 0; i < ids.size(); ++i) {
        sqlite3_bind_text(s, static_cast<int>(i + 1), ids[i].data(), static_cast<int>(ids[i].size()), SQLITE_STATIC);
      }
      while (sqlite3_step(s) == SQLITE_ROW) {
        std::string& dst = images[std::string(text(s, 1))];
        dst.push_back(dst.empty() ? '[' : ',');
        appendRow(dst, s, kImageKeys, 17, {2, 6, 7, 13}, {16}, -1);
        dst.push_back('}');
      }
    }
    for (size_t i = 0; i < rows.size(); ++i) {
      if (i) out.push_back(',');
      out.append(rows[i]);
      auto it = images.find(ids[i]);
      if (it != images.end()) {
        out.append(",\"images\":");
        out.append(it->second);
        out.push_back(']');
      }
      out.push_back('}');
    }
    out.append("],\"total\":");
    appendInt(out, total);
    out.append("}\n");
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::move(out), "application/json; charset=utf-8");
  }
  ~Peer() {
    srv.stop();
    if (thread.joinable()) thread.join();
    for (auto& c : all) {
      for (auto& [_, s] : c->stmts) sqlite3_finalize(s);
      sqlite3_close(c->db);
    }
  }
};

// ---- ours ----

struct Library {
  int n = 0;
  fs::path file;
  std::shared_ptr<store::DB> db;
  std::unique_ptr<server::Server> srv;
  http::HandlerFunc handler;
  int port = 0;
  std::unique_ptr<Peer> peer;
};

std::map<int, Library>& libraries() {
  static std::map<int, Library> m;
  return m;
}

void openLibraries() {
  Scratch& sc = scratch();
  (void)settings::Update([&](settings::Settings& c) -> base::Status {
    c.worksDir = (sc.dir / "works").string();
    return {};
  });
  for (int n : kSizes) {
    Library& lib = libraries()[n];
    lib.n = n;
    lib.file = makeRoot(sc.dir / ("lib-" + sizeName(n)), n);
  }
  sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(installTrace));
  for (int n : kSizes) {
    Library& lib = libraries()[n];
    lib.db = *store::DB::Open(lib.file.string());
    lib.srv = std::make_unique<server::Server>("bench");
    lib.srv->DB = lib.db;
    lib.handler = lib.srv->Handler();
    auto addr = lib.srv->Listen(base::Context::Background(), 0);
    if (!addr) std::abort();
    lib.port = std::stoi(addr->substr(addr->rfind(':') + 1));
    lib.peer = std::make_unique<Peer>(lib.file);
  }
}

struct Query {
  const char* name;
  const char* target;
};
const Query kQueries[] = {
    {"page", "/api/works?limit=48"},
    {"search", "/api/works?limit=48&q=4242"},  // 20 hits at 100k (fewer below)
    {"starred_pictures", "/api/works?limit=48&starred=1&hasImages=1"},
};

// Pages over one keep-alive connection per benchmark thread.
void BM_WorksList(benchmark::State& state, int n, std::string target, bool ours) {
  Library& lib = libraries()[n];
  httplib::Client cli("127.0.0.1", ours ? lib.port : lib.peer->port);
  cli.set_keep_alive(true);
  cli.set_tcp_nodelay(true);
  cli.set_read_timeout(60);
  httplib::Headers h{{"X-Velmora-Token", lib.srv->Token}};
  int64_t queries = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    int64_t before = g_imageQueries.load();
    auto res = cli.Get(target, h);
    if (!res || res->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    if (ours && state.threads() == 1) queries = std::max(queries, g_imageQueries.load() - before);
    bytes = res->body.size();
    benchmark::DoNotOptimize(res->body.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  if (ours && state.threads() == 1) {
    state.counters["imageQueries"] = static_cast<double>(queries);
    if (queries > 2) state.SkipWithError("more than 2 image queries per page");
  }
}

// The answers of ours and the peer, byte for byte, so the peer is known to do the same work.
bool sameAnswers() {
  bool ok = true;
  for (int n : kSizes) {
    Library& lib = libraries()[n];
    for (const auto& q : kQueries) {
      httplib::Client a("127.0.0.1", lib.port), b("127.0.0.1", lib.peer->port);
      auto ra = a.Get(q.target, {{"X-Velmora-Token", lib.srv->Token}});
      auto rb = b.Get(q.target);
      if (!ra || !rb || ra->status != 200 || ra->body != rb->body) {
        std::fprintf(stderr, "peer answer differs: %s at %d runs\n", q.target, n);
        ok = false;
      }
    }
  }
  return ok;
}

void BM_Boot(benchmark::State& state, int n) {
  Library& lib = libraries()[n];
  for (auto _ : state) {
    http::Request r;
    r.method = "GET";
    r.SetTarget("/api/boot");
    r.headers.Add("Host", "127.0.0.1:18520");
    r.headers.Add("X-Velmora-Token", lib.srv->Token);
    http::RecordingWriter w;
    lib.handler(w, r);
    if (w.Code() != 200) {
      state.SkipWithError("boot failed");
      break;
    }
    benchmark::DoNotOptimize(w.Body().data());
  }
}

// ---- start-up on a large data root ----

void BM_StartupToBoot(benchmark::State& state) {
  // A copy of the largest library (100k runs) (as one file, its log folded in): the same rows without
  // writing them again.
  static fs::path root = [] {
    fs::path r = scratch().dir / "startup";
    fs::create_directories(r / "works");
    sqlite3* db = nullptr;
    bench::CheckSqlite(sqlite3_open(libraries()[kSizes.back()].file.c_str(), &db), db);
    std::string into = "VACUUM INTO '" + (r / store::kFileName).string() + "'";
    bench::CheckSqlite(sqlite3_exec(db, into.c_str(), nullptr, nullptr, nullptr), db);
    sqlite3_close(db);
    return r;
  }();
  std::string exe = VELMORA_BENCH_EXE;
  double idleMiB = 0, burstMiB = 0, afterMiB = 0;
  for (auto _ : state) {
    auto started = velmora::bench::StartVelmoraWeb(exe, root.string());
    if (!started.pid) break;
    pid_t pid = started.pid;
    int port = started.port;
    bool ok = started.ok;
    std::string token = started.token;
    state.SetIterationTime(started.seconds);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    idleMiB = bench::RssMiB(pid);
    if (ok && state.iterations() == 0) {
      // A burst: 64 connections asking for pages at once, then ten seconds of quiet.
      std::vector<std::thread> burst;
      for (int t = 0; t < 64; ++t) {
        burst.emplace_back([&, t] {
          httplib::Client cli("127.0.0.1", port);
          cli.set_keep_alive(true);
          for (int i = 0; i < 20; ++i) {
            auto r = cli.Get("/api/works?limit=48&offset=" + std::to_string((t * 20 + i) * 48),
                             {{"Cookie", "vm=" + token}});
            (void)r;
          }
        });
      }
      for (auto& th : burst) th.join();
      burstMiB = bench::RssMiB(pid);
      std::this_thread::sleep_for(std::chrono::seconds(10));
      afterMiB = bench::RssMiB(pid);
    }
    kill(pid, SIGTERM);
    int st;
    waitpid(pid, &st, 0);
    if (!ok) {
      state.SkipWithError("boot did not answer");
      break;
    }
  }
  state.counters["idle_rss_MiB"] = idleMiB;
  state.counters["burst_rss_MiB"] = burstMiB;
  state.counters["rss_10s_after_burst_MiB"] = afterMiB;
}

void registerAll() {
  for (int n : kSizes) {
    for (const auto& q : kQueries) {
      for (int threads : {1, 64}) {
        for (bool ours : {true, false}) {
          std::string name = std::string("WorksList/") + (ours ? "ours/" : "ref/") + sizeName(n) + "/" + q.name;
          auto* b = benchmark::RegisterBenchmark(name.c_str(), BM_WorksList, n, std::string(q.target), ours);
          b->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(threads);
          // 64 fresh connections per repetition: a short run mostly measures their first requests
          // (connecting, the server's workers starting), which hides the steady throughput.
          if (threads > 1) b->MinTime(2.0);
        }
      }
    }
    benchmark::RegisterBenchmark(("Boot/" + sizeName(n)).c_str(), BM_Boot, n)->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark(("StartupToBoot/" + sizeName(kSizes.back())).c_str(), BM_StartupToBoot)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(5)
      ->Repetitions(1);
}

// Median ratio ours/peer per query at each size, and the growth of our median from 1k to 100k.
void printGrowth(const bench::RatioReporter& rep) {
  std::printf("\ngrowth (median ms per request; ratio ours/peer median [min..max])\n");
  for (const auto& q : kQueries) {
    // Threads() set explicitly names even one thread in the benchmark's name; the 64-connection
    // runs carry their minimum time too.
    for (const char* th : {"/real_time/threads:1", "/min_time:2.000/real_time/threads:64"}) {
      std::printf("%-18s %-12s", q.name, std::strstr(th, "threads:64") ? "64 conns" : "1 conn");
      double first = 0, last = 0;
      for (int n : kSizes) {
        std::string suffix = sizeName(n) + "/" + q.name + th;
        const auto& ours = rep.Times("WorksList/ours/" + suffix);
        const auto& ref = rep.Times("WorksList/ref/" + suffix);
        auto f = bench::PairRatio(ours, ref);
        std::printf("  %s: %.3f vs %.3f (%.2fx [%.2f..%.2f])", sizeName(n).c_str(), f.oursMedian, f.refMedian,
                    f.median, f.min, f.max);
        if (n == kSizes.front()) first = f.oursMedian;
        if (n == kSizes.back()) last = f.oursMedian;
      }
      std::printf("  growth 1k->100k: %.2fx\n", first > 0 ? last / first : 0);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  openLibraries();
  if (!sameAnswers()) return 1;
  registerAll();
  bench::RatioReporter rep;
  bench::RunBenchmarks(argc, argv, rep);
  rep.PrintRatios(1.3);
  printGrowth(rep);
  return 0;
}
