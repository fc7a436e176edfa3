// The skill folder format: the skill file's front matter, skill ids, the meta.json record and
// the Skill record every reader gets.
//
// A skill is a folder of the skills folder, named by its id, holding SKILL.md (also found as
// skill.md or Skill.md), an optional meta.json and whatever else its package brought.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/json_codec.h"

namespace velmora::skills {

namespace fs = std::filesystem;

inline constexpr std::string_view kBuiltinID = "velmora-skill";
inline constexpr size_t kMaxIDRunes = 48;
inline constexpr size_t kMaxDescriptionRunes = 120;

struct Frontmatter {
  std::string name, description, body, version;
};

// Reads the front matter of a skill file (CR LF made LF, trimmed): the name (display_name, else
// name, else the first "# " heading), the description (else the first plain body line, cut to
// 120 runes plus "…"), the body after the closing "---" and the version.
Frontmatter ParseFrontmatterFull(std::string_view text);

// Lower-case, runs of anything but letters, numbers, "_" and "-" become "-", "-"/"_" trimmed at
// both ends, at most 48 runes. Empty: no valid id.
std::string SanitizeID(std::string_view text);

// A front-matter value: line feeds become blanks; a value holding any of :#"'[]{} becomes a
// JSON string literal.
std::string yamlQuote(std::string_view value);

// The skill file of a folder (SKILL.md, skill.md, Skill.md, the first that is not a folder);
// empty when there is none.
fs::path findSkillMD(const fs::path& dir);

// CR LF → LF.
std::string normalizeNewlines(std::string_view text);
// What the store writes for a text: trimmed, then one line feed.
std::string storedText(std::string_view text);

// meta.json, keys in this order.
struct MetaFile {
  std::string id;
  bool enabled = true;
  bool builtin = false;
  std::string version;
  std::string latestVersion;
  bool updateAvailable = false;
  std::string source;
  int64_t installedAt = 0;
  int64_t updatedAt = 0;
  std::string contentSha;
  bool customized = false;
  // Digest of the skill file as its link last served it: an install may add a front matter, so
  // contentSha alone cannot tell whether the link now serves something else.
  std::string fetchedSha;
};
const base::FieldTable<MetaFile>& JsonTable(const MetaFile*);

// Two-space indentation, no final line feed, mode 0644, written in place.
base::Status writeMeta(const fs::path& dir, const MetaFile& m);
// meta.json over the defaults (id, enabled); a broken file or a wrongly typed key keeps the
// defaults for what it cannot give. An empty id becomes the folder's id.
MetaFile readMeta(const fs::path& dir, std::string_view id);

// One installed skill as read; also its JSON form.
struct Skill {
  std::string id;
  std::string name;
  std::string description;
  std::string content;
  std::string body;
  bool enabled = true;
  bool builtin = false;
  std::string version;
  std::string latestVersion;
  bool updateAvailable = false;
  bool updatable = false;
  std::string source;
  std::string dir;
  int64_t installedAt = 0;
  int64_t updatedAt = 0;
  std::string contentSha;
};
const base::FieldTable<Skill>& JsonTable(const Skill*);
base::Json ToJson(const Skill& s);

// Reads the skill in dir/id (no locking: the store's callers hold its lock).
base::Result<Skill> readSkillDir(const fs::path& skillsDir, const std::string& id);

int64_t nowMillis();

}  // namespace velmora::skills
