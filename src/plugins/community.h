// Community plugins: one folder per plugin under the plugins folder, read from its package.json
// (the workbench's own format under "velmora", or a DSH package, dsh.h). Nothing here is cached:
// every call reads the folders afresh, so installs and removals are seen by the next call.
//
// Folder layout: <plugins>/<id>/package.json and the plugin's files, or a `.link` naming the
// folder that holds them (linked installs); `.source` and `.install.json` always beside it.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_codec.h"

namespace velmora::plugins {

using base::Json;

struct Page {
  std::string file, title;
  std::map<std::string, std::string> titles;
  std::string icon;
};
struct Panel {
  std::string slot, file, title;
};
struct Action {
  std::string id, menu, title;
};
struct ProviderSpec {
  std::string id, name, endpoint;
};

// The DSH part of a community record (dsh.h).
struct DSHMeta {
  std::string packageName, pluginId, hostEntry, clientEntry, patchFile;
  Json config;  // object or null
  std::vector<std::string> clientInject;
  std::string compat;  // "full", "partial", "unsupported"
  std::vector<std::string> compatReasons;
  bool linked = false;
  std::string targetDir;
};

// One installed plugin; also the shape of the own manifest under "velmora".
struct Community {
  std::string id, kind, trustLevel;
  std::string name, version, description, author, homepage;
  std::string api;
  std::vector<std::string> permissions;
  std::optional<Page> page;
  std::vector<Panel> panels;
  std::vector<Action> actions;
  std::vector<ProviderSpec> providers;
  std::optional<DSHMeta> dsh;
  bool enabled = false;
  // DSH code runs only with the user's confirmation of exactly this code from this origin
  // (trust.h). Registry::List sets confirmed; a plugin switched on whose trust does not hold is
  // listed switched off with needsConfirmation.
  bool confirmed = false;  // not serialised
  bool needsConfirmation = false;
  std::string dir;  // the folder of the plugin's files (after .link); not serialised
  std::string source;
  Json install;  // the install record, null when none
  std::string error;

  bool Has(const std::string& permission) const;
};

const base::FieldTable<Page>& JsonTable(const Page*);
const base::FieldTable<Panel>& JsonTable(const Panel*);
const base::FieldTable<Action>& JsonTable(const Action*);
const base::FieldTable<ProviderSpec>& JsonTable(const ProviderSpec*);
const base::FieldTable<DSHMeta>& JsonTable(const DSHMeta*);
const base::FieldTable<Community>& JsonTable(const Community*);

// The permission keys a manifest may declare, with the text shown to the user, in table order.
const std::vector<std::pair<std::string, std::string>>& KnownPermissions();
Json KnownPermissionsJSON();

// "^[a-z0-9][a-z0-9-]{1,40}$".
bool ValidPluginID(std::string_view id);
// The settings key of a plugin's enabled flag: "community:" + id.
std::string EnabledKey(const std::string& id);

// The folder named by <folder>/.link (trimmed, made absolute) and true; else folder and false.
std::pair<std::string, bool> ResolveLinkedDir(const std::string& folder);
// rel (with "/" separators) names an existing entry under dir whose real path stays inside dir.
bool InsideDir(const std::string& dir, std::string_view rel);

// Reads one plugin folder. On error the record holds what was read before the failing check.
base::Result<Community> ReadCommunity(const std::string& folder, Community* partial = nullptr);

// The plugins folder's operations (none takes the runtime's mutex).
class Registry {
 public:
  explicit Registry(std::string dir) : dir_(std::move(dir)) {}
  const std::string& Dir() const { return dir_; }

  // Every installed plugin, valid or not, sorted by id; enabled from the settings map (a DSH
  // plugin only while the user's confirmation holds).
  std::vector<Community> List(const std::map<std::string, bool>& enabled) const;
  // One plugin, read afresh; its enabled flag is not taken from the settings, nor confirmed set.
  base::Result<Community> Get(const std::string& id) const;
  // Deletes <plugins>/<id> (never the target of a .link); a missing folder is no error.
  base::Status Remove(const std::string& id) const;
  // The linked local install: text is a folder path (optionally "link:" and quotes around it).
  // The plugin stays in that folder; <plugins>/<id>/.link names it. A folder inside the plugins
  // folder is refused, since reinstalling or removing the plugin would delete the user's files.
  // Writing the install record is left to the installers (recordInstall may be empty).
  base::Result<Community> InstallLocal(std::string_view text,
                                       const std::function<void(const std::string& folder, const std::string& source)>& recordInstall = {}) const;
  // Whether the user confirmed running the plugin's code as it is now, from the origin it came
  // from (trust.h; kept in the plugin's folder, so removal forgets it).
  bool Trusted(const std::string& id) const;
  base::Status RecordTrust(const std::string& id) const;
  // A regular file of the plugin whose real path stays inside the plugin's folder.
  std::optional<std::string> FilePath(const std::string& id, std::string_view rel) const;

 private:
  void fillRecords(const std::string& folder, Community& c) const;
  std::string dir_;
};

// The image providers of enabled plugins that hold "provider", as settings provider records
// ({"id", "name", "kind", "purpose", "baseUrl", "models", "enabled"}).
Json CommunityProviders(const std::vector<Community>& list);

}  // namespace velmora::plugins
