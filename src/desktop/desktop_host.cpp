/*
 * Passes host operations to the window shell and, for the clipboard and the folder chooser, falls
 * back to the platform's own functions when the shell fails or is gone. Three flags steer it:
 * ready_ opens the gate for queued window work, quitting_ cancels that work and lets windows
 * close, and down_ ends use of the shell. ready_ is guarded by mu_; the other two are atomics, yet
 * quitting_ is set under mu_ because gated tasks wait on it.
 */
#include "desktop/desktop_host.h"

#include "base/log.h"
#include "base/strings.h"
#include "base/task.h"
#include "platform/autostart.h"
#include "platform/clipboard.h"
#include "platform/open_url.h"

namespace velmora::desktop {

DesktopHost::DesktopHost(Shell& shell, HostEnv env)
    : shell_(shell),
      env_(std::move(env)),
      hotkeys_(HotkeyManager::Grabber{
          [this] { return !down_.load() && shell_.GrabAvailable(); },
          [this](unsigned mods, const std::string& key) { return shell_.GrabKey(mods, key); },
          [this] { shell_.UngrabKey(); }}) {}

void DesktopHost::log(const std::string& line) const {
  if (env_.log) env_.log(line);
  else base::Logf("{}", line);
}

void DesktopHost::OpenReadyGate() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Opening the gate again does nothing; it is not closed again.
    if (ready_) return;
    ready_ = true;
  }
  cv_.notify_all();
}

bool DesktopHost::ready() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ready_;
}

void DesktopHost::whenReady(std::function<void()> fn) {
  base::Go(
      [this, fn = std::move(fn)] {
        {
          std::unique_lock<std::mutex> lock(mu_);
          // The predicate is tested before sleeping, so a task started after the gate opened goes
          // straight on. Quitting wins when both flags are set.
          cv_.wait(lock, [this] { return ready_ || quitting_.load(); });
          if (quitting_.load()) return;
        }
        // Runs after the lock is released, so fn may itself call ready() or whenReady().
        fn();
      },
      "desktop-gated");
}

void DesktopHost::ShowMain() {
  whenReady([this] { shell_.ShowMain(); });
}

void DesktopHost::ToggleQuick() {
  whenReady([this] { shell_.ToggleQuick(); });
}

void DesktopHost::HideQuick() {
  if (!down_.load()) shell_.HideQuick();
}

base::Status DesktopHost::OpenURL(const std::string& url) {
  std::string low = base::AsciiLower(url.substr(0, 8));
  if (low.rfind("http://", 0) != 0 && low.rfind("https://", 0) != 0) return base::Fail("不支持的链接协议");
  if (platform::OpenWithSystem(url)) return {};
  return platform::OpenBrowser(url);
}

base::Status DesktopHost::OpenPath(const std::string& path) { return platform::OpenFolder(path); }

base::Status DesktopHost::CopyImage(const std::string& path) {
  // An empty string from the shell means success; any text falls through to the platform's copy.
  if (!down_.load() && shell_.CopyImage(path).empty()) return {};
  return platform::CopyImageFile(path);
}

base::Status DesktopHost::CopyText(const std::string& text) {
  if (!down_.load() && shell_.CopyText(text).empty()) return {};
  return platform::CopyTextOS(text);
}

base::Result<std::string> DesktopHost::PickDirectory() {
  if (down_.load()) return platform::PickDirectoryOS();
  PickResult r = shell_.PickDirectory("选择文件夹");
  // A cancelled choice is a success with an empty path, so callers must test for that.
  if (r.cancelled) return std::string();
  if (!r.error.empty()) {
    if (base::AsciiLower(r.error).find("cancel") != std::string::npos) return std::string();
    return platform::PickDirectoryOS();
  }
  return std::string(base::TrimSpace(r.path));
}

base::Status DesktopHost::SetHotkey(const std::string& hotkey) { return hotkeys_.Set(hotkey); }

base::Status DesktopHost::SetAutoStart(bool on) { return platform::SetAutoStart(on); }

void DesktopHost::Quit() {
  // Set before the shell is asked to quit, so that MainMayClose no longer turns the close into a
  // hide.
  markQuitting();
  if (!down_.load()) shell_.Quit();
}

void DesktopHost::Restart() {
  if (env_.restart) env_.restart();
  Quit();
}

void DesktopHost::markQuitting() {
  {
    // Under the lock, so that a gated task between its check and its wait cannot miss it.
    std::lock_guard<std::mutex> lock(mu_);
    quitting_.store(true);
  }
  cv_.notify_all();
}

bool DesktopHost::MainMayClose() {
  if (quitting_.load()) return true;
  // Without a minimizeToTray callback the window may close.
  return !(env_.minimizeToTray && env_.minimizeToTray());
}

void DesktopHost::HandleSecondInstance(const std::vector<std::string>& args) {
  // The first link found wins and the remaining arguments are ignored; the main window is then not
  // shown from here.
  for (const auto& a : args) {
    if (base::AsciiLower(a).rfind("velmora://", 0) == 0) {
      log("velmora: 收到另一次启动转交的链接");
      if (env_.handleDeepLink) env_.handleDeepLink(a);
      return;
    }
  }
  log("velmora: 另一次启动请求显示主窗口");
  ShowMain();
}

void DesktopHost::ShuttingDown() {
  markQuitting();
  // Released before down_ is set, while the shell may still be called.
  hotkeys_.Stop();
  // The shell is gone after this; later calls (a late handler, a signal) leave it alone.
  down_.store(true);
}

}  // namespace velmora::desktop
