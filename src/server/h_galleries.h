// Routes of the galleries: the gallery list, one gallery's filtered items, one item, an item's
// picture (a media route), making an item's full picture a local file, and the gallery market:
// listing, sources, installs and removal. Also the creation of
// the server's one gallery manager with its wiring.
#pragma once

#include <memory>

#include "netutil/http.h"
#include "server/api.h"

namespace velmora::galleries {
class Manager;
}

namespace velmora::server {

// The gallery manager over the current pack, the data root's galleries folder, the store, the
// asset categories and the profile's asset library; its changes become "galleries" events.
// http: the client for picture downloads (null: the guarded default).
std::shared_ptr<galleries::Manager> newGalleriesManager(Server& s, std::shared_ptr<netutil::Client> http = nullptr);

HandlerResult galleryList(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult galleryItems(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult galleryItem(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult galleryItemImage(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult galleryItemMaterialize(Server& s, http::ResponseWriter& w, http::Request& r);
// The gallery market view: subscribed sources, their packs and the installed ones.
HandlerResult galleryMarketList(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult galleryMarketAddSource(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult galleryMarketRemoveSource(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult galleryPacksInstall(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult galleryPackUninstall(Server& s, http::ResponseWriter& w, http::Request& r);

}  // namespace velmora::server
