// Desktop helpers that work without the window shell: show a path in the file manager, put a
// text or an image file on the clipboard, ask for a folder. Each starts a helper program from an
// argument vector (never a shell): the FileManager1 D-Bus call or xdg-open, wl-copy (Wayland) or
// xclip (X11), zenity. Texts reach the clipboard tools on their standard input.
#pragma once

#include <string>

#include "base/error.h"

namespace velmora::platform {

// A folder opens in the file manager; a file is shown selected in its folder. A missing path
// fails with the file-information error and starts nothing.
base::Status OpenFolder(const std::string& path);
// Fails with "复制图片失败：<cause> (<tool output>)".
base::Status CopyImageFile(const std::string& path);
base::Status CopyTextOS(const std::string& text);
// An empty path when the user cancels; "打开目录选择器失败：<cause>" when no dialog can be shown.
base::Result<std::string> PickDirectoryOS();

// The clipboard tool for this session: "wl-copy" under Wayland, "xclip" under X11, empty when
// neither is installed (looked up on PATH).
std::string ClipboardTool();

}  // namespace velmora::platform
