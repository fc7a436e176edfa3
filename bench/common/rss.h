// Resident memory of a process as the kernel reports it, for benchmarks that watch a started
// executable.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Runs this program again with argv (argv[0] first, nullptr last) and reads the number it prints
// on its standard output: a peer or child measured in a fresh process. 0 when it fails.
inline long ChildNumber(const char* const argv[]) {
  int fds[2];
  if (pipe(fds) != 0) return 0;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execv("/proc/self/exe", const_cast<char* const*>(argv));
    _exit(127);
  }
  close(fds[1]);
  std::string got;
  char buf[64];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0;
  return std::atol(got.c_str());
}

}  // namespace velmora::bench
