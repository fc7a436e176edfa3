// Holds on folders between workbenches: only a start-up that holds a folder alone may clear it.
// A second open of the lock file stands for another workbench (flock locks belong to the open
// file, so two opens in one process exclude each other as two processes do).
#include "platform/folder_hold.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "support/tempdir.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(FolderHold, OnlyTheFirstHolderIsAlone) {
  TempDir tmp;
  const std::string vault = (tmp / "vault").string(), other = (tmp / "other").string();
  fs::create_directories(vault);
  fs::create_directories(other);
  const std::string locks = (tmp / "locks").string();
  int cleared = 0;
  auto first = FolderHold::Take(vault, locks, [&] { ++cleared; });
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->alone());
  EXPECT_EQ(cleared, 1);
  EXPECT_EQ(fs::status(locks).permissions() & fs::perms::all, fs::perms::owner_all);

  // Another workbench on the same folder, also named through a link, is not alone.
  fs::create_directory_symlink(vault, tmp / "link");
  for (const std::string& name : {vault, (tmp / "link").string(), vault + "/"}) {
    auto second = FolderHold::Take(name, locks, [&] { ++cleared; });
    ASSERT_TRUE(second) << name;
    EXPECT_FALSE(second->alone()) << name;
  }
  EXPECT_EQ(cleared, 1);
  // Other folders are not concerned.
  auto elsewhere = FolderHold::Take(other, locks, [&] { ++cleared; });
  ASSERT_TRUE(elsewhere);
  EXPECT_TRUE(elsewhere->alone());

  // Once the first holder is gone (a workbench that ended or was killed), the next one is alone.
  first.reset();
  auto later = FolderHold::Take(vault, locks, [&] { ++cleared; });
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->alone());
  EXPECT_EQ(cleared, 3);
}

TEST(FolderHold, KilledHolderHoldsNothing) {
  TempDir tmp;
  const std::string vault = tmp.path().string(), locks = (tmp / "locks").string();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto h = FolderHold::Take(vault, locks, [] {});
    char c = h && h->alone() ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::pause();  // held until killed
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(c, 'y');
  auto meanwhile = FolderHold::Take(vault, locks, [] {});
  ASSERT_TRUE(meanwhile);
  EXPECT_FALSE(meanwhile->alone());
  meanwhile.reset();
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  auto after = FolderHold::Take(vault, locks, [] {});
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->alone());
}

TEST(FolderHold, LockFolderOpenToOthersIsRefused) {
  TempDir tmp;
  const fs::path locks = tmp / "locks";
  fs::create_directories(locks);
  fs::permissions(locks, fs::perms::all);
  bool ran = false;
  EXPECT_FALSE(FolderHold::Take(tmp.path().string(), locks.string(), [&] { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(FolderHold, DefaultLockDirIsPerUser) {
  TempDir tmp;
  {
    testing::ScopedEnv rt("XDG_RUNTIME_DIR", tmp.path().string());
    EXPECT_EQ(DefaultLockDir(), (tmp / "velmora-locks").string());
  }
  testing::ScopedEnv rt("XDG_RUNTIME_DIR", "relative/dir");
  EXPECT_NE(DefaultLockDir().find("velmora-locks-" + std::to_string(::getuid())), std::string::npos);
}

}  // namespace
}  // namespace velmora::platform
