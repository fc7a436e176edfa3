// The pack steps of the start-up sequence, kept with the pack code so the boot only calls one
// function. Failures are logged and the process goes on, possibly without a current pack.
#pragma once

#include <string>

namespace velmora::resources {

// packDir is the data root's resources folder, bundledDir the pack found beside the executable
// (may be empty). In order: refresh an extracted built-in copy in packDir; locate a pack among
// VELMORA_PACK_DIR, packDir and bundledDir, load it and make it current; when none is current
// then, extract the built-in copy into packDir, load it and make it current.
void BootPack(const std::string& packDir, const std::string& bundledDir);

}  // namespace velmora::resources
