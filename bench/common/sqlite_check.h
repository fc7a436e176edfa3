// Benchmarks that drive SQLite directly stop at the first failed call: a number measured after
// one would mean nothing.
#pragma once

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>

namespace velmora::bench {

inline void CheckSqlite(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::abort();
  }
}

}  // namespace velmora::bench
