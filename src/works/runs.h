// Run helpers shared by generation, the works library, publishing and auto-share: the reference
// records kept in a run's meta, recipes, display titles and reference paths.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "store/store.h"

namespace velmora::works {

// One reference picture of a run, kept in the run's meta under "refs".
struct RunRefMeta {
  int64_t index = 0;  // 1-based; 0 or less = not set
  std::string source;  // "catalog", "gallery", "media_ref" or a local picture ("upload")
  std::string galleryId, itemId, variant, code, assetId, mediaId, url, sha256, label, role, note, localPath;

  base::Json ToJson() const;
  static RunRefMeta FromJson(const base::Json& j);
};

std::string RunDir(const std::string& name);
base::Status WriteRunJSON(store::DB& db, const std::string& runID);
// The run's recipe as an object for display and publishing (the first non-empty recipe of the
// other versions when the run has none), or nullopt.
std::optional<base::Json> resolveRunRecipe(const std::vector<store::Run>& others, const store::Run& run);
bool isDirectPromptRun(const std::optional<base::Json>& recipe, const store::Run& run);
std::vector<RunRefMeta> extractRunRefMeta(const store::Run& run);
// Replaces a placeholder title with one taken from the request, image themes or prompts.
void normalizeRunDisplayTitle(store::Run& run);
// True when normalizeRunDisplayTitle keeps a run with this stored title as it is.
bool runTitleShownAsStored(std::string_view title);
// A file path for a picture reference ("/files/local?p=…", "/files/pack/…", "images/…", paths).
std::string normalizeLocalRef(std::string_view ref);
struct TamselRef {
  std::string galleryId, itemId, variant;
};
std::optional<TamselRef> parseTamselPathRef(std::string_view path);
// The first non-empty line cleaned into a short title (max runes; 0 or less means 28).
std::string extractCleanTitle(std::string_view text, int maxRunes);

}  // namespace velmora::works
