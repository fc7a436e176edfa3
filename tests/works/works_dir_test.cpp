// Moving folders of the works library on disk: the trash of deleted works and the merge of one
// works folder into another.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "server/api.h"
#include "works/workdir.h"
#include "works/works_dir.h"
#include "support/tempdir.h"

namespace velmora::works {
namespace {

namespace fs = std::filesystem;

// Which folders may hold the works, with the home folder and data root given: system trees and
// the home folder's hidden folders never, compared as written and through links.
TEST(WorksDirAllowed, SystemTreesAndHiddenHomeFoldersAreRefused) {
  testing::TempDir t;
  const fs::path home = base::Resolve(t / "home" / "user");
  const fs::path data = home / ".local" / "share" / "velmora-client";
  fs::create_directories(data);
  fs::create_directories(home / ".ssh");
  fs::create_directory_symlink("/var/lib", t / "to-var");
  fs::create_directory_symlink(home / ".ssh", home / "Pictures-link");
  fs::create_directory_symlink(data, t / "to-data");
  // Folders other users can write into, or that they can rename away.
  fs::create_directories(t / "shared");
  fs::permissions(t / "shared", fs::perms::all);
  fs::create_directories(t / "open" / "works");
  fs::permissions(t / "open", fs::perms::all);
  fs::create_directories(t / "sticky");
  fs::permissions(t / "sticky", fs::perms::all | fs::perms::sticky_bit);
  struct Case {
    std::string dir;
    std::string home;  // empty: the one above
    bool allowed;
  } cases[] = {
      {"/", "", false},
      {"/var", "", false},
      {"/var/lib/dpkg", "", false},
      {"/var/spool/cron", "", false},
      {"/run", "", false},
      {"/opt", "", false},
      {"/opt/works", "", false},
      {"/etc/x", "", false},
      {"/usr/local/works", "", false},
      {"/lib", "", false},
      {"/lib64/x", "", false},
      {"/libx32", "", false},
      {"/snap/x", "", false},
      {"/boot", "", false},
      {"/proc/self", "", false},
      {"/sys/kernel", "", false},
      {"/dev/shm/w", "", false},
      {"/bin", "", false},
      {"/sbin", "", false},
      {"/root", "", false},
      {"/root/.ssh", "", false},
      {"/root/works", "", false},            // another user's home
      {"/root/works", "/root", true},        // the superuser's own home
      {"/root/.ssh", "/root", false},
      {"/root", "/root", false},             // the home folder itself
      {home.string(), "", false},
      {(home / ".ssh").string(), "", false},
      {(home / ".ssh/new").string(), "", false},
      {(home / ".config/velmora").string(), "", false},
      {(home / "Pictures-link").string(), "", false},  // a visible name that leads into .ssh
      {(t / "to-var" / "x").string(), "", false},      // a link into a system tree
      {(home / "Pictures/Velmora作品").string(), "", true},
      {(home / "works").string(), "", true},
      {data.string(), "", false},                       // the data root itself
      {(t / "to-data").string(), "", false},
      {(home / ".local").string(), "", false},          // a folder holding it
      {t.path().string(), "", false},
      {(data / "works").string(), "", true},           // the default works folder
      {(t / "to-data" / "works").string(), "", true},
      {(t / "home").string(), "", false},               // holds a home folder
      {(t / "shared").string(), "", false},
      {(t / "open" / "works").string(), "", false},     // anyone may rename it away
      {(t / "sticky" / "works").string(), "", true},
      {"relative/works", "", false},
      {std::string("/a\0b", 4), "", false},
      {"/tmp", "", false},
      {"/home", "", false},
      {"/mnt", "", false},
      {"/media", "", false},
      {"/srv", "", false},
      {"/var/lib/jenkins/works", "/var/lib/jenkins", true},  // a home inside a system tree
      {"/var/lib/dpkg", "/var/lib/jenkins", false},
      {"/tmp/works", "", true},
      {"/mnt/disk/works", "", true},
      {"/media/usb", "", true},
      {"/srv/works", "", true},
      {"/data", "", true},
      {"/data/velmora", "", true},
      {"/library", "", true},                // only "lib…" at the top of a path is a system tree
      {"/home/other/works", "", true},
  };
  for (const auto& c : cases) {
    std::string h = c.home.empty() ? home.string() : c.home;
    auto st = checkWorksDirAllowedFor(c.dir, h, data.string());
    EXPECT_EQ(static_cast<bool>(st), c.allowed) << c.dir << " with home " << h;
    if (!st) {
      EXPECT_EQ(st.error().code(), "system_dir") << c.dir;
    }
  }
}

// Another user's folder, checked as that user would leave it (needs the superuser to make it).
TEST(WorksDirAllowed, AnotherUsersFolderIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a folder of another user needs the superuser";
  testing::TempDir t;
  fs::create_directories(t / "theirs");
  ASSERT_EQ(::chown((t / "theirs").c_str(), 65534, 65534), 0);
  auto st = checkWorksDirAllowedFor((t / "theirs").string(), "/nonexistent-home", (t / "data").string());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), "system_dir");
  EXPECT_TRUE(checkWorksDirAllowedFor((t / "mine").string(), "/nonexistent-home", (t / "data").string()));
}

// What the user types: "~" is the home folder; relative paths, NUL and invalid UTF-8 are no folder.
TEST(WorksDirAllowed, TypedPaths) {
  testing::ScopedEnv h("HOME", "/home/u");
  struct Case {
    std::string in, want;  // want empty: refused
  } cases[] = {
      {"/a/b/../c/", "/a/c"},
      {" ~/works ", "/home/u/works"},
      {"~", "/home/u"},
      {"works", ""},
      {"./works", ""},
      {"\xff\xfe.md", ""},
      {"/a/\xff\xfe", ""},
      {std::string("a\0b.md", 6), ""},
      {std::string("/tmp/a\0b", 9), ""},
      {"/tmp/a\nb", ""},
      {"", ""},
      // What the system would refuse only part way down: a name over 255 bytes, a path over 4095.
      {"/tmp/" + std::string(256, 'n'), ""},
      {"/tmp/" + std::string(255, 'n'), "/tmp/" + std::string(255, 'n')},
      {[] { std::string p; for (int i = 0; i < 3000; ++i) p += "/a"; return p; }(), ""},
  };
  for (const auto& c : cases) {
    auto r = resolveDirPath(c.in);
    if (c.want.empty()) {
      EXPECT_FALSE(r) << c.in << " gave " << (r ? *r : "");
    } else {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
}

// A missing works folder is made only where one may be, private to the user.
TEST(WorksDirAllowed, MissingFoldersAreMadeOnlyInAllowedPlacesAndPrivate) {
  testing::TempDir t;
  const fs::path home = base::Resolve(t / "home");
  fs::create_directories(home / ".ssh");
  testing::ScopedEnv h("HOME", home.string());
  auto modeOf = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  for (const fs::path& bad : {home / ".ssh" / "works", home / ".cache" / "w", fs::path("/var/velmora-works-test")}) {
    EXPECT_FALSE(ensureDirWritable(bad.string())) << bad;
    EXPECT_FALSE(fs::exists(bad)) << bad;
  }
  EXPECT_FALSE(fs::exists(home / ".cache"));
  const fs::path fresh = home / "made" / "here";
  ASSERT_TRUE(ensureDirWritable(fresh.string()));
  EXPECT_EQ(modeOf(fresh), fs::perms::owner_all);
  EXPECT_EQ(modeOf(home / "made"), fs::perms::owner_all);
  EXPECT_TRUE(fs::is_empty(fresh));  // the write check leaves nothing

  // Refused part way down: the folders made above are gone again, those that were there stay.
  std::vector<std::string> created;
  EXPECT_FALSE(ensureDirWritable((home / "made" / "n1" / "n2" / std::string(300, 'x')).string(), &created));
  EXPECT_TRUE(created.empty());
  EXPECT_FALSE(fs::exists(home / "made" / "n1"));
  EXPECT_TRUE(fs::is_directory(fresh));
  // Made whole: every folder made is named, outermost first.
  ASSERT_TRUE(ensureDirWritable((home / "made" / "n1" / "n2").string(), &created));
  EXPECT_EQ(created, (std::vector<std::string>{(home / "made" / "n1").string(), (home / "made" / "n1" / "n2").string()}));
  removeCreatedDirs(created);
  EXPECT_FALSE(fs::exists(home / "made" / "n1"));
}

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
