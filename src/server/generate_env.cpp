/*
 * Connects the generation library to the server through function objects that hold the Server by
 * reference, so the Server must outlive the environments built here. The db and site members are
 * copied when an environment is built, while the pack, galleries, job queue and folders are looked
 * up at each call. A CatalogChecker made by newChecker judges the resource codes of one request:
 * it maps a code to its local resource, then refuses protected ones the user may not use yet.
 */
#include "server/generate_env.h"

#include "base/error_extra.h"
#include "base/files.h"
#include "base/strings.h"
#include "galleries/manager.h"
#include "generate/refs.h"
#include "catalog/own_community.h"
#include "server/catalog_env.h"
#include "server/h_generate.h"
#include "server/local_preview.h"
#include "server/server.h"

namespace velmora::server {

using base::Json;

namespace {

// The paid-resource checks of one request over one catalog and one set of the user's own
// published codes, however many items the request has.
class CatalogChecker : public generate::ResourceChecker {
 public:
  // ctx is kept by reference and must outlive the checker; pack may be null, in which case no code
  // counts as a pack code.
  CatalogChecker(Server& s, const base::Context& ctx, resources::PackPtr pack, std::string modelRef)
      : s_(s), ctx_(ctx), pack_(std::move(pack)), modelRef_(std::move(modelRef)) {}

  base::Result<std::string> check(std::string_view kind, const std::string& codeIn) override;
  bool community() const override { return community_; }

 private:
  // Runs on the first code that is not blank, so a request without codes never fetches the
  // snapshot. loaded_ has no lock: use a checker from one thread at a time.
  void load() {
    if (loaded_) return;
    snap_ = communitySnapshot(s_, ctx_, false);
    aliases_ = catalog::ownCommunityAliases(s_.DB.get(), snap_);
    loaded_ = true;
  }
  Server& s_;
  const base::Context& ctx_;
  resources::PackPtr pack_;
  std::string modelRef_;
  bool loaded_ = false;
  bool community_ = false;
  catalog::CommunitySnapshot snap_;
  catalog::OwnAliases aliases_;
};

// Returns the code to generate with, which may differ from the one passed in. The refusals come in
// a fixed order: wrong model, then not signed in, then not unlocked, so the user meets one
// obstacle at a time.
base::Result<std::string> CatalogChecker::check(std::string_view kind, const std::string& codeIn) {
  std::string code(base::TrimSpace(codeIn));
  if (code.empty()) return code;
  load();
  // The user's own published codes lead back to the local resource (a pack code stays itself).
  std::string local = code;
  // Any kind other than "layout" is looked up among the styles.
  bool inPack = pack_ && (kind == "layout" ? pack_->Layout(code).has_value() : pack_->Style(code).has_value());
  if (!inPack && siteOf(s_)) {
    if (auto own = aliases_.lookup(kind, code)) local = *own;
  }
  auto res = catalog::inspectProtectedResource(snap_, kind, local);
  // A code the snapshot does not list as protected passes here, whatever the model or sign-in
  // state.
  if (!res) return local;
  // Set before the refusals and never cleared, so one protected code marks the whole request.
  community_ = true;
  // "code" would replace the error's own code in the answer: the item's code travels as resourceCode.
  Json extra{{"resourceCode", res->code.empty() ? local : res->code}, {"kind", std::string(kind)}};
  if (!generate::isSiteRef(modelRef_)) {
    return base::Fail(base::WithExtra(base::Error("该画风/图型为社区或官网专属资源，仅支持官网模型生成，请切换到官网模型",
                                                  base::ErrorKind::kInvalidArgument, "site_model_required"),
                                      extra));
  }
  if (!s_.Site || !s_.Site->LoggedIn()) return base::Fail(site::ErrLoginRequired());
  // A resource refuses here only if it is known, still locked and someone else's; the extra fields
  // give the page what it needs to offer the unlock.
  if (res->known && !res->unlocked && !res->isMine) {
    std::string name = res->name.empty() ? local : res->name;
    extra["unlockCost"] = res->unlockCost;
    extra["name"] = name;
    extra["image"] = res->image;
    return base::Fail(base::WithExtra(
        base::Error(fmt::format("资源 {} 尚未解锁，需 {} 积分解锁后使用", name, res->unlockCost),
                    base::ErrorKind::kLocked, "asset_locked"),
        extra));
  }
  return local;
}

}  // namespace

generate::Env generateEnv(Server& s) {
  generate::Env env;
  env.db = s.DB;
  env.site = s.Site;
  env.pack = [&s] { return s.Pack(); };
  env.defaultModel = [&s] { return defaultImageModel(s); };
  env.pluginProviders = [&s] { return pluginProviders(s); };
  // Built anew at each call, with the uploads folder added to the local roots so that uploaded
  // references can be read too.
  env.refRoots = [&s] {
    std::vector<std::string> roots = localAllowedRoots(s);
    roots.push_back(base::Resolve(generate::uploadsDir()).string());
    return roots;
  };
  env.newChecker = [&s](const base::Context& ctx, const resources::PackPtr& pack, const std::string& modelRef) {
    return std::make_unique<CatalogChecker>(s, ctx, pack, modelRef);
  };
  // Returns the very same pack when there is nothing to add; otherwise the result of WithCustom,
  // with the community styles and layouts. A null pack stays null.
  env.withCommunity = [&s](const base::Context& ctx, const resources::PackPtr& pack) -> resources::PackPtr {
    if (!pack) return pack;
    auto snap = communitySnapshot(s, ctx, false);
    if (snap.Styles.empty() && snap.Layouts.empty()) return pack;
    return pack->WithCustom(snap.Styles, snap.Layouts);
  };
  env.galleryRefs = [&s](const base::Context& ctx, const std::vector<generate::GalleryRef>& refs) {
    generate::GalleryRefsResult out;
    if (!s.Galleries) return out;
    std::vector<galleries::GalleryRef> in;
    for (const auto& r : refs) in.push_back({r.kind, r.id, r.variant});
    auto g = s.Galleries->ResolveGalleryRefs(ctx, in);
    // The values are matched by position, so their order must follow the fields of
    // GalleryRefsResult. The image references are converted one by one below, as the two libraries
    // have separate types.
    out = {g.styleId, g.layoutId, g.colorId, g.toneId, g.prompts, g.images, {}};
    for (const auto& r : g.imageRefs) out.imageRefs.push_back({r.kind, r.id, r.variant});
    return out;
  };
  env.enqueue = [&s](const std::string& imageID) {
    // Without a job manager the id is not queued, and the caller is not told.
    if (jobs::Manager* m = jobsOf(s)) m->Enqueue(imageID);
  };
  return env;
}

generate::GalleryPictureFunc galleryPicture(Server& s) {
  return [&s](const base::Context& ctx, const works::RunRefMeta& m) -> base::Result<std::string> {
    if (!s.Galleries) return base::Fail("图库参考图暂不可用");
    auto target = s.Galleries->ResolveImageTarget(m.galleryId, m.itemId, m.variant, false);
    if (!target) return base::Fail("图库参考图暂不可用");
    // The 25 seconds cover only the fetch into the cache, not the lookup of the target, and ctx
    // can still end it sooner.
    auto [wctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(25));
    auto path = s.Galleries->EnsureCachedImage(wctx, *target);
    // Called once the result is in hand, to end the derived context before returning.
    cancel();
    return path;
  };
}

generate::ModelsEnv modelsEnv(Server& s) {
  generate::ModelsEnv env;
  env.site = s.Site;
  env.db = s.DB;
  env.cacheGet = [&s](const std::string& key, base::Duration maxAge) { return s.getMarketCache(key, maxAge); };
  env.cacheSet = [&s](const std::string& key, std::string data) { s.setMarketCache(key, std::move(data)); };
  return env;
}

}  // namespace velmora::server
