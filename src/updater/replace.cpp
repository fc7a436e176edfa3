/*
 * Swaps a new executable into place and provides the path check and file copy that the pack code
 * also uses. ReplaceExecutable writes the new file beside the old one, secures a backup, and only
 * then renames over the executable, so each earlier failure can be undone by deleting the extra
 * files. The backup stays after success, until CleanupOld removes it.
 */
#include "updater/replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/files.h"

namespace velmora::updater {

namespace fs = std::filesystem;

// The character after the prefix must be "/": "/a/packs/x" begins with "/a/pack" but is not inside
// it. The root is handled apart because it already ends in that slash.
bool isWithinDir(const std::string& folder, const std::string& path) {
  std::string f = base::Clean(folder).string();
  std::string p = base::Clean(path).string();
  if (p == f) return true;
  if (f == "/") return !p.empty() && p[0] == '/';
  return p.size() > f.size() && p.compare(0, f.size(), f) == 0 && p[f.size()] == '/';
}

// A failure can leave target truncated or half written; removing it is up to the caller. errno is
// saved before the descriptors are closed, since close may change it.
base::Status copyFile(const std::string& source, const std::string& target, unsigned perm) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Fail(base::ErrnoError("open", source, errno));
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return base::Fail(base::ErrnoError("open", target, e));
  }
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(in);
      ::close(out);
      return base::Fail(base::ErrnoError("read", source, e));
    }
    if (n == 0) break;
    // write may take fewer bytes than asked, so the rest of the buffer is offered again from off.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, size_t(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        int e = errno;
        ::close(in);
        ::close(out);
        return base::Fail(base::ErrnoError("write", target, e));
      }
      off += w;
    }
  }
  ::close(in);
  // The permission asked for, also when the file existed with another one.
  (void)::fchmod(out, perm);
  if (::close(out) != 0) return base::Fail(base::ErrnoError("close", target, errno));
  return {};
}

base::Status ReplaceExecutable(const std::string& exe, const std::string& staged, const SleepFn& sleep) {
  static constexpr std::chrono::milliseconds kWaits[] = {std::chrono::milliseconds(0), std::chrono::milliseconds(200),
                                                         std::chrono::milliseconds(500), std::chrono::milliseconds(1000)};
  const std::string pid = std::to_string(::getpid());
  // The new file is written beside the executable first, so that the last step is one rename
  // within a folder: at no point is the executable's path missing or half written.
  const std::string fresh = exe + ".new." + pid;
  ::unlink(fresh.c_str());
  if (auto st = copyFile(staged, fresh, 0755); !st) {
    ::unlink(fresh.c_str());
    return base::Fail(base::Error::Prefix("替换程序失败：", st.error()));
  }
  // The backup is a second name of the old file (a copy where links are not possible).
  std::string backup;
  base::Error last("rename failed");
  // Waits 0, 200, 500 and 1000 ms before the tries, 1.7 seconds in all at worst. With pid 42 the
  // first try uses "app.old", then "app.old.42"; the third uses "app.old", then "app.old.42.2".
  for (int attempt = 0; attempt < 4 && backup.empty(); ++attempt) {
    if (kWaits[attempt].count() > 0) {
      if (sleep) sleep(kWaits[attempt]);
      else std::this_thread::sleep_for(kWaits[attempt]);
    }
    std::vector<std::string> names{exe + ".old",
                                   attempt == 0 ? exe + ".old." + pid : exe + ".old." + pid + "." + std::to_string(attempt)};
    for (const auto& name : names) {
      ::unlink(name.c_str());
      // link fails if the name exists, hence the unlink before it. The second name keeps the old
      // file's data reachable once the rename has replaced exe.
      if (::link(exe.c_str(), name.c_str()) == 0) {
        backup = name;
        break;
      }
      last = base::ErrnoError("link", exe, errno);
      if (copyFile(exe, name, 0755)) {
        backup = name;
        break;
      }
      ::unlink(name.c_str());
    }
  }
  if (backup.empty()) {
    ::unlink(fresh.c_str());
    return base::Fail(base::Error::Prefix("替换程序失败：", last));
  }
  // rename replaces exe in one step. If it fails, exe is still the old file, so both the new copy
  // and the backup can go.
  if (::rename(fresh.c_str(), exe.c_str()) != 0) {
    base::Error e = base::ErrnoError("rename", fresh, errno);
    ::unlink(fresh.c_str());
    ::unlink(backup.c_str());
    return base::Fail(base::Error::Prefix("替换程序失败：", e));
  }
  return {};
}

void CleanupOld(const std::string& exe) {
  if (exe.empty()) return;
  fs::path p(exe);
  std::error_code ec;
  fs::remove(exe + ".old", ec);
  // The trailing dot limits the match to names like "app.old.42"; "app.older" is kept.
  const std::string prefix = p.filename().string() + ".old.";
  for (const auto& e : fs::directory_iterator(p.parent_path(), ec)) {
    std::error_code ec2;
    if (e.is_directory(ec2)) continue;
    if (e.path().filename().string().rfind(prefix, 0) == 0) fs::remove(e.path(), ec2);
  }
}

}  // namespace velmora::updater
