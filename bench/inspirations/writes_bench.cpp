// The inspiration library right after a write, at 10,000 items, beside a bare SQLite peer on a copy
// of the same database (ratios printed, limit 1.3):
//
//   EditThenList/ours: one item's title edited through the library, then the whole list with its
//                      counts encoded as the route answers it.
//   EditThenList/ref:  the same edit as one UPDATE, then one SELECT of every row, the folder counts
//                      from a GROUP BY and the rows written into the answer.
//   Move500/ours:      500 items moved to another folder with the batch move.
//   Move500/ref:       the same move as one transaction of 500 read-and-UPDATE pairs.
//   Memory/ours:       resident memory of a fresh process (this program started again) that opened
//                      the store, listed the library through the real Library (answer encoded and
//                      dropped), edited one item and listed again, then went idle as the server
//                      does (connection caches handed back, heap trimmed). Limit 1.5.
//   Memory/ref:        the same for a bare peer that read every row into plain strings and wrote
//                      the same answer once. The "time" of both is the resident size: 1 ms = 1 MiB.
#include <malloc.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "../common/scratch.h"
#include "../common/inspirations.h"
#include "../common/peer_rows.h"
#include "../common/ratio.h"
#include "../common/rss.h"
#include "base/json.h"
#include "inspirations/library.h"
#include "server/h_inspirations.h"
#include "server/server.h"
#include "store/store.h"

using namespace velmora;

namespace {

const bool g_home = bench::UseScratchHome("velmora-inspwrites");

constexpr int kRecords = 10000;
const char* kFolders[] = {"海报排版", "人物写真", "场景氛围", "插画绘本", "角色设定", "创意脑洞"};

// The whole list, without a pull from the service.
inspirations::ListQuery listAll() {
  inspirations::ListQuery q;
  q.sync = false;
  return q;
}

struct World {
  std::shared_ptr<store::DB> db;
  std::unique_ptr<server::Server> srv;
  sqlite3* peer = nullptr;
  std::string memCopy;
  int edits = 0;

  World() {
    std::string root = getenv("VELMORA_HOME");
    db = *store::DB::Open(root + "/db.sqlite");
    srv = std::make_unique<server::Server>("vbench");
    srv->DB = db;
    srv->Inspirations = server::newInspirationsLibrary(*srv);
    bench::FillInspirations(srv->Inspirations->store(), kRecords, {std::begin(kFolders), std::end(kFolders)});
    // The peer works on its own copy, so that neither sees the other's writes.
    std::string copy = root + "/peer.sqlite";
    sqlite3* src = nullptr;
    sqlite3_open((root + "/db.sqlite").c_str(), &src);
    sqlite3_exec(src, ("VACUUM INTO '" + copy + "'").c_str(), nullptr, nullptr, nullptr);
    // The memory runs read a copy of their own, left as it was filled.
    memCopy = root + "/mem.sqlite";
    sqlite3_exec(src, ("VACUUM INTO '" + memCopy + "'").c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(src);
    sqlite3_open(copy.c_str(), &peer);
    sqlite3_exec(peer, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
    (void)srv->Inspirations->list(base::Context::Background(), listAll());  // warm
  }
  static std::string id(int i) { return bench::InspirationBenchID(i); }
};

World& world() {
  static World* w = new World();
  return *w;
}

void BM_EditThenListOurs(benchmark::State& state) {
  World& w = world();
  auto& lib = *w.srv->Inspirations;
  size_t bytes = 0;
  for (auto _ : state) {
    int n = ++w.edits;
    inspirations::PatchRequest edit;
    edit.title = "改过 " + std::to_string(n);
    auto p = lib.patch(base::Context::Background(), World::id(n % kRecords), edit);
    auto page = lib.list(base::Context::Background(), listAll());
    if (!p || !page) {
      state.SkipWithError("edit or list failed");
      return;
    }
    std::string out = inspirations::ListPageJSON(*page, "");
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

void BM_EditThenListRef(benchmark::State& state) {
  World& w = world();
  sqlite3_stmt *upd = nullptr, *sel = nullptr, *cnt = nullptr;
  sqlite3_prepare_v2(w.peer,
                     "UPDATE docs SET name = ?1, data = json_set(data, '$.title', ?1), updated_at = ?2 "
                     "WHERE kind = 'inspiration' AND id = ?3",
                     -1, &upd, nullptr);
  sqlite3_prepare_v2(w.peer,
                     "SELECT id, name, data, updated_at FROM docs WHERE kind = 'inspiration' AND deleted = 0 "
                     "ORDER BY updated_at DESC",
                     -1, &sel, nullptr);
  sqlite3_prepare_v2(w.peer,
                     "SELECT json_extract(data, '$.folder'), count(*), sum(json_extract(data, '$.favorite') = 1) "
                     "FROM docs WHERE kind = 'inspiration' AND deleted = 0 GROUP BY 1",
                     -1, &cnt, nullptr);
  int edits = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    std::string title = "改过 " + std::to_string(++edits), at = store::Now(), id = World::id(edits % kRecords);
    sqlite3_bind_text(upd, 1, title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(upd, 2, at.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(upd, 3, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(upd);
    sqlite3_reset(upd);
    std::string out = "{\"ok\":true,\"items\":[";
    bool first = true;
    while (sqlite3_step(sel) == SQLITE_ROW) {
      if (!first) out.push_back(',');
      first = false;
      out.append("{\"id\":");
      base::AppendJSONString(out, reinterpret_cast<const char*>(sqlite3_column_text(sel, 0)));
      out.append(",\"data\":");
      out.append(reinterpret_cast<const char*>(sqlite3_column_text(sel, 2)));
      out.append(",\"updatedAt\":");
      base::AppendJSONString(out, reinterpret_cast<const char*>(sqlite3_column_text(sel, 3)));
      out.push_back('}');
    }
    sqlite3_reset(sel);
    out.append("],\"folderItems\":[");
    first = true;
    while (sqlite3_step(cnt) == SQLITE_ROW) {
      if (!first) out.push_back(',');
      first = false;
      const unsigned char* f = sqlite3_column_text(cnt, 0);
      out.append("{\"name\":");
      base::AppendJSONString(out, f ? reinterpret_cast<const char*>(f) : "");
      out.append(",\"count\":" + std::to_string(sqlite3_column_int64(cnt, 1)) + "}");
    }
    sqlite3_reset(cnt);
    out.append("]}");
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  sqlite3_finalize(upd);
  sqlite3_finalize(sel);
  sqlite3_finalize(cnt);
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

void BM_Move500Ours(benchmark::State& state) {
  World& w = world();
  int round = 0;
  for (auto _ : state) {
    std::vector<std::string> ids;
    for (int i = 0; i < 500; ++i) ids.push_back(World::id((round * 500 + i) % kRecords));
    auto r = w.srv->Inspirations->batchFolder(ids, kFolders[round % 6]);
    if (!r || r->second != 500) {
      state.SkipWithError("move failed");
      return;
    }
    ++round;
  }
}

void BM_Move500Ref(benchmark::State& state) {
  World& w = world();
  sqlite3_stmt *get = nullptr, *upd = nullptr;
  sqlite3_prepare_v2(w.peer, "SELECT data FROM docs WHERE kind = 'inspiration' AND id = ?1", -1, &get, nullptr);
  sqlite3_prepare_v2(w.peer,
                     "UPDATE docs SET data = json_set(?1, '$.folder', ?2), updated_at = ?3 "
                     "WHERE kind = 'inspiration' AND id = ?4",
                     -1, &upd, nullptr);
  int round = 0;
  for (auto _ : state) {
    std::string at = store::Now();
    sqlite3_exec(w.peer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (int i = 0; i < 500; ++i) {
      std::string id = World::id((round * 500 + i) % kRecords);
      sqlite3_bind_text(get, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(get) != SQLITE_ROW) {
        sqlite3_reset(get);
        continue;
      }
      std::string data = reinterpret_cast<const char*>(sqlite3_column_text(get, 0));
      sqlite3_reset(get);
      sqlite3_bind_text(upd, 1, data.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(upd, 2, kFolders[round % 6], -1, SQLITE_STATIC);
      sqlite3_bind_text(upd, 3, at.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(upd, 4, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(upd);
      sqlite3_reset(upd);
    }
    sqlite3_exec(w.peer, "COMMIT", nullptr, nullptr, nullptr);
    ++round;
  }
  sqlite3_finalize(get);
  sqlite3_finalize(upd);
}

// ---- memory ----

// Resident size of this process in KiB, from /proc/self/statm.
long residentKiB() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Heap in use (KiB) on stderr, for a look at what the resident size is made of.
void noteHeap(const char* who) {
  struct mallinfo2 mi = mallinfo2();
  std::fprintf(stderr, "%s: heap in use %zu KiB, arena %zu KiB, mapped %zu KiB\n", who, mi.uordblks / 1024,
               mi.arena / 1024, mi.hblkhd / 1024);
}

// What the server does once quiet: the store's idle connections hand back their page caches and
// the heap is trimmed.
int memoryChildOurs(const std::string& path) {
  auto db = store::DB::Open(path);
  if (!db) return 1;
  inspirations::LibraryEnv env;
  env.db = *db;
  env.imageDir = std::filesystem::path(path).parent_path().string() + "/inspirations";
  {
    inspirations::Library lib(env);
    for (int round = 0; round < 2; ++round) {
      if (round == 1) {
        inspirations::PatchRequest edit;
        edit.title = std::string("改过");
        if (!lib.patch(base::Context::Background(), World::id(7), edit)) return 1;
      }
      auto page = lib.list(base::Context::Background(), listAll());
      if (!page || page->items.size() != size_t(kRecords)) return 1;
      std::string out = inspirations::ListPageJSON(*page, "");
      benchmark::DoNotOptimize(out);
    }
    (*db)->ReleaseMemory();
    malloc_trim(0);
    noteHeap("ours");
    std::printf("%ld\n", residentKiB());
    std::fflush(stdout);
  }
  return 0;
}

int memoryChildRef(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return 1;
  std::vector<bench::PeerRow> rows = bench::ReadPeerRows(db);
  if (rows.size() != size_t(kRecords)) return 1;
  {
    std::string out = bench::PeerListAnswer(rows);
    benchmark::DoNotOptimize(out);
  }
  sqlite3_db_release_memory(db);
  malloc_trim(0);
  noteHeap("ref");
  std::printf("%ld\n", residentKiB());
  std::fflush(stdout);
  benchmark::DoNotOptimize(rows);
  sqlite3_close(db);
  return 0;
}

// Starts this program again as a memory child and reads the resident KiB it reports; 0 on failure.
long runMemoryChild(const char* mode, const std::string& path) {
  const char* argv[] = {"inspirations_writes_bench", "--memory-child", mode, path.c_str(), nullptr};
  return bench::ChildNumber(argv);
}

void memory(benchmark::State& state, const char* mode) {
  World& w = world();
  for (auto _ : state) {
    long kib = runMemoryChild(mode, w.memCopy);
    if (kib <= 0) {
      state.SkipWithError("memory child failed");
      return;
    }
    double mib = double(kib) / 1024.0;
    state.SetIterationTime(mib / 1000.0);  // shown as milliseconds: 1 ms = 1 MiB
    state.counters["rss_MiB"] = mib;
  }
}
void BM_MemoryOurs(benchmark::State& state) { memory(state, "ours"); }
void BM_MemoryRef(benchmark::State& state) { memory(state, "ref"); }

BENCHMARK(BM_EditThenListOurs)->Name("EditThenList/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EditThenListRef)->Name("EditThenList/ref")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Move500Ours)->Name("Move500/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Move500Ref)->Name("Move500/ref")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemoryOurs)->Name("Memory/ours")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_MemoryRef)->Name("Memory/ref")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--memory-child") {
    int rc = std::string(argv[2]) == "ours" ? memoryChildOurs(argv[3]) : memoryChildRef(argv[3]);
    rmdir(getenv("VELMORA_HOME"));  // the scratch home this start made: still empty
    return rc;
  }
  world();
  velmora::bench::RatioReporter rep;
  velmora::bench::RunBenchmarks(argc, argv, rep);
  rep.PrintRatios(1.3, "EditThenList/");
  rep.PrintRatios(1.3, "Move500/");
  rep.PrintRatios(1.5, "Memory/");
  return 0;
}
