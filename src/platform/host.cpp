// The do-nothing host and the browser-mode host.
#include <filesystem>

#include "base/strings.h"
#include "platform/autostart.h"
#include "platform/host.h"
#include "platform/open_url.h"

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
base::Status WebHost::OpenPath(const std::string& path) {
  if (path.empty()) return base::Fail("路径不能为空");
  // Absolute, so that a name beginning with "-" is never read as an option.
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) return base::Fail(base::Error(ec.message()));
  return OpenWithSystem(abs.string());
}
base::Status WebHost::OpenURL(const std::string& url) { return OpenBrowser(url); }
base::Status WebHost::SetAutoStart(bool on) { return platform::SetAutoStart(on); }

}  // namespace velmora::platform
