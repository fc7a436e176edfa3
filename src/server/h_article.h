// Routes of the article editor's AI and transfer tools (plan, AI edit, import, export), and the
// wiring of the article manager to the server (host chat, skills, settings, picture folders).
#pragma once

#include <memory>

#include "article/manager.h"
#include "server/api.h"

namespace velmora::server {

std::shared_ptr<article::Manager> newArticleManager(Server& s);

HandlerResult articlePlan(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult articleEdit(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult articleImport(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult articleExport(Server& s, http::ResponseWriter& w, http::Request& r);
// Opens the folder exports are written to (the works folder's "articles") in the file manager.
HandlerResult articleExportReveal(Server& s, http::ResponseWriter& w, http::Request& r);

}  // namespace velmora::server
