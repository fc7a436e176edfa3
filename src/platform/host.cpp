// The do-nothing host and the browser-mode host.
#include "base/strings.h"
#include "platform/autostart.h"
#include "platform/clipboard.h"
#include "platform/host.h"
#include "platform/open_url.h"

namespace velmora::platform {

namespace {
// The kind kUnavailable lets a caller tell a host without a desktop from an operation that was
// tried and failed.
base::Status noDesktop() {
  return base::Fail(base::Error("当前运行方式没有桌面环境，无法打开文件夹、链接或剪贴板", base::ErrorKind::kUnavailable));
}
}  // namespace

base::Status NopHost::CopyImage(const std::string&) { return noDesktop(); }
base::Status NopHost::CopyText(const std::string&) { return noDesktop(); }
base::Status NopHost::OpenPath(const std::string&) { return noDesktop(); }
base::Status NopHost::OpenURL(const std::string&) { return noDesktop(); }
// Fails instead of returning an empty path, which would read as the user cancelling.
base::Result<std::string> NopHost::PickDirectory() {
  return base::Fail(base::Error("当前运行环境不支持系统目录选择器", base::ErrorKind::kUnavailable));
}

base::Status OpenBrowser(const std::string& url) {
  std::string low = base::AsciiLower(url.substr(0, 8));
  if (low.rfind("http://", 0) != 0 && low.rfind("https://", 0) != 0) {
    return base::Fail("不支持的链接协议");
  }
  return OpenWithSystem(url);
}

base::Status WebHost::CopyImage(const std::string& path) { return CopyImageFile(path); }
base::Status WebHost::CopyText(const std::string& text) { return CopyTextOS(text); }
base::Status WebHost::OpenPath(const std::string& path) { return OpenFolder(path); }
base::Result<std::string> WebHost::PickDirectory() { return PickDirectoryOS(); }
base::Status WebHost::OpenURL(const std::string& url) { return OpenBrowser(url); }
// The qualifier is needed: a plain SetAutoStart(on) would find this member first and call itself
// without end.
base::Status WebHost::SetAutoStart(bool on) { return platform::SetAutoStart(on); }

}  // namespace velmora::platform
