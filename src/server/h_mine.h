// Routes of the user's own styles, layouts, assets, asset categories and the picture intake,
// and the wiring of the personal resources manager.
#pragma once

#include <memory>

#include "mine/mine.h"
#include "server/api.h"

namespace velmora::server {

// A manager on the server's store, uploads in <library>/uploads; changes drop the merged pack
// and kick the resource sync when automatic sync is on and the user is signed in.
std::shared_ptr<mine::Manager> newMineManager(Server& s);

HandlerResult mineList(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult minePut(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult mineDelete(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult mineAssetCategoriesList(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult mineAssetCategorySave(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult mineAssetCategoryDelete(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult mineAnalyze(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult mineSuggestName(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult uploadImage(Server& s, http::ResponseWriter& w, http::Request& r);
// POST /api/mine/sync: one full sync of the own resources ({ok, pushed, pulled, conflicts, forked}).
HandlerResult mineSync(Server& s, http::ResponseWriter& w, http::Request& r);
// POST /api/mine/{kind}/{id}/publish: an own style or layout offered on the community market.
HandlerResult minePublish(Server& s, http::ResponseWriter& w, http::Request& r);
// POST /api/mine/recipes/sync: the recipe phase alone ({ok, pushed, pulled, conflictForks}).
HandlerResult mineRecipesSync(Server& s, http::ResponseWriter& w, http::Request& r);

}  // namespace velmora::server
