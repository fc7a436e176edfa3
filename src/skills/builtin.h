// The built-in skill as linked into the executable.
#pragma once

#include <string>

namespace velmora::skills {

struct BuiltinData {
  std::string text;     // SKILL.md
  std::string version;  // version.json's version, else "1.0.0"
};

BuiltinData EmbeddedBuiltin();

}  // namespace velmora::skills
