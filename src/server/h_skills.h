// Routes of the skill store: listing, installs (JSON or upload), changes, removal, import of
// agent tools' skills, discovery, update checks and the skill market.
#pragma once

#include <memory>

#include "server/api.h"

namespace velmora::skills {
class Manager;
}

namespace velmora::server {

// The server's one skill store, made over <data root>/skills on first use when entry.cpp did not
// set one (the built-in skill is written then).
std::shared_ptr<skills::Manager> skillsManager(Server& s);

HandlerResult skillList(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult skillInstall(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult skillPatch(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult skillRemove(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult skillImportLocal(Server& s, http::ResponseWriter& w, http::Request& r);

}  // namespace velmora::server
