// Vault folders: the active vault, the vault list kept in the settings, and the tree of the
// active vault that the file panel shows. The settings and the note metadata store come in
// through VaultEnv; every request reads the disk again.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace velmora::vault {

// The settings fields a vault reads.
struct VaultConfig {
  std::string activeDir;
  std::vector<std::string> dirs;
  std::string worksDir;
};

struct VaultEnv {
  std::function<VaultConfig()> config;
  // Runs the change on a copy and saves it (the settings' own serialised update).
  std::function<base::Status(const std::function<void(VaultConfig&)>&)> updateConfig;
  // Note metadata documents (raw JSON data), keyed by MetaKey; absent functions: no store.
  std::function<std::optional<std::string>(const std::string& id)> getMeta;
  std::function<void(const std::string& id, const std::string& name, const std::string& data)> putMeta;
  std::function<void(const std::string& id)> deleteMeta;
  // Folders a picture embedded into a note may be copied from (AllowedRoots form); absent: none.
  std::function<std::vector<std::string>()> imageRoots;
  // Shows a path in the system's file manager; absent: not supported here.
  std::function<base::Status(const std::string& path)> openPath;
};

std::string DefaultVaultDir(const VaultConfig& c);
std::vector<std::string> DedupeVaultDirs(const std::vector<std::string>& dirs);
bool StatIsDir(const std::string& path);
// The active vault folder, absolute; the default folder is created when it is the one chosen.
base::Result<std::string> ActiveVaultDir(const VaultEnv& env);

constexpr int kTreeMaxDepth = 8;
constexpr int kTreeMaxFiles = 3000;

// The tree of root: folders first, then files, each by lower-cased name; count of listed files.
base::Json ScanTree(const std::string& root, int* fileCount);
// {"dir","name","exists","tree","fileCount","noteCount","vaults"} of root.
base::Json TreePayload(const VaultEnv& env, const std::string& root);

// POST root / POST vaults / DELETE vaults: each answers the tree payload afterwards.
base::Result<base::Json> SetRoot(const VaultEnv& env, const std::string& dir);
base::Result<base::Json> AddVault(const VaultEnv& env, const std::string& dir, bool activate);
base::Result<base::Json> RemoveVault(const VaultEnv& env, const std::string& dir);

}  // namespace velmora::vault
