// The skill store: one folder of skill folders under one reader-writer lock. Every listing reads
// the disk (nothing is cached); every change of a skill folder holds the write lock. Work outside
// the skills folder (downloads, reading a source folder or archive) runs before the lock.
#pragma once

#include <array>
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
#include "skills/updates.h"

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
  // Client for market indexes and downloads. Empty: guarded, 25 seconds, 16 MiB.
  std::shared_ptr<netutil::Client> marketHttp;
  // The built-in skill's embedded text and version (empty text: no built-in skill).
  std::string builtinText;
  std::string builtinVersion;
  // Where updates of the built-in skill come from (empty: none configured).
  std::vector<BuiltinMirror> builtinMirrors;
};

class Manager {
 public:
  explicit Manager(fs::path dir, ManagerOptions opts = {});

  const fs::path& Dir() const { return dir_; }
  const std::shared_ptr<netutil::Client>& marketClient() const { return opts_.marketHttp; }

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

  // Update checks (findings kept in meta.json) and updates.
  base::Result<UpdateCheckResult> CheckUpdate(const base::Context& ctx, std::string_view id);
  std::vector<UpdateCheckResult> CheckAllUpdates(const base::Context& ctx);
  struct UpdateOutcome {
    Skill skill;
    bool changed = false;
  };
  base::Result<UpdateOutcome> Update(const base::Context& ctx, std::string_view id);

 private:
  struct Staged;
  // Moves a finished folder over dir/id (the old folder is kept until the rename succeeded).
  base::Status commitLocked(const fs::path& staged, const std::string& id);
  fs::path stagingDirLocked() const;
  base::Result<Skill> inlineLocked(std::string id, std::string_view name, std::string_view description,
                                   std::string_view content, std::string_view source);
  std::string freshFallbackIDLocked() const;
  base::Result<std::string> fetchBytes(const base::Context& ctx, const std::string& url, int64_t limit) const;
  // Whether this build names any address the built-in skill's version is published at.
  bool hasVersionMirror() const;
  base::Result<std::string> fetchBuiltinRemoteVersion(const base::Context& ctx) const;
  base::Result<std::pair<std::string, std::string>> fetchBuiltinRemoteSkill(const base::Context& ctx) const;
  void recordCheckLocked(const std::string& id, const UpdateCheckResult& r);

  fs::path dir_;
  ManagerOptions opts_;
  mutable std::shared_mutex mu_;
};

// The links a skill link is tried as: GitHub web pages become raw-file links (repository pages
// try main, then master).
std::vector<std::string> expandSkillURLCandidates(std::string_view link);

// Name of the file a download is installed as, from the candidate's path.
std::string fileNameFromURLPath(std::string_view path);

// Major, minor, patch of a version ("v2.1.0", "1.10", "2.x.3" → 2,0,3); suffixes after "-"/"+" ignored.
std::array<int64_t, 3> parseVerParts(std::string_view v);
// -1, 0 or 1: the numbers decide; equal numbers fall back to the trimmed texts' byte order.
int compareSemver(std::string_view a, std::string_view b);

}  // namespace velmora::skills
