// Image models: the choice of the model a generation runs on, the service's model lists with
// their cache, and the default image model.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "settings/settings.h"
#include "site/client.h"
#include "store/store.h"

namespace velmora::generate {

// Used when nothing else names an image model.
inline constexpr char kFallbackModel[] = "site:gpt-image-2.6";

bool isSiteRef(std::string_view ref);

struct ModelChoice {
  std::string ref;
  std::string model;   // after the prefix
  std::string label;
  std::string source;  // "site" or "provider"
  // False for a provider model recorded as taking neither reference pictures nor edits: the
  // provider call would drop them, so the run does not record them either.
  bool takesRefs = true;
};

// The model behind a reference ("site:<model>" or "<provider>:<model>"), among the enabled
// providers of the settings and the plugin providers. Errors (invalid argument): code
// invalid_model, or provider_unavailable with jobs::kProviderMissingText.
base::Result<ModelChoice> chooseModel(const std::string& ref, const settings::Settings& cur,
                                      const std::vector<settings::Provider>& pluginProviders);

// The enabled providers of the settings, in order.
std::vector<settings::Provider> enabledProviders(const settings::Settings& cur);

// Where the service's model lists are kept: the process's response cache and the store.
struct ModelsEnv {
  std::shared_ptr<site::Client> site;
  std::shared_ptr<store::DB> db;
  std::function<std::optional<std::string>(const std::string& key, base::Duration maxAge)> cacheGet;
  std::function<void(const std::string& key, std::string data)> cacheSet;
};

// {"site": [...], "siteAI": [...]} from a service answer.
base::Json siteModelLists(const base::Json& answer);
// The lists from the cache only (memory, then, when stale copies do, the stored copy).
std::optional<base::Json> cachedSiteModels(const ModelsEnv& env, bool staleOK);
// Fresh lists (kept 5 minutes), else asked of the service (5 seconds; a failure is not asked
// again for a minute), else the stale copy, else empty lists.
base::Json siteModels(const ModelsEnv& env, const base::Context& ctx);

// The setting, else the first cached service model, else the first enabled provider image
// model, else kFallbackModel. Never a network call.
std::string defaultImageModel(const ModelsEnv& env, const settings::Settings& cur);

// A provider record with the given models, each with its "ref".
base::Json providerWithModels(const settings::Provider& p, const std::vector<settings::Model>& models);

// GET /api/models: the service's lists, the enabled providers with their image and text models,
// the plugin providers (a JSON array), the local harnesses (given, as found), the scene and
// default models, the cost limit and whether the user is signed in.
base::Json modelCatalog(const ModelsEnv& env, const base::Context& ctx, const settings::Settings& cur,
                        const base::Json& pluginProviders, base::Json harnesses);

}  // namespace velmora::generate
