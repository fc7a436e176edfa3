/*
 * Provides the file steps an install is built from: make a temporary folder, fill it by copying,
 * then swap it into place by renaming. Errors come back as a Status or Result, and clean-up
 * failures are ignored.
 */
#include "obsidian/folders.h"

#include <chrono>
#include <fstream>

#include "base/files.h"
#include "base/ids.h"
#include "base/strings.h"

namespace velmora::obsidian {

base::Status replaceDir(const fs::path& tmp, const fs::path& dest) {
  std::error_code ec;
  fs::path backup;
  // Renaming a folder onto one that isn't empty fails, so the old one has to move aside first.
  if (fs::exists(dest, ec)) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    backup = dest.string() + ".bak-" + std::to_string(ns);
    fs::rename(dest, backup, ec);
    if (ec) return base::Fail(base::Error("rename " + dest.string() + ": " + ec.message(), base::ErrorKind::kIO));
  }
  fs::rename(tmp, dest, ec);
  if (ec) {
    // A separate code, so that putting the backup back doesn't overwrite the error reported below.
    std::error_code ec2;
    if (!backup.empty()) fs::rename(backup, dest, ec2);
    return base::Fail(base::Error("rename " + tmp.string() + ": " + ec.message(), base::ErrorKind::kIO));
  }
  // The new folder is already in place, so a backup that can't be removed doesn't fail the swap.
  if (!backup.empty()) fs::remove_all(backup, ec);
  return {};
}

base::Status copyFile(const fs::path& src, const fs::path& dest) {
  std::error_code ec;
  fs::create_directories(dest.parent_path(), ec);
  auto size = fs::file_size(src, ec);
  if (ec) return base::Fail(base::Error("open " + src.string() + ": " + ec.message(), base::ErrorKind::kIO));
  if (static_cast<int64_t>(size) > kMaxCopyBytes) {
    return base::Fail(base::InvalidArgument("文件超过 32MB 限制：" + src.string()));
  }
  // The limit is passed again because the file may have grown since its size was taken.
  auto data = base::ReadFileLimited(src, static_cast<size_t>(kMaxCopyBytes));
  if (!data) return base::Fail(data.error());
  return base::WriteFile(dest, *data);
}

bool samePath(std::string_view a, std::string_view b) {
  std::string x(base::TrimSpace(a)), y(base::TrimSpace(b));
  // An empty path equals only another empty one.
  if (x.empty() || y.empty()) return x == y;
  return base::Clean(x) == base::Clean(y);
}

base::Result<fs::path> makeTempDir(const fs::path& parent, std::string_view prefix) {
  std::error_code ec;
  fs::create_directories(parent, ec);
  for (int i = 0; i < 10; ++i) {
    fs::path p = parent / (std::string(prefix) + base::RandomHex(8));
    // False without an error means the folder already exists, so another random name is tried, up
    // to ten in all.
    if (fs::create_directory(p, ec)) return p;
    if (ec) return base::Fail(base::Error("mkdir " + p.string() + ": " + ec.message(), base::ErrorKind::kIO));
  }
  return base::Fail(base::Error("无法创建临时目录", base::ErrorKind::kIO));
}

}  // namespace velmora::obsidian
