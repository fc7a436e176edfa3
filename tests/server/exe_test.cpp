// The built executable in browser mode: start, answer /api/boot with the page's cookie token,
// stop on SIGTERM.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>

#include "base/files.h"
#include "base/json.h"
#include "netutil/url.h"
#include "support/raw_http.h"
#include "support/fake_provider.h"
#include "support/tempdir.h"
#include "support/velmora_process.h"
#include "support/wait.h"
#include "test_env.h"

namespace velmora::testing {
namespace {

TEST(Executable, WebModeStartsAnswersAndStops) {
  std::string exe = VelmoraProcess::Executable();
  ASSERT_FALSE(exe.empty());
  ASSERT_TRUE(std::filesystem::exists(exe)) << exe;
  std::string home = TestHome() + "/exe-home";
  std::filesystem::create_directories(home);

  VelmoraProcess proc(exe, home, {"web", "--port", "0", "--no-open"});
  ASSERT_TRUE(proc.started());

  // The printed address.
  int port = 0;
  std::regex addr(R"(Web 模式已就绪：http://127\.0\.0\.1:(\d+))");
  std::smatch m;
  const std::string& printed = proc.printed();
  if (proc.WaitForOutput("按 Ctrl+C 停止。") && std::regex_search(printed, m, addr)) port = std::stoi(m[1]);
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

  ASSERT_EQ(::kill(proc.pid(), SIGTERM), 0);
  auto status = proc.WaitExit(std::chrono::seconds(15));
  ASSERT_TRUE(status.has_value()) << "did not stop after SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_LT(ConnectLoopback(port), 0);
}

// The image library and what it loads stay out of the process until a picture needs them.
TEST(Executable, ImageLibraryLoadsWithTheFirstPicture) {
  std::string exe = VelmoraProcess::Executable();
  ASSERT_FALSE(exe.empty());
  std::string home = TestHome() + "/exe-vips-home";
  std::filesystem::create_directories(home);
  VelmoraProcess proc(exe, home, {"web", "--port", "0", "--no-open"});
  ASSERT_TRUE(proc.started());
  int port = 0;
  std::regex addr(R"(Web 模式已就绪：http://127\.0\.0\.1:(\d+))");
  std::smatch m;
  const std::string& printed = proc.printed();
  if (proc.WaitForOutput("按 Ctrl+C 停止。") && std::regex_search(printed, m, addr)) port = std::stoi(m[1]);
  ASSERT_GT(port, 0) << printed;
  auto loaded = [&] {
    auto maps = base::ReadFile("/proc/" + std::to_string(proc.pid()) + "/maps");
    EXPECT_TRUE(maps.has_value());
    return maps && maps->find("libvips") != std::string::npos;
  };
  RawResponse page = Request(port, "GET", "/");
  std::string cookie = page.header("Set-Cookie");
  std::string token = cookie.substr(3, cookie.find(';') - 3);
  ASSERT_EQ(Request(port, "GET", "/api/boot", {{"Cookie", "vm=" + token}}).status, 200);
  // Sanitizer builds link the library (see src/media/CMakeLists.txt).
#if defined(__SANITIZE_ADDRESS__)
  constexpr bool kLinked = true;
#elif defined(__has_feature)
  constexpr bool kLinked = __has_feature(address_sanitizer);
#else
  constexpr bool kLinked = false;
#endif
  if (!kLinked) {
    EXPECT_FALSE(loaded()) << "loaded at start-up";
  }

  std::string pic = home + "/pic.png";
  ASSERT_TRUE(base::WriteFileAtomic(pic, FakeProvider::PNG()));
  RawResponse preview =
      Request(port, "GET", "/files/local?p=" + netutil::QueryEscape(pic) + "&w=48", {{"Cookie", "vm=" + token}});
  EXPECT_EQ(preview.status, 200);
  EXPECT_EQ(preview.header("X-Velmora-Cache"), "miss");
  EXPECT_EQ(preview.body.substr(0, 2), "\xFF\xD8") << "a JPEG preview";
  EXPECT_TRUE(loaded());
  proc.KillAndWait(SIGTERM);
}

// A start after a kill -9: the temporaries of interrupted writes that are ours go (in the data
// root only old ones; in a vault no other workbench holds, young ones too), the rest stays; the
// data root and the files holding tokens and the library are the owner's alone.
TEST(Executable, AStartRemovesStaleTemporariesAndKeepsTheDataRootPrivate) {
  std::string exe = VelmoraProcess::Executable();
  ASSERT_FALSE(exe.empty());
  TempDir homeDir, vaultDir;
  const std::filesystem::path home = homeDir.path() / "data", vault = vaultDir.path();
  std::filesystem::create_directories(home);
  ::chmod(home.c_str(), 0755);
  ASSERT_TRUE(base::WriteFile(home / "settings.json", base::Marshal(base::Json{{"articleVaultDir", vault.string()},
                                                                                 {"worksDir", (home / "works").string()}})));
  ::chmod((home / "settings.json").c_str(), 0644);
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  struct Left {
    std::filesystem::path path;
    bool old;
    bool stale;  // to be removed
  } left[] = {
      {vault / "notes" / ".Idea.md.tmp-0badf00d", true, true},
      {vault / ".Top.md.tmp-12ab34cd", true, true},
      {home / "settings.json.tmp-deadbeef", true, true},
      {home / "library" / "inspirations" / "insp_1.png.tmp-a1b2c3d4", true, true},
      {vault / "notes" / "Idea.md", true, false},
      {vault / "notes" / ".Idea.md.tmp-notours", true, false},
      {vault / "notes" / ".Draft.md.tmp-fedcba98", false, true},  // young, but nobody else holds the vault
      {home / "library" / "inspirations" / "insp_2.png.tmp-0a0b0c0d", false, false},  // young: perhaps still being written
  };
  for (const auto& l : left) {
    std::filesystem::create_directories(l.path.parent_path());
    ASSERT_TRUE(base::WriteFile(l.path, "half"));
    if (l.old) std::filesystem::last_write_time(l.path, old);
  }

  VelmoraProcess proc(exe, home.string(), {"web", "--port", "0", "--no-open"});
  ASSERT_TRUE(proc.started());
  ASSERT_TRUE(proc.WaitForOutput("按 Ctrl+C 停止。")) << proc.printed();
  EXPECT_TRUE(WaitFor(
      [&] {
        for (const auto& l : left)
          if (l.stale && std::filesystem::exists(l.path)) return false;
        return true;
      },
      std::chrono::seconds(30)));
  for (const auto& l : left) EXPECT_EQ(std::filesystem::exists(l.path), !l.stale) << l.path;

  auto modeOf = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  EXPECT_EQ(modeOf(home), 0700u);
  EXPECT_EQ(modeOf(home / "settings.json"), 0600u);
  EXPECT_EQ(modeOf(home / "db.sqlite"), 0600u);
  proc.KillAndWait(SIGTERM);
}

TEST(Executable, HelpPrintsTheUsageWithoutStarting) {
  std::string exe = VelmoraProcess::Executable();
  ASSERT_FALSE(exe.empty());
  for (std::vector<std::string> extra : {std::vector<std::string>{"--help"}, {"-h"}, {"web", "-h"}}) {
    SCOPED_TRACE(extra.back() + " after " + std::to_string(extra.size() - 1) + " argument(s)");
    std::string home = TestHome() + "/help-home";
    std::filesystem::remove_all(home);
    VelmoraProcess proc(exe, home, extra);
    ASSERT_TRUE(proc.started());
    auto status = proc.WaitExit(std::chrono::seconds(30));
    const std::string& printed = proc.printed();
    if (!status) {
      ADD_FAILURE() << "still running: " << printed;
      continue;
    }
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_NE(printed.find("Usage"), std::string::npos) << printed;
    EXPECT_NE(printed.find("-port int"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("已就绪"), std::string::npos) << printed;
    EXPECT_FALSE(std::filesystem::exists(home + "/settings.json"));
  }
}

}  // namespace
}  // namespace velmora::testing
