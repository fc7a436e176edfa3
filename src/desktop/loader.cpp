/*
 * Finds and opens the window-shell module, and tells the user when it cannot be used. LoadShell
 * tries the candidate paths in order and returns the Shell from the first module that loads and
 * accepts the ABI number. ReportWebViewMissing is the separate failure path, which needs nothing
 * from the module.
 */
#include "desktop/loader.h"

#include <dlfcn.h>

#include <filesystem>
#include <vector>

#include "base/log.h"

namespace velmora::desktop {

namespace fs = std::filesystem;

std::vector<std::string> ShellModuleCandidates(const std::string& exeDir) {
  fs::path d(exeDir);
  // With exeDir "/usr/bin" the second path becomes "/usr/lib/velmora/libvelmora-desktop.so";
  // lexically_normal folds the ".." as text, without touching the disk.
  return {(d / kShellModuleName).string(), (d / ".." / "lib" / "velmora" / kShellModuleName).lexically_normal().string()};
}

base::Result<std::unique_ptr<Shell>> LoadShell() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Fail(base::Errorf("无法获取程序路径：{}", ec.message()));
  // This text survives only when neither candidate exists. A later failure overwrites it, so the
  // caller sees the reason from the last module tried.
  std::string lastErr = "未找到桌面界面模块 " + std::string(kShellModuleName);
  for (const auto& path : ShellModuleCandidates(exe.parent_path().string())) {
    if (!fs::exists(path, ec)) continue;
    // Absolute paths only: the loader never searches LD_LIBRARY_PATH or the working folder.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      const char* e = dlerror();
      lastErr = e ? e : "dlopen failed";
      continue;
    }
    auto factory = reinterpret_cast<ShellFactory>(dlsym(h, kShellFactoryName));
    // A missing symbol and a factory that returns null for this ABI end the same way: the module
    // is closed and the next path is tried.
    Shell* shell = factory ? factory(kShellABI) : nullptr;
    if (!shell) {
      lastErr = "桌面界面模块版本不符：" + path;
      dlclose(h);
      continue;
    }
    // The handle is deliberately not closed: the Shell's virtual methods, its destructor included,
    // are code inside the module.
    return std::unique_ptr<Shell>(shell);
  }
  return base::Fail(lastErr);
}

std::string WebViewMissingText() {
  return "当前系统缺少 WebKitGTK 4.1 运行库，无法打开桌面窗口。\n\n"
         "可运行 sudo apt install libwebkit2gtk-4.1-0 libayatana-appindicator3-1 安装，或临时使用 "
         "\"velmora web\" 在浏览器中打开。";
}

namespace {

// GTK opened by name, so that this works exactly when GTK is installed without WebKitGTK.
void gtkDialog(const std::string& title, const std::string& text) {
  void* h = dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_LOCAL);
  if (!h) return;
  using InitCheck = int (*)(int*, char***);
  using NewDialog = void* (*)(void*, int, int, int, const char*, ...);
  using SetTitle = void (*)(void*, const char*);
  using Run = int (*)(void*);
  using Destroy = void (*)(void*);
  auto init = reinterpret_cast<InitCheck>(dlsym(h, "gtk_init_check"));
  auto make = reinterpret_cast<NewDialog>(dlsym(h, "gtk_message_dialog_new"));
  auto setTitle = reinterpret_cast<SetTitle>(dlsym(h, "gtk_window_set_title"));
  auto run = reinterpret_cast<Run>(dlsym(h, "gtk_dialog_run"));
  auto destroy = reinterpret_cast<Destroy>(dlsym(h, "gtk_widget_destroy"));
  // gtk_init_check returns false without a display, where gtk_init would end the process.
  if (!init || !make || !setTitle || !run || !destroy || !init(nullptr, nullptr)) return;
  // GTK_MESSAGE_ERROR = 3, GTK_BUTTONS_OK = 1, GTK_DIALOG_MODAL = 1.
  void* dlg = make(nullptr, 1, 3, 1, "%s", text.c_str());
  if (!dlg) return;
  setTitle(dlg, title.c_str());
  // Blocks until the user dismisses the dialog.
  run(dlg);
  destroy(dlg);
}

}  // namespace

void ReportWebViewMissing(const std::string& why) {
  base::Logf("velmora: WebKitGTK 4.1 missing ({}); use 'velmora web' or install libwebkit2gtk-4.1-0", why);
  gtkDialog(kWebViewMissingTitle, WebViewMissingText());
}

}  // namespace velmora::desktop
