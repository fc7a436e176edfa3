// Scratch folders for benchmarks that write files.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace velmora::bench {

// /dev/shm when it exists (VELMORA_BENCH_DIR overrides), so that what is measured is the code
// rather than the disk's flush time.
inline std::filesystem::path BenchDir() {
  if (const char* d = std::getenv("VELMORA_BENCH_DIR")) return d;
  if (std::filesystem::is_directory("/dev/shm")) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

// A folder "<prefix>-<pid>" under BenchDir(), removed again when the object goes.
struct ScratchDir {
  std::filesystem::path dir;
  explicit ScratchDir(const std::string& prefix) {
    dir = BenchDir() / (prefix + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
};

// Points VELMORA_HOME at a new temporary folder "<prefix>-XXXXXX" and keeps secrets in memory, so
// that a benchmark's server never touches the user's data; call it before anything reads either.
inline bool UseScratchHome(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  char* dir = ::mkdtemp(tmpl.data());
  ::setenv("VELMORA_HOME", dir ? dir : ("/tmp/" + prefix).c_str(), 1);
  ::setenv("VELMORA_SECRETS", "memory", 1);
  return true;
}

}  // namespace velmora::bench
