/*
 * Serves embedded files from a vector of views sorted by path. The constructor sorts it, and Read
 * and Below depend on that order for their binary searches; IsDir, ReadDir and Sub build on Below.
 * Folders are not stored: one exists because some path lies under it. Paths and bytes are not
 * copied, so they must outlive every EmbeddedFS and the views it returns.
 */
#include "base/embedfs.h"

#include <algorithm>

#include "base/ids.h"

namespace velmora::base {

namespace {
// Brings a folder name to the form of the stored paths: "./a/b/" becomes "a/b", while "." and "/"
// become empty, which means the root.
std::string_view normDir(std::string_view d) {
  while (d.starts_with("./")) d.remove_prefix(2);
  if (d == ".") return {};
  while (!d.empty() && d.back() == '/') d.remove_suffix(1);
  while (!d.empty() && d.front() == '/') d.remove_prefix(1);
  return d;
}
}  // namespace

bool EmbeddedFile::SameBytes(std::string_view bytes) const {
  // Settles most differences without hashing the bytes.
  if (bytes.size() != data.size()) return false;
  return sha256.empty() ? bytes == data : Sha256Hex(bytes) == sha256;
}

EmbeddedFS::EmbeddedFS(const EmbeddedFile* files, size_t n) : files_(files, files + n) {
  std::sort(files_.begin(), files_.end(), [](auto& a, auto& b) { return a.path < b.path; });
}

std::optional<std::string_view> EmbeddedFS::Read(std::string_view path) const {
  while (path.starts_with("/")) path.remove_prefix(1);
  auto it = std::lower_bound(files_.begin(), files_.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  if (it != files_.end() && it->path == path) return it->data;
  return std::nullopt;
}

std::vector<EmbeddedFile> EmbeddedFS::Below(std::string_view dir) const {
  dir = normDir(dir);
  if (dir.empty()) return files_;
  std::string prefix(dir);
  // The slash keeps "ab/x" out of the folder "a".
  prefix += '/';
  std::vector<EmbeddedFile> out;
  auto it = std::lower_bound(files_.begin(), files_.end(), std::string_view(prefix),
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  // Paths with the same prefix are adjacent in sorted order, so the first mismatch ends the
  // subtree.
  for (; it != files_.end() && it->path.starts_with(prefix); ++it) out.push_back(*it);
  return out;
}

bool EmbeddedFS::IsDir(std::string_view path) const {
  path = normDir(path);
  if (path.empty()) return true;
  return !Below(path).empty();
}

std::vector<std::string> EmbeddedFS::ReadDir(std::string_view dir) const {
  dir = normDir(dir);
  size_t skip = dir.empty() ? 0 : dir.size() + 1;
  std::vector<std::string> out;
  for (const auto& f : Below(dir)) {
    std::string_view rest = f.path.substr(skip);
    size_t slash = rest.find('/');
    std::string name = slash == std::string_view::npos ? std::string(rest) : std::string(rest.substr(0, slash + 1));
    // Files of one sub-folder are adjacent, so comparing with the last name is enough: "a/1",
    // "a/2", "b" give "a/", "b".
    if (out.empty() || out.back() != name) out.push_back(name);
  }
  return out;
}

EmbeddedFS EmbeddedFS::Sub(std::string_view dir) const {
  dir = normDir(dir);
  EmbeddedFS out;
  size_t skip = dir.empty() ? 0 : dir.size() + 1;
  // Cutting the same prefix from all paths keeps their order, so no new sort is needed.
  for (const auto& f : Below(dir)) out.files_.push_back({f.path.substr(skip), f.data, f.sha256});
  return out;
}

size_t EmbeddedFS::TotalBytes() const {
  size_t n = 0;
  for (const auto& f : files_) n += f.data.size();
  return n;
}

}  // namespace velmora::base
