/*
 * Gets everything a crash report needs ready ahead of time, because a handler can do very little.
 * SetupCrashOutput opens the file, stores its descriptor in g_crash_fd and installs onCrash, which
 * later reads that descriptor and writes through it. CurrentStack is separate: it allocates
 * memory, so it belongs in ordinary code and not in the handler.
 */
#include "platform/crash.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace velmora::platform {

namespace {

int g_crash_fd = -1;

void writeAll(int fd, const char* s, size_t n) {
  while (n > 0) {
    ssize_t k = ::write(fd, s, n);
    if (k <= 0) {
      if (k < 0 && errno == EINTR) continue;
      return;
    }
    s += k;
    n -= static_cast<size_t>(k);
  }
}

void writeStr(int fd, const char* s) { writeAll(fd, s, strlen(s)); }

// Only async-signal-safe calls here: write(2), backtrace_symbols_fd, sigaction, raise.
void onCrash(int sig) {
  int fd = g_crash_fd;
  if (fd >= 0) {
    writeStr(fd, "fatal error: signal ");
    char num[16];
    int n = 0;
    int v = sig;
    char tmp[16];
    // Digits come out last first, so tmp is reversed into num; signal 11 ends up as "signal 11
    // (SEGV)".
    do {
      tmp[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v > 0 && n < 15);
    for (int i = 0; i < n; ++i) num[i] = tmp[n - 1 - i];
    writeAll(fd, num, static_cast<size_t>(n));
    writeStr(fd, " (");
    const char* name = sigabbrev_np(sig);
    writeStr(fd, name ? name : "?");
    writeStr(fd, ")\n\nstack:\n");
    void* frames[64];
    int count = backtrace(frames, 64);
    backtrace_symbols_fd(frames, count, fd);
    ::fsync(fd);
  }
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  // The signal is blocked while its handler runs, so this one stays pending and kills the process
  // with the default action once onCrash returns.
  raise(sig);
}

}  // namespace

base::Status SetupCrashOutput(const std::string& path) {
  if (path.find_first_not_of(" \t\r\n") == std::string::npos) return {};
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::ErrnoError("open", path, errno));
  // backtrace() loads libgcc on first use, which is not safe inside a handler: do it now.
  void* warm[2];
  backtrace(warm, 2);
  // The new descriptor is published before the old one is closed, so a crash in between still
  // finds an open file.
  int old = g_crash_fd;
  g_crash_fd = fd;
  if (old >= 0) ::close(old);
  // An alternate stack, so that a stack overflow can still be reported.
  static char altstack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = altstack;
  ss.ss_size = sizeof altstack;
  sigaltstack(&ss, nullptr);
  struct sigaction sa{};
  sa.sa_handler = onCrash;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) sigaction(sig, &sa, nullptr);
  return {};
}

std::string CurrentStack(int skip) {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** syms = backtrace_symbols(frames, n);
  std::string out;
  // Starting at skip drops the innermost frames; the default 1 leaves out CurrentStack itself.
  for (int i = skip; i < n; ++i) {
    out += syms ? syms[i] : "?";
    out.push_back('\n');
  }
  free(syms);
  return out;
}

}  // namespace velmora::platform
