// The clipper extension's install and pairing: the hook that writes its folder, and the routes
// that prepare the folder and rotate the pairing token.
#pragma once

#include <string>

#include "base/embedfs.h"
#include "server/api.h"

namespace velmora::server {

class Server;

// Sets s.hooks.EnsureClipperExtension to install tree into the data root, pre-paired with this
// server's address and the pairing token. exePath is for the fallback search ("" = unknown).
void wireClipper(Server& s, base::EmbeddedFS tree, std::string exePath);

// The local API address the clipper is paired with: the listen address without trailing slashes.
std::string clipBaseURL(const Server& s);

HandlerResult clipTokenRotate(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult clipperPrepare(Server& s, http::ResponseWriter& w, http::Request& r);

}  // namespace velmora::server
