/*
 * Hands out the sidecar's embedded files in two parts split by kEntry: the entry as a view, and
 * copies of all the others as path and bytes.
 */
#include "dshbridge/script.h"

#include "base/embedfs.h"

namespace velmora::embedded {
const base::EmbeddedFS& dsh_bridge_script();
}

namespace velmora::dshbridge {

namespace {
constexpr std::string_view kEntry = "dsh-bridge.mjs";
}

std::string_view SidecarScript() {
  auto f = embedded::dsh_bridge_script().Read(kEntry);
  // An entry that cannot be read gives an empty view, not an error.
  return f ? *f : std::string_view();
}

std::vector<std::pair<std::string, std::string>> SidecarModules() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : embedded::dsh_bridge_script().Files()) {
    if (f.path != kEntry) out.emplace_back(std::string(f.path), std::string(f.data));
  }
  return out;
}

}  // namespace velmora::dshbridge
