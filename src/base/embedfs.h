// A read-only tree of files linked into the executable (see cmake/embed.cmake). Paths are
// relative, "/"-separated and sorted; lookups are exact and case-sensitive.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::base {

struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
  // SHA-256 of data in lower-case hex, computed by the build, so that a comparison with a file
  // on disk need not read the embedded bytes; empty when not known.
  std::string_view sha256 = {};

  // Whether bytes (a copy on disk) equal data; by the digest when it is known.
  bool SameBytes(std::string_view bytes) const;
};

class EmbeddedFS {
 public:
  EmbeddedFS() = default;
  EmbeddedFS(const EmbeddedFile* files, size_t n);

  // The file at path, or nullopt (directories are not files).
  std::optional<std::string_view> Read(std::string_view path) const;
  bool IsDir(std::string_view path) const;
  // All files, in path order.
  const std::vector<EmbeddedFile>& Files() const { return files_; }
  // Files below dir (recursively), in path order; dir "" or "." lists everything.
  std::vector<EmbeddedFile> Below(std::string_view dir) const;
  // Direct entries of dir: names of files and sub-folders (folders end with "/").
  std::vector<std::string> ReadDir(std::string_view dir) const;
  // A view of the subtree under dir, with paths relative to it.
  EmbeddedFS Sub(std::string_view dir) const;
  size_t TotalBytes() const;

 private:
  std::vector<EmbeddedFile> files_;
};

}  // namespace velmora::base
