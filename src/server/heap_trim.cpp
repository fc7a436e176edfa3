#include "server/heap_trim.h"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora::server {

namespace {

constexpr auto kQuietFor = std::chrono::seconds(1);

// Plain atomics with static storage: the watcher may still run while the process exits.
std::atomic<size_t> g_sinceTrim{0};
std::atomic<int64_t> g_lastAnswer{0};  // steady clock, nanoseconds

// Never destroyed: the watcher may still use them while the process exits.
std::mutex& hooksMu() {
  static auto* m = new std::mutex;
  return *m;
}
std::vector<std::function<void()>>& hooks() {
  static auto* h = new std::vector<std::function<void()>>;
  return *h;
}

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void watch() {
  for (;;) {
    std::this_thread::sleep_for(kQuietFor);
    if (g_sinceTrim.load(std::memory_order_relaxed) < kTrimAfterBytes) continue;
    if (nowNs() - g_lastAnswer.load(std::memory_order_relaxed) < std::chrono::nanoseconds(kQuietFor).count()) {
      continue;
    }
    g_sinceTrim.store(0, std::memory_order_relaxed);
    {
      std::lock_guard<std::mutex> lk(hooksMu());
      for (const auto& fn : hooks()) fn();
    }
    malloc_trim(0);
  }
}

}  // namespace

void BeforeIdleTrim(std::function<void()> fn) {
  std::lock_guard<std::mutex> lk(hooksMu());
  hooks().push_back(std::move(fn));
}

void NoteAnswer(size_t bytes) {
  static const bool started = [] {
    std::thread(watch).detach();
    return true;
  }();
  (void)started;
  g_lastAnswer.store(nowNs(), std::memory_order_relaxed);
  g_sinceTrim.fetch_add(bytes, std::memory_order_relaxed);
}

}  // namespace velmora::server
