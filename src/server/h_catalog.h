// Routes of the community catalog and the daily ranking.
#pragma once

#include "server/api.h"

namespace velmora::server {

HandlerResult resCommunity(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult resCommunityUnlock(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult resRanking(Server& s, http::ResponseWriter& w, http::Request& r);

}  // namespace velmora::server
