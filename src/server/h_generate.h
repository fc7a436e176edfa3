// The generation routes (generate, quote, models, prompt preview, reference materialisation) over
// the generation library (src/generate), and the server's job manager and plugin providers.
// The run helpers are in works/runs.h.
//
// The job manager (jobs::Manager) is held by the Server; jobsOf gives it, or null before it exists.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "jobs/jobs.h"
#include "server/api.h"
#include "settings/settings.h"
#include "store/store.h"
#include "works/runs.h"

namespace velmora::server {

class Server;

// The server's job manager, or null.
jobs::Manager* jobsOf(Server& s);
// Creates the job manager on the server (DB, Site, plugin providers, Emit = emit) and stores it
// as s.Jobs; the caller starts it.
std::shared_ptr<jobs::Manager> newJobManager(Server& s, std::function<void(const base::Json&)> emit);

// The image providers plugins declare (CommunityProviders), as provider records.
std::vector<settings::Provider> pluginProviders(Server& s);

// The check of one chosen style or layout code against the community catalog: the local code to
// use, or the error (site model required, sign-in, unlock).
base::Result<std::string> checkProtectedResource(Server& s, const base::Context& ctx, std::string_view kind,
                                                 const std::string& code, std::string_view modelRef);

// Default image model: the setting, else the first service model, else the first provider
// image model, else "site:gpt-image-2.6". Uses only cached service models.
std::string defaultImageModel(Server& s);

// Routes.
HandlerResult generate(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult quote(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult models(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult promptPreview(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult materializeRefs(Server& s, http::ResponseWriter& w, http::Request& r);

}  // namespace velmora::server
