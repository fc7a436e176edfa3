/*
 * Switches start at login on or off by writing or removing one desktop entry in the user's
 * autostart directory. SetAutoStart takes the given executable, or the running one when none is
 * given, and skips temporary builds.
 */
#include "platform/autostart.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/files.h"

namespace velmora::platform {

std::string AutoStartEntryPath() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path base = (xdg && *xdg) ? std::filesystem::path(xdg)
                                             : std::filesystem::path(base::HomeDir()) / ".config";
  return (base / "autostart" / "velmora.desktop").string();
}

// Inside the quotes a backslash protects special characters, and % is doubled because Exec uses it
// for field codes: /opt/a$b%c becomes "/opt/a\$b%%c".
std::string DesktopExecQuote(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

bool IsTempExecutable(const std::string& path) {
  std::string p = std::filesystem::path(path).lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty() || p == ".") return true;
  std::string name = std::filesystem::path(p).filename().string();
  if (name.size() > 5 && name.compare(name.size() - 5, 5, ".test") == 0) return true;
  const char* env = std::getenv("TMPDIR");
  std::string tmp = std::filesystem::path(env && *env ? env : "/tmp").lexically_normal().string();
  while (tmp.size() > 1 && tmp.back() == '/') tmp.pop_back();
  if (tmp.empty()) return false;
  // Appending the slash keeps /tmpfoo from counting as inside /tmp.
  return p == tmp || p.rfind(tmp + "/", 0) == 0;
}

base::Status SetAutoStart(bool on, const std::string& exe) {
  std::string path = AutoStartEntryPath();
  std::error_code ec;
  if (!on) {
    // Removing a missing file sets no error, so switching off twice succeeds.
    std::filesystem::remove(path, ec);
    if (ec) return base::Fail(base::Error(ec.message()));
    return {};
  }
  std::string self = exe;
  if (self.empty()) {
    self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec) return base::Fail(base::Errorf("无法获取程序路径：{}", ec.message()));
  }
  // Reports success without writing, and an existing entry stays as it was.
  if (IsTempExecutable(self)) return {};
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::string entry =
      "[Desktop Entry]\nType=Application\nName=Velmora\nExec=" + DesktopExecQuote(self) +
      " --autostart\nX-GNOME-Autostart-enabled=true\nTerminal=false\n";
  return base::WriteFileAtomic(path, entry);
}

}  // namespace velmora::platform
