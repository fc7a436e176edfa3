// Desktop mode: the workbench in its own windows until the user quits. Run builds the desktop
// host over a loaded window shell, installs it as the server's host, wires the tray, the
// hotkey, the ready gate and the hand-over from later starts, and returns when the shell ends.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "desktop/desktop_host.h"
#include "desktop/instance.h"
#include "desktop/shell.h"

namespace velmora::desktop {

inline constexpr char kAppName[] = "Velmora生图工作台";
inline constexpr char kQuickTitle[] = "Velmora · 快门";

struct RunOptions {
  std::string version;
  std::string serverAddr;  // "http://127.0.0.1:PORT", no trailing slash
  std::string dataRoot;
  bool showMain = true;
  std::string deepLink;              // from the command line; handled once the page has loaded
  SingleInstance* instance = nullptr;  // primary; hands over later starts' arguments
  std::function<void(std::shared_ptr<platform::Host>)> installHost;
  std::function<void(const std::string&)> handleDeepLink;
  std::function<bool()> minimizeToTray;
  std::function<std::string()> startupHotkey;  // "" when quick shot is off
  std::function<void()> restart;
  // Set once the host exists, so that the caller can end the shell (a signal, for instance).
  std::function<void(std::shared_ptr<DesktopHost>)> onHost;
};

base::Status Run(Shell& shell, RunOptions o);

}  // namespace velmora::desktop
