// The services the server holds for the life of the process, as the server sees them. Each is a
// small interface; the modules that implement them (web-service client, job manager, updater,
// telemetry, plugins, DSH bridge, skills, galleries, Obsidian, desktop shell) provide the real
// objects and the boot code installs them on the Server. Absent services are null pointers and
// every use checks for them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "server/http/http.h"

namespace velmora::server {

// Desktop operations for handlers (browser mode, desktop shell, or none).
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
};

// Optional extra of a Host: a folder picker. Handlers test for it with dynamic_cast.
class DirectoryPickerHost {
 public:
  virtual ~DirectoryPickerHost() = default;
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
};

// The browser-mode host: opens addresses and paths with the system's handler (xdg-open, argv
// only), switches start at login through the XDG autostart entry; the desktop-only operations
// (clipboard, windows, hotkey) do nothing or answer that they are not available.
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
};

// Opens an http or https address in the system browser; other schemes fail with "不支持的链接协议".
base::Status OpenBrowser(const std::string& url);

// One error report for the telemetry client.
struct ErrorReport {
  std::string Category;
  std::string Severity;
  std::string Source;
  std::string Route;
  std::string Location;
  std::string Domain;
  int Status = 0;
  std::string Message;
  std::string Stack;
};

class Telemetry {
 public:
  virtual ~Telemetry() = default;
  virtual bool ReportError(const ErrorReport& r) = 0;
  virtual void Track(const std::string& event, const base::Json& props) = 0;
  virtual void Flush(const base::Context& ctx) = 0;
  virtual void Start(const base::Context& ctx) = 0;
  virtual bool ReportPreviousCrash(const std::string& path) = 0;
};

// "GET /api/works/:id": upper-cased method, a blank, the path without its query, id-like
// segments replaced by ":id".
std::string NormalizeRoute(std::string_view method, std::string_view path);
// The host name of an address (lower case, at most 80 characters, loopback as "localhost").
std::string SanitizeDomain(std::string_view addr);

class Updater {
 public:
  virtual ~Updater() = default;
  virtual void LoadStaged() = 0;
  virtual void AutoLoop(const base::Context& ctx, base::Duration period) = 0;
  // Whether it applied, and the error.
  virtual std::pair<bool, std::optional<base::Error>> ApplyIfReady() = 0;
  virtual void SyncMode() = 0;
  virtual void NudgeAuto() = 0;
};

class JobManager {
 public:
  virtual ~JobManager() = default;
};

class PluginRuntime {
 public:
  virtual ~PluginRuntime() = default;
  // The built-in modules' states in registration order; null when there are none.
  virtual base::Json States() const = 0;
};

class DSHManager {
 public:
  virtual ~DSHManager() = default;
  virtual void SetHostEndpoint(const std::string& base, const std::string& token) = 0;
  virtual bool MatchRoute(std::string_view path) const = 0;
  virtual void ServeHTTP(http::ResponseWriter& w, http::Request& r) = 0;
  virtual void Stop() = 0;
};

struct SkillCheck {
  std::string ID;
  std::string LatestVersion;
  bool UpdateAvailable = false;
};
struct SkillUpdate {
  std::string ID;
  std::string Version;
  bool Changed = false;
};

class SkillsManager {
 public:
  virtual ~SkillsManager() = default;
  virtual base::Status EnsureBuiltin() = 0;
  virtual base::Result<SkillCheck> CheckUpdate(const base::Context& ctx, const std::string& id) = 0;
  virtual base::Result<SkillUpdate> Update(const base::Context& ctx, const std::string& id) = 0;
};

class GalleryRegistry {
 public:
  virtual ~GalleryRegistry() = default;
  std::function<void()> OnChange;
};

class ObsidianManager {
 public:
  virtual ~ObsidianManager() = default;
  std::string Dir;
};

// Records of the account subsystem that the server holds (their fields belong to it).
struct LoginState {};
struct DeepLinkIntent {};
struct AutoShareManager {};

}  // namespace velmora::server
