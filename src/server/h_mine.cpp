/*
 * Puts HTTP in front of the personal resources manager: a handler takes the manager from the
 * server, decodes the body into the input type the call wants and returns the manager's result.
 * newMineManager connects that manager to the server, so a change drops the merged pack and a kick
 * may start a background sync. Analysis and name suggestion bypass the manager and run on an
 * environment that aiEnv builds for the request. The picture intake uses the manager only for its
 * upload folder.
 */
#include "server/h_mine.h"

#include "appdir/appdir.h"
#include "base/files.h"
#include "catalog/community.h"
#include "mine/ai.h"
#include "server/catalog_env.h"
#include "server/h_generate.h"
#include "server/local_preview.h"
#include "base/strings.h"
#include "base/task.h"
#include "mine/codes.h"
#include "mine/multipart.h"
#include "netutil/http.h"
#include "secrets/secrets.h"
#include "server/server.h"
#include "settings/settings.h"

namespace velmora::server {

namespace {

struct UploadRequest {
  std::string name, dataUrl, url;
};
const base::FieldTable<UploadRequest>& JsonTable(const UploadRequest*) {
  static const base::FieldTable<UploadRequest> t("server.UploadRequest", {
      base::Field("name", &UploadRequest::name),
      base::Field("dataUrl", &UploadRequest::dataUrl),
      base::Field("url", &UploadRequest::url),
  });
  return t;
}

// A failed secret lookup and a blank token both count as signed out.
bool signedIn() {
  auto tok = secrets::Get("site-token");
  return tok && !base::TrimSpace(*tok).empty();
}

base::Result<mine::Manager*> manager(Server& s) {
  if (!s.Mine) return base::Fail(apiError(503, "个人资源未就绪"));
  return s.Mine.get();
}

// Meant to live no longer than the request: the callbacks hold s by reference, and resolveStyles
// keeps a copy of the request's context for the community snapshot.
mine::AIEnv aiEnv(Server& s, const base::Context& ctx) {
  mine::AIEnv env;
  env.site = s.Site.get();
  env.signedIn = [] { return signedIn(); };
  env.pack = [&s] { return s.Pack(); };
  env.extractJSON = [](std::string_view t) { return extractJSON(t); };
  env.resolveStyles = [&s, ctx](const std::vector<std::string>& numbers) {
    std::vector<resources::Style> out;
    auto pack = s.Pack();
    // Leaves before the snapshot call when there is nothing to resolve or no pack to resolve
    // against.
    if (numbers.empty() || !pack) return out;
    auto snap = communitySnapshot(s, ctx, false);
    // Numbers that do not resolve are left out, so the result can be shorter than the input: three
    // numbers with one unknown give two styles.
    for (const auto& n : numbers) {
      if (auto st = catalog::resolveStyleFromSnapshot(pack.get(), n, snap)) out.push_back(std::move(*st));
    }
    return out;
  };
  // Only pictures inside the allowed roots are ever read for an AI call.
  env.localPicture = [&s](std::string_view ref) -> base::Result<std::string> {
    // The root check is made on the resolved path, and that path is what the caller receives, so
    // the two cannot differ.
    std::string p = works::normalizeLocalRef(ref);
    if (p.empty()) p = std::string(ref);
    std::string abs = base::Resolve(p).string();
    if (!base::InAllowedRoots(localAllowedRoots(s), abs)) return base::Fail(base::InvalidArgument("不在允许的目录内"));
    return abs;
  };
  return env;
}

}  // namespace

std::shared_ptr<mine::Manager> newMineManager(Server& s) {
  mine::MineEnv env;
  env.db = s.DB;
  env.uploadDir = (std::filesystem::path(appdir::Library()) / "uploads").string();
  Server* sp = &s;  // the server outlives its manager
  env.changed = [sp] { sp->dropOwnPack(); };
  env.kick = [sp](mine::SyncKind k) {
    // With automatic sync off or nobody signed in, a kick does nothing and is not queued for
    // later.
    if (!settings::Get().autoSyncResources || !signedIn()) return;
    // The full sync covers every kind; one started by a save has a deadline of its own.
    (void)k;
    // Runs as a task of its own, so the save does not wait for it. It starts from the background
    // context because the request behind the save may end first. After two minutes the context
    // expires, and the result of the sync is dropped.
    base::Go([sp] {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::minutes(2));
      (void)sp->hooks.SyncResources(ctx);
      cancel();
    }, "mine-sync");
  };
  // Looked up at each call, so the manager sees the Site the server holds at that moment.
  env.site = [sp] { return sp->Site; };
  env.emit = [sp](const std::string& type, const base::Json& data) { sp->Emit(type, data); };
  env.invalidateCommunityCache = [sp] { sp->dropMarketCache("community_resources_v2"); };
  env.allowedRoots = [sp] { return localAllowedRoots(*sp); };
  env.removeAutoShare = [sp](const std::string&, const std::string& id) { sp->hooks.RemoveAutoShareByTarget(id); };
  env.scheduleAutoShare = [sp](const std::string& kind, const std::string& id, const std::string& title,
                               const std::string& image, bool skip, int64_t price) {
    sp->hooks.MaybeScheduleMineAutoShare(kind, id, title, image, skip, price);
  };
  return std::make_shared<mine::Manager>(std::move(env));
}

HandlerResult mineList(Server& s, http::ResponseWriter&, http::Request& r) {
  auto* m = VTRY(manager(s));
  return VTRY(m->List(mine::NormMineKind(r.PathValue("kind"))));
}

// The kind picks the input type, so it has to be known before the body is decoded. An unknown kind
// gives 400 without its body being decoded.
HandlerResult minePut(Server& s, http::ResponseWriter&, http::Request& r) {
  auto* m = VTRY(manager(s));
  std::string kind = mine::NormMineKind(r.PathValue("kind"));
  if (kind == "style") {
    mine::StyleInput in;
    VTRY(decodeInto(r, in));
    return VTRY(m->PutStyle(in));
  }
  if (kind == "layout") {
    mine::LayoutInput in;
    VTRY(decodeInto(r, in));
    return VTRY(m->PutLayout(in));
  }
  if (kind == "asset") {
    mine::AssetInput in;
    VTRY(decodeInto(r, in));
    return VTRY(m->PutAsset(in));
  }
  if (kind == "recipe") {
    // Recipes are parsed by profile::Recipe and not by decodeInto. A JSON null body is replaced by
    // an empty object, so FromJson does not see null.
    Json body = Json::object();
    VTRY(decode(r, body));
    auto rec = profile::Recipe::FromJson(body.is_null() ? Json::object() : body);
    if (!rec) return base::Fail(apiError(400, "请求格式错误：", rec.error()));
    return VTRY(m->PutRecipe(std::move(*rec)));
  }
  return base::Fail(apiError(400, "未知个人资源类型：" + kind));
}

HandlerResult mineDelete(Server& s, http::ResponseWriter&, http::Request& r) {
  auto* m = VTRY(manager(s));
  VTRY(m->Delete(mine::NormMineKind(r.PathValue("kind")), r.PathValue("id")));
  return okResult();
}

HandlerResult mineAssetCategoriesList(Server& s, http::ResponseWriter&, http::Request&) {
  return VTRY(manager(s))->ListCategories();
}

HandlerResult mineAssetCategorySave(Server& s, http::ResponseWriter&, http::Request& r) {
  auto* m = VTRY(manager(s));
  mine::CategoryInput in;
  VTRY(decodeInto(r, in));
  return VTRY(m->SaveCategory(in));
}

HandlerResult mineAssetCategoryDelete(Server& s, http::ResponseWriter&, http::Request& r) {
  return VTRY(VTRY(manager(s))->DeleteCategory(r.PathValue("key")));
}

// Needs no manager, so it does not depend on s.Mine being set.
HandlerResult mineAnalyze(Server& s, http::ResponseWriter&, http::Request& r) {
  mine::AnalyzeRequest in;
  VTRY(decodeInto(r, in));
  return VTRY(mine::Analyze(r.Context(), aiEnv(s, r.Context()), in));
}

HandlerResult mineSuggestName(Server& s, http::ResponseWriter&, http::Request& r) {
  mine::SuggestNameRequest in;
  VTRY(decodeInto(r, in));
  return VTRY(mine::SuggestName(r.Context(), aiEnv(s, r.Context()), in));
}

// Three forms are tried in order: a multipart file, then url, then dataUrl. When a JSON body
// carries both url and dataUrl, url wins.
HandlerResult uploadImage(Server& s, http::ResponseWriter&, http::Request& r) {
  auto* m = VTRY(manager(s));
  // Tested before the content type is looked at, so an oversized body is parsed neither as
  // multipart nor as JSON.
  if (r.body_over_limit) return base::Fail(apiError(400, "图片超过 40 MB，无法导入"));
  std::string ct = r.headers.Get("Content-Type");
  if (ct.rfind("multipart/form-data", 0) == 0) {
    std::string file = VTRY(mine::MultipartFile(ct, r.body, "file"));
    return VTRY(mine::SaveUploadedBytes(m->uploadDir(), file)).ToJson();
  }
  UploadRequest in;
  VTRY(decodeInto(r, in));
  if (!base::TrimSpace(in.url).empty()) {
    // Links come from outside: only the guarded client fetches them.
    static const auto client = netutil::NewGuardedClient(std::chrono::seconds(20));
    return VTRY(mine::FetchPicture(r.Context(), *client, m->uploadDir(), in.url)).ToJson();
  }
  if (in.dataUrl.empty()) return base::Fail(apiError(400, "缺少 dataUrl 或 url"));
  return VTRY(mine::SaveUploadedDataURL(m->uploadDir(), in.dataUrl)).ToJson();
}

// Runs on the request's context and returns the outcome, unlike the kicked sync, which has a
// background context and drops it.
HandlerResult mineSync(Server& s, http::ResponseWriter&, http::Request& r) {
  return VTRY(VTRY(manager(s))->Sync(r.Context()));
}

HandlerResult minePublish(Server& s, http::ResponseWriter&, http::Request& r) {
  auto* m = VTRY(manager(s));
  mine::PublishOptions in;
  VTRY(decodeInto(r, in));
  return VTRY(m->Publish(r.Context(), r.PathValue("kind"), r.PathValue("id"), in));
}

HandlerResult mineRecipesSync(Server& s, http::ResponseWriter&, http::Request& r) {
  return VTRY(VTRY(manager(s))->SyncRecipes(r.Context()));
}

}  // namespace velmora::server
