// Fake command-line tools for process and harness tests: executable shell scripts written into a
// folder, and a check that a process is really gone.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <sys/types.h>

namespace velmora::testing {

// Writes an executable script `dir/name` whose body follows "#!/bin/sh\n"; returns its path.
std::filesystem::path WriteFakeTool(const std::filesystem::path& dir, const std::string& name,
                                    const std::string& body);

// True when pid no longer runs (gone or a zombie awaiting its parent), polling up to `within`.
bool ProcessGone(pid_t pid, std::chrono::milliseconds within = std::chrono::milliseconds(2000));

// Reads a pid written by a fake tool into a file, waiting up to `within` for it to appear.
pid_t ReadPidFile(const std::filesystem::path& p, std::chrono::milliseconds within = std::chrono::milliseconds(3000));

}  // namespace velmora::testing
