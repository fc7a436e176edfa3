// The generation routes (generate, quote, prompt preview, reference materialisation) over the
// generation library (src/generate). The run helpers are in works/runs.h; the job manager and the
// model catalog are in h_models.h.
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
#include "server/h_models.h"
#include "settings/settings.h"
#include "store/store.h"
#include "works/runs.h"

namespace velmora::server {

class Server;

// The check of one chosen style or layout code against the community catalog: the local code to
// use, or the error (site model required, sign-in, unlock).
base::Result<std::string> checkProtectedResource(Server& s, const base::Context& ctx, std::string_view kind,
                                                 const std::string& code, std::string_view modelRef);

// Routes.
HandlerResult generate(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult quote(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult promptPreview(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult materializeRefs(Server& s, http::ResponseWriter& w, http::Request& r);

}  // namespace velmora::server
