/*
 * Forwards community requests to the web service through a short-lived account::Community, and
 * passes its answers or errors back as they are. Unlocks also emit a balance event, so listeners
 * know to refresh it. Two routes do work of their own: siteHistoryDownload copies the pictures of
 * a remote work into a new local run, and open hands a link or path to the desktop host.
 */
#include "server/h_community.h"

#include <filesystem>

#include "account/community.h"
#include "account/manager.h"
#include "base/ids.h"
#include "base/strings.h"
#include "inspirations/fetch_guard.h"
#include "jobs/jobs.h"
#include "netutil/http.h"
#include "netutil/url.h"
#include "server/server.h"

namespace velmora::server {

namespace {

// Made anew for each request, so the login state is current. The account manager's answer wins
// over the site client's when there is one; without a site client it is always logged out. The
// site pointer is borrowed from the server and must not outlive it.
account::Community community(Server& s) {
  account::Community c;
  c.site = s.Site.get();
  c.loggedIn = s.Site && (s.Account ? s.Account->LoggedIn() : s.Site->LoggedIn());
  return c;
}

// The request body as a JSON value (null when empty); 400 on bad JSON.
base::Result<Json> bodyValue(const http::Request& r) {
  Json v;
  VTRY(decode(r, v));
  return v;
}

// A missing "text" leaves the string empty, and the empty text is passed on to CommentCreate.
struct CommentBody {
  std::string text;
};
const base::FieldTable<CommentBody>& JsonTable(const CommentBody*) {
  static const base::FieldTable<CommentBody> t("server.commentBody", {base::Field("text", &CommentBody::text)});
  return t;
}

// The front end sends the work's details itself, so the import never asks the service for them. Of
// these fields only images must be non-empty; the others have fallbacks or stay blank.
struct HistoryImport {
  std::string title, prompt, model;
  std::vector<std::string> images;
  std::string siteRunId, workId, workUrl;
};
const base::FieldTable<HistoryImport>& JsonTable(const HistoryImport*) {
  using base::Field;
  static const base::FieldTable<HistoryImport> t("server.historyImport", {
      Field("title", &HistoryImport::title),
      Field("prompt", &HistoryImport::prompt),
      Field("model", &HistoryImport::model),
      Field("images", &HistoryImport::images),
      Field("siteRunId", &HistoryImport::siteRunId),
      Field("workId", &HistoryImport::workId),
      Field("workUrl", &HistoryImport::workUrl),
  });
  return t;
}

// One of the two is expected; when both are given, url wins and path is ignored.
struct OpenBody {
  std::string url, path;
};
const base::FieldTable<OpenBody>& JsonTable(const OpenBody*) {
  static const base::FieldTable<OpenBody> t("server.openBody", {
      base::Field("url", &OpenBody::url),
      base::Field("path", &OpenBody::path).PathText(),
  });
  return t;
}

}  // namespace

HandlerResult siteCollections(Server& s, http::ResponseWriter&, http::Request& r) {
  return VTRY(community(s).Collections(r.Context()));
}

HandlerResult siteCollectionsToggle(Server& s, http::ResponseWriter&, http::Request& r) {
  Json body = VTRY(bodyValue(r));
  return VTRY(community(s).CollectionsToggle(r.Context(), body));
}

HandlerResult siteInteractionsLike(Server& s, http::ResponseWriter&, http::Request& r) {
  Json body = VTRY(bodyValue(r));
  return VTRY(community(s).Like(r.Context(), body));
}

HandlerResult siteHistory(Server& s, http::ResponseWriter&, http::Request& r) {
  return VTRY(community(s).History(r.Context(), r.Query("cursor")));
}

HandlerResult siteWorkDetail(Server& s, http::ResponseWriter&, http::Request& r) {
  return VTRY(community(s).WorkDetail(r.Context(), r.PathValue("id")));
}

HandlerResult siteWorkUnlock(Server& s, http::ResponseWriter&, http::Request& r) {
  auto res = VTRY(community(s).WorkUnlock(r.Context(), r.PathValue("id")));
  // Reached only after a successful unlock, as VTRY returns early on failure.
  s.Emit("balance", Json{{"refresh", true}});
  return res;
}

HandlerResult siteInspirationsFeed(Server& s, http::ResponseWriter&, http::Request& r) {
  return VTRY(community(s).InspirationsFeed(r.Context(), r.QueryPairs()));
}

HandlerResult siteInspirationDetail(Server& s, http::ResponseWriter&, http::Request& r) {
  return VTRY(community(s).InspirationDetail(r.Context(), r.PathValue("id")));
}

HandlerResult siteInspirationUnlock(Server& s, http::ResponseWriter&, http::Request& r) {
  auto res = VTRY(community(s).InspirationUnlock(r.Context(), r.PathValue("id")));
  s.Emit("balance", Json{{"refresh", true}});
  return res;
}

HandlerResult siteInspirationCommentsList(Server& s, http::ResponseWriter&, http::Request& r) {
  return VTRY(community(s).Comments(r.Context(), r.PathValue("id"), r.QueryPairs()));
}

HandlerResult siteInspirationCommentCreate(Server& s, http::ResponseWriter&, http::Request& r) {
  std::string id = r.PathValue("id");
  // Checked before the body is decoded, so a blank id is reported even when the body is bad too.
  // The id goes on untrimmed; trimming serves the test only.
  if (base::TrimSpace(id).empty()) return base::Fail(apiError(400, account::kMsgMissingInspirationID));
  CommentBody body;
  VTRY(decodeInto(r, body));
  return VTRY(community(s).CommentCreate(r.Context(), id, body.text));
}

HandlerResult siteCreatorEarnings(Server& s, http::ResponseWriter&, http::Request& r) {
  return VTRY(community(s).CreatorEarnings(r.Context()));
}

// Checks its preconditions, makes the run's folder, saves each picture there, and inserts the run
// last. A picture that can't be fetched or saved therefore ends the import with no run in the
// database.
HandlerResult siteHistoryDownload(Server& s, http::ResponseWriter&, http::Request& r) {
  HistoryImport req;
  VTRY(decodeInto(r, req));
  if (req.images.empty()) return base::Fail(apiError(400, "没有可下载的图片"));
  if (!s.Site) return base::Fail(site::ErrLoginRequired());
  if (!s.DB) return base::Fail(apiError(503, "数据库不可用"));
  // The id is made first because the folder's name and the database row both derive from it.
  std::string runID = base::NewID("run");
  std::string dir = jobs::RunDir(runID);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Fail(base::Error("创建作品目录失败：" + ec.message()));
  std::string workID(base::TrimSpace(req.workId)), workURL(base::TrimSpace(req.workUrl));
  // A work id without a link gets one built from the site's base: a base ending in "/" and id 42
  // give the base, one slash, then "t/work-42". A link sent by the front end is kept.
  if (!workID.empty() && workURL.empty()) {
    std::string b = s.Site->Base();
    while (!b.empty() && b.back() == '/') b.pop_back();
    workURL = b + "/t/work-" + workID;
  }
  store::Run run;
  run.ID = runID;
  run.Mode = "single";
  run.Title = base::FirstNonBlank({req.title, "网站历史作品"});
  run.OriginalRequest = req.prompt;
  run.PromptZh = req.prompt;
  run.Model = base::FirstNonBlank({req.model, "site"});
  run.ModelLabel = base::FirstNonBlank({req.model, "网站模型"});
  run.Source = "site";
  run.Status = "done";
  run.Dir = dir;
  // The run id in the body wins; the id in the route's path is used when that one is blank.
  run.RemoteRunID = base::FirstNonBlank({req.siteRunId, r.PathValue("id")});
  run.PublishedWorkID = workID;
  run.PublishedURL = workURL;
  // Pictures the history names on other hosts are fetched without the token, through the guard.
  netutil::GuardOptions g = s.OutsideGuard;
  // 80 × 1,048,576 = 83,886,080 bytes, the limit on one response body. Set on a copy of the
  // server's guard options, so other users of those options keep their own limits.
  g.max_body = int64_t(80) << 20;
  g.refuse_mixed_names = true;  // one private address refuses the whole name
  const netutil::GuardedClient outside = netutil::NewGuardedClient(std::chrono::seconds(300), std::move(g));
  std::vector<store::Image> images;
  // Pictures are fetched one after another in request order, and the first failure ends the
  // import.
  for (size_t i = 0; i < req.images.size(); ++i) {
    std::string url(base::TrimSpace(req.images[i]));
    auto fetched = s.Site->FetchOriginal(r.Context(), url, outside);
    if (!fetched) {
      // An address the guard refused is the request's fault, so it becomes a 400 with the guard's
      // wording. Other failures keep their own error.
      const auto* te = fetched.error().As<netutil::TransportError>();
      if (te && te->refused_address) return base::Fail(apiError(400, inspirations::guardErrorText(fetched.error())));
      return base::Fail(fetched.error());
    }
    auto got = std::move(*fetched);
    auto saved = VTRY(jobs::SaveRunImage(dir, static_cast<int>(i), got.data));
    store::Image img;
    img.ID = base::NewID("img");
    // The position in the request, also given to SaveRunImage, so row and saved file share one
    // index: the third picture gets 2.
    img.Idx = static_cast<int64_t>(i);
    img.Status = "done";
    img.Prompt = req.prompt;
    img.Meta = base::Marshal(Json{{"remoteUrl", url}});
    img.Path = saved.path;
    img.Thumb = saved.thumb;
    img.Width = saved.width;
    img.Height = saved.height;
    img.SHA256 = saved.sha256;
    images.push_back(std::move(img));
  }
  // Must come before the run's JSON file is written, since that step looks the run up in the
  // database by its id. A failure of that file is ignored, as the row is already stored.
  VTRY(s.DB->InsertRun(run, images));
  (void)jobs::WriteRunJSON(*s.DB, runID);
  // The insert took the pictures as a separate argument, so run has none yet; the answer needs
  // them.
  run.Images = images;
  return Json{{"run", store::ToJson(run)}};
}

HandlerResult open(Server& s, http::ResponseWriter&, http::Request& r) {
  OpenBody req;
  VTRY(decodeInto(r, req));
  if (!req.url.empty()) {
    auto u = netutil::ParseURL(req.url);
    // Only web links reach the host's OpenURL; text that doesn't parse or has another scheme, such
    // as file or mailto, is refused.
    if (!u || (u->scheme != "http" && u->scheme != "https")) {
      return base::Fail(apiError(400, "只允许打开 http/https 链接"));
    }
    if (auto st = s.host()->OpenURL(req.url); !st) return base::Fail(base::Error::Prefix("打开浏览器失败：", st.error()));
    return okResult();
  }
  if (!req.path.empty()) {
    VTRY(s.host()->OpenPath(req.path));
    return okResult();
  }
  return base::Fail(apiError(400, "缺少 url 或 path"));
}

}  // namespace velmora::server
