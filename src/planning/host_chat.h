// The host AI chat: the one call through which the workbench (and plugins) chat with whatever
// AI the user configured. One back end is picked per call by the route resolver; named skills
// are added to the system prompt; the answer says which back end replied.
//
// Result map by road (all texts unless noted):
//   harness:  text, content, source "harness", harness, harnessName, driver, model,
//             elapsedMs (integer), warmSession (bool)
//   provider: text, content, source "provider", provider, model
//   site:     text, content (the reply's content), source "site", service, capability, usage
//             (only when the reply has one)
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_codec.h"
#include "planning/roads.h"
#include "skills/format.h"

namespace velmora::planning {

struct HostChatRequest {
  std::string modelRef;
  std::string scene;       // with a blank modelRef and text capability: the scene's model
  std::string capability;  // "vision" (any case, trimmed) or anything else = "text"
  std::string system;
  std::vector<std::string> skillIds;
  base::Json messages;     // chat messages in order, passed on unchanged
  bool jsonMode = false;
  std::string sessionKey;  // keeps an agent-tool session warm (harness road only)
};
const base::FieldTable<HostChatRequest>& JsonTable(const HostChatRequest*);

// Which back ends a caller may reach ("site", "provider", "harness"). The workbench's own
// front end may reach all; a plugin only those its token's scope names. Refusals are 403 with
// code "token_scope_denied".
struct RoutePolicy {
  bool restricted = false;
  std::vector<std::string> kinds;  // when restricted: the allowed road kinds
  bool allows(std::string_view kind) const;
};

base::Result<base::Json> executeHostChat(const PlanningEnv& env, const base::Context& ctx, const HostChatRequest& req,
                                         const RoutePolicy& policy = {});
// executeHostChat; a failed JSON-mode call is asked once more without JSON mode, and the first
// error is reported when that fails too.
base::Result<base::Json> executeHostChatWithJSONFallback(const PlanningEnv& env, const base::Context& ctx,
                                                         const HostChatRequest& req, const RoutePolicy& policy = {});

// Copies source, model (or the service name), harness, harnessName, elapsedMs and a true
// warmSession of a chat result into a caller's own answer.
base::Json& attachChatMeta(base::Json& dst, const base::Json& result);

// A JSON object candidate cut out of free model text: fences dropped, then the span from the
// first "{" to the last "}" unless the text already begins with "{".
std::string stripJSONCandidate(std::string_view text);

// The skill block appended to a system prompt: one <skill id=".." name=".."> element per
// distinct enabled skill named in ids, in the order of first mention. Names and ids are
// escaped as attribute values, and a skill text cannot close or open a skill element of its
// own. Empty when no id names an enabled skill.
std::string buildSkillSystemSuffix(const std::vector<skills::Skill>& all, const std::vector<std::string>& ids);

// The model catalogue for a purpose: "" / "all" / unknown: all of it; "image": loggedIn,
// costLimitCents, site, providers, defaultModel; "text" / "vision": loggedIn, costLimitCents,
// siteAI, textProviders, harnesses, sceneModels, defaultTextModel, defaultVisionModel.
base::Result<base::Json> hostModelsSummary(const PlanningEnv& env, const base::Context& ctx, std::string_view purpose);

}  // namespace velmora::planning
