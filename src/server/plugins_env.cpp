/*
 * Connects the plugin runtime to planning and the galleries by filling the callbacks of its host
 * environment. Each lambda holds a shared pointer to the manager it calls, so that manager lives
 * at least as long as the callback. Chat bodies and registrations arrive as JSON and are decoded
 * here, and gallery records are encoded on the way out. The managers are looked at once, when the
 * wiring runs, so they must be made before it.
 */
#include "server/plugins_env.h"

#include "base/json_codec.h"
#include "galleries/manager.h"
#include "galleries/records.h"
#include "planning/manager.h"
#include "plugins/runtime.h"
#include "server/server.h"

namespace velmora::server {

using base::Json;

void wirePluginHost(Server& s) {
  if (!s.Plugins) return;
  plugins::HostEnv& env = s.Plugins->Env;
  if (std::shared_ptr<planning::Manager> p = s.Planning) {
    env.modelsSummary = [p](const base::Context& ctx, const std::string& purpose) { return p->HostModels(ctx, purpose); };
    env.executeChat = [p](const base::Context& ctx, const Json& body) -> base::Result<Json> {
      planning::HostChatRequest req;
      // A body that does not decode ends the call here with the decoder's error, and HostChat is
      // not reached.
      VTRY(base::DecodeJSON(body, req));
      return p->HostChat(ctx, req);
    };
  }
  std::shared_ptr<galleries::Manager> g = s.Galleries;
  if (!g) return;
  env.galleriesList = [g] {
    Json list = Json::array();
    for (const auto& meta : g->AllGalleriesList()) list.push_back(galleries::ToJson(meta));
    return list;
  };
  env.galleryItems = [g](const plugins::GalleryQuery& q) -> std::optional<Json> {
    auto page = g->QueryItems(q.kind, galleries::Query{q.q, q.category, q.source, q.series, q.limit, q.offset});
    // nullopt keeps a page that was not found apart from a query that merely matched nothing,
    // which gives an empty items list with its total.
    if (!page.found) return std::nullopt;
    Json items = Json::array();
    for (const auto& it : page.items) items.push_back(galleries::ToJson(it));
    return Json{{"items", items}, {"total", page.total}};
  };
  env.galleryItem = [g](const std::string& kind, const std::string& id) -> std::optional<Json> {
    auto item = g->LookupItem(kind, id);
    if (!item) return std::nullopt;
    return galleries::ToJson(*item);
  };
  env.galleryImage = [g](const base::Context& ctx, const std::string& kind, const std::string& id,
                         const std::string& variant, const std::string& size) {
    return g->ReadImageDataURL(ctx, kind, id, variant, size);
  };
  env.galleryMaterialize = [g](const base::Context& ctx, const std::string& kind, const std::string& id,
                               const std::string& variant) { return g->Materialize(ctx, kind, id, variant); };
  env.galleryRegister = [g](const Json& reg, const std::string& owner, const std::string& imageRoot) -> base::Status {
    galleries::Registration r;
    VTRY(base::DecodeJSON(reg, r));
    // Set after decoding, so the caller's owner and image root replace whatever the registration
    // JSON gave for them.
    r.Owner = owner;
    r.ImageRoot = imageRoot;
    return g->registry().Register(std::move(r));
  };
  env.galleryUnregister = [g](const std::string& id, const std::string& owner) {
    return g->registry().Unregister(id, owner);
  };
  env.galleryUnregisterByOwner = [g](const std::string& owner) { return g->registry().UnregisterByOwner(owner); };
}

}  // namespace velmora::server
