// What the archive install needs to know before extracting: where the skill file lies in a zip
// and its text.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::skills {

struct ArchiveSkillFile {
  std::string prefix;  // the skill file's folder followed by "/", or "" at the root
  std::string text;    // its first 2 MiB
};

// The first regular entry at a safe name whose last element is SKILL.md in any letter case.
// Errors: "ZIP 解析失败：…" for an unreadable archive, "压缩包中未找到 SKILL.md".
base::Result<ArchiveSkillFile> findArchiveSkillFile(std::string_view zipBytes);

// The zip local-file-header signature.
bool looksLikeZip(std::string_view bytes);

}  // namespace velmora::skills
