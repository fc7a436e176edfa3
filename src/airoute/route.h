// Which back end answers one text-AI request: the web service, one of the user's providers or an
// agent command-line tool, chosen per scene from the settings and the model reference.
//
// Model references:
//   "site:<model>"                    the web service ("site:" or "site:auto" = automatic)
//   "<provider id>:<model id>"        a provider of the settings
//   "harness:<harness id>[:<model>]"  an agent command-line tool
// A blank reference takes the scene's binding, then the default text (or vision) model; still
// blank is the automatic route, which the callers walk themselves (web service, provider, own
// fallback).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "harnesses/harnesses.h"
#include "providers/types.h"
#include "settings/settings.h"

namespace velmora::airoute {

// The parsed form of a model reference.
struct ModelRef {
  enum class Kind { kEmpty, kAuto, kSite, kProvider, kHarness, kInvalid };
  Kind kind = Kind::kEmpty;
  std::string id;     // provider or harness id
  std::string model;  // site model, provider model or harness model (may be empty)
};
ModelRef ParseModelRef(std::string_view ref);

struct AIRoute {
  std::string Kind;             // "auto", "site", "provider" or "harness"
  settings::Provider Provider;  // kind "provider"
  std::string Model;            // the provider's model, the harness's model, or the site model
  harnesses::HarnessStatus Harness;    // kind "harness"
  std::string HarnessModel;     // the model named in a harness reference (may be empty)
};

// {"kind", "provider", "model", "harness", "harnessName"} with the empty ones left out.
base::Json routeInfo(const AIRoute& r);

// One text-AI scene to which a model can be bound (the settings' sceneModels keys).
struct HarnessScene {
  std::string key;
  std::string label;
  std::string description;
};
const std::vector<HarnessScene>& harnessScenes();
base::Json ToJson(const HarnessScene& s);

// The settings' harness entries in the registry's form.
std::vector<harnesses::Config> harnessConfigs(const settings::Settings& s);

// capability: "text" or "vision"; scene: a scene key or empty. Failures are kInvalidArgument with
// the messages the settings view explains.
base::Result<AIRoute> resolveAIRouteForScene(std::string_view capability, std::string_view scene,
                                             std::string_view modelRef);
base::Result<AIRoute> resolveAIRouteForScene(const settings::Settings& s, std::string_view capability,
                                             std::string_view scene, std::string_view modelRef);

// The first enabled provider (settings order) with a text model, and that model's id. For
// "vision" a text model marked canVision or named like a vision model is preferred.
struct TextProviderChoice {
  settings::Provider provider;
  std::string model;
};
std::optional<TextProviderChoice> findTextProviderFor(std::string_view capability);
std::optional<TextProviderChoice> findTextProviderFor(const settings::Settings& s, std::string_view capability);
bool looksLikeVisionModel(std::string_view id);

// One turn of the route's harness with the chat messages (role and content only), the route's
// harness model and the first session key given (trimmed).
base::Result<harnesses::ChatResult> callHarnessText(const base::Context& ctx,
                                                    const std::vector<providers::ChatMessage>& messages,
                                                    bool jsonOnly, const AIRoute& route,
                                                    std::string_view sessionKey = {});

}  // namespace velmora::airoute
