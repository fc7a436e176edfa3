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
  fs::path dir = path.parent_path();
  // Checked before any folder is made: a linked folder on the way never gets folders made in
  // the place it points to.
  bool link = false;
  VTRY(RecheckInside(root, path, &link));
  if (link) return base::Fail(base::Error("不允许写入符号链接：" + path.filename().string(),
                                         base::ErrorKind::kInvalidArgument));
  std::string tmpName(1, '.');
  tmpName.append(path.filename().string()).append(".tmp-").append(base::RandomHex(4));
  fs::path tmp = dir / tmpName;
  constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(tmp.c_str(), kCreate, 0644);
  // The folder is missing (or not a folder): made, and checked again once made. The usual case, a
  // note in a folder that exists, makes none and looks no further.
  if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
    if (!base::MkdirAll(dir)) return base::Fail(errnoErr("mkdir", dir, errno));
    VTRY(RecheckInside(root, path, &link));
    if (link) return base::Fail(base::Error("不允许写入符号链接：" + path.filename().string(),
                                           base::ErrorKind::kInvalidArgument));
    fd = ::open(tmp.c_str(), kCreate, 0644);
  }
  if (fd < 0) return base::Fail(errnoErr("open", tmp, errno));
  ::fchmod(fd, 0644);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return base::Fail(errnoErr("write", path, err));
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(errnoErr("write", path, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(errnoErr("rename", path, err));
  }
  // The rename itself made durable, so a crash never brings back the earlier file.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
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
