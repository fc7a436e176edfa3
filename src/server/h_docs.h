// Generic documents of the store and canvas sync.
#pragma once

#include <string_view>

#include "base/error.h"
#include "server/api.h"
#include "http/http.h"

namespace velmora::server {

class Server;

// Kinds the generic API serves: lower-case names; kinds owned by other subsystems are refused.
base::Status checkDocKind(std::string_view kind);
HandlerResult docsList(Server& s, http::ResponseWriter& w, http::Request& r);   // GET /api/docs/{kind}
HandlerResult docGet(Server& s, http::ResponseWriter& w, http::Request& r);     // GET /api/docs/{kind}/{id}
HandlerResult docPut(Server& s, http::ResponseWriter& w, http::Request& r);     // PUT /api/docs/{kind}/{id}
HandlerResult docDelete(Server& s, http::ResponseWriter& w, http::Request& r);  // DELETE …
HandlerResult canvasSync(Server& s, http::ResponseWriter& w, http::Request& r);  // POST /api/canvas/sync

}  // namespace velmora::server
