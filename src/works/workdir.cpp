// Works-folder helpers used when the works folder setting changes.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "appdir/appdir.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/strings.h"
#include "works/workdir.h"

namespace velmora::works {

namespace fs = std::filesystem;


base::Result<std::string> resolveDirPath(std::string_view path) {
  std::string p(base::TrimSpace(path));
  if (p.empty()) return base::Fail("目录路径不能为空");
  // A NUL would cut the path short and a relative one would land wherever the process runs
  // (the file-system root for the desktop app).
  if (base::HasControlBytes(p) || !base::ValidUTF8(p)) return base::Fail("目录路径含有无效字符");
  if (p == "~" || p.rfind("~/", 0) == 0 || p.rfind("~\\", 0) == 0) {
    std::string home = base::HomeDir();
    if (!home.empty()) {
      std::string rest = p.size() > 1 ? p.substr(2) : std::string();
      bool sub = p.size() > 1;
      p = home;
      if (sub) p.append(1, '/').append(rest);
    }
  }
  if (p[0] != '/') return base::Fail("目录路径必须是绝对路径：" + p);
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return base::Fail(base::Error(ec.message()));
  std::string clean = base::Clean(abs).string();
  // What the system would refuse only after the folders above had been made.
  if (clean.size() >= PATH_MAX) return base::Fail("路径或文件名过长");
  for (const auto& part : fs::path(clean)) {
    if (part.native().size() > NAME_MAX) return base::Fail("路径或文件名过长");
  }
  return clean;
}

base::Status ensureDirWritable(const std::string& dir, std::vector<std::string>* created) {
  std::vector<std::string> made;
  auto fail = [&](base::Error e) {
    removeCreatedDirs(made);
    return base::Fail(std::move(e));
  };
  std::error_code ec;
  auto st = fs::status(dir, ec);
  if (!ec && fs::exists(st) && !fs::is_directory(st)) {
    return base::Fail("路径已存在且不是文件夹：" + dir);
  }
  // A folder is made only where a works folder may be, and private to the user; an existing
  // one (/tmp with its sticky bit, a shared folder) keeps the mode its owner gave it.
  if (ec || !fs::exists(st)) {
    VTRY(checkWorksDirAllowed(dir));
    std::vector<fs::path> paths;
    const bool ok = base::MkdirAll(dir, 0700, &paths);
    const int err = errno;
    for (auto& p : paths) made.push_back(p.string());
    if (!ok) return fail(base::ErrnoError("mkdir", dir, err));
  }
  std::string probe = (fs::path(dir) / (".velmora-write-check-" + base::RandomHex(6))).string();
  FILE* f = std::fopen(probe.c_str(), "wxe");
  if (!f) return fail(base::ErrnoError("open", probe, errno));
  std::fclose(f);
  if (std::remove(probe.c_str()) != 0) return fail(base::ErrnoError("remove", probe, errno));
  if (created) created->insert(created->end(), made.begin(), made.end());
  return {};
}

void removeCreatedDirs(const std::vector<std::string>& created) {
  for (auto it = created.rbegin(); it != created.rend(); ++it) {
    if (::rmdir(it->c_str()) != 0) return;  // something is in it now: it and those above stay
  }
}

namespace {

// The top-level folders of the system: nothing of the user's belongs in them.
bool isSystemTree(const fs::path& p) {
  std::string s = p.string();
  if (s.size() < 2 || s[0] != '/') return false;
  std::string top = s.substr(1, s.find('/', 1) == std::string::npos ? std::string::npos : s.find('/', 1) - 1);
  // lib, lib32, lib64, libx32 (a folder such as /library is the user's).
  if (top == "lib" || top == "libx32" ||
      (top.size() > 3 && top.rfind("lib", 0) == 0 && top.find_first_not_of("0123456789", 3) == std::string::npos))
    return true;
  for (const char* sys : {"bin", "boot", "dev", "etc", "opt", "proc", "run", "sbin", "snap", "sys", "usr", "var", "root"}) {
    if (top == sys) return true;
  }
  return false;
}

// A path as written and with its links resolved; empty for none.
std::vector<fs::path> bothForms(const std::string& p) {
  std::string t(base::TrimSpace(p));
  if (t.empty()) return {};
  fs::path clean = base::Clean(fs::path(t));
  if (clean == "/" || !clean.is_absolute()) return {};
  return {clean, base::Resolve(clean)};
}

// Folders that hold the mounts, homes and services of every user.
bool isSharedTop(const fs::path& p) {
  for (const char* top : {"/home", "/mnt", "/media", "/srv", "/tmp"}) {
    if (p == top) return true;
  }
  return false;
}

bool refused(const fs::path& p, const std::vector<fs::path>& homes, const std::vector<fs::path>& dataRoots) {
  if (p == "/") return true;
  // The data root holds the database and the settings: neither it nor a folder holding it.
  for (const auto& r : dataRoots) {
    if (base::IsWithinOrEqual(p, r)) return true;
  }
  for (const auto& r : dataRoots) {
    if (base::IsStrictlyWithin(r, p)) return false;
  }
  if (isSharedTop(p)) return true;
  for (const auto& h : homes) {
    if (p == h || base::IsStrictlyWithin(p, h)) return true;
    if (base::IsStrictlyWithin(h, p)) {
      // The user's own space, but not the hidden folders that hold keys and programs' settings.
      std::string first = p.lexically_relative(h).begin()->string();
      return !first.empty() && first[0] == '.';
    }
  }
  return isSystemTree(p);
}

// Whether another user can write the folder or replace it: it is theirs, anyone may write it, or
// a folder above it lets anyone rename its entries (no sticky bit).
bool othersCanWrite(const fs::path& resolved) {
  struct stat st {};
  if (::stat(resolved.c_str(), &st) == 0 && (st.st_uid != ::geteuid() || (st.st_mode & S_IWOTH))) return true;
  for (fs::path up = resolved.parent_path(); !up.empty(); up = up.parent_path()) {
    if (::stat(up.c_str(), &st) == 0 && (st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX)) return true;
    if (up == up.root_path()) break;
  }
  return false;
}

}  // namespace

base::Status checkWorksDirAllowedFor(const std::string& dir, const std::string& home, const std::string& dataRoot) {
  if (dir.empty() || dir[0] != '/' || base::HasControlBytes(dir)) {
    return base::Fail(base::Error("作品文件夹必须是绝对路径：" + dir, base::ErrorKind::kInvalidArgument, "system_dir"));
  }
  const std::vector<fs::path> homes = bothForms(home), roots = bothForms(dataRoot);
  fs::path clean = base::Clean(fs::path(dir));
  fs::path resolved = base::Resolve(clean);
  for (const fs::path& p : {clean, resolved}) {
    if (p.empty()) continue;
    if (refused(p, homes, roots)) {
      return base::Fail(base::Error("不能使用系统文件夹作为作品文件夹：" + dir, base::ErrorKind::kInvalidArgument,
                                    "system_dir"));
    }
  }
  if (!resolved.empty() && othersCanWrite(resolved)) {
    return base::Fail(base::Error("其他用户可以写入该文件夹，不能作为作品文件夹：" + dir, base::ErrorKind::kInvalidArgument,
                                  "system_dir"));
  }
  return {};
}

base::Status checkWorksDirAllowed(const std::string& dir) {
  return checkWorksDirAllowedFor(dir, base::HomeDir(), appdir::Root());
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
