// The three reference galleries converted from the outside pose-atlas data set: body poses seen
// from five angles, costumes without a person, and faces with hair styles. The data set publishes
// one JSON data file per collection on two mirrors; an install fetches that file, converts it into
// an ordinary gallery file "<id>.json" of the galleries folder and leaves the pictures remote: the
// picture cache downloads each one on first use into the folder "tamsel-poseatlas".
//
//   auto mirrors = PoseAtlasMirrors(s.poseAtlasGiteeBase, s.poseAtlasGithubBase);
//   auto row = InstallExternalPack(ctx, http, galleriesDir, "tamsel-poses", "github", mirrors);
//   UninstallExternalPack(galleriesDir, "tamsel-poses", /*deletePictures=*/true);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "galleries/records.h"
#include "netutil/http.h"

namespace velmora::galleries {

// The folder of the galleries folder where the data set's pictures are cached.
inline constexpr char kPoseAtlasFolder[] = "tamsel-poseatlas";
// Largest data file accepted.
inline constexpr int64_t kMaxPoseAtlasDataBytes = int64_t(10) << 20;

// One pack of the data set; the last five fields are filled in by an install.
struct ExternalPack {
  std::string ID, Name, NameEn, Description, Badge, DataPath;
  bool MultiVariant = false, LocalOnly = true;
  std::string License, UpstreamURL, MirrorURL;
  bool Installed = false;
  std::string Mirror;
  int64_t ItemCount = 0, CachedFiles = 0, CachedBytes = 0;
};

// The row of the trimmed, lower-cased id.
std::optional<ExternalPack> findExternalPack(std::string_view id);

// The data set's bases by mirror name ("gitee", "github"), each ending in "/": the given
// addresses, or the built-in ones where they are blank.
std::map<std::string, std::string> PoseAtlasMirrors(std::string_view giteeBase = {}, std::string_view githubBase = {});

// Fetches the pack's data file from the mirrors in order (the requested one first), converts it
// and writes the gallery file atomically. Errors: "未知的扩展图库 %q", "下载图库索引失败：…",
// "下载图库索引失败：空响应", the converter's, file-system ones.
base::Result<ExternalPack> InstallExternalPack(const base::Context& ctx, netutil::Client& http, const std::string& dir,
                                               std::string_view id, std::string_view mirror,
                                               const std::map<std::string, std::string>& mirrors);
// Removes the gallery file and, when asked, the pack's picture folders (failures ignored); fails
// only for an id outside the table.
base::Status UninstallExternalPack(const std::string& dir, std::string_view id, bool deletePictures);
// Files and bytes in the pack's picture folders; zero for any other id.
std::pair<int64_t, int64_t> packCacheStats(const std::string& dir, std::string_view id);

// The converters: data file bytes, the serving mirror's base and its name.
base::Result<Registration> convertTamselPoses(std::string_view data, const std::string& base, const std::string& mirror);
base::Result<Registration> convertTamselCostumes(std::string_view data, const std::string& base,
                                                 const std::string& mirror);
base::Result<Registration> convertTamselFaces(std::string_view data, const std::string& base, const std::string& mirror);

}  // namespace velmora::galleries
