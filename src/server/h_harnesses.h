// Routes of the agent command-line tools (harnesses).
#pragma once

#include "server/api.h"

namespace velmora::server {

// Declares handlers that share one shape: each takes the server, the response writer and the
// request and returns a HandlerResult, so a route table can treat them alike and an answer or an
// error travels as the return value.
HandlerResult harnessesList(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult harnessesRescan(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult harnessesSessionReset(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult harnessesModels(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult harnessesSave(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult harnessesDelete(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult harnessesTest(Server& s, http::ResponseWriter& w, http::Request& r);

}  // namespace velmora::server
