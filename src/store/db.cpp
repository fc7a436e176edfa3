// Opening the database, the schema, the connection pool and the statement cache.
#include <SQLiteCpp/Transaction.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/timeutil.h"
#include "store/pool.h"
#include "store/util.h"
#include "store/store.h"

namespace velmora::store {

namespace {

// Each statement creates its object only when missing, so the script is safe at every opening.
constexpr const char* kSchema = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA foreign_keys = ON;
CREATE TABLE IF NOT EXISTS runs (
  id TEXT PRIMARY KEY,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  mode TEXT NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  original_request TEXT NOT NULL DEFAULT '',
  prompt_zh TEXT NOT NULL DEFAULT '',
  prompt_en TEXT NOT NULL DEFAULT '',
  recipe TEXT NOT NULL DEFAULT '{}',
  model TEXT NOT NULL DEFAULT '',
  model_label TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL DEFAULT '',
  cost_cents INTEGER NOT NULL DEFAULT 0,
  free_count INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'queued',
  error TEXT NOT NULL DEFAULT '',
  dir TEXT NOT NULL DEFAULT '',
  starred INTEGER NOT NULL DEFAULT 0,
  parent_id TEXT NOT NULL DEFAULT '',
  group_id TEXT NOT NULL DEFAULT '',
  remote_run_id TEXT NOT NULL DEFAULT '',
  published_work_id TEXT NOT NULL DEFAULT '',
  published_url TEXT NOT NULL DEFAULT '',
  published_inspiration_id TEXT NOT NULL DEFAULT '',
  published_inspiration_url TEXT NOT NULL DEFAULT '',
  deleted_at TEXT NOT NULL DEFAULT '',
  meta TEXT NOT NULL DEFAULT '{}',
  pictures INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS runs_created ON runs(created_at DESC);
-- The works wall pages through live runs newest first and counts them; this index serves both.
CREATE INDEX IF NOT EXISTS runs_live_created ON runs(deleted_at, created_at DESC);
CREATE INDEX IF NOT EXISTS runs_group ON runs(group_id);
CREATE TABLE IF NOT EXISTS images (
  id TEXT PRIMARY KEY,
  run_id TEXT NOT NULL REFERENCES runs(id) ON DELETE CASCADE,
  idx INTEGER NOT NULL,
  status TEXT NOT NULL DEFAULT 'queued',
  path TEXT NOT NULL DEFAULT '',
  thumb TEXT NOT NULL DEFAULT '',
  width INTEGER NOT NULL DEFAULT 0,
  height INTEGER NOT NULL DEFAULT 0,
  sha256 TEXT NOT NULL DEFAULT '',
  theme TEXT NOT NULL DEFAULT '',
  prompt TEXT NOT NULL DEFAULT '',
  error TEXT NOT NULL DEFAULT '',
  remote_task_id TEXT NOT NULL DEFAULT '',
  cost_cents INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  meta TEXT NOT NULL DEFAULT '{}'
);
CREATE INDEX IF NOT EXISTS images_run ON images(run_id, idx);
-- The images still to do, read at every start: a few rows, never a walk through the library.
CREATE INDEX IF NOT EXISTS images_active ON images(created_at, idx) WHERE status IN ('queued', 'running');
CREATE TABLE IF NOT EXISTS docs (
  kind TEXT NOT NULL,
  id TEXT NOT NULL,
  name TEXT NOT NULL DEFAULT '',
  data TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  remote_id TEXT NOT NULL DEFAULT '',
  remote_rev INTEGER NOT NULL DEFAULT 0,
  dirty INTEGER NOT NULL DEFAULT 0,
  deleted INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (kind, id)
);
CREATE TABLE IF NOT EXISTS kv (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE VIRTUAL TABLE IF NOT EXISTS runs_fts USING fts5(run_id UNINDEXED, text, tokenize = 'trigram');
-- The starred filter of the works wall: the starred live runs in page order.
CREATE INDEX IF NOT EXISTS runs_starred_live ON runs(created_at DESC) WHERE starred = 1 AND deleted_at = '';
-- The library's totals (live runs, their finished images, their cost), kept current by the
-- triggers below inside the writing transaction, so that reading them does not grow with the
-- library. A run's images count while the run is live.
CREATE TABLE IF NOT EXISTS stats (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  runs INTEGER NOT NULL,
  images INTEGER NOT NULL,
  cost_cents INTEGER NOT NULL
);
INSERT INTO stats (id, runs, images, cost_cents)
  SELECT 1, (SELECT COUNT(*) FROM runs WHERE deleted_at = ''),
         (SELECT COUNT(*) FROM images i JOIN runs r ON r.id = i.run_id WHERE r.deleted_at = '' AND i.status = 'done'),
         (SELECT COALESCE(SUM(cost_cents), 0) FROM runs WHERE deleted_at = '')
  WHERE NOT EXISTS (SELECT 1 FROM stats);
CREATE TRIGGER IF NOT EXISTS stats_run_insert AFTER INSERT ON runs WHEN NEW.deleted_at = '' BEGIN
  UPDATE stats SET runs = runs + 1, cost_cents = cost_cents + NEW.cost_cents,
    images = images + (SELECT COUNT(*) FROM images WHERE run_id = NEW.id AND status = 'done');
END;
CREATE TRIGGER IF NOT EXISTS stats_run_update AFTER UPDATE OF deleted_at, cost_cents ON runs BEGIN
  UPDATE stats SET
    runs = runs - (OLD.deleted_at = '') + (NEW.deleted_at = ''),
    cost_cents = cost_cents - (CASE WHEN OLD.deleted_at = '' THEN OLD.cost_cents ELSE 0 END)
                            + (CASE WHEN NEW.deleted_at = '' THEN NEW.cost_cents ELSE 0 END),
    images = images + ((NEW.deleted_at = '') - (OLD.deleted_at = '')) *
                      (SELECT COUNT(*) FROM images WHERE run_id = NEW.id AND status = 'done');
END;
-- Rare (no route removes a run row): counted again from the tables, right whichever way the
-- images' cascade runs.
CREATE TRIGGER IF NOT EXISTS stats_run_delete AFTER DELETE ON runs BEGIN
  UPDATE stats SET runs = (SELECT COUNT(*) FROM runs WHERE deleted_at = ''),
    images = (SELECT COUNT(*) FROM images i JOIN runs r ON r.id = i.run_id WHERE r.deleted_at = '' AND i.status = 'done'),
    cost_cents = (SELECT COALESCE(SUM(cost_cents), 0) FROM runs WHERE deleted_at = '');
END;
CREATE TRIGGER IF NOT EXISTS stats_image_insert AFTER INSERT ON images
  WHEN NEW.status = 'done' AND EXISTS (SELECT 1 FROM runs WHERE id = NEW.run_id AND deleted_at = '') BEGIN
  UPDATE stats SET images = images + 1;
END;
CREATE TRIGGER IF NOT EXISTS stats_image_update AFTER UPDATE OF status, run_id ON images
  WHEN (OLD.status = 'done') != (NEW.status = 'done') OR OLD.run_id != NEW.run_id BEGIN
  UPDATE stats SET images = images
    - (OLD.status = 'done' AND EXISTS (SELECT 1 FROM runs WHERE id = OLD.run_id AND deleted_at = ''))
    + (NEW.status = 'done' AND EXISTS (SELECT 1 FROM runs WHERE id = NEW.run_id AND deleted_at = ''));
END;
CREATE TRIGGER IF NOT EXISTS stats_image_delete AFTER DELETE ON images
  WHEN OLD.status = 'done' AND EXISTS (SELECT 1 FROM runs WHERE id = OLD.run_id AND deleted_at = '') BEGIN
  UPDATE stats SET images = images - 1;
END;
)sql";

// Objects that use columns added by a migration, made once the migrations have run.
//
// runs.pictures counts the run's finished images with a file, kept by the triggers below in the
// writing transaction, so the has-pictures filter reads a column of the run instead of probing
// its images for every candidate run (which made counting starred runs with pictures grow with
// the library).
constexpr const char* kSchemaAfterMigrations = R"sql(
DROP INDEX IF EXISTS images_done_file;
CREATE INDEX IF NOT EXISTS runs_live_pictures ON runs(created_at DESC) WHERE deleted_at = '' AND pictures > 0;
CREATE INDEX IF NOT EXISTS runs_starred_pictures ON runs(created_at DESC)
  WHERE starred = 1 AND deleted_at = '' AND pictures > 0;
CREATE TRIGGER IF NOT EXISTS pictures_image_insert AFTER INSERT ON images
  WHEN NEW.status = 'done' AND NEW.path != '' BEGIN
  UPDATE runs SET pictures = pictures + 1 WHERE id = NEW.run_id;
END;
CREATE TRIGGER IF NOT EXISTS pictures_image_update AFTER UPDATE OF status, path, run_id ON images
  WHEN (OLD.status = 'done' AND OLD.path != '') != (NEW.status = 'done' AND NEW.path != '')
    OR OLD.run_id != NEW.run_id BEGIN
  UPDATE runs SET pictures = pictures - 1 WHERE id = OLD.run_id AND OLD.status = 'done' AND OLD.path != '';
  UPDATE runs SET pictures = pictures + 1 WHERE id = NEW.run_id AND NEW.status = 'done' AND NEW.path != '';
END;
CREATE TRIGGER IF NOT EXISTS pictures_image_delete AFTER DELETE ON images
  WHEN OLD.status = 'done' AND OLD.path != '' BEGIN
  UPDATE runs SET pictures = pictures - 1 WHERE id = OLD.run_id;
END;
)sql";

// Fills runs.pictures on a file made before the column existed.
constexpr const char* kBackfillPictures = R"sql(
UPDATE runs SET pictures = (SELECT COUNT(*) FROM images i WHERE i.run_id = runs.id AND i.status = 'done' AND i.path != '')
)sql";

// Planner statistics: gathered again when missing or when the library has doubled since (a
// sampled ANALYZE, so opening a large file stays quick).
constexpr const char* kNeedsAnalyze = R"sql(
SELECT NOT EXISTS (SELECT 1 FROM sqlite_master WHERE name = 'sqlite_stat1')
)sql";
constexpr const char* kAnalyzedRuns = R"sql(
SELECT CAST(stat AS INTEGER) FROM sqlite_stat1 WHERE tbl = 'runs' AND idx = 'runs_live_created'
)sql";

// Files made before the inspiration publication fields existed get them here.
struct Migration {
  const char* column;  // of runs
  const char* alter;
};
constexpr Migration kMigrations[] = {
    {"published_inspiration_id", "ALTER TABLE runs ADD COLUMN published_inspiration_id TEXT NOT NULL DEFAULT ''"},
    {"published_inspiration_url", "ALTER TABLE runs ADD COLUMN published_inspiration_url TEXT NOT NULL DEFAULT ''"},
};

// Asked before each ALTER TABLE, so that opening a current file throws nothing (the first throw
// of a process maps the unwinder and its tables, some half a MiB, for good).
bool runsHasColumn(SQLite::Database& d, const char* column) {
  SQLite::Statement q(d, "SELECT 1 FROM pragma_table_info('runs') WHERE name = ?");
  q.bind(1, column);
  return q.executeStep();
}

constexpr int kMaxOpen = 4;
constexpr int kBusyTimeoutMs = 5000;

// The library is the user's alone. SQLite gives the log and shared-memory files the mode of the
// database file, so a database made 0600 before SQLite opens it keeps all three private; files
// an earlier version left readable are tightened.
void makePrivate(const std::string& path) {
  if (path.empty() || path[0] == ':' || path.rfind("file:", 0) == 0) return;  // in-memory or URI forms
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  for (const std::string& p : {path, path + "-wal", path + "-shm", path + "-journal"}) {
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077)) ::chmod(p.c_str(), 0600);
  }
}

}  // namespace

std::string Now() { return base::Now(); }

base::Error sqliteError(const SQLite::Exception& e) {
  return base::Error(e.what(), base::ErrorKind::kIO)
      .WithPayload(SQLiteError{e.getErrorCode(), e.getExtendedErrorCode()});
}

std::string sqliteFileDSN(std::string_view path) {
  std::string out = "file:";
  // An absolute path gets an empty authority ("file:///…") so that a path beginning with "//"
  // is not read as a host name.
  if (!path.empty() && path[0] == '/') out += "//";
  for (char c : path) {
    switch (c) {
      case '%': out += "%25"; break;
      case '?': out += "%3F"; break;
      case '#': out += "%23"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// ---- Conn ----

Conn::Conn(const std::string& uri, std::atomic<int64_t>* prepared)
    : db_(uri, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_URI | SQLite::OPEN_NOMUTEX,
          kBusyTimeoutMs),
      prepared_(prepared) {
  // Per connection: the schema script's pragma only reaches the connection that ran it.
  db_.exec("PRAGMA foreign_keys = ON");
  // With the write-ahead log, NORMAL never corrupts the file and keeps every commit across a
  // process crash; it only skips the flush per commit that a power loss would need.
  db_.exec("PRAGMA synchronous = NORMAL");
}

bool Conn::InTransaction() const { return sqlite3_get_autocommit(db_.getHandle()) == 0; }

Stmt Conn::Prepare(const std::string& sql) {
  auto it = index_.find(sql);
  if (it != index_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second);
    return Stmt(it->second->second->s);
  }
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v3(db_.getHandle(), sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                              &raw, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(raw);
    throw SQLite::Exception(db_.getHandle(), rc);
  }
  auto st = std::make_unique<PreparedStmt>(raw);
  prepared_->fetch_add(1, std::memory_order_relaxed);
  if (lru_.size() >= kMax) {
    index_.erase(lru_.back().first);
    lru_.pop_back();
  }
  lru_.emplace_front(sql, std::move(st));
  index_[sql] = lru_.begin();
  return Stmt(lru_.front().second->s);
}

// The statements go before the connection closes (a close with statements open fails).
Conn::~Conn() {
  index_.clear();
  lru_.clear();
}

// ---- Pool ----

Lease::~Lease() {
  if (conn_ && pool_) pool_->Put(std::move(conn_));
}

Pool::~Pool() { (void)Close(); }

base::Result<Lease> Pool::Get() {
  std::unique_lock<std::mutex> lk(m_);
  for (;;) {
    if (closed_) return base::Fail("sql: database is closed");
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(c));
    }
    if (open_ < max_) break;
    cv_.wait(lk);
  }
  ++open_;
  lk.unlock();
  try {
    auto c = std::make_unique<Conn>(uri_, &prepared_);
    return Lease(this, std::move(c));
  } catch (const SQLite::Exception& e) {
    lk.lock();
    --open_;
    cv_.notify_one();
    return tl::unexpected<base::Error>(sqliteError(e));
  }
}

void Pool::Put(std::unique_ptr<Conn> c) {
  // A connection must never go back with a transaction still open (a failed rollback, say):
  // close it instead.
  if (c->InTransaction()) {
    try {
      c->db().exec("ROLLBACK");
    } catch (...) {
    }
    if (c->InTransaction()) c.reset();
  }
  std::lock_guard<std::mutex> lk(m_);
  if (closed_ || !c) {
    c.reset();
    --open_;
  } else {
    idle_.push_back(std::move(c));
  }
  cv_.notify_one();
}

void Pool::ReleaseIdleMemory() {
  std::lock_guard<std::mutex> lk(m_);
  for (auto& c : idle_) sqlite3_db_release_memory(c->db().getHandle());
}

base::Status Pool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard<std::mutex> lk(m_);
    if (closed_) return {};
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
    cv_.notify_all();
  }
  // SQLiteCpp closes in the destructor and reports nothing; a close of a WAL file also
  // checkpoints it.
  idle.clear();
  return {};
}

// ---- Tx ----

void Tx::Begin() {
  c_.Prepare("BEGIN IMMEDIATE").Exec();
  open_ = true;
}

void Tx::Commit() {
  c_.Prepare("COMMIT").Exec();
  open_ = false;
}

Tx::~Tx() {
  if (open_ && c_.InTransaction()) {
    try {
      c_.Prepare("ROLLBACK").Exec();
    } catch (...) {
      // Pool::Put closes a connection left inside a transaction.
    }
  }
}

// ---- DB ----

DB::DB(std::unique_ptr<Pool> pool) : sql_(std::move(pool)), docsVersion_(nextDocsVersion()) {
  changesFloor_ = docsVersion_.load();
}

DB::~DB() { (void)Close(); }

base::Result<std::shared_ptr<DB>> DB::Open(const std::string& path) {
  makePrivate(path);
  auto pool = std::make_unique<Pool>(sqliteFileDSN(path), kMaxOpen);
  auto init = [&]() -> base::Status {
    auto lease = pool->Get();
    if (!lease) return base::Fail(lease.error());
    try {
      (*lease)->db().exec(kSchema);
    } catch (const SQLite::Exception& e) {
      return base::Fail(sqliteError(e));
    }
    for (const Migration& m : kMigrations) {
      try {
        if (!runsHasColumn((*lease)->db(), m.column)) (*lease)->db().exec(m.alter);
      } catch (const SQLite::Exception& e) {
        return base::Fail(sqliteError(e));
      }
    }
    try {
      SQLite::Database& d = (*lease)->db();
      // The column, its first values and its triggers appear together or not at all.
      SQLite::Transaction tx(d);
      // On a current file the column exists and its triggers keep it.
      bool added = !runsHasColumn(d, "pictures");
      if (added) {
        d.exec("ALTER TABLE runs ADD COLUMN pictures INTEGER NOT NULL DEFAULT 0");
        d.exec(kBackfillPictures);
      }
      d.exec(kSchemaAfterMigrations);
      tx.commit();
    } catch (const SQLite::Exception& e) {
      return base::Fail(sqliteError(e));
    }
    try {
      SQLite::Database& d = (*lease)->db();
      bool analyze = d.execAndGet(kNeedsAnalyze).getInt() != 0;
      if (!analyze) {
        SQLite::Statement had(d, kAnalyzedRuns);
        int64_t before = had.executeStep() ? had.getColumn(0).getInt64() : 0;
        int64_t now = d.execAndGet("SELECT runs FROM stats").getInt64();
        analyze = now > 2 * before + 100;
      }
      if (analyze) d.exec("PRAGMA analysis_limit = 1000; ANALYZE;");
    } catch (const SQLite::Exception&) {
      // Statistics only help the planner; the store works without them.
    }
    return {};
  };
  if (auto st = init(); !st) {
    (void)pool->Close();
    return base::Fail(base::Error::Prefix("init schema: ", st.error()));
  }
  makePrivate(path);  // the log files the first opening made
  return std::shared_ptr<DB>(new DB(std::move(pool)));
}

base::Status DB::Close() {
  // What the planner learnt from this session's queries goes into the statistics.
  if (auto lease = sql_->Get()) {
    try {
      (*lease)->db().exec("PRAGMA analysis_limit = 1000; PRAGMA optimize;");
    } catch (const SQLite::Exception&) {
    }
  }
  return sql_->Close();
}

int64_t DB::PreparedStatements() const { return sql_->prepared(); }

void DB::ReleaseMemory() { sql_->ReleaseIdleMemory(); }

}  // namespace velmora::store
