// Replacing the executable: the new file in place, the old one kept beside it, and a failure
// that leaves the old file where it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/tempdir.h"
#include "updater/replace.h"

namespace velmora::updater {
namespace {

namespace fs = std::filesystem;
using testing::ReadAll;

// Success leaves three files with content: the new build under the executable's name, the old
// build beside it with .old added, and the staged file where it was.
TEST(ReplaceExecutable, PutsTheNewFileInPlaceAndKeepsTheOld) {
  testing::TempDir dir;
  auto exe = dir.Write("bin/velmora", "old build").string();
  auto staged = dir.Write("updates/velmora-linux-amd64", "new build").string();
  ASSERT_TRUE(ReplaceExecutable(exe, staged));
  EXPECT_EQ(ReadAll(exe), "new build");
  EXPECT_EQ(ReadAll(exe + ".old"), "old build");
  EXPECT_EQ(ReadAll(staged), "new build");  // copied, not moved
  struct stat st{};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Nothing else is left beside it.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir / "bin")) names.push_back(e.path().filename().string());
  // Directory order is unspecified, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"velmora", "velmora.old"}));
}

TEST(ReplaceExecutable, TakesTheProcessNameWhenTheBackupNameIsTaken) {
  testing::TempDir dir;
  auto exe = dir.Write("bin/velmora", "old build").string();
  auto staged = dir.Write("new", "new build").string();
  // The inner folder makes .old non-empty, so a file cannot be renamed over it. The backup then
  // has to take the name velmora.old. followed by the process id.
  fs::create_directories(exe + ".old/keep");  // a folder that cannot be replaced by the backup
  ASSERT_TRUE(ReplaceExecutable(exe, staged));
  EXPECT_EQ(ReadAll(exe), "new build");
  EXPECT_EQ(ReadAll(exe + ".old." + std::to_string(::getpid())), "old build");
  EXPECT_TRUE(fs::is_directory(exe + ".old/keep"));
}

TEST(ReplaceExecutable, FailureLeavesTheOldFile) {
  testing::TempDir dir;
  auto exe = dir.Write("bin/velmora", "old build").string();
  auto st = ReplaceExecutable(exe, (dir / "missing").string());
  ASSERT_FALSE(st);
  // rfind with start 0 looks at the beginning alone, so this is a prefix test; the cause after the
  // prefix may vary.
  EXPECT_EQ(st.error().message().rfind("替换程序失败：", 0), 0u) << st.error().message();
  EXPECT_EQ(ReadAll(exe), "old build");
  EXPECT_FALSE(fs::exists(exe + ".old"));

  // A folder the process may not write into: four attempts, then the old file is untouched.
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  auto staged = dir.Write("new", "new build").string();
  ::chmod((dir / "bin").c_str(), 0555);
  int waits = 0;
  // The third argument stands in for the pause between attempts, so the retries finish without
  // real waiting.
  st = ReplaceExecutable(exe, staged, [&](std::chrono::milliseconds) { ++waits; });
  ::chmod((dir / "bin").c_str(), 0755);
  // ASSERT leaves the test at once, so it comes after the folder is writable again; otherwise a
  // failure would leave a folder that cleanup cannot empty.
  ASSERT_FALSE(st);
  EXPECT_EQ(ReadAll(exe), "old build");
}

// A name qualifies when it is the executable's name plus .old, alone or followed by a dot and
// more. velmora.older lacks the dot, other.old.1 has another base name, and velmora.old.dir fits
// by name but stays because it is a folder.
TEST(CleanupOld, RemovesOnlyBackupFiles) {
  testing::TempDir dir;
  auto exe = dir.Write("velmora", "x").string();
  dir.Write("velmora.old", "1");
  dir.Write("velmora.old.4242", "2");
  dir.Write("velmora.old.4242.3", "3");
  dir.Write("velmora.older", "keep");
  dir.Write("other.old.1", "keep");
  fs::create_directories(dir / "velmora.old.dir");
  CleanupOld(exe);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"other.old.1", "velmora", "velmora.old.dir", "velmora.older"}));
}

// Paths are compared by whole components once dot segments are resolved. /a/b/c/../d becomes
// /a/b/d and is inside /a/b, /a/b/../c becomes /a/c and is not, and /a/bc merely shares leading
// characters. A folder counts as within itself.
TEST(IsWithinDir, ComparesCleanedPaths) {
  struct Case {
    const char* folder;
    const char* path;
    bool within;
  } cases[] = {
      {"/a/b", "/a/b", true},         {"/a/b", "/a/b/c", true},  {"/a/b/", "/a/b/c/../d", true},
      {"/a/b", "/a/bc", false},       {"/a/b", "/a/b/../c", false}, {"/a/b", "/a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isWithinDir(c.folder, c.path), c.within) << c.folder << " " << c.path;
}

}  // namespace
}  // namespace velmora::updater
