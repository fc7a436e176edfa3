// File management of the active vault: deleting files and folders, making folders, renaming and
// moving (with link rewriting and the metadata documents moved along), duplicating notes and
// showing a path in the file manager. Every path passes the entry or note guard.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"
#include "vault/roots.h"

namespace velmora::vault {

base::Result<base::Json> DeleteFile(const VaultEnv& env, const std::string& path);
base::Result<base::Json> MakeDir(const VaultEnv& env, const std::string& path);
base::Result<base::Json> Rename(const VaultEnv& env, const std::string& from, const std::string& to);
base::Result<base::Json> Duplicate(const VaultEnv& env, const std::string& path);
base::Result<base::Json> DeleteDir(const VaultEnv& env, const std::string& path);
base::Result<base::Json> Reveal(const VaultEnv& env, const std::string& path, bool openFile);

}  // namespace velmora::vault
