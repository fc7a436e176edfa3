/*
 * Checks the desktop host against a shell that only logs what it is asked to do. Showing the main
 * window and toggling the quick window wait behind a ready gate and reach the shell some time
 * after it opens, while hiding, quitting, the clipboard and the hotkey go straight through. After
 * Quit or ShuttingDown, queued work is dropped. Each test builds the shell and Env before the
 * host, because the host uses both through references and callbacks and they must outlive it.
 */
#include "desktop/desktop_host.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "support/wait.h"

namespace velmora::desktop {
namespace {

using testing::WaitFor;

// Records what the host asks of the window shell.
class FakeShell : public Shell {
 public:
  bool Init(std::string*) override { return true; }
  std::string WebViewVersion() override { return "2.0.0"; }
  Rect PrimaryWorkArea() override { return {}; }
  void Create(const ShellOptions&, ShellEvents) override {}
  void Run() override {}
  void Quit() override { note("quit"); }
  void ShowMain() override { note("show-main"); }
  void HideQuick() override { note("hide-quick"); }
  void ToggleQuick() override { note("toggle-quick"); }
  // An empty string means success here and in GrabKey; other text is the error.
  std::string CopyText(const std::string& t) override {
    note("copy " + t);
    return {};
  }
  // Fails for any input, which sends the host to its fallback for images.
  std::string CopyImage(const std::string&) override { return "no image"; }
  PickResult PickDirectory(const std::string& title) override {
    note("pick " + title);
    return pick;
  }
  bool GrabAvailable() override { return true; }
  std::string GrabKey(unsigned mods, const std::string& key) override {
    note("grab " + std::to_string(mods) + " " + key);
    return {};
  }
  void UngrabKey() override { note("ungrab"); }

  // Returns a copy made under the lock, since gated calls may be logged while a test is reading.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> l(mu);
    return log;
  }
  bool saw(const std::string& c) {
    auto all = calls();
    return std::find(all.begin(), all.end(), c) != all.end();
  }
  PickResult pick;

 private:
  void note(const std::string& c) {
    std::lock_guard<std::mutex> l(mu);
    log.push_back(c);
  }
  std::mutex mu;
  std::vector<std::string> log;
};

// Backs the host's callbacks, which capture this object. The tray setting is read on each call, so
// a test can change it after the host is built.
struct Env {
  bool minimizeToTray = true;
  std::mutex mu;
  std::vector<std::string> links;
  HostEnv make() {
    HostEnv e;
    e.minimizeToTray = [this] { return minimizeToTray; };
    e.handleDeepLink = [this](const std::string& l) {
      std::lock_guard<std::mutex> g(mu);
      links.push_back(l);
    };
    e.log = [](const std::string&) {};
    return e;
  }
  size_t linkCount() {
    std::lock_guard<std::mutex> g(mu);
    return links.size();
  }
};

TEST(DesktopHost, GatedOperationsWaitForTheReadyGate) {
  FakeShell shell;
  Env env;
  DesktopHost host(shell, env.make());
  host.ShowMain();
  host.ToggleQuick();
  host.HideQuick();  // not gated
  // An absence cannot be waited for, so a call released too early gets 100 ms to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(shell.calls(), std::vector<std::string>{"hide-quick"});
  host.OpenReadyGate();
  host.OpenReadyGate();  // opens once
  ASSERT_TRUE(WaitFor([&] { return shell.calls().size() == 3; }, std::chrono::seconds(5)));
  EXPECT_TRUE(shell.saw("show-main"));
  EXPECT_TRUE(shell.saw("toggle-quick"));
}

TEST(DesktopHost, GatedWorkQueuedBeforeQuitNeverRuns) {
  FakeShell shell;
  Env env;
  DesktopHost host(shell, env.make());
  host.ShowMain();
  // Goes to the shell at once; the show request is still queued and is discarded even when the
  // gate opens.
  host.Quit();
  EXPECT_TRUE(host.quitting());
  host.OpenReadyGate();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(shell.calls(), std::vector<std::string>{"quit"});
}

TEST(DesktopHost, CloseToTrayFollowsTheSettingUntilQuit) {
  FakeShell shell;
  Env env;
  DesktopHost host(shell, env.make());
  env.minimizeToTray = true;
  EXPECT_FALSE(host.MainMayClose());
  env.minimizeToTray = false;
  EXPECT_TRUE(host.MainMayClose());
  env.minimizeToTray = true;
  // Beats the tray setting: from here on the window may close.
  host.ShuttingDown();
  EXPECT_TRUE(host.MainMayClose());
}

TEST(DesktopHost, ASecondStartsDeepLinkIsHandledAtOnceAndOtherwiseTheWindowShows) {
  FakeShell shell;
  Env env;
  DesktopHost host(shell, env.make());
  // The first argument that looks like a deep link wins, with the scheme matched in either case
  // and the link passed on as written. The flag before it and the second link are ignored.
  host.HandleSecondInstance({"--autostart", "VELMORA://studio/x", "velmora://second"});
  ASSERT_EQ(env.linkCount(), 1u);  // before the gate opens
  EXPECT_EQ(env.links[0], "VELMORA://studio/x");
  host.OpenReadyGate();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(shell.saw("show-main"));  // no extra show queued by the hand-over

  host.HandleSecondInstance({"--autostart"});
  EXPECT_TRUE(WaitFor([&] { return shell.saw("show-main"); }, std::chrono::seconds(5)));
  EXPECT_EQ(env.linkCount(), 1u);
}

TEST(DesktopHost, OpenURLTakesOnlyWebLinks) {
  FakeShell shell;
  Env env;
  DesktopHost host(shell, env.make());
  for (const char* u : {"file:///etc/passwd", "javascript:alert(1)", "velmora://x", ""}) {
    auto st = host.OpenURL(u);
    ASSERT_FALSE(st) << u;
    EXPECT_EQ(st.error().message(), "不支持的链接协议");
  }
}

TEST(DesktopHost, PickDirectoryTrimsAndTreatsCancelAsEmpty) {
  FakeShell shell;
  Env env;
  DesktopHost host(shell, env.make());
  // Path, error text, cancelled flag. A cancel may be reported by the flag or only in the error
  // text; both give an empty path and no failure.
  shell.pick = {"  /home/ann/Pictures \n", "", false};
  EXPECT_EQ(*host.PickDirectory(), "/home/ann/Pictures");
  shell.pick = {"", "", true};
  EXPECT_EQ(*host.PickDirectory(), "");
  shell.pick = {"", "Operation was Cancelled", false};
  EXPECT_EQ(*host.PickDirectory(), "");
  EXPECT_TRUE(shell.saw("pick 选择文件夹"));
}

TEST(DesktopHost, ClipboardAndHotkeyGoThroughTheShell) {
  FakeShell shell;
  Env env;
  DesktopHost host(shell, env.make());
  ASSERT_TRUE(host.CopyText("a \"b\" $c"));
  EXPECT_TRUE(shell.saw("copy a \"b\" $c"));
  ASSERT_TRUE(host.SetHotkey("Alt+Space"));
  EXPECT_TRUE(shell.saw("grab 1 space"));
  host.ShuttingDown();
  EXPECT_TRUE(shell.saw("ungrab"));
  // The image copy falls back to the OS helper, which fails for a missing file.
  EXPECT_FALSE(host.CopyImage("/no/such/file.png"));
}

}  // namespace
}  // namespace velmora::desktop

namespace velmora::desktop {
namespace {

// Hiding, quitting and the hotkey are cut off too, though they do not wait for the gate. The log
// stays empty, without even an ungrab, because no hotkey was held.
TEST(DesktopHost, AfterTheShellEndedNothingReachesIt) {
  FakeShell shell;
  Env env;
  DesktopHost host(shell, env.make());
  host.ShuttingDown();
  host.HideQuick();
  host.Quit();
  host.ShowMain();
  host.OpenReadyGate();
  EXPECT_FALSE(host.SetHotkey("Alt+Space"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(shell.calls().empty());
}

}  // namespace
}  // namespace velmora::desktop
