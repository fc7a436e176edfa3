// The sidecar script that the manager writes out and runs, carried inside the executable: its
// entry and the modules it imports (bridge/*.mjs), written beside it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::dshbridge {

// dsh-bridge.mjs, byte for byte.
std::string_view SidecarScript();

// The modules of the script: paths relative to the entry's folder ("bridge/channel.mjs"), and
// their bytes.
std::vector<std::pair<std::string, std::string>> SidecarModules();

}  // namespace velmora::dshbridge
