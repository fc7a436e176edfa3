// Routes of the skill store: listing, installs (JSON or upload), changes, removal, import of
// agent tools' skills, discovery, update checks and the skill market.
#pragma once

#include <memory>

#include "server/api.h"

namespace velmora::skills {
class Manager;
}

namespace velmora::server {

// The most an uploaded skill file may hold (exactly this much is accepted).
inline constexpr size_t kSkillFileBytes = size_t(16) << 20;

// The server's one skill store, made over <data root>/skills on first use when entry.cpp did not
// set one (the built-in skill is written then).
std::shared_ptr<skills::Manager> skillsManager(Server& s);

HandlerResult skillList(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult skillInstall(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult skillPatch(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult skillRemove(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult skillImportLocal(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult skillDiscover(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult skillCheckUpdates(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult skillUpdate(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult skillMarketList(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult skillMarketAddSource(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult skillMarketRemoveSource(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult skillMarketInstall(Server& s, http::ResponseWriter& w, http::Request& r);

// The start-up task: after delay, under a 12-second limit, updates the built-in skill when
// autoSyncResources is on, else checks it when autoCheckUpdate is on; announces a change or an
// available update with a "skills" event.
void runSkillStartupTask(Server& s, const base::Context& ctx);

}  // namespace velmora::server
