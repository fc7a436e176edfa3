/*
 * Builds the article manager's links to the rest of the server and answers the article routes with
 * it. The hooks set by newArticleManager look up planning, skills, settings and folders when
 * called, so later changes are seen without a new manager. Each route but the reveal one takes the
 * manager, decodes the body into a request and returns what the manager gives; the reveal route
 * works from the settings alone.
 */
#include "server/h_article.h"

#include <filesystem>

#include "base/strings.h"
#include "inspirations/fetch_guard.h"
#include "planning/manager.h"
#include "server/h_skills.h"
#include "http/multipart.h"
#include "server/local_preview.h"
#include "server/server.h"
#include "server/vault_env.h"
#include "settings/settings.h"
#include "skills/manager.h"
#include "vault/roots.h"

namespace velmora::server {

using base::Json;

std::shared_ptr<article::Manager> newArticleManager(Server& s) {
  // Pages are read with the link reader's guarded client, with the import's own 60-second limit.
  article::ArticleEnv env(inspirations::newSafeExtractHTTPClient(std::chrono::seconds(60), s.OutsideGuard));
  Server* sp = &s;  // the server outlives its manager
  // Shared by both chat hooks, and captured by copy because they outlive this function.
  auto unavailable = [] { return base::Error("规划助手未启用", base::ErrorKind::kUnavailable); };
  env.hostChat = [sp, unavailable](const base::Context& ctx, const planning::HostChatRequest& req) -> base::Result<Json> {
    // Tested at each call, so the article manager may be built before Planning is set.
    if (!sp->Planning) return base::Fail(unavailable());
    return sp->Planning->HostChat(ctx, req);
  };
  env.hostChatJSONFallback = [sp, unavailable](const base::Context& ctx, const planning::HostChatRequest& req) -> base::Result<Json> {
    if (!sp->Planning) return base::Fail(unavailable());
    return sp->Planning->HostChatWithJSONFallback(ctx, req);
  };
  env.listSkills = [sp] {
    auto m = skillsManager(*sp);
    // A missing skills manager and a failed listing both give an empty list, so article work goes
    // on without skills.
    if (!m) return std::vector<skills::Skill>{};
    auto all = m->List();
    return all ? *all : std::vector<skills::Skill>{};
  };
  env.site = s.Site;
  env.extractJSON = [](std::string_view t) { return extractJSON(t); };
  env.worksDir = [] { return settings::Get().worksDir; };
  // Export pictures come from the active vault or the folders local files may be read from.
  env.imageRoots = [sp] {
    auto roots = localAllowedRoots(*sp);
    // Without an active vault only the local folders remain.
    if (auto dir = vault::ActiveVaultDir(vaultEnv(*sp))) {
      auto v = base::AllowedRoots({*dir});
      roots.insert(roots.end(), v.begin(), v.end());
    }
    return roots;
  };
  return std::make_shared<article::Manager>(std::move(env));
}

namespace {

// Borrowed pointer; s.Article stays the owner.
base::Result<article::Manager*> manager(Server& s) {
  if (!s.Article) return base::Fail(base::Error("文章工具未启用", base::ErrorKind::kUnavailable));
  return s.Article.get();
}

struct ImportBody {
  std::string url;
  std::string content;
};
// The pointer argument is never read: its type alone picks this table. The table is static, so it
// is built once, on first use.
const base::FieldTable<ImportBody>& JsonTable(const ImportBody*) {
  static const base::FieldTable<ImportBody> t("server.articleImportBody", {
      base::Field("url", &ImportBody::url),
      base::Field("content", &ImportBody::content),
  });
  return t;
}

}  // namespace

HandlerResult articlePlan(Server& s, http::ResponseWriter&, http::Request& r) {
  auto* m = VTRY(manager(s));
  article::PlanRequest req;
  VTRY(decodeInto(r, req));
  return VTRY(m->Plan(r.Context(), std::move(req)));
}

HandlerResult articleEdit(Server& s, http::ResponseWriter&, http::Request& r) {
  auto* m = VTRY(manager(s));
  article::EditRequest req;
  VTRY(decodeInto(r, req));
  return VTRY(m->Edit(r.Context(), std::move(req)));
}

// Takes three kinds of input: an uploaded file, a page address, or plain content. The Content-Type
// decides between the form and the JSON body.
HandlerResult articleImport(Server& s, http::ResponseWriter&, http::Request& r) {
  auto* m = VTRY(manager(s));
  std::string ct = r.headers.Get("Content-Type");
  if (ct.rfind("multipart/form-data", 0) == 0) {
    // Tested before parsing, so an oversized upload gets its own message instead of a parse error.
    if (r.body_over_limit) return base::Fail(apiError(400, "上传文件超过 30MB 上限"));
    auto parts = http::ParseMultipart(ct, r.body);
    if (!parts) return base::Fail(apiError(400, "", parts.error()));
    auto file = http::FormFile(*parts, "file");
    if (!file) return base::Fail(apiError(400, "缺少上传文件"));
    return VTRY(m->ImportUpload(file->filename, file->data));
  }
  ImportBody req;
  VTRY(decodeInto(r, req));
  // url wins when both are given: {"url": "u", "content": "c"} imports the page and ignores "c".
  // Without url the content is returned unchanged, even if empty.
  if (!req.url.empty()) return VTRY(m->ImportPage(r.Context(), req.url));
  return Json{{"content", req.content}};
}

HandlerResult articleExport(Server& s, http::ResponseWriter&, http::Request& r) {
  auto* m = VTRY(manager(s));
  article::ExportRequest req;
  VTRY(decodeInto(r, req));
  return VTRY(m->Export(req));
}

HandlerResult articleExportReveal(Server& s, http::ResponseWriter&, http::Request&) {
  // Only the export folder itself: the request names nothing, so nothing else can be opened.
  std::string works(base::TrimSpace(settings::Get().worksDir));
  // A blank setting must stop here, or the path below would become "articles" relative to the
  // process's working directory.
  if (works.empty()) return base::Fail(apiError(400, "作品目录未设置"));
  std::string dir = (std::filesystem::path(works) / "articles").string();
  // Tells "nothing exported yet" apart from a failure to open the folder.
  if (!vault::StatIsDir(dir)) return base::Fail(apiError(404, "还没有导出过文章"));
  VTRY(s.host()->OpenPath(dir));
  return okResult();
}

}  // namespace velmora::server
