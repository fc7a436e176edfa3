// Finding the file a note embeds or links to, for the vault asset route: relative to the note,
// from the vault root, then by the link resolver. Only regular files inside the vault qualify.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "vault/roots.h"

namespace velmora::vault {

std::optional<std::filesystem::path> FindAsset(const VaultEnv& env, const std::string& path, const std::string& from);
// Content type and Content-Security-Policy by extension for a served vault file; an empty type
// leaves the choice to the static-file answer.
struct AssetHeaders {
  std::string contentType;
  bool sandbox = false;
};
AssetHeaders AssetHeadersFor(const std::string& name);

}  // namespace velmora::vault
