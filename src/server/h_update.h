// Update routes: the updater's status, a check for a new release and for pack updates, the
// download and apply of a release (then a restart), and the pack update together with the
// community catalogue, the user's own resources and the built-in skill.
#pragma once

#include "server/server.h"

namespace velmora::server {

// GET /api/update: the updater's status itself.
HandlerResult updateStatus(Server& s, http::ResponseWriter& w, http::Request& r);
// POST /api/update/check: {"status", "skill"?, "error"?}; a failed check is not an HTTP error.
HandlerResult updateCheck(Server& s, http::ResponseWriter& w, http::Request& r);
// POST /api/update/download: starts the download in the background; {"status"} at once.
HandlerResult updateDownload(Server& s, http::ResponseWriter& w, http::Request& r);
// POST /api/update/apply: replaces the executable with the staged release and restarts.
HandlerResult updateApply(Server& s, http::ResponseWriter& w, http::Request& r);
// POST /api/update/resources: brings the pack, the catalogue, own resources and the skill up to date.
HandlerResult updateResources(Server& s, http::ResponseWriter& w, http::Request& r);

}  // namespace velmora::server
