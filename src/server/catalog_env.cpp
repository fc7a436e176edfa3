/*
 * Hands the catalog code its view of the server and reads the catalog through it. The site and db
 * pointers are taken when the env is built, while the callbacks look at the server on each call;
 * communityView therefore builds a new env every time. An env must not outlive its server.
 */
#include "server/catalog_env.h"

#include "server/server.h"

namespace velmora::server {

const site::Client* siteOf(Server& s) { return s.Site.get(); }

catalog::CatalogEnv catalogEnv(Server& s) {
  catalog::CatalogEnv env;
  env.site = siteOf(s);
  env.db = s.DB.get();
  env.pack = [&s] { return s.Pack(); };
  env.cacheGet = [&s](const std::string& k, base::Duration age) { return s.getMarketCache(k, age); };
  env.cacheSeq = [&s](const std::string& k, base::Duration age) { return s.marketCacheSeq(k, age); };
  env.cacheSet = [&s](const std::string& k, std::string v) { s.setMarketCache(k, std::move(v)); };
  env.cacheDrop = [&s](std::string_view prefix) { s.dropMarketCache(prefix); };
  return env;
}

catalog::CatalogView communityView(Server& s, const base::Context& ctx, bool refresh) {
  return catalog::buildCommunityCatalogView(catalogEnv(s), ctx, refresh);
}

catalog::CommunitySnapshot communitySnapshot(Server& s, const base::Context& ctx, bool refresh) {
  // The snapshot is copied out before the temporary view is released.
  return communityView(s, ctx, refresh)->snap;
}

}  // namespace velmora::server
