// Test helpers: a temporary folder removed at the end, and scoped environment variables.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace velmora::testing {

// A fresh folder "velmora-test-<kind><pid>-XXXXXX" in the temporary folder. The first call in a
// process removes the folders of this shape that processes now gone left behind (a crash or a
// kill skips every destructor), so that no way out of a test leaves its folders for good.
std::filesystem::path MakeTestFolder(const std::string& kind = "");

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }
  // Writes a file below the folder (creating parents) and returns its path.
  std::filesystem::path Write(const std::string& rel, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

// Sets (or with nullopt unsets) an environment variable for the scope, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

std::string ReadAll(const std::filesystem::path& p);
// The repository root (set by ctest), for fixtures kept in the source tree.
std::filesystem::path SourceDir();

}  // namespace velmora::testing
