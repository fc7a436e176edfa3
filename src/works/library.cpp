/*
 * Carries out the changes the works routes make to a stored work and keeps database, folder and
 * run.json in step. A patch is first decoded into optional fields and then applied; deletion marks
 * the record before it moves the folder and rewrites the stored paths. refetchMissing walks the
 * run's images, downloads those whose files are gone and gathers failures per image instead of
 * stopping. In these paths the database is updated before run.json is written.
 */
#include "works/library.h"

#include <filesystem>
#include <map>

#include "base/json_codec.h"
#include "base/log.h"
#include "base/strings.h"
#include "jobs/jobs.h"
#include "settings/settings.h"
#include "works/runs.h"
#include "works/works_dir.h"

namespace velmora::works {

namespace fs = std::filesystem;
using base::Json;

namespace {

bool regularFile(const std::string& p) {
  std::error_code ec;
  return !base::TrimSpace(p).empty() && fs::is_regular_file(p, ec);
}

// The address an image was downloaded from, when its job description kept one.
std::string remoteURLOf(const store::Image& im) {
  // An empty Meta is read as an empty object, so it ends in "no address" just like a description
  // without either key.
  auto meta = base::ParseJSON(im.Meta.empty() ? "{}" : im.Meta);
  if (!meta || !meta->is_object()) return {};
  struct Source {
    std::string remoteUrl, imageUrl;
  };
  static const base::FieldTable<Source> table("works.imageMeta", {
      base::Field("remoteUrl", &Source::remoteUrl).Lenient(),
      base::Field("imageUrl", &Source::imageUrl).Lenient(),
  });
  Source src;
  (void)table.Decode(*meta, src);  // every field is lenient
  // remoteUrl wins over imageUrl; a blank value counts as missing and lets the next one through.
  for (const std::string* u : {&src.remoteUrl, &src.imageUrl}) {
    if (!base::TrimSpace(*u).empty()) return std::string(base::TrimSpace(*u));
  }
  return {};
}

}  // namespace

base::Result<WorkPatch> DecodeWorkPatch(const Json& body) {
  WorkPatch p;
  // An absent key leaves its field unset, meaning "do not change". A key that is present must have
  // the right type, so a JSON null is refused and does not clear anything.
  if (body.contains("title")) {
    if (!body["title"].is_string()) return base::Fail(base::InvalidArgument("请求格式错误：title 应为文本"));
    std::string title(base::TrimSpace(body["title"].get<std::string>()));
    if (title.empty()) return base::Fail(base::InvalidArgument("标题不能为空"));
    p.title = title;
  }
  if (body.contains("starred")) {
    if (!body["starred"].is_boolean()) return base::Fail(base::InvalidArgument("请求格式错误：starred 应为布尔值"));
    p.starred = body["starred"].get<bool>();
  }
  if (!p.title && !p.starred) return base::Fail(base::InvalidArgument("没有可修改的字段"));
  return p;
}

base::Status applyWorkPatch(store::DB& db, const std::string& runID, const WorkPatch& patch) {
  // Only the fields the patch holds go into the change set; a patch with just the star leaves the
  // title as stored.
  store::Changes ch;
  if (patch.title) ch.emplace("title", *patch.title);
  if (patch.starred) ch.emplace("starred", *patch.starred);
  // A failed update returns here, before run.json is touched. The result of writing run.json is
  // dropped, so the patch succeeds once the database has it.
  VTRY(db.UpdateRun(runID, ch));
  (void)WriteRunJSON(db, runID);
  return {};
}

std::vector<std::string> worksRoots() {
  settings::Settings cur = settings::Get();
  std::vector<std::string> roots;
  // The current folder comes first, followed by the earlier ones in their stored order; a blank
  // current folder is left out.
  if (!base::TrimSpace(cur.worksDir).empty()) roots.push_back(cur.worksDir);
  for (const auto& d : cur.legacyWorksDirs) roots.push_back(d);
  return roots;
}

base::Result<std::string> deleteRun(store::DB& db, const store::Run& run, const std::vector<std::string>& roots) {
  // Marking comes first: if it fails, the error is returned with the folder still in place. After
  // this step a folder that cannot be moved no longer makes the deletion fail.
  VTRY(db.SoftDeleteRun(run.ID));
  if (base::TrimSpace(run.Dir).empty()) return std::string();
  auto moved = moveRunDirToTrash(roots, run.Dir, run.ID);
  if (!moved) {
    base::Logf("works: run {} deleted, folder left in place: {}", run.ID, moved.error().message());
    return std::string();
  }
  // Keep the record pointing at the files in their new place.
  (void)db.UpdateRun(run.ID, {{"dir", *moved}});
  // Image paths were stored with the old folder in them, so each one is rewritten from run.Dir to
  // the trash folder. pc and tc tell whether the path and the thumbnail path changed; an unchanged
  // one stays out of the update.
  for (const auto& im : run.Images) {
    auto [p, pc] = store::RewritePath(im.Path, run.Dir, *moved);
    auto [t, tc] = store::RewritePath(im.Thumb, run.Dir, *moved);
    store::Changes ch;
    if (pc) ch.emplace("path", p);
    if (tc) ch.emplace("thumb", t);
    (void)db.UpdateImage(im.ID, ch);
  }
  return *moved;
}

base::Result<RefetchResult> refetchMissing(store::DB& db, const base::Context& ctx, const store::Run& run,
                                           const Download& download) {
  if (base::TrimSpace(run.Dir).empty()) return base::Fail(base::InvalidArgument("作品没有文件夹"));
  RefetchResult out;
  for (const auto& im : run.Images) {
    // Images that are not finished, or whose file is still there, are passed over and appear in
    // neither the count nor the failures.
    if (im.Status != "done" || regularFile(im.Path)) continue;
    std::string url = remoteURLOf(im);
    if (url.empty()) {
      out.failed.push_back(Json{{"imageId", im.ID}, {"error", "没有可重新下载的地址"}});
      continue;
    }
    auto bytes = download(ctx, url);
    if (!bytes) {
      out.failed.push_back(Json{{"imageId", im.ID}, {"error", bytes.error().message()}});
      continue;
    }
    // Saved exactly as the job worker saves a finished image: the file, then its thumbnail.
    auto saved = jobs::SaveRunImage(run.Dir, static_cast<int>(im.Idx), *bytes);
    // As with the other failures in this loop, the image is noted with its ID and the loop goes
    // on, so one bad picture does not hold back the rest.
    if (!saved) {
      out.failed.push_back(Json{{"imageId", im.ID}, {"error", "保存图片失败"}});
      continue;
    }
    (void)db.UpdateImage(im.ID, {{"path", saved->path},
                                 {"thumb", saved->thumb},
                                 {"width", saved->width},
                                 {"height", saved->height},
                                 {"sha256", saved->sha256},
                                 {"error", ""}});
    ++out.refetched;
  }
  // Written once after the loop, when the new paths and sizes are in the database, and skipped
  // when nothing came back.
  if (out.refetched > 0) (void)WriteRunJSON(db, run.ID);
  return out;
}

// count is derived from the other two: 3 queued and 1 running give 4.
Json QueueCounts::ToJson() const {
  return Json{{"queued", queued}, {"running", running}, {"count", queued + running}};
}

base::Result<QueueCounts> queueCounts(store::DB& db) {
  auto active = db.ActiveImages();
  if (!active) return base::Fail(active.error());
  // Images of deleted runs may still sit in the queue; the pill counts live works only.
  std::map<std::string, bool> live;
  QueueCounts out;
  for (const auto& im : *active) {
    // The answer is remembered per run, so ten queued images of one work cost a single GetRun. A
    // run that GetRun does not return is stored as false and its images are left out.
    auto it = live.find(im.RunID);
    if (it == live.end()) it = live.emplace(im.RunID, db.GetRun(im.RunID).has_value()).first;
    // Below, "running" raises one counter and every other status that ActiveImages returns counts
    // as queued.
    if (!it->second) continue;
    (im.Status == "running" ? out.running : out.queued)++;
  }
  return out;
}

}  // namespace velmora::works
