// The works library routes: works (runs) and their images, the generation queue count and the
// works-folder inspect and switch.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "server/api.h"
#include "http/http.h"
#include "store/store.h"

namespace velmora::server {

class Server;

// ---- works ----
// The RunQuery of GET /api/works: q, mode, starred, published, groupId, status, hasImages,
// limit (48), offset (0). starred/hasImages are on for "1" or "true" (any case).
store::RunQuery worksQuery(const http::Request& r);
// The works page answer {"items":[…],"total":n} plus the final newline, written row by row with
// the store's direct encoders: the same bytes as encoding the tree of ToJson records.
std::string worksPageJSON(const store::RunList& page);

HandlerResult works(Server& s, http::ResponseWriter& w, http::Request& r);        // GET /api/works
HandlerResult work(Server& s, http::ResponseWriter& w, http::Request& r);         // GET /api/works/{id}
HandlerResult workPatch(Server& s, http::ResponseWriter& w, http::Request& r);    // PATCH /api/works/{id}
HandlerResult workDelete(Server& s, http::ResponseWriter& w, http::Request& r);   // DELETE /api/works/{id}
HandlerResult workExport(Server& s, http::ResponseWriter& w, http::Request& r);   // POST …/{id}/export
HandlerResult workRefetch(Server& s, http::ResponseWriter& w, http::Request& r);  // POST …/{id}/refetch
HandlerResult workReveal(Server& s, http::ResponseWriter& w, http::Request& r);   // POST …/{id}/reveal
HandlerResult imageRetry(Server& s, http::ResponseWriter& w, http::Request& r);   // POST /api/images/{id}/retry
HandlerResult imageCancel(Server& s, http::ResponseWriter& w, http::Request& r);  // POST /api/images/{id}/cancel
HandlerResult imageCopy(Server& s, http::ResponseWriter& w, http::Request& r);    // POST /api/images/{id}/copy
HandlerResult queueStatus(Server& s, http::ResponseWriter& w, http::Request& r);  // GET /api/queue
HandlerResult worksDirInspect(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult worksDirSwitch(Server& s, http::ResponseWriter& w, http::Request& r);

// Whether path (resolved) lies strictly below one of the roots the file routes serve.
bool insideServedRoots(Server& s, const std::string& path);

}  // namespace velmora::server
