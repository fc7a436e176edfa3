#include "netutil/curl_lib.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/dynlib.h"

namespace velmora::netutil {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kLibrary = "libcurl.so.4";
// How often the watcher looks again while a call is still running, and at least otherwise.
constexpr auto kRecheck = std::chrono::seconds(5);
constexpr auto kLeastSleep = std::chrono::seconds(1);

// Never destroyed: the watcher may still run while the process exits.
struct State {
  std::mutex mu;
  void* handle = nullptr;        // while open
  CurlAPI table;
  bool failed = false;           // a failed load is not tried again
  std::string error;
  int uses = 0;                  // every CurlUse alive
  int calls = 0;                 // those of kind kCall
  Clock::time_point lastEnd;     // of a call's use, or the opening
  bool watching = false;

  std::mutex holdersMu;          // held while the watcher calls into a holder
  std::vector<CurlIdleHolder*> holders;
};

State& state() {
  static auto* s = new State;
  return *s;
}

void watch();

// With s.mu held. True when the library is open.
bool openLocked(State& s) {
  if (s.handle || s.failed) return s.handle != nullptr;
  auto fail = [&](const std::string& why) {
    s.failed = true;
    s.error = "libcurl could not be loaded: " + why;
    return false;
  };
  std::string why;
  void* h = base::OpenLibrary(kLibrary, &why);
  if (!h) return fail(why);
  CurlAPI t;
#define X(fn)                                   \
  if (!base::BindSymbol(h, #fn, &t.fn, &why)) { \
    base::CloseLibrary(h);                      \
    return fail(why);                           \
  }
  VELMORA_CURL_FUNCTIONS(X)
#undef X
  if (t.curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    base::CloseLibrary(h);
    return fail("curl_global_init failed");
  }
  s.table = t;
  s.handle = h;
  s.lastEnd = Clock::now();
  if (!s.watching) {
    s.watching = true;
    std::thread(watch).detach();
  }
  return true;
}

// Sleeps until the network has been quiet long enough, closes the library, and ends once it is
// closed; the next opening starts a new watcher.
void watch() {
  State& s = state();
  for (;;) {
    Clock::time_point due;
    {
      std::lock_guard<std::mutex> l(s.mu);
      if (!s.handle) {
        s.watching = false;
        return;
      }
      due = std::max(s.lastEnd + kCurlQuietBeforeClose,
                     Clock::now() + (s.calls > 0 ? Clock::duration(kRecheck) : Clock::duration(kLeastSleep)));
    }
    std::this_thread::sleep_until(due);
    CloseCurlIfQuiet(kCurlQuietBeforeClose);
  }
}

}  // namespace

CurlUse::CurlUse(Kind kind) : kind_(kind) {
  State& s = state();
  std::lock_guard<std::mutex> l(s.mu);
  open_ = openLocked(s);
  if (!open_) return;
  ++s.uses;
  if (kind_ == Kind::kCall) ++s.calls;
}

CurlUse::~CurlUse() {
  if (!open_) return;
  State& s = state();
  std::lock_guard<std::mutex> l(s.mu);
  --s.uses;
  if (kind_ == Kind::kCall) {
    --s.calls;
    s.lastEnd = Clock::now();
  }
}

const std::string& CurlLoadError() {
  // Written once, under the lock, before any reader can see the failure.
  return state().error;
}

const CurlAPI& lib() { return state().table; }

void AddCurlIdleHolder(CurlIdleHolder* h) {
  State& s = state();
  std::lock_guard<std::mutex> l(s.holdersMu);
  s.holders.push_back(h);
}

void RemoveCurlIdleHolder(CurlIdleHolder* h) {
  State& s = state();
  std::lock_guard<std::mutex> l(s.holdersMu);
  s.holders.erase(std::remove(s.holders.begin(), s.holders.end(), h), s.holders.end());
}

bool CloseCurlIfQuiet(Clock::duration quiet) {
  State& s = state();
  auto quietNow = [&] { return s.calls == 0 && Clock::now() - s.lastEnd >= quiet; };
  {
    std::lock_guard<std::mutex> l(s.mu);
    if (!s.handle) return true;
    if (!quietNow()) return false;
  }
  {
    std::lock_guard<std::mutex> l(s.holdersMu);
    for (CurlIdleHolder* h : s.holders) h->DropIdleFor(quiet);
  }
  std::lock_guard<std::mutex> l(s.mu);
  if (!s.handle) return true;
  if (s.uses > 0 || !quietNow()) return false;
  s.table.curl_global_cleanup();
  base::CloseLibrary(s.handle);
  s.handle = nullptr;
  s.table = CurlAPI{};
  return true;
}

bool CurlOpen() {
  State& s = state();
  std::lock_guard<std::mutex> l(s.mu);
  return s.handle != nullptr;
}

namespace {
std::atomic<int> g_gnutlsSkips{0};
}  // namespace

int GnuTLSStartsSkipped() { return g_gnutlsSkips.load(); }

}  // namespace velmora::netutil

// GnuTLS's constructor asks this (a weak symbol of its own, which the program's definition
// replaces) before it starts itself, each time the library is loaded. The executable exports it
// (see CMakeLists.txt).
extern "C" __attribute__((visibility("default"), used)) int _gnutls_global_init_skip() {
  velmora::netutil::g_gnutlsSkips.fetch_add(1);
  return 1;
}
