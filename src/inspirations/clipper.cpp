/*
 * Puts a tree of embedded files into a folder on disk and adds a JSON file of pairing values.
 * EnsureClipperExtension gathers the values from callbacks, EnsureClipper copies the tree, and
 * WriteClipperDefaults runs last. Both writers first compare with what is on disk and hand changed
 * content to writeAtomic. When that chain fails, a search for an existing copy gives the answer
 * instead. Nothing is remembered between calls: the folder itself is the record of what is done.
 */
#include "inspirations/clipper.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/timeutil.h"

namespace velmora::inspirations {

namespace fs = std::filesystem;

// The pointer argument is not read; its type selects this overload.
const base::FieldTable<ClipperDefaults>& JsonTable(const ClipperDefaults*) {
  static const base::FieldTable<ClipperDefaults> t("inspirations.ClipperDefaults", {
      base::Field("clientUrl", &ClipperDefaults::clientUrl),
      base::Field("clipToken", &ClipperDefaults::clipToken),
      base::Field("siteBase", &ClipperDefaults::siteBase).OmitEmpty(),
      base::Field("pairedAt", &ClipperDefaults::pairedAt).OmitEmpty(),
  });
  return t;
}

namespace {

base::Error sysError(const std::string& what, const std::string& path, int err) {
  return base::Error(what + " " + path + ": " + std::strerror(err));
}

// write may accept part of the data, so off moves on by what was taken and the loop sends the
// rest; a call interrupted by a signal is repeated from the same offset. path appears in the error
// text and nowhere else.
base::Status writeWhole(int fd, std::string_view data, const std::string& path) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(sysError("write", path, errno));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

// Writes the file in place with mode (the mode is also set on an existing file).
base::Status writeInPlace(const std::string& path, std::string_view data, mode_t mode) {
  // The mode given to open applies to a new file and passes through the umask, hence the fchmod
  // that follows.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::Fail(sysError("open", path, errno));
  (void)::fchmod(fd, mode);
  auto st = writeWhole(fd, data, path);
  // A late write error can surface at close. It is reported when the writes succeeded; otherwise
  // the earlier error is kept.
  if (::close(fd) != 0 && st) return base::Fail(sysError("close", path, errno));
  return st;
}

bool mkdirs(const fs::path& dir) {
  if (!base::MkdirAll(dir)) return false;
  std::error_code ec;
  // Sets 0755 whether or not the folder existed before. A failure lands in ec and is ignored,
  // since the folder is there either way.
  fs::permissions(dir, fs::perms(0755), fs::perm_options::replace, ec);
  return true;
}

base::Status ensureDir(const fs::path& dir) {
  if (!mkdirs(dir)) return base::Fail(sysError("mkdir", dir.string(), errno));
  return {};
}

// Strips white space first, then every trailing slash, so " host/a// " becomes "host/a"; text made
// of slashes alone becomes empty and takes the caller's default.
std::string trimURL(std::string_view s) {
  std::string out(base::TrimSpace(s));
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::string absPath(const fs::path& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  if (ec) return base::Clean(p).string();
  return base::Clean(a).string();
}

}  // namespace

base::Status writeAtomic(const std::string& path, std::string_view data, mode_t mode) {
  // A unique temporary: two installs may write the same file at the same moment.
  std::string tmpl = path + ".tmp-XXXXXX";
  // mkostemp replaces the X's inside tmpl, so from here on tmpl is the real name that the write,
  // unlink and rename use. The file sits beside its target because a rename cannot cross file
  // systems.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return base::Fail(sysError("create temporary for", path, errno));
  (void)::fchmod(fd, mode);
  auto st = writeWhole(fd, data, tmpl);
  if (::close(fd) != 0 && st) st = base::Fail(sysError("close", tmpl, errno));
  if (!st) {
    ::unlink(tmpl.c_str());
    return st;
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    ::unlink(tmpl.c_str());
    return writeInPlace(path, data, mode);
  }
  return {};
}

base::Status WriteClipperDefaults(const std::string& dir, ClipperDefaults d, const std::string& defaultSiteBase) {
  std::string root(base::TrimSpace(dir));
  if (root.empty()) return base::Fail("empty clipper directory");
  if (auto st = ensureDir(root); !st) return st;
  // Values are normalised before the comparison below, because the stored file holds normalised
  // ones; an address that differs by a trailing slash then causes no rewrite.
  d.clientUrl = trimURL(d.clientUrl);
  if (d.clientUrl.empty()) d.clientUrl = kDefaultClipClientURL;
  d.clipToken = std::string(base::TrimSpace(d.clipToken));
  d.siteBase = trimURL(d.siteBase);
  if (d.siteBase.empty()) d.siteBase = trimURL(defaultSiteBase);

  fs::path file = fs::path(root) / "defaults.json";
  // A file that is missing, unreadable, not a JSON object or undecodable falls through to a fresh
  // write. The caller's pairedAt takes no part in the comparison.
  if (auto have = base::ReadFile(file)) {
    if (auto j = base::ParseJSON(*have); j && j->is_object()) {
      ClipperDefaults old;
      if (base::DecodeJSON(*j, old) && old.clientUrl == d.clientUrl && old.clipToken == d.clipToken &&
          old.siteBase == d.siteBase && !old.pairedAt.empty()) {
        return {};
      }
    }
  }
  if (d.pairedAt.empty()) d.pairedAt = base::FormatRFC3339(std::chrono::system_clock::now());
  std::string text = base::MarshalIndent(base::EncodeJSON(d)) + "\n";
  // Mode 0600, owner access alone, because the file holds the pairing token.
  return writeAtomic(file.string(), text, 0600);
}

base::Status EnsureClipper(const std::string& dir, const base::EmbeddedFS& tree, const ClipperDefaults& d,
                           const std::string& defaultSiteBase) {
  std::string root(base::TrimSpace(dir));
  if (root.empty()) return base::Fail("empty clipper destination directory");
  if (auto st = ensureDir(root); !st) return st;
  for (const auto& f : tree.Files()) {
    std::string_view rel = base::TrimPrefix(f.path, "/");
    if (rel.empty()) continue;
    fs::path relPath(rel);
    // This name belongs to WriteClipperDefaults; a copy from the tree would overwrite the pairing
    // values and their pairedAt.
    if (base::EqualFold(relPath.filename().string(), "defaults.json")) continue;
    // The tree is our own, but a join of a path never leaves the folder.
    auto target = base::SafeJoin(root, rel);
    if (!target) return base::Fail(target.error());
    if (auto st = ensureDir(target->parent_path()); !st) return st;
    if (auto have = base::ReadFile(*target); have && f.SameBytes(*have)) continue;
    if (auto st = writeAtomic(target->string(), f.data, 0644); !st) return st;
  }
  // Last, so an error while copying the tree returns before defaults.json is touched.
  return WriteClipperDefaults(root, d, defaultSiteBase);
}

std::vector<std::string> clipperCandidates(const std::string& exePath, const std::string& dataRoot) {
  std::vector<std::string> out;
  // Compares cleaned absolute strings and keeps the first. With the executable in /opt/v and the
  // data root also /opt/v, both give the same folder and the list has one entry.
  auto add = [&](const fs::path& p) {
    std::string a = absPath(p);
    for (const auto& have : out) {
      if (have == a) return;
    }
    out.push_back(a);
  };
  if (std::string exe(base::TrimSpace(exePath)); !exe.empty()) {
    std::error_code ec;
    // canonical resolves symlinks but fails when the path does not exist; the path as given is
    // then used.
    fs::path real = fs::canonical(exe, ec);
    fs::path e = (!ec && !real.empty()) ? real : fs::path(exe);
    add(e.parent_path() / "extensions" / kClipperFolder);
  }
  if (std::string r(base::TrimSpace(dataRoot)); !r.empty()) add(fs::path(r) / "extensions" / kClipperFolder);
  return out;
}

std::pair<std::string, bool> resolveClipperExtensionDirFrom(const std::string& exePath, const std::string& dataRoot) {
  auto candidates = clipperCandidates(exePath, dataRoot);
  for (const auto& c : candidates) {
    std::error_code ec;
    // With an error code passed in, a missing or unreadable path counts as no match instead of
    // throwing.
    if (fs::is_regular_file(fs::path(c) / "manifest.json", ec)) return {c, true};
  }
  if (candidates.empty()) return {(fs::path("extensions") / kClipperFolder).string(), false};
  return {candidates.front(), false};
}

std::pair<std::string, bool> EnsureClipperExtension(const ClipperEnv& env) {
  std::string dir = absPath(fs::path(env.dataRoot) / "extensions" / kClipperFolder);
  ClipperDefaults d;
  // An unset callback counts as an empty value; an empty clientUrl or siteBase is replaced by its
  // default in WriteClipperDefaults.
  d.clientUrl = env.clientUrl ? env.clientUrl() : "";
  d.clipToken = env.clipToken ? env.clipToken() : "";
  d.siteBase = env.siteBase ? env.siteBase() : "";
  auto st = EnsureClipper(dir, env.tree, d, env.defaultSiteBase);
  if (st) return {dir, true};
  base::Logf("释放浏览器扩展失败：{}", st.error().message());
  // This can still answer true: a copy left by an earlier install is usable if its manifest.json
  // is present.
  return resolveClipperExtensionDirFrom(env.exePath, env.dataRoot);
}

}  // namespace velmora::inspirations
