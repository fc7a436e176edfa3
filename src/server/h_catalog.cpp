/*
 * Answers the community list, resource unlock and ranking routes by passing the request's context
 * and parameters to the catalog code. Only refresh=1 asks for a refresh; any other value counts as
 * no.
 */
#include "server/h_catalog.h"

#include "catalog/community.h"
#include "catalog/ranking.h"
#include "server/catalog_env.h"
#include "server/server.h"

namespace velmora::server {

HandlerResult resCommunity(Server& s, http::ResponseWriter&, http::Request& r) {
  catalog::CatalogView view = communityView(s, r.Context(), r.Query("refresh") == "1");
  return catalog::communityListJson(view->snap);
}

HandlerResult resCommunityUnlock(Server& s, http::ResponseWriter&, http::Request& r) {
  auto res = VTRY(catalog::unlockCommunityResource(catalogEnv(s), r.Context(), r.PathValue("code")));
  // A failed unlock has already returned, so listeners hear of economy and resource changes only
  // after success.
  s.Emit("economy_changed", Json{{"targetId", res.code}});
  s.Emit("resources_changed", Json{{"code", res.code}});
  return std::move(res.answer);
}

HandlerResult resRanking(Server& s, http::ResponseWriter&, http::Request& r) {
  return catalog::viewerRanking(catalogEnv(s), r.Context(), r.Query("kind"), r.Query("refresh") == "1").ToJson();
}

}  // namespace velmora::server
