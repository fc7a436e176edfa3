// Works-folder helpers used when the works folder setting changes.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "base/ids.h"
#include "base/strings.h"
#include "works/workdir.h"

namespace velmora::works {

namespace fs = std::filesystem;


base::Result<std::string> resolveDirPath(std::string_view path) {
  std::string p(base::TrimSpace(path));
  if (p.empty()) return base::Fail("目录路径不能为空");
  if (p == "~" || p.rfind("~/", 0) == 0 || p.rfind("~\\", 0) == 0) {
    std::string home = base::HomeDir();
    if (!home.empty()) p = home + (p.size() > 1 ? "/" + p.substr(2) : std::string());
  }
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return base::Fail(base::Error(ec.message()));
  return base::Clean(abs).string();
}

base::Status ensureDirWritable(const std::string& dir) {
  std::error_code ec;
  auto st = fs::status(dir, ec);
  if (!ec && fs::exists(st) && !fs::is_directory(st)) {
    return base::Fail("路径已存在且不是文件夹：" + dir);
  }
  // The mode is set only on a folder made here: an existing one (/tmp with its sticky bit, a
  // shared folder) keeps the mode its owner gave it.
  bool made = fs::create_directories(dir, ec);
  if (ec) return base::Fail(base::Errorf("mkdir {}: {}", dir, ec.message()));
  if (made) ::chmod(dir.c_str(), 0755);
  std::string probe = (fs::path(dir) / (".velmora-write-check-" + base::RandomHex(6))).string();
  FILE* f = std::fopen(probe.c_str(), "wx");
  if (!f) return base::Fail(base::ErrnoError("open", probe, errno));
  std::fclose(f);
  if (std::remove(probe.c_str()) != 0) return base::Fail(base::ErrnoError("remove", probe, errno));
  return {};
}

base::Status checkWorksDirAllowed(const std::string& dir) {
  fs::path clean = base::Clean(fs::path(dir));
  fs::path real = base::Resolve(clean);
  std::string home = base::HomeDir();
  for (const fs::path& p : {clean, real}) {
    if (p.empty()) continue;
    bool refused = p == "/" || (!home.empty() && p == base::Clean(fs::path(home)));
    // Nothing of the user's belongs inside these, nor in the folders themselves.
    for (const char* sys : {"/etc", "/proc", "/sys", "/dev", "/usr", "/bin", "/sbin", "/boot", "/lib", "/lib64"}) {
      refused = refused || base::IsWithinOrEqual(sys, p);
    }
    if (refused) {
      return base::Fail(base::Error("不能使用系统文件夹作为作品文件夹：" + dir, base::ErrorKind::kInvalidArgument,
                                    "system_dir"));
    }
  }
  return {};
}

std::vector<std::string> addLegacyWorksDir(const std::vector<std::string>& list, const std::string& dir) {
  if (base::TrimSpace(dir).empty() || !checkWorksDirAllowed(dir)) return list;
  for (const auto& d : list) {
    if (sameCleanPath(d, dir)) return list;
  }
  std::vector<std::string> out = list;
  out.push_back(dir);
  return out;
}

bool sameCleanPath(std::string_view a, std::string_view b) {
  // Identity of folders is case-sensitive on Linux.
  return base::Clean(fs::path(std::string(a))) == base::Clean(fs::path(std::string(b)));
}

DirUsage scanDirUsage(const std::string& dir) {
  DirUsage u;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return u;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    auto st = it->symlink_status(e2);
    if (e2) continue;
    if (fs::is_directory(st)) {
      ++u.dirs;
    } else if (fs::is_regular_file(st)) {
      std::string name = base::AsciiLower(it->path().filename().string());
      if (name == ".ds_store" || name == "thumbs.db" || name == "desktop.ini") continue;
      ++u.files;
      auto sz = fs::file_size(it->path(), e2);
      if (!e2) u.bytes += static_cast<int64_t>(sz);
    }
  }
  u.hasContent = u.files > 0 || u.dirs > 0;
  return u;
}

std::vector<std::string> removeDirFromList(const std::vector<std::string>& list, std::string_view dir) {
  std::vector<std::string> out;
  for (const auto& e : list) {
    if (!sameCleanPath(e, dir)) out.push_back(e);
  }
  return out;
}

}  // namespace velmora::works
