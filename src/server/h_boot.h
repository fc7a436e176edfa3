// The front end's pages and the start-up answer, and the window calls of the desktop shell.
#pragma once

#include "server/api.h"
#include "http/http.h"

namespace velmora::server {

class Server;

// GET / (and every path the front end owns): the embedded pages.
void ui(Server& s, http::ResponseWriter& w, http::Request& r);
// GET /api/boot
HandlerResult boot(Server& s, http::ResponseWriter& w, http::Request& r);
// POST /api/quick/hide and POST /api/window/main
HandlerResult quickHide(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult windowMain(Server& s, http::ResponseWriter& w, http::Request& r);

}  // namespace velmora::server
