// File helpers. Every join of a name that came from outside goes through SafeJoin.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmora::base {

namespace fs = std::filesystem;

// Joins rel under root. Refuses absolute parts, ".." that climbs out, NUL and control bytes,
// and empty names; the result is lexically inside root. (Symlinks are the caller's concern:
// check the result with ResolveWithin before reading or writing through it.)
Result<fs::path> SafeJoin(const fs::path& root, std::string_view rel);
// The guard against symbolic links out of a root: p (absolute, or relative to root) resolved
// through every link it passes, its last component included even when that link dangles (a
// write would land where it points), and the missing rest kept as written. Refused (invalid
// argument, "路径经符号链接指向允许的目录之外") when the result is not root (resolved the same
// way) or below it, and on a link loop. Gives the resolved path.
Result<fs::path> ResolveWithin(const fs::path& root, const fs::path& p);
// ResolveWithin for many paths below one root, the root resolved once: a path written below it
// walks only its own components from there (a rewrite of many notes checks each before writing
// it). The same answers as ResolveWithin while the root's own folders stay as they were; a root
// that is not absolute and clean, or does not exist, and paths not written below it, take
// ResolveWithin itself.
class ResolvedRoot {
 public:
  explicit ResolvedRoot(const fs::path& root);
  ~ResolvedRoot();
  ResolvedRoot(const ResolvedRoot&) = delete;
  ResolvedRoot& operator=(const ResolvedRoot&) = delete;
  const fs::path& Root() const { return root_; }
  // isLink, when given, tells whether p itself is a symbolic link (as lstat would).
  Result<fs::path> Within(const fs::path& p, bool* isLink = nullptr) const;

 private:
  fs::path root_;
  std::string prefix_, resolved_;  // root as written with a trailing "/", and resolved
  std::string resolvedPrefix_;     // resolved with a trailing "/"
  int links_ = 0;                  // links the root's own walk passed
  int fd_ = -1;                    // the resolved root, for look-ups below it
  bool walkable_ = false;
};
// True when the name is usable as one file name component: not empty, not "." or "..",
// no "/" or "\\", no NUL or control bytes.
bool ValidFileName(std::string_view name);
bool HasControlBytes(std::string_view s);

struct AtomicWriteOptions {
  // Copy the previous file to "<path>.bak" first. Only for the files whose loss the reader
  // recovers from (the settings and the personal profile); every other write leaves nothing.
  bool backup = false;
  unsigned mode = 0666;  // of the new file and its backup, less the umask
};
// Writes the file through a temporary sibling ("<name>.tmp-" + 8 hex digits), flushes it to
// disk and renames it into place. On any failure the previous file is untouched and the
// temporary is removed.
Status WriteFileAtomic(const fs::path& path, std::string_view data, const AtomicWriteOptions& opts = {});
// Removes the temporaries that an atomic write (WriteFileAtomic, the vault writes) left behind
// when the process was killed: regular files named "<name>.tmp-XXXXXXXX" or ".<name>.tmp-XXXXXXXX"
// (8 lower-case hex digits) last modified more than minAge ago, directly in dir or, with
// recursive, below it (links not followed, hidden folders included). Returns how many went.
int RemoveStaleTemps(const fs::path& dir, std::chrono::seconds minAge, bool recursive);
bool IsAtomicTempName(std::string_view name);
Result<std::string> ReadFile(const fs::path& path);
// Reads at most limit bytes; a larger file is an error rather than a silent cut.
Result<std::string> ReadFileLimited(const fs::path& path, size_t limit);
Status WriteFile(const fs::path& path, std::string_view data);
// mkdir -p with mode (less the umask) for every folder it creates. True when dir is a folder
// afterwards; on false errno is left as the failing call set it. created (when given) gets each
// folder made, outermost first, also when a later one fails.
bool MkdirAll(const fs::path& dir, unsigned mode = 0755, std::vector<fs::path>* created = nullptr);
// Adds the files under dir (all levels; unreadable parts skipped) and their sizes to the counts.
void AddFolderUsage(const fs::path& dir, int64_t& files, int64_t& bytes);

// Path containment, lexical on the cleaned forms ("/a/bc" is not inside "/a/b"; ".." is
// cleaned away first). Symlinks are not followed: pass Resolve()d paths when they matter.
// Strictly below root: root itself is not inside it. The rule for "may this file be served or
// read from that folder".
bool IsStrictlyWithin(const fs::path& root, const fs::path& p);
// Below root or root itself: for "does this folder lie in that one" (a destination folder, a
// move of one folder into another).
bool IsWithinOrEqual(const fs::path& root, const fs::path& p);

// The folders outside files may be read from: each entry trimmed, empty ones dropped, the rest
// made absolute and resolved (symlinks followed), order kept.
std::vector<std::string> AllowedRoots(const std::vector<std::string>& raw);
// Whether p, resolved, lies strictly below one of roots (as AllowedRoots returns them).
bool InAllowedRoots(const std::vector<std::string>& roots, const fs::path& p);
// Cleaned absolute path with every symbolic link resolved, a dangling last one included; the
// missing tail is kept as written (cleaned). On a link loop the path as far as it resolved.
fs::path Resolve(const fs::path& p);
// Go's filepath.Clean.
fs::path Clean(const fs::path& p);
std::string HomeDir();

}  // namespace velmora::base
