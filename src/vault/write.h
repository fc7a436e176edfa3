// Writing vault files: every note, board or rewritten note goes through a temporary sibling and
// a rename, so a failure never leaves it empty or half written, and a symbolic link in the
// vault is never written through.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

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
// The same with the root resolved once.
base::Status WriteVaultFile(const base::ResolvedRoot& root, const std::filesystem::path& path, std::string_view data);

// Many writes in one vault (a rename's link rewriting), each as WriteVaultFile makes it, but each
// folder is checked against the root and opened once, on its first write, and the files of a
// folder are created and renamed through that open folder; each folder's renames are made
// durable once, when the batch ends (Finish or the destructor), rather than after every file.
// At most 64 folders are held open: the batch flushes and closes them before opening another.
// root must outlive the batch.
class VaultWriteBatch {
 public:
  explicit VaultWriteBatch(const base::ResolvedRoot& root);
  ~VaultWriteBatch();
  VaultWriteBatch(const VaultWriteBatch&) = delete;
  VaultWriteBatch& operator=(const VaultWriteBatch&) = delete;

  base::Status Write(const std::filesystem::path& path, std::string_view data);
  // Flushes the folders written to and closes them.
  void Finish();

 private:
  struct Folder {
    int fd = -1;
    bool written = false;
  };
  base::Result<Folder*> folderOf(const std::filesystem::path& path);

  const base::ResolvedRoot& root_;
  std::string tag_;  // the random part of this batch's temporary names
  std::unordered_map<std::string, Folder> folders_;
};
// Reads a regular file that is not a symbolic link, at most limit bytes (a larger file is
// refused with tooLarge as the message).
base::Result<std::string> ReadVaultFile(const std::filesystem::path& path, size_t limit);
// At most n bytes from the start of a regular file that is not a symbolic link.
base::Result<std::string> ReadVaultHead(const std::filesystem::path& path, size_t n);
bool IsSymlink(const std::filesystem::path& p);

}  // namespace velmora::vault
