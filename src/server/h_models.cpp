// GET /api/models and POST /api/quote over the generation library, and the job manager's place
// on the server.
#include "base/log.h"
#include "base/strings.h"
#include "harnesses/harnesses.h"
#include "airoute/route.h"
#include "generate/models.h"
#include "server/generate_env.h"
#include "server/h_models.h"
#include "server/server.h"

namespace velmora::server {

using base::Json;

jobs::Manager* jobsOf(Server& s) {
  return s.Jobs.get();
}

// A bad entry is skipped without an error: anything that is not an object, does not decode or has
// a blank id. Four entries with one lacking its id give three providers.
std::vector<settings::Provider> pluginProviders(Server& s) {
  std::vector<settings::Provider> out;
  Json list = s.hooks.CommunityProviders();
  if (!list.is_array()) return out;
  for (const auto& v : list) {
    if (!v.is_object()) continue;
    settings::Provider p;
    if (!settings::Decode(v, p)) continue;
    if (base::TrimSpace(p.id).empty()) continue;
    // Overrides whatever the entry says, so a declared provider cannot arrive switched off.
    p.enabled = true;
    out.push_back(std::move(p));
  }
  return out;
}

std::shared_ptr<jobs::Manager> newJobManager(Server& s, std::function<void(const Json&)> emit) {
  auto m = std::make_shared<jobs::Manager>(s.DB, s.Site);
  Server* sp = &s;  // the server outlives its job manager
  m->PluginProviders = [sp] { return pluginProviders(*sp); };
  // Without a callback, Emit is left as the manager set it up.
  if (emit) m->Emit = [emit](const jobs::Event& e) { emit(e.ToJson()); };
  // The server and the caller share ownership. From here on jobsOf returns this manager, even
  // before the caller has started it.
  s.Jobs = m;
  return m;
}

std::string defaultImageModel(Server& s) { return generate::defaultImageModel(modelsEnv(s), settings::Get()); }

HandlerResult models(Server& s, http::ResponseWriter&, http::Request& r) {
  settings::Settings cur = settings::Get();
  Json hs = Json::array();
  // A failure while looking for harnesses must not cost the client its model list: it is logged,
  // and the catalog goes out with the entries gathered so far.
  try {
    for (const auto& st : harnesses::Discover(airoute::harnessConfigs(cur))) hs.push_back(harnesses::ToJson(st));
  } catch (const std::exception& e) {
    base::Logf("查找本地 Harness 失败：{}", e.what());
  }
  return generate::modelCatalog(modelsEnv(s), r.Context(), cur, s.hooks.CommunityProviders(), std::move(hs));
}

HandlerResult quote(Server& s, http::ResponseWriter&, http::Request& r) {
  Json body = Json::object();
  VTRY(decode(r, body));
  return VTRY(generate::QuotePrice(generateEnv(s), r.Context(), generate::DecodeQuoteRequest(body)));
}

}  // namespace velmora::server
