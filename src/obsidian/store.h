// The store of writing plugins (plugins written for the Obsidian application) that the article
// editor runs: one folder per plugin under the store folder, the enable/trust/port state of all
// of them in state.json, their saved settings, and secrets shared by every plugin.
//
// A plugin runs only when it is enabled and trusted with full access. Trust is bound to what the
// user looked at: the install source and a hash of main.js are recorded with the trust, and a
// plugin whose source or main.js changed since is listed as untrusted again (its data stays).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "obsidian/compat.h"
#include "obsidian/records.h"

namespace velmora::netutil {
class Client;
}

namespace velmora::obsidian {

namespace fs = std::filesystem;

// One plugin as listed.
struct InstalledPlugin {
  std::string id;
  Manifest manifest;
  bool enabled = false;         // enabled and trusted
  bool trustedDesktop = false;  // trusted, and the trust still matches source and main.js
  bool needsConsent = false;    // the user enabled it but trust is missing (or no longer matches)
  std::vector<int> localPorts;
  bool hasStyles = false;
  bool hasData = false;
  std::optional<InstallMeta> install;
  CompatReport compat;
  std::string dir;
};
base::Json ToJson(const InstalledPlugin& p);

// What the editor loads to run a plugin.
struct PluginBundle {
  std::string id;
  Manifest manifest;
  std::string mainJs;
  std::string stylesCss;
  std::string data = "null";  // raw JSON
  bool trustedDesktop = false;
  std::vector<int> localPorts;
};
base::Json ToJson(const PluginBundle& b);

// The error of enabling a plugin that has no full-access trust (answered as 409).
const base::Error& ErrNeedsFullAccess();
bool IsNeedsFullAccess(const base::Error& e);

// Addresses of the outside services the installers use (hosts are configuration; tests point
// them at local fakes). Each base ends with "/".
struct Endpoints {
  std::string githubAPI = "https://api.github.com/";
  std::string githubWeb = "https://github.com/";
  std::string githubRaw = "https://raw.githubusercontent.com/";
  std::string cdn = "https://cdn.jsdelivr.net/";
  std::string downloadProxy = "https://ghfast.top/";
  std::string releasesRepo = "obsidianmd/obsidian-releases";
};

struct StoreEnv {
  // Client for every download (catalogue, indexes, release files, mirrors). Empty: a guarded
  // client (outside addresses only).
  std::shared_ptr<netutil::Client> http;
  Endpoints endpoints;
};



class Manager {
 public:
  explicit Manager(fs::path dir, StoreEnv env = {});

  const fs::path& Dir() const { return dir_; }
  const StoreEnv& env() const { return env_; }

  // The plugin folder of a valid id.
  base::Result<fs::path> pluginDir(std::string_view id) const;

  std::vector<InstalledPlugin> List() const;
  base::Result<InstalledPlugin> Get(std::string_view id) const;
  base::Result<InstalledPlugin> SetPluginState(std::string_view id, std::optional<bool> enabled,
                                               std::optional<bool> trustedDesktop,
                                               std::optional<std::vector<int64_t>> localPorts) const;
  bool IsTrustedDesktop(std::string_view id) const;
  std::vector<int> AllowedLocalPorts(std::string_view id) const;

  // The plugin's saved data as raw JSON; "null" when it has none. A data.json that does not read
  // as JSON is an error (code "plugin_data_unreadable"), never taken for no data.
  base::Result<std::string> ReadData(std::string_view id) const;
  // Replaces data.json whole (temporary file and rename); one writer per plugin at a time.
  base::Status WriteData(std::string_view id, std::string_view raw) const;
  base::Result<PluginBundle> LoadBundle(std::string_view id) const;
  base::Status Uninstall(std::string_view id) const;

  std::string GetSecret(std::string_view key) const;
  base::Status SetSecret(std::string_view key, const std::string& value) const;
  std::vector<std::string> ListSecretKeys() const;

  // Installers (install.cpp, discover.cpp, market.cpp).
  base::Result<InstalledPlugin> ImportLocalPlugin(std::string_view dir, bool copyData, std::string sourceType) const;
  base::Result<InstalledPlugin> InstallFromZip(std::string_view data, const std::string& sourceName) const;
  base::Result<InstalledPlugin> InstallFromGitHub(const base::Context& ctx, std::string_view repoText,
                                                  std::string sourceType) const;
  base::Result<InstalledPlugin> writePluginFiles(const std::string& manifestBytes, const std::string& mainJs,
                                                 const Manifest& m, const std::string& styles,
                                                 InstallMeta meta) const;

  // The community catalogue (catalog.cpp): items, fallback flag, error.
  struct CatalogResult {
    std::vector<CatalogItem> items;
    bool fallback = false;
    std::optional<base::Error> err;
  };
  CatalogResult FetchCatalog(const base::Context& ctx, bool force) const;
  std::vector<CatalogItem> decorateCatalog(const std::vector<CatalogItem>& items) const;

  // Downloads with the store's client: the body, or an error ("HTTP %d" outside 2xx; a body
  // over cap fails). Only https, or http from an exact loopback host.
  base::Result<std::string> httpGetBytes(const base::Context& ctx, const std::string& url, int64_t cap,
                                         base::Duration timeout) const;

 struct State;  // the content of state.json (store.cpp)

 private:
  State readState() const;
  base::Status writeState(const State& st) const;
  // The fingerprint trust is bound to: install source and SHA-256 of main.js.
  std::string fingerprint(const fs::path& pluginFolder) const;
  void migrateSecrets() const;
  std::vector<std::string> readSecretKeys() const;  // mu_ held
  base::Status writeSecretKeys(const std::vector<std::string>& keys) const;
  std::mutex& dataLock(const std::string& id) const;

  fs::path dir_;
  StoreEnv env_;
  mutable std::mutex mu_;
  mutable std::mutex dataLocksMu_;
  mutable std::map<std::string, std::mutex> dataLocks_;  // per plugin id, kept for the process
  mutable std::mutex catalogMu_;
  mutable std::vector<CatalogItem> catalogItems_;
  mutable std::chrono::steady_clock::time_point catalogAt_{};
};

}  // namespace velmora::obsidian
