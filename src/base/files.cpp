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

namespace {

Status writeAll(int fd, std::string_view data, const fs::path& name) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", name.string(), errno));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

// The previous file copied aside. A fresh file each time, so an older backup's looser mode
// never survives into the new one.
void writeBackup(const fs::path& path, unsigned mode) {
  auto prev = ReadFile(path);
  if (!prev) return;
  fs::path bak = path;
  bak += ".bak";
  ::unlink(bak.c_str());
  int bfd = ::open(bak.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (bfd < 0) return;
  bool ok = static_cast<bool>(writeAll(bfd, *prev, bak));
  if (::close(bfd) != 0) ok = false;
  if (!ok) ::unlink(bak.c_str());
}

}  // namespace

Status WriteFileAtomic(const fs::path& path, std::string_view data, const AtomicWriteOptions& opts) {
  if (path.empty()) return Fail("empty path");
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  fs::path tmp = path;
  tmp += ".tmp-" + RandomHex(4);
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, opts.mode);
  if (fd < 0) return Fail(ErrnoError("open", tmp.string(), errno));
  auto fail = [&](Error e) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  if (auto st = writeAll(fd, data, tmp); !st) return fail(st.error());
  if (::fsync(fd) != 0) return fail(ErrnoError("sync", tmp.string(), errno));
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail(ErrnoError("close", tmp.string(), errno));
  if (opts.backup && fs::exists(path, ec)) writeBackup(path, opts.mode);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(ErrnoError("rename", path.string(), errno));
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

bool IsAtomicTempName(std::string_view name) {
  constexpr std::string_view kMark = ".tmp-";
  constexpr size_t kHex = 8;
  if (name.size() < kMark.size() + kHex + 1) return false;
  std::string_view hex = name.substr(name.size() - kHex);
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  std::string_view rest = name.substr(0, name.size() - kHex);
  if (!rest.ends_with(kMark)) return false;
  std::string_view stem = rest.substr(0, rest.size() - kMark.size());
  if (!stem.empty() && stem.front() == '.') stem.remove_prefix(1);
  return !stem.empty() && stem != "." && !HasControlBytes(stem);
}

int RemoveStaleTemps(const fs::path& dir, std::chrono::seconds minAge, bool recursive) {
  const auto cutoff = std::chrono::system_clock::now() - minAge;
  int removed = 0;
  auto consider = [&](const fs::path& p) {
    if (!IsAtomicTempName(p.filename().string())) return;
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    auto mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (mtime > cutoff) return;  // possibly a write still in progress
    if (::unlink(p.c_str()) == 0) ++removed;
  };
  std::error_code ec;
  if (recursive) {
    for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      consider(it->path());
    }
  } else {
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) consider(it->path());
  }
  return removed;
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
  if (s.empty()) return fs::path(".");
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

namespace {

std::string parentOf(const std::string& p) {
  size_t slash = p.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return p.substr(0, slash);
}

// Walks the path one component at a time as the kernel does, following each link where it
// stands (so ".." after a link climbs from its target). A component that does not exist ends
// the look-ups: the rest is joined as written. False on a loop or an unreadable link; out then
// holds the path as far as it resolved with the rest joined as written. The walk starts at cur,
// a folder already resolved, with links of the kernel's allowance already used; complete says
// whether every component existed, lastLink whether the last component of rest is a link.
// A folder the walk may look up names below by its descriptor (fd open on it, prefix its path with a
// trailing "/"): a look-up from there passes fewer components than one from "/".
struct WalkBase {
  int fd = -1;
  std::string_view prefix;
};

bool walkLinks(std::string cur, const std::string& rest, int& links, std::string& out, bool* complete = nullptr,
               bool* lastLink = nullptr, WalkBase under = {}) {
  constexpr int kMaxLinks = 40;  // the kernel's own limit
  std::vector<std::string> todo;  // components still to walk, the next one last
  auto pushFront = [&todo](const std::string& path) {
    std::vector<std::string> parts = Split(path, "/");
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      if (!it->empty() && *it != ".") todo.push_back(*it);
    }
  };
  pushFront(rest);
  bool missing = false, ok = true, lastSeen = false;
  if (lastLink) *lastLink = false;
  while (!todo.empty()) {
    std::string c = std::move(todo.back());
    todo.pop_back();
    // Links push their targets above it: the last component of rest is the first to leave the
    // walk with nothing after it.
    bool last = !lastSeen && todo.empty();
    lastSeen = lastSeen || last;
    if (c == "..") {
      cur = parentOf(cur);
      continue;
    }
    std::string next = cur == "/" ? "/" + c : cur + "/" + c;
    if (!missing) {
      struct stat st;
      bool below = under.fd >= 0 && next.size() > under.prefix.size() && next.starts_with(under.prefix);
      if ((below ? ::fstatat(under.fd, next.c_str() + under.prefix.size(), &st, AT_SYMLINK_NOFOLLOW)
                 : ::lstat(next.c_str(), &st)) != 0) {
        missing = true;
      } else if (S_ISLNK(st.st_mode)) {
        if (last && lastLink) *lastLink = true;
        std::error_code rec;
        fs::path target = fs::read_symlink(next, rec);
        if (rec || target.empty() || ++links > kMaxLinks) {
          ok = false;
          missing = true;
        } else {
          if (target.is_absolute()) cur.assign(1, '/');
          pushFront(target.string());
          continue;
        }
      }
    }
    cur = std::move(next);
  }
  out = std::move(cur);
  if (complete) *complete = !missing;
  return ok;
}

bool resolveLinks(const fs::path& in, fs::path& out) {
  std::error_code ec;
  fs::path abs = fs::absolute(in, ec);
  if (ec) abs = in;
  int links = 0;
  std::string s;
  bool ok = walkLinks("/", abs.string(), links, s);
  out = std::move(s);
  return ok;
}

}  // namespace

fs::path Resolve(const fs::path& p) {
  fs::path out;
  resolveLinks(p, out);
  return out;
}

Result<fs::path> ResolveWithin(const fs::path& root, const fs::path& p) {
  fs::path rroot, rp;
  bool ok = resolveLinks(root, rroot);
  ok = resolveLinks(p.is_absolute() ? p : root / p, rp) && ok;
  if (!ok || !IsWithinOrEqual(rroot, rp)) return Fail(InvalidArgument("路径经符号链接指向允许的目录之外"));
  return rp;
}

ResolvedRoot::ResolvedRoot(const fs::path& root) : root_(root) {
  std::string given = root.string();
  // Only a root written in its clean absolute form can be walked past by its text: a ".." in it
  // climbs from where a link in front of it leads.
  while (given.size() > 1 && given.back() == '/') given.pop_back();
  if (!root.is_absolute() || Clean(root).string() != given) return;
  bool complete = false;
  std::string resolved;
  if (!walkLinks("/", given, links_, resolved, &complete) || !complete) return;
  prefix_ = given == "/" ? given : given + "/";
  resolved_ = std::move(resolved);
  resolvedPrefix_ = resolved_ == "/" ? resolved_ : resolved_ + "/";
  fd_ = ::open(resolved_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  walkable_ = true;
}

ResolvedRoot::~ResolvedRoot() {
  if (fd_ >= 0) ::close(fd_);
}

Result<fs::path> ResolvedRoot::Within(const fs::path& p, bool* isLink) const {
  fs::path joined = p.is_absolute() ? p : root_ / p;
  std::string abs = joined.string();
  if (!walkable_ || !abs.starts_with(prefix_) || abs.size() == prefix_.size()) {
    if (isLink) {
      struct stat st;
      *isLink = ::lstat(joined.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    }
    return ResolveWithin(root_, p);
  }
  int links = links_;
  std::string rp;
  bool ok = walkLinks(resolved_, abs.substr(prefix_.size()), links, rp, nullptr, isLink, WalkBase{fd_, resolvedPrefix_});
  // Both are clean as the walk writes them: containment is a prefix up to a "/".
  bool inside = rp == resolved_ || resolved_ == "/" ||
                (rp.size() > resolved_.size() && rp.starts_with(resolved_) && rp[resolved_.size()] == '/');
  if (!ok || !inside) return Fail(InvalidArgument("路径经符号链接指向允许的目录之外"));
  return fs::path(rp);
}

bool MkdirAll(const fs::path& dir, unsigned mode, std::vector<fs::path>* created) {
  if (dir.empty()) return false;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir && !MkdirAll(parent, mode, created)) return false;
  if (::mkdir(dir.c_str(), mode) == 0) {
    if (created) created->push_back(dir);
    return true;
  }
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
