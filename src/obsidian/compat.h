// A static look at a plugin's main.js that tells the user how well it will run in the editor's
// imitation of the desktop application: which modules it loads and a few marker texts. The
// plugin is never run.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "obsidian/records.h"

namespace velmora::obsidian {

struct CompatReport {
  std::string level;  // "full", "partial" or "unsupported"
  std::vector<std::string> reasons;
  bool needsDesktop = false;
  bool hasCM6 = false;
  std::vector<std::string> requires_;  // JSON "requires"
};
base::Json ToJson(const CompatReport& r);

inline constexpr size_t kCompatReadBytes = 4u << 20;

// Never fails: a missing or unreadable main.js is the verdict "unsupported".
CompatReport AnalyzeCompat(const std::filesystem::path& pluginFolder, const Manifest& m);
// The same on text already read (at most kCompatReadBytes of it are looked at).
CompatReport AnalyzeCompatText(std::string_view text, const Manifest& m);

}  // namespace velmora::obsidian
