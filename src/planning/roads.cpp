/*
 * Small helpers shared by the planners, covering the sign-in test, invalid-argument errors, JSON
 * extraction with trimming as its fallback, and type-checked string reads.
 */
#include "planning/roads.h"

#include "base/strings.h"
#include "site/client.h"

namespace velmora::planning {

// The null test comes first, so a missing client counts as signed out; the site roads check this
// before dereferencing env.site.
bool signedIn(const PlanningEnv& env) { return env.site && env.site->LoggedIn(); }

base::Error badRequest(std::string msg) { return base::Error(std::move(msg), base::ErrorKind::kInvalidArgument); }
base::Error badRequest(std::string_view prefix, const base::Error& cause) {
  return base::Error::Prefix(prefix, cause).WithKind(base::ErrorKind::kInvalidArgument);
}

std::string extractJSONOf(const PlanningEnv& env, std::string_view text) {
  if (env.extractJSON) return env.extractJSON(text);
  return trimmed(text);
}

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::string stringOf(const base::Json& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(std::string(key));
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace velmora::planning
