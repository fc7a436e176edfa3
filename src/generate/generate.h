// A generation request becomes a run with queued images: model choice, the checks of protected
// styles and layouts, prompts, the price quote and the writes (run folder, store, run.json, the
// job queue). Also the prompt preview and the quote on their own.
//
// Everything outside the library comes in through Env, so the routes, the tests and the
// benchmarks wire it the same way.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "generate/request.h"
#include "jobs/jobs.h"
#include "jobs/sitegen.h"
#include "prompt/prompt.h"
#include "resources/resources.h"
#include "settings/settings.h"
#include "site/client.h"
#include "store/store.h"

namespace velmora::generate {

// One request's check of chosen style and layout codes against the community catalog (the
// catalog is read at most once per request).
class ResourceChecker {
 public:
  virtual ~ResourceChecker() = default;
  // The local code to use for a chosen style or layout, or the refusal: site model required
  // (invalid argument, site_model_required, extra resourceCode and kind), sign-in, or locked
  // (asset_locked, extra unlockCost, name, image).
  virtual base::Result<std::string> check(std::string_view kind, const std::string& code) = 0;
  // True once a community (or community-looking) code was let through.
  virtual bool community() const = 0;
};

// What a request's gallery references give: codes for the slots the request leaves empty, prompt
// lines to append, and local reference pictures with the reference each came from.
struct GalleryRefsResult {
  std::string styleId, layoutId, colorId, toneId;
  std::vector<std::string> prompts;
  std::vector<std::string> images;
  std::vector<GalleryRef> imageRefs;  // parallel to images
};

struct Env {
  std::shared_ptr<store::DB> db;
  std::shared_ptr<site::Client> site;
  // The current pack with the user's own styles and layouts; may return null.
  std::function<resources::PackPtr()> pack;
  // The default image model when a request names none.
  std::function<std::string()> defaultModel;
  // The image providers plugins bring.
  std::function<std::vector<settings::Provider>()> pluginProviders;
  // Folders references may come from (resolved), the uploads folder included.
  std::function<std::vector<std::string>()> refRoots;
  // A checker for one request, for the model it runs on.
  std::function<std::unique_ptr<ResourceChecker>(const base::Context& ctx, const resources::PackPtr& pack,
                                                 const std::string& modelRef)>
      newChecker;
  // The pack with the community catalog's styles and layouts merged in.
  std::function<resources::PackPtr(const base::Context& ctx, const resources::PackPtr& pack)> withCommunity;
  // Resolves gallery references (unset: they are ignored). Never fails.
  std::function<GalleryRefsResult(const base::Context& ctx, const std::vector<GalleryRef>& refs)> galleryRefs;
  // Queues an image on the job manager (nothing when there is none).
  std::function<void(const std::string& imageID)> enqueue;
};

// The answer of a generation: the new run and its images, or the price that needs a confirmation.
struct Outcome {
  std::optional<store::Run> run;
  std::vector<store::Image> images;
  // When a confirmation is needed (run is empty).
  jobs::Quote quote;
  int64_t limitCents = 0;
  size_t count = 0;

  base::Json ToJson() const;
};

// Errors: the request's own (invalid argument), the database or pack missing (unavailable,
// db_unavailable / pack_unavailable), the prompt builder's (invalid argument, prompt_failed),
// the service's, "创建作品目录失败：…".
base::Result<Outcome> Generate(const Env& env, const base::Context& ctx, Request req);

// The built prompt of one input with "forGeneration".
base::Result<base::Json> PromptPreview(const Env& env, const base::Context& ctx, PromptRequest req);

// The price of a request: the service's quote for its models, a provider model's own price
// otherwise. Error: "官网服务不可用" (unavailable, site_unavailable).
base::Result<base::Json> QuotePrice(const Env& env, const base::Context& ctx, QuoteRequest req);

}  // namespace velmora::generate
