/*
 * Keeps one JSON file of install records per galleries folder and supplies the write-then-rename
 * routine behind it. Saving and deleting follow one path: load the whole map, change one entry,
 * write the whole map back. Nothing is cached between calls, so each call works from what is on
 * disk at that moment. The status of a record write is dropped here, while other callers of
 * writeAtomicFile receive it.
 */
#include "galleries/install_records.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "fmt/format.h"

namespace velmora::galleries {

namespace fs = std::filesystem;
using base::Field;

// The unnamed pointer is never read; its type alone selects this overload, and the static table is
// built on the first call.
const base::FieldTable<InstalledPackMeta>& JsonTable(const InstalledPackMeta*) {
  static const base::FieldTable<InstalledPackMeta> t("galleries.installedPackMeta", {
      Field("id", &InstalledPackMeta::id),
      Field("version", &InstalledPackMeta::version).OmitEmpty(),
      Field("sourceType", &InstalledPackMeta::sourceType).OmitEmpty(),
      Field("sourceUrl", &InstalledPackMeta::sourceUrl).OmitEmpty(),
      Field("marketId", &InstalledPackMeta::marketId).OmitEmpty(),
      Field("marketName", &InstalledPackMeta::marketName).OmitEmpty(),
      Field("mirror", &InstalledPackMeta::mirror).OmitEmpty(),
      Field("installedAt", &InstalledPackMeta::installedAt).OmitEmpty(),
  });
  return t;
}

namespace {

std::string recordsPath(const std::string& dir) { return (fs::path(dir) / kInstallRecordsFile).string(); }

void writeAll(const std::string& dir, const std::map<std::string, InstalledPackMeta>& all) {
  base::Json obj = base::Json::object();
  for (const auto& [id, rec] : all) obj[id] = base::EncodeJSON(rec);  // std::map: keys in byte order
  (void)writeAtomicFile(recordsPath(dir), base::MarshalIndent(obj));
}

}  // namespace

std::map<std::string, InstalledPackMeta> readAllInstallMeta(const std::string& dir) {
  std::map<std::string, InstalledPackMeta> out;
  auto text = base::ReadFile(recordsPath(dir));
  if (!text) return out;
  auto j = base::ParseJSON(*text);
  if (!j || !j->is_object()) return out;
  for (const auto& [id, v] : j->items()) {
    InstalledPackMeta rec;
    // Entries are decoded one by one, so a bad one is skipped without losing its neighbours. The
    // next write is made from this map, so a skipped entry then leaves the file too.
    if (v.is_object() && base::DecodeJSON(v, rec)) out[id] = std::move(rec);
  }
  return out;
}

void saveInstallMeta(const std::string& dir, InstalledPackMeta rec) {
  if (rec.installedAt.empty()) rec.installedAt = base::FormatRFC3339(std::chrono::system_clock::now());
  auto all = readAllInstallMeta(dir);
  // std::move is only a cast, so the key is still read from rec.id before the assignment empties
  // rec.
  all[rec.id] = std::move(rec);
  writeAll(dir, all);
}

void deleteInstallMeta(const std::string& dir, std::string_view id) {
  auto all = readAllInstallMeta(dir);
  auto it = all.find(std::string(id));
  if (it == all.end()) return;
  all.erase(it);
  writeAll(dir, all);
}

base::Status writeAtomicFile(const std::string& path, std::string_view data) {
  // Unique per process and call, so that two installs never write one temporary file.
  static std::atomic<uint64_t> seq{0};
  fs::path p(path);
  if (!base::MkdirAll(p.parent_path())) return base::Fail(base::Error("mkdir " + p.parent_path().string() + " failed"));
  // The temporary file lies beside the target so that the rename stays within one file system:
  // "/g/a.json" in process 41 on the third call gives "/g/a.json.41.2.tmp".
  std::string tmp = fmt::format("{}.{}.{}.tmp", path, ::getpid(), seq++);
  VTRY(base::WriteFile(tmp, data));
  ::chmod(tmp.c_str(), 0644);
  std::error_code ec;
  // On POSIX a rename replaces an existing target in one step, so a reader opens either the old
  // content or the new, never half of it.
  fs::rename(tmp, p, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return base::Fail(base::Error("rename " + path + ": " + ec.message()));
  }
  return base::Ok();
}

}  // namespace velmora::galleries
