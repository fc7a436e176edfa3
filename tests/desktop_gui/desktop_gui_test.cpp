// Desktop mode end to end: the built executable under Xvfb (run by ctest through xvfb-run and
// dbus-run-session), windows found with xdotool, a screenshot kept as an artifact.
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/strings.h"
#include "platform/process.h"
#include "support/tempdir.h"
#include "support/velmora_process.h"
#include "support/wait.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::VelmoraProcess;
using testing::WaitFor;

constexpr char kMainTitle[] = "Velmora生图工作台";
constexpr char kQuickTitle[] = "Velmora · 快门";

struct Out {
  int code = -1;
  std::string text;
};

Out run(const std::string& prog, const std::vector<std::string>& args, int seconds = 30) {
  platform::ProcessOptions o;
  o.program = prog;
  o.args = args;
  o.timeout = std::chrono::seconds(seconds);
  auto r = platform::Run(base::Context::Background(), o);
  if (!r) return {-1, r.error().message()};
  return {r->exit_code, r->stdout_data + r->stderr_data};
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (auto& l : base::Split(text, "\n"))
    if (!base::TrimSpace(l).empty()) out.emplace_back(base::TrimSpace(l));
  return out;
}

// The workbench's own top-level windows (class instance "velmora"; the tray's stand-in icon has
// another) whose title is exactly `title`. xdotool's patterns are matched byte-wise in the C
// locale, so the title is compared here.
std::vector<std::string> windows(const std::string& title, bool visibleOnly) {
  std::vector<std::string> args = {"search"};
  if (visibleOnly) args.push_back("--onlyvisible");
  args.insert(args.end(), {"--classname", "^velmora$"});
  std::vector<std::string> ids;
  for (const auto& id : lines(run("xdotool", args).text)) {
    Out name = run("xdotool", {"getwindowname", id});
    if (base::TrimSpace(name.text) == title) ids.push_back(id);
  }
  return ids;
}

// Clicks the tray menu entry `label` of process `pid` over D-Bus, as a tray host would.
bool clickTrayEntry(pid_t pid, const std::string& label) {
  const std::string bus = "org.freedesktop.DBus";
  Out names = run("gdbus", {"call", "--session", "--dest", bus, "--object-path", "/org/freedesktop/DBus", "--method",
                            bus + ".ListNames"});
  const std::string menu = "/org/ayatana/NotificationItem/velmora_client/Menu";
  size_t pos = 0;
  while ((pos = names.text.find("':", pos)) != std::string::npos) {
    size_t end = names.text.find('\'', pos + 1);
    std::string name = names.text.substr(pos + 1, end - pos - 1);
    pos = end;
    Out owner = run("gdbus", {"call", "--session", "--dest", bus, "--object-path", "/org/freedesktop/DBus", "--method",
                              bus + ".GetConnectionUnixProcessID", name});
    if (owner.text.find("uint32 " + std::to_string(pid) + ",") == std::string::npos) continue;
    Out layout = run("gdbus", {"call", "--session", "-t", "3", "--dest", name, "--object-path", menu, "--method",
                               "com.canonical.dbusmenu.GetLayout", "0", "int32 -1", "@as []"});
    size_t at = layout.text.find("'" + label + "'");
    if (at == std::string::npos) continue;
    size_t open = layout.text.rfind("<(", at);
    if (open == std::string::npos) continue;
    std::string id = std::to_string(std::atoi(layout.text.c_str() + open + 2));
    Out ev = run("gdbus", {"call", "--session", "--dest", name, "--object-path", menu, "--method",
                           "com.canonical.dbusmenu.Event", id, "clicked", "<0>", "uint32 0"});
    return ev.code == 0;
  }
  return false;
}

std::string between(const std::string& s, const std::string& a, const std::string& b) {
  size_t i = s.find(a);
  if (i == std::string::npos) return {};
  i += a.size();
  size_t j = s.find(b, i);
  return s.substr(i, j == std::string::npos ? std::string::npos : j - i);
}

class DesktopGui : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (ctest runs it under xvfb-run)";
    exe_ = VelmoraProcess::Executable();
    ASSERT_FALSE(exe_.empty());
    fs::create_directories(dir_ / "run");
    fs::create_directories(dir_ / "tmp");
    ::chmod((dir_ / "run").c_str(), 0700);
    env_ = {"DISPLAY=" + std::string(std::getenv("DISPLAY")),
            "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
            // A temporary folder of its own: an executable in the temporary folder is never
            // registered to start at login, and this build's may lie in /tmp (a clone there).
            "TMPDIR=" + (dir_ / "tmp").string(),
            "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
            "XDG_DATA_HOME=" + (dir_ / "data").string(),
            // GTK and fontconfig keep caches for the life of the process; they are not leaks of ours.
            "ASAN_OPTIONS=detect_leaks=0"};
    if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) env_.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + bus);
    if (const char* xa = std::getenv("XAUTHORITY")) env_.push_back(std::string("XAUTHORITY=") + xa);
  }

  std::unique_ptr<VelmoraProcess> start(const std::vector<std::string>& args) {
    return std::make_unique<VelmoraProcess>(exe_, (dir_ / "home").string(), args, env_, true);
  }

  std::string addressOf(VelmoraProcess& p) {
    if (!p.WaitForOutput("Velmora工作台已就绪：", std::chrono::seconds(90))) return {};
    return base::TrimSpace(between(p.printed(), "Velmora工作台已就绪：", "\n")).data();
  }

  fs::path artifacts() {
    fs::path d = fs::path(std::getenv("VELMORA_TEST_BINARY_DIR")) / "tests" / "desktop_gui" / "artifacts";
    fs::create_directories(d);
    return d;
  }

  TempDir tmp_;
  fs::path dir_ = tmp_.path();
  std::string exe_;
  std::vector<std::string> env_;
};

TEST_F(DesktopGui, StartAtLoginWithMinimizeToTrayShowsNoWindowUntilAsked) {
  auto p = start({"--autostart"});
  std::string addr = addressOf(*p);
  ASSERT_FALSE(addr.empty()) << p->printed();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_TRUE(windows(kMainTitle, true).empty());
  // The tray's entry shows it (the menu registers on the bus shortly after start).
  ASSERT_TRUE(WaitFor([&] { return clickTrayEntry(p->pid(), "打开主工作台"); }, std::chrono::seconds(30),
                      std::chrono::milliseconds(500)))
      << p->printed();
  EXPECT_TRUE(WaitFor([&] { return windows(kMainTitle, true).size() == 1; }, std::chrono::seconds(30)));

  // The quit route ends the process too.
  Out page = run("curl", {"-s", "-D", "-", "-o", "/dev/null", addr + "/"});
  std::string token = between(page.text, "vm=", ";");
  Out quit = run("curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", "-H", "X-Velmora-Token: " + token,
                          addr + "/api/app/quit"});
  EXPECT_EQ(quit.text, "200");
  auto st = p->WaitExit(std::chrono::seconds(30));
  ASSERT_TRUE(st.has_value()) << p->printed();
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << p->printed();
}

TEST_F(DesktopGui, MainWindowHandOverHotkeyAutostartAndQuit) {
  auto first = start({});
  std::string addr = addressOf(*first);
  ASSERT_FALSE(addr.empty()) << first->printed();
  ASSERT_EQ(addr.rfind("http://127.0.0.1:", 0), 0u) << addr;

  // The main window appears with its title once its page has loaded.
  ASSERT_TRUE(first->WaitForOutput("主窗口页面已加载", std::chrono::seconds(90))) << first->printed();
  ASSERT_TRUE(WaitFor([&] { return windows(kMainTitle, true).size() == 1; }, std::chrono::seconds(30)))
      << first->printed();
  std::string wid = windows(kMainTitle, true)[0];
  // Sized and placed for the 1920 x 1080 screen (no window manager: the work area is the screen).
  Out geo = run("xdotool", {"getwindowgeometry", wid});
  EXPECT_NE(geo.text.find("Position: 320,120"), std::string::npos) << geo.text;
  EXPECT_NE(geo.text.find("Geometry: 1280x840"), std::string::npos) << geo.text;
  // Let the page paint before the picture.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  Out shot = run("import", {"-window", wid, (artifacts() / "main-window.png").string()});
  EXPECT_EQ(shot.code, 0) << shot.text;
  EXPECT_TRUE(windows(kQuickTitle, true).empty());  // the quick window starts hidden

  // A second start with a deep link hands it over and ends; no second window opens.
  {
    auto second = start({"velmora://studio?theme=cat"});
    auto st = second->WaitExit(std::chrono::seconds(60));
    ASSERT_TRUE(st.has_value()) << second->printed();
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << second->printed();
    EXPECT_EQ(second->printed().find("已就绪"), std::string::npos) << second->printed();
  }
  EXPECT_TRUE(first->WaitForOutput("收到另一次启动转交的链接", std::chrono::seconds(10))) << first->printed();
  EXPECT_EQ(windows(kMainTitle, false).size(), 1u);

  // The hotkey toggles the quick window.
  run("xdotool", {"key", "alt+space"});
  ASSERT_TRUE(WaitFor([&] { return windows(kQuickTitle, true).size() == 1; }, std::chrono::seconds(15)))
      << first->printed();
  Out quickGeo = run("xdotool", {"getwindowgeometry", windows(kQuickTitle, true)[0]});
  EXPECT_NE(quickGeo.text.find("Position: 670,400"), std::string::npos) << quickGeo.text;  // centred
  EXPECT_NE(quickGeo.text.find("Geometry: 580x280"), std::string::npos) << quickGeo.text;
  run("xdotool", {"key", "alt+space"});
  EXPECT_TRUE(WaitFor([&] { return windows(kQuickTitle, true).empty(); }, std::chrono::seconds(15)));

  // Start at login through the settings route: the autostart entry is written, then removed.
  Out page = run("curl", {"-s", "-D", "-", "-o", "/dev/null", addr + "/"});
  std::string token = between(page.text, "vm=", ";");
  ASSERT_FALSE(token.empty()) << page.text;
  auto patch = [&](const std::string& body) {
    return run("curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "PATCH", "-H", "X-Velmora-Token: " + token,
                        "-H", "Content-Type: application/json", "--data", body, addr + "/api/settings"});
  };
  fs::path entry = dir_ / "config" / "autostart" / "velmora.desktop";
  EXPECT_EQ(patch(R"({"launchAtLogin":true})").text, "200");
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_NE(testing::ReadAll(entry).find(" --autostart"), std::string::npos);
  EXPECT_EQ(patch(R"({"launchAtLogin":false})").text, "200");
  EXPECT_FALSE(fs::exists(entry));
  // The URL scheme was registered for this executable.
  EXPECT_NE(testing::ReadAll(dir_ / "data" / "applications" / "velmora-url-handler.desktop").find(exe_),
            std::string::npos);

  // The tray's quit entry ends the process.
  ASSERT_TRUE(clickTrayEntry(first->pid(), "退出")) << first->printed();
  auto st = first->WaitExit(std::chrono::seconds(30));
  ASSERT_TRUE(st.has_value()) << first->printed();
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << first->printed();
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

TEST_F(DesktopGui, WithoutADisplayItRunsInBrowserMode) {
  // No DISPLAY and no WAYLAND_DISPLAY in its environment; the browser it opens is `true`.
  auto p = std::make_unique<VelmoraProcess>(exe_, (dir_ / "home").string(), std::vector<std::string>{"gui"},
                                            std::vector<std::string>{"BROWSER=true", "ASAN_OPTIONS=detect_leaks=0",
                                                                     "XDG_RUNTIME_DIR=" + (dir_ / "run").string()},
                                            true);
  ASSERT_TRUE(p->WaitForOutput("Web 模式已就绪", std::chrono::seconds(60))) << p->printed();
  EXPECT_NE(p->printed().find("没有图形显示"), std::string::npos) << p->printed();
}

TEST_F(DesktopGui, WithoutTheWindowModuleItSaysWhatToInstallAndEnds) {
  // The executable alone in a folder of its own: the module beside it is missing.
  fs::path lone = dir_ / "bin" / "velmora";
  fs::create_directories(lone.parent_path());
  std::error_code ec;
  fs::create_hard_link(exe_, lone, ec);
  if (ec) fs::copy_file(exe_, lone, ec);
  ASSERT_FALSE(ec) << ec.message();
  auto p = std::make_unique<VelmoraProcess>(lone.string(), (dir_ / "home").string(), std::vector<std::string>{}, env_, true);
  // Its dialog names the packages; answering it ends the process without starting the server.
  std::string dialog;
  ASSERT_TRUE(WaitFor(
      [&] {
        auto ids = windows("Velmora工作台需要 WebKitGTK", true);
        if (!ids.empty()) dialog = ids[0];
        return !ids.empty();
      },
      std::chrono::seconds(60), std::chrono::milliseconds(300)))
      << p->printed();
  // Real key events (XTEST) to the focused dialog: GTK ignores events sent to a window directly.
  run("xdotool", {"windowfocus", "--sync", dialog});
  run("xdotool", {"key", "Return"});
  auto st = p->WaitExit(std::chrono::seconds(30));
  ASSERT_TRUE(st.has_value()) << "the dialog did not end the process: " << p->printed();
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << p->printed();
  EXPECT_NE(p->printed().find("libwebkit2gtk-4.1-0"), std::string::npos) << p->printed();
  EXPECT_EQ(p->printed().find("已就绪"), std::string::npos) << p->printed();
}

}  // namespace
}  // namespace velmora
