#include "dshbridge/script.h"

#include "base/embedfs.h"

namespace velmora::embedded {
const base::EmbeddedFS& dsh_bridge_script();
}

namespace velmora::dshbridge {

std::string_view SidecarScript() {
  auto f = embedded::dsh_bridge_script().Read("dsh-bridge.mjs");
  return f ? *f : std::string_view();
}

}  // namespace velmora::dshbridge
