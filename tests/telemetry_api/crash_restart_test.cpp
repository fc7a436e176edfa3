// The built executable dies of SIGSEGV and is started again: the crash log it left is reported
// once to the collector (with consent), without the folders it was run from, and replaced by an
// empty one.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "support/fake_collector.h"
#include "support/tempdir.h"
#include "support/velmora_process.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A velmora in browser mode on a free port, started with its own data root.
class Velmora : public VelmoraProcess {
 public:
  Velmora(const std::string& exe, const std::string& home)
      : VelmoraProcess(exe, home, {"web", "--port", "0", "--no-open"}) {}
  // Waits for the "ready" line of browser mode.
  bool WaitReady() { return WaitForOutput("按 Ctrl+C 停止。"); }
};

TEST(CrashRestart, ACrashIsReportedOnceByTheNextStart) {
  std::string exe = VelmoraProcess::Executable();
  ASSERT_FALSE(exe.empty());
  ASSERT_TRUE(fs::exists(exe)) << exe;

  TempDir t;
  FakeCollector collector;
  std::string home = (t.path() / "home-of-zhang").string();
  fs::create_directories(home);
  {
    std::ofstream f(fs::path(home) / "settings.json");
    f << R"({"siteBase": ")" << collector.URL()
      << R"(", "telemetryDisabled": false, "privacyConsentVersion": "2026-11", "privacyConsentAt": "2026-12-26T10:00:00Z"})";
  }
  const fs::path log = fs::path(home) / "crash-last.log";

  {
    Velmora first(exe, home);
    ASSERT_TRUE(first.WaitReady()) << first.printed();
    int status = first.KillAndWait(SIGSEGV);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  }
  std::string text = ReadAll(log);
  ASSERT_EQ(text.rfind("fatal error: signal 11 (SEGV)\n", 0), 0u) << text;

  Velmora second(exe, home);
  ASSERT_TRUE(second.WaitReady()) << second.printed();
  // The launch event (6 seconds after start) flushes the queue with the crash report in it.
  ASSERT_TRUE(collector.WaitForBatches(1, 30s));
  EXPECT_EQ(ReadAll(log), "");  // this run's log, empty while it runs
  int status = second.KillAndWait(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status));

  std::vector<nlohmann::ordered_json> crashes;
  for (const auto& e : collector.Events()) {
    if (e["event"] == "client_crash") crashes.push_back(e);
  }
  ASSERT_EQ(crashes.size(), 1u);
  const auto& p = crashes[0]["props"];
  EXPECT_EQ(p["message"], "fatal error: signal 11 (SEGV)");
  EXPECT_EQ(p["source"], "crash");
  EXPECT_EQ(p["severity"], "critical");
  EXPECT_EQ(p["os"], "linux");
  std::string stack = p["stack"];
  // Our own frames are named by the executable, or by our module library where the build links
  // them as shared libraries.
  EXPECT_TRUE(stack.find("velmora(") != std::string::npos || stack.find("libvelmora_") != std::string::npos)
      << stack;
  EXPECT_EQ(stack.find(t.path().string()), std::string::npos) << stack;
  EXPECT_EQ(stack.find("home-of-zhang"), std::string::npos) << stack;
}

}  // namespace
}  // namespace velmora::testing
