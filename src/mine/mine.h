// The user's own resources: styles, layouts and assets stored as documents with codes of their
// own (MY-S-001, MY-L-001, MY-CH-001 ...), mirrored into the profile library (styles, layouts),
// and the asset categories.
//
//   mine::MineEnv env{.db = db, .uploadDir = appdir::Library() + "/uploads"};
//   env.changed = [&] { server.dropOwnPack(); };           // own styles/layouts changed
//   env.kick = [&](mine::SyncKind k) { ... };               // background sync, when wanted
//   auto m = std::make_shared<mine::Manager>(env);
//   auto saved = m->PutStyle(in);                           // Result<Json> {style, docId, violations}
//
// Errors are base::Error values of kind kInvalidArgument (400) with the user-facing Chinese
// message; store failures pass through.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_codec.h"
#include "mine/intake.h"
#include "mine/sync.h"
#include "profile/profile.h"
#include "store/store.h"

namespace velmora::mine {

using base::Json;

// Which synchronisation a change asks for.
enum class SyncKind { kResources, kAssets, kCategories, kRecipes };

struct MineEnv {
  std::shared_ptr<store::DB> db;
  std::string uploadDir;            // where pictures taken in are stored
  std::function<void()> changed;    // an own style or layout changed (drop merged packs)
  std::function<void(SyncKind)> kick;  // a change wants a background sync (the env decides)
  // A queued auto-share entry for a deleted resource is dropped.
  std::function<void(const std::string& kind, const std::string& id)> removeAutoShare;
  // A saved own style or layout may be queued for sharing (its name, cover and the request's
  // autoShareSkip and autoSharePrice).
  std::function<void(const std::string& kind, const std::string& id, const std::string& title,
                     const std::string& imagePath, bool skip, int64_t price)>
      scheduleAutoShare;
  // The web service the own items are synchronised with, and the folders whose pictures may be
  // uploaded as covers.
  std::function<std::shared_ptr<site::Client>()> site;
  std::function<std::vector<std::string>()> allowedRoots;
  base::Duration syncLockWait = std::chrono::seconds(30);  // how long a second sync waits
  std::function<void(const std::string& type, const Json& data)> emit;  // sync and publish events
  std::function<void()> invalidateCommunityCache;  // a publication changes the community lists
};

struct StyleInput {
  std::string docId, number, name, generation_name, reference, description, traits, traitsEn, image;
  std::vector<std::string> images;
  std::string license;
  std::vector<std::string> tags;
  bool strict = false;
  bool autoShareSkip = false;
  int64_t autoSharePrice = 0;
};
struct LayoutInput {
  std::string docId, id, name, name_en, description, prompt_zh, prompt_en, image;
  std::vector<std::string> images, keywords;
  std::string license;
  bool autoShareSkip = false;
  int64_t autoSharePrice = 0;
};
struct AssetInput {
  std::string id, kind, name, name_en, image, dataUrl;
  std::optional<std::vector<std::string>> tags;  // unset: an update keeps the stored tags
};
struct CategoryInput {
  std::string key, label;
};
// The offer of an own style or layout on the community market.
struct PublishOptions {
  int64_t price = 0;         // 1..500 points
  std::string description;   // empty or 8..300 characters
  std::string cover;         // a "data:image/" URL or empty
  std::vector<std::string> images;  // at most 9, passed on as they are
};
const base::FieldTable<StyleInput>& JsonTable(const StyleInput*);
const base::FieldTable<LayoutInput>& JsonTable(const LayoutInput*);
const base::FieldTable<AssetInput>& JsonTable(const AssetInput*);
const base::FieldTable<CategoryInput>& JsonTable(const CategoryInput*);
const base::FieldTable<PublishOptions>& JsonTable(const PublishOptions*);

struct AssetCategory {
  std::string key, label;
  bool builtin = false;
};
const base::FieldTable<AssetCategory>& JsonTable(const AssetCategory*);

// The four built-in categories: character, prop, scene, other.
const std::vector<AssetCategory>& BuiltinCategories();

inline constexpr char kDefaultLicense[] = "个人与商业创作输出允许，原包不允许再次分发";

class Manager {
 public:
  explicit Manager(MineEnv env);

  // {items, total} for "style", "layout", "asset" or "recipe" (already normalised; "" lists
  // recipes); any other kind 400.
  base::Result<Json> List(const std::string& kind);
  // Recipes live as files of the profile folder; built-in ones are forked, never overwritten.
  base::Result<Json> ListRecipes();
  base::Result<Json> PutRecipe(profile::Recipe r);
  void DeleteRecipe(const std::string& id);
  base::Result<Json> PutStyle(const StyleInput& in);
  base::Result<Json> PutLayout(const LayoutInput& in);
  base::Result<Json> PutAsset(const AssetInput& in);
  // Removes (or tombstones, when synchronised) one own style, layout, asset or recipe; an unknown kind
  // is a 400, a missing document is no error.
  base::Status Delete(const std::string& kind, const std::string& id);

  // {items: built-ins + custom, custom}.
  Json ListCategories();
  base::Result<Json> SaveCategory(const CategoryInput& in);
  base::Result<Json> DeleteCategory(const std::string& key);

  // Copies profile-library styles and layouts the store lacks into the store.
  void ImportProfileLibrary();

  // One full synchronisation of the own styles and layouts (see Syncer).
  base::Result<Json> Sync(const base::Context& ctx) { return sync_->Sync(ctx); }
  base::Result<Json> SyncRecipes(const base::Context& ctx) { return sync_->SyncRecipes(ctx); }

  // Publishes an own style or layout ({ok, published, siteBase}, with idempotent when it was
  // published before); syncs it first when the service lacks its current state. Errors: login
  // required; 400 for the options and a resource the service still lacks; 403 scope_required
  // for a sign-in without the publish scope; the service's own errors otherwise.
  base::Result<Json> Publish(const base::Context& ctx, const std::string& kind, const std::string& id,
                             const PublishOptions& opts);

  const std::string& uploadDir() const { return env_.uploadDir; }

 private:
  std::pair<std::vector<AssetCategory>, std::vector<AssetCategory>> categories();
  std::string nextCode(std::string_view kind, std::string_view prefix);
  void changed();
  void kick(SyncKind k);

  MineEnv env_;
  std::unique_ptr<Syncer> sync_;
  // Held from choosing a code to writing its document, so two saves never share a code.
  std::mutex codeMu_;
};

}  // namespace velmora::mine
