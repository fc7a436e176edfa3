// The store's cost beside the same SQL issued straight through the SQLite C API.
//
//   InsertRun/{ours,ref}: one run with 4 images and its full-text row in one transaction.
//   ListRuns/{ours,ref}/{plain,search}: a page of 60 newest runs (with their images and the
//   total), without and with a 3-character full-text search, over 100,000 runs.
//
// The files live in /dev/shm when it exists (VELMORA_BENCH_DIR overrides), so that what is
// measured is the layer rather than the disk's flush time.
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "../common/ratio.h"
#include "../common/scratch.h"
#include "../common/sqlite_check.h"
#include "base/timeutil.h"
#include "store/store.h"

namespace fs = std::filesystem;
using namespace velmora;

namespace {

// The argument p is pasted before each name by string literal concatenation, so it must be a
// literal: RUN_COLS("r.") gives "r.id, r.created_at, ...", and RUN_COLS("") bare names for the
// INSERT. The order of the 26 columns is a contract with the binds in insertRows and the column
// numbers in rawRun; change all three together.
#define RUN_COLS(p)                                                                               \
  p "id, " p "created_at, " p "updated_at, " p "mode, " p "title, " p "original_request, " p    \
    "prompt_zh, " p "prompt_en, " p "recipe, " p "model, " p "model_label, " p "source, " p      \
    "cost_cents, " p "free_count, " p "status, " p "error, " p "dir, " p "starred, " p           \
    "parent_id, " p "group_id, " p "remote_run_id, " p "published_work_id, " p "published_url, " \
    p "published_inspiration_id, " p "published_inspiration_url, " p "meta"
// Seventeen columns, in the order insertRows binds them and rawImage reads them.
#define IMAGE_COLS                                                                          \
  "id, run_id, idx, status, path, thumb, width, height, sha256, theme, prompt, error, " \
  "remote_task_id, cost_cents, created_at, updated_at, meta"

const char* kInsertRun = "INSERT INTO runs (" RUN_COLS("") ") VALUES "
                         "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
const char* kInsertImage =
    "INSERT INTO images (" IMAGE_COLS ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
const char* kInsertFTS = "INSERT INTO runs_fts (run_id, text) VALUES (?, ?)";

// Ids are printed with six digits, so text order and number order agree up to 1,000,000 runs.
constexpr int kRuns = 100000;
constexpr const char* kSearch = "owl";  // in the title of every 20th run: 5,000 matches

// No word here contains the search term, so the only matches are the titles bigDB marks. A new
// word such as "bowl" could change the 5,000.
const char* kWords[] = {"cat",     "dog",    "山水",   "sunrise", "city",   "森林",   "robot",
                        "花园",    "river",  "小猫咪", "winter",  "月光",   "castle", "海边",
                        "forest",  "星空",   "tea",    "咖啡馆", "bicycle", "雨夜",  "fox",
                        "书店",    "garden", "train",  "灯塔",    "mountain", "街角", "bridge",
                        "樱花",    "lantern", "鲸鱼",  "market",  "窗台",   "cloud",  "小狐狸",
                        "harbor",  "秋叶",   "violin", "面包店", "meadow"};
constexpr int kNumWords = sizeof(kWords) / sizeof(kWords[0]);

// A xorshift generator with a fixed seed: each benchmark that starts a fresh one draws the same
// phrases, so ours and ref insert the same rows. The state must not be zero, since the shifts and
// xors would then keep it zero for good.
struct Rng {
  uint64_t s = 0x9E3779B97F4A7C15ull;
  int next(int n) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    // The result lies in 0 to n - 1, so n must be positive.
    return static_cast<int>(s % static_cast<uint64_t>(n));
  }
};

// Words are drawn independently, so a phrase can repeat one; with no words it is empty.
std::string phrase(Rng& rng, int words) {
  std::string out;
  for (int i = 0; i < words; ++i) {
    if (i) out += ' ';
    out += kWords[rng.next(kNumWords)];
  }
  return out;
}

// A folder removed at exit.
bench::ScratchDir& scratch() {
  static bench::ScratchDir s("velmora-store-bench");
  return s;
}

sqlite3* rawOpen(const fs::path& p) {
  sqlite3* db = nullptr;
  // Without SQLITE_OPEN_CREATE a missing file is an error, so freshDB must have made it, schema
  // included, beforehand. NOMUTEX means the connection may be used by one thread at a time only.
  bench::CheckSqlite(sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr), db);
  sqlite3_busy_timeout(db, 5000);
  // SQLite keeps this setting per connection and normally starts with it off, so it has to be set
  // on each open.
  bench::CheckSqlite(sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr), db);
  return db;
}

sqlite3_stmt* prep(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* s = nullptr;
  // The caller owns the statement and must finalize it before closing the connection.
  bench::CheckSqlite(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), db);
  return s;
}

void text(sqlite3_stmt* s, int i, const std::string& v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes at once. Callers pass temporaries, such as the
  // "{}" default and the joined full-text string, which are gone before the statement is stepped.
  // Parameter numbers start at 1.
  sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

void stepDone(sqlite3* db, sqlite3_stmt* s) {
  int rc = sqlite3_step(s);
  // The statements run through here return no rows, so a row is turned into an error as well.
  if (rc != SQLITE_DONE) bench::CheckSqlite(rc == SQLITE_ROW ? SQLITE_ERROR : rc, db);
  // A statement must be reset before it can be bound again; clearing then sets its parameters to
  // NULL, so no value carries over to the next row.
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
}

// A run as the generation pipeline makes it.
struct Sample {
  store::Run run;
  std::vector<store::Image> images;
};

// Run id, status and times of the images are left empty for the insert to fill. An empty created
// time likewise means the time of the insert.
Sample makeSample(Rng& rng, const std::string& id, const std::string& created) {
  Sample s;
  s.run.ID = id;
  s.run.CreatedAt = created;
  s.run.Mode = "single";
  s.run.Title = phrase(rng, 3);
  s.run.OriginalRequest = phrase(rng, 4);
  s.run.PromptZh = phrase(rng, 4);
  s.run.PromptEn = phrase(rng, 4);
  s.run.Recipe = R"({"style":"FA-002","layout":"SB-001","ratio":"3:4"})";
  s.run.Model = "site:image-2";
  s.run.Source = "site";
  s.run.Status = "queued";
  s.run.Dir = "/home/u/Works/2024-01-01/" + id;
  for (int i = 0; i < 4; ++i) {
    store::Image m;
    // Image ids derive from the run's: run_7 gets run_7_0 to run_7_3, unique as long as run ids
    // are.
    m.ID = id + "_" + std::to_string(i);
    m.Idx = i;
    m.Theme = s.run.Title;
    m.Prompt = s.run.PromptEn;
    m.Meta = R"({"size":"1024x1365","n":1})";
    s.images.push_back(std::move(m));
  }
  return s;
}

// The same statements InsertRun issues, with the same values.
struct RawInserter {
  // Borrowed: the connection must stay open until this object is destroyed, because the destructor
  // finalizes statements that belong to it.
  sqlite3* db;
  sqlite3_stmt *begin, *commit, *run, *image, *fts;
  explicit RawInserter(sqlite3* d)
      : db(d),
        begin(prep(d, "BEGIN IMMEDIATE")),
        commit(prep(d, "COMMIT")),
        run(prep(d, kInsertRun)),
        image(prep(d, kInsertImage)),
        fts(prep(d, kInsertFTS)) {}
  ~RawInserter() {
    for (auto* s : {begin, commit, run, image, fts}) sqlite3_finalize(s);
  }
  // Opens no transaction itself: insert wraps one run, bigDB all of them. It writes the defaults
  // and times back into the sample.
  void insertRows(Sample& x, const std::string& t) {
    store::Run& r = x.run;
    if (r.CreatedAt.empty()) r.CreatedAt = t;
    r.UpdatedAt = t;
    // The counter is raised before each bind, so the calls run from 1 to 26 in the order of
    // RUN_COLS. Moving one line shifts values into the wrong columns without any error from
    // SQLite.
    int i = 0;
    text(run, ++i, r.ID);
    text(run, ++i, r.CreatedAt);
    text(run, ++i, r.UpdatedAt);
    text(run, ++i, r.Mode);
    text(run, ++i, r.Title);
    text(run, ++i, r.OriginalRequest);
    text(run, ++i, r.PromptZh);
    text(run, ++i, r.PromptEn);
    text(run, ++i, r.Recipe.empty() ? std::string("{}") : r.Recipe);
    text(run, ++i, r.Model);
    text(run, ++i, r.ModelLabel);
    text(run, ++i, r.Source);
    sqlite3_bind_int64(run, ++i, r.CostCents);
    sqlite3_bind_int64(run, ++i, r.FreeCount);
    text(run, ++i, r.Status);
    text(run, ++i, r.Error);
    text(run, ++i, r.Dir);
    sqlite3_bind_int64(run, ++i, r.Starred ? 1 : 0);
    text(run, ++i, r.ParentID);
    text(run, ++i, r.GroupID);
    text(run, ++i, r.RemoteRunID);
    text(run, ++i, r.PublishedWorkID);
    text(run, ++i, r.PublishedURL);
    text(run, ++i, r.PublishedInspirationID);
    text(run, ++i, r.PublishedInspirationURL);
    text(run, ++i, r.Meta.empty() ? std::string("{}") : r.Meta);
    stepDone(db, run);
    for (auto& m : x.images) {
      // The link to the run is set here, after the run's own row is in, so that the parent exists
      // when foreign keys are checked.
      m.RunID = r.ID;
      m.CreatedAt = t;
      m.UpdatedAt = t;
      if (m.Status.empty()) m.Status = "queued";
      int j = 0;
      text(image, ++j, m.ID);
      text(image, ++j, m.RunID);
      sqlite3_bind_int64(image, ++j, m.Idx);
      text(image, ++j, m.Status);
      text(image, ++j, m.Path);
      text(image, ++j, m.Thumb);
      sqlite3_bind_int64(image, ++j, m.Width);
      sqlite3_bind_int64(image, ++j, m.Height);
      text(image, ++j, m.SHA256);
      text(image, ++j, m.Theme);
      text(image, ++j, m.Prompt);
      text(image, ++j, m.Error);
      text(image, ++j, m.RemoteTaskID);
      sqlite3_bind_int64(image, ++j, m.CostCents);
      text(image, ++j, m.CreatedAt);
      text(image, ++j, m.UpdatedAt);
      text(image, ++j, m.Meta.empty() ? std::string("{}") : m.Meta);
      stepDone(db, image);
    }
    text(fts, 1, r.ID);
    // Built from the title as it is now, so a title changed after makeSample is what the search
    // finds. The newlines keep the last word of one field apart from the first of the next.
    text(fts, 2, r.Title + "\n" + r.OriginalRequest + "\n" + r.PromptZh + "\n" + r.PromptEn);
    stepDone(db, fts);
  }
  void insert(Sample& x) {
    // One time is taken for the run and its images.
    std::string t = base::Now();
    // IMMEDIATE takes the write lock at the start instead of at the first INSERT.
    stepDone(db, begin);
    insertRows(x, t);
    stepDone(db, commit);
  }
};

fs::path freshDB(const std::string& name) {
  fs::path p = scratch().dir / name;
  // The -wal and -shm files belong to the old database and must go with it. The library may call a
  // benchmark function several times, and each call numbers its runs from run_0 again, so it needs
  // an empty table. Removing a file that is not there is no error.
  for (auto suffix : {"", "-wal", "-shm"}) fs::remove(p.string() + suffix);
  auto db = store::DB::Open(p.string());  // the store's own schema
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().message().c_str());
    std::abort();
  }
  return p;
}

// The 100,000-run file, filled once in one transaction.
const fs::path& bigDB() {
  // The static is filled on the first call, which the list benchmarks make before their timed
  // loop. Ours and ref read this same file, so neither may write to it.
  static fs::path p = [] {
    fs::path path = freshDB("big.sqlite");
    sqlite3* db = rawOpen(path);
    // A large page cache keeps the one bulk transaction in memory until it commits.
    bench::CheckSqlite(sqlite3_exec(db, "PRAGMA cache_size = -524288", nullptr, nullptr, nullptr), db);
    {
      // The inner block ends before sqlite3_close, so the statements are finalized first; with any
      // left open, the close would fail with SQLITE_BUSY.
      RawInserter ins(db);
      Rng rng;
      auto base = std::chrono::system_clock::from_time_t(1700000000);
      bench::CheckSqlite(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
      for (int i = 0; i < kRuns; ++i) {
        // Times lie one second apart, so newest first has just one answer: the plain page is
        // run_099999 down to run_099940, the search page run_099980 down to run_098800 in steps of
        // 20.
        std::string t = base::FormatRFC3339Nano(base + std::chrono::seconds(i));
        char id[32];
        std::snprintf(id, sizeof id, "run_%06d", i);  // ordered ids keep the key trees appending
        Sample s = makeSample(rng, id, t);
        // Must come before insertRows, which builds the full-text row from the title. The images'
        // themes were copied earlier and keep the unmarked title.
        if (i % 20 == 0) s.run.Title = "snowy owl " + s.run.Title;
        // Runs 0, 7, 14 and so on get finished images with a path; insertRows marks the others as
        // queued.
        if (i % 7 == 0) {
          for (auto& m : s.images) {
            m.Status = "done";
            m.Path = s.run.Dir + "/" + m.ID + ".png";
          }
        }
        ins.insertRows(s, t);
      }
      bench::CheckSqlite(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    }
    sqlite3_close(db);
    return path;
  }();
  return p;
}

void BM_InsertRun_Ours(benchmark::State& st) {
  auto db = store::DB::Open(freshDB("insert-ours.sqlite").string()).value();
  Rng rng;
  int64_t n = 0;
  for (auto _ : st) {
    // Making the sample is kept out of the time, so that only the insert is measured. The
    // reference does the same.
    st.PauseTiming();
    Sample s = makeSample(rng, "run_" + std::to_string(n++), "");
    st.ResumeTiming();
    auto r = db->InsertRun(s.run, s.images);
    if (!r) st.SkipWithError(r.error().message().c_str());
  }
}

void BM_InsertRun_Ref(benchmark::State& st) {
  fs::path p = freshDB("insert-ref.sqlite");
  sqlite3* db = rawOpen(p);
  {
    // Scoped so that its statements are finalized before the connection is closed below.
    RawInserter ins(db);
    Rng rng;
    int64_t n = 0;
    for (auto _ : st) {
      st.PauseTiming();
      Sample s = makeSample(rng, "run_" + std::to_string(n++), "");
      st.ResumeTiming();
      ins.insert(s);
    }
  }
  sqlite3_close(db);
}

void BM_ListRuns_Ours(benchmark::State& st, bool search) {
  auto db = store::DB::Open(bigDB().string()).value();
  store::RunQuery q;
  // Must equal the reference's page size, which is written out as 60 in its placeholders and
  // checks.
  q.Limit = 60;
  if (search) q.Search = kSearch;
  int64_t total = 0;
  for (auto _ : st) {
    auto l = db->ListRuns(q);
    if (!l || l->Runs.size() != 60) {
      st.SkipWithError("bad page");
      break;
    }
    total = l->Total;
    benchmark::DoNotOptimize(l->Runs.data());
  }
  st.counters["total"] = static_cast<double>(total);
}

// A text column as the store reads it: NUL bytes kept, NULL as "".
std::string columnText(sqlite3_stmt* s, int c) {
  // The text is asked for before its length, so that the byte count is that of the UTF-8 form. The
  // pointer lasts only until the next step or reset, hence the copy.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s, c))) : std::string();
}

// Result columns count from 0 while parameters count from 1: idx is bound as 3 and read as 2.
store::Image rawImage(sqlite3_stmt* s) {
  auto t = [&](int c) { return columnText(s, c); };
  store::Image m;
  m.ID = t(0);
  m.RunID = t(1);
  m.Idx = sqlite3_column_int64(s, 2);
  m.Status = t(3);
  m.Path = t(4);
  m.Thumb = t(5);
  m.Width = sqlite3_column_int64(s, 6);
  m.Height = sqlite3_column_int64(s, 7);
  m.SHA256 = t(8);
  m.Theme = t(9);
  m.Prompt = t(10);
  m.Error = t(11);
  m.RemoteTaskID = t(12);
  m.CostCents = sqlite3_column_int64(s, 13);
  m.CreatedAt = t(14);
  m.UpdatedAt = t(15);
  m.Meta = t(16);
  return m;
}

// Follows RUN_COLS from 0 to 25, so meta, bound as parameter 26, is read as column 25.
store::Run rawRun(sqlite3_stmt* s) {
  auto t = [&](int c) { return columnText(s, c); };
  store::Run r;
  r.ID = t(0);
  r.CreatedAt = t(1);
  r.UpdatedAt = t(2);
  r.Mode = t(3);
  r.Title = t(4);
  r.OriginalRequest = t(5);
  r.PromptZh = t(6);
  r.PromptEn = t(7);
  r.Recipe = t(8);
  r.Model = t(9);
  r.ModelLabel = t(10);
  r.Source = t(11);
  r.CostCents = sqlite3_column_int64(s, 12);
  r.FreeCount = sqlite3_column_int64(s, 13);
  r.Status = t(14);
  r.Error = t(15);
  r.Dir = t(16);
  r.Starred = sqlite3_column_int64(s, 17) == 1;
  r.ParentID = t(18);
  r.GroupID = t(19);
  r.RemoteRunID = t(20);
  r.PublishedWorkID = t(21);
  r.PublishedURL = t(22);
  r.PublishedInspirationID = t(23);
  r.PublishedInspirationURL = t(24);
  r.Meta = t(25);
  return r;
}

// The total, page and image queries ListRuns issues, prepared once.
void BM_ListRuns_Ref(benchmark::State& st, bool search) {
  sqlite3* db = rawOpen(bigDB());
  // The store's own statements: the kept total for every live run, else a count of the filter.
  std::string where = "r.deleted_at = ''";
  // The unary plus keeps SQLite from using an index for the deleted_at term, which leaves the ids
  // found by the full-text search to drive the query.
  if (search) where = "+r.deleted_at = '' AND r.id IN (SELECT run_id FROM runs_fts WHERE runs_fts MATCH ?)";
  // Either form has the number of runs in column 0, so the loop reads the total the same way.
  sqlite3_stmt* count = prep(db, search ? "SELECT COUNT(*) FROM runs r WHERE " + where
                                        : std::string("SELECT runs, images, cost_cents FROM stats WHERE id = 1"));
  sqlite3_stmt* page = prep(db, "SELECT " RUN_COLS("r.") " FROM runs r WHERE " + where +
                                    " ORDER BY r.created_at DESC LIMIT ? OFFSET ?");
  std::string imgSQL = "SELECT " IMAGE_COLS " FROM images WHERE run_id IN (";
  // One placeholder for each run of a full page. The size check in the loop stops a shorter page
  // before it gets here.
  for (int i = 0; i < 60; ++i) imgSQL += i ? ",?" : "?";
  // Sorting by idx within a run puts the images into each run's list in their order.
  imgSQL += ") ORDER BY run_id, idx";
  sqlite3_stmt* images = prep(db, imgSQL);
  // The double quotes make the term a full-text string, to be matched as it stands and not read as
  // query syntax.
  const std::string match = std::string("\"") + kSearch + "\"";
  int64_t total = 0;
  for (auto _ : st) {
    store::RunList out;
    if (search) text(count, 1, match);
    if (sqlite3_step(count) == SQLITE_ROW) out.Total = sqlite3_column_int64(count, 0);
    // Resetting also ends the statement's read, so it does not hold a snapshot open into the next
    // round.
    sqlite3_reset(count);
    sqlite3_clear_bindings(count);
    // With a search the term is parameter 1, limit 2 and offset 3; without one, limit is 1 and
    // offset 2.
    int i = 0;
    if (search) text(page, ++i, match);
    sqlite3_bind_int64(page, ++i, 60);
    sqlite3_bind_int64(page, ++i, 0);
    out.Runs.reserve(60);
    while (sqlite3_step(page) == SQLITE_ROW) out.Runs.push_back(rawRun(page));
    sqlite3_reset(page);
    sqlite3_clear_bindings(page);
    if (out.Runs.size() != 60) {
      st.SkipWithError("bad page");
      break;
    }
    for (size_t k = 0; k < out.Runs.size(); ++k) text(images, static_cast<int>(k) + 1, out.Runs[k].ID);
    // The images come sorted by run id but the page by time, so they are grouped by run first and
    // then handed out.
    std::map<std::string, std::vector<store::Image>> byRun;
    while (sqlite3_step(images) == SQLITE_ROW) {
      store::Image m = rawImage(images);
      std::string key = m.RunID;
      byRun[key].push_back(std::move(m));
    }
    sqlite3_reset(images);
    sqlite3_clear_bindings(images);
    for (auto& r : out.Runs) {
      auto it = byRun.find(r.ID);
      // A run without images keeps its empty list.
      if (it != byRun.end()) r.Images = std::move(it->second);
    }
    total = out.Total;
    benchmark::DoNotOptimize(out.Runs.data());
  }
  // Lets a reader check that ours and ref counted the same runs: 100,000 plain, 5,000 with the
  // search.
  st.counters["total"] = static_cast<double>(total);
  for (auto* s : {count, page, images}) sqlite3_finalize(s);
  sqlite3_close(db);
}

// The value is unused; its initializer registers the benchmarks before main starts.
const int kRegistered = [] {
  benchmark::RegisterBenchmark("InsertRun/ours", BM_InsertRun_Ours)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("InsertRun/ref", BM_InsertRun_Ref)->Unit(benchmark::kMicrosecond);
  // The flag is captured by value, since the benchmarks run long after this loop has ended. The
  // names come out as ListRuns/ours/plain, ListRuns/ref/plain and the same two with /search.
  for (bool search : {false, true}) {
    const char* suffix = search ? "/search" : "/plain";
    benchmark::RegisterBenchmark((std::string("ListRuns/ours") + suffix).c_str(),
                                 [search](benchmark::State& st) { BM_ListRuns_Ours(st, search); })
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((std::string("ListRuns/ref") + suffix).c_str(),
                                 [search](benchmark::State& st) { BM_ListRuns_Ref(st, search); })
        ->Unit(benchmark::kMicrosecond);
  }
  return 0;
}();

}  // namespace

int main(int argc, char** argv) {
  // The last argument is the limit for ours against ref: beside a reference of 100 µs, the store
  // may take 130 µs.
  return velmora::bench::RunWithRatios(argc, argv, 1.3);
}
