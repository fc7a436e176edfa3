// The built executable dies of SIGSEGV and is started again: the crash log it left is reported
// once to the collector (with consent), without the folders it was run from, and replaced by an
// empty one.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/fake_collector.h"
#include "support/tempdir.h"

extern char** environ;

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A velmora in browser mode on a free port, started with its own data root.
class Velmora {
 public:
  Velmora(const std::string& exe, const std::string& home) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> env = {"VELMORA_HOME=" + home, "VELMORA_SECRETS=memory", "HOME=" + home,
                                    "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {exe, "web", "--port", "0", "--no-open"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    out_ = out[0];
  }
  ~Velmora() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // Waits for the "ready" line of browser mode.
  bool WaitReady() {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      char buf[512];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return false;
      printed_.append(buf, static_cast<size_t>(n));
      if (printed_.find("按 Ctrl+C 停止。") != std::string::npos) return true;
    }
    return false;
  }
  // Sends sig and waits for the process to end; returns its wait status.
  int KillAndWait(int sig) {
    ::kill(pid_, sig);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
    return status;
  }
  const std::string& printed() const { return printed_; }

 private:
  pid_t pid_ = 0;
  int out_ = -1;
  std::string printed_;
};

TEST(CrashRestart, ACrashIsReportedOnceByTheNextStart) {
  const char* bin = std::getenv("VELMORA_TEST_BINARY_DIR");
  ASSERT_NE(bin, nullptr);
  std::string exe = std::string(bin) + "/cmd/velmora/velmora";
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
  EXPECT_NE(stack.find("velmora("), std::string::npos) << stack;
  EXPECT_EQ(stack.find(t.path().string()), std::string::npos) << stack;
  EXPECT_EQ(stack.find("home-of-zhang"), std::string::npos) << stack;
}

}  // namespace
}  // namespace velmora::testing
