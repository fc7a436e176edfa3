// The workbench's one way to reach galleries: the registry over the current pack and the data
// root's galleries folder, plus the personal assets gallery ("assets", also asked for as "asset"
// or "my-assets"), which is built afresh on every call from the user's asset documents and the
// profile's external asset library. Over both it answers the gallery API, the plugin picture calls
// and the gallery references of a generation.
//
//   galleries::Env env;                 // pack, folder, store, categories, library, roots
//   auto m = std::make_shared<galleries::Manager>(env);
//   m->registry().OnChange = [&] { ... };
//   auto page = m->QueryItems("styles", {.Q = "ink", .Limit = 20});
//   auto refs = m->ResolveGalleryRefs(ctx, {{"poses", "p1", "front"}});
//
// Errors are base::Error values with the user-facing Chinese message: kind kInvalidArgument (400)
// or kNotFound (404).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "galleries/cache.h"
#include "galleries/market_index.h"
#include "galleries/market_install.h"
#include "galleries/registry.h"
#include "profile/profile.h"
#include "resources/resources.h"
#include "store/store.h"

namespace velmora::galleries {

// Most bytes of a picture handed to a plugin as a data URL.
inline constexpr int64_t kMaxDataURLBytes = int64_t(12) << 20;

struct Env {
  std::function<resources::PackPtr()> pack;  // may return null
  std::function<std::string()> galleriesDir;  // the data root's galleries folder (created)
  std::shared_ptr<store::DB> db;              // may be null: no asset documents
  // Asset categories (key, label): built-in ones first, then the user's. Unset: the four built-in.
  std::function<std::vector<std::pair<std::string, std::string>>()> assetCategories;
  std::function<std::vector<profile::TukuAsset>()> tukuAssets;  // unset: none
  // Folders an absolute asset picture may be read from (resolved). Unset: none.
  std::function<std::vector<std::string>()> allowedRoots;
  std::shared_ptr<netutil::Client> http;  // picture downloads; null: the guarded default
  // The pose-atlas data set's bases by mirror name. Unset: the built-in ones. Installs read it
  // each time; the picture fallbacks take it once, at construction.
  std::function<std::map<std::string, std::string>()> poseAtlasMirrors;
};

// A gallery reference of a generation request.
struct GalleryRef {
  std::string kind, id, variant;
};
const base::FieldTable<GalleryRef>& JsonTable(const GalleryRef*);

// What a request's gallery references give: resource codes, prompt lines and local pictures.
struct ResolvedGalleryRefs {
  std::string styleId, layoutId, colorId, toneId;
  std::vector<std::string> prompts;
  std::vector<std::string> images;  // each path once, in reference order
  std::vector<GalleryRef> imageRefs;  // parallel to images: the gallery, item and view of each
};

// "asset", "assets" and "my-assets" (trimmed, any case) name the personal assets gallery.
bool isPersonalAssetsKind(std::string_view kind);
// The media type of a picture: by its extension when that names an image type, else sniffed from
// the bytes, else application/octet-stream.
std::string detectImageMIME(std::string_view path, std::string_view bytes);

class Manager {
 public:
  explicit Manager(Env env);

  Registry& registry() { return registry_; }
  ImageCache& cache() { return cache_; }
  MarketIndexReader& market() { return market_; }
  PackInstaller& installer() { return installer_; }

  // The personal assets gallery: its header and items.
  std::pair<Meta, std::vector<Item>> PersonalAssetsGallery() const;
  // An asset's picture reference as a local picture file, or empty.
  std::string resolvePersonalAssetFile(std::string_view ref) const;

  // Every gallery; the personal one right after "tones" (else last).
  std::vector<Meta> AllGalleriesList() const;
  ItemsPage QueryItems(std::string_view kind, const Query& q) const;
  std::optional<Item> LookupItem(std::string_view kind, std::string_view id) const;
  std::optional<ImageTarget> ResolveImageTarget(std::string_view kind, std::string_view id, std::string_view variant,
                                                bool thumb) const;
  base::Result<std::string> EnsureCachedImage(const base::Context& ctx, const ImageTarget& t);

  // The plugin picture answer {kind, id, variant, size, mimeType, dataUrl, byteLength}.
  base::Result<Json> ReadImageDataURL(const base::Context& ctx, std::string_view kind, std::string_view id,
                                      std::string_view variant, std::string_view size);
  // The item's full picture made a local file: {ok, kind, id, variant, variantLabel, name, path, localOnly}.
  base::Result<Json> Materialize(const base::Context& ctx, std::string_view kind, std::string_view id,
                                 std::string_view variant);
  // Never fails: references that do not resolve are left out.
  ResolvedGalleryRefs ResolveGalleryRefs(const base::Context& ctx, const std::vector<GalleryRef>& refs);

 private:
  resources::PackPtr pack() const;
  Folders folders() const;

  Env env_;
  Registry registry_;
  ImageCache cache_;
  MarketIndexReader market_;
  PackInstaller installer_;
};

}  // namespace velmora::galleries
