// The read-only resource browsing routes: summary, styles (list, one, similar), layouts, colours,
// tones, assets and a random combination. Style and layout answers merge the server's pack (with
// the user's own resources), the community catalog and the user's own published codes, so that
// an item the user published shows once, as the local item.
#pragma once

#include "server/api.h"

namespace velmora::server {

class Server;

// Bounds of the similar-styles count: the answer list is never sized by outside input.
inline constexpr int64_t kMaxSimilar = 200;

HandlerResult resSummary(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult resStyles(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult resStyle(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult resSimilar(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult resLayouts(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult resColors(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult resTones(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult resAssets(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult resRandom(Server& s, http::ResponseWriter& w, http::Request& r);

}  // namespace velmora::server
