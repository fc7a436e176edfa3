// Opens the window-shell module (libvelmora-desktop.so beside the executable, or in
// ../lib/velmora) with dlopen. Its failure is the web-view check: a machine without GTK or
// WebKitGTK cannot load it, and the user is told which packages to install.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "desktop/shell.h"

namespace velmora::desktop {

inline constexpr char kShellModuleName[] = "libvelmora-desktop.so";

// The folders searched for the module, in order.
std::vector<std::string> ShellModuleCandidates(const std::string& exeDir);

// Loads the module and creates its Shell. The module stays loaded for the life of the process.
base::Result<std::unique_ptr<Shell>> LoadShell();

// The message of a failed web-view check, and its best-effort dialog (GTK opened by itself, when
// it is there at all; otherwise only the log line is written).
inline constexpr char kWebViewMissingTitle[] = "Velmora工作台需要 WebKitGTK";
std::string WebViewMissingText();
void ReportWebViewMissing(const std::string& why);

}  // namespace velmora::desktop
