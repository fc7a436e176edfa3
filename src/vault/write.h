// Writing vault files: every note, board or rewritten note goes through a temporary sibling and
// a rename, so a failure never leaves it empty or half written, and a symbolic link in the
// vault is never written through.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "base/files.h"

namespace velmora::vault {

// Writes path, which lies in root: refused when the path, followed through its links (dangling
// ones included), leaves root, checked before and after its parent folders are created (mode
// 0755), and when the target itself is a symbolic link. Writes a temporary sibling
// (".<name>.tmp-XXXXXXXX", O_NOFOLLOW|O_EXCL, mode 0644), flushes it and renames it over path: a
// failure at any point leaves the earlier file whole and no temporary behind.
base::Status WriteVaultFile(const std::filesystem::path& root, const std::filesystem::path& path,
                            std::string_view data);
// The same with the root resolved once, for writes of many files in one vault.
base::Status WriteVaultFile(const base::ResolvedRoot& root, const std::filesystem::path& path, std::string_view data);
// Reads a regular file that is not a symbolic link, at most limit bytes (a larger file is
// refused with tooLarge as the message).
base::Result<std::string> ReadVaultFile(const std::filesystem::path& path, size_t limit);
// At most n bytes from the start of a regular file that is not a symbolic link.
base::Result<std::string> ReadVaultHead(const std::filesystem::path& path, size_t n);
bool IsSymlink(const std::filesystem::path& p);

}  // namespace velmora::vault
