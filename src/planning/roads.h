// What the planners need from the rest of the workbench, and the small pieces every text-AI road
// of this area shares. The server fills the env (cmd/velmora); tests fill it with fakes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "catalog/community.h"
#include "resources/resources.h"
#include "skills/format.h"

namespace velmora::site {
class Client;
}

namespace velmora::planning {

struct PlanningEnv {
  // The web-service client; null: no web service (counts as signed out).
  std::shared_ptr<const site::Client> site;
  // The current pack with the user's own resources merged in; null when none is loaded.
  std::function<resources::PackPtr()> pack;
  // The community catalogue as last read (never forces a refresh); empty when unknown.
  std::function<catalog::CommunitySnapshot(const base::Context&)> catalogSnapshot;
  // Every installed skill in listing order; a listing failure gives none.
  std::function<std::vector<skills::Skill>()> listSkills;
  // The model catalogue of GET /api/models.
  std::function<base::Result<base::Json>(const base::Context&)> modelCatalog;
  // The JSON object or list inside a model's free reply.
  std::function<std::string(std::string_view)> extractJSON;
  // At most five short, case-insensitively distinct tags.
  std::function<std::vector<std::string>(const std::vector<std::string>&)> dedupeShortTags;
};

// A web-service sign-in token is stored.
bool signedIn(const PlanningEnv& env);

// A 400 error with only a message.
base::Error badRequest(std::string msg);
// prefix + cause's message, wrapping cause (its details reach the answer).
base::Error badRequest(std::string_view prefix, const base::Error& cause);

// env.extractJSON, or the trimmed text when none is set.
std::string extractJSONOf(const PlanningEnv& env, std::string_view text);

// The trimmed text as a std::string.
std::string trimmed(std::string_view s);

// The JSON value as a string when it is one, else empty.
std::string stringOf(const base::Json& obj, std::string_view key);

}  // namespace velmora::planning
