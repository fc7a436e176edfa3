/*
 * Loads the embedded skill text and its version; without SKILL.md the text stays empty, and a
 * version that is missing, blank or not a string becomes "1.0.0".
 */
#include "skills/builtin.h"

#include "base/embedfs.h"
#include "base/json.h"
#include "base/strings.h"

namespace velmora::embedded {
const base::EmbeddedFS& builtin_skill();
}

namespace velmora::skills {

BuiltinData EmbeddedBuiltin() {
  BuiltinData d;
  const auto& fs = embedded::builtin_skill();
  if (auto t = fs.Read("SKILL.md")) d.text = std::string(*t);
  if (auto v = fs.Read("version.json")) {
    if (auto j = base::ParseJSON(*v); j && j->is_object() && (*j)["version"].is_string())
      d.version = std::string(base::TrimSpace((*j)["version"].get<std::string>()));
  }
  if (d.version.empty()) d.version = "1.0.0";
  return d;
}

}  // namespace velmora::skills
