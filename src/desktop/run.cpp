/*
 * Connects the desktop host, the shell and the server for one session, then blocks in the shell's
 * main loop. Events from the shell reach the host through the callbacks in ShellEvents, while
 * startup work such as the hotkey and the first deep link goes through the host once the windows
 * exist.
 */
#include "desktop/run.h"

#include "base/log.h"
#include "base/task.h"
#include "desktop/layout.h"
#include "desktop/scheme.h"
#include "platform/open_url.h"

namespace velmora::desktop {

base::Status Run(Shell& shell, RunOptions o) {
  // Runs as its own task because xdg-mime may take up to ten seconds. A failure is only logged:
  // the windows work without the scheme.
  base::Go(
      [] {
        if (auto r = RegisterScheme(); !r) base::Logf("velmora:// register: {}", r.error().message());
      },
      "scheme-register");

  HostEnv env;
  env.minimizeToTray = o.minimizeToTray;
  env.handleDeepLink = o.handleDeepLink;
  env.restart = o.restart;
  auto host = std::make_shared<DesktopHost>(shell, env);
  if (o.installHost) o.installHost(host);
  if (o.onHost) o.onHost(host);
  if (o.instance) {
    DesktopHost* h = host.get();  // lives until after the instance stops serving
    o.instance->Serve([h](std::vector<std::string> args) { h->HandleSecondInstance(args); });
  }
  base::Logf("velmora: WebKitGTK {}", shell.WebViewVersion());

  Rect wa = shell.PrimaryWorkArea();
  MainWindowLayout layout = ComputeMainWindowLayout(wa);
  ShellOptions opts;
  opts.appName = kAppName;
  opts.quickTitle = kQuickTitle;
  opts.mainURL = o.serverAddr + "/";
  opts.quickURL = o.serverAddr + "/quick.html";
  opts.origin = o.serverAddr;
  opts.dataDir = o.dataRoot;
  opts.mainRect = layout.rect;
  opts.mainMinW = layout.minW;
  opts.mainMinH = layout.minH;
  opts.mainCentred = layout.centred;

  // The callbacks hold a plain pointer; the local shared_ptr keeps the host alive until shell.Run
  // has returned.
  DesktopHost* h = host.get();
  ShellEvents ev;
  ev.mainLoaded = [h] {
    base::Logf("velmora: 主窗口页面已加载");
    h->OpenReadyGate();
  };
  ev.mainMayClose = [h] { return h->MainMayClose(); };
  ev.trayShowMain = [h] { h->ShowMain(); };
  ev.trayToggleQuick = [h] { h->ToggleQuick(); };
  ev.trayQuit = [h] { h->Quit(); };
  // A new task per press, so that the grab's event handling never waits for the window work.
  ev.hotkeyPressed = [h] { base::Go([h] { h->ToggleQuick(); }, "hotkey"); };
  bool showMain = o.showMain;
  ev.started = [h, showMain] {
    // A hidden start opens the gate once the loop runs, without waiting for mainLoaded.
    if (!showMain) h->OpenReadyGate();
  };
  ev.log = [](const std::string& line) { base::Logf("{}", line); };
  ev.openExternal = [h](const std::string& url) { (void)h->OpenURL(url); };
  shell.Create(opts, std::move(ev));

  if (o.startupHotkey) {
    std::string hk = o.startupHotkey();
    if (!hk.empty()) {
      // A combination that cannot be grabbed is logged and startup goes on.
      if (auto st = host->SetHotkey(hk); !st) base::Logf("velmora hotkey: {}", st.error().message());
    }
  }
  if (o.showMain) host->ShowMain();
  if (!o.deepLink.empty() && o.handleDeepLink) {
    auto handle = o.handleDeepLink;
    std::string link = o.deepLink;
    // The handler and link are captured by value, so the callback does not depend on these locals
    // when the gate opens later.
    host->whenReady([handle, link] { handle(link); });
  }
  shell.Run();
  host->ShuttingDown();
  return {};
}

}  // namespace velmora::desktop
