// Application routes of the shell: quitting.
#pragma once

#include "server/server.h"

namespace velmora::server {

// POST /api/app/quit: answers at once, then asks the Host to quit after a short pause so that the
// answer reaches the page. In browser mode the Host's Quit does nothing and the server keeps serving.
HandlerResult appQuit(Server& s, http::ResponseWriter& w, http::Request& r);

}  // namespace velmora::server
