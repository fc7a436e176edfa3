// Routes of the auto-share queue under /api/auto-share.
#pragma once

#include "server/api.h"

namespace velmora::server {

// Lets a client view the queue, scan for things that could join it, and publish, retry, skip or
// delete entries. Routes for one entry take its id from the path. On success, those other than the
// two scan routes answer with the queue's snapshot alone.
HandlerResult autoShareList(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult autoShareScanPreview(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult autoShareScanNow(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult autoShareSkipAll(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult autoShareSkip(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult autoSharePublishNow(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult autoShareRetry(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult autoShareClearHistory(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult autoShareDeleteItem(Server& s, http::ResponseWriter& w, http::Request& r);

}  // namespace velmora::server
