// Records of the writing-plugin store that several parts share: the plugin manifest, the install
// record, the id rule and the catalogue entry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_codec.h"

namespace velmora::obsidian {

namespace fs = std::filesystem;

// The plugin's manifest.json, as far as the workbench reads it.
struct Manifest {
  std::string id, name, version;
  std::string minAppVersion, description, author, authorUrl;
  base::Json fundingUrl;  // a text or an object, kept as it came
  bool isDesktopOnly = false;
};
const base::FieldTable<Manifest>& JsonTable(const Manifest*);

// .velmora-install.json in a plugin folder.
struct InstallMeta {
  std::string sourceType, source, repo;
  int64_t installedAt = 0, updatedAt = 0;
};
const base::FieldTable<InstallMeta>& JsonTable(const InstallMeta*);

inline constexpr std::string_view kInstallFile = ".velmora-install.json";

// Nothing, or "无效的 Obsidian 插件 ID：%q". Valid: 1 to 80 of [A-Za-z0-9._-], first a letter or
// digit, no "..", after trimming.
base::Status ValidatePluginID(std::string_view id);

// Reads manifest.json of folder (id, name and version trimmed, name defaulting to the id) and
// requires main.js beside it.
base::Result<Manifest> ReadManifest(const fs::path& folder);
// Decodes manifest bytes the same way, without the main.js check.
base::Result<Manifest> ParseManifest(std::string_view bytes);

std::optional<InstallMeta> readInstallMeta(const fs::path& folder);
void writeInstallMeta(const fs::path& folder, const InstallMeta& meta);

struct MarketPricing {
  std::string model;
  int64_t credits = 0, priceCents = 0;
};
const base::FieldTable<MarketPricing>& JsonTable(const MarketPricing*);
struct MarketDelivery {
  std::string auth;
};
const base::FieldTable<MarketDelivery>& JsonTable(const MarketDelivery*);

// One entry of the community catalogue or of the writing-plugin market.
struct CatalogItem {
  std::string id, version, name, author, license, description, repo, homepage;
  int64_t downloads = 0;
  std::vector<std::string> categories;
  bool featured = false;
  std::string featuredTag, featuredSummary;
  bool installed = false;
  std::string installedVersion;
  bool enabled = false;
  std::string compatLevel;
  std::map<std::string, std::string> downloadMirrors;
  std::vector<std::string> files;
  std::optional<MarketPricing> pricing;
  std::optional<MarketDelivery> delivery;
  std::string marketSourceId, marketSourceName;
  bool mirroredFast = false;
};
const base::FieldTable<CatalogItem>& JsonTable(const CatalogItem*);

}  // namespace velmora::obsidian
