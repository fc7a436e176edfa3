// Resident memory of the whole workbench process holding a 10,000-item inspiration library,
// beside a bare process holding the same rows (ratio printed, limit 1.5):
//
//   Process/ours: the built executable started in browser mode on a data folder whose store holds
//                 the library, GET /api/inspirations answered once, then left quiet until its
//                 start-up work is done and its resident size settles (the server trims its heap
//                 once quiet).
//   Process/ref:  this program started again, reading every row of the same store into plain
//                 strings and writing the same answer once, then trimming its heap.
//   Idle/ours:    the executable on an empty library, the same steps: what the process holds
//                 without the library (printed, no limit).
//
// The "time" of each is the resident size: 1 ms = 1 MiB. After the runs, where the resident pages
// of the library process lie (its own code, shared libraries, heap, thread stacks, other anonymous
// memory) is printed from /proc/<pid>/smaps.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include "../common/inspirations.h"
#include "../common/peer_rows.h"
#include "../common/ratio.h"
#include "../common/rss.h"
#include "../common/velmora_web.h"
#include "base/json.h"
#include "inspirations/records.h"
#include "store/store.h"

using namespace velmora;

namespace {

constexpr int kRecords = 10000;
const std::vector<std::string> kFolders = {"海报排版", "人物写真", "场景氛围", "插画绘本", "角色设定", "创意脑洞"};

std::string scratch(const std::string& name) {
  static std::string base = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-insp-process-XXXXXX").string();
    return std::string(mkdtemp(tmpl.data()));
  }();
  std::string dir = base + "/" + name;
  std::filesystem::create_directories(dir);
  return dir;
}

// A data folder whose store holds count inspirations.
std::string homeWith(const std::string& name, int count) {
  std::string home = scratch(name);
  auto db = store::DB::Open(home + "/db.sqlite");
  if (!db) std::abort();
  inspirations::Store st(*db, home + "/library/inspirations");
  bench::FillInspirations(st, count, kFolders);
  return home;
}

const std::string& libraryHome() {
  static std::string h = homeWith("library", kRecords);
  return h;
}
const std::string& emptyHome() {
  static std::string h = homeWith("empty", 0);
  return h;
}

// The server's start-up work ends with the first pass of its resource loop, 5 s after it
// listens (the first contact with the web service, which opens the network library), and the
// network library's closing once the network has been quiet for 90 s: a size read before that is
// a moment of the start, not what the process holds.
constexpr auto kStartupWork = std::chrono::seconds(6);
constexpr auto kNetworkClosedWithin = std::chrono::seconds(150);

bool networkLibraryMapped(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("/libcurl.so") != std::string::npos) return true;
  }
  return false;
}

// Polls the resident size, once the start-up work is done, until it has stayed within 1% for
// three readings half a second apart (at most 20 s more): the settled size.
long settledKiB(pid_t pid, std::chrono::steady_clock::time_point listening) {
  std::this_thread::sleep_until(listening + kStartupWork);
  while (networkLibraryMapped(pid) && std::chrono::steady_clock::now() < listening + kNetworkClosedWithin) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  if (networkLibraryMapped(pid)) std::fprintf(stderr, "the network library was still open after %lld s\n",
                                              static_cast<long long>(kNetworkClosedWithin.count()));
  std::vector<long> seen;
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long kib = bench::RssKiB(pid);
    if (kib <= 0) return 0;
    seen.push_back(kib);
    size_t n = seen.size();
    if (n >= 3) {
      long lo = std::min({seen[n - 1], seen[n - 2], seen[n - 3]}), hi = std::max({seen[n - 1], seen[n - 2], seen[n - 3]});
      if (hi - lo <= hi / 100) return kib;
    }
  }
  return seen.empty() ? 0 : seen.back();
}

// Resident KiB of a process by kind of mapping, from /proc/<pid>/smaps.
std::map<std::string, long> residentByKind(pid_t pid, const std::string& exe) {
  std::map<std::string, long> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::string line, kind;
  while (std::getline(in, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 16) {
      // "start-end perms offset dev inode [path]"
      std::string path;
      size_t fields = 0, i = 0;
      while (i < line.size() && fields < 5) {
        while (i < line.size() && line[i] != ' ') ++i;
        while (i < line.size() && line[i] == ' ') ++i;
        ++fields;
      }
      path = line.substr(i);
      std::string perms = line.substr(line.find(' ') + 1, 4);
      if (path.empty()) kind = "anonymous (thread stacks, allocator arenas, caches)";
      else if (path == "[heap]") kind = "heap (main arena)";
      else if (path == "[stack]") kind = "main stack";
      else if (path == exe) kind = perms.find('x') != std::string::npos ? "executable code" : "executable data";
      else if (path.find(".so") != std::string::npos) kind = "shared libraries";
      else kind = "other files (" + std::filesystem::path(path).filename().string() + ")";
      continue;
    }
    if (line.rfind("Rss:", 0) == 0) out[kind] += std::atol(line.c_str() + 4);
  }
  return out;
}

std::map<std::string, long> g_breakdown;

// Drops the page cache of an executable before it starts. The kernel maps cached pages around
// each one a process touches, and how many depends on how the file came into the cache (a file
// the linker has just written maps up to 2 MiB more code than one read from disk), so both
// sides start as from disk.
void fromDisk(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  fdatasync(fd);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
}

// The workbench on home: started, the library listed once, left to settle. 0 on failure.
long workbenchKiB(const std::string& home, bool keepBreakdown) {
  std::string exe = VELMORA_BENCH_EXE;
  fromDisk(exe);
  auto s = bench::StartVelmoraWeb(exe, home);
  auto listening = std::chrono::steady_clock::now();  // it listened before its boot answer
  long kib = 0;
  if (s.ok) {
    httplib::Client cli("127.0.0.1", s.port);
    cli.set_read_timeout(120);
    auto r = cli.Get("/api/inspirations", {{"Cookie", "vm=" + s.token}, {"X-Velmora-Token", s.token}});
    auto j = r && r->status == 200 ? base::ParseJSON(r->body) : base::Result<base::Json>(base::Fail(base::Error("no answer")));
    if (j && (*j)["items"].size() == static_cast<size_t>(home == libraryHome() ? kRecords : 0)) {
      kib = settledKiB(s.pid, listening);
      if (keepBreakdown) g_breakdown = residentByKind(s.pid, std::filesystem::canonical(exe).string());
    } else {
      std::fprintf(stderr, "list answered %d\n", r ? r->status : 0);
    }
  }
  if (s.pid) {
    kill(s.pid, SIGTERM);
    int st = 0;
    waitpid(s.pid, &st, 0);
  }
  return kib;
}

// The bare peer (run as a child of this program): every row as plain strings, the answer written
// once and dropped.
int holdRows(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return 1;
  std::vector<bench::PeerRow> rows = bench::ReadPeerRows(db);
  {
    std::string out = bench::PeerListAnswer(rows);
    benchmark::DoNotOptimize(out);
  }
  sqlite3_db_release_memory(db);
  malloc_trim(0);
  std::printf("%ld\n", bench::RssKiB(getpid()));
  std::fflush(stdout);
  benchmark::DoNotOptimize(rows);
  sqlite3_close(db);
  return rows.size() == size_t(kRecords) ? 0 : 1;
}

long peerKiB(const std::string& path) {
  fromDisk("/proc/self/exe");
  const char* argv[] = {"inspirations_process_bench", "--hold-rows", path.c_str(), nullptr};
  return bench::ChildNumber(argv);
}

void report(benchmark::State& state, long kib) {
  if (kib <= 0) {
    state.SkipWithError("process did not answer");
    return;
  }
  double mib = double(kib) / 1024.0;
  state.SetIterationTime(mib / 1000.0);
  state.counters["rss_MiB"] = mib;
}

void BM_ProcessOurs(benchmark::State& state) {
  for (auto _ : state) report(state, workbenchKiB(libraryHome(), true));
}
void BM_ProcessRef(benchmark::State& state) {
  for (auto _ : state) report(state, peerKiB(libraryHome() + "/db.sqlite"));
}
void BM_IdleOurs(benchmark::State& state) {
  for (auto _ : state) report(state, workbenchKiB(emptyHome(), false));
}

BENCHMARK(BM_ProcessOurs)->Name("Process/ours")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_ProcessRef)->Name("Process/ref")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_IdleOurs)->Name("Idle/ours")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--hold-rows") return holdRows(argv[2]);
  libraryHome();
  emptyHome();
  velmora::bench::RatioReporter rep;
  std::vector<char*> args(argv, argv + argc);
  static char reps[] = "--benchmark_repetitions=3";
  bool given = false;
  for (int i = 1; i < argc; ++i) given = given || std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
  if (!given) args.push_back(reps);
  int n = static_cast<int>(args.size());
  velmora::bench::RunBenchmarks(n, args.data(), rep);
  rep.PrintRatios(1.5, "Process/");
  std::printf("resident memory of the workbench holding the library, by mapping:\n");
  for (const auto& [kind, kib] : g_breakdown) std::printf("  %-55s %8.1f MiB\n", kind.c_str(), double(kib) / 1024.0);
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(libraryHome()).parent_path(), ec);
  return 0;
}
