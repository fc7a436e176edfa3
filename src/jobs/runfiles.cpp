// Run folders: where a run's files go, the files themselves and run.json.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "appdir/appdir.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "jobs/jobs.h"
#include "media/media.h"

namespace velmora::jobs {

namespace fs = std::filesystem;

namespace {

// Replaces a file through a temporary sibling and a rename: readers never see half a file. No
// flush to disk: run.json and thumbnails are rebuilt from the store and the image whenever lost.
base::Status replaceFile(const fs::path& path, std::string_view data) {
  // The sibling sits in the target's own folder, so the rename stays within one filesystem and
  // swaps the name in a single step. The random suffix keeps two writers of the same path from
  // sharing a temporary file.
  fs::path tmp = path;
  tmp += ".tmp-" + base::RandomHex(4);
  VTRY(base::WriteFile(tmp, data));
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return base::Fail(base::Errorf("rename {}: {}", path.string(), ec.message()));
  }
  return {};
}

}  // namespace

// Settings are read at each call, so a changed folder applies from the next call on; a blank
// setting falls back to the default folder.
std::string WorksDir() {
  std::string dir(base::TrimSpace(settings::Get().worksDir));
  if (dir.empty()) dir = appdir::DefaultWorks();
  return dir;
}

// Only builds the path; nothing is created. The date is the day of the call, so a second call
// after midnight gives another folder for the same name. writeRunJSONFile therefore works from the
// run's stored Dir.
std::string RunDir(const std::string& name) {
  return (fs::path(WorksDir()) / base::LocalDate(std::chrono::system_clock::now()) / name).string();
}

Json runJSONDocument(const store::Run& run, const std::vector<store::Image>& images) {
  store::Run copy = run;
  // The run's own image list is dropped before encoding because the list below takes the "images"
  // key. That one holds done images only and keeps their idx, so the numbers can have gaps.
  copy.Images.clear();
  Json doc = store::ToJson(copy);
  Json list = Json::array();
  for (const auto& img : images) {
    if (img.Status != "done") continue;
    list.push_back(Json{{"id", img.ID},
                        {"idx", img.Idx},
                        {"path", img.Path},
                        {"thumb", img.Thumb},
                        {"width", img.Width},
                        {"height", img.Height},
                        {"sha256", img.SHA256},
                        {"theme", img.Theme},
                        {"prompt", img.Prompt},
                        {"createdAt", img.CreatedAt}});
  }
  doc["images"] = std::move(list);
  return doc;
}

base::Status writeRunJSONFile(const store::Run& run, const std::vector<store::Image>& images) {
  // A run without a folder has nowhere to put the file, which counts as success.
  if (base::TrimSpace(run.Dir).empty()) return {};
  std::error_code ec;
  fs::create_directories(run.Dir, ec);
  std::string text = base::MarshalIndent(runJSONDocument(run, images)) + "\n";
  return replaceFile(fs::path(run.Dir) / "run.json", text);
}

base::Status WriteRunJSON(store::DB& db, const std::string& runID) {
  auto run = db.GetRun(runID);
  if (!run) return base::Fail(run.error());
  return writeRunJSONFile(*run, run->Images);
}

// i counts from 0 but names count from 1: i = 0 gives 01, i = 99 gives 100. The extension follows
// the bytes.
std::string ImageFileName(int i, std::string_view data) {
  return fmt::format("{:02d}{}", i + 1, media::sniffImageExt(data));
}

base::Result<SavedImage> SaveRunImage(const std::string& folder, int i, std::string_view data) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return base::Fail(base::Errorf("创建作品目录失败：{}", ec.message()));
  SavedImage out;
  out.path = (fs::path(folder) / ImageFileName(i, data)).string();
  if (auto st = base::WriteFileAtomic(out.path, data); !st) {
    return base::Fail(base::Error::Prefix("保存图片失败：", st.error()));
  }
  ::chmod(out.path.c_str(), 0644);
  // The writer keeps a copy of a replaced file (a retried image); a run folder holds only its own.
  fs::remove(out.path + ".bak", ec);
  out.sha256 = base::Sha256Hex(data);
  auto prev = media::RenderPreview(data, 480, 82);
  // The preview is an extra: without one the image still counts as saved, and width, height and
  // thumb keep their initial values. thumb is set only once its file is in place.
  if (prev) {
    out.width = prev->source_width;
    out.height = prev->source_height;
    fs::path thumbs = fs::path(folder) / ".thumbs";
    fs::create_directories(thumbs, ec);
    fs::path t = thumbs / fmt::format("{:02d}.jpg", i + 1);
    if (replaceFile(t, prev->jpeg)) out.thumb = t.string();
  }
  return out;
}

// While an image is unfinished the run is queued or running; after that the mix decides. Done +
// failed gives partial, failed + canceled gives failed, and canceled is kept for runs where all
// images were canceled. Done + queued is already running, since work has begun.
std::string RunStatusOf(const std::vector<store::Image>& images) {
  if (images.empty()) return "failed";
  int done = 0, failed = 0, canceled = 0, active = 0, started = 0;
  for (const auto& img : images) {
    if (img.Status == "done") done++;
    else if (img.Status == "failed") failed++;
    else if (img.Status == "canceled") canceled++;
    else active++;
    // A running image is counted in active as well; started only separates running from queued. An
    // unknown status also counts as active and keeps the run open.
    if (img.Status == "running") started++;
  }
  int n = static_cast<int>(images.size());
  if (active == 0) {
    if (done == n) return "done";
    if (done > 0) return "partial";
    if (canceled == n) return "canceled";
    return "failed";
  }
  if (started > 0 || done + failed + canceled > 0) return "running";
  return "queued";
}

}  // namespace velmora::jobs
