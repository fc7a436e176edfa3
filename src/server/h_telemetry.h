// Telemetry routes: the page's own usage events and error reports, and the view of what
// telemetry may collect and what this process has sent.
#pragma once

#include "server/server.h"

namespace velmora::server {

// POST /api/telemetry/event {"event", "props"}: tab views and feature use are tracked, client
// errors become error reports; any other event is ignored. Always {"ok": true} once decoded.
HandlerResult telemetryEvent(Server& s, http::ResponseWriter& w, http::Request& r);
// GET /api/telemetry/inspect: consent state, ids, the allow-list, the blocked keywords and the
// batches sent by this process.
HandlerResult telemetryInspect(Server& s, http::ResponseWriter& w, http::Request& r);

}  // namespace velmora::server
