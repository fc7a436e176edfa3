// The do-nothing host and the browser-mode host.
#include <cctype>
#include <chrono>
#include <filesystem>

#include "base/strings.h"
#include "platform/autostart.h"
#include "platform/host.h"
#include "platform/open_url.h"
#include "platform/process.h"

namespace velmora::platform {

namespace {
base::Status noDesktop() { return base::Fail("no desktop host"); }
}  // namespace

base::Status NopHost::CopyImage(const std::string&) { return noDesktop(); }
base::Status NopHost::CopyText(const std::string&) { return noDesktop(); }
base::Status NopHost::OpenPath(const std::string&) { return noDesktop(); }
base::Status NopHost::OpenURL(const std::string&) { return noDesktop(); }

base::Status OpenBrowser(const std::string& url) {
  std::string low = base::AsciiLower(url.substr(0, 8));
  if (low.rfind("http://", 0) != 0 && low.rfind("https://", 0) != 0) {
    return base::Fail("不支持的链接协议");
  }
  return OpenWithSystem(url);
}

// Browser mode has no clipboard of its own: the page copies through the browser instead.
base::Status WebHost::CopyImage(const std::string&) { return base::Fail("当前运行环境不支持复制图片"); }
base::Status WebHost::CopyText(const std::string&) { return base::Fail("当前运行环境不支持复制文本"); }
namespace {

// file:// address of an absolute path, every byte outside [A-Za-z0-9-._~/] percent-encoded (so
// that a "," cannot split dbus-send's array argument).
std::string fileURI(const std::string& abs) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : abs) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

base::Status WebHost::OpenPath(const std::string& path) {
  if (path.empty()) return base::Fail("路径不能为空");
  // Absolute, so that a name beginning with "-" is never read as an option.
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) return base::Fail(base::Error(ec.message()));
  // The file manager shows the item selected in its folder. The item itself is never handed to
  // xdg-open: that would run its default handler (a script, a .desktop file).
  ProcessOptions o;
  o.program = "dbus-send";
  o.args = {"--session", "--type=method_call", "--print-reply", "--dest=org.freedesktop.FileManager1",
            "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems",
            "array:string:" + fileURI(abs.string()), "string:"};
  o.stdout_mode = Stdio::kNull;
  o.stderr_mode = Stdio::kNull;
  o.timeout = std::chrono::seconds(3);
  auto shown = Run(base::Context::Background(), o);
  if (shown && shown->Success()) return {};
  // No file manager on the bus: open the folder (a folder has no handler that runs anything).
  auto folder = std::filesystem::is_directory(abs, ec) ? abs : abs.parent_path();
  return OpenWithSystem(folder.string());
}
base::Status WebHost::OpenURL(const std::string& url) { return OpenBrowser(url); }
base::Status WebHost::SetAutoStart(bool on) { return platform::SetAutoStart(on); }

}  // namespace velmora::platform
