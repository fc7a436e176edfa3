/*
 * Picks the one folder for the program's data and hands out the paths inside it. Root() makes the
 * choice on its first call and keeps it in g_root under g_root_mu; the path functions at the end
 * build on it, and the folder ones go through sub(), which also creates what they return.
 * defaultRoot() passes the real probes to selectWindowsRoot(), which asks about folders through
 * those callbacks. The lock is held during the choice and is not recursive, so code that runs
 * inside defaultRoot() must not call Root() or anything built on it.
 */
#include "appdir/appdir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>

#include "appdir/internal.h"
#include "base/files.h"
#include "base/strings.h"

namespace velmora::appdir {

namespace fs = std::filesystem;

namespace {

std::mutex g_root_mu;
std::optional<std::string> g_root;

std::string envTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(base::TrimSpace(v)) : std::string();
}

// Joins a name onto a folder. Drive paths ("D:\\x", met only in the drive choice) keep their
// backslashes; everything else is a path of this system.
std::string joinName(const std::string& dir, const std::string& name) {
  // An empty folder gives the bare name, so the result is then a relative path.
  if (dir.empty()) return name;
  if (dir.back() == '\\' || dir.back() == '/') return dir + name;
  // "D:\velmora-client" and "works" give "D:\velmora-client\works"; "D:\" already ends in a
  // separator and was handled above.
  if (dir.size() >= 2 && dir[1] == ':') return dir + "\\" + name;
  return (fs::path(dir) / name).string();
}

// A home folder only when the system really knows one (base::HomeDir falls back to "/").
std::string knownHome() {
  // An empty result makes perUserDefault() and defaultWorksFor() drop the choices that need a home
  // folder.
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  std::string h = base::HomeDir();
  return h == "/" ? std::string() : h;
}

void mkdirs(const std::string& dir) {
  if (!dir.empty()) base::MkdirAll(dir);
}

// The root holds the tokens, the settings and the library: only its owner may enter it. A root
// made looser (by an earlier version or by hand) is tightened; the folders above it are left
// as they are.
void makePrivateRoot(const std::string& dir) {
  if (dir.empty()) return;
  base::MkdirAll(dir, 0700);
  struct stat st;
  // The mode is changed only when the effective user owns the folder and group or others have some
  // permission on it. The mask keeps the owner's bits and the special bits: 0755 becomes 0700 and
  // 02750 becomes 02700.
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 077) && st.st_uid == ::geteuid()) {
    ::chmod(dir.c_str(), st.st_mode & 07700);
  }
}

std::string sub(const std::string& name) {
  // Root() has released its lock before the folder is made. A folder removed while the program
  // runs comes back the next time its path is asked for.
  std::string p = joinName(Root(), name);
  mkdirs(p);
  return p;
}

}  // namespace

std::string perUserDefault() {
  std::string xdg = envTrimmed("XDG_DATA_HOME");
  // The XDG rules say a relative value is to be ignored.
  if (!xdg.empty() && xdg.front() == '/') return (fs::path(xdg) / kAppFolder).string();
  std::string home = knownHome();
  if (home.empty()) return {};
  return (fs::path(home) / ".local" / "share" / kAppFolder).string();
}

std::string defaultRoot() {
  RootProbes probes{hasExistingData, probeDirWritable, readPointerFile, writePointerFile};
  // listFixedDrives() is empty here, so both drive loops are passed over: the result is the
  // pointer file's target if a probe accepts it, else the per-user folder.
  return selectWindowsRoot(perUserDefault(), systemDriveRoot(), listFixedDrives(), probes);
}

std::string selectWindowsRoot(const std::string& perUser, const std::string& systemDrive,
                              const std::vector<driveInfo>& drives, const RootProbes& probes) {
  std::string sys = normalizeDriveRoot(systemDrive);
  if (sys.empty()) sys = "C:\\";
  std::string pointerPath = perUser.empty() ? std::string() : joinName(perUser, kPointerFile);

  if (!pointerPath.empty() && probes.readPointer) {
    std::string target(base::TrimSpace(probes.readPointer(pointerPath)));
    if (!target.empty()) {
      // A target that holds data is taken even if it cannot be written to; only one without data
      // has to pass the write probe. If neither accepts it, the choice goes on to the drives.
      if (probes.hasData && probes.hasData(target)) return target;
      if (probes.isWritable && probes.isWritable(target)) return target;
    }
  }

  auto isSystem = [&](const driveInfo& d) { return base::EqualFold(normalizeDriveRoot(d.Root), sys); };
  std::vector<driveInfo> sorted = drives;
  // With 50 bytes free on C: and 200 on both D: and E:, the order is D:, E:, C:. If C: also had
  // 200 it would still come last, because the system drive loses a tie.
  std::stable_sort(sorted.begin(), sorted.end(), [&](const driveInfo& a, const driveInfo& b) {
    if (a.FreeBytes != b.FreeBytes) return a.FreeBytes > b.FreeBytes;
    bool as = isSystem(a), bs = isSystem(b);
    if (as != bs) return !as;
    return base::ToUpper(a.Root) < base::ToUpper(b.Root);
  });

  // Data already on another drive beats free space, so a roomier drive cannot draw the program
  // away from it. Recording the pointer lets the next start find the folder without this search.
  if (probes.hasData) {
    for (const auto& d : sorted) {
      if (isSystem(d)) continue;
      std::string root = normalizeDriveRoot(d.Root);
      if (root.empty()) continue;  // a nameless drive would give a relative folder
      std::string candidate = joinName(root, kAppFolder);
      if (probes.hasData(candidate)) {
        if (probes.writePointer && !pointerPath.empty()) probes.writePointer(pointerPath, candidate);
        return candidate;
      }
    }
  }

  for (const auto& d : sorted) {
    std::string root = normalizeDriveRoot(d.Root);
    if (root.empty()) continue;
    std::string candidate = joinName(root, kAppFolder);
    // On the system drive the data goes to the per-user folder, not to the top of the drive.
    // Without a per-user folder the candidate stays, for example, "C:\velmora-client".
    if (isSystem(d) && !perUser.empty()) candidate = perUser;
    // Without a write probe the first drive that has a name is accepted.
    if (probes.isWritable && !probes.isWritable(candidate)) continue;
    // Drive paths are Windows paths, compared as Windows compares them.
    if (!pointerPath.empty() && probes.writePointer &&
        !base::EqualFold(base::Clean(candidate).string(), base::Clean(perUser).string())) {
      // With the pointer written, a later start returns to this folder even if another drive has
      // more free space by then, as long as a probe still accepts it.
      probes.writePointer(pointerPath, candidate);
    }
    return candidate;
  }

  if (!perUser.empty()) return perUser;
  return (fs::path(base::HomeDir()) / ".local" / "share" / kAppFolder).string();
}

bool hasExistingData(const std::string& dir) {
  if (base::TrimSpace(dir).empty()) return false;
  for (const char* name : {"db.sqlite", "settings.json"}) {
    struct stat st;
    // stat() follows links, so a link to a regular file counts as data, while a folder with one of
    // these names does not.
    if (::stat((fs::path(dir) / name).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return true;
  }
  return false;
}

bool probeDirWritable(const std::string& dir) {
  if (base::TrimSpace(dir).empty()) return false;
  // Probing has a side effect: a missing folder is created and stays there, whatever the rest of
  // the probe finds.
  if (!base::MkdirAll(dir)) return false;
  std::string tmpl = (fs::path(dir) / ".velmora-probe-XXXXXX").string();
  // mkostemp() fills in the X's inside tmpl itself, so the unlink below names the file that was
  // really created.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(tmpl.c_str());
  return true;
}

std::string readPointerFile(const std::string& file) {
  if (file.empty()) return {};
  auto data = base::ReadFileLimited(file, 64 * 1024);
  // An unreadable pointer file looks the same as a blank one, and selectWindowsRoot() then goes on
  // to the drives.
  if (!data) return {};
  return std::string(base::TrimSpace(*data));
}

void writePointerFile(const std::string& file, const std::string& dir) {
  if (file.empty() || dir.empty()) return;
  mkdirs(fs::path(file).parent_path().string());
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string line = dir + "\n";
  size_t off = 0;
  // write() may take only part of the line, so each round continues from off.
  while (off < line.size()) {
    ssize_t n = ::write(fd, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(fd);
}

std::vector<driveInfo> listFixedDrives() { return {}; }

std::string systemDriveRoot() {
  std::string v = envTrimmed("SystemDrive");
  if (v.size() >= 2 && v[1] == ':') return base::ToUpper(v.substr(0, 2)) + "\\";
  return "C:\\";
}

std::string normalizeDriveRoot(const std::string& s) {
  std::string t(base::TrimSpace(s));
  // "d:\data" becomes "D:\". Text without a drive letter is only trimmed and upper-cased, and
  // blank text stays empty, which selectWindowsRoot() tests for.
  if (t.size() >= 2 && t[1] == ':') return base::ToUpper(t.substr(0, 2)) + "\\";
  return base::ToUpper(t);
}

bool isSameDrive(const std::string& path, const std::string& drive) {
  // A path without a drive letter, such as "/home", is on no drive. "d:\works" matches "D:"
  // because both normalize to "D:\".
  if (drive.empty() || path.size() < 2 || path[1] != ':') return false;
  return base::EqualFold(normalizeDriveRoot(path.substr(0, 2)), normalizeDriveRoot(drive));
}

std::string defaultWorksFor(const std::string& goos, const std::string& root, const std::string& systemDrive) {
  // With root "D:\velmora-client" and system drive "C:\" the works stay beside the data, in
  // "D:\velmora-client\works"; a root on C: goes on to the Pictures check.
  if (goos == "windows" && !root.empty() && !systemDrive.empty() && !isSameDrive(root, systemDrive)) {
    return joinName(root, "works");
  }
  std::string home = knownHome();
  if (!home.empty()) {
    fs::path pictures = fs::path(home) / "Pictures";
    std::error_code ec;
    // The error_code form does not throw on a failed lookup; such a folder simply counts as
    // absent.
    if (fs::is_directory(pictures, ec)) return (pictures / "Velmora作品").string();
  }
  return joinName(root, "works");
}

void ResetForTest() {
  std::lock_guard<std::mutex> lock(g_root_mu);
  g_root.reset();
}

std::string Root() {
  // Concurrent first callers wait here for the one choice.
  std::lock_guard<std::mutex> lock(g_root_mu);
  // An unset and an empty VELMORA_HOME are treated alike. Any other value is used as it stands,
  // without the trimming that XDG_DATA_HOME gets.
  if (!g_root) {
    const char* home = std::getenv("VELMORA_HOME");
    g_root = (home && *home) ? std::string(home) : defaultRoot();
    makePrivateRoot(*g_root);
  }
  return *g_root;
}

// This only names the file: Root() sees to the folder, and the database itself is not created
// here.
std::string DBPath() { return joinName(Root(), "db.sqlite"); }
std::string Settings() { return joinName(Root(), "settings.json"); }
std::string DefaultWorks() {
#ifdef _WIN32
  return defaultWorksFor("windows", Root(), systemDriveRoot());
#else
  return defaultWorksFor("linux", Root(), systemDriveRoot());
#endif
}

std::string Cache() { return sub("cache"); }
std::string Galleries() { return sub("galleries"); }
std::string Library() { return sub("library"); }
std::string ObsidianPlugins() { return sub("obsidian-plugins"); }
std::string Plugins() { return sub("plugins"); }
std::string Resources() { return sub("resources"); }
std::string Skills() { return sub("skills"); }
std::string Updates() { return sub("updates"); }

}  // namespace velmora::appdir
