#include "vault/write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/ids.h"
#include "vault/paths.h"

namespace velmora::vault {

namespace fs = std::filesystem;

namespace {
// Names only the file, as the vault's messages do; kind and users' words come with ErrnoError.
base::Error errnoErr(std::string_view op, const fs::path& p, int err) {
  return base::ErrnoError(op, p.filename().string(), err);
}
}  // namespace

bool IsSymlink(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

base::Status WriteVaultFile(const fs::path& root, const fs::path& path, std::string_view data) {
  return WriteVaultFile(base::ResolvedRoot(root), path, data);
}

base::Status WriteVaultFile(const base::ResolvedRoot& root, const fs::path& path, std::string_view data) {
  VaultWriteBatch batch(root);
  return batch.Write(path, data);
}

namespace {
base::Error linkRefused(const fs::path& path) {
  return base::Error("不允许写入符号链接：" + path.filename().string(), base::ErrorKind::kInvalidArgument);
}
}  // namespace

VaultWriteBatch::VaultWriteBatch(const base::ResolvedRoot& root) : root_(root), tag_(base::RandomHex(4)) {}

VaultWriteBatch::~VaultWriteBatch() { Finish(); }

void VaultWriteBatch::Finish() {
  for (auto& [dir, f] : folders_) {
    // The renames themselves made durable, so a crash never brings back the earlier files.
    if (f.written) ::fsync(f.fd);
    ::close(f.fd);
  }
  folders_.clear();
}

base::Result<VaultWriteBatch::Folder*> VaultWriteBatch::folderOf(const fs::path& path) {
  fs::path dir = path.parent_path();
  if (auto it = folders_.find(dir.string()); it != folders_.end()) return &it->second;
  // A rename can touch notes in thousands of folders; the descriptors held stay few.
  constexpr size_t kMaxOpenFolders = 64;
  if (folders_.size() >= kMaxOpenFolders) Finish();
  // Checked before any folder is made: a linked folder on the way never gets folders made in
  // the place it points to.
  bool link = false;
  fs::path resolved = VTRY(root_.Within(path, &link));
  if (link) return base::Fail(linkRefused(path));
  // Read access for the flush; a folder that can be written but not read is written all the same.
  auto openDir = [](const fs::path& d) {
    int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd >= 0 || errno != EACCES ? fd : ::open(d.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  };
  int fd = openDir(resolved.parent_path());
  // The folder is missing (or not a folder): made, and checked again once made. The usual case, a
  // note in a folder that exists, makes none and looks no further.
  if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
    if (!base::MkdirAll(dir)) return base::Fail(errnoErr("mkdir", dir, errno));
    resolved = VTRY(root_.Within(path, &link));
    if (link) return base::Fail(linkRefused(path));
    fd = openDir(resolved.parent_path());
  }
  if (fd < 0) return base::Fail(errnoErr("open", dir, errno));
  return &folders_.emplace(dir.string(), Folder{fd, false}).first->second;
}

base::Status VaultWriteBatch::Write(const fs::path& path, std::string_view data) {
  Folder* folder = VTRY(folderOf(path));
  const int dfd = folder->fd;
  std::string name = path.filename().string();
  struct stat st;
  if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return base::Fail(linkRefused(path));
  // One random part for the batch is enough: the name before it differs for every file of a
  // folder, and O_EXCL never opens a file someone else made.
  std::string tmp(1, '.');
  tmp.append(name).append(".tmp-").append(tag_);
  constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(dfd, tmp.c_str(), kCreate, 0644);
  if (fd < 0) return base::Fail(errnoErr("open", tmp, errno));
  ::fchmod(fd, 0644);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlinkat(dfd, tmp.c_str(), 0);
      return base::Fail(errnoErr("write", path, err));
    }
    off += static_cast<size_t>(n);
  }
  int err = ::fsync(fd) != 0 ? errno : 0;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlinkat(dfd, tmp.c_str(), 0);
    return base::Fail(errnoErr("write", path, err));
  }
  if (::renameat(dfd, tmp.c_str(), dfd, name.c_str()) != 0) {
    err = errno;
    ::unlinkat(dfd, tmp.c_str(), 0);
    return base::Fail(errnoErr("rename", path, err));
  }
  folder->written = true;
  return {};
}

base::Result<std::string> ReadVaultHead(const fs::path& path, size_t n) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Fail(errnoErr("open", path, errno));
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, out.data() + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      int err = errno;
      ::close(fd);
      return base::Fail(errnoErr("read", path, err));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

base::Result<std::string> ReadVaultFile(const fs::path& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Fail(errnoErr("open", path, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Fail(base::Error("not a regular file", base::ErrorKind::kNotFound));
  }
  if (static_cast<uint64_t>(st.st_size) > limit) {
    ::close(fd);
    return base::Fail(base::Error("too large", base::ErrorKind::kInvalidArgument));
  }
  // Read straight into the answer, sized as the file stands (one byte more, so that the second
  // read finds the end); a file that grows meanwhile makes room for itself up to the limit.
  std::string out(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t got = 0;
  for (;;) {
    if (got == out.size()) out.resize(std::min(limit + 1, out.size() * 2 + 4096));
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return base::Fail(errnoErr("read", path, err));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
    if (got > limit) {
      ::close(fd);
      return base::Fail(base::Error("too large", base::ErrorKind::kInvalidArgument));
    }
  }
  ::close(fd);
  out.resize(got);
  return out;
}

}  // namespace velmora::vault
