// The built executable in browser mode: start, answer /api/boot with the page's cookie token,
// stop on SIGTERM.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "raw_http.h"
#include "support/wait.h"
#include "test_env.h"

extern char** environ;

namespace velmora::testing {
namespace {

TEST(Executable, WebModeStartsAnswersAndStops) {
  const char* bin = std::getenv("VELMORA_TEST_BINARY_DIR");
  ASSERT_NE(bin, nullptr);
  std::string exe = std::string(bin) + "/cmd/velmora/velmora";
  ASSERT_TRUE(std::filesystem::exists(exe)) << exe;
  std::string home = TestHome() + "/exe-home";
  std::filesystem::create_directories(home);

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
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
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);

  // The printed address.
  std::string printed;
  int port = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::regex addr(R"(Web 模式已就绪：http://127\.0\.0\.1:(\d+))");
  std::smatch m;
  while (std::chrono::steady_clock::now() < deadline) {
    char buf[512];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    printed.append(buf, static_cast<size_t>(n));
    if (std::regex_search(printed, m, addr) && printed.find("按 Ctrl+C 停止。") != std::string::npos) {
      port = std::stoi(m[1]);
      break;
    }
  }
  ASSERT_GT(port, 0) << printed;

  RawResponse page = Request(port, "GET", "/");
  ASSERT_EQ(page.status, 200);
  std::string cookie = page.header("Set-Cookie");
  ASSERT_EQ(cookie.rfind("vm=", 0), 0u) << cookie;
  std::string token = cookie.substr(3, cookie.find(';') - 3);
  RawResponse boot = Request(port, "GET", "/api/boot", {{"Cookie", "vm=" + token}});
  ASSERT_EQ(boot.status, 200) << boot.body;
  EXPECT_NE(boot.body.find("\"token\":\"" + token + "\""), std::string::npos);
  EXPECT_NE(boot.body.find("\"dataDir\":\"" + home + "\""), std::string::npos);

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  pid_t done = 0;
  WaitFor([&] { return (done = ::waitpid(pid, &status, WNOHANG)) != 0; }, std::chrono::seconds(15),
          std::chrono::milliseconds(20));
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "did not stop after SIGTERM";
  }
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(out[0]);
  EXPECT_LT(ConnectLoopback(port), 0);
}

TEST(Executable, HelpPrintsTheUsageWithoutStarting) {
  const char* bin = std::getenv("VELMORA_TEST_BINARY_DIR");
  ASSERT_NE(bin, nullptr);
  std::string exe = std::string(bin) + "/cmd/velmora/velmora";
  for (std::vector<std::string> extra : {std::vector<std::string>{"--help"}, {"-h"}, {"web", "-h"}}) {
    SCOPED_TRACE(extra.back() + " after " + std::to_string(extra.size() - 1) + " argument(s)");
    std::string home = TestHome() + "/help-home";
    std::filesystem::remove_all(home);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> env = {"VELMORA_HOME=" + home, "VELMORA_SECRETS=memory", "HOME=" + home,
                                    "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {exe};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    std::string printed;
    int status = 0;
    pid_t done = 0;
    auto stopBy = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < stopBy) {
      char buf[512];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n > 0) printed.append(buf, static_cast<size_t>(n));
      else std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (done == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ::close(out[0]);
      ADD_FAILURE() << "still running: " << printed;
      continue;
    }
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) printed.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(printed.find("Usage"), std::string::npos) << printed;
    EXPECT_NE(printed.find("-port int"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("已就绪"), std::string::npos) << printed;
    EXPECT_FALSE(std::filesystem::exists(home + "/settings.json"));
  }
}

}  // namespace
}  // namespace velmora::testing
