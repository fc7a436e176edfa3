/*
 * Exercises the choice of the application's data folder, first as a decision over made-up machines
 * and then as real files in temporary folders. The drive cases hand the selector a list of drives
 * and a set of callbacks, then check both the folder it returns and the pointer file it asks to
 * have written. The later cases go through the process environment: an override variable, a
 * pointer file and the platform default are tried in that order. The chosen root is remembered for
 * the life of the process, so a case that needs a new choice has to reset it first. Subfolder
 * creation and directory modes are checked on that remembered root.
 */
#include "appdir/appdir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "appdir/internal.h"
#include "support/tempdir.h"

namespace velmora::appdir {
namespace {

namespace fs = std::filesystem;
using velmora::testing::ScopedEnv;
using velmora::testing::TempDir;

// The 64-bit type matters: 900 * GB is far beyond what 32 bits hold.
constexpr uint64_t GB = 1ull << 30;

// Made-up machine: folders that hold data, folders that can be created, pointer files.
struct FakeMachine {
  // A folder listed here need not be in writable too; the two-drive case relies on data alone
  // being enough to pick a folder.
  std::set<std::string> withData;
  std::set<std::string> writable;
  std::map<std::string, std::string> pointers;
  // Records each pointer write as (file, folder) instead of touching the disk, so a case can also
  // prove that nothing was written.
  std::vector<std::pair<std::string, std::string>> written;

  // The callbacks capture this, so the machine must outlive the probes made from it. The count
  // check before pointers[f] keeps a lookup from adding an empty entry to the map.
  RootProbes probes() {
    return RootProbes{
        [this](const std::string& d) { return withData.count(d) > 0; },
        [this](const std::string& d) { return writable.count(d) > 0; },
        [this](const std::string& f) { return pointers.count(f) ? pointers[f] : std::string(); },
        [this](const std::string& f, const std::string& d) { written.emplace_back(f, d); },
    };
  }
};

const std::string kUser = "/home/u/.local/share/velmora-client";
// Built from kUser, which must stay above it: constants in one source file are initialised from
// top to bottom.
const std::string kPointer = kUser + "/data-dir.txt";

TEST(SelectRoot, PointerWithDataWinsOverFreeSpace) {
  FakeMachine m;
  // The padding and the line end are deliberate. The expected root has neither, so the pointer
  // text must be trimmed before it is compared or returned.
  m.pointers[kPointer] = "  E:\\velmora-client\n";
  m.withData.insert("E:\\velmora-client");
  m.writable = {kUser, "D:\\velmora-client"};
  // E: has 1 GB free against 900 GB on D:, so a choice by space would give D:. Only the pointer
  // can explain the expected result.
  std::vector<driveInfo> drives = {{"C:\\", 10 * GB, 100 * GB}, {"D:\\", 900 * GB, 1000 * GB}, {"E:\\", 1 * GB, 10 * GB}};
  EXPECT_EQ(selectWindowsRoot(kUser, "C:", drives, m.probes()), "E:\\velmora-client");
  EXPECT_TRUE(m.written.empty());
}

TEST(SelectRoot, PointerToWritableFolderIsFollowed) {
  FakeMachine m;
  m.pointers[kPointer] = "F:\\data";
  // The target holds no data and F: is not among the drives; being writable is enough for a
  // pointer to be followed.
  m.writable = {"F:\\data", "D:\\velmora-client"};
  std::vector<driveInfo> drives = {{"D:\\", 900 * GB, 1000 * GB}};
  EXPECT_EQ(selectWindowsRoot(kUser, "C:", drives, m.probes()), "F:\\data");
}

TEST(SelectRoot, UnusablePointerIsIgnoredAndDrivesDecide) {
  FakeMachine m;
  // Z:\gone is in neither withData nor writable, which is what makes the pointer unusable.
  m.pointers[kPointer] = "Z:\\gone";
  m.writable = {kUser, "D:\\velmora-client"};
  std::vector<driveInfo> drives = {{"C:\\", 10 * GB, 100 * GB}, {"D:\\", 900 * GB, 1000 * GB}};
  EXPECT_EQ(selectWindowsRoot(kUser, "C:", drives, m.probes()), "D:\\velmora-client");
  // The stale pointer is replaced at the same path with the folder now chosen, so the next start
  // finds it directly. The size is asserted first because written[0] would be out of range on an
  // empty vector.
  ASSERT_EQ(m.written.size(), 1u);
  EXPECT_EQ(m.written[0], std::make_pair(kPointer, std::string("D:\\velmora-client")));
}

TEST(SelectRoot, ExistingDataOnTwoDrivesMoreFreeSpaceWins) {
  FakeMachine m;
  // Data decides before space does: C: has the most free space, 500 GB, yet the contest is between
  // D: with 100 GB and E: with 200 GB.
  m.withData = {"D:\\velmora-client", "E:\\velmora-client"};
  // Drive letters in lower case and out of order: the sort and normalisation handle both.
  std::vector<driveInfo> drives = {{"d:", 100 * GB, 1000 * GB}, {"e:\\", 200 * GB, 1000 * GB}, {"C:\\", 500 * GB, 1000 * GB}};
  std::vector<driveInfo> before = drives;
  EXPECT_EQ(selectWindowsRoot(kUser, "C:", drives, m.probes()), "E:\\velmora-client");
  ASSERT_EQ(m.written.size(), 1u);
  EXPECT_EQ(m.written[0].second, "E:\\velmora-client");
  ASSERT_EQ(drives.size(), before.size());
  for (size_t i = 0; i < drives.size(); ++i) EXPECT_EQ(drives[i].Root, before[i].Root);  // caller's order kept
}

TEST(SelectRoot, SystemDriveDataIsNeverLookedAt) {
  FakeMachine m;
  // The folder on C: has data but C: is the system drive, given here as "c:" to show that case
  // does not matter. The per-user folder wins and needs no pointer, being the default.
  m.withData = {"C:\\velmora-client"};
  m.writable = {kUser};
  std::vector<driveInfo> drives = {{"C:\\", 500 * GB, 1000 * GB}};
  EXPECT_EQ(selectWindowsRoot(kUser, "c:", drives, m.probes()), kUser);
  EXPECT_TRUE(m.written.empty());
}

TEST(SelectRoot, FreshMachineFreeSpaceTable) {
  // A pointer is expected only when the choice leaves the per-user folder. The tie row fixes the
  // order at 300 GB each: D: goes before the system drive, although C: comes first in the list.
  struct Case {
    const char* name;
    uint64_t cFree, dFree;
    std::string want;
    bool pointerWritten;
  };
  const Case cases[] = {
      {"system drive larger", 500 * GB, 100 * GB, kUser, false},
      {"second drive larger", 100 * GB, 500 * GB, "D:\\velmora-client", true},
      {"equal: second drive first", 300 * GB, 300 * GB, "D:\\velmora-client", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    m.writable = {kUser, "D:\\velmora-client"};
    std::vector<driveInfo> drives = {{"C:\\", c.cFree, 1000 * GB}, {"D:\\", c.dFree, 1000 * GB}};
    EXPECT_EQ(selectWindowsRoot(kUser, "C:", drives, m.probes()), c.want);
    EXPECT_EQ(!m.written.empty(), c.pointerWritten);
    if (c.pointerWritten) {
      EXPECT_EQ(m.written[0].second, c.want);
    }
  }
}

TEST(SelectRoot, UnwritableDriveIsSkipped) {
  FakeMachine m;
  m.writable = {kUser};
  // D: has 90 times the free space of C:, but its folder is not writable, so the search moves on
  // to the system drive, which stands for the per-user folder.
  std::vector<driveInfo> drives = {{"D:\\", 900 * GB, 1000 * GB}, {"C:\\", 10 * GB, 100 * GB}};
  EXPECT_EQ(selectWindowsRoot(kUser, "C:", drives, m.probes()), kUser);
  EXPECT_TRUE(m.written.empty());
}

TEST(SelectRoot, NoDrivesGivesPerUserDefaultOrHomeFallback) {
  FakeMachine m;
  // Nothing is writable on this machine, yet the per-user path is still returned: the selector
  // ends with a usable answer, not an empty string.
  EXPECT_EQ(selectWindowsRoot(kUser, "C:", {}, m.probes()), kUser);
  ScopedEnv home("HOME", "/home/someone");
  // With no per-user folder given, the path is built from HOME. RootProbes{} carries no callbacks,
  // so the selector has to manage without each of them.
  EXPECT_EQ(selectWindowsRoot("", "", {}, RootProbes{}), "/home/someone/.local/share/velmora-client");
}

TEST(SelectRoot, AbsentProbesTakeFirstDriveWithoutPointer) {
  // No is-writable check: the first drive by free space is taken; no pointer path, no write.
  std::vector<driveInfo> drives = {{"C:\\", 10 * GB, 100 * GB}, {"D:\\", 20 * GB, 100 * GB}};
  EXPECT_EQ(selectWindowsRoot("", "C:", drives, RootProbes{}), "D:\\velmora-client");
}

TEST(DriveText, Normalisation) {
  // Text with a drive letter is trimmed, cut to the drive, upper-cased and given its backslash. A
  // network share has no letter and keeps its full path, only upper-cased.
  EXPECT_EQ(normalizeDriveRoot("  d:\\some\\folder "), "D:\\");
  EXPECT_EQ(normalizeDriveRoot("e:"), "E:\\");
  EXPECT_EQ(normalizeDriveRoot("\\\\server\\share"), "\\\\SERVER\\SHARE");
  EXPECT_EQ(normalizeDriveRoot(""), "");
  EXPECT_TRUE(isSameDrive("c:\\Users\\x", "C:\\"));
  EXPECT_FALSE(isSameDrive("D:\\velmora-client", "C:\\"));
  EXPECT_FALSE(isSameDrive("/home/x", "C:\\"));
  // An empty side matches no drive, so an unknown drive is not mistaken for the system one.
  EXPECT_FALSE(isSameDrive("C:\\x", ""));
  {
    ScopedEnv sd("SystemDrive", " d: ");
    EXPECT_EQ(systemDriveRoot(), "D:\\");
  }
  // With the variable unset the answer falls back to C:\. The block above ends its own ScopedEnv
  // first, so the two settings of one variable do not overlap.
  ScopedEnv sd("SystemDrive", std::nullopt);
  EXPECT_EQ(systemDriveRoot(), "C:\\");
}

TEST(DefaultWorks, WindowsAndHomePictures) {
  TempDir t;
  // HOME points into the temporary folder, so a real Pictures folder of whoever runs the tests
  // cannot change the result. The platform is passed as text, which lets both sets of rules run on
  // one system.
  ScopedEnv home("HOME", t.path().string());
  // No Pictures folder: the root's works either way.
  EXPECT_EQ(defaultWorksFor("windows", "C:\\velmora", "C:\\"), "C:\\velmora\\works");
  EXPECT_EQ(defaultWorksFor("linux", "/data/v", "C:\\"), "/data/v/works");
  fs::create_directories(t.path() / "Pictures");
  // Root on another drive: still the root's works even with Pictures present.
  EXPECT_EQ(defaultWorksFor("windows", "D:\\velmora-client", "C:\\"), "D:\\velmora-client\\works");
  EXPECT_EQ(defaultWorksFor("linux", "/data/v", "C:\\"), (t.path() / "Pictures" / "Velmora作品").string());
}

TEST(Probes, ExistingDataAndWritableAndPointer) {
  TempDir t;
  EXPECT_FALSE(hasExistingData(""));
  EXPECT_FALSE(hasExistingData(t.path().string()));
  fs::create_directories(t.path() / "db.sqlite");  // a folder of that name is not data
  EXPECT_FALSE(hasExistingData(t.path().string()));
  // One regular settings.json is enough to count as data, even with the db.sqlite folder still
  // beside it.
  t.Write("settings.json", "{}");
  EXPECT_TRUE(hasExistingData(t.path().string()));

  auto fresh = t.path() / "a" / "b";
  // Neither a nor b exists yet; the probe creates the whole chain and leaves the folder behind.
  EXPECT_TRUE(probeDirWritable(fresh.string()));
  EXPECT_TRUE(fs::is_directory(fresh));
  EXPECT_TRUE(fs::is_empty(fresh));  // the probe file is gone
  EXPECT_FALSE(probeDirWritable(" "));
  t.Write("file", "x");
  // A regular file stands where a parent folder is needed, so creation fails whatever rights the
  // test user has.
  EXPECT_FALSE(probeDirWritable((t.path() / "file" / "sub").string()));

  auto ptr = (t.path() / "user" / "data-dir.txt").string();
  // A missing file reads as empty text, the same as having no pointer. The write below also has to
  // create the user folder.
  EXPECT_EQ(readPointerFile(ptr), "");
  writePointerFile(ptr, "/mnt/big/velmora-client");
  EXPECT_EQ(velmora::testing::ReadAll(ptr), "/mnt/big/velmora-client\n");
  EXPECT_EQ(fs::status(ptr).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(readPointerFile(ptr), "/mnt/big/velmora-client");
  writePointerFile(ptr, "");  // nothing to record: the file is left alone
  EXPECT_EQ(readPointerFile(ptr), "/mnt/big/velmora-client");
}

// Root() keeps its first answer for the whole process. Resetting before and after each case stops
// a path from an earlier test, whose temporary folder may be gone, from leaking into the next one.
class RootTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetForTest(); }
  void TearDown() override { ResetForTest(); }
  TempDir t;
};

TEST_F(RootTest, OverrideWinsOverPointer) {
  ScopedEnv xdg("XDG_DATA_HOME", (t.path() / "xdg").string());
  // The pointer is a valid one in the place where the default lookup reads it, so the override is
  // tested against a real rival.
  writePointerFile((t.path() / "xdg" / "velmora-client" / "data-dir.txt").string(), (t.path() / "pointed").string());
  auto forced = (t.path() / "forced").string();
  ScopedEnv home("VELMORA_HOME", forced);
  EXPECT_EQ(Root(), forced);
  EXPECT_TRUE(fs::is_directory(forced));
  EXPECT_EQ(Settings(), forced + "/settings.json");
  EXPECT_EQ(DBPath(), forced + "/db.sqlite");
}

TEST_F(RootTest, EmptyOverrideIgnoredPointerFollowed) {
  ScopedEnv xdg("XDG_DATA_HOME", (t.path() / "xdg").string());
  // A variable set to empty text counts as not set; otherwise the root would be an empty path.
  ScopedEnv home("VELMORA_HOME", "");
  auto pointed = (t.path() / "pointed").string();
  writePointerFile((t.path() / "xdg" / "velmora-client" / "data-dir.txt").string(), pointed);
  EXPECT_EQ(Root(), pointed);
  EXPECT_TRUE(fs::is_directory(pointed));
}

TEST_F(RootTest, LinuxDefaultsXdgThenHome) {
  ScopedEnv vh("VELMORA_HOME", std::nullopt);
  ScopedEnv home("HOME", (t.path() / "home").string());
  {
    ScopedEnv xdg("XDG_DATA_HOME", (t.path() / "xdg").string());
    EXPECT_EQ(Root(), (t.path() / "xdg" / "velmora-client").string());
  }
  // Without this reset the second half would get the XDG folder again, since the first Root() call
  // fixed the answer. A relative XDG_DATA_HOME is then passed over in favour of HOME.
  ResetForTest();
  ScopedEnv xdg("XDG_DATA_HOME", "relative/ignored");
  EXPECT_EQ(Root(), (t.path() / "home" / ".local" / "share" / "velmora-client").string());
  EXPECT_TRUE(fs::is_directory(Root()));
  EXPECT_FALSE(fs::exists(fs::path(Root()) / "data-dir.txt"));  // no pointer on a plain default
}

TEST_F(RootTest, ChosenOnceAndSubfoldersCreated) {
  auto first = (t.path() / "one").string();
  ScopedEnv vh("VELMORA_HOME", first);
  // Sized before the threads start, so each one writes its own element and the vector never
  // reallocates under them. The joins come before any element is read.
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&seen, i] { seen[i] = Root(); });
  for (auto& th : threads) th.join();
  for (const auto& s : seen) EXPECT_EQ(s, first);
  ScopedEnv later("VELMORA_HOME", (t.path() / "two").string());
  EXPECT_EQ(Root(), first);  // environment changes take effect at the next start

  const std::pair<std::string (*)(), const char*> subs[] = {
      {Cache, "cache"},     {Galleries, "galleries"}, {Library, "library"}, {ObsidianPlugins, "obsidian-plugins"},
      {Plugins, "plugins"}, {Resources, "resources"}, {Skills, "skills"},   {Updates, "updates"}};
  for (const auto& [fn, name] : subs) {
    EXPECT_EQ(fn(), first + "/" + name);
    EXPECT_TRUE(fs::is_directory(first + "/" + name)) << name;
  }
  EXPECT_FALSE(fs::exists(first + "/works"));  // DefaultWorks is not created

  // Folders are made 0755 even under a permissive umask: nobody else writes into the data root.
  mode_t old = ::umask(002);
  // The folder must go first, since the mode is set at creation. Under umask 002 a plain 0777
  // request would give 0775; the expected 0755 shows that group write is withheld regardless.
  fs::remove(first + "/cache");
  std::string cache = Cache();
  ::umask(old);
  EXPECT_EQ(fs::status(cache).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);
}

// Other users of the machine may not read the tokens, settings or library: a new root is made
// private, an existing readable one is tightened at the start, the folders above keep their mode.
TEST_F(RootTest, TheRootIsPrivateAndALooserOneIsTightened) {
  auto modeOf = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  struct Case {
    const char* name;
    std::optional<fs::perms> existing;  // none: the root does not exist yet
  } cases[] = {
      {"fresh/nested/root", std::nullopt},
      {"above/open", fs::perms(0755)},
      {"group", fs::perms(0770)},
      {"private", fs::perms(0700)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs its own choice of root; without the reset every row would get the first one.
    ResetForTest();
    fs::path root = t.path() / c.name;
    if (c.existing) {
      fs::create_directories(root);
      // The parent's mode is set outright because create_directories depends on the umask. For
      // "above/open" this gives the 0755 that the last check expects to find unchanged.
      fs::permissions(root.parent_path(), fs::perms(0755), fs::perm_options::replace);
      fs::permissions(root, *c.existing, fs::perm_options::replace);
    }
    ScopedEnv vh("VELMORA_HOME", root.string());
    mode_t old = ::umask(0);  // the mode must not depend on a permissive umask
    EXPECT_EQ(Root(), root.string());
    ::umask(old);
    // All four rows end at 0700, whether the root was created, tightened from 0755 or 0770, or
    // already private.
    EXPECT_EQ(modeOf(root), fs::perms::owner_all);
  }
  EXPECT_EQ(modeOf(t.path() / "above"), fs::perms(0755));
}

}  // namespace
}  // namespace velmora::appdir
