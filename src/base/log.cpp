/*
 * Stamps a line with local time and writes it to standard error under one process-wide lock.
 */
#include "base/log.h"

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <string>

namespace velmora::base {

void LogLine(std::string_view line) {
  static std::mutex mu;
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out = stamp;
  out.append(line);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  // Held over the whole loop: write may take only part of the line, and the rest must follow
  // unmixed.
  std::lock_guard<std::mutex> l(mu);
  size_t off = 0;
  while (off < out.size()) {
    ssize_t n = ::write(2, out.data() + off, out.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

}  // namespace velmora::base
