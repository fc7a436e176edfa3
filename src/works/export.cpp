/*
 * Exports the finished images of a run into an "exports" folder under the works folder, either as
 * one zip that also carries the run's record as run.json, or as a plain folder of images. The
 * request is narrowed to usable images first, and a bad format or an empty selection is refused
 * before anything is created on disk. Both forms share the image names and the cleaned export
 * name.
 */
#include "works/export.h"

#include <sys/stat.h>

#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "fmt/format.h"
#include "ziputil/writer.h"

namespace velmora::works {

namespace fs = std::filesystem;

namespace {

bool regularFile(const std::string& p) {
  std::error_code ec;
  // The error_code overload keeps a failed lookup from throwing; it simply counts as no file.
  return !base::TrimSpace(p).empty() && fs::is_regular_file(p, ec);
}

// The done images of a run whose files exist, with their archive names (01.png, 02.jpg, ...).
std::vector<std::pair<std::string, std::string>> exportableImages(const store::Run& run, const ExportRequest& req) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& im : run.Images) {
    if (im.Status != "done" || !regularFile(im.Path) || (req.exportable && !req.exportable(im.Path))) continue;
    std::string ext = base::AsciiLower(fs::path(im.Path).extension().string());
    // A missing or unusable extension becomes .png in the name only; the bytes are not converted.
    if (ext.empty() || !base::ValidFileName(ext)) ext = ".png";
    // Numbered from Idx, not from the position in the list, so a skipped image leaves a gap: Idx 0
    // and 2 give 01 and 03. Two digits are a minimum, so Idx 99 gives 100.
    out.emplace_back(fmt::format("{:02d}{}", im.Idx + 1, ext), im.Path);
  }
  return out;
}

// The archive or folder name with control characters (a title's line breaks, tabs) turned into
// single spaces, since a file name may not hold them.
std::string cleanName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool gap = false;
  // Unsigned, so UTF-8 bytes from 0x80 up are not taken for control characters.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) {
      gap = true;
      continue;
    }
    // The space is written only once a kept character follows: "\tA\r\n\nB\n" becomes "A B".
    if (gap && !out.empty()) out.push_back(' ');
    gap = false;
    out.push_back(static_cast<char>(c));
  }
  return std::string(base::TrimSpace(out));
}

// Filters a copy by status alone, without looking at the files.
base::Json runRecordForExport(const store::Run& run) {
  store::Run copy = run;
  copy.Images.clear();
  for (const auto& im : run.Images) {
    if (im.Status == "done") copy.Images.push_back(im);
  }
  return store::ToJson(copy);
}

}  // namespace

base::Result<ExportResult> exportRun(const store::Run& run, const ExportRequest& req) {
  std::string format = base::AsciiLower(base::TrimSpace(req.format));
  if (format.empty()) format = "zip";
  if (format != "zip" && format != "images") return base::Fail(base::InvalidArgument("不支持的导出格式：" + format));
  auto images = exportableImages(run, req);
  if (images.empty()) return base::Fail(base::InvalidArgument("作品还没有可导出的图片"));

  if (base::TrimSpace(req.worksDir).empty()) return base::Fail(base::InvalidArgument("未设置作品文件夹"));
  fs::path exports = VTRY(base::SafeJoin(req.worksDir, "exports"));
  std::error_code ec;
  fs::create_directories(exports, ec);
  if (ec) return base::Fail(base::Errorf("创建导出文件夹失败：{}", ec.message()));
  ::chmod(exports.c_str(), 0755);
  fs::path target;
  const std::string name = cleanName(req.name);
  // A title made only of control characters or blanks ends up empty here.
  if (name.empty()) return base::Fail(base::InvalidArgument("导出名称无效"));
  if (format == "zip") {
    target = VTRY(base::SafeJoin(exports, name + ".zip"));
    std::vector<ziputil::ZipEntry> entries;
    for (const auto& [n, p] : images) entries.push_back({n, p, true});
    // Here the second field is the content itself, where the images give a path.
    entries.push_back({"run.json", base::MarshalIndent(runRecordForExport(run)) + "\n", false});
    VTRY(ziputil::WriteZip(target, entries));
  } else {
    target = VTRY(base::SafeJoin(exports, name));
    fs::create_directories(target, ec);
    if (ec) return base::Fail(base::Errorf("创建导出文件夹失败：{}", ec.message()));
    ::chmod(target.c_str(), 0755);
    for (const auto& [n, p] : images) {
      fs::path dst = VTRY(base::SafeJoin(target, n));
      fs::copy_file(p, dst, fs::copy_options::overwrite_existing, ec);
      if (ec) return base::Fail(base::Errorf("复制图片失败：{}：{}", p, ec.message()));
    }
  }
  // The count covers images only, not run.json.
  return ExportResult{target.string(), format, images.size()};
}

}  // namespace velmora::works
