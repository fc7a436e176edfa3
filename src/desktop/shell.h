// The window shell: the GTK windows, the tray and the X11 key grab, built as a module of its own
// (libvelmora-desktop.so) that the executable opens with dlopen only in desktop mode, so that
// browser mode runs on machines without GTK or WebKitGTK.
//
// This header is the whole contract between the two sides. It holds only abstract classes and
// standard-library values: the module links nothing of the workbench, and the workbench sees no
// GTK type. Strings returned as errors are empty on success.
#pragma once

#include <functional>
#include <string>

namespace velmora::desktop {

// The version of this contract; the loader refuses a module built against another one.
inline constexpr int kShellABI = 1;

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

// What the shell reports back. Every callback runs on the UI thread, so none of them may wait
// for a synchronous UI call of the Shell.
struct ShellEvents {
  std::function<void()> mainLoaded;        // the main page finished its first navigation
  std::function<bool()> mainMayClose;      // true: the close goes ahead; false: hide instead
  std::function<void()> trayShowMain;      // tray click or "打开主工作台"
  std::function<void()> trayToggleQuick;   // "唤起快门窗"
  std::function<void()> trayQuit;          // "退出"
  std::function<void()> hotkeyPressed;     // the grabbed key combination was pressed
  std::function<void()> started;           // the main loop is running
  std::function<void(const std::string&)> log;  // one log line
  std::function<void(const std::string&)> openExternal;  // a navigation away from the workbench
};

struct ShellOptions {
  std::string appName;      // main window title, tray tooltip
  std::string quickTitle;   // quick window title
  std::string mainURL;      // server address + "/"
  std::string quickURL;     // server address + "/quick.html"
  std::string origin;       // the only origin the web views may show
  std::string dataDir;      // web-view data and cache live below it
  std::string iconPNG;      // bytes of the 64 x 64 tray/app icon (may be empty)
  Rect mainRect;            // from the layout of the primary work area
  int mainMinW = 0, mainMinH = 0;
  bool mainCentred = false;
};

struct PickResult {
  std::string path;
  std::string error;   // non-empty: the dialog could not be shown
  bool cancelled = false;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Opens the display; false (with the reason) when there is none. Call before anything else.
  virtual bool Init(std::string* why) = 0;
  // WebKitGTK's version, such as "2.50.6".
  virtual std::string WebViewVersion() = 0;
  // The primary monitor's work area (all zero when there is none).
  virtual Rect PrimaryWorkArea() = 0;
  // Builds the windows (hidden) and the tray. Call once, on the thread that will run Run.
  virtual void Create(const ShellOptions& opts, ShellEvents events) = 0;
  // Runs the main loop until Quit.
  virtual void Run() = 0;
  // Asks the main loop to end; safe from any thread, also before or after Run.
  virtual void Quit() = 0;

  // Synchronous UI-thread work, callable from any thread; they return at once when the loop is
  // not running.
  virtual void ShowMain() = 0;
  virtual void HideQuick() = 0;
  virtual void ToggleQuick() = 0;
  virtual std::string CopyText(const std::string& text) = 0;
  virtual std::string CopyImage(const std::string& path) = 0;
  virtual PickResult PickDirectory(const std::string& title) = 0;

  // The global key grab. mods: bits of kModAlt.. kModSuper; key: an X keysym name ("space").
  // An empty error on success; GrabAvailable is false where no X11 display is used (Wayland).
  virtual bool GrabAvailable() = 0;
  virtual std::string GrabKey(unsigned mods, const std::string& keysym) = 0;
  virtual void UngrabKey() = 0;
};

inline constexpr unsigned kModAlt = 0x1, kModCtrl = 0x2, kModShift = 0x4, kModSuper = 0x8;

// The module's one exported function (C linkage, so that dlsym finds it by this name).
using ShellFactory = Shell* (*)(int abi);
inline constexpr char kShellFactoryName[] = "velmora_desktop_shell_new";

}  // namespace velmora::desktop
