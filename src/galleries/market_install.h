// Gallery pack installs and removal in the galleries folder: gallery JSON packs from a market or
// a typed address (their pictures stay remote and are cached on first use), ZIP archives that
// carry their pictures (extracted into the pack's own folder), the packs converted from the
// pose-atlas data set, gallery folders on this machine (copied into the pack's own folder), and
// removal of an installed pack. Installs and
// removals are serialised by one lock, so two of them never lose a record or interleave the
// replacement of one pack's folder; a reinstall builds the new folder beside the old one and
// swaps it in when complete.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "galleries/market_list.h"
#include "galleries/poseatlas.h"
#include "galleries/records.h"
#include "netutil/http.h"

namespace velmora::galleries {

inline constexpr int64_t kMaxPackJSONBytes = int64_t(24) << 20;
inline constexpr int64_t kMaxPackDownloadBytes = int64_t(150) << 20;
inline constexpr int64_t kMaxPackFileBytes = int64_t(25) << 20;
inline constexpr int64_t kMaxPackFolderBytes = int64_t(300) << 20;
inline constexpr int kMaxPackZipFiles = 5000;

// Where a remote picture of a JSON pack is cached, relative to the galleries folder:
// "cache/<id>/<16 hex>_<kind><ext>", the digest over key|kind|remote (the value as written).
std::string cacheRelPath(std::string_view packID, std::string_view key, std::string_view kind, std::string_view remote);
// A picture path of a folder pack made relative to the galleries folder, inside the pack's folder.
std::string packRelativeImage(std::string_view id, std::string_view value);
// The folder address of an address (query kept, fragment dropped); empty when it is no URL.
std::string dirOfURL(std::string_view url);
// Download addresses of a market pack: the mirror's, the main one, "gitee", "github", the rest.
std::vector<std::string> candidateSourceURLs(const MarketGallerySource& src, std::string_view mirror);
// An id packs may be installed under and removed by: a valid, non-reserved gallery id that names
// none of the galleries folder's own entries ("cache", the pose-atlas picture folder).
bool installablePackID(std::string_view id);

class PackInstaller {
 public:
  // http: downloads (null: the guarded 25-second client).
  explicit PackInstaller(std::shared_ptr<netutil::Client> http = nullptr);

  // The pose-atlas data set's bases by mirror name, read at each install (unset: the built-in ones).
  std::function<std::map<std::string, std::string>()> poseAtlasMirrors;

  base::Result<MarketPackStatus> InstallMarketPack(const base::Context& ctx, const std::string& dir,
                                                   std::string_view mirror, MarketPackStatus pack);
  // A typed source: an http(s) address of a gallery JSON or ZIP archive, or a local folder, JSON
  // file or ZIP file.
  base::Result<MarketPackStatus> InstallGalleryFromSource(const base::Context& ctx, const std::string& dir,
                                                          std::string_view source, std::string_view idHint,
                                                          std::string_view mirror);
  base::Status UninstallAnyPack(const std::string& dir, std::string_view id, bool purgeCache);

  // The byte and folder installers (the lock is the caller's).
  base::Result<MarketPackStatus> installJSONBytes(const std::string& dir, std::string_view content,
                                                  const std::string& sourceURL, std::string_view mirror,
                                                  MarketPackStatus start);
  // An archive holding gallery.json (or <id>.json) at its top or in one folder, and its pictures.
  base::Result<MarketPackStatus> installZipBytes(const std::string& dir, std::string_view content,
                                                 const std::string& sourceURL, std::string_view mirror,
                                                 MarketPackStatus start);
  base::Result<MarketPackStatus> installLocalGalleryDir(const std::string& dir, const std::string& sourceDir,
                                                        const std::string& manifest, std::string_view idHint,
                                                        std::string_view mirror);
  // The body of a 200 answer, at most limit bytes (a larger one fails).
  base::Result<std::pair<std::string, std::string>> downloadBytes(const base::Context& ctx, const std::string& url,
                                                                  int64_t limit);

 private:
  base::Result<MarketPackStatus> installPoseAtlas(const base::Context& ctx, const std::string& dir,
                                                  const std::string& mirror, MarketPackStatus pack);

  std::shared_ptr<netutil::Client> http_;
  std::mutex mu_;
};

}  // namespace velmora::galleries
