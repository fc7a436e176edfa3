// The vault adapter of plugins: the active article vault stands in for the plugin's own vault.
// Paths are vault-relative and go through the vault's any-file guard (no absolute, escaping,
// ".git" or symbolic-link paths).
#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/json_codec.h"

namespace velmora::obsidian {

inline constexpr int kVaultListMaxDepth = 10;
inline constexpr size_t kVaultListMaxEntries = 6000;
inline constexpr int64_t kVaultMaxFileBytes = int64_t(32) << 20;

// {"rootDir","name","files"}: entries to depth 10, at most 6000, hidden names and
// node_modules/__pycache__/vendor left out, sorted by path.
base::Json VaultList(const std::string& root);
// {"path","size","mtime","text"} (CR LF read as LF) or {"path","size","mtime","base64"}.
base::Result<base::Json> VaultRead(const std::string& root, const std::string& rel, bool binary);
struct VaultWriteRequest {
  std::string path, text, base64;
  bool mkdir = false;
};
const base::FieldTable<VaultWriteRequest>& JsonTable(const VaultWriteRequest*);
base::Result<base::Json> VaultWrite(const std::string& root, const VaultWriteRequest& req);
base::Result<base::Json> VaultDelete(const std::string& root, const std::string& rel);

}  // namespace velmora::obsidian
