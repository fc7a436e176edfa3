// Routes of the planning assistants and the host AI chat, and the wiring of the planning
// manager to the server (pack, community catalogue, skills, model catalogue, web service).
#pragma once

#include <memory>

#include "planning/manager.h"
#include "server/api.h"

namespace velmora::server {

std::shared_ptr<planning::Manager> newPlanningManager(Server& s);

HandlerResult hostModelsList(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult hostModelsChat(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult expandTheme(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult seriesPlan(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult createInspirationThemes(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult studioChatPlan(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult canvasCopy(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult canvasAssistant(Server& s, http::ResponseWriter& w, http::Request& r);

}  // namespace velmora::server
