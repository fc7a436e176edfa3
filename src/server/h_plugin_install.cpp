/*
 * Passes plugin install, market and update requests to one shared plugins::Market and shapes the
 * answers. The handlers reach it through pluginMarket, which builds it once and lends it callbacks
 * into the server's cache, DSH bridge and gallery registry. Installs and updates finish with a
 * "plugins" event that carries the runtime's states, while listing, source and icon requests send
 * none. Failures of the market calls become client errors, mostly through as400.
 */
#include "server/h_plugin_install.h"

#include "appdir/appdir.h"
#include "dshbridge/manager.h"
#include "plugins/runtime.h"
#include "plugins/updates.h"
#include "server/h_dsh.h"
#include "server/server.h"

namespace velmora::server {

namespace {

// Without a plugin runtime the event still goes out, with an empty array.
void emitPlugins(Server& s) { s.Emit("plugins", s.Plugins ? s.Plugins->StatesJSON() : Json::array()); }

// Not found becomes 404 and every other kind 400; the text argument stays empty and the error
// itself is passed along.
base::Error as400(const base::Error& e) {
  int status = e.Is(base::ErrorKind::kNotFound) ? 404 : 400;
  return apiError(status, "", e);
}

struct InstallBody {
  std::string source;
  // Starts false, so an install does not by itself ask for the plugin to be switched on.
  bool enable = false;
};
// The unnamed pointer only selects the overload for this type. The table is built on the first
// call and shared by later ones.
const base::FieldTable<InstallBody>& JsonTable(const InstallBody*) {
  static const base::FieldTable<InstallBody> t("server.pluginInstallBody", {
      base::Field("source", &InstallBody::source).PathText(),
      base::Field("enable", &InstallBody::enable),
  });
  return t;
}

struct SourceBody {
  std::string url, name;
};
const base::FieldTable<SourceBody>& JsonTable(const SourceBody*) {
  static const base::FieldTable<SourceBody> t("server.pluginMarketSourceBody", {
      base::Field("url", &SourceBody::url),
      base::Field("name", &SourceBody::name),
  });
  return t;
}

struct IdsBody {
  std::vector<std::string> ids;
};
const base::FieldTable<IdsBody>& JsonTable(const IdsBody*) {
  static const base::FieldTable<IdsBody> t("server.pluginUpdateAllBody", {base::Field("ids", &IdsBody::ids)});
  return t;
}

}  // namespace

std::shared_ptr<plugins::Market> pluginMarket(Server& s) {
  // Concurrent first requests wait here for a single build. A market already set by then is kept
  // as it is.
  std::call_once(s.pluginMarketOnce, [&s] {
    if (s.PluginMarket) return;
    Server* sp = &s;  // the server outlives every request
    plugins::MarketEnv env;
    env.iconGuard = s.OutsideGuard;
    env.cacheGet = [sp](const std::string& k, base::Duration age) { return sp->getMarketCache(k, age); };
    env.cacheSet = [sp](const std::string& k, std::string v) { sp->setMarketCache(k, std::move(v)); };
    env.cacheDrop = [sp](const std::string& k) { sp->dropMarketCache(k); };
    // Decided once, when the market is built: without a bridge at that moment both callbacks stay
    // unset. The stop callback uses sp->DSH unchecked, so a bridge present here must stay set as
    // long as the market can call back.
    if (s.DSH) {
      env.stopDSH = [sp] { sp->DSH->Stop(); };
      env.syncDSH = [sp](const base::Context& ctx) { return SyncDSH(*sp, ctx); };
    }
    // The runtime and its hook are looked up at call time, so one that is set after the market was
    // built still gets used; without one nothing happens.
    env.unregisterGalleries = [sp](const std::string& owner) {
      if (sp->Plugins && sp->Plugins->Env.galleryUnregisterByOwner) sp->Plugins->Env.galleryUnregisterByOwner(owner);
    };
    // Same folder choice as the registry of the plugin routes: the runtime's folder, or the
    // default one without a runtime. Both must agree, or the market would install where the list
    // does not look.
    s.PluginMarket = std::make_shared<plugins::Market>(s.Plugins ? s.Plugins->Dir : appdir::Plugins(),
                                                       plugins::InstallSources{}, std::move(env));
  });
  return s.PluginMarket;
}

HandlerResult pluginInstall(Server& s, http::ResponseWriter&, http::Request& r) {
  InstallBody body;
  VTRY(decodeInto(r, body));
  auto c = pluginMarket(s)->InstallText(r.Context(), body.source, body.enable);
  // This route answers 400 for any kind of error; it does not go through as400.
  if (!c) return base::Fail(apiError(400, "", c.error()));
  emitPlugins(s);
  return Json{{"plugin", base::EncodeJSON(*c)}};
}

HandlerResult pluginMarketList(Server& s, http::ResponseWriter&, http::Request& r) {
  // Only "1" asks for a refresh; "true" or an empty value counts as no.
  return pluginMarket(s)->List(r.Context(), {r.Query("refresh") == "1", r.Query("mirror")});
}

HandlerResult pluginMarketAddSource(Server& s, http::ResponseWriter&, http::Request& r) {
  SourceBody body;
  VTRY(decodeInto(r, body));
  auto out = pluginMarket(s)->AddSource(r.Context(), body.url, body.name);
  if (!out) return base::Fail(as400(out.error()));
  return *out;
}

HandlerResult pluginMarketRemoveSource(Server& s, http::ResponseWriter&, http::Request& r) {
  auto out = pluginMarket(s)->RemoveSource(r.PathValue("id"));
  if (!out) return base::Fail(as400(out.error()));
  return *out;
}

// Hands back the error unmapped, so each caller can choose its own status. On failure VTRY returns
// before the event is sent.
base::Result<Json> installMarketPlugin(Server& s, const base::Context& ctx, const plugins::MarketInstallRequest& req) {
  auto out = VTRY(pluginMarket(s)->Install(ctx, req));
  emitPlugins(s);
  return out;
}

HandlerResult pluginMarketInstall(Server& s, http::ResponseWriter&, http::Request& r) {
  plugins::MarketInstallRequest body;
  VTRY(decodeInto(r, body));
  auto out = installMarketPlugin(s, r.Context(), body);
  if (!out) return base::Fail(as400(out.error()));
  return *out;
}

HandlerResult marketIcon(Server& s, http::ResponseWriter& w, http::Request& r) {
  auto icon = pluginMarket(s)->Icon(r.Context(), r.Query("url"));
  // The 404 is written straight to w; nullopt then says there is no JSON value to send. The
  // success path ends the same way.
  if (!icon) {
    http::Error(w, "404 page not found", 404);
    return std::nullopt;
  }
  // Icons come from outside: never sniffed into something else, never run as a page.
  w.Header().Set("Content-Type", icon->contentType);
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Content-Security-Policy", "sandbox");
  w.Header().Set("Cache-Control", "public, max-age=3600");
  w.WriteHeader(200);
  w.Write(icon->body);
  return std::nullopt;
}

HandlerResult pluginUpdatesSummary(Server& s, http::ResponseWriter&, http::Request& r) {
  auto snap = plugins::UpdatesSummary(*pluginMarket(s), r.Context());
  // count and checkedAt are taken from outdatedCount and at under new names, while plugins is cut
  // out of the encoded snapshot.
  return Json{{"count", snap.outdatedCount}, {"checkedAt", snap.at}, {"plugins", base::EncodeJSON(snap)["plugins"]}};
}

HandlerResult pluginCheckUpdates(Server& s, http::ResponseWriter&, http::Request& r) {
  return base::EncodeJSON(plugins::CheckPluginUpdates(*pluginMarket(s), r.Context(), true));
}

HandlerResult pluginUpdateOne(Server& s, http::ResponseWriter&, http::Request& r) {
  auto out = plugins::UpdateOne(*pluginMarket(s), r.Context(), r.PathValue("id"));
  if (!out) return base::Fail(as400(out.error()));
  emitPlugins(s);
  return Json{{"plugin", base::EncodeJSON(out->plugin)}, {"updates", base::EncodeJSON(out->updates)}};
}

HandlerResult pluginUpdateAll(Server& s, http::ResponseWriter&, http::Request& r) {
  IdsBody body;
  (void)decodeInto(r, body);  // a missing or unreadable body means "every outdated plugin"
  // UpdateAll has no overall failure: per-plugin errors come back in out.failed, so the request
  // answers normally and the event is sent whatever the outcome.
  auto out = plugins::UpdateAll(*pluginMarket(s), r.Context(), body.ids);
  emitPlugins(s);
  Json updated = Json::array(), failed = Json::array();
  for (const auto& u : out.updated) updated.push_back(base::EncodeJSON(u));
  for (const auto& f : out.failed) failed.push_back(base::EncodeJSON(f));
  return Json{{"updated", updated}, {"failed", failed}, {"updates", base::EncodeJSON(out.updates)}};
}

}  // namespace velmora::server
