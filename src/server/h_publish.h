// Routes of community publishing: a work, an inspiration card, and the push of published cards.
#pragma once

#include "server/api.h"

namespace velmora::server {

HandlerResult workPublish(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult inspirationsPublish(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult inspirationsSyncPublished(Server& s, http::ResponseWriter& w, http::Request& r);

}  // namespace velmora::server
