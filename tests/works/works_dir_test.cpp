// Moving folders of the works library on disk: the trash of deleted works and the merge of one
// works folder into another.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "server/api.h"
#include "works/works_dir.h"
#include "support/tempdir.h"

namespace velmora::works {
namespace {

namespace fs = std::filesystem;

TEST(Trash, MovesRunFolderIntoTrashOfItsRoot) {
  testing::TempDir t;
  fs::path works = t / "works", legacy = t / "old";
  t.Write("works/2026-12-26/run_a/01.png", "a");
  t.Write("old/2025-01-01/run_b/01.png", "b");
  std::vector<std::string> roots = {works.string(), legacy.string()};

  auto a = moveRunDirToTrash(roots, (works / "2026-12-26/run_a").string(), "run_a");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(*a, (works / ".trash/run_a").string());
  EXPECT_TRUE(fs::is_regular_file(works / ".trash/run_a/01.png"));
  EXPECT_FALSE(fs::exists(works / "2026-12-26/run_a"));

  // A folder in a legacy works folder goes to that folder's trash (same disk, plain rename).
  auto b = moveRunDirToTrash(roots, (legacy / "2025-01-01/run_b").string(), "run_b");
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (legacy / ".trash/run_b").string());

  // A taken name gets a suffix.
  t.Write("works/2026-12-26/run_a/02.png", "again");
  auto again = moveRunDirToTrash(roots, (works / "2026-12-26/run_a").string(), "run_a");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (works / ".trash/run_a-2").string());
}

TEST(Trash, RefusesFoldersOutsideTheWorksFolderAndUnsafeNames) {
  testing::TempDir t;
  fs::path works = t / "works";
  t.Write("works/2026-12-26/run_a/01.png", "a");
  t.Write("elsewhere/run_x/01.png", "x");
  std::vector<std::string> roots = {works.string()};
  struct Case {
    std::string dir, id;
  } cases[] = {
      {(t / "elsewhere/run_x").string(), "run_x"},           // outside every root
      {works.string(), "run_a"},                              // the root itself
      {(works / "2026-12-26/run_a").string(), "../escape"},  // a name that climbs out
      {(works / "2026-12-26/run_a").string(), "a/b"},
      {(works / "missing").string(), "run_m"},
      {"", "run_e"},
  };
  for (const auto& c : cases) {
    auto r = moveRunDirToTrash(roots, c.dir, c.id);
    EXPECT_FALSE(r) << c.dir << " " << c.id;
  }
  EXPECT_TRUE(fs::exists(t / "elsewhere/run_x/01.png"));
  EXPECT_TRUE(fs::exists(works / "2026-12-26/run_a/01.png"));
  EXPECT_FALSE(fs::exists(t / "escape"));
  // A folder already in the trash stays there.
  t.Write("works/.trash/run_t/01.png", "t");
  EXPECT_FALSE(moveRunDirToTrash(roots, (works / ".trash/run_t").string(), "run_t"));
}

TEST(MoveEntries, MergesFoldersAndRefusesFileConflictsBeforeMoving) {
  testing::TempDir t;
  t.Write("from/2026-12-25/run_a/01.png", "a");
  t.Write("from/2026-12-26/run_b/01.png", "b");
  t.Write("from/.trash/run_c/01.png", "c");
  t.Write("to/2026-12-26/run_z/01.png", "z");  // same date folder on both sides: merged
  auto n = moveDirEntries((t / "from").string(), (t / "to").string());
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(testing::ReadAll(t / "to/2026-12-25/run_a/01.png"), "a");
  EXPECT_EQ(testing::ReadAll(t / "to/2026-12-26/run_b/01.png"), "b");
  EXPECT_EQ(testing::ReadAll(t / "to/2026-12-26/run_z/01.png"), "z");
  EXPECT_TRUE(fs::exists(t / "to/.trash/run_c/01.png"));
  EXPECT_TRUE(fs::is_empty(t / "from"));

  t.Write("a/x/run/01.png", "new");
  t.Write("a/x/run/02.png", "new2");
  t.Write("b/x/run/01.png", "old");
  auto clash = moveDirEntries((t / "a").string(), (t / "b").string());
  ASSERT_FALSE(clash);
  EXPECT_EQ(server::errorStatus(clash.error()), 409);
  EXPECT_NE(clash.error().message().find("01.png"), std::string::npos);
  // Nothing moved at all.
  EXPECT_TRUE(fs::exists(t / "a/x/run/02.png"));
  EXPECT_FALSE(fs::exists(t / "b/x/run/02.png"));
  EXPECT_EQ(testing::ReadAll(t / "b/x/run/01.png"), "old");
}

TEST(InspectWorksDir, ReportsExistenceWritabilityAndUsage) {
  testing::TempDir t;
  t.Write("cur/2026-12-26/run_a/01.png", "12345");
  t.Write("cur/desktop.ini", "ignored");
  t.Write("file", "x");
  auto cur = (t / "cur").string();

  auto missing = inspectWorksDir((t / "new/deeper").string(), cur);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->exists);
  EXPECT_TRUE(missing->writable);
  EXPECT_FALSE(fs::exists(t / "new"));  // probing creates nothing
  EXPECT_EQ(missing->currentUsage.files, 1);
  EXPECT_EQ(missing->currentUsage.bytes, 5);
  EXPECT_FALSE(missing->same);

  auto same = inspectWorksDir(cur + "/./", cur);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->exists && same->isDir && same->writable && same->same);
  EXPECT_EQ(same->usage.dirs, 2);

  auto file = inspectWorksDir((t / "file").string(), cur);
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->exists);
  EXPECT_FALSE(file->isDir);
  EXPECT_FALSE(file->writable);

  auto blank = inspectWorksDir("   ", cur);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "目录路径不能为空");
}

}  // namespace
}  // namespace velmora::works
