// Works (runs) routes, per-image actions, the queue count and the works-folder routes.
#include "server/h_works.h"

#include <filesystem>

#include "base/files.h"
#include "base/json_codec.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "jobs/jobs.h"
#include "netutil/url.h"
#include "server/h_generate.h"
#include "server/local_preview.h"
#include "server/server.h"
#include "settings/settings.h"
#include "works/export.h"
#include "works/image_helpers.h"
#include "works/library.h"
#include "works/works_dir.h"

namespace velmora::server {

namespace fs = std::filesystem;

// The job manager does the work of retry and cancel itself (store, run status, run.json, events);
// the works routes only find it.
namespace {

// Turns a null manager into a 503, so callers can use the pointer without testing it.
base::Result<jobs::Manager*> jobManager(Server& s) {
  jobs::Manager* m = jobsOf(s);
  if (!m) return base::Fail(apiError(503, "任务管理器未就绪"));
  return m;
}

// Ignores case and surrounding blanks: " TRUE " counts, while "yes", "on" and an empty value do
// not.
bool truthy(std::string_view v) {
  std::string t = base::AsciiLower(base::TrimSpace(v));
  return t == "1" || t == "true";
}

// A body of null is read as {}, so routes whose fields are all optional run on their defaults. An
// array or a string gets a 400.
base::Status decodeObject(const http::Request& r, Json& out) {
  out = Json::object();
  VTRY(decode(r, out));
  if (out.is_null()) out = Json::object();
  if (!out.is_object()) return base::Fail(apiError(400, "请求格式错误：需要 JSON 对象"));
  return {};
}

// The pointer is borrowed; the server keeps ownership of the database.
base::Result<store::DB*> dbOf(Server& s) {
  if (!s.DB) return base::Fail(apiError(503, "数据库未就绪"));
  return s.DB.get();
}

// Trimming turns an id of nothing but blanks into an empty one, which liveRun refuses.
std::string idOf(const http::Request& r) { return std::string(base::TrimSpace(r.PathValue("id"))); }

// Used both to load a run and to reload it after a change. A missing run becomes a 404, while
// other store errors pass through as they are. Success also proves that s.DB is set, which is why
// handlers may dereference it afterwards.
base::Result<store::Run> liveRun(Server& s, const std::string& id) {
  store::DB* db = VTRY(dbOf(s));
  if (id.empty()) return base::Fail(apiError(404, "作品不存在"));
  auto run = db->GetRun(id);
  if (!run && store::IsNotFound(run.error())) return base::Fail(apiError(404, "作品不存在", "not_found"));
  return run;
}

void emitWorkUpdated(Server& s, const store::Run& run) {
  s.Emit("work_updated", Json{{"id", run.ID}, {"run", store::ToJson(run)}});
}

// The error_code overload gives false for an unreadable path instead of throwing. Symbolic links
// are followed, so a link to a regular file counts.
bool regularFile(const std::string& p) {
  std::error_code ec;
  return !base::TrimSpace(p).empty() && fs::is_regular_file(p, ec);
}

}  // namespace

store::RunQuery worksQuery(const http::Request& r) {
  store::RunQuery q;
  // Taken as typed; the other text filters are trimmed.
  q.Search = r.Query("q");
  q.Mode = std::string(base::TrimSpace(r.Query("mode")));
  q.Starred = truthy(r.Query("starred"));
  q.Published = std::string(base::TrimSpace(r.Query("published")));
  q.GroupID = std::string(base::TrimSpace(r.Query("groupId")));
  q.Status = std::string(base::TrimSpace(r.Query("status")));
  q.HasImages = truthy(r.Query("hasImages"));
  int64_t limit = qint(r, "limit", 48);
  // Values outside the range are not clamped to its ends: 500 stays 500, but 501, 0 and -3 all
  // become 0.
  q.Limit = (limit >= 1 && limit <= 500) ? static_cast<int>(limit) : 0;  // the store's own default
  q.Offset = std::max<int64_t>(0, qint(r, "offset", 0));
  return q;
}

std::string worksPageJSON(const store::RunList& page) {
  std::string out;
  // A size estimate of 4 KiB per row, to avoid repeated growth: 48 rows reserve 196864 bytes.
  // Longer rows still fit, since the string grows as needed.
  out.reserve(256 + page.Runs.size() * 4096);
  out.append("{\"items\":[");
  for (size_t i = 0; i < page.Runs.size(); ++i) {
    if (i) out.push_back(',');
    store::AppendJSON(out, page.Runs[i]);
  }
  out.append("],\"total\":");
  out.append(std::to_string(page.Total));
  out.append("}\n");
  return out;
}

HandlerResult works(Server& s, http::ResponseWriter& w, http::Request& r) {
  store::DB* db = VTRY(dbOf(s));
  // The store writes the page text itself, so the title handling is passed in as functions; the
  // single-work route calls the same normalizer directly. Being static, the options are built
  // once.
  static const store::RunPageOptions shown{works::runTitleShownAsStored, works::normalizeRunDisplayTitle};
  std::string out;
  VTRY(db->AppendRunsPage(worksQuery(r), out, shown));
  writeJSONText(w, 200, out);
  return std::nullopt;
}

HandlerResult work(Server& s, http::ResponseWriter&, http::Request& r) {
  store::Run run = VTRY(liveRun(s, idOf(r)));
  // Runs before the record is encoded, so a change it makes to run appears in the answer.
  s.hooks.ReconcileSitePublishedWork(r.Context(), run);
  works::normalizeRunDisplayTitle(run);
  return store::ToJson(run);
}

HandlerResult workPatch(Server& s, http::ResponseWriter&, http::Request& r) {
  store::Run run = VTRY(liveRun(s, idOf(r)));
  Json body;
  VTRY(decodeObject(r, body));
  // The inner VTRY decodes the whole patch first, so an invalid one ends the request before the
  // store is written.
  VTRY(works::applyWorkPatch(*s.DB, run.ID, VTRY(works::DecodeWorkPatch(body))));
  // applyWorkPatch was given only the id, so the local copy is stale; the event and the answer
  // both need the stored state.
  run = VTRY(liveRun(s, run.ID));
  emitWorkUpdated(s, run);
  return store::ToJson(run);
}

HandlerResult workDelete(Server& s, http::ResponseWriter&, http::Request& r) {
  store::Run run = VTRY(liveRun(s, idOf(r)));
  // A failed deletion leaves here, so the share is removed and the event sent only for a work that
  // is really gone.
  std::string trash = VTRY(works::deleteRun(*s.DB, run, works::worksRoots()));
  s.hooks.RemoveAutoShareByTarget(run.ID);
  Json out = okResult();
  if (!trash.empty()) out["trash"] = trash;
  s.Emit("works", Json{{"reason", "deleted"}, {"deleted", run.ID}});
  return out;
}

bool insideServedRoots(Server& s, const std::string& path) {
  // Blank paths and paths with control bytes are turned down before the roots are consulted.
  if (base::TrimSpace(path).empty() || base::HasControlBytes(path)) return false;
  return base::InAllowedRoots(localAllowedRoots(s), path);
}

namespace {

// The work's title and when it was made, in local time: a name its owner recognises in a folder
// of exports (two exports of one work replace each other; two works rarely share both).
std::string exportBaseName(const store::Run& run) {
  // The cut counts characters, not bytes, so a Chinese title is not split inside a character.
  // Trimming first keeps leading blanks from using up the 40.
  std::string title = sanitizeName(base::TruncateRunes(base::TrimSpace(run.Title), 40));
  if (title.empty() || title == "." || title == "..") title = "作品";
  auto made = base::ParseRFC3339(run.CreatedAt);
  // A creation time that does not parse is replaced by the present, and then repeated exports of
  // that work get different names.
  return title + " " + base::LocalFileStamp(made ? *made : std::chrono::system_clock::now());
}

// An absent field leaves the default, so a body of {} exports a zip.
struct ExportBody {
  std::string format = "zip";
};
const base::FieldTable<ExportBody>& JsonTable(const ExportBody*) {
  static const base::FieldTable<ExportBody> t("server.exportBody", {base::Field("format", &ExportBody::format).Lenient()});
  return t;
}

}  // namespace

HandlerResult workExport(Server& s, http::ResponseWriter&, http::Request& r) {
  store::Run run = VTRY(liveRun(s, idOf(r)));
  Json body;
  VTRY(decodeObject(r, body));
  ExportBody b;
  (void)base::DecodeJSON(body, b);  // lenient
  // The callback gives the exporter the same path test that the server applies to its own roots.
  // It holds s by reference, which is fine because exportRun is called within this handler.
  works::ExportRequest req{std::move(b.format), settings::Get().worksDir, exportBaseName(run),
                           [&s](const std::string& p) { return insideServedRoots(s, p); }};
  auto out = VTRY(works::exportRun(run, req));
  s.Emit("works", Json{{"reason", "exported"}, {"id", run.ID}, {"path", out.path}});
  return Json{{"ok", true}, {"path", out.path}, {"format", out.format}, {"count", out.count}};
}

// ---- refetch ----

namespace {

// Service addresses (relative, or on the service's own origin) go through the service client;
// anything else through the guarded download.
base::Result<std::string> downloadAgain(Server& s, const base::Context& ctx, const std::string& url) {
  // Without a service client, even a service address falls through to the guarded download.
  if (s.Site && s.Site->IsServiceURL(url)) {
    auto got = s.Site->Fetch(ctx, url);
    if (!got) return base::Fail(got.error());
    return std::move(got->data);
  }
  return works::fetchRemoteImageBytes(ctx, url, {});
}

}  // namespace

HandlerResult workRefetch(Server& s, http::ResponseWriter&, http::Request& r) {
  store::Run run = VTRY(liveRun(s, idOf(r)));
  // The library finds what is missing and calls back for the bytes, so the choice between service
  // client and plain download stays on this side.
  auto got = VTRY(works::refetchMissing(*s.DB, r.Context(), run, [&s](const base::Context& ctx, const std::string& url) {
    return downloadAgain(s, ctx, url);
  }));
  run = VTRY(liveRun(s, run.ID));
  // The event goes out only if at least one image came back. Images that failed are listed in an
  // answer that is still ok.
  if (got.refetched > 0) emitWorkUpdated(s, run);
  return Json{{"ok", true}, {"refetched", got.refetched}, {"failed", std::move(got.failed)}, {"run", store::ToJson(run)}};
}

namespace {

// exports takes precedence over imageId; with neither, the run's own folder is opened.
struct RevealBody {
  std::string imageId;
  bool exports = false;  // the works folder's exports, where this work's exports are written
};
const base::FieldTable<RevealBody>& JsonTable(const RevealBody*) {
  static const base::FieldTable<RevealBody> t("server.revealBody", {base::Field("imageId", &RevealBody::imageId).Lenient(),
                                                                     base::Field("exports", &RevealBody::exports).Lenient()});
  return t;
}

}  // namespace

HandlerResult workReveal(Server& s, http::ResponseWriter&, http::Request& r) {
  store::Run run = VTRY(liveRun(s, idOf(r)));
  Json body;
  VTRY(decodeObject(r, body));
  std::string target = run.Dir;
  RevealBody b;
  (void)base::DecodeJSON(body, b);  // lenient
  std::string imageID(base::TrimSpace(b.imageId));
  if (b.exports) {
    // Only the exports folder itself: the request names no path.
    std::string works(base::TrimSpace(settings::Get().worksDir));
    if (works.empty()) return base::Fail(apiError(400, "作品目录未设置"));
    target = (std::filesystem::path(works) / "exports").string();
    std::error_code ec;
    // The folder is tested but not created, so before the first export the answer is a 404 and not
    // an empty window.
    if (!std::filesystem::is_directory(target, ec)) return base::Fail(apiError(404, "还没有导出过作品"));
  } else if (!imageID.empty()) {
    auto it = std::find_if(run.Images.begin(), run.Images.end(), [&](const store::Image& im) { return im.ID == imageID; });
    if (it == run.Images.end()) return base::Fail(apiError(404, "图片不存在", "not_found"));
    // The record can exist before its file does, or outlive it, so the disk is checked as well.
    if (!regularFile(it->Path)) return base::Fail(apiError(400, "图片尚未生成"));
    target = it->Path;
  }
  // Only run.Dir can still be blank here, as the other branches have already checked their
  // targets.
  if (base::TrimSpace(target).empty()) return base::Fail(apiError(400, "作品没有文件夹"));
  VTRY(s.host()->OpenPath(target));
  return okResult();
}

// ---- images ----

namespace {

// Goes from the image to its run through RunID. An image whose run no longer exists is therefore
// answered with the missing-work error, not the missing-image one.
base::Result<std::pair<store::Image, store::Run>> imageWithRun(Server& s, const http::Request& r) {
  store::DB* db = VTRY(dbOf(s));
  std::string id = idOf(r);
  auto im = db->GetImage(id);
  if (!im) {
    if (store::IsNotFound(im.error())) return base::Fail(apiError(404, "图片不存在", "not_found"));
    return base::Fail(im.error());
  }
  store::Run run = VTRY(liveRun(s, im->RunID));
  return std::make_pair(std::move(*im), std::move(run));
}

}  // namespace

HandlerResult imageRetry(Server& s, http::ResponseWriter&, http::Request& r) {
  auto [im, run] = VTRY(imageWithRun(s, r));
  // An early refusal based on the record just read. The state can change before the manager acts,
  // so its own invalid-argument error is mapped to the same message below.
  if (im.Status != "failed" && im.Status != "canceled") return base::Fail(apiError(400, "当前状态不可重试"));
  jobs::Manager* m = VTRY(jobManager(s));
  if (auto st = m->Retry(im.ID); !st) {
    if (st.error().Is(base::ErrorKind::kInvalidArgument)) return base::Fail(apiError(400, "当前状态不可重试"));
    return base::Fail(st.error());
  }
  // Best effort: the retry has already been accepted, so a failed reload merely drops the event.
  if (auto after = s.DB->GetRun(run.ID)) emitWorkUpdated(s, *after);
  // im was read before the retry and still holds the old status, so the image is fetched again for
  // the answer.
  auto fresh = VTRY(s.DB->GetImage(im.ID));
  return Json{{"ok", true}, {"image", store::ToJson(fresh)}};
}

HandlerResult imageCancel(Server& s, http::ResponseWriter&, http::Request& r) {
  auto [im, run] = VTRY(imageWithRun(s, r));
  if (im.Status != "queued" && im.Status != "running") return base::Fail(apiError(400, "当前状态不可取消"));
  jobs::Manager* m = VTRY(jobManager(s));
  // An error ends the request through VTRY, whereas false means that there was nothing left to
  // cancel.
  bool canceled = VTRY(m->Cancel(im.ID));
  if (!canceled) return base::Fail(apiError(400, "当前状态不可取消"));  // it ended meanwhile
  if (auto after = s.DB->GetRun(run.ID)) emitWorkUpdated(s, *after);
  return okResult();
}

HandlerResult imageCopy(Server& s, http::ResponseWriter&, http::Request& r) {
  auto [im, run] = VTRY(imageWithRun(s, r));
  // The status alone is not enough: a finished image's file may have been moved or deleted since.
  if (im.Status != "done" || !regularFile(im.Path)) return base::Fail(apiError(400, "图片尚未生成"));
  VTRY(s.host()->CopyImage(im.Path));
  return okResult();
}

HandlerResult queueStatus(Server& s, http::ResponseWriter&, http::Request&) {
  store::DB* db = VTRY(dbOf(s));
  return VTRY(works::queueCounts(*db)).ToJson();
}

// ---- works folder ----

namespace {

// path is lenient but move is strict: a mistyped move, such as "yes", is reported as an error
// instead of quietly becoming false. The two handlers below treat that error differently.
struct WorksDirBody {
  std::string path;
  bool move = false;
};
const base::FieldTable<WorksDirBody>& JsonTable(const WorksDirBody*) {
  static const base::FieldTable<WorksDirBody> t("server.worksDirBody", {
      base::Field("path", &WorksDirBody::path).PathText().Lenient(),
      base::Field("move", &WorksDirBody::move),
  });
  return t;
}

}  // namespace

HandlerResult worksDirInspect(Server&, http::ResponseWriter&, http::Request& r) {
  Json body;
  VTRY(decodeObject(r, body));
  WorksDirBody b;
  // Only move can be of a wrong type, and inspecting ignores it; a path that was not UTF-8 is
  // refused.
  if (auto st = decodeValue(r, body, b); !st && !st.error().As<base::DecodeMismatch>()) {
    return base::Fail(requestFormatError(st.error()));
  }
  // Compares the requested folder with the one now in the settings and emits no event.
  auto ins = VTRY(works::inspectWorksDir(b.path, settings::Get().worksDir));
  return ToJson(ins);
}

HandlerResult worksDirSwitch(Server& s, http::ResponseWriter&, http::Request& r) {
  // The database is required before the body is even read, unlike in the inspect route, which
  // works without one.
  store::DB* db = VTRY(dbOf(s));
  Json body;
  VTRY(decodeObject(r, body));
  WorksDirBody b;
  if (auto st = decodeValue(r, body, b); !st) {
    // With path lenient, a mismatch can only concern move, which is why the message below names
    // that field. Other decoding errors get the general format error.
    if (!st.error().As<base::DecodeMismatch>()) return base::Fail(requestFormatError(st.error()));
    return base::Fail(apiError(400, "请求格式错误：move 应为布尔值"));
  }
  auto sw = VTRY(works::switchWorksDir(*db, b.path, b.move));
  // Both events follow a successful switch, and the settings are read afresh here so that
  // listeners do not get a copy from before it.
  s.Emit("settings", settings::ToJson(settings::Get()));
  s.Emit("works", Json{{"reason", "works_dir_switched"}, {"worksDir", sw.worksDir}, {"moved", sw.moved}});
  return Json{{"ok", true}, {"worksDir", sw.worksDir}, {"previous", sw.previous}, {"moved", sw.moved},
              {"stats", store::ToJson(sw.stats)}};
}

}  // namespace velmora::server
