// The skill store: one folder of skill folders under one reader-writer lock. Every listing reads
// the disk (nothing is cached); every change of a skill folder holds the write lock. Work outside
// the skills folder (downloads, reading a source folder or archive) runs before the lock.
#pragma once

#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "netutil/http.h"
#include "skills/format.h"

namespace velmora::skills {

// Install limits.
inline constexpr int64_t kMaxPackageBytes = 16ll << 20;    // a file's bytes, a download
inline constexpr int kMaxPackageFiles = 64;                // archive entries, folder files
inline constexpr int64_t kMaxPackageFileBytes = 2ll << 20;  // one file of a package
inline constexpr int64_t kMaxPackageTotalBytes = 32ll << 20;

struct ManagerOptions {
  // Client for link installs (guarded: links come from outside). Empty: a guarded client with a
  // 30-second limit and the 16 MiB body cap.
  std::shared_ptr<netutil::Client> http;
  // The built-in skill's embedded text and version (empty text: no built-in skill).
  std::string builtinText;
  std::string builtinVersion;
};

class Manager {
 public:
  explicit Manager(fs::path dir, ManagerOptions opts = {});

  const fs::path& Dir() const { return dir_; }

  base::Result<std::vector<Skill>> List() const;
  base::Result<Skill> Get(std::string_view id) const;
  base::Result<Skill> SetEnabled(std::string_view id, bool enabled);
  base::Result<Skill> UpdateContent(std::string_view id, std::string_view content);
  base::Status Remove(std::string_view id);

  // Installs. Each returns the installed skill as read back.
  base::Result<Skill> InstallInline(std::string_view id, std::string_view name, std::string_view description,
                                    std::string_view content, std::string_view source);
  base::Result<Skill> InstallFromBytes(std::string_view fileName, std::string_view bytes, std::string_view source);
  // A local path or an http(s) link.
  base::Result<Skill> InstallFromSource(const base::Context& ctx, std::string_view source);
  base::Result<Skill> InstallFromLocalWithSource(const fs::path& path, std::string_view source);
  base::Result<Skill> installFromURL(const base::Context& ctx, std::string_view link);
  base::Result<Skill> installZipBytes(std::string_view bytes, std::string_view nameHint, std::string_view source);

  // Writes the built-in skill when it is missing and upgrades an uncustomised older copy.
  base::Status EnsureBuiltin();

 private:
  struct Staged;
  // Moves a finished folder over dir/id (the old folder is kept until the rename succeeded).
  base::Status commitLocked(const fs::path& staged, const std::string& id);
  fs::path stagingDirLocked() const;
  base::Result<Skill> inlineLocked(std::string id, std::string_view name, std::string_view description,
                                   std::string_view content, std::string_view source);
  std::string freshFallbackIDLocked() const;

  fs::path dir_;
  ManagerOptions opts_;
  mutable std::shared_mutex mu_;
};

// The links a skill link is tried as: GitHub web pages become raw-file links (repository pages
// try main, then master).
std::vector<std::string> expandSkillURLCandidates(std::string_view link);

// Name of the file a download is installed as, from the candidate's path.
std::string fileNameFromURLPath(std::string_view path);

// -1, 0 or 1 comparing dotted versions numerically ("v" prefix and suffixes ignored).
int compareSemver(std::string_view a, std::string_view b);

}  // namespace velmora::skills
