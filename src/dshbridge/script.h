// The sidecar script that the manager writes out and runs, carried inside the executable.
#pragma once

#include <string_view>

namespace velmora::dshbridge {

// dsh-bridge.mjs, byte for byte.
std::string_view SidecarScript();

}  // namespace velmora::dshbridge
