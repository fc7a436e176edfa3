// Inspiration library routes: list, create, patch, delete, batch actions, folders, picture
// refetch, link reading, the clipper's ping and clip intake, and AI organising.
#pragma once

#include <memory>

#include "netutil/http.h"
#include "server/api.h"

namespace velmora::inspirations {
class Library;
}

namespace velmora::server {

class Server;

// The library over the server's store, web-service client, hooks and event hub.
// guard: the rule for outside pages and pictures (tests let their loopback fakes through).
std::shared_ptr<inspirations::Library> newInspirationsLibrary(Server& s, netutil::GuardOptions guard = {});

HandlerResult inspirationsList(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult inspirationsCreate(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult inspirationsPatch(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult inspirationsDelete(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult inspirationsBatchDelete(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult inspirationsFolderCreate(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult inspirationsFolderRename(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult inspirationsFolderDelete(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult inspirationsBatchFolder(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult inspirationsRefetchImage(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult inspirationsFetchURL(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult inspirationsClipPing(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult inspirationsClip(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult inspirationsOrganize(Server& s, http::ResponseWriter& w, http::Request& r);

}  // namespace velmora::server
