// The extension submission routes: inspecting a repository or link to prefill the submission
// form, sending a submission to the web service, and listing the user's own submissions.
#pragma once

#include "server/api.h"

namespace velmora::server {

class Server;

HandlerResult extensionSubmissionInspect(Server& s, http::ResponseWriter& w, http::Request& r);  // POST …/inspect
HandlerResult extensionSubmissionCreate(Server& s, http::ResponseWriter& w, http::Request& r);   // POST /api/extensions/submissions
HandlerResult extensionSubmissionMine(Server& s, http::ResponseWriter& w, http::Request& r);     // GET …/mine

}  // namespace velmora::server
