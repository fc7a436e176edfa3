// The server's side of the DSH bridge: creating the sidecar manager, handing it the installed
// plugins (SyncDSH), the hand-over of plugin-claimed paths in the outer handler, the forwarding to
// the sidecar and the status answer.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "server/api.h"
#include "http/http.h"

namespace velmora::dshbridge {
class Manager;
}
namespace velmora::plugins {
class Runtime;
}

namespace velmora::server {

class Server;

// The manager with the sidecar script carried by this build, writing it under the data root's
// cache folder (cache/dsh-bridge).
std::shared_ptr<dshbridge::Manager> newDSHManager();

// Hands every installed community plugin (with the settings' enabled flags; a DSH plugin only
// while the user's confirmation of its code holds) to the manager's Sync; nothing to do, and no
// error, while the manager or the plugin runtime is missing.
base::Status SyncDSH(Server& s, const base::Context& ctx);
// The same with the manager and runtime given: a task that outlives the request (the start-up
// sync) holds its own references instead of reading the server's members later.
base::Status SyncDSHWith(const std::shared_ptr<dshbridge::Manager>& dsh, const std::shared_ptr<plugins::Runtime>& rt,
                         const base::Context& ctx);

// Whether the request's path is a DSH plugin route that the outer handler forwards: claimed by
// the manager and served by nothing of the workbench's own (no route but the front end's
// catch-all, no file of the front end).
bool dshClaims(Server& s, const http::Request& r);
// Forwards one request to the sidecar with the bridge secret; 503 while none runs.
void serveDSH(Server& s, http::ResponseWriter& w, http::Request& r);

// The manager's status, or the status of a manager that never ran when there is none.
Json dshStatusJSON(Server& s);

}  // namespace velmora::server
