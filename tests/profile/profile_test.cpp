/*
 * Checks the per-user profile store: the personal library, cloud sync states, recipes, the tuku
 * asset listing and the detected skill login. The functions under test take no directory, so the
 * fixture points VELMORA_PROFILE_HOME at a temporary one and they find their files through it.
 * Tests either call a writer and inspect the raw file, or plant a raw file and call a reader,
 * which pins the on-disk format as well as the behaviour.
 */
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/timeutil.h"
#include "profile/profile.h"
#include "support/tempdir.h"

namespace velmora::profile {
namespace {

namespace fs = std::filesystem;
using testing::ReadAll;
using testing::ScopedEnv;
using testing::TempDir;

class ProfileTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Must follow dir, since its initialiser reads the directory's path. Reverse destruction then
  // ends the override before the directory object goes away.
  ScopedEnv env{"VELMORA_PROFILE_HOME", dir.path().string()};
};

// Builds an entry that passes validation as it stands: both prompts are filled because a style
// needs them. License and the timestamps are left unset so that tests can see what the store puts
// there.
PersonalResource entry(std::string id, std::string kind = "style") {
  PersonalResource r;
  r.ID = std::move(id);
  r.Kind = std::move(kind);
  r.Name = "名字";
  r.PromptZh = "中文";
  r.PromptEn = "english";
  return r;
}

TEST_F(ProfileTest, HomeFollowsEnvironment) {
  EXPECT_EQ(Home(), dir.path().string());
  EXPECT_EQ(LibraryPath(), (dir / "personal-library/library.json").string());
  // With the override unset, the home falls back to a folder under HOME. VELMORA_HOME is cleared
  // too, so a value set on the test machine cannot affect the result.
  ScopedEnv unset("VELMORA_PROFILE_HOME", std::nullopt);
  ScopedEnv home("HOME", (dir / "h").string());
  ScopedEnv vh("VELMORA_HOME", std::nullopt);
  EXPECT_EQ(Home(), (dir / "h/.velmora-style").string());
}

TEST_F(ProfileTest, LibraryMissingThenDeleteWritesEmpty) {
  auto lib = ReadLibrary();
  // A missing file is not an error; it reads as an empty library with schema version 1.
  ASSERT_TRUE(lib);
  EXPECT_TRUE(lib->first.empty());
  EXPECT_EQ(lib->second["schema_version"], 1);
  // Deleting an id that does not exist succeeds and still writes the file.
  ASSERT_TRUE(DeleteLibrary("nothing"));
  EXPECT_EQ(ReadAll(LibraryPath()), "{\n  \"resources\": [],\n  \"schema_version\": 1\n}\n");
  struct stat st{};
  ASSERT_EQ(::stat(LibraryPath().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: owner only, for the file here
  // and for its directory below.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "personal-library").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ProfileTest, UpsertKeepsExtrasPositionsAndTimes) {
  // The seed holds things the code has no field for, zeta at the top and custom in r1, plus an old
  // schema version and an explicit null origin, to show what survives a rewrite.
  dir.Write("personal-library/library.json", R"({
    "zeta": {"b": 1, "a": [1, 2]},
    "schema_version": 7,
    "resources": [
      {"id": "r1", "kind": "prop", "name": "一", "prompt_zh": "", "prompt_en": "", "license": "L", "version": "", "section": "",
       "origin": {"from": "x"}, "created_at": "2026-01-01T00:00:00Z", "custom": "keep"},
      {"id": "r2", "kind": "prop", "name": "二", "prompt_zh": "", "prompt_en": "", "license": "L", "version": "1", "section": "s", "origin": null}
    ]})");
  auto add = entry("r3");
  add.Extra["mine"] = "x";
  ASSERT_TRUE(UpsertLibrary(add));
  // Replaces r1 in place: it stays first and keeps its creation time because repl sets none.
  // Extras are merged, custom from the stored entry and other from the new one, but the stored
  // license "L" gives way to the standard text.
  auto repl = entry("r1", "prop");
  repl.Name = "新";
  repl.UpdatedAt = "2026-02-02T00:00:00Z";
  repl.Extra["other"] = 2;
  ASSERT_TRUE(UpsertLibrary(repl));

  auto lib = ReadLibrary();
  ASSERT_TRUE(lib) << lib.error().message();
  auto& [entries, other] = *lib;
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].ID, "r1");
  EXPECT_EQ(entries[0].Name, "新");
  EXPECT_EQ(entries[0].CreatedAt, "2026-01-01T00:00:00Z");
  EXPECT_EQ(entries[0].UpdatedAt, "2026-02-02T00:00:00Z");
  EXPECT_EQ(entries[0].Extra.at("custom"), "keep");
  EXPECT_EQ(entries[0].Extra.at("other"), 2);
  EXPECT_EQ(entries[0].License, "个人与商业创作输出允许，原包不允许再次分发");
  EXPECT_EQ(entries[2].ID, "r3");
  EXPECT_FALSE(entries[2].CreatedAt.empty());
  // A new entry without times gets the same stamp for both.
  EXPECT_EQ(entries[2].CreatedAt, entries[2].UpdatedAt);
  EXPECT_TRUE(base::ParseRFC3339(entries[2].CreatedAt).has_value());
  EXPECT_EQ(other["zeta"], base::Json::parse(R"({"b": 1, "a": [1, 2]})"));
  EXPECT_EQ(other["schema_version"], 1);  // rewritten on write

  const std::string text = ReadAll(LibraryPath());
  // The null origin of r2 is written back as null, while an absent examples list is left out
  // altogether.
  EXPECT_NE(text.find("\"origin\": null"), std::string::npos);
  EXPECT_EQ(text.find("\"examples\""), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_TRUE(fs::exists(LibraryPath() + ".bak"));
  // Entry keys are written in sorted order.
  auto j = base::Json::parse(text);
  std::vector<std::string> keys;
  for (auto it = j["resources"][2].begin(); it != j["resources"][2].end(); ++it) keys.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

TEST_F(ProfileTest, UpsertValidation) {
  auto noName = entry("a");
  // Blanks do not count as a name, just as an empty id is refused below.
  noName.Name = "  ";
  EXPECT_EQ(UpsertLibrary(noName).error().message(), "资源缺少必要字段");
  EXPECT_EQ(UpsertLibrary(entry("", "style")).error().message(), "资源缺少必要字段");
  auto blank = entry("a", "layout");
  blank.PromptZh = "  ";
  EXPECT_EQ(UpsertLibrary(blank).error().message(), "画风与图型的中英文定义均不能为空");
  // The same entry with a blank Chinese prompt is accepted once it is a prop; the check on both
  // prompts applies to styles and layouts.
  blank.Kind = "prop";
  EXPECT_TRUE(UpsertLibrary(blank));
  EXPECT_FALSE(fs::exists(dir / "recipes"));
}

TEST_F(ProfileTest, BrokenLibraryIsNotOverwritten) {
  dir.Write("personal-library/library.json", "{broken");
  EXPECT_FALSE(ReadLibrary());
  // Both writers must read the library before changing it, so a file that does not parse stops
  // them and its content is left as it was.
  EXPECT_FALSE(UpsertLibrary(entry("x")));
  EXPECT_FALSE(DeleteLibrary("x"));
  EXPECT_EQ(ReadAll(LibraryPath()), "{broken");
}

// Each upsert rewrites the whole file, so overlapping calls could lose each other's entries
// without mutual exclusion. Eight threads with five distinct ids each, e0-0 to e7-4, must leave
// 40.
TEST_F(ProfileTest, ConcurrentUpsertsKeepEveryEntry) {
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([i] {
      // A failed ASSERT here returns only from the lambda and ends that thread's loop; the size
      // check below still runs.
      for (int k = 0; k < 5; ++k) ASSERT_TRUE(UpsertLibrary(entry("e" + std::to_string(i) + "-" + std::to_string(k))));
    });
  }
  for (auto& t : ts) t.join();
  auto lib = ReadLibrary();
  ASSERT_TRUE(lib);
  EXPECT_EQ(lib->first.size(), 40u);
}

TEST_F(ProfileTest, SyncStates) {
  // The account is trimmed and lowercased before it becomes a file name, so spellings of one
  // address share a state.
  EXPECT_EQ(SyncStatePath(" Alice@Example.com "), SyncStatePath("alice@example.com"));
  // Sixteen characters stand for the account, giving 11 + 16 + 5 = 32 in all, even for a
  // one-letter account.
  EXPECT_EQ(fs::path(SyncStatePath("a")).filename().string().size(), std::string("cloud-sync-.json").size() + 16);
  // Without an account the write reports success but creates nothing, and the read gives an empty
  // state whose maps are objects rather than null.
  ASSERT_TRUE(WriteSyncState("", SyncState{}));
  EXPECT_TRUE(fs::is_empty(dir.path()));
  auto empty = ReadSyncState("");
  EXPECT_TRUE(empty.Assets.is_object() && empty.Cursors.is_object() && empty.Resources.empty());

  SyncState s;
  s.Cursors["z"] = "2";
  s.Cursors["a"] = "1";
  s.Resources["style:FA-1"] = {"u1", "FA-1", 3};
  ASSERT_TRUE(WriteSyncState("bob", s));
  const std::string text = ReadAll(SyncStatePath("bob"));
  EXPECT_LT(text.find("\"assets\""), text.find("\"cursors\""));
  // The cursors were added z first, so this order shows that keys are sorted on writing.
  EXPECT_LT(text.find("\"a\""), text.find("\"z\""));
  auto back = ReadSyncState("BOB");
  EXPECT_EQ(back.Resources.at("style:FA-1").Revision, 3);
  EXPECT_EQ(back.Cursors["a"], "1");

  // A damaged field does not spoil the rest: the numeric cursors become an empty object, and a
  // resource with only a uid is still read.
  dir.Write(fs::path(SyncStatePath("carol")).filename().string(), R"({"cursors": 5, "resources": {"k": {"uid": "u"}}})");
  auto partial = ReadSyncState("carol");
  EXPECT_TRUE(partial.Cursors.is_object());
  EXPECT_EQ(partial.Resources.at("k").UID, "u");
}

TEST_F(ProfileTest, RecipesSaveListDelete) {
  Recipe r;
  r.ID = "rc1";
  // The defaults are filled into r itself, so the caller sees what was stored.
  ASSERT_TRUE(SaveRecipe(r));
  EXPECT_EQ(r.Kind, "single");
  EXPECT_EQ(r.Mode, "graphic-text");
  EXPECT_EQ(r.Ratio, "3:4");
  EXPECT_EQ(r.SchemaVersion, 1);
  EXPECT_EQ(r.CreatedAt, r.UpdatedAt);
  auto j = base::Json::parse(ReadAll(dir / "recipes/rc1.json"));
  // Lists that were never set are written as empty arrays, not null, while an unset remote is
  // omitted.
  for (const char* k : {"styleIds", "colors", "tones", "moods", "references"}) EXPECT_TRUE(j[k].is_array()) << k;
  EXPECT_FALSE(j.contains("remote"));
  // Sorted keys would start with colors, so recipes keep their own field order, unlike library
  // entries.
  EXPECT_EQ(j.begin().key(), "schemaVersion");

  const std::string created = r.CreatedAt;
  r.CreatedAt = created;
  ASSERT_TRUE(SaveRecipe(r));
  EXPECT_EQ(r.CreatedAt, created);

  // Only a and b here are listable: noid has no id, bad does not parse, other.txt has the wrong
  // extension and sub.json is a directory. With rc1 that makes three, and none of the bad ones
  // fails the listing.
  dir.Write("recipes/a.json", R"({"id": "a", "updatedAt": "2026-03-01T10:00:00+08:00", "remote": {"id": "x", "revision": 2}})");
  dir.Write("recipes/b.json", R"({"id": "b", "updatedAt": "2026-03-02T09:00:00+08:00"})");
  dir.Write("recipes/noid.json", R"({"name": "x"})");
  dir.Write("recipes/bad.json", "{");
  dir.Write("recipes/other.txt", R"({"id": "t"})");
  fs::create_directories(dir / "recipes/sub.json");
  auto list = ListRecipes();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  // rc1 was written now (a later date than 2026-03), then b, then a.
  EXPECT_EQ((*list)[1].ID, "b");
  EXPECT_EQ((*list)[2].ID, "a");
  EXPECT_EQ((*list)[2].Remote->Revision, 2);

  EXPECT_TRUE(DeleteRecipe("a"));
  EXPECT_FALSE(fs::exists(dir / "recipes/a.json"));
  // Deleting a recipe that does not exist counts as success.
  EXPECT_TRUE(DeleteRecipe("never"));
}

TEST_F(ProfileTest, RecipeIdsRefused) {
  Recipe empty;
  EXPECT_EQ(SaveRecipe(empty).error().message(), "配方缺少 id");
  // The id becomes the file name, so separators, dots and control characters are refused. The
  // explicit length 3 keeps the NUL inside the string; without it the id would be just "a".
  for (std::string id : std::vector<std::string>{"../x", "a/b", "a\\b", "a.b", std::string("a\0b", 3), std::string("a\nb"), std::string("a\x7f")}) {
    Recipe r;
    r.ID = id;
    EXPECT_EQ(SaveRecipe(r).error().message(), "配方 id 无效");
    EXPECT_EQ(DeleteRecipe(id).error().message(), "配方 id 无效");
  }
  // The refusal comes before the recipes directory is created.
  EXPECT_FALSE(fs::exists(dir / "recipes"));
}

TEST_F(ProfileTest, TukuAssetsAndSkillAuth) {
  EXPECT_EQ(TukuDir(), "");
  EXPECT_TRUE(ListTukuAssets().empty());
  TempDir tuku;
  dir.Write("config.json", base::Marshal(base::Json{{"tuku_dir", tuku.path().string()}}));
  EXPECT_EQ(TukuDir(), tuku.path().string());
  // Assets come out as characters, props, scenes, whatever the file's order. The section decides
  // the kind, so c1 becomes a character although it says scene.
  tuku.Write("library.json", R"({
    "scenes": [{"id": "s1", "name": "场景"}],
    "characters": [{"id": "c1", "kind": "scene", "name": "甲"}, {"id": "c2", "name": "乙", "filePath": "given"}],
    "props": [{"id": "../escape", "name": "x", "filePath": "kept"}]})");
  tuku.Write("characters/c1.webp", "img");
  // For the prop's id, props/../escape.webp would name this file. The expected path is still the
  // entry's own filePath, so the id does not lead out of the section's folder.
  tuku.Write("escape.webp", "img");
  auto assets = ListTukuAssets();
  ASSERT_EQ(assets.size(), 4u);
  EXPECT_EQ(assets[0].ID, "c1");
  EXPECT_EQ(assets[0].Kind, "character");
  EXPECT_EQ(assets[0].FilePath, (tuku / "characters/c1.webp").string());
  EXPECT_EQ(assets[1].FilePath, "given");
  EXPECT_EQ(assets[2].FilePath, "kept");
  EXPECT_EQ(assets[3].Kind, "scene");

  EXPECT_EQ(SkillAuthDetected(), std::make_pair(std::string(), false));
  // An empty token falls through to access_token. Below, a token without a user is not reported as
  // a login.
  dir.Write("cloud_auth.json", R"({"token": "", "access_token": "t", "user": {"username": "amy"}})");
  EXPECT_EQ(SkillAuthDetected(), std::make_pair(std::string("amy"), true));
  dir.Write("cloud_auth.json", R"({"token": "t"})");
  EXPECT_FALSE(SkillAuthDetected().second);
}

}  // namespace
}  // namespace velmora::profile
