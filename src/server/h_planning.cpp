/*
 * Connects the planning manager to the server and answers the planning and host chat routes.
 * newPlanningManager gives the manager a set of callbacks, through which planning code reaches the
 * pack, the skills and the model catalogue. Each handler gets the manager first, decodes its body
 * if it takes one, and calls the manager with the request's context; VTRY leaves early with the
 * error of the step that failed. The chat handler alone also works out a route policy from the
 * caller's token.
 */
#include "server/h_planning.h"

#include "base/strings.h"
#include "server/catalog_env.h"
#include "server/h_models.h"
#include "server/h_skills.h"
#include "server/server.h"
#include "skills/manager.h"

namespace velmora::server {

using base::Json;

std::shared_ptr<planning::Manager> newPlanningManager(Server& s) {
  planning::PlanningEnv env;
  Server* sp = &s;  // the server outlives its manager
  env.site = s.Site;
  env.pack = [sp] { return sp->Pack(); };
  env.catalogSnapshot = [sp](const base::Context& ctx) { return communitySnapshot(*sp, ctx, false); };
  // Without a skills manager, or when listing fails, planning gets an empty list instead of an
  // error.
  env.listSkills = [sp] {
    auto m = skillsManager(*sp);
    if (!m) return std::vector<skills::Skill>{};
    auto all = m->List();
    return all ? *all : std::vector<skills::Skill>{};
  };
  // Runs the /api/models handler in-process on a GET request built here, under the caller's
  // context. The recording writer only fills the handler's signature: the catalogue is the
  // returned value, and no value becomes JSON null.
  env.modelCatalog = [sp](const base::Context& ctx) -> base::Result<Json> {
    http::Request r;
    r.method = "GET";
    r.SetTarget("/api/models");
    r.ctx = ctx;
    http::RecordingWriter w;
    auto v = VTRY(models(*sp, w, r));
    return v ? *v : Json(nullptr);
  };
  env.extractJSON = [](std::string_view t) { return extractJSON(t); };
  env.dedupeShortTags = [](const std::vector<std::string>& tags) { return dedupeShortTags(tags); };
  return std::make_shared<planning::Manager>(std::move(env));
}

namespace {

// Turns a missing manager into an unavailable error, so handlers can use the pointer unchecked. It
// is borrowed; s.Planning keeps the ownership.
base::Result<planning::Manager*> manager(Server& s) {
  if (!s.Planning) return base::Fail(base::Error("规划助手未启用", base::ErrorKind::kUnavailable));
  return s.Planning.get();
}

// A plugin's call reaches only the roads its token's scope names; the workbench's own front
// end reaches every road.
planning::RoutePolicy policyFor(Server& s, const http::Request& r) {
  planning::RoutePolicy p;
  // X-Velmora-Token comes first, and Authorization is read only when that header is blank. "Bearer
  // abc" gives "abc", the prefix being seven characters long.
  std::string token(base::TrimSpace(r.headers.Get("X-Velmora-Token")));
  if (token.empty()) {
    std::string auth(base::TrimSpace(r.headers.Get("Authorization")));
    if (auth.rfind("Bearer ", 0) == 0) token = std::string(base::TrimSpace(auth.substr(7)));
  }
  // The policy keeps its defaults for the server's own token and when no scope hook is set; it is
  // marked restricted only when the hook returns a scope.
  if (token == s.Token || !s.hooks.PluginModelScope) return p;
  if (auto scope = s.hooks.PluginModelScope(token)) {
    p.restricted = true;
    p.kinds = *scope;
  }
  return p;
}

}  // namespace

HandlerResult hostModelsList(Server& s, http::ResponseWriter&, http::Request& r) {
  auto* m = VTRY(manager(s));
  return VTRY(m->HostModels(r.Context(), r.Query("purpose")));
}

HandlerResult hostModelsChat(Server& s, http::ResponseWriter&, http::Request& r) {
  auto* m = VTRY(manager(s));
  planning::HostChatRequest req;
  VTRY(decodeInto(r, req));
  return VTRY(m->HostChat(r.Context(), req, policyFor(s, r)));
}

HandlerResult expandTheme(Server& s, http::ResponseWriter&, http::Request& r) {
  auto* m = VTRY(manager(s));
  planning::ExpandRequest req;
  VTRY(decodeInto(r, req));
  return VTRY(m->ExpandTheme(r.Context(), req));
}

HandlerResult seriesPlan(Server& s, http::ResponseWriter&, http::Request& r) {
  auto* m = VTRY(manager(s));
  planning::SeriesRequest req;
  VTRY(decodeInto(r, req));
  return VTRY(m->SeriesPlan(r.Context(), req));
}

HandlerResult createInspirationThemes(Server& s, http::ResponseWriter&, http::Request& r) {
  auto* m = VTRY(manager(s));
  // An unreadable body is no error here: whatever decoded is used.
  planning::InspirationThemesRequest req;
  Json body;
  if (decode(r, body) && body.is_object()) (void)base::DecodeJSON(body, req);
  return m->InspirationThemes(r.Context(), req);
}

HandlerResult studioChatPlan(Server& s, http::ResponseWriter&, http::Request& r) {
  auto* m = VTRY(manager(s));
  // The pack is required before the body is read, so a request without one fails on the pack even
  // if its body is bad too.
  auto pack = VTRY(m->RequirePack());
  planning::ChatPlanRequest req;
  VTRY(decodeInto(r, req));
  auto plan = VTRY(m->StudioChatPlan(r.Context(), pack, std::move(req)));
  // Unlike the other manager calls here, this one returns a typed plan, so it has to be encoded
  // before it can be the answer.
  return base::EncodeJSON(plan);
}

HandlerResult canvasCopy(Server& s, http::ResponseWriter&, http::Request& r) {
  auto* m = VTRY(manager(s));
  planning::CanvasCopyRequest req;
  VTRY(decodeInto(r, req));
  return VTRY(m->CanvasCopy(r.Context(), req));
}

HandlerResult canvasAssistant(Server& s, http::ResponseWriter&, http::Request& r) {
  auto* m = VTRY(manager(s));
  planning::CanvasAssistantRequest req;
  VTRY(decodeInto(r, req));
  return VTRY(m->CanvasAssistant(r.Context(), req));
}

}  // namespace velmora::server
