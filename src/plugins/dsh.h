// DSH packages (npm packages of the outside agent host) read as community plugins: entries from
// "exports"/"main", the plugin id and configuration from the patch file, and the static
// compatibility verdict that decides whether the package may run in the sidecar.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "plugins/community.h"

namespace velmora::plugins {

// Reads the DSH package whose package.json is pkg from dir (after .link resolution).
base::Result<Community> ReadDSHCommunity(const std::string& dir, bool linked, const Json& pkg, Community* partial = nullptr);

// The entry under key of "exports": a text, or an object's first non-empty text among
// import/default/browser/node; trimmed, one leading "./" removed.
std::string ResolvePackageExport(const Json& exports, const std::string& key);
// npm name -> plugin id ("@scope/my_plugin.x" -> "scope-my-plugin-x").
std::string SanitizePluginID(std::string_view name);

// The line-based subset of the patch YAML: the first "id:" outside the config block, and the
// config block's keys flattened (null when empty).
std::pair<std::string, Json> ParsePatchYAML(std::string_view text);
std::string UnquoteYAML(std::string_view text);
Json ParseYAMLScalar(std::string_view text);

// (verdict, reasons) of the package in dir.
std::pair<std::string, std::vector<std::string>> AnalyzeDSHCompat(const std::string& dir, const DSHMeta& meta);

// The DSH plugins kept by the DSH desktop application (DSH_HOME, else ~/.dsh).
struct DSHDiscoveryItem {
  std::string id, packageName, name, version, description, dir, compat;
  std::vector<std::string> compatReasons;
  bool installed = false;
};
const base::FieldTable<DSHDiscoveryItem>& JsonTable(const DSHDiscoveryItem*);
std::vector<DSHDiscoveryItem> DiscoverDSHProfile(const std::vector<Community>& installed);

}  // namespace velmora::plugins
