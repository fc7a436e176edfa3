// Image generation: the generation request (items, references, paid-style checks, quotes,
// prompts), run records and folders, the model catalog, price quotes, the prompt preview and
// reference materialisation; plus the run helpers other subsystems call.
//
// The job manager (jobs::Manager) is held by the Server; jobsOf gives it, or null before it exists.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "jobs/jobs.h"
#include "server/api.h"
#include "settings/settings.h"
#include "store/store.h"

namespace velmora::server {

class Server;

// The job manager as the server holds it.
// The server's job manager, or null.
jobs::Manager* jobsOf(Server& s);
// Creates the job manager on the server (DB, Site, plugin providers, Emit = emit) and stores it
// as s.Jobs; the caller starts it.
std::shared_ptr<jobs::Manager> newJobManager(Server& s, std::function<void(const base::Json&)> emit);

// The image providers plugins declare (CommunityProviders), as provider records.
std::vector<settings::Provider> pluginProviders(Server& s);

// One reference picture of a run, kept in the run's meta under "refs".
struct RunRefMeta {
  int64_t index = 0;  // 1-based; 0 or less = not set
  std::string source;  // "catalog", "gallery", "media_ref" or a local picture ("upload")
  std::string galleryId, itemId, variant, code, assetId, mediaId, url, sha256, label, role, note, localPath;

  base::Json ToJson() const;
  static RunRefMeta FromJson(const base::Json& j);
};

// Run helpers.
std::string RunDir(const std::string& name);
base::Status WriteRunJSON(store::DB& db, const std::string& runID);
// The run's recipe as an object for display and publishing (the first non-empty recipe of the
// other versions when the run has none), or nullopt.
std::optional<base::Json> resolveRunRecipe(Server& s, const std::vector<store::Run>& others, const store::Run& run);
bool isDirectPromptRun(const std::optional<base::Json>& recipe, const store::Run& run);
std::vector<RunRefMeta> extractRunRefMeta(const store::Run& run);
// Replaces a placeholder title with one taken from the request, image themes or prompts.
void normalizeRunDisplayTitle(store::Run& run);
// A file path for a picture reference ("/files/local?p=…", "/files/pack/…", "images/…", paths).
std::string normalizeLocalRef(std::string_view ref);
struct tamselRef {
  std::string galleryId, itemId, variant;
};
std::optional<tamselRef> parseTamselPathRef(std::string_view path);
// The first non-empty line cleaned into a short title (max runes; 0 or less means 28).
std::string extractCleanTitle(std::string_view text, int maxRunes);

// The check of one chosen style or layout code against the community catalog: the local code to
// use, or the error (site model required, sign-in, unlock).
base::Result<std::string> checkProtectedResource(Server& s, const base::Context& ctx, std::string_view kind,
                                                 const std::string& code, std::string_view modelRef);

// Default image model: the setting, else the first service model, else the first provider
// image model, else "site:gpt-image-2.6". Uses only cached service models.
std::string defaultImageModel(Server& s);

// Routes.
HandlerResult generate(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult quote(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult models(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult promptPreview(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult materializeRefs(Server& s, http::ResponseWriter& w, http::Request& r);

}  // namespace velmora::server
