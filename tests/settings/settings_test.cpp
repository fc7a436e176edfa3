/*
 * Checks how settings are loaded, normalised, changed and saved, and what happens when the file is
 * damaged or cannot be replaced. The settings module holds one current value for the whole
 * process: the first read loads it from the file, and Update saves a changed copy before making it
 * current. The fixture points the application and home folders at a temporary directory and resets
 * the held state around each test, so a test can plant files, reload and compare. The rule tests
 * at the end work on plain values and need no file.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "appdir/appdir.h"
#include "appdir/internal.h"
#include "support/tempdir.h"

namespace velmora::settings {
namespace {

namespace fs = std::filesystem;
using base::Json;
using velmora::testing::ReadAll;
using velmora::testing::ScopedEnv;
using velmora::testing::TempDir;

// A token is the prefix plus exactly 32 lowercase hex digits: 36 characters with "vmc_", 35 with
// "dc_".
bool IsToken(const std::string& s, const std::string& prefix) {
  if (s.size() != prefix.size() + 32 || s.compare(0, prefix.size(), prefix) != 0) return false;
  for (size_t i = prefix.size(); i < s.size(); ++i) {
    if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  }
  return true;
}

class SettingsTest : public ::testing::Test {
 protected:
  // Both variables are set during construction, before SetUp runs, so the resets there are
  // followed by reads that see the temporary folders.
  SettingsTest()
      : home_("VELMORA_HOME", (t_.path() / "root").string()), userHome_("HOME", (t_.path() / "home").string()) {}
  void SetUp() override {
    appdir::ResetForTest();
    ResetForTest();
  }
  // Runs while the temporary folder and variables still exist, and drops the values tied to them
  // before the next test.
  void TearDown() override {
    ResetForTest();
    appdir::ResetForTest();
  }
  fs::path root() const { return t_.path() / "root"; }
  fs::path file() const { return root() / "settings.json"; }
  void WriteFile(const std::string& content) { t_.Write("root/settings.json", content); }
  // Re-reads the file as a fresh process would.
  Settings Reload() {
    // Without the reset, Get() would answer from the value in memory and the file would not be
    // read.
    ResetForTest();
    return Get();
  }
  // Changes nothing and succeeds, so Update(Noop) simply writes the current value to disk.
  static base::Status Noop(Settings&) { return {}; }

  // Must stay the first member: the two variables are built from its path, and they are restored
  // before the folder is removed.
  TempDir t_;
  ScopedEnv home_;
  ScopedEnv userHome_;
};

TEST_F(SettingsTest, NoFileGivesDefaultsAndCreatesNothing) {
  Settings s = Get();
  EXPECT_EQ(s.siteBase, kDefaultSiteBase);
  // The temporary home has no Pictures folder, so the works folder falls back to one under the
  // application root.
  EXPECT_EQ(s.worksDir, (root() / "works").string());
  EXPECT_EQ(s.theme, "light");
  EXPECT_TRUE(s.autoSyncResources);
  EXPECT_TRUE(s.autoCheckUpdate);
  EXPECT_EQ(s.autoUpdateMode, "auto");
  EXPECT_EQ(s.costLimitCents, 200);
  EXPECT_EQ(s.quickShotHotkey, "Alt+Space");
  EXPECT_TRUE(s.quickShotEnabled);
  EXPECT_TRUE(s.minimizeToTray);
  EXPECT_FALSE(s.launchAtLogin);
  // An unset provider list is a different state from an empty one; both survive loading.
  EXPECT_FALSE(s.providers.has_value());
  EXPECT_TRUE(s.telemetryDisabled);
  EXPECT_EQ(s.preferredMarketMirror, "gitee");
  // The pairs point into s, so s must outlive the loop.
  const std::pair<const std::vector<MarketSource>*, MarketSource> lists[] = {
      {&s.pluginMarkets, OfficialPluginMarket()},
      {&s.galleryMarkets, OfficialGalleryMarket()},
      {&s.skillMarkets, OfficialSkillMarket()},
      {&s.obsidianMarkets, OfficialObsidianMarket()}};
  for (const auto& [list, off] : lists) {
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].id, off.id);
    EXPECT_TRUE((*list)[0].official && (*list)[0].enabled);
    EXPECT_TRUE(off.url.ends_with("/main/index.json"));
    EXPECT_EQ(off.mirrors.at("github"), off.url);
    EXPECT_TRUE(off.mirrors.at("gitee").ends_with("/raw/main/index.json"));
  }
  EXPECT_EQ(OfficialSkillMarket().name, "Velmora官方 Skills 市场");
  EXPECT_EQ(s.autoShare.delaySeconds, 30);
  EXPECT_TRUE(s.autoShare.skipWithRefs);
  EXPECT_EQ(s.autoShare.works.defaultPrice, 2);
  EXPECT_EQ(s.autoShare.styles.defaultPrice, 5);
  // Reading defaults must not write them; the file appears with the first Update.
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SettingsTest, DefaultWorksFollowsPicturesFolder) {
  // The folder has to exist before the first Get(), because the default depends on finding it.
  fs::create_directories(t_.path() / "home" / "Pictures");
  EXPECT_EQ(Get().worksDir, (t_.path() / "home" / "Pictures" / "Velmora作品").string());
}

TEST_F(SettingsTest, FileFormKeyOrderAndNulls) {
  ASSERT_TRUE(Update(Noop));
  std::string text = ReadAll(file());
  ASSERT_FALSE(text.empty());
  // The file ends at the closing brace, with no newline after it.
  EXPECT_EQ(text.back(), '}');
  EXPECT_TRUE(text.starts_with("{\n  \"siteBase\": "));
  EXPECT_NE(text.find("\n  \"providers\": null,\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"plugins\": {},\n  \"pluginConfig\": {},\n"), std::string::npos);
  auto j = base::ParseJSON(text);
  ASSERT_TRUE(j);
  std::vector<std::string> keys;
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  // The vectors are compared in order, so moving a key fails the test as well as losing one. Empty
  // fields such as clipToken, harnesses and legacyWorksDirs are left out, while unset providers
  // are written as null and empty plugins as {}.
  const std::vector<std::string> want = {
      "siteBase", "worksDir", "theme", "autoSyncResources", "autoCheckUpdate", "autoUpdateMode", "costLimitCents",
      "defaultModel", "defaultTextModel", "defaultVisionModel", "quickShotHotkey", "quickShotEnabled",
      "minimizeToTray", "launchAtLogin", "providers", "plugins", "pluginConfig", "preferredMarketMirror",
      "pluginMarkets", "galleryMarkets", "skillMarkets", "obsidianMarkets", "lastRecipeId", "onboarded",
      "keepSiteGenerationsPrivate", "autoShare", "telemetryDisabled"};
  EXPECT_EQ(keys, want);
  EXPECT_EQ(base::Marshal((*j)["pluginMarkets"][0]),
            base::Marshal(ToJson(OfficialPluginMarket())));
  EXPECT_EQ(base::Marshal((*j)["autoShare"]),
            R"({"enabled":false,"delaySeconds":30,"skipWithRefs":true,"works":{"enabled":false,"defaultPrice":2},)"
            R"("inspirations":{"enabled":false,"defaultPrice":2},"styles":{"enabled":false,"defaultPrice":5},)"
            R"("layouts":{"enabled":false,"defaultPrice":5}})");
}

TEST_F(SettingsTest, LoadNormalisesWhatTheFileSays) {
  struct Case {
    const char* name;
    const char* file;
    std::function<void(const Settings&)> check;
  };
  const Case cases[] = {
      {"empty object", "{}",
       [](const Settings& s) { EXPECT_EQ(base::Marshal(ToJson(s)), base::Marshal(ToJson(Defaults()))); }},
      {"null document", "null", [](const Settings& s) { EXPECT_EQ(s.theme, "light"); }},
      {"auto-check off alone", R"({"autoCheckUpdate":false})",
       [](const Settings& s) {
         // With no mode in the file, the older flag decides, and false means "off".
         EXPECT_EQ(s.autoUpdateMode, "off");
         EXPECT_FALSE(s.autoCheckUpdate);
       }},
      {"notify in capitals", R"({"autoUpdateMode":"  NOTIFY ","autoCheckUpdate":false})",
       [](const Settings& s) {
         EXPECT_EQ(s.autoUpdateMode, "notify");
         // The mode is trimmed and lowercased, then wins over the flag, which is worked out again
         // from it: "notify" turns the stored false into true.
         EXPECT_TRUE(s.autoCheckUpdate);
       }},
      {"unknown mode", R"({"autoUpdateMode":"weekly","autoCheckUpdate":true})",
       [](const Settings& s) { EXPECT_EQ(s.autoUpdateMode, "auto"); }},
      {"mirror GitHub", R"({"preferredMarketMirror":"GitHub"})",
       [](const Settings& s) { EXPECT_EQ(s.preferredMarketMirror, "gitee"); }},
      {"mirror github", R"({"preferredMarketMirror":"github"})",
       [](const Settings& s) { EXPECT_EQ(s.preferredMarketMirror, "github"); }},
      {"empty and null market lists", R"({"pluginMarkets":[],"skillMarkets":null})",
       [](const Settings& s) {
         // Neither an empty nor a null list is kept; the official source takes its place.
         ASSERT_EQ(s.pluginMarkets.size(), 1u);
         EXPECT_EQ(s.pluginMarkets[0].id, "velmora-official");
         ASSERT_EQ(s.skillMarkets.size(), 1u);
         EXPECT_EQ(s.skillMarkets[0].id, "velmora-skills-official");
       }},
      {"own market only", R"({"pluginMarkets":[{"id":"mine","name":"M","url":"https://x/index.json","enabled":true}]})",
       [](const Settings& s) {
         // A list with an entry is taken as it is, and the official source is not added back.
         ASSERT_EQ(s.pluginMarkets.size(), 1u);
         EXPECT_EQ(s.pluginMarkets[0].id, "mine");
         EXPECT_TRUE(s.pluginMarkets[0].mirrors.empty());
       }},
      {"empty site and works", R"({"siteBase":"","worksDir":""})",
       [](const Settings& s) {
         EXPECT_EQ(s.siteBase, kDefaultSiteBase);
         EXPECT_EQ(s.worksDir, appdir::DefaultWorks());
       }},
      {"auto-share limits",
       R"({"autoShare":{"delaySeconds":5,"skipWithRefs":false,"works":{"defaultPrice":4},)"
       R"("inspirations":{"defaultPrice":0},"styles":{"enabled":true,"defaultPrice":501},"layouts":{"defaultPrice":500}}})",
       [](const Settings& s) {
         // The file's 5 seconds and false do not survive normalising; both fields return to their
         // defaults.
         EXPECT_EQ(s.autoShare.delaySeconds, 30);
         EXPECT_TRUE(s.autoShare.skipWithRefs);
         // 4 and 0 are not allowed prices here, so both categories go back to 2.
         EXPECT_EQ(s.autoShare.works.defaultPrice, 2);
         EXPECT_EQ(s.autoShare.inspirations.defaultPrice, 2);
         // 501 is over the limit and falls back to 5, while 500 for layouts is still accepted.
         EXPECT_EQ(s.autoShare.styles.defaultPrice, 5);
         EXPECT_EQ(s.autoShare.layouts.defaultPrice, 500);
         // The file does not set the overall flag; it becomes true because styles is enabled.
         EXPECT_TRUE(s.autoShare.enabled);
       }},
      {"null lists and maps clear, null texts keep",
       R"({"legacyWorksDirs":null,"providers":null,"plugins":null,"theme":null,"costLimitCents":null})",
       [](const Settings& s) {
         // Null empties a list, map or optional, whereas a null text or number leaves the default
         // in place.
         EXPECT_TRUE(s.legacyWorksDirs.empty());
         EXPECT_FALSE(s.providers.has_value());
         EXPECT_EQ(s.theme, "light");
         EXPECT_EQ(s.costLimitCents, 200);
       }},
      {"empty provider list stays a list", R"({"providers":[]})",
       [](const Settings& s) {
         ASSERT_TRUE(s.providers.has_value());
         EXPECT_TRUE(s.providers->empty());
       }},
      {"unknown keys ignored", R"({"someday":{"x":1},"theme":"dark"})",
       [](const Settings& s) { EXPECT_EQ(s.theme, "dark"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(c.file);
    Settings s = Reload();
    c.check(s);
    EXPECT_TRUE(fs::exists(file()));
    // These files are odd but usable, so none of them may be treated as damaged and moved aside.
    EXPECT_FALSE(fs::exists(root() / "settings.json.broken"));
  }
}

TEST_F(SettingsTest, OfficialSourceWithoutMirrorsGetsThem) {
  std::string url = OfficialGalleryMarket().url;
  // Uppercase letters and the blanks added below must not keep the address from matching the
  // official source. The cast to unsigned char matters because toupper is undefined for negative
  // values.
  for (auto& ch : url) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  WriteFile(R"({"galleryMarkets":[{"id":"velmora-galleries-official","url":"  )" + url +
            R"( ","enabled":false},{"id":"other","url":"https://o/index.json"}]})");
  Settings s = Get();
  ASSERT_EQ(s.galleryMarkets.size(), 2u);
  EXPECT_EQ(s.galleryMarkets[0].mirrors, OfficialGalleryMarket().mirrors);
  EXPECT_FALSE(s.galleryMarkets[0].enabled);  // the user's choice stays
  EXPECT_TRUE(s.galleryMarkets[1].mirrors.empty());
}

TEST_F(SettingsTest, BrokenFilesAreMovedAside) {
  const char* cases[] = {
      R"({"theme": 3})",                      // wrong type
      R"({"theme": "dark",)",                 // bad syntax
      "[]",                                   // not an object
      "",                                     // empty file
      R"({"autoShare":"on"})",                // wrong type of a record
      R"({"providers":[{"models":[{"priceCents":1.5}]}]})",  // wrong type deep inside
      R"({"plugins":{"a":"yes"}})",
      R"({"theme":"dark"} trailing)",
  };
  // One wrong type anywhere rejects the whole file, so even the readable "dark" in some cases must
  // not reach the loaded value.
  for (const char* content : cases) {
    SCOPED_TRACE(content);
    WriteFile(content);
    // An older broken file is already in the way, and the newly damaged one must replace it.
    t_.Write("root/settings.json.broken", "older broken file");
    Settings s = Reload();
    EXPECT_EQ(s.theme, "light");
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(ReadAll(root() / "settings.json.broken"), content);
    // One write per pass is deliberate: it finds no settings.json to back up, so no backup is
    // left. A backup would be restored in the next pass and break its check for the default theme.
    ASSERT_TRUE(Update([](Settings& x) -> base::Status {
      x.theme = "dark";
      return {};
    }));
    EXPECT_EQ(Reload().theme, "dark");
    EXPECT_EQ(ReadAll(root() / "settings.json.broken"), content);  // never read, never overwritten
    fs::remove(file());
  }
}

TEST_F(SettingsTest, DamagedFileFallsBackToASoundBackupThatWritesKeep) {
  // Each value differs from its default (light, 200), so a restored backup cannot be mistaken for
  // fresh defaults.
  const std::string good = R"({"theme":"dark","costLimitCents":777,"worksDir":"/data/works"})";
  struct Case {
    const char* name;
    const char* file;  // nullptr: no settings.json, but a damaged one was moved aside before
    const char* bak;   // nullptr: no backup
    bool restored;
  } cases[] = {
      {"damaged, sound backup", R"({"theme": 3})", good.c_str(), true},
      {"bad syntax, sound backup", R"({"theme": "da)", good.c_str(), true},
      {"moved aside earlier, sound backup", nullptr, good.c_str(), true},
      {"damaged, damaged backup", R"({"theme": 3})", "{broken", false},
      {"damaged, no backup", R"({"theme": 3})", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the backup and broken file of the last pass, which would otherwise decide this one.
    fs::remove_all(root());
    if (c.file) WriteFile(c.file);
    else t_.Write("root/settings.json.broken", "older damaged file");
    if (c.bak) t_.Write("root/settings.json.bak", c.bak);
    Settings s = Reload();
    // A sound backup gives 777; without one the default of 200 applies.
    EXPECT_EQ(s.costLimitCents, c.restored ? 777 : 200);
    EXPECT_EQ(s.theme, c.restored ? "dark" : "light");
    if (c.restored) {
      EXPECT_EQ(s.worksDir, "/data/works");
    }
    if (c.file) {
      EXPECT_EQ(ReadAll(root() / "settings.json.broken"), c.file);
    }
    // Two writes later the user's settings are still somewhere.
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(Update([](Settings& x) -> base::Status {
        x.quickShotHotkey = "Alt+Q";
        return {};
      }));
    }
    if (c.restored) {
      EXPECT_EQ(Reload().costLimitCents, 777);
      EXPECT_EQ(Get().quickShotHotkey, "Alt+Q");
      EXPECT_NE(ReadAll(root() / "settings.json.bak").find("777"), std::string::npos);
    }
  }
}

TEST_F(SettingsTest, LeftoverTempFilesAreRemovedAtStart) {
  WriteFile(R"({"theme":"dark"})");
  // The match is on the name "settings.json.tmp-" with any ending, even none; temp files of other
  // names stay.
  t_.Write("root/settings.json.tmp-1a2b3c4d", "half a write");
  t_.Write("root/settings.json.tmp-", "");
  t_.Write("root/other.json.tmp-1a2b3c4d", "not ours");
  EXPECT_EQ(Reload().theme, "dark");
  EXPECT_FALSE(fs::exists(root() / "settings.json.tmp-1a2b3c4d"));
  EXPECT_FALSE(fs::exists(root() / "settings.json.tmp-"));
  EXPECT_TRUE(fs::exists(root() / "other.json.tmp-1a2b3c4d"));
  EXPECT_TRUE(fs::exists(file()));
}

TEST_F(SettingsTest, UnreadableFileIsKeptNotOverwritten) {
  // A settings path that cannot be read as a file (here: a folder) is moved aside, not replaced.
  fs::create_directories(file());
  t_.Write("root/settings.json/keep.txt", "user data");
  EXPECT_EQ(Get().theme, "light");
  EXPECT_EQ(ReadAll(root() / "settings.json.broken" / "keep.txt"), "user data");
  // The folder has been moved away, so the path is free and the write creates a regular file.
  ASSERT_TRUE(Update(Noop));
  EXPECT_TRUE(fs::is_regular_file(file()));
}

TEST_F(SettingsTest, FileThatCannotBeMovedAsideBlocksWrites) {
  struct Case {
    const char* name;
    bool asFolder;
  };
  for (const Case c : {Case{"unreadable", true}, Case{"broken", false}}) {
    SCOPED_TRACE(c.name);
    // Each pass needs a clean root, since the folder left at settings.json would block writing the
    // broken file.
    fs::remove_all(root());
    // A non-empty folder in the way makes the move aside fail.
    t_.Write("root/settings.json.broken/occupied", "x");
    if (c.asFolder) t_.Write("root/settings.json/keep.txt", "user data");
    else WriteFile(R"({"theme": 3, "costLimitCents": 7})");
    Settings s = Reload();
    EXPECT_EQ(s.theme, "light");
    // Writing now would destroy data that could be neither read nor set aside, so Update refuses
    // and the value in memory stays as it was.
    auto r = Update([](Settings& x) -> base::Status {
      x.theme = "dark";
      return {};
    });
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("设置文件无法读取"), std::string::npos) << r.error().message();
    EXPECT_EQ(Get().theme, "light");
    if (c.asFolder) EXPECT_EQ(ReadAll(file() / "keep.txt"), "user data");
    else EXPECT_EQ(ReadAll(file()), R"({"theme": 3, "costLimitCents": 7})");
    EXPECT_EQ(EnsureClipToken().size(), 36u);  // still answers, unsaved
  }
}

// settings.json holds the clip token: it and its backup are the owner's alone, also when an
// earlier version left them readable by others.
TEST_F(SettingsTest, TheFileAndItsBackupAreOwnerOnly) {
  // Keeps the read, write and execute bits for owner, group and others, and drops setuid, setgid
  // and sticky.
  auto modeOf = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  WriteFile(R"({"theme": "dark"})");
  t_.Write("root/settings.json.bak", R"({"theme": "light"})");
  fs::permissions(file(), fs::perms(0644), fs::perm_options::replace);
  fs::permissions(root() / "settings.json.bak", fs::perms(0644), fs::perm_options::replace);
  // Loading alone must tighten both files, before anything is written.
  EXPECT_EQ(Get().theme, "dark");
  EXPECT_EQ(modeOf(file()), fs::perms(0600));
  EXPECT_EQ(modeOf(root() / "settings.json.bak"), fs::perms(0600));
  ASSERT_FALSE(EnsureClipToken().empty());
  ASSERT_TRUE(Update([](Settings& s) -> base::Status {
    s.theme = "light";
    return {};
  }));
  // Checked again after two writes, because a save replaces the files and could bring back wider
  // permissions.
  EXPECT_EQ(modeOf(file()), fs::perms(0600));
  EXPECT_EQ(modeOf(root() / "settings.json.bak"), fs::perms(0600));
  // The folder itself is closed to others too, and the loop below confirms that finished writes
  // leave no temp file.
  EXPECT_EQ(modeOf(root()), fs::perms(0700));
  for (const auto& e : fs::directory_iterator(root()))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

TEST_F(SettingsTest, UpdateWritesBeforeTheValueBecomesCurrent) {
  ASSERT_TRUE(Update([](Settings& s) -> base::Status {
    s.theme = "dark";
    return {};
  }));
  std::string first = ReadAll(file());
  EXPECT_FALSE(fs::exists(root() / "settings.json.bak"));  // nothing to back up on the first write

  // A failing change function: error returned, file and value untouched.
  auto r = Update([](Settings& s) -> base::Status {
    s.theme = "blue";
    return base::Fail("不行");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "不行");
  EXPECT_EQ(ReadAll(file()), first);
  EXPECT_EQ(Get().theme, "dark");

  auto ok = Update([](Settings& s) -> base::Status {
    // Zero is a valid limit and must not be taken for unset and replaced by 200.
    s.costLimitCents = 0;
    return {};
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->costLimitCents, 0);
  // The backup is the file exactly as it was before this write.
  EXPECT_EQ(ReadAll(root() / "settings.json.bak"), first);
  EXPECT_EQ(ReadAll(file()).back(), '}');

  // A failing write: the value stays the old one.
  fs::remove_all(root());
  // A plain file where the folder should be makes the write fail whatever the user's rights are.
  t_.Write("root", "now a file");
  auto bad = Update([](Settings& s) -> base::Status {
    s.theme = "green";
    return {};
  });
  ASSERT_FALSE(bad);
  // Nothing is left on disk, so these values come from memory and show that the failed change
  // never became current.
  EXPECT_EQ(Get().theme, "dark");
  EXPECT_EQ(Get().costLimitCents, 0);
}

TEST_F(SettingsTest, CopiesAreIndependent) {
  Settings a = Get();
  a.theme = "changed";
  // The map and list are changed too, since a shallow copy would let these edits reach the current
  // value.
  a.plugins["x"] = true;
  a.pluginMarkets.clear();
  Settings b = Get();
  EXPECT_EQ(b.theme, "light");
  EXPECT_TRUE(b.plugins.empty());
  EXPECT_EQ(b.pluginMarkets.size(), 1u);
}

// The shared snapshot is the normalised current value; a change replaces it whole and leaves a
// snapshot a reader still holds as it was.
TEST_F(SettingsTest, SnapshotFollowsUpdatesAndHeldOnesStayAsTheyWere) {
  auto before = Current();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->theme, Get().theme);
  EXPECT_EQ(before->pluginMarkets.size(), Get().pluginMarkets.size());
  ASSERT_TRUE(Update([](Settings& s) -> base::Status {
    s.theme = "dark";
    return {};
  }));
  auto after = Current();
  EXPECT_EQ(after->theme, "dark");
  EXPECT_EQ(before->theme, "light");
  // Readers keep their own reference to the old snapshot, so a change has to publish a new object
  // and not edit the shared one.
  EXPECT_NE(before.get(), after.get());
  EXPECT_EQ(Current().get(), after.get());  // no copy between changes
  ResetForTest();
  EXPECT_EQ(Current()->theme, "dark");  // read again from the file
}

TEST_F(SettingsTest, ConcurrentUpdatesNeverInterleave) {
  std::vector<std::thread> threads;
  // Eight threads add 1 twenty times each: 200 + 8 * 20 = 360. If two updates read the same
  // starting value, one addition is lost and the total comes out lower.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([] {
      for (int k = 0; k < 20; ++k) {
        auto r = Update([](Settings& s) -> base::Status {
          s.costLimitCents += 1;
          return {};
        });
        // A failed ASSERT inside the lambda ends only this thread's work, so the joins below still
        // run.
        ASSERT_TRUE(r);
        (void)Get();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(Get().costLimitCents, 360);
  EXPECT_EQ(Reload().costLimitCents, 360);
}

TEST_F(SettingsTest, FullRecordSurvivesTheFile) {
  // Sets the fields that are left out when empty, so the round trip covers them as well.
  ASSERT_TRUE(Update([](Settings& s) -> base::Status {
    s.legacyWorksDirs = {"/old/works"};
    s.articleVaultDir = "/vault";
    s.articleVaultDirs = {"/vault", "/vault2"};
    s.defaultModel = "site:gpt-image";
    Provider p;
    p.id = "p1";
    p.name = "Mine";
    p.kind = "openai";
    p.purpose = "all";
    p.baseUrl = "https://api.example/v1";
    Model m;
    m.id = "img";
    m.label = "Img";
    m.kind = "image";
    m.sizes = {"1024x1024"};
    m.priceCents = 12;
    m.canEdit = true;
    m.canVision = true;
    // The second model is all defaults and checks that an empty entry does not get lost or spoil
    // the list.
    p.models = {m, Model{}};
    p.enabled = true;
    s.providers = std::vector<Provider>{p};
    HarnessConfig h;
    h.id = "claude";
    // The flag is optional, so an explicit false must be written and come back as false, not as
    // unset.
    h.enabled = false;
    h.extraArgs = {"--x"};
    h.timeoutSec = 90;
    s.harnesses = {h};
    s.sceneModels = {{"chat", "harness:claude"}, {"canvas", "p1:img"}};
    s.plugins = {{"b", false}, {"a", true}};
    // Plugin configuration is free-form: nested objects, markup characters and null all have to
    // come through.
    s.pluginConfig["plug"] = Json::parse(R"({"z":1,"a":{"y":[1,"<b>"],"b":null}})");
    s.autoShare.styles.enabled = true;
    s.autoShareOnboarded = true;
    s.privacyConsentVersion = "2025-01";
    s.privacyConsentAt = "2025-01-02T03:04:05Z";
    return {};
  }));
  std::string text = ReadAll(file());
  // The comma shows that another entry follows, so "canvas" was written before "chat" although it
  // was added second.
  EXPECT_NE(text.find(R"("canvas": "p1:img",)"), std::string::npos);  // map keys sorted
  EXPECT_NE(text.find(R"("a": {)"), std::string::npos);
  EXPECT_LT(text.find(R"("a": {)"), text.find(R"("z": 1)"));
  EXPECT_NE(text.find(R"("\u003cb\u003e")"), std::string::npos);
  EXPECT_NE(text.find(R"("enabled": false,)"), std::string::npos);
  Settings before = Get();
  Settings after = Reload();
  // Comparing the whole JSON text also covers the fields that have no check of their own below.
  EXPECT_EQ(base::Marshal(ToJson(after)), base::Marshal(ToJson(before)));
  ASSERT_TRUE(after.providers && after.providers->size() == 1);
  EXPECT_EQ((*after.providers)[0].models[0].priceCents, 12);
  ASSERT_EQ(after.harnesses.size(), 1u);
  EXPECT_EQ(after.harnesses[0].enabled, std::optional<bool>(false));
  EXPECT_TRUE(after.autoShare.enabled);
  EXPECT_TRUE(after.HasPrivacyConsent());
}

TEST_F(SettingsTest, TokensAreCreatedOnceAndRotated) {
  std::string a = EnsureClipToken();
  EXPECT_TRUE(IsToken(a, "vmc_")) << a;
  EXPECT_EQ(EnsureClipToken(), a);
  EXPECT_EQ(Reload().clipToken, a);  // stored in the file
  // Rotation returns the new token together with the status of saving it.
  auto [b, st] = RotateClipToken();
  ASSERT_TRUE(st);
  EXPECT_TRUE(IsToken(b, "vmc_"));
  EXPECT_NE(a, b);
  EXPECT_EQ(Get().clipToken, b);

  std::string id = EnsureTelemetryID();
  EXPECT_TRUE(IsToken(id, "dc_")) << id;
  EXPECT_EQ(id.size(), 35u);
  EXPECT_EQ(EnsureTelemetryID(), id);

  // A stored value with blanks around it comes back trimmed; a blank one is replaced.
  WriteFile(R"({"clipToken":"  vmc_kept  ","telemetryId":" \u3000 "})");
  ResetForTest();
  // A stored token is kept even though it lacks the 32 digits; only a blank one is replaced.
  EXPECT_EQ(EnsureClipToken(), "vmc_kept");
  std::string fresh = EnsureTelemetryID();
  EXPECT_TRUE(IsToken(fresh, "dc_"));
  EXPECT_EQ(Reload().telemetryId, fresh);
}

TEST_F(SettingsTest, ConcurrentEnsureAgreesOnOneToken) {
  // The vector has its full size before the threads start and each thread writes its own slot, so
  // no lock is needed.
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&got, i] { got[i] = EnsureClipToken(); });
  for (auto& th : threads) th.join();
  // If checking for a token and creating it were separate steps, two threads could each make one
  // and return different values.
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_EQ(Get().clipToken, got[0]);
}

TEST(SettingsRules, ModelKinds) {
  struct Case {
    const char* modelKind;
    const char* purpose;
    const char* want;
  };
  // The model's own kind decides when present, after trimming and ignoring case: "image" is image,
  // anything else is text. When it is empty the provider's purpose decides, and only "image" gives
  // image, so "all" gives text.
  const Case cases[] = {
      {" Vision ", "image", "text"}, {"", "image", "image"}, {"", "all", "text"}, {"IMAGE", "text", "image"},
      {"text", "image", "text"},     {"", " Image ", "image"}, {"audio", "", "text"},
  };
  for (const auto& c : cases) {
    Provider p;
    p.purpose = c.purpose;
    Model m;
    m.kind = c.modelKind;
    EXPECT_EQ(p.EffectiveModelKind(m), c.want) << c.modelKind << "/" << c.purpose;
  }
  Provider p;
  p.purpose = "all";
  // The ids become mimage, m, mvision and mimage. With purpose "all" the empty kind counts as
  // text, so each list has two models, in the order they were added.
  for (const char* k : {"image", "", "vision", "image"}) {
    Model m;
    m.id = std::string("m") + k;
    m.kind = k;
    p.models.push_back(m);
  }
  ASSERT_EQ(p.ImageModels().size(), 2u);
  EXPECT_EQ(p.ImageModels()[0].id, "mimage");
  ASSERT_EQ(p.TextModels().size(), 2u);
  EXPECT_EQ(p.TextModels()[1].id, "mvision");
}

TEST(SettingsRules, AutoShareAndUpdateMode) {
  AutoShareConfig c;
  for (int64_t price : {1, 2, 3, 5, 10, 20}) {
    c.works.defaultPrice = price;
    EXPECT_EQ(NormalizeAutoShare(c).works.defaultPrice, price);
  }
  // 4 and 21 show that works prices come from a fixed set and not a range: 4 lies between the
  // allowed 3 and 5.
  for (int64_t price : {0, 4, 21, -1}) {
    c.works.defaultPrice = price;
    EXPECT_EQ(NormalizeAutoShare(c).works.defaultPrice, 2);
  }
  c.inspirations.defaultPrice = 20;
  // Layouts accept 1, while a styles price of 0 is too low and returns to 5, not to the 2 used for
  // works.
  c.layouts.defaultPrice = 1;
  c.styles.defaultPrice = 0;
  AutoShareConfig n = NormalizeAutoShare(c);
  EXPECT_EQ(n.inspirations.defaultPrice, 20);
  EXPECT_EQ(n.layouts.defaultPrice, 1);
  EXPECT_EQ(n.styles.defaultPrice, 5);
  EXPECT_FALSE(n.enabled);
  c.enabled = true;  // the overall flag follows the categories only
  EXPECT_FALSE(NormalizeAutoShare(c).enabled);
  c.layouts.enabled = true;
  EXPECT_TRUE(NormalizeAutoShare(c).enabled);

  // The second argument is the older on/off flag. It matters only when the mode is empty or
  // unknown: "notify" stays with false, but "never" with false becomes "off".
  EXPECT_EQ(NormalizeAutoUpdateMode(" Off ", true), "off");
  EXPECT_EQ(NormalizeAutoUpdateMode("notify", false), "notify");
  EXPECT_EQ(NormalizeAutoUpdateMode("", true), "auto");
  EXPECT_EQ(NormalizeAutoUpdateMode("never", false), "off");
  Settings s;
  s.autoUpdateMode = "bogus";
  s.autoCheckUpdate = false;
  // The effective mode applies the same fallback to a value that never went through loading.
  EXPECT_EQ(s.EffectiveAutoUpdateMode(), "off");
  for (const char* v : {"", "  ", "\u3000"}) {
    s.privacyConsentVersion = v;
    EXPECT_FALSE(s.HasPrivacyConsent()) << v;
  }
  s.privacyConsentVersion = "v1";
  EXPECT_TRUE(s.HasPrivacyConsent());
}

TEST(SettingsRules, HarnessConfigJson) {
  HarnessConfig c;
  c.id = "codex";
  // Unset and empty fields are left out, so only the id remains.
  EXPECT_EQ(base::Marshal(ToJson(c)), R"({"id":"codex"})");
  // Once set, false is written, because it means something other than unset.
  c.enabled = false;
  c.custom = true;
  c.timeoutSec = 30;
  EXPECT_EQ(base::Marshal(ToJson(c)), R"({"id":"codex","enabled":false,"timeoutSec":30,"custom":true})");

  HarnessConfig d;
  ASSERT_TRUE(Decode(Json::parse(R"({"ID":"x","enabled":true,"extraArgs":["a",null],"timeoutSec":5})"), d));
  EXPECT_EQ(d.id, "x");  // keys also match ignoring letter case
  EXPECT_EQ(d.enabled, std::optional<bool>(true));
  // A null inside a list of strings becomes an empty string and keeps its place.
  EXPECT_EQ(d.extraArgs, (std::vector<std::string>{"a", ""}));
  // The same d is decoded into again: it still holds true, and an explicit null must clear it.
  ASSERT_TRUE(Decode(Json::parse(R"({"enabled":null})"), d));
  EXPECT_FALSE(d.enabled.has_value());
  // Numbers are strict: a quoted 5 and a fraction are both refused, as is a document that is not
  // an object.
  EXPECT_FALSE(Decode(Json::parse(R"({"timeoutSec":"5"})"), d));
  EXPECT_FALSE(Decode(Json::parse(R"({"timeoutSec":1.5})"), d));
  EXPECT_FALSE(Decode(Json::parse(R"(["x"])"), d));
}

}  // namespace
}  // namespace velmora::settings
