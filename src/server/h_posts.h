// Posts: stored, assembled from works and exported.
#pragma once

#include <string_view>

#include "base/error.h"
#include "server/api.h"
#include "http/http.h"

namespace velmora::server {

class Server;

HandlerResult postsList(Server& s, http::ResponseWriter& w, http::Request& r);      // GET /api/posts
HandlerResult postCreate(Server& s, http::ResponseWriter& w, http::Request& r);     // POST /api/posts
HandlerResult postsAssemble(Server& s, http::ResponseWriter& w, http::Request& r);  // POST /api/posts/assemble
HandlerResult postGet(Server& s, http::ResponseWriter& w, http::Request& r);        // GET /api/posts/{id}
HandlerResult postPut(Server& s, http::ResponseWriter& w, http::Request& r);        // PUT /api/posts/{id}
HandlerResult postDelete(Server& s, http::ResponseWriter& w, http::Request& r);     // DELETE /api/posts/{id}
HandlerResult postExport(Server& s, http::ResponseWriter& w, http::Request& r);     // POST /api/posts/{id}/export

}  // namespace velmora::server
