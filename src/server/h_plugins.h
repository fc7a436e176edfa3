// The plugin routes: the management list and changes (/api/plugins), the host calls of plugin
// pages (/api/plugins/{id}/call), the host API (/api/host/…), the DSH discovery and status, and
// the plugin file routes (/files/plugin/{id}/…, /files/dsh-client/{id}).
#pragma once

#include <memory>
#include <string_view>

#include "plugins/community.h"
#include "plugins/runtime.h"
#include "server/api.h"

namespace velmora::server {

class Server;

// Creates the plugin runtime on the server when it has none, registers the built-in modules
// (canvas, then article) and reconciles them with the settings. Called once while the server is
// made, before any request.
void RegisterBuiltins(Server& s);
// The image providers of enabled plugins (the CommunityProviders hook), as provider records.
Json communityProviders(Server& s);
// The plugin a frame token belongs to, when the request may use it: GET/HEAD of that plugin's
// files or POST of its host-call route. Empty otherwise.
std::string pluginFrameScope(Server& s, const http::Request& r, const std::string& token);
// The frame token in a plugin page's path, /files/plugin/{id}/~t/{token}/…: the page's relative
// addresses keep it, where a query token would be lost. Empty when the path has none.
std::string pathFrameToken(std::string_view path);

HandlerResult pluginList(Server& s, http::ResponseWriter& w, http::Request& r);     // GET /api/plugins
HandlerResult pluginPatch(Server& s, http::ResponseWriter& w, http::Request& r);    // PATCH /api/plugins/{id}
HandlerResult pluginRemove(Server& s, http::ResponseWriter& w, http::Request& r);   // DELETE /api/plugins/{id}
HandlerResult pluginCall(Server& s, http::ResponseWriter& w, http::Request& r);     // POST /api/plugins/{id}/call
HandlerResult pluginFile(Server& s, http::ResponseWriter& w, http::Request& r);     // GET /files/plugin/{id}/
HandlerResult pluginFrameFile(Server& s, http::ResponseWriter& w, http::Request& r);  // GET /files/plugin/{id}/~t/{token}/
HandlerResult dshClientFile(Server& s, http::ResponseWriter& w, http::Request& r);  // GET /files/dsh-client/{id}
HandlerResult pluginDSHDiscover(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult pluginDSHStatus(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult hostSkillsList(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult hostSkillGet(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult hostPickDirectory(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult hostGalleryRegister(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult hostGalleryUnregister(Server& s, http::ResponseWriter& w, http::Request& r);

}  // namespace velmora::server
