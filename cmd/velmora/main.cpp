// Process entry of the workbench: `version`, browser mode (`web`) or desktop mode (default).
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "account/manager.h"
#include "base/log.h"
#include "base/task.h"
#include "cmd/velmora/desktop_mode.h"
#include "cmd/velmora/entry.h"
#include "netutil/http.h"
#include "platform/host.h"
#include "settings/settings.h"

namespace {

int g_signal_pipe[2] = {-1, -1};

void onSignal(int) {
  char b = 1;
  ssize_t n = ::write(g_signal_pipe[1], &b, 1);
  (void)n;
}

// Interrupt and terminate end one cancellation context. The returned function restores the
// default behaviour of both signals.
std::pair<velmora::base::Context, std::function<void()>> signalContext() {
  using namespace velmora;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  if (::pipe2(g_signal_pipe, O_CLOEXEC) == 0) {
    struct sigaction sa{};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::thread([cancel = cancel] {
      char b;
      while (::read(g_signal_pipe[0], &b, 1) < 0 && errno == EINTR) {
      }
      cancel();
    }).detach();
  }
  auto release = [cancel = cancel] {
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    cancel();
  };
  return {ctx, release};
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora;
  // Fixed allocator limits instead of the adaptive ones: after one large answer the adaptive
  // limits keep every later one up to twice its size in the arenas, and the free top of a
  // thread's arena is handed back only above that (a 5 MiB list left some 10 MiB resident for
  // good; the idle trim reaches only the main arena's top). Answers of 1 MiB and more get a
  // mapping of their own, returned when freed; an arena's free top above 512 KiB is returned.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 10);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "version") {
    std::printf("velmora %s\n", cmd::kVersion);
    return 0;
  }
  // Help and flag errors are answered before anything starts.
  cmd::Args a = cmd::ParseArgs(args);
  if (a.help) {
    std::fputs(cmd::Usage().c_str(), stdout);
    return 0;
  }
  cmd::FlagParse fp = cmd::ParseWebFlags(a.mode == "gui" ? std::vector<std::string>{} : a.flags);
  if (fp.exit >= 0) {
    std::fputs(fp.output.c_str(), fp.exit == 0 ? stdout : stderr);
    return fp.exit;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  (void)cmd::ExecutablePath();
  netutil::InstallDefaultTransport();
  cmd::CleanupOld();
  // Desktop mode settles before the back end boots: a later start hands over and ends, a
  // machine without a display or without the window shell runs in browser mode or says why.
  cmd::DesktopStart desk;
  if (a.mode == "gui") {
    desk = cmd::PrepareDesktop(args);
    if (desk.exit >= 0) return desk.exit;
  }
  auto [ctx, releaseSignals] = signalContext();

  auto backend = cmd::bootBackend(ctx);
  if (!backend) {
    base::Logf("Velmora初始化失败：{}", backend.error().message());
    return 1;
  }
  auto srv = backend->srv;
  auto shutdown = backend->shutdown;
  if (desk.shell) return cmd::RunDesktop(desk, a, *backend, ctx, releaseSignals);
  srv->setHost(std::make_shared<platform::WebHost>());
  int port = fp.flags.port > INT32_MAX ? -1 : static_cast<int>(fp.flags.port);
  auto addr = srv->Listen(ctx, port);
  if (!addr) {
    base::Logf("启动服务失败：{}", addr.error().message());
    return 1;
  }
  std::printf("Velmora工作台 Web 模式已就绪：%s\n按 Ctrl+C 停止。\n", addr->c_str());
  std::fflush(stdout);
  // The clipper's folder (and the clip token it holds) is made here, paired with the address just
  // taken, so that the GET routes that report it only read.
  base::Go([srv] { (void)srv->hooks.EnsureClipperExtension(); }, "clipper-install");
  // A link given at start is taken once the server listens (the front end reads it as the
  // pending link when it starts).
  if (!a.deepLink.empty() && srv->Account) srv->Account->HandleDeepLink(a.deepLink);
  if (!fp.flags.noOpen) (void)platform::OpenBrowser(*addr + "/");
  ctx.Wait();
  srv->WaitShutdown();
  shutdown();
  releaseSignals();
  return 0;
}
