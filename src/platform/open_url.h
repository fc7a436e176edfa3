// Opens an address or a path with the desktop's handler (xdg-open), started through an argument
// vector with posix_spawnp, never through a shell, and detached: the caller never waits for it.
#pragma once

#include <string>

#include "base/error.h"

namespace velmora::platform {

// Starts `xdg-open target`. Fails when the program cannot be started.
base::Status OpenWithSystem(const std::string& target);

}  // namespace velmora::platform
