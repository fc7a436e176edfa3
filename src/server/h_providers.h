// Routes of the user's AI providers.
#pragma once

#include "server/api.h"

namespace velmora::server {

// All four handlers here share one signature: the server carries the shared state, and the answer
// or the error comes back as HandlerResult.
HandlerResult providersSave(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult providersDelete(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult providersModels(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult providersTest(Server& s, http::ResponseWriter& w, http::Request& r);

}  // namespace velmora::server
