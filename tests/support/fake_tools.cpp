/*
 * Writes shell scripts that stand in for real programs and follows the processes they start.
 * ReadPidFile picks up a pid that a script left in a file, and ProcessGone then tells whether that
 * process has ended. Both poll through WaitFor until their time is up.
 */
#include "support/fake_tools.h"

#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>

#include "support/wait.h"

namespace velmora::testing {

std::filesystem::path WriteFakeTool(const std::filesystem::path& dir, const std::string& name,
                                    const std::string& body) {
  std::filesystem::create_directories(dir);
  auto p = dir / name;
  {
    // The block closes the file before the path is returned: Linux refuses to execute a file still
    // open for writing.
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << "#!/bin/sh\n" << body;
  }
  std::filesystem::permissions(p, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                      std::filesystem::perms::group_exec);
  return p;
}

static bool GoneNow(pid_t pid) {
  // Signal 0 only tests for existence, and a zombie still passes, so /proc decides the rest.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  if (!st) return true;
  std::string line;
  std::getline(st, line);
  // The command name before the state may itself contain ")", so the last one counts: "42 (a) b) Z
  // 1" gives Z.
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  char state = line[close + 2];
  return state == 'Z' || state == 'X';
}

bool ProcessGone(pid_t pid, std::chrono::milliseconds within) {
  return WaitFor([&] { return GoneNow(pid); }, within);
}

pid_t ReadPidFile(const std::filesystem::path& p, std::chrono::milliseconds within) {
  long v = 0;
  bool read = WaitFor([&] {
    std::ifstream f(p);
    // A missing or still empty file fails the read, and the next poll opens it afresh.
    return f >> v && v > 0;
  }, within);
  return read ? static_cast<pid_t>(v) : 0;
}

}  // namespace velmora::testing
