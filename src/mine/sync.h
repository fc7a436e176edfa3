// Resource sync: the user's own styles and layouts kept in step with their private copies on
// the web service. Local changes are pushed (covers uploaded first), the service's changes are
// pulled page by page from a per-account cursor, and revisions detect edits made elsewhere.
//
//   mine::Syncer sync(env);
//   auto r = sync.Sync(ctx);   // {ok, pushed, pulled, conflicts (null when none), forked}
//
// After the styles and layouts, the same run synchronises the recipes (a push the service
// refuses as based on an old revision forks the local edit), the asset categories (the service's
// list is the truth for categories synced before) and the library assets (pictures sent once,
// then metadata with revisions; paged pulls from their own cursor).
//
// Local work is never lost: a pulled item that meets a local item with unsent changes on a
// different revision turns the local item into a conflict copy (a new own item named with
// " (本地冲突副本)") before the service's version takes its place; at the same revision the local
// changes stay and are pushed on top of it; a pulled deletion of an item with unsent changes
// keeps it as a local item that has never been sent. Fields the service does not carry
// (tags, description, keywords, ...) survive every pull, push and write-back.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "profile/profile.h"
#include "store/store.h"

namespace velmora::site {
class Client;
}

namespace velmora::mine {

using base::Json;

struct SyncEnv {
  std::shared_ptr<store::DB> db;
  std::function<std::shared_ptr<site::Client>()> site;  // the client in use; null: none
  std::string uploadDir;                // where pulled covers are stored
  std::function<void()> changed;        // own styles or layouts changed (drop merged packs)
  // Folders local covers must lie in to be uploaded; empty = none is uploaded.
  std::function<std::vector<std::string>()> allowedRoots;
  // Events of the sync ("recipes" with its counts).
  std::function<void(const std::string& type, const Json& data)> emit;
  // Longest wait for a running sync to finish before a caller gives up.
  base::Duration lockWait = std::chrono::seconds(30);
};

// The suffix of a conflict copy's name.
inline constexpr std::string_view kConflictSuffix = " (本地冲突副本)";

// A path the service serves pictures from: "/api/library/assets/", "/uploads/", "/generated/"
// or "/images/" (after trimming).
bool IsRemoteResourceImageURL(std::string_view url);
// The first entry that is such a path, trimmed; "" when none.
std::string FirstRemoteCoverURL(const std::vector<std::string>& examples);
// "USR-S" / "USR-L" + the service id without dashes, upper-cased.
std::string SyncCode(std::string_view kind, std::string_view serviceID);
// Category names between here and the service, which uses plurals for three built-ins:
// character <-> characters, prop <-> props, scene <-> scenes, "" and other <-> other; any other
// name travels trimmed and lower-cased.
std::string ClientCatToWebCat(std::string_view cat);
std::string WebCatToClientCat(std::string_view cat);

class Syncer {
 public:
  explicit Syncer(SyncEnv env);

  // One full sync. Errors: login required (401) when not signed in, the current-user request's
  // error, unavailable (code sync_busy) when another sync holds the lock past lockWait. Failed
  // pushes, deletes, pages and cover transfers leave their items for the next run and are
  // reported only through the counts and conflicts.
  base::Result<Json> Sync(const base::Context& ctx);
  // The recipe phase alone: {ok, pushed, pulled, conflictForks}; the same errors.
  base::Result<Json> SyncRecipes(const base::Context& ctx);

 private:
  struct Run;
  void push(Run& run, const std::string& kind);
  void pull(Run& run);
  void applyPulled(Run& run, const Json& item);
  base::Result<Run> begin(const base::Context& ctx, std::unique_lock<std::timed_mutex>& lock, std::string& account);
  void recipes(Run& run);
  void migrateLegacyRecipes();
  void storeServiceRecipe(const Json& wire, const profile::Recipe* local, const std::string& name = "");
  void forkRecipe(Run& run, const std::string& raw409, const store::Doc& doc, const profile::Recipe& local);
  void categories(Run& run);
  void pushAssets(Run& run);
  void pullAssets(Run& run);
  std::string readPicture(const std::string& image, size_t limit);
  std::string uploadCover(Run& run, const std::string& image, const std::string& name);
  std::string downloadCover(Run& run, const std::string& url);
  void changed();

  SyncEnv env_;
  std::timed_mutex mu_;
};

}  // namespace velmora::mine
