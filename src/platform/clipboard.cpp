#include "platform/clipboard.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "base/strings.h"
#include "platform/open_url.h"
#include "platform/process.h"

namespace velmora::platform {

namespace fs = std::filesystem;

namespace {

bool onPath(const std::string& prog) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  for (const auto& dir : base::Split(path, ":")) {
    if (dir.empty()) continue;
    if (::access((fs::path(dir) / prog).c_str(), X_OK) == 0) return true;
  }
  return false;
}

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

std::string imageType(const fs::path& p) {
  std::string ext = base::AsciiLower(p.extension().string());
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".webp") return "image/webp";
  if (ext == ".gif") return "image/gif";
  return "image/png";
}

// Clipboard tools stay behind to serve the selection: their output goes nowhere, so that the
// call never waits for a process that holds our pipes.
ProcessOptions clipRun(const std::string& tool) {
  ProcessOptions o;
  o.program = tool;
  o.stdin_mode = Stdio::kPipe;
  o.stdout_mode = Stdio::kNull;
  o.stderr_mode = Stdio::kNull;
  o.timeout = std::chrono::seconds(10);
  return o;
}

}  // namespace

std::string ClipboardTool() {
  const char* wl = std::getenv("WAYLAND_DISPLAY");
  const char* x = std::getenv("DISPLAY");
  if (wl && *wl && onPath("wl-copy")) return "wl-copy";
  if (x && *x && onPath("xclip")) return "xclip";
  return {};
}

base::Status OpenFolder(const std::string& path) {
  if (path.empty()) return base::Fail("路径不能为空");
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return base::Fail(base::Error(ec ? ec.message() : "no such file or directory"));
  // Absolute, so that a name beginning with "-" is never read as an option.
  auto abs = fs::absolute(path, ec);
  if (ec) return base::Fail(base::Error(ec.message()));
  // The file manager shows the item selected in its folder. The item itself is never handed to
  // xdg-open: that would run its default handler (a script, a .desktop file).
  ProcessOptions o;
  o.program = "dbus-send";
  o.args = {"--session", "--type=method_call", "--print-reply", "--dest=org.freedesktop.FileManager1",
            "/org/freedesktop/FileManager1",
            fs::is_directory(st) ? "org.freedesktop.FileManager1.ShowFolders"
                                 : "org.freedesktop.FileManager1.ShowItems",
            "array:string:" + fileURI(abs.string()), "string:"};
  o.stdout_mode = Stdio::kNull;
  o.stderr_mode = Stdio::kNull;
  o.timeout = std::chrono::seconds(3);
  auto shown = Run(base::Context::Background(), o);
  if (shown && shown->Success()) return {};
  // No file manager on the bus: open the folder (a folder has no handler that runs anything).
  auto folder = fs::is_directory(st) ? abs : abs.parent_path();
  return OpenWithSystem(folder.string());
}

base::Status CopyTextOS(const std::string& text) {
  std::string tool = ClipboardTool();
  if (tool.empty()) return base::Fail("未找到剪贴板工具（wl-copy 或 xclip）");
  ProcessOptions o = clipRun(tool);
  if (tool == "xclip") o.args = {"-selection", "clipboard", "-in"};
  o.stdin_data = text;
  auto r = Run(base::Context::Background(), o);
  if (!r) return base::Fail(r.error());
  if (!r->Success()) return base::Fail(base::Errorf("{}: {}", tool, r->ErrorText()));
  return {};
}

base::Status CopyImageFile(const std::string& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return base::Fail(base::Error(ec ? ec.message() : "no such file"));
  auto fail = [](const std::string& cause, const std::string& out) {
    return base::Fail(base::Errorf("复制图片失败：{} ({})", cause, base::TrimSpace(out)));
  };
  std::string tool = ClipboardTool();
  if (tool.empty()) return fail("未找到剪贴板工具（wl-copy 或 xclip）", "");
  auto data = [&]() -> base::Result<std::string> {
    std::string out;
    FILE* f = std::fopen(path.c_str(), "rbe");
    if (!f) return base::Fail("无法读取图片");
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
  }();
  if (!data) return fail(data.error().message(), "");
  ProcessOptions o = clipRun(tool);
  std::string type = imageType(path);
  if (tool == "xclip") o.args = {"-selection", "clipboard", "-t", type, "-in"};
  else o.args = {"--type", type};
  o.stdin_data = std::move(*data);
  auto r = Run(base::Context::Background(), o);
  if (!r) return fail(r.error().message(), "");
  if (!r->Success()) return fail(r->ErrorText(), r->stderr_data);
  return {};
}

base::Result<std::string> PickDirectoryOS() {
  if (!onPath("zenity")) return base::Fail("打开目录选择器失败：未找到 zenity");
  ProcessOptions o;
  o.program = "zenity";
  o.args = {"--file-selection", "--directory", "--title=选择文件夹"};
  o.stdout_limit = 64 * 1024;
  auto r = Run(base::Context::Background(), o);
  if (!r) return base::Fail(base::Error::Prefix("打开目录选择器失败：", r.error()));
  if (r->exit_code == 1) return std::string();  // cancelled
  if (!r->Success()) return base::Fail(base::Errorf("打开目录选择器失败：{}", r->ErrorText()));
  return std::string(base::TrimSpace(r->stdout_data));
}

}  // namespace velmora::platform
