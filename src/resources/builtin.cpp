// The built-in pack carried inside the executable, and its extraction into the data root.
//
// The embedded tree holds the reference files at its top (they land in <dir>/references/) and
// the pack's own preview images under images/ (they land in <dir>/images/, the image root).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/embedfs.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/strings.h"
#include "resources/resources.h"

namespace velmora::embedded {
const base::EmbeddedFS& builtin_references();
}

namespace velmora::resources {

namespace fs = std::filesystem;
using base::Result;
using base::Status;

namespace {

bool pathExists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

Status writeAll(const fs::path& p, std::string_view data) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(base::ErrnoError("open", p.string(), errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return base::Fail(base::ErrnoError("write", p.string(), err));
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return base::Fail(base::ErrnoError("close", p.string(), errno));
  return base::Ok();
}

Status mkdirs(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return base::Fail(base::Errorf("mkdir {}: {}", p.string(), ec.message()));
  return base::Ok();
}

// Writes through a ".tmp" sibling and a rename; when the rename fails the bytes go straight
// to the target.
Status writeBuiltinFile(const fs::path& target, std::string_view data) {
  VTRY(mkdirs(target.parent_path()));
  fs::path tmp = target;
  tmp += ".tmp";
  VTRY(writeAll(tmp, data));
  std::error_code ec;
  fs::rename(tmp, target, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return writeAll(target, data);
  }
  return base::Ok();
}

}  // namespace

namespace detail {

Result<BuiltinMeta> readVersionFile(const std::string& path) {
  auto data = VTRY(base::ReadFile(path));
  Json j = VTRY(base::ParseJSON(data));
  return BuiltinMeta::FromJson(j);
}

std::string contentSha256(const base::EmbeddedFS& tree) {
  // One line per file, in path order: its path and the hash of its bytes.
  std::string list;
  for (const auto& f : tree.Files()) {
    list.append(f.path);
    list.push_back('\0');
    // The build's digest of each file spares a read of every embedded byte at each start.
    if (f.sha256.empty()) list.append(base::Sha256Hex(f.data));
    else list.append(f.sha256);
    list.push_back('\n');
  }
  return base::Sha256Hex(list);
}

bool isLegacyDateManifest(const std::string& path) {
  auto v = readVersionFile(path);
  if (!v) return false;
  std::string_view s = base::TrimSpace(v->Version);
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  if (s.empty()) return false;
  std::string_view head = s.substr(0, s.find('.'));
  if (head.empty()) return false;
  int64_t year = 0;
  size_t i = 0;
  if (head[0] == '+' || head[0] == '-') {
    if (head.size() == 1) return false;
    i = 1;
  }
  for (; i < head.size(); ++i) {
    if (head[i] < '0' || head[i] > '9') return false;
    year = year * 10 + (head[i] - '0');
    if (year > 100000) return false;
  }
  if (head[0] == '-') year = -year;
  return year >= 2020 && year <= 2099;
}

int compareBuiltinSemver(std::string_view a, std::string_view b) {
  auto parts = [](std::string_view s) {
    s = base::TrimSpace(s);
    if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
    s = s.substr(0, s.find_first_of("-+"));
    std::vector<int64_t> out;
    for (const auto& p : base::Split(s, ".")) {
      int64_t n = 0;
      bool ok = !p.empty();
      size_t i = (ok && (p[0] == '+' || p[0] == '-')) ? 1 : 0;
      if (i == p.size()) ok = false;
      for (; ok && i < p.size(); ++i) {
        if (p[i] < '0' || p[i] > '9' || n > (INT64_MAX - 9) / 10) ok = false;
        else n = n * 10 + (p[i] - '0');
      }
      if (ok && p[0] == '-') n = -n;
      out.push_back(ok ? n : 0);
    }
    return out;
  };
  auto pa = parts(a), pb = parts(b);
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    int64_t x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x < y) return -1;
    if (x > y) return 1;
  }
  return 0;
}

}  // namespace detail

std::string BuiltinVersion() {
  auto data = embedded::builtin_references().Read("version.json");
  if (!data) return "0.0.0";
  auto j = base::ParseJSON(*data);
  if (!j || !j->is_object()) return "0.0.0";
  auto meta = BuiltinMeta::FromJson(*j);
  if (!meta) return "0.0.0";
  std::string t(base::TrimSpace(meta->Version));
  return t.empty() ? "0.0.0" : t;
}

std::string BuiltinContentSha256() {
  static const std::string sum = detail::contentSha256(embedded::builtin_references());
  return sum;
}

bool HasBuiltinMarker(const std::string& dir) {
  if (base::TrimSpace(dir).empty()) return false;
  if (pathExists(fs::path(dir) / "manifest.json")) return false;
  return pathExists(fs::path(dir) / "builtin_version.json");
}

Status EnsureBuiltin(const std::string& dir) {
  return detail::ensureBuiltin(dir, embedded::builtin_references(), BuiltinVersion());
}

namespace detail {

Status ensureBuiltin(const std::string& dirIn, const base::EmbeddedFS& tree, const std::string& E) {
  std::string dir(base::TrimSpace(dirIn));
  if (dir.empty()) return base::Fail("empty resource pack directory");
  const fs::path D(dir);
  const std::string manifest = (D / "manifest.json").string();
  const bool hasStyles = pathExists(D / "references" / "styles.json");
  const bool legacy = isLegacyDateManifest(manifest);
  if (pathExists(manifest) && hasStyles && !legacy) return base::Ok();

  // The tree's digest (from the build's digests of its files, else a read of every byte): only
  // made when a marker of the same version asks for it or a marker is written, and for the real
  // tree once per process.
  auto sum = [&tree] {
    return &tree == &embedded::builtin_references() ? BuiltinContentSha256() : contentSha256(tree);
  };
  if (hasStyles) {
    auto marker = base::ReadFile(D / "builtin_version.json");
    if (!marker) {
      if (!legacy) return base::Ok();
    } else if (auto j = base::ParseJSON(*marker)) {
      // A newer copy is left alone, and one of the same version when it was written from these
      // very files (a marker without a hash predates that check, so its files may differ).
      if (auto meta = BuiltinMeta::FromJson(*j)) {
        int cmp = compareBuiltinSemver(meta->Version, E);
        if (cmp > 0 || (cmp == 0 && meta->ContentSha256 == sum())) return base::Ok();
      }
    }
  }

  // Only the built-in files are written: anything else in the folder (the user's images, a
  // similarity list, files an older copy had) stays.
  VTRY(mkdirs(D));
  for (const auto& f : tree.Files()) {
    std::string_view rel = f.path;
    if (rel.empty()) continue;
    // Every name in the embedded tree is our own, but keep the join honest anyway.
    std::string target = rel.rfind("images/", 0) == 0 ? std::string(rel) : "references/" + std::string(rel);
    auto path = base::SafeJoin(D, target);
    if (!path) return base::Fail(path.error());
    VTRY(writeBuiltinFile(*path, f.data));
  }
  if (legacy) {
    std::error_code ec;
    fs::remove(manifest, ec);
  }
  BuiltinMeta meta{E, sum()};
  return writeAll(D / "builtin_version.json", base::MarshalIndent(meta.ToJson()) + "\n");
}

}  // namespace detail

}  // namespace velmora::resources
