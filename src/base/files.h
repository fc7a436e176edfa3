// File helpers. Every join of a name that came from outside goes through SafeJoin.
#pragma once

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
// resolve with Resolve() before comparing roots when that matters.)
Result<fs::path> SafeJoin(const fs::path& root, std::string_view rel);
// True when the name is usable as one file name component: not empty, not "." or "..",
// no "/" or "\\", no NUL or control bytes.
bool ValidFileName(std::string_view name);
bool HasControlBytes(std::string_view s);

// Writes the file through a temporary sibling with a unique name, flushes it to disk, copies the
// previous file to "<path>.bak" and renames the new file into place. On failure the previous
// file is untouched and the temporary is removed.
Status WriteFileAtomic(const fs::path& path, std::string_view data);
Result<std::string> ReadFile(const fs::path& path);
// Reads at most limit bytes; a larger file is an error rather than a silent cut.
Result<std::string> ReadFileLimited(const fs::path& path, size_t limit);
Status WriteFile(const fs::path& path, std::string_view data);
// mkdir -p with mode 0755 (less the umask) for every folder it creates. True when dir is a
// folder afterwards; on false errno is left as the failing call set it.
bool MkdirAll(const fs::path& dir);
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
// Cleaned absolute path with symlinks resolved where the path exists (the missing tail kept).
fs::path Resolve(const fs::path& p);
// Go's filepath.Clean.
fs::path Clean(const fs::path& p);
std::string HomeDir();

}  // namespace velmora::base
