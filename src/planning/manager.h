// The planning area's one object: it holds the env (what the area needs from the workbench) and
// answers the area's routes. Other subsystems that need a free-form AI answer call HostChat.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "planning/canvas_assistant.h"
#include "planning/canvas_copy.h"
#include "planning/chat_plan.h"
#include "planning/host_chat.h"
#include "planning/inspiration.h"
#include "planning/roads.h"
#include "planning/series.h"

namespace velmora::planning {

// Hands each call on to a free function of the area, passing the held env along with the caller's
// context and request, and returns what that function returns. The methods are const and add no
// checks or state of their own, so behaviour is changed in those functions rather than here.
// StudioChatPlan needs a pack from its caller, and RequirePack is the method that asks the env for
// one.
class Manager {
 public:
  explicit Manager(PlanningEnv env) : env_(std::move(env)) {}

  const PlanningEnv& env() const { return env_; }

  base::Result<base::Json> HostModels(const base::Context& ctx, std::string_view purpose) const {
    return hostModelsSummary(env_, ctx, purpose);
  }
  base::Result<base::Json> HostChat(const base::Context& ctx, const HostChatRequest& req,
                                    const RoutePolicy& policy = {}) const {
    return executeHostChat(env_, ctx, req, policy);
  }
  base::Result<base::Json> HostChatWithJSONFallback(const base::Context& ctx, const HostChatRequest& req,
                                                    const RoutePolicy& policy = {}) const {
    return executeHostChatWithJSONFallback(env_, ctx, req, policy);
  }
  base::Result<base::Json> ExpandTheme(const base::Context& ctx, const ExpandRequest& req) const {
    return expandTheme(env_, ctx, req);
  }
  base::Result<base::Json> SeriesPlan(const base::Context& ctx, const SeriesRequest& req) const {
    return seriesPlan(env_, ctx, req);
  }
  // Returns plain Json, not a Result: a failed AI call is answered from the built-in pool with a
  // warning inside the answer.
  base::Json InspirationThemes(const base::Context& ctx, const InspirationThemesRequest& req) const {
    return createInspirationThemes(env_, ctx, req);
  }
  base::Result<resources::PackPtr> RequirePack() const { return requirePack(env_); }
  // Takes the request by value and moves it on, so a caller that is done with its request can pass
  // it with std::move and save a copy.
  base::Result<ChatPlanResponse> StudioChatPlan(const base::Context& ctx, const resources::PackPtr& pack,
                                                ChatPlanRequest req) const {
    return studioChatPlan(env_, ctx, pack, std::move(req));
  }
  base::Result<base::Json> CanvasCopy(const base::Context& ctx, const CanvasCopyRequest& req) const {
    return canvasCopy(env_, ctx, req);
  }
  base::Result<base::Json> CanvasAssistant(const base::Context& ctx, const CanvasAssistantRequest& req) const {
    return canvasAssistant(env_, ctx, req);
  }

 private:
  PlanningEnv env_;
};

}  // namespace velmora::planning
