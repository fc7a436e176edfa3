// The desktop host: the workbench's Host while its own windows are shown. Window work goes to the
// window shell's UI thread; operations marked "gated" wait in a background task until the main
// page can be shown (the ready gate), so an HTTP handler that asks for them returns at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/hotkey.h"
#include "desktop/shell.h"
#include "platform/host.h"

namespace velmora::desktop {

struct HostEnv {
  std::function<bool()> minimizeToTray;                   // the setting, read at each close
  std::function<void(const std::string&)> handleDeepLink; // the account manager's HandleDeepLink
  std::function<void(const std::string&)> log;
  std::function<void()> restart;                          // start this executable again (not waited for)
};

class DesktopHost : public platform::Host {
 public:
  DesktopHost(Shell& shell, HostEnv env);

  base::Status CopyImage(const std::string& path) override;
  base::Status CopyText(const std::string& text) override;
  void HideQuick() override;
  base::Status OpenPath(const std::string& path) override;
  base::Status OpenURL(const std::string& url) override;
  void Quit() override;
  void Restart() override;
  base::Status SetAutoStart(bool on) override;
  base::Status SetHotkey(const std::string& hotkey) override;
  void ShowMain() override;
  base::Result<std::string> PickDirectory() override;

  // Gated: shows the quick window centred when hidden, hides it when shown.
  void ToggleQuick();
  // Runs fn in a background task once the gate is open (never, once quitting).
  void whenReady(std::function<void()> fn);
  void OpenReadyGate();
  bool ready() const;

  // The close-to-tray rule: true when the main window may close.
  bool MainMayClose();
  // Arguments handed over by a second start (without the program path).
  void HandleSecondInstance(const std::vector<std::string>& args);
  // The shell's shut-down: from now on every close goes ahead, the hotkey is released and the
  // shell is no longer called.
  void ShuttingDown();
  bool quitting() const { return quitting_.load(); }

  HotkeyManager& hotkeys() { return hotkeys_; }

 private:
  void log(const std::string& line) const;
  void markQuitting();

  Shell& shell_;
  HostEnv env_;
  HotkeyManager hotkeys_;
  std::atomic<bool> quitting_{false};
  std::atomic<bool> down_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
};

}  // namespace velmora::desktop
