// The install records of gallery packs: one file ".gallery-market-meta.json" in the galleries
// folder mapping pack ids to what was installed, from where and when. A pack counts as installed
// while its gallery file exists; the record is a companion that may be missing. Record writes
// never fail an install or a removal.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_codec.h"

namespace velmora::galleries {

inline constexpr char kInstallRecordsFile[] = ".gallery-market-meta.json";

struct InstalledPackMeta {
  std::string id, version, sourceType, sourceUrl, marketId, marketName, mirror, installedAt;
};
const base::FieldTable<InstalledPackMeta>& JsonTable(const InstalledPackMeta*);

// The records of the folder; a missing, unreadable or damaged file holds none.
std::map<std::string, InstalledPackMeta> readAllInstallMeta(const std::string& galleriesDir);
// Replaces the record of rec.id whole (installedAt empty: now) and rewrites the file; failures
// are not reported.
void saveInstallMeta(const std::string& galleriesDir, InstalledPackMeta rec);
// Drops the record of the id when there is one (nothing is written otherwise).
void deleteInstallMeta(const std::string& galleriesDir, std::string_view id);

// Writes data through a sibling with a unique temporary name, then renames it over path
// (parents created with 0755, the file 0644).
base::Status writeAtomicFile(const std::string& path, std::string_view data);

}  // namespace velmora::galleries
