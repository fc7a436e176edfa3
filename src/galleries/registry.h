// The gallery registry: one ordered list merged from four sources, rebuilt on every lookup:
//   1. the built-in galleries of the reference pack (builtin.h),
//   2. gallery files in the pack's references/galleries folder (default source "official"),
//   3. gallery files in the extra folders the caller names (the data root's galleries folder,
//      default source "personal"),
//   4. galleries registered at run time (plugins), in registration order.
// A later source with an id already present only adds items with new ids (compared without
// case); the earlier one keeps its header. Parsed files are cached by path, size and modification
// time, folder listings by the folder's modification time; registrations live in memory only.
//
//   galleries::Registry reg;
//   reg.OnChange = [&] { hub.send("galleries", {{"updated", true}}); };
//   reg.Register(r);                                    // plugins
//   auto list = reg.List(pack.get(), {galleriesDir});   // Meta records
//   auto [page, total, found] = reg.Items(pack.get(), "poses", q, {galleriesDir});
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "galleries/filter.h"
#include "galleries/paths.h"
#include "galleries/records.h"
#include "resources/resources.h"

namespace velmora::galleries {

using Folders = std::vector<std::string>;

struct ItemsPage {
  std::vector<Item> items;
  int64_t total = 0;
  bool found = false;
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Called after every change, outside the lock (so it may call back in). Set before use.
  std::function<void()> OnChange;
  // The pose-atlas data set's two bases ("gitee", "github" -> address ending in "/"): a remote
  // address under one also tries the other. Set before use; empty means no such fallback.
  std::map<std::string, std::string> poseAtlasMirrors;

  // Adds or replaces a plugin gallery (Owner and ImageRoot filled by the caller). Errors
  // (invalid argument): "画廊标识 %q 无效（仅允许小写字母、数字、短横线、下划线）",
  // "画廊标识 %q 为系统内置画廊，不能覆盖".
  base::Status Register(Registration reg);
  // Removes the registration with that id when owner is empty or owns it.
  bool Unregister(std::string_view id, std::string_view owner);
  // Removes every registration of the owner; the number removed.
  int UnregisterByOwner(std::string_view owner);
  // Drops the parsed-file cache (after installs and removals).
  void InvalidateFileCache();

  std::vector<Meta> List(const resources::Pack* pack, const Folders& extra) const;
  ItemsPage Items(const resources::Pack* pack, std::string_view kind, const Query& q, const Folders& extra) const;
  // A copy of the first item whose id equals id (trimmed) without regard to case.
  std::optional<galleries::Item> Item(const resources::Pack* pack, std::string_view kind, std::string_view id,
                           const Folders& extra) const;
  // The item's full picture when it is a local file already.
  std::optional<std::string> ResolveImage(const resources::Pack* pack, std::string_view kind, std::string_view id,
                                          const Folders& extra) const;
  // Where the picture of the item (one of its views, its thumbnail) is or will be; nullopt when
  // there is neither a local file nor a remote address.
  std::optional<ImageTarget> ResolveImageTarget(const resources::Pack* pack, std::string_view kind,
                                                std::string_view id, std::string_view key, bool thumb,
                                                const Folders& extra) const;

  // The merged list (only: just the gallery with that normalised id).
  std::vector<GalleryEntry> snapshot(const resources::Pack* pack, const Folders& extra,
                                     std::string_view only = {}) const;
  std::optional<GalleryEntry> findEntry(const resources::Pack* pack, std::string_view kind,
                                        const Folders& extra) const;
  // The gallery files of one folder, sorted by id (only: just those with that normalised id).
  std::vector<GalleryEntry> loadDirGalleries(const std::string& folder, const std::string& imageRoot,
                                             const std::string& defaultSource, std::string_view only = {}) const;
  // The paths of the folder's entries named *.json (any case), in listing order. The listing is
  // kept while the folder's modification time stays the same and lies over two seconds back.
  std::vector<std::string> jsonFilePaths(const std::string& folder) const;
  // Number of parsed files kept (for tests of the cache).
  size_t cachedFiles() const;

 private:
  struct CachedFile {
    int64_t modTime = 0;  // nanoseconds
    int64_t size = 0;
    GalleryEntry entry;
  };
  mutable std::shared_mutex mu_;
  std::map<std::string, GalleryEntry> dynamic_;
  std::vector<std::string> order_;
  struct CachedDir {
    int64_t modTime = 0;  // nanoseconds
    std::vector<std::string> paths;
  };
  static constexpr int64_t kSettledDirNanos = int64_t(2'000'000'000);
  mutable std::map<std::string, CachedFile> fileCache_;
  mutable std::map<std::string, CachedDir> dirCache_;
  // Parses counted for tests: how many files were decoded.
  mutable size_t parses_ = 0;

 public:
  size_t parses() const;
};

// Turns a record into an entry: defaults, kept items with their picture paths and addresses,
// views, mirror table, categories.
GalleryEntry buildEntry(const std::string& id, bool builtin, const Registration& reg);
// Joins two entries with one id: the existing header, its items, then the incoming items with ids
// not seen yet (without case).
GalleryEntry mergeEntries(const GalleryEntry& existing, const GalleryEntry& incoming);

}  // namespace velmora::galleries
