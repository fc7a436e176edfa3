// The settings routes.
#pragma once

#include "server/api.h"
#include "http/http.h"

namespace velmora::server {

class Server;

// GET /api/settings
HandlerResult getSettings(Server& s, http::ResponseWriter& w, http::Request& r);
// PATCH /api/settings: the whole change is checked before anything is applied.
HandlerResult patchSettings(Server& s, http::ResponseWriter& w, http::Request& r);

}  // namespace velmora::server
