// The velmora:// URL scheme: a desktop entry that handles x-scheme-handler/velmora, made the
// default handler through xdg-mime. Written only when missing or different, so that a start
// never rewrites what the user chose for the scheme unless the executable moved.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace velmora::desktop {

inline constexpr char kSchemeEntryName[] = "velmora-url-handler.desktop";

// The entry's text for `exe`; the Exec line quotes the path by the Desktop Entry rules.
std::string SchemeEntry(const std::string& exe);

struct SchemeEnv {
  std::string exe;      // empty: this executable
  std::string appsDir;  // empty: $XDG_DATA_HOME/applications, else ~/.local/share/applications
  // Runs one program with arguments (never a shell); empty: platform::Run with a time limit.
  std::function<base::Status(const std::vector<std::string>& argv)> run;
};

struct SchemeOutcome {
  bool written = false;  // the entry was created or replaced (and xdg-mime asked)
};
base::Result<SchemeOutcome> RegisterScheme(const SchemeEnv& env = {});

}  // namespace velmora::desktop
