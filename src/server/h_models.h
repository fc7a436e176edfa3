// The model catalog route and what the server keeps for generation: the job manager (held by the
// Server; jobsOf gives it, or null before it exists), the providers that plugins bring and the
// default image model.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "jobs/jobs.h"
#include "server/api.h"
#include "settings/settings.h"

namespace velmora::server {

class Server;

// The server's job manager, or null.
jobs::Manager* jobsOf(Server& s);
// Creates the job manager on the server (DB, Site, plugin providers, Emit = emit) and stores it
// as s.Jobs; the caller starts it.
std::shared_ptr<jobs::Manager> newJobManager(Server& s, std::function<void(const base::Json&)> emit);

// The image providers plugins declare (CommunityProviders), as provider records.
std::vector<settings::Provider> pluginProviders(Server& s);

// Default image model: the setting, else the first service model, else the first provider
// image model, else "site:gpt-image-2.6". Uses only cached service models.
std::string defaultImageModel(Server& s);

// GET /api/models
HandlerResult models(Server& s, http::ResponseWriter& w, http::Request& r);

}  // namespace velmora::server
