// The server's wiring of the community catalog: its web-service client, store, pack and response
// cache as the catalog's env, and the catalog read through it.
#pragma once

#include "base/context.h"
#include "catalog/community.h"

namespace velmora::site {
class Client;
}

namespace velmora::server {

class Server;

catalog::CatalogEnv catalogEnv(Server& s);
// The server's web-service client, or null.
const site::Client* siteOf(Server& s);

// The catalog through the server's env (see catalog::buildCommunityCatalogView).
catalog::CatalogView communityView(Server& s, const base::Context& ctx, bool refresh);
catalog::CommunitySnapshot communitySnapshot(Server& s, const base::Context& ctx, bool refresh);

}  // namespace velmora::server
