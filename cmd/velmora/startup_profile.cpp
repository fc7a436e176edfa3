// Built only into a start-up profiling build (VELMORA_PROFILE_STARTUP, every function compiled
// with -finstrument-functions): records each function of the executable the first time it is
// entered, in that order, and writes their offsets in the executable, one hexadecimal number a
// line, to the file VELMORA_STARTUP_PROFILE names when the process exits. scripts/startup-order
// turns them into the link order of start-up code.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

extern "C" const char __executable_start[];

namespace {

constexpr size_t kSlots = size_t(1) << 18;  // well above the functions of the executable

// GCC's atomic built-ins rather than std::atomic: its member functions would be instrumented too
// and call back in here.
uintptr_t g_seen[kSlots];
uintptr_t g_order[kSlots];
size_t g_count = 0;
bool g_stopped = false;

__attribute__((no_instrument_function)) void record(uintptr_t fn) {
  size_t i = (fn >> 4) * 0x9E3779B97F4A7C15ull >> 46;
  for (size_t probe = 0; probe < kSlots; ++probe, i = (i + 1) & (kSlots - 1)) {
    uintptr_t have = __atomic_load_n(&g_seen[i], __ATOMIC_RELAXED);
    if (have == fn) return;
    if (have == 0) {
      if (__atomic_compare_exchange_n(&g_seen[i], &have, fn, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
        size_t n = __atomic_fetch_add(&g_count, 1, __ATOMIC_SEQ_CST);
        if (n < kSlots) __atomic_store_n(&g_order[n], fn, __ATOMIC_RELAXED);
        return;
      }
      if (have == fn) return;
    }
  }
}

__attribute__((no_instrument_function)) void dump() {
  if (__atomic_exchange_n(&g_stopped, true, __ATOMIC_SEQ_CST)) return;
  const char* path = std::getenv("VELMORA_STARTUP_PROFILE");
  if (!path || !*path) return;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  size_t n = __atomic_load_n(&g_count, __ATOMIC_SEQ_CST);
  if (n > kSlots) n = kSlots;
  for (size_t k = 0; k < n; ++k) {
    uintptr_t off = __atomic_load_n(&g_order[k], __ATOMIC_RELAXED) - reinterpret_cast<uintptr_t>(__executable_start);
    char line[24];
    int len = 0;
    char digits[20];
    int d = 0;
    do {
      digits[d++] = "0123456789abcdef"[off & 15];
      off >>= 4;
    } while (off);
    while (d) line[len++] = digits[--d];
    line[len++] = '\n';
    if (::write(fd, line, static_cast<size_t>(len)) != len) break;
  }
  ::close(fd);
}

__attribute__((constructor, no_instrument_function)) void startRecording() { std::atexit(dump); }

}  // namespace

extern "C" {
__attribute__((no_instrument_function)) void __cyg_profile_func_enter(void* fn, void*) {
  if (!__atomic_load_n(&g_stopped, __ATOMIC_RELAXED)) record(reinterpret_cast<uintptr_t>(fn));
}
__attribute__((no_instrument_function)) void __cyg_profile_func_exit(void*, void*) {}
}
