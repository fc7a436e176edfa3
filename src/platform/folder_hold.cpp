/*
 * Ties a folder to a lock file and keeps that file's descriptor open for the life of the object.
 * Take calls open, then tryExclusive, then share, all on the one descriptor, so the last step
 * turns an exclusive lock into a shared one.
 */
#include "platform/folder_hold.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "base/ids.h"

namespace velmora::platform {

namespace fs = std::filesystem;

std::unique_ptr<FolderHold> FolderHold::open(const std::string& dir, const std::string& lockDir) {
  if (dir.empty() || lockDir.empty() || !base::MkdirAll(lockDir, 0700)) return nullptr;
  // A shared temp folder: the lock folder must be this user's own and closed to others.
  struct stat st {};
  if (::lstat(lockDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 077) != 0) {
    return nullptr;
  }
  // Hashing the resolved path gives different spellings of one folder the same lock file, with a
  // fixed name of 32 hex digits plus ".lock".
  const std::string name = base::Sha256Hex(base::Resolve(dir).string()).substr(0, 32) + ".lock";
  int fd = ::open((fs::path(lockDir) / name).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  std::unique_ptr<FolderHold> h(new FolderHold());
  h->fd_ = fd;
  return h;
}

// False means another holder exists or flock failed; either way the caller must not act as if
// alone.
bool FolderHold::tryExclusive() {
  int rc;
  do rc = ::flock(fd_, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  return rc == 0;
}

void FolderHold::share() {
  // Waits while another workbench clears the folder under its exclusive hold.
  int rc;
  do rc = ::flock(fd_, LOCK_SH);
  while (rc != 0 && errno == EINTR);
}

FolderHold::~FolderHold() {
  if (fd_ >= 0) ::close(fd_);
}

std::string DefaultLockDir() {
  const char* rt = std::getenv("XDG_RUNTIME_DIR");
  if (rt && rt[0] == '/') return (fs::path(rt) / "velmora-locks").string();
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return (tmp / ("velmora-locks-" + std::to_string(::getuid()))).string();
}

}  // namespace velmora::platform
