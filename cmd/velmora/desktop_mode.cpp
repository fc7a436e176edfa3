#include "cmd/velmora/desktop_mode.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "account/manager.h"
#include "appdir/appdir.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/task.h"
#include "desktop/loader.h"
#include "desktop/run.h"
#include "platform/autostart.h"
#include "settings/settings.h"

extern char** environ;

namespace velmora::cmd {

namespace {

// Set for the process a restart starts: it waits for this one to let go of the instance lock.
constexpr char kRestartEnv[] = "VELMORA_RESTARTED";

bool haveDisplay() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

void restartSelf() {
  // The path read at start: an update renames the running file aside and puts the new one there.
  std::string prog = ExecutablePath();
  if (prog.empty()) return;
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(kRestartEnv) + "=1");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args{prog.data(), nullptr};
  pid_t pid = 0;
  // Not waited for: the new process outlives this one. A failure to start is ignored.
  if (posix_spawn(&pid, prog.c_str(), nullptr, nullptr, args.data(), envp.data()) == 0) {
    std::thread([pid] {
      int st = 0;
      while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
}

}  // namespace

DesktopStart PrepareDesktop(const std::vector<std::string>& argv) {
  DesktopStart d;
  if (!haveDisplay()) {
    base::Logf("velmora: 没有图形显示（DISPLAY 与 WAYLAND_DISPLAY 均未设置），改用浏览器模式");
    return d;
  }
  auto dir = desktop::RuntimeDir();
  if (!dir) {
    base::Logf("velmora: 单实例目录不可用：{}", dir.error().message());
  } else {
    const char* restarted = std::getenv(kRestartEnv);
    int wait = (restarted && *restarted) ? 15000 : 0;
    ::unsetenv(kRestartEnv);
    auto si = desktop::SingleInstance::Acquire(desktop::InstanceID(appdir::Root()), *dir, wait);
    if (!si) {
      base::Logf("velmora: 单实例检查失败：{}", si.error().message());
    } else if (!(*si)->primary()) {
      if (auto st = (*si)->Forward(argv); !st) {
        base::Logf("velmora: {}", st.error().message());
        d.exit = 1;
      } else {
        d.exit = 0;
      }
      return d;
    } else {
      d.instance = std::move(*si);
    }
  }
  auto shell = desktop::LoadShell();
  if (!shell) {
    desktop::ReportWebViewMissing(shell.error().message());
    d.exit = 0;
    return d;
  }
  std::string why;
  if (!(*shell)->Init(&why)) {
    base::Logf("velmora: {}，改用浏览器模式", why);
    return d;
  }
  d.shell = std::move(*shell);
  return d;
}

int RunDesktop(DesktopStart& d, const Args& a, Backend& backend, const base::Context& ctx,
               const std::function<void()>& release) {
  auto srv = backend.srv;
  settings::Settings st = settings::Get();
  if (!std::string(base::TrimSpace(st.privacyConsentVersion)).empty()) {
    bool on = st.launchAtLogin;
    base::Go([on] {
      if (auto r = platform::SetAutoStart(on); !r) base::Logf("同步开机自启设置失败：{}", r.error().message());
    }, "autostart-sync");
  }
  auto addr = srv->Listen(ctx, 18520);
  if (!addr) {
    base::Logf("启动服务失败：{}", addr.error().message());
    return 1;
  }
  base::Logf("Velmora工作台已就绪：{}", *addr);
  // The clipper's folder is refreshed in the background, paired with the address just taken.
  base::Go([srv] { (void)srv->hooks.EnsureClipperExtension(); }, "clipper-install");

  desktop::RunOptions o;
  o.version = kVersion;
  o.serverAddr = *addr;
  o.dataRoot = appdir::Root();
  o.showMain = !(a.autostart && st.minimizeToTray);
  o.deepLink = a.deepLink;
  o.instance = d.instance.get();
  server::Server* sp = srv.get();
  o.installHost = [sp](std::shared_ptr<platform::Host> h) { sp->setHost(std::move(h)); };
  o.handleDeepLink = [sp](const std::string& link) {
    if (sp->Account) sp->Account->HandleDeepLink(link);
  };
  o.minimizeToTray = [] { return settings::Get().minimizeToTray; };
  o.startupHotkey = [] {
    auto s = settings::Get();
    return s.quickShotEnabled ? s.quickShotHotkey : std::string();
  };
  o.restart = restartSelf;
  // Interrupt and terminate end the shell like the tray's quit.
  o.onHost = [ctx](std::shared_ptr<desktop::DesktopHost> h) {
    std::weak_ptr<desktop::DesktopHost> weak = h;
    base::Go([ctx, weak] {
      ctx.Wait();
      if (auto host = weak.lock(); host && !host->quitting()) host->Quit();
    }, "desktop-signal");
  };
  auto run = desktop::Run(*d.shell, std::move(o));
  // Later starts find no listener from here on; the lock goes with the process.
  d.instance.reset();
  release();
  srv->WaitShutdown();
  backend.shutdown();
  if (!run) {
    base::Logf("桌面界面异常：{}", run.error().message());
    return 1;
  }
  return 0;
}

}  // namespace velmora::cmd
