// The plugin install, market and update routes: installing from a source text, the market list,
// its sources and installs, market icons, update checks and updates. The domain lives in
// src/plugins (installers.h, plugin_market.h, updates.h); these handlers decode, call and answer.
#pragma once

#include <memory>

#include "plugins/plugin_market.h"
#include "server/api.h"

namespace velmora::server {

class Server;

// The server's plugin market, made on first use when the process entry did not set one.
std::shared_ptr<plugins::Market> pluginMarket(Server& s);

// The market install of the route and of the chat agent: installs (a DSH plugin whose code the
// user has not confirmed stays off, marked needsConfirmation) and sends the "plugins" event.
base::Result<Json> installMarketPlugin(Server& s, const base::Context& ctx, const plugins::MarketInstallRequest& req);

HandlerResult pluginInstall(Server& s, http::ResponseWriter& w, http::Request& r);             // POST /api/plugins/install
HandlerResult pluginMarketList(Server& s, http::ResponseWriter& w, http::Request& r);          // GET /api/plugins/market
HandlerResult pluginMarketAddSource(Server& s, http::ResponseWriter& w, http::Request& r);     // POST /api/plugins/market/sources
HandlerResult pluginMarketRemoveSource(Server& s, http::ResponseWriter& w, http::Request& r);  // DELETE …/sources/{id}
HandlerResult pluginMarketInstall(Server& s, http::ResponseWriter& w, http::Request& r);       // POST /api/plugins/market/install
HandlerResult marketIcon(Server& s, http::ResponseWriter& w, http::Request& r);                // GET /files/market-icon
HandlerResult pluginUpdatesSummary(Server& s, http::ResponseWriter& w, http::Request& r);      // GET /api/plugins/updates
HandlerResult pluginCheckUpdates(Server& s, http::ResponseWriter& w, http::Request& r);        // POST /api/plugins/check
HandlerResult pluginUpdateOne(Server& s, http::ResponseWriter& w, http::Request& r);           // POST /api/plugins/{id}/update
HandlerResult pluginUpdateAll(Server& s, http::ResponseWriter& w, http::Request& r);           // POST /api/plugins/update

}  // namespace velmora::server
