/*
 * Runs the Manager of personal styles, layouts, assets and categories against a real database file
 * and profile library in a temporary directory. Calls go through Manager, and the tests then look
 * at the returned JSON, the stored documents and the mirrored library. The database handle is
 * shared with Manager, so a test can rewrite a row to play the part of the service or plant a
 * broken record. Callbacks given in MineEnv record change notices, sync requests and removed
 * shares.
 */
#include "mine/mine.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "base/ids.h"
#include "profile/profile.h"
#include "support/fake_provider.h"
#include "support/tempdir.h"

namespace velmora::mine {
namespace {

// Gives each test a fresh database, upload folder and Manager, plus counters filled by the
// callbacks. The callbacks capture this, so Manager must not call them once the fixture is gone.
class Mine : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test has its own profile library: listings import from it.
    ::setenv("VELMORA_PROFILE_HOME", (dir / "profile").c_str(), 1);
    db = *store::DB::Open((dir / "db.sqlite").string());
    MineEnv env;
    env.db = db;
    env.uploadDir = (dir / "uploads").string();
    env.changed = [this] { ++changes; };
    env.kick = [this](SyncKind k) { kicks.push_back(k); };
    env.removeAutoShare = [this](const std::string&, const std::string& id) { unshared.push_back(id); };
    m = std::make_unique<Manager>(env);
  }
  // The variable belongs to the whole process, so it is removed to keep later tests from using
  // this directory.
  void TearDown() override { ::unsetenv("VELMORA_PROFILE_HOME"); }

  // The default traits describe only technique (watercolour bleeding, soft strokes), so they raise
  // no subject violation.
  StyleInput style(std::string name, std::string traits = "水彩晕染，柔和笔触") {
    StyleInput in;
    in.name = std::move(name);
    in.traits = std::move(traits);
    return in;
  }
  // Writes a document past Manager and its checks, for records that a normal save would not
  // produce.
  bool putRaw(std::string kind, std::string id, std::string name, std::string data) {
    store::Doc d;
    d.Kind = std::move(kind);
    d.ID = std::move(id);
    d.Name = std::move(name);
    d.Data = std::move(data);
    return db->PutDoc(d).has_value();
  }
  // A missing document fails the test but returns a null value, so the caller goes on without a
  // crash. Stored text must be valid JSON here.
  Json recordOf(const std::string& kind, const std::string& id) {
    auto d = db->GetDoc(kind, id);
    EXPECT_TRUE(d) << kind << " " << id;
    return d ? *base::ParseJSON(d->Data) : Json();
  }

  // Declared first and so destroyed last: the database and Manager, which use files in it, go
  // before it.
  testing::TempDir dir;
  std::shared_ptr<store::DB> db;
  std::unique_ptr<Manager> m;
  std::atomic<int> changes{0};
  std::vector<SyncKind> kicks;
  std::vector<std::string> unshared;
};

// Follows one style through three saves. The first assigns the code and fills the defaults, the
// second updates a document the service already knows, and the third changes its cover.
TEST_F(Mine, StyleSaveAssignsCodeAndASecondSaveKeepsWhatItMust) {
  auto in = style("暖阳水彩");
  in.image = "/p/a.png";
  in.images = {"/p/a.png", "/p/b.png"};
  auto first = m->PutStyle(in);
  ASSERT_TRUE(first) << first.error().message();
  std::string docId = (*first)["docId"];
  EXPECT_EQ(docId.rfind("mine:", 0), 0u);
  EXPECT_EQ((*first)["style"]["number"], "MY-S-001");
  EXPECT_EQ((*first)["style"]["groupCode"], "MY");
  EXPECT_EQ((*first)["style"]["reference"], "自建画风");
  EXPECT_EQ((*first)["style"]["license"], kDefaultLicense);
  // No English traits were given, so the field takes the Chinese text.
  EXPECT_EQ((*first)["style"]["traitsEn"], "水彩晕染，柔和笔触");
  EXPECT_TRUE((*first)["violations"].is_null());
  EXPECT_EQ(changes, 1);
  ASSERT_EQ(kicks.size(), 1u);
  EXPECT_EQ(kicks[0], SyncKind::kResources);

  // The service knows it now, with a cover of its own.
  auto d = *db->GetDoc("style", docId);
  // Plays the part of a finished sync: remote id and revision are set, the dirty mark is cleared,
  // and the record gains a cover address.
  d.RemoteID = "r-9";
  d.RemoteRev = 4;
  d.Dirty = false;
  Json rec = *base::ParseJSON(d.Data);
  rec["remoteImageUrl"] = "https://cdn/x.png";
  d.Data = rec.dump();
  ASSERT_TRUE(db->PutDoc(d));
  std::string created = d.CreatedAt.empty() ? db->GetDoc("style", docId)->CreatedAt : d.CreatedAt;

  // With docId set the save updates that document. Code, remote id, revision and creation time
  // must survive, or the service would see a new resource; only the dirty mark comes back, as the
  // change still has to be sent.
  in.docId = docId;
  in.name = "暖阳水彩二";
  auto second = m->PutStyle(in);
  ASSERT_TRUE(second);
  auto after = *db->GetDoc("style", docId);
  EXPECT_EQ((*second)["style"]["number"], "MY-S-001");
  EXPECT_EQ((*second)["style"]["remoteImageUrl"], "https://cdn/x.png");  // same primary image
  EXPECT_EQ(after.RemoteID, "r-9");
  EXPECT_EQ(after.RemoteRev, 4);
  EXPECT_TRUE(after.Dirty);
  EXPECT_EQ(after.CreatedAt, created);
  EXPECT_EQ(after.Name, "暖阳水彩二");

  in.image = "/p/c.png";  // a new cover drops the service's
  auto third = m->PutStyle(in);
  ASSERT_TRUE(third);
  EXPECT_FALSE((*third)["style"].contains("remoteImageUrl"));
  // The new cover goes first and the earlier images keep their order behind it.
  EXPECT_EQ((*third)["style"]["images"], Json({"/p/c.png", "/p/a.png", "/p/b.png"}));

  // The library mirror carries the code.
  auto lib = profile::ReadLibrary();
  ASSERT_TRUE(lib);
  // Three saves under one docId leave one entry, so the mirror is updated and not appended to.
  ASSERT_EQ(lib->first.size(), 1u);
  EXPECT_EQ(lib->first[0].ID, docId);
  EXPECT_EQ(lib->first[0].Extra.at("local_number"), "MY-S-001");
  EXPECT_EQ(lib->first[0].Section, "owned");

  auto list = m->List("style");
  ASSERT_TRUE(list);
  ASSERT_EQ((*list)["total"], 1);
  EXPECT_EQ((*list)["items"][0]["docId"], docId);
  EXPECT_EQ((*list)["items"][0]["remoteId"], "r-9");
  EXPECT_EQ((*list)["items"][0]["dirty"], true);
}

TEST_F(Mine, StyleValidationAndSubjectWords) {
  EXPECT_EQ(m->PutStyle(style("  ")).error().message(), "画风名称不能为空");
  EXPECT_EQ(m->PutStyle(style("x", " ")).error().message(), "请填写画风视觉特征描述");
  // The text names a girl in a school uniform. A normal save stores it and reports the violations,
  // while a strict one refuses the same input with an error code.
  auto lax = style("人物画风", "一个穿着校服的女孩，水彩笔触");
  auto stored = m->PutStyle(lax);
  ASSERT_TRUE(stored);
  ASSERT_TRUE((*stored)["violations"].is_array());
  EXPECT_FALSE((*stored)["violations"].empty());
  lax.strict = true;
  auto refused = m->PutStyle(lax);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "trait_subject_violation");
  EXPECT_EQ(refused.error().message().rfind("画风特征不能包含具体人物、服饰或场景：", 0), 0u);
  // Just the lax save left a document; the two blank ones and the strict one wrote nothing.
  EXPECT_EQ((*db->ListDocs("style", true)).size(), 1u);
}

// A code is the highest one in the series plus one, so reading and storing must happen as one
// step. Two threads that read the same highest number would otherwise both take the next.
TEST_F(Mine, ConcurrentSavesNeverShareACode) {
  std::vector<std::thread> ts;
  // Sized up front so that each thread writes its own element and the vector never moves.
  std::vector<std::string> codes(24);
  for (int i = 0; i < 24; ++i) {
    ts.emplace_back([&, i] {
      if (i % 2) {
        LayoutInput in;
        in.name = "版式" + std::to_string(i);
        in.prompt_zh = "上下分栏";
        codes[i] = (*m->PutLayout(in))["layout"]["id"];
      } else {
        codes[i] = (*m->PutStyle(style("画风" + std::to_string(i))))["style"]["number"];
      }
    });
  }
  for (auto& t : ts) t.join();
  std::set<std::string> distinct(codes.begin(), codes.end());
  EXPECT_EQ(distinct.size(), 24u);
  // Twelve styles and twelve layouts were saved. With all codes distinct, reaching 012 in both
  // series shows that they count separately.
  EXPECT_TRUE(distinct.count("MY-S-012"));
  EXPECT_TRUE(distinct.count("MY-L-012"));
}

// One language is enough for the constraint: the English text also fills prompt_zh, and the name
// fills name_en. With neither text given the save is refused.
TEST_F(Mine, LayoutSaveNeedsNameAndConstraint) {
  LayoutInput in;
  in.name = "四格";
  EXPECT_EQ(m->PutLayout(in).error().message(), "图型名称与排版约束不能为空");
  in.prompt_en = "four panels";
  auto ok = m->PutLayout(in);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["layout"]["id"], "MY-L-001");
  EXPECT_EQ((*ok)["layout"]["prompt_zh"], "four panels");
  EXPECT_EQ((*ok)["layout"]["name_en"], "四格");
  EXPECT_EQ((*ok)["layout"]["category"], "mine");
}

// The built-in category prop has its own series, while a custom category falls into MY-AS. The
// update names the asset by id and gives neither picture nor tags, so the stored ones must stay.
TEST_F(Mine, AssetsGetTheirCategorySeriesAndUpdatesKeepThePicture) {
  const std::string png = testing::FakeProvider::PNG();
  AssetInput a;
  a.name = "小剑";
  a.kind = "prop";
  a.dataUrl = "data:image/png;base64," + base::Base64Encode(png);
  a.tags = std::vector<std::string>{"武器"};
  auto saved = m->PutAsset(a);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ((*saved)["asset"]["id"], "MY-PR-001");
  std::string image = (*saved)["asset"]["image"];
  // The data URL was turned into a file, and the record holds its path in the upload folder.
  EXPECT_EQ(image.rfind((dir / "uploads").string(), 0), 0u);

  AssetInput custom;
  custom.name = "猫";
  custom.kind = "cat_1a2b3c4d";
  custom.image = "/p/cat.png";
  EXPECT_EQ((*m->PutAsset(custom))["asset"]["id"], "MY-AS-001");

  AssetInput upd;
  upd.id = "MY-PR-001";
  upd.name = "长剑";
  upd.kind = "prop";
  auto u = m->PutAsset(upd);
  ASSERT_TRUE(u);
  EXPECT_EQ((*u)["asset"]["image"], image);
  EXPECT_EQ((*u)["asset"]["tags"], Json({"武器"}));

  AssetInput noPic;
  noPic.name = "空";
  EXPECT_EQ(m->PutAsset(noPic).error().message(), "请先选择或粘贴参考图片");
  // Name and picture are both missing now. The name is checked first, so its message is the one
  // returned.
  noPic.name = " ";
  EXPECT_EQ(m->PutAsset(noPic).error().message(), "资产名称不能为空");
  noPic.name = "坏图";
  noPic.dataUrl = "data:image/png;base64,";
  EXPECT_EQ(m->PutAsset(noPic).error().message(), "图片内容为空");

  auto list = m->List("asset");
  ASSERT_TRUE(list);
  // The refused saves left nothing behind, so only the sword and the cat are listed.
  EXPECT_EQ((*list)["total"], 2);
  EXPECT_EQ((*list)["items"][0]["source"], "local");
}

// Assets of the outside library are listed with their picture file in that library's folder,
// never with the list file's own "image" text or a path it names elsewhere.
TEST_F(Mine, OutsideLibraryAssetsAreListedWithTheirLocalFile) {
  testing::TempDir tuku, elsewhere;
  std::filesystem::create_directories(dir / "profile");
  // The setting tuku_dir tells the profile where the outside library lies. It must be written
  // before List is called.
  std::ofstream(dir / "profile" / "config.json") << base::Marshal(Json{{"tuku_dir", tuku.path().string()}});
  std::string outside = elsewhere.Write("other.webp", "RIFF").string();
  tuku.Write("library.json", base::Marshal(Json{
      {"characters", Json::array({Json{{"id", "c1"}, {"name", "甲"}, {"image", "characters/c1.png"}},
                                  Json{{"id", "c2"}, {"name", "乙"}, {"image", "https://cdn.example/c2.png"}}})},
      {"props", Json::array({Json{{"id", "p1"}, {"name", "丙"}, {"filePath", outside}}})},
      {"scenes", Json::array({Json{{"id", "MY-SCN-001"}, {"name", "同号"}}})}}));
  // The list file says c1.png but the file on disk is c1.webp, so the listed path has to come from
  // the file that exists for the id.
  std::string c1 = tuku.Write("characters/c1.webp", "RIFF").string();
  tuku.Write("scenes/MY-SCN-001.webp", "RIFF");
  ASSERT_TRUE(putRaw("asset", "MY-SCN-001", "本地", Json{{"id", "MY-SCN-001"}, {"kind", "scene"}, {"name", "本地"}}.dump()));

  auto list = m->List("asset");
  ASSERT_TRUE(list) << list.error().message();
  std::map<std::string, Json> byId;
  for (const auto& it : (*list)["items"]) byId[it["id"]] = it;
  // Five records share four ids: c1, c2, p1, and MY-SCN-001, which is both stored and outside.
  ASSERT_EQ(byId.size(), 4u);
  EXPECT_EQ(byId["MY-SCN-001"]["source"], "local") << "a stored asset hides the outside one of its id";
  EXPECT_EQ(byId["c1"]["image"], c1);
  EXPECT_EQ(byId["c1"]["source"], "skill");
  EXPECT_EQ(byId["c1"]["kind"], "character");
  EXPECT_EQ(byId["c2"]["image"], "") << "its file is missing";
  EXPECT_EQ(byId["p1"]["image"], "") << "not a file of the library";
}

// A document the service never saw is removed outright. One with a remote id becomes a dirty
// tombstone, so that the deletion can still be sent.
TEST_F(Mine, DeleteRemovesOrTombstonesAndRefusesUnknownKinds) {
  auto local = *m->PutStyle(style("本地"));
  auto synced = *m->PutStyle(style("已同步"));
  std::string localId = local["docId"], syncedId = synced["docId"];
  auto d = *db->GetDoc("style", syncedId);
  d.RemoteID = "r-1";
  ASSERT_TRUE(db->PutDoc(d));
  // The two saves above asked for syncs of their own; clearing them leaves only what the deletes
  // cause.
  kicks.clear();
  int before = changes;

  ASSERT_TRUE(m->Delete("style", localId));
  EXPECT_FALSE(db->GetDoc("style", localId));
  // Nothing has to be told to the service about a style it never knew.
  EXPECT_TRUE(kicks.empty());
  ASSERT_TRUE(m->Delete("style", syncedId));
  auto tomb = db->GetDoc("style", syncedId);
  ASSERT_TRUE(tomb);
  EXPECT_TRUE(tomb->Deleted);
  EXPECT_TRUE(tomb->Dirty);
  EXPECT_EQ(kicks, std::vector<SyncKind>{SyncKind::kResources});
  // Automatic shares are withdrawn in both cases, synced or not.
  EXPECT_EQ(unshared, (std::vector<std::string>{localId, syncedId}));
  EXPECT_GE(changes, before + 2);
  EXPECT_TRUE(profile::ReadLibrary()->first.empty());
  EXPECT_EQ((*m->List("style"))["total"], 0);
  // The tombstone's code stays taken.
  EXPECT_EQ((*m->PutStyle(style("新")))["style"]["number"], "MY-S-003");

  // Another kind is refused, never a delete of whatever has that id.
  ASSERT_TRUE(putRaw("inspiration", "x-1", "", "{}"));
  auto refused = m->Delete("inspiration", "x-1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "未知个人资源类型：inspiration");
  EXPECT_TRUE(db->GetDoc("inspiration", "x-1"));
  // Deleting an asset that does not exist counts as success, so a repeated delete does no harm.
  EXPECT_TRUE(m->Delete("asset", "never-there"));
  EXPECT_EQ(m->List("foo").error().message(), "未知个人资源类型：foo");
}

// Listing a kind is what brings in entries from the profile library. A collected style is marked
// unlocked, gets the next free code and stays clean. An owned layout keeps the local_number it
// came with and is dirty, so it will be sent to the service.
TEST_F(Mine, ProfileLibraryEntriesAreImportedOnce) {
  profile::PersonalResource collected;
  collected.ID = "lib-s1";
  collected.Kind = "style";
  collected.Name = "收藏画风";
  collected.PromptZh = "厚涂";
  collected.PromptEn = "impasto";
  collected.Section = "collected";
  ASSERT_TRUE(profile::UpsertLibrary(collected));
  profile::PersonalResource owned;
  owned.ID = "lib-l1";
  owned.Kind = "layout";
  owned.Name = "版式";
  owned.PromptZh = "三栏";
  owned.PromptEn = "three columns";
  owned.Section = "owned";
  owned.Extra["local_number"] = "MY-L-007";
  ASSERT_TRUE(profile::UpsertLibrary(owned));

  auto styles = m->List("style");
  ASSERT_TRUE(styles);
  ASSERT_EQ((*styles)["total"], 1);
  EXPECT_EQ((*styles)["items"][0]["source"], "unlocked");
  EXPECT_EQ((*styles)["items"][0]["number"], "MY-S-001");
  EXPECT_FALSE(db->GetDoc("style", "lib-s1")->Dirty);
  auto layouts = m->List("layout");
  EXPECT_EQ((*layouts)["items"][0]["id"], "MY-L-007");
  EXPECT_TRUE(db->GetDoc("layout", "lib-l1")->Dirty);

  // A tombstone keeps the entry from coming back.
  auto d = *db->GetDoc("style", "lib-s1");
  // The library entry itself is still there; only the tombstone in the database stops the next
  // listing from importing it again.
  d.Deleted = true;
  ASSERT_TRUE(db->PutDoc(d));
  EXPECT_EQ((*m->List("style"))["total"], 0);
}

// Covers the four built-in categories, then saving, refusing, deleting and listing custom ones.
// The steps build on each other, so the counts further down depend on what was saved before.
TEST_F(Mine, Categories) {
  auto list = m->ListCategories();
  ASSERT_EQ(list["items"].size(), 4u);
  EXPECT_EQ(list["items"][0]["key"], "character");
  EXPECT_EQ(list["items"][3]["key"], "other");
  EXPECT_TRUE(list["custom"].empty());

  auto animals = m->SaveCategory({"animals", "animals"});
  ASSERT_TRUE(animals);
  EXPECT_EQ((*animals)["category"]["key"], "animals");
  // In each input the key comes first and the label second. An empty key asks for a new category,
  // whose label must differ from built-in and custom ones, ignoring case.
  struct Case {
    CategoryInput in;
    std::string msg;
  } refused[] = {
      {{"", "Animals"}, "已存在同名分类：Animals"},
      {{"", "其他"}, "已存在同名分类：其他"},
      {{"prop", "道具二"}, "内置分类不可修改"},
      {{"", "  "}, "分类名称不能为空"},
      {{"", std::string(25 * 3, '\0')}, "分类名称最多 24 个字符"},
  };
  // Replaces the filler label with 25 characters of three UTF-8 bytes each. The limit counts
  // characters, not bytes: 24 of them, 72 bytes, are accepted further down.
  refused[4].in.label.clear();
  for (int i = 0; i < 25; ++i) refused[4].in.label += "猫";
  for (const auto& c : refused) EXPECT_EQ(m->SaveCategory(c.in).error().message(), c.msg) << c.in.label;

  EXPECT_TRUE(m->SaveCategory({"animals", "Animals"}));  // its own label in another case
  // A key with an unsuitable character is not refused but replaced by a generated one: cat_ plus
  // eight characters, 12 in all.
  auto gen = m->SaveCategory({"prop!", "道具!"});
  ASSERT_TRUE(gen);
  std::string genKey = (*gen)["category"]["key"];
  EXPECT_EQ(genKey.rfind("cat_", 0), 0u);
  EXPECT_EQ(genKey.size(), 12u);
  std::string label24;
  for (int i = 0; i < 24; ++i) label24 += "狗";
  auto zh = m->SaveCategory({"中文", label24});
  ASSERT_TRUE(zh);
  EXPECT_EQ(std::string((*zh)["category"]["key"]).rfind("cat_", 0), 0u);
  EXPECT_EQ(m->ListCategories()["custom"].size(), 3u);

  AssetInput a;
  a.name = "猫";
  a.kind = "animals";
  a.image = "/p/cat.png";
  ASSERT_TRUE(m->PutAsset(a));
  // Assets of a deleted category are moved to other, so none is left pointing at a key that no
  // longer exists. The asset keeps its code.
  auto del = m->DeleteCategory("animals");
  ASSERT_TRUE(del);
  EXPECT_EQ((*del)["migrated"], 1);
  EXPECT_EQ(recordOf("asset", "MY-AS-001")["kind"], "other");
  EXPECT_EQ(m->DeleteCategory("other").error().message(), "内置分类不可删除");
  EXPECT_EQ(m->DeleteCategory(" ").error().message(), "缺少分类标识");
  // An unknown key is no error; it simply moves nothing.
  EXPECT_EQ((*m->DeleteCategory("no-such"))["migrated"], 0);

  // An undecodable document lists under its id and name; a second document of one key is skipped.
  ASSERT_TRUE(putRaw("asset_category", "raw", "原始", "[1]"));
  ASSERT_TRUE(putRaw("asset_category", "zz", "x", R"({"key":"raw","label":"重复"})"));
  auto custom = m->ListCategories()["custom"];
  // The two categories with generated keys remain and raw is the third. The document zz claims the
  // key raw as well and comes later, so its label must not appear.
  ASSERT_EQ(custom.size(), 3u);
  EXPECT_EQ(custom[2]["key"], "raw");
  EXPECT_EQ(custom[2]["label"], "原始");
}

}  // namespace
}  // namespace velmora::mine
