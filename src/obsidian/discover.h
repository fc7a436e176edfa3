// Finding the user's own vaults of the desktop writing application on this machine and the
// plugins in them; importing a plugin folder into the store (discover.cpp, Manager::ImportLocalPlugin).
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "obsidian/store.h"

namespace velmora::obsidian {

struct DiscoveredPlugin {
  std::string id;
  Manifest manifest;
  std::string pluginDir, vaultDir, vaultName;
  bool hasData = false, enabledInObsidian = false, alreadyInstalled = false;
  std::string installedVersion;
  CompatReport compat;
};
base::Json ToJson(const DiscoveredPlugin& p);

struct DiscoveredVault {
  std::string dir, name, source;  // source: "custom", "article-vault" or "obsidian-config"
  std::vector<DiscoveredPlugin> plugins;
};
base::Json ToJson(const DiscoveredVault& v);

// The application's vault list: obsidian.json in $XDG_CONFIG_HOME/obsidian, else in
// ~/.config/obsidian; empty when neither folder can be named.
std::string obsidianConfigPath();
std::set<std::string> readEnabledSet(const fs::path& configFolder);
std::vector<DiscoveredPlugin> scanDirForObsidianPlugins(const fs::path& folder,
                                                        const std::map<std::string, std::string>& installed);
// Never fails: unreadable places contribute nothing. The custom folder is listed even without plugins.
std::vector<DiscoveredVault> DiscoverObsidianVaults(const Manager& m, const std::vector<std::string>& articleVaults,
                                                    const std::string& customDir);

}  // namespace velmora::obsidian
