// Works-folder helpers used when the works folder setting changes.
#include <sys/stat.h>
#include <unistd.h>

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
  if (p == "~" || p.rfind("~/", 0) == 0 || p.rfind("~\\", 0) == 0) {
    std::string home = base::HomeDir();
    if (!home.empty()) {
      std::string rest = p.size() > 1 ? p.substr(2) : std::string();
      bool sub = p.size() > 1;
      p = home;
      if (sub) p.append(1, '/').append(rest);
    }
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
  // A folder is made only where a works folder may be, and private to the user; an existing
  // one (/tmp with its sticky bit, a shared folder) keeps the mode its owner gave it.
  if (ec || !fs::exists(st)) {
    VTRY(checkWorksDirAllowed(dir));
    if (!base::MkdirAll(dir, 0700)) return base::Fail(base::ErrnoError("mkdir", dir, errno));
  }
  std::string probe = (fs::path(dir) / (".velmora-write-check-" + base::RandomHex(6))).string();
  FILE* f = std::fopen(probe.c_str(), "wx");
  if (!f) return base::Fail(base::ErrnoError("open", probe, errno));
  std::fclose(f);
  if (std::remove(probe.c_str()) != 0) return base::Fail(base::ErrnoError("remove", probe, errno));
  return {};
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

bool refused(const fs::path& p, const std::vector<fs::path>& homes, const std::vector<fs::path>& dataRoots) {
  if (p == "/") return true;
  for (const auto& r : dataRoots) {
    if (base::IsWithinOrEqual(r, p)) return false;
  }
  for (const auto& h : homes) {
    if (p == h) return true;
    if (base::IsStrictlyWithin(h, p)) {
      // The user's own space, but not the hidden folders that hold keys and programs' settings.
      std::string first = p.lexically_relative(h).begin()->string();
      return !first.empty() && first[0] == '.';
    }
  }
  return isSystemTree(p);
}

}  // namespace

base::Status checkWorksDirAllowedFor(const std::string& dir, const std::string& home, const std::string& dataRoot) {
  const std::vector<fs::path> homes = bothForms(home), roots = bothForms(dataRoot);
  fs::path clean = base::Clean(fs::path(dir));
  for (const fs::path& p : {clean, base::Resolve(clean)}) {
    if (p.empty()) continue;
    if (refused(p, homes, roots)) {
      return base::Fail(base::Error("不能使用系统文件夹作为作品文件夹：" + dir, base::ErrorKind::kInvalidArgument,
                                    "system_dir"));
    }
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
