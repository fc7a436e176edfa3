/*
 * Connects the chat agent to the server through a set of callbacks, then serves its turns. The
 * callbacks run other route handlers in process, look up stored runs, list skills and plugins, and
 * install from the plugin market, so the agent shares the code of the HTTP routes. A turn request
 * is decoded, run on the server's manager and encoded again.
 */
#include "server/h_chat.h"

#include "appdir/appdir.h"
#include "plugins/community.h"
#include "plugins/runtime.h"
#include "server/catalog_env.h"
#include "server/h_generate.h"
#include "server/h_planning.h"
#include "server/h_plugin_install.h"
#include "server/h_skills.h"
#include "server/server.h"

namespace velmora::server {

using base::Json;

namespace {

// Adapts a route handler to a plain call: a JSON body goes in, and a JSON value or the handler's
// error comes out. A handler that yields no value gives JSON null, not an error.
std::function<base::Result<Json>(const base::Context&, const Json&)> inProcess(Server* sp, Handler fn) {
  return [sp, fn = std::move(fn)](const base::Context& ctx, const Json& body) -> base::Result<Json> {
    auto v = VTRY(invokeLocalJSON(*sp, ctx, fn, body));
    return v ? *v : Json(nullptr);
  };
}

// Built afresh for each call; without a plugin runtime it falls back to the application's plugin
// folder.
plugins::Registry registryOf(Server& s) { return plugins::Registry(s.Plugins ? s.Plugins->Dir : appdir::Plugins()); }

}  // namespace

std::shared_ptr<chat::Manager> newChatManager(Server& s) {
  chat::ChatEnv env;
  Server* sp = &s;  // the server outlives its manager
  // Taken once, here, while the lambdas below read the server at each call. So s.Site must be set
  // before the manager is built.
  env.site = s.Site;
  env.pack = [sp] { return sp->Pack(); };
  env.catalogSnapshot = [sp](const base::Context& ctx) { return communitySnapshot(*sp, ctx, false); };
  env.skills = [sp] { return skillsManager(*sp); };
  env.emit = [sp](const std::string& type, const Json& data) { sp->Emit(type, data); };
  env.generate = inProcess(sp, generate);
  env.studioChatPlan = inProcess(sp, studioChatPlan);
  // No database and a failed lookup both come out as "no run"; the agent gets no error to tell
  // them apart.
  env.getRun = [sp](const std::string& id) -> std::optional<Json> {
    if (!sp->DB) return std::nullopt;
    auto run = sp->DB->GetRun(id);
    if (!run) return std::nullopt;
    return store::ToJson(*run);
  };
  env.pluginStates = [sp] { return sp->Plugins ? sp->Plugins->StatesJSON() : Json::array(); };
  env.listCommunity = [sp](const std::map<std::string, bool>& enabled) {
    Json out = Json::array();
    for (const auto& c : registryOf(*sp).List(enabled)) out.push_back(base::EncodeJSON(c));
    return out;
  };
  // The market and install calls of the plugin routes, unchanged.
  env.marketList = [sp](const base::Context& ctx) -> base::Result<Json> { return pluginMarket(*sp)->List(ctx, {}); };
  env.marketInstall = [sp](const base::Context& ctx, const Json& body) -> base::Result<Json> {
    plugins::MarketInstallRequest req;
    VTRY(base::DecodeJSON(body, req));
    return installMarketPlugin(*sp, ctx, req);
  };
  env.installPlugin = [sp](const base::Context& ctx, const std::string& source) -> base::Result<Json> {
    auto c = pluginMarket(*sp)->InstallText(ctx, source, false);
    if (!c) return base::Fail(c.error());
    return base::EncodeJSON(*c);
  };
  return std::make_shared<chat::Manager>(std::move(env));
}

HandlerResult chatTurn(Server& s, http::ResponseWriter&, http::Request& r) {
  if (!s.Chat) return base::Fail(base::Error("对话助手未启用", base::ErrorKind::kUnavailable));
  chat::ChatTurnRequest req;
  VTRY(decodeInto(r, req));
  auto resp = VTRY(s.Chat->Turn(r.Context(), req));
  return chat::ToJson(resp);
}

}  // namespace velmora::server
