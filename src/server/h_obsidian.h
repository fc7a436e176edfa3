// Routes of the writing-plugin store under /api/article/obsidian/: installed plugins, discovery
// and imports, the market, installs, state, bundle, saved data and secrets, the vault adapter,
// the request proxy and the desktop bridge.
#pragma once

#include <memory>

#include "server/api.h"

namespace velmora::obsidian {
class Manager;
}

namespace velmora::server {

// The most a plugin ZIP upload may hold (exactly this much is accepted).
inline constexpr size_t kObsidianZipBytes = size_t(64) << 20;

// The server's store (made for the data root's store folder on first use when boot made none).
std::shared_ptr<obsidian::Manager> obsidianMgr(Server& s);

HandlerResult obsidianPlugins(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult obsidianDiscover(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult obsidianMarket(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult obsidianMarketAddSource(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult obsidianMarketRemoveSource(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult obsidianInstall(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult obsidianImportBatch(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult obsidianPatch(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult obsidianDelete(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult obsidianBundle(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult obsidianReadData(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult obsidianWriteData(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult obsidianSecretGet(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult obsidianSecretSet(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult obsidianVaultList(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult obsidianVaultRead(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult obsidianVaultWrite(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult obsidianVaultDelete(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult obsidianRequest(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult obsidianDesktopFS(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult obsidianDesktopSpawn(Server& s, http::ResponseWriter& w, http::Request& r);

}  // namespace velmora::server
