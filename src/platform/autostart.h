// Start at login on Linux: the XDG autostart entry $XDG_CONFIG_HOME/autostart/velmora.desktop
// (else ~/.config/autostart), starting this executable with --autostart.
#pragma once

#include <string>

#include "base/error.h"

namespace velmora::platform {

// Writes (on) or removes (off) the autostart entry for `exe` (this executable when empty).
base::Status SetAutoStart(bool on, const std::string& exe = {});
// The entry's path.
std::string AutoStartEntryPath();
// Quotes one argument for an Exec line of a desktop entry.
std::string DesktopExecQuote(const std::string& arg);

}  // namespace velmora::platform
