// Own recipes: files of the profile folder with a document carrying their sync state.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "mine/mine.h"
#include "profile/profile.h"
#include "support/tempdir.h"

namespace velmora::mine {
namespace {

// Runs the manager's recipe calls against a real store and a profile folder, both inside the
// fixture's own temporary directory. The environment variable names that folder and has to be set
// before a recipe is saved or listed, so SetUp does it first. Tests go in through PutRecipe, List
// and Delete, then read the document store directly to see the sync state behind each answer.
// Requested syncs end up in a vector for comparison.
class Recipes : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VELMORA_PROFILE_HOME", (dir / "profile").c_str(), 1);
    db = *store::DB::Open((dir / "db.sqlite").string());
    MineEnv env;
    env.db = db;
    // Records the requested kind instead of starting a sync, so documents keep their state until a
    // test changes it.
    env.kick = [this](SyncKind k) { kicks.push_back(k); };
    m = std::make_unique<Manager>(env);
  }
  void TearDown() override { ::unsetenv("VELMORA_PROFILE_HOME"); }
  profile::Recipe recipe(std::string id, std::string name) {
    profile::Recipe r;
    r.ID = std::move(id);
    r.Name = std::move(name);
    return r;
  }

  // Declared first so that it is destroyed last, after the manager and the store whose database
  // file lies in it.
  testing::TempDir dir;
  std::shared_ptr<store::DB> db;
  std::unique_ptr<Manager> m;
  std::vector<SyncKind> kicks;
};

TEST_F(Recipes, BuiltinsAreForkedForeignIdsReplacedNamesChecked) {
  auto r = recipe("rcp_builtin_morning", "晨间配方");
  r.Builtin = true;
  r.References = {"/p/a.png"};
  auto saved = m->PutRecipe(r);
  ASSERT_TRUE(saved) << saved.error().message();
  std::string id = (*saved)["recipe"]["id"];
  // The id passed in has 19 characters, so a length of 36 shows that the fork got a new one.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ((*saved)["recipe"]["syncStatus"], "pending");
  // Holds both when the key is absent and when it is present but false.
  EXPECT_FALSE((*saved)["recipe"].contains("builtin") && (*saved)["recipe"]["builtin"] == true);
  EXPECT_EQ((*saved)["recipe"]["references"], Json::array());
  EXPECT_EQ(kicks, std::vector<SyncKind>{SyncKind::kRecipes});

  // A recipe saved under a foreign id moves to a new one; the old file and document go.
  profile::Recipe old = recipe("legacy-1", "旧配方");
  // Written past the manager, with the document added by hand, so that the foreign id exists on
  // both sides before PutRecipe sees it.
  ASSERT_TRUE(profile::SaveRecipe(old));
  store::Doc d;
  d.Kind = "recipe";
  d.ID = "legacy-1";
  d.Data = "{}";
  ASSERT_TRUE(db->PutDoc(d));
  auto moved = m->PutRecipe(recipe("legacy-1", "旧配方"));
  ASSERT_TRUE(moved);
  EXPECT_NE((*moved)["recipe"]["id"], "legacy-1");
  EXPECT_FALSE(db->GetDoc("recipe", "legacy-1"));

  // Each of these characters takes three bytes in UTF-8: 60 of them make 180 bytes and still pass,
  // so the limit counts characters, and the 61st is refused.
  std::string sixty, sixtyOne;
  for (int i = 0; i < 60; ++i) sixty += "配";
  sixtyOne = sixty + "方";
  EXPECT_TRUE(m->PutRecipe(recipe("", sixty)));
  EXPECT_EQ(m->PutRecipe(recipe("", sixtyOne)).error().message(), "配方名称不能超过 60 个字符");
  EXPECT_EQ(m->PutRecipe(recipe("", "  ")).error().message(), "请填写配方名称");

  auto list = m->List("recipe");
  ASSERT_TRUE(list);
  // The fork, the moved recipe and the 60-character one; the two refused names added nothing.
  EXPECT_EQ((*list)["total"], 3);
}

TEST_F(Recipes, ListedStatusFollowsTheDocumentAndTombstonesHide) {
  auto a = *m->PutRecipe(recipe("", "甲"));
  std::string id = a["recipe"]["id"];
  // Puts the document in the state of a finished sync: a remote id, a revision and nothing unsent.
  // The listing must then say "synced" instead of "pending".
  auto d = *db->GetDoc("recipe", id);
  d.RemoteID = "srv-1";
  d.RemoteRev = 3;
  d.Dirty = false;
  ASSERT_TRUE(db->PutDoc(d));
  auto list = *m->List("");
  ASSERT_EQ(list["total"], 1);
  EXPECT_EQ(list["items"][0]["syncStatus"], "synced");
  EXPECT_EQ(list["items"][0]["remote"]["id"], "srv-1");
  EXPECT_EQ(list["items"][0]["remote"]["revision"], 3);

  kicks.clear();
  ASSERT_TRUE(m->Delete("recipe", id));  // synchronised: a tombstone and a sync kick
  EXPECT_TRUE(db->GetDoc("recipe", id)->Deleted);
  EXPECT_EQ(kicks, std::vector<SyncKind>{SyncKind::kRecipes});
  EXPECT_EQ((*m->List("recipe"))["total"], 0);
  // Deleting an id that has no document counts as success, even when the id looks like a path.
  EXPECT_TRUE(m->Delete("recipe", "never-there"));
  EXPECT_TRUE(m->Delete("recipe", "../escape"));
}

}  // namespace
}  // namespace velmora::mine
