// Folder operations every install path of the writing-plugin store uses.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::obsidian {

namespace fs = std::filesystem;

inline constexpr int64_t kMaxCopyBytes = int64_t(32) << 20;

// The folder swap: the destination (if any) moves aside to "<dest>.bak-<ns>", the temporary
// folder takes its name, the backup is moved back when that fails and removed when it succeeds.
base::Status replaceDir(const fs::path& tmp, const fs::path& dest);
// Copies at most 32 MiB; a larger source is refused and leaves no cut copy behind.
base::Status copyFile(const fs::path& src, const fs::path& dest);
// Both paths trimmed and cleaned lexically, then compared exactly (Linux paths are case-sensitive).
bool samePath(std::string_view a, std::string_view b);
// A new folder "<prefix><random>" inside parent.
base::Result<fs::path> makeTempDir(const fs::path& parent, std::string_view prefix);

// Removes a temporary folder when the scope ends.
class TempDirGuard {
 public:
  explicit TempDirGuard(fs::path p) : p_(std::move(p)) {}
  ~TempDirGuard() {
    std::error_code ec;
    if (!p_.empty()) fs::remove_all(p_, ec);
  }
  TempDirGuard(const TempDirGuard&) = delete;
  TempDirGuard& operator=(const TempDirGuard&) = delete;

 private:
  fs::path p_;
};

}  // namespace velmora::obsidian
