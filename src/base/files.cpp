#include "base/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/ids.h"
#include "base/strings.h"
#include "base/strings.h"

namespace velmora::base {

bool HasControlBytes(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

bool ValidFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (HasControlBytes(name)) return false;
  return name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos;
}

Result<fs::path> SafeJoin(const fs::path& root, std::string_view rel) {
  if (HasControlBytes(rel)) return Fail(InvalidArgument("非法路径"));
  std::string r(rel);
  for (char& c : r) if (c == '\\') c = '/';
  if (r.empty()) return Fail(InvalidArgument("非法路径"));
  if (r.front() == '/') return Fail(InvalidArgument("非法路径"));
  // A Windows drive or UNC form is never a relative name either.
  if (r.size() >= 2 && r[1] == ':') return Fail(InvalidArgument("非法路径"));
  fs::path out = root;
  for (const auto& part : Split(r, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return Fail(InvalidArgument("非法路径"));
    out /= part;
  }
  return out;
}

Status WriteFileAtomic(const fs::path& path, std::string_view data) {
  if (path.empty()) return Fail("empty path");
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  fs::path tmp = path;
  tmp += ".tmp-" + RandomHex(4);
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(ErrnoError("open", tmp.string(), errno));
  auto cleanup = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(ErrnoError(op, tmp.string(), err));
  };
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return cleanup("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return cleanup("sync", errno);
  ::close(fd);
  if (fs::exists(path, ec)) {
    if (auto prev = ReadFile(path)) {
      fs::path bak = path;
      bak += ".bak";
      int bfd = ::open(bak.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (bfd >= 0) {
        const std::string& p = *prev;
        size_t o = 0;
        while (o < p.size()) {
          ssize_t n = ::write(bfd, p.data() + o, p.size() - o);
          if (n <= 0) break;
          o += static_cast<size_t>(n);
        }
        ::close(bfd);
      }
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(ErrnoError("rename", path.string(), err));
  }
  // Make the rename itself durable.
  if (path.has_parent_path()) {
    int dfd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  return {};
}

Result<std::string> ReadFileLimited(const fs::path& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", path.string(), errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(ErrnoError("read", path.string(), err));
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > limit) {
      ::close(fd);
      return Fail(Error(fmt::format("read {}: file too large", path.string()), ErrorKind::kInvalidArgument));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::string> ReadFile(const fs::path& path) { return ReadFileLimited(path, SIZE_MAX); }

Status WriteFile(const fs::path& path, std::string_view data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return Fail(ErrnoError("open", path.string(), errno));
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!f) return Fail(ErrnoError("write", path.string(), errno));
  return {};
}

fs::path Clean(const fs::path& p) {
  if (p.empty()) return ".";
  fs::path n = p.lexically_normal();
  std::string s = n.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s.empty()) s = ".";
  return s;
}

bool IsStrictlyWithin(const fs::path& root, const fs::path& p) {
  std::string r = Clean(root).string();
  std::string q = Clean(p).string();
  if (q == r) return false;
  if (r == "/") return q.starts_with("/");
  return q.size() > r.size() && q.starts_with(r) && q[r.size()] == '/';
}

bool IsWithinOrEqual(const fs::path& root, const fs::path& p) {
  return Clean(root) == Clean(p) || IsStrictlyWithin(root, p);
}

std::vector<std::string> AllowedRoots(const std::vector<std::string>& raw) {
  std::vector<std::string> roots;
  for (const auto& r : raw) {
    std::string_view t = TrimSpace(r);
    if (!t.empty()) roots.push_back(Resolve(fs::path(t)).string());
  }
  return roots;
}

bool InAllowedRoots(const std::vector<std::string>& roots, const fs::path& p) {
  fs::path q = Resolve(p);
  for (const auto& r : roots) {
    if (!r.empty() && IsStrictlyWithin(r, q)) return true;
  }
  return false;
}

fs::path Resolve(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  fs::path r = fs::weakly_canonical(abs, ec);
  if (ec) return Clean(abs);
  return Clean(r);
}

bool MkdirAll(const fs::path& dir) {
  if (dir.empty()) return false;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir && !MkdirAll(parent)) return false;
  if (::mkdir(dir.c_str(), 0755) == 0) return true;
  return errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string HomeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (struct passwd* pw = getpwuid(getuid())) return pw->pw_dir;
  return "/";
}

void AddFolderUsage(const fs::path& dir, int64_t& files, int64_t& bytes) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return;
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    if (it->is_directory(e2)) continue;
    auto size = it->file_size(e2);
    if (e2) continue;
    files++;
    bytes += static_cast<int64_t>(size);
  }
}

}  // namespace velmora::base
