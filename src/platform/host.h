// Desktop operations the workbench asks of whatever hosts it: the desktop shell, the browser
// (browser mode), or nothing at all. The server calls these for handlers; the desktop shell
// implements Host without seeing the server.
#pragma once

#include <string>

#include "base/error.h"

namespace velmora::platform {

class Host {
 public:
  virtual ~Host() = default;
  virtual base::Status CopyImage(const std::string& path) = 0;
  virtual base::Status CopyText(const std::string& text) = 0;
  virtual void HideQuick() = 0;
  virtual base::Status OpenPath(const std::string& path) = 0;
  virtual base::Status OpenURL(const std::string& url) = 0;
  virtual void Quit() = 0;
  virtual void Restart() = 0;
  virtual base::Status SetAutoStart(bool on) = 0;
  virtual base::Status SetHotkey(const std::string& hotkey) = 0;
  virtual void ShowMain() = 0;
  // The folder the user chose, "" when cancelled; a host without a picker fails with kind
  // kUnavailable.
  virtual base::Result<std::string> PickDirectory() = 0;
};

// The host in force until another is installed.
class NopHost : public Host {
 public:
  base::Status CopyImage(const std::string&) override;
  base::Status CopyText(const std::string&) override;
  void HideQuick() override {}
  base::Status OpenPath(const std::string&) override;
  base::Status OpenURL(const std::string&) override;
  void Quit() override {}
  void Restart() override {}
  base::Status SetAutoStart(bool) override { return {}; }
  base::Status SetHotkey(const std::string&) override { return {}; }
  void ShowMain() override {}
  base::Result<std::string> PickDirectory() override;
};

// The browser-mode host: opens addresses and paths with the system's handler (xdg-open, argv
// only), copies through wl-copy or xclip, picks folders with zenity, switches start at login
// through the XDG autostart entry; windows and the hotkey do nothing.
class WebHost : public Host {
 public:
  base::Status CopyImage(const std::string& path) override;
  base::Status CopyText(const std::string& text) override;
  void HideQuick() override {}
  base::Status OpenPath(const std::string& path) override;
  base::Status OpenURL(const std::string& url) override;
  void Quit() override {}
  void Restart() override {}
  base::Status SetAutoStart(bool on) override;
  base::Status SetHotkey(const std::string&) override { return {}; }
  void ShowMain() override {}
  base::Result<std::string> PickDirectory() override;
};

// Opens an http or https address in the system browser; other schemes fail with "不支持的链接协议".
base::Status OpenBrowser(const std::string& url);

}  // namespace velmora::platform
