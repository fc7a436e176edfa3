/*
 * Maps the store's records to and from JSON, and reads or writes the files that describe a plugin
 * folder. Each JsonTable overload builds one static field table for both directions, so a key's
 * spelling is set in one place. ReadManifest loads the bytes, hands them to ParseManifest for
 * decoding, trimming and the id check, and then looks for the entry file. Manifest problems come
 * back as errors with a message, while an unreadable install record simply counts as none.
 */
#include "obsidian/records.h"

#include <re2/re2.h>

#include "base/files.h"
#include "base/strings.h"
#include "base/timeutil.h"

namespace velmora::obsidian {

// The unnamed pointer carries no data; its type alone selects the overload. The static table is
// built on the first call and lives until the program ends, so the returned reference stays valid.
const base::FieldTable<Manifest>& JsonTable(const Manifest*) {
  static const base::FieldTable<Manifest> t("obsidian.Manifest", {
      base::Field("id", &Manifest::id),
      base::Field("name", &Manifest::name),
      base::Field("version", &Manifest::version),
      base::Field("minAppVersion", &Manifest::minAppVersion).OmitEmpty(),
      base::Field("description", &Manifest::description).OmitEmpty(),
      base::Field("author", &Manifest::author).OmitEmpty(),
      base::Field("authorUrl", &Manifest::authorUrl).OmitEmpty(),
      base::Field("fundingUrl", &Manifest::fundingUrl).OmitEmpty(),
      base::Field("isDesktopOnly", &Manifest::isDesktopOnly).OmitEmpty(),
  });
  return t;
}

const base::FieldTable<InstallMeta>& JsonTable(const InstallMeta*) {
  static const base::FieldTable<InstallMeta> t("obsidian.InstallMeta", {
      base::Field("sourceType", &InstallMeta::sourceType),
      base::Field("source", &InstallMeta::source).OmitEmpty(),
      base::Field("repo", &InstallMeta::repo).OmitEmpty(),
      base::Field("installedAt", &InstallMeta::installedAt).OmitEmpty(),
      base::Field("updatedAt", &InstallMeta::updatedAt).OmitEmpty(),
  });
  return t;
}

// No field is omitted when empty, so a price of 0 is written as 0 and not left out.
const base::FieldTable<MarketPricing>& JsonTable(const MarketPricing*) {
  static const base::FieldTable<MarketPricing> t("obsidian.MarketPricing", {
      base::Field("model", &MarketPricing::model),
      base::Field("credits", &MarketPricing::credits),
      base::Field("priceCents", &MarketPricing::priceCents),
  });
  return t;
}

const base::FieldTable<MarketDelivery>& JsonTable(const MarketDelivery*) {
  static const base::FieldTable<MarketDelivery> t("obsidian.MarketDelivery", {
      base::Field("auth", &MarketDelivery::auth),
  });
  return t;
}

// Only id, name, author, description and repo are written even when empty. A reader of the JSON
// has to take a missing installed, enabled or featured as false.
const base::FieldTable<CatalogItem>& JsonTable(const CatalogItem*) {
  static const base::FieldTable<CatalogItem> t("obsidian.CatalogItem", {
      base::Field("id", &CatalogItem::id),
      base::Field("version", &CatalogItem::version).OmitEmpty(),
      base::Field("name", &CatalogItem::name),
      base::Field("author", &CatalogItem::author),
      base::Field("license", &CatalogItem::license).OmitEmpty(),
      base::Field("description", &CatalogItem::description),
      base::Field("repo", &CatalogItem::repo),
      base::Field("homepage", &CatalogItem::homepage).OmitEmpty(),
      base::Field("downloads", &CatalogItem::downloads).OmitEmpty(),
      base::Field("categories", &CatalogItem::categories).OmitEmpty(),
      base::Field("featured", &CatalogItem::featured).OmitEmpty(),
      base::Field("featuredTag", &CatalogItem::featuredTag).OmitEmpty(),
      base::Field("featuredSummary", &CatalogItem::featuredSummary).OmitEmpty(),
      base::Field("installed", &CatalogItem::installed).OmitEmpty(),
      base::Field("installedVersion", &CatalogItem::installedVersion).OmitEmpty(),
      base::Field("enabled", &CatalogItem::enabled).OmitEmpty(),
      base::Field("compatLevel", &CatalogItem::compatLevel).OmitEmpty(),
      base::Field("downloadMirrors", &CatalogItem::downloadMirrors).OmitEmpty(),
      base::Field("files", &CatalogItem::files).OmitEmpty(),
      base::Field("pricing", &CatalogItem::pricing).OmitEmpty(),
      base::Field("delivery", &CatalogItem::delivery).OmitEmpty(),
      base::Field("marketSourceId", &CatalogItem::marketSourceId).OmitEmpty(),
      base::Field("marketSourceName", &CatalogItem::marketSourceName).OmitEmpty(),
      base::Field("mirroredFast", &CatalogItem::mirroredFast).OmitEmpty(),
  });
  return t;
}

// Trims its own copy and returns only a status, so a caller must trim the id again before building
// a path or key from it.
base::Status ValidatePluginID(std::string_view raw) {
  std::string id(base::TrimSpace(raw));
  // One leading character plus up to 79 more gives the limit of 80. Neither class contains a
  // slash, so an id that matches is a single path component.
  static const RE2 re("[A-Za-z0-9][A-Za-z0-9._-]{0,79}");
  // The pattern alone would accept "a..b", hence the separate search; "a.b" passes both tests.
  if (!RE2::FullMatch(id, re) || id.find("..") != std::string::npos) {
    return base::Fail(base::InvalidArgument("无效的 Obsidian 插件 ID：" + base::Marshal(base::Json(id))));
  }
  return {};
}

base::Result<Manifest> ParseManifest(std::string_view bytes) {
  auto j = base::ParseJSON(bytes);
  if (!j) return base::Fail(base::Error::Wrap("manifest.json 解析失败：" + j.error().message(), j.error()));
  Manifest m;
  if (auto st = base::DecodeJSON(*j, m); !st) {
    return base::Fail(base::Error::Wrap("manifest.json 解析失败：" + st.error().message(), st.error()));
  }
  // Trimmed before the check, because ValidatePluginID would accept " abc " and leave the spaces
  // in m.id.
  m.id = std::string(base::TrimSpace(m.id));
  m.name = std::string(base::TrimSpace(m.name));
  m.version = std::string(base::TrimSpace(m.version));
  VTRY(ValidatePluginID(m.id));
  if (m.name.empty()) m.name = m.id;
  return m;
}

base::Result<Manifest> ReadManifest(const fs::path& folder) {
  auto bytes = base::ReadFileLimited(folder / "manifest.json", 1u << 20);
  if (!bytes) return base::Fail(base::Error::Wrap("缺少 manifest.json：" + bytes.error().message(), bytes.error()));
  auto m = VTRY(ParseManifest(*bytes));
  std::error_code ec;
  // status follows links, so a link to a file will do; a dangling link or a folder of that name
  // counts as missing.
  auto st = fs::status(folder / "main.js", ec);
  if (ec || !fs::exists(st) || fs::is_directory(st)) {
    return base::Fail(base::Error("缺少入口文件 main.js", base::ErrorKind::kNotFound));
  }
  return m;
}

std::optional<InstallMeta> readInstallMeta(const fs::path& folder) {
  auto bytes = base::ReadFileLimited(folder / std::string(kInstallFile), 1u << 20);
  if (!bytes) return std::nullopt;
  auto j = base::ParseJSON(*bytes);
  if (!j) return std::nullopt;
  InstallMeta m;
  if (!base::DecodeJSON(*j, m)) return std::nullopt;
  return m;
}

// Manager::fingerprint hashes sourceType and source from this record, so writing a different
// source ends a trust given earlier.
void writeInstallMeta(const fs::path& folder, const InstallMeta& meta) {
  (void)base::WriteFile(folder / std::string(kInstallFile), base::MarshalIndent(base::EncodeJSON(meta)));
}

}  // namespace velmora::obsidian
