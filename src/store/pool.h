// Connection pool and prepared-statement cache behind store::DB (not part of the public API).
#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace velmora::store {

// An error from a SQLite call, with SQLite's message unchanged and the codes as payload.
base::Error sqliteError(const SQLite::Exception& e);

// Bound parameters and column reads over one cached prepared statement. The statement is reset
// when the Stmt goes out of scope, so no read snapshot outlives its use. Binding and stepping
// throw SQLite::Exception (with SQLite's message and codes); DB operations catch it at their
// boundary. Columns are read straight from the statement: View's text lives until the next Step.
class Stmt {
 public:
  explicit Stmt(sqlite3_stmt* s) : s_(s) {}
  ~Stmt() {
    if (s_) {
      sqlite3_reset(s_);
      sqlite3_clear_bindings(s_);
    }
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt(Stmt&& o) noexcept : s_(o.s_), i_(o.i_) { o.s_ = nullptr; }

  // Binding in order (the first call binds parameter 1). Texts are copied by SQLite.
  Stmt& Bind(std::string_view v) {
    check(sqlite3_bind_text(s_, ++i_, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Stmt& Bind(const std::string& v) { return Bind(std::string_view(v)); }
  // A text SQLite reads in place, not copied: it must stay unchanged until the statement is done
  // (for large values, such as a document's data).
  Stmt& BindInPlace(std::string_view v) {
    check(sqlite3_bind_text(s_, ++i_, v.data(), static_cast<int>(v.size()), SQLITE_STATIC));
    return *this;
  }
  Stmt& Bind(const char* v) { return Bind(std::string_view(v)); }
  Stmt& Bind(int64_t v) {
    check(sqlite3_bind_int64(s_, ++i_, v));
    return *this;
  }
  Stmt& Bind(int v) { return Bind(static_cast<int64_t>(v)); }
  Stmt& Bind(bool v) { return Bind(static_cast<int64_t>(v ? 1 : 0)); }

  // Next row: true with a row, false when done; throws SQLite::Exception on failure.
  bool Step() {
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw SQLite::Exception(sqlite3_db_handle(s_), rc);
  }
  // Runs a statement that returns no rows.
  void Exec() {
    while (Step()) {
    }
  }

  std::string_view View(int col) const {
    const unsigned char* p = sqlite3_column_text(s_, col);
    return p ? std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(s_, col)))
             : std::string_view();
  }
  std::string Text(int col) const { return std::string(View(col)); }
  int64_t Int(int col) const { return sqlite3_column_int64(s_, col); }

 private:
  void check(int rc) const {
    if (rc != SQLITE_OK) throw SQLite::Exception(sqlite3_db_handle(s_), rc);
  }
  sqlite3_stmt* s_;
  int i_ = 0;
};

// A prepared statement owned by a connection's cache.
struct PreparedStmt {
  sqlite3_stmt* s = nullptr;
  explicit PreparedStmt(sqlite3_stmt* p) : s(p) {}
  ~PreparedStmt() { sqlite3_finalize(s); }
  PreparedStmt(const PreparedStmt&) = delete;
  PreparedStmt& operator=(const PreparedStmt&) = delete;
};

// One open connection with its statement cache. Used by one thread at a time (through a Lease).
class Conn {
 public:
  // Opens a connection: busy time-out 5000 ms, foreign keys on. Throws SQLite::Exception.
  Conn(const std::string& uri, std::atomic<int64_t>* prepared);
  ~Conn();
  // The cached prepared form of sql (prepared on first use). Throws SQLite::Exception.
  Stmt Prepare(const std::string& sql);
  SQLite::Database& db() { return db_; }
  // True while a transaction is open on this connection.
  bool InTransaction() const;

 private:
  SQLite::Database db_;
  std::atomic<int64_t>* prepared_ = nullptr;
  // Bounded cache: the statements in use are few (fixed texts plus ListRuns filter forms and
  // ImagesByRunIDs group sizes); beyond kMax the least recently used is finalised.
  static constexpr size_t kMax = 96;
  std::list<std::pair<std::string, std::unique_ptr<PreparedStmt>>> lru_;
  std::unordered_map<std::string, decltype(lru_)::iterator> index_;
};

class Pool;

// A connection borrowed from the pool; returned when the lease ends.
class Lease {
 public:
  Lease(Pool* p, std::unique_ptr<Conn> c) : pool_(p), conn_(std::move(c)) {}
  ~Lease();
  Lease(Lease&& o) noexcept : pool_(o.pool_), conn_(std::move(o.conn_)) {}
  Lease(const Lease&) = delete;
  Conn* operator->() const { return conn_.get(); }
  Conn& operator*() const { return *conn_; }

 private:
  Pool* pool_;
  std::unique_ptr<Conn> conn_;
};

class Pool {
 public:
  Pool(std::string uri, int maxOpen) : uri_(std::move(uri)), max_(maxOpen) {}
  ~Pool();
  // A free connection, opening one while fewer than maxOpen exist, else waits for one.
  base::Result<Lease> Get();
  void Put(std::unique_ptr<Conn> c);
  base::Status Close();
  // Frees what the connections not in use keep in their page caches.
  void ReleaseIdleMemory();
  int64_t prepared() const { return prepared_.load(); }

 private:
  std::string uri_;
  int max_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;
  bool closed_ = false;
  std::atomic<int64_t> prepared_{0};
};

// An immediate write transaction on a leased connection, rolled back unless committed.
// Begin and Commit throw SQLite::Exception.
class Tx {
 public:
  explicit Tx(Conn& c) : c_(c) {}
  ~Tx();
  void Begin();
  void Commit();

 private:
  Conn& c_;
  bool open_ = false;
};

}  // namespace velmora::store

namespace velmora::store {

// Runs fn, turning a SQLite::Exception (or any other exception) into an error result, so no
// exception leaves the store.
template <class R, class F>
R guarded(F&& fn) {
  try {
    return fn();
  } catch (const SQLite::Exception& e) {
    return tl::unexpected<base::Error>(sqliteError(e));
  } catch (const std::exception& e) {
    return tl::unexpected<base::Error>(base::Error(e.what(), base::ErrorKind::kIO));
  }
}

// "file:" URI text for a file path (%, ? and # escaped) so that any path opens the right file.
std::string sqliteFileDSN(std::string_view path);

}  // namespace velmora::store
