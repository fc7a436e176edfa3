// Resident memory of a process as the kernel reports it, for benchmarks that watch a started
// executable.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace velmora::bench {

// VmRSS of the process in KiB; 0 when it cannot be read (the process is gone).
inline long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// The same in MiB.
inline double RssMiB(pid_t pid) { return static_cast<double>(RssKiB(pid)) / 1024.0; }

}  // namespace velmora::bench
