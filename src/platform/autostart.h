// Start at login on Linux: the XDG autostart entry $XDG_CONFIG_HOME/autostart/velmora.desktop
// (else ~/.config/autostart), starting this executable with --autostart.
#pragma once

#include <string>

#include "base/error.h"

namespace velmora::platform {

// Writes (on) or removes (off) the autostart entry for `exe` (this executable, links resolved,
// when empty). Turning it on for a temporary executable succeeds and writes nothing.
base::Status SetAutoStart(bool on, const std::string& exe = {});
// True for paths that must not start at login: empty, a test binary ("*.test"), or inside the
// temporary folder ($TMPDIR, else /tmp).
bool IsTempExecutable(const std::string& path);
// The entry's path.
std::string AutoStartEntryPath();
// Quotes one argument for an Exec line of a desktop entry.
std::string DesktopExecQuote(const std::string& arg);

}  // namespace velmora::platform
