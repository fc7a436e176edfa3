// Resource sync of own styles and layouts against the fake web service: two machines (data
// roots) kept equal, conflicts forked instead of lost, local work kept through pulled edits and
// deletions, failures that leave work for the next run, covers, paging and the lock.
#include "mine/mine.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "base/ids.h"
#include "profile/profile.h"
#include "site/client.h"
#include "media/images.h"
#include "support/fake_provider.h"
#include "support/fake_site_sync.h"
#include "support/tempdir.h"

namespace velmora::mine {
namespace {

using testing::FakeSite;
using testing::FakeSiteSync;

// One machine: its own store, upload folder and profile home, signed in to the one service.
struct Machine {
  Machine(const std::string& base, std::string token = "tok") {
    use();
    db = *store::DB::Open((dir.path() / "db.sqlite").string());
    site::ClientConfig cfg;
    cfg.version = "test";
    cfg.base = [base] { return base; };
    cfg.token = [this]() -> base::Result<std::string> { return this->token; };
    this->token = std::move(token);
    client = std::make_shared<site::Client>(cfg);
    MineEnv env;
    env.db = db;
    env.uploadDir = (dir.path() / "uploads").string();
    env.changed = [this] { ++changes; };
    env.site = [this] { return client; };
    env.allowedRoots = [this] { return std::vector<std::string>{dir.path().string()}; };
    env.syncLockWait = std::chrono::milliseconds(100);
    m = std::make_unique<Manager>(env);
  }
  // The profile library lives in a folder of its own per machine.
  void use() { ::setenv("VELMORA_PROFILE_HOME", (dir.path() / "profile").c_str(), 1); }
  Json sync() {
    use();
    auto r = m->Sync(base::Context::Background());
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : Json();
  }
  std::string saveStyle(const std::string& name, const std::string& traits, const std::string& docId = "",
                        const std::string& image = "") {
    use();
    StyleInput in;
    in.docId = docId;
    in.name = name;
    in.traits = traits;
    in.image = image;
    auto r = m->PutStyle(in);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? (*r)["docId"].get<std::string>() : std::string();
  }
  // uid -> {name, traits} of the live styles.
  std::map<std::string, std::pair<std::string, std::string>> styles() {
    std::map<std::string, std::pair<std::string, std::string>> out;
    auto docs = db->ListDocs("style", false);
    for (const auto& d : *docs) {
      auto j = *base::ParseJSON(d.Data);
      out[d.ID] = {d.Name, j.value("traits", "")};
    }
    return out;
  }
  store::Doc doc(const std::string& id, const std::string& kind = "style") { return *db->GetDoc(kind, id); }
  std::string saveAsset(const std::string& name, const std::string& kind, const std::string& id = "",
                        const std::string& png = testing::FakeProvider::PNG()) {
    use();
    AssetInput in;
    in.id = id;
    in.name = name;
    in.kind = kind;
    if (id.empty()) in.dataUrl = "data:image/png;base64," + base::Base64Encode(png);
    auto r = m->PutAsset(in);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? (*r)["asset"]["id"].get<std::string>() : std::string();
  }
  // name -> the bytes of the picture file of each live asset.
  std::map<std::string, std::string> assetPictures() {
    std::map<std::string, std::string> out;
    auto docs = db->ListDocs("asset", false);
    for (const auto& d : *docs) {
      std::ifstream f(base::ParseJSON(d.Data)->value("image", ""), std::ios::binary);
      out[d.Name] = std::string(std::istreambuf_iterator<char>(f), {});
    }
    return out;
  }
  // id -> {name, kind} of the live assets.
  std::map<std::string, std::pair<std::string, std::string>> assets() {
    std::map<std::string, std::pair<std::string, std::string>> out;
    auto docs = db->ListDocs("asset", false);
    for (const auto& d : *docs) out[d.ID] = {d.Name, base::ParseJSON(d.Data)->value("kind", "")};
    return out;
  }

  testing::TempDir dir;
  std::string token;
  std::shared_ptr<store::DB> db;
  std::shared_ptr<site::Client> client;
  std::unique_ptr<Manager> m;
  int changes = 0;
};

class Sync : public ::testing::Test {
 protected:
  void SetUp() override { site.SetToken("tok"); }
  void TearDown() override { ::unsetenv("VELMORA_PROFILE_HOME"); }
  std::string uid(const std::string& docId) { return docId.substr(5); }

  FakeSite site;
  FakeSiteSync service{site};
};

TEST_F(Sync, TwoMachinesEndEqualWithTheConcurrentEditForked) {
  Machine a(site.URL()), b(site.URL());
  std::string id = a.saveStyle("晨光水彩", "水彩晕染");
  Json first = a.sync();
  EXPECT_EQ(first["pushed"], 1);
  EXPECT_TRUE(first["conflicts"].is_null());
  EXPECT_EQ(b.sync()["pulled"], 1);
  ASSERT_EQ(b.styles().count(id), 1u);
  EXPECT_FALSE(b.doc(id).Dirty);
  EXPECT_EQ(b.doc(id).RemoteRev, 1);

  // Both edit the same style; A sends first.
  a.saveStyle("晨光水彩", "更淡的水彩", id);
  b.saveStyle("夜色水彩", "深蓝晕染", id);
  EXPECT_EQ(a.sync()["pushed"], 1);
  Json clash = b.sync();
  ASSERT_TRUE(clash["conflicts"].is_array()) << clash.dump();
  EXPECT_EQ(clash["forked"], 1);
  // The original now holds A's edit; B's edit lives on as an unsent copy.
  auto bs = b.styles();
  ASSERT_EQ(bs.size(), 2u);
  EXPECT_EQ(bs[id].second, "更淡的水彩");
  EXPECT_FALSE(b.doc(id).Dirty);
  std::string fork;
  for (const auto& [k, v] : bs) if (k != id) fork = k;
  EXPECT_EQ(bs[fork].first, "夜色水彩 (本地冲突副本)");
  EXPECT_EQ(bs[fork].second, "深蓝晕染");
  EXPECT_TRUE(b.doc(fork).Dirty);
  EXPECT_NE(base::ParseJSON(b.doc(fork).Data)->value("number", ""), base::ParseJSON(b.doc(id).Data)->value("number", ""));

  // The next passes carry the copy across; both machines and the service agree.
  EXPECT_EQ(b.sync()["pushed"], 1);
  EXPECT_EQ(a.sync()["pulled"], 1);
  EXPECT_EQ(a.styles(), b.styles());
  EXPECT_EQ(service.Live().size(), 2u);
  EXPECT_TRUE(a.sync()["conflicts"].is_null());
  EXPECT_TRUE(b.sync()["conflicts"].is_null());
}

TEST_F(Sync, PulledChangesNeverTakeUnsentLocalWork) {
  Machine a(site.URL());
  std::string same = a.saveStyle("同版", "本地原样");
  std::string gone = a.saveStyle("别处删除", "本地还在改");
  std::string clean = a.saveStyle("干净", "无改动");
  a.sync();

  // Both edits fail to go out; meanwhile the service sends "same" again at the revision the
  // local edit is based on, and "gone" and "clean" were deleted elsewhere.
  a.saveStyle("同版", "本地改过", same);
  a.saveStyle("别处删除", "本地又改了", gone);
  service.Fail("PUT", std::string(FakeSiteSync::kResources) + "/" + uid(same), 500, 1);
  service.Fail("PUT", std::string(FakeSiteSync::kResources) + "/" + uid(gone), 500, 1);
  service.Resend(uid(same));
  service.DeleteElsewhere(uid(gone));
  service.DeleteElsewhere(uid(clean));
  Json r = a.sync();
  EXPECT_TRUE(r["conflicts"].is_null()) << r.dump();
  auto s = a.styles();
  EXPECT_EQ(s[same].second, "本地改过");
  EXPECT_TRUE(a.doc(same).Dirty);
  EXPECT_EQ(s[gone].second, "本地又改了");
  EXPECT_EQ(a.doc(gone).RemoteID, "") << "kept as an item never sent";
  EXPECT_EQ(s.count(clean), 0u) << "a clean item follows the deletion";

  // The next run sends both: the service ends with the local versions.
  a.sync();
  EXPECT_EQ(service.Item(uid(same))->at("definition")["zh"], "本地改过");
  EXPECT_EQ(service.Item(uid(gone))->at("definition")["zh"], "本地又改了");
  EXPECT_EQ(service.Item(uid(gone))->at("deletedAt"), "");
  EXPECT_FALSE(a.doc(same).Dirty);
}

TEST_F(Sync, LocalOnlyFieldsSurvivePullsAndPushes) {
  Machine a(site.URL());
  std::string id = a.saveStyle("带标签", "原特征");
  // Fields the service does not carry.
  store::Doc d = a.doc(id);
  Json rec = *base::ParseJSON(d.Data);
  rec["tags"] = Json::array({"暖色", "童话"});
  rec["description"] = "只在本机的说明";
  d.Data = rec.dump();
  ASSERT_TRUE(a.db->PutDoc(d));
  a.sync();
  service.EditElsewhere(uid(id), "style", "别处改名", "别处的特征");
  EXPECT_EQ(a.sync()["pulled"], 1);
  Json after = *base::ParseJSON(a.doc(id).Data);
  EXPECT_EQ(after["nameZh"], "别处改名");
  EXPECT_EQ(after["traits"], "别处的特征");
  EXPECT_EQ(after["tags"], Json::array({"暖色", "童话"}));
  EXPECT_EQ(after["description"], "只在本机的说明");
  EXPECT_EQ(after["number"], "MY-S-001") << "the local code stays";
}

TEST_F(Sync, FailuresLeaveWorkForTheNextRun) {
  Machine a(site.URL());
  std::string id = a.saveStyle("一", "特征");
  service.Fail("PUT", FakeSiteSync::kResources, 500, 1);
  EXPECT_EQ(a.sync()["pushed"], 0);
  EXPECT_TRUE(a.doc(id).Dirty);
  EXPECT_EQ(a.sync()["pushed"], 1);
  EXPECT_FALSE(a.doc(id).Dirty);

  // A tombstone survives an error whose text merely mentions 404; a 404 status drops it.
  a.use();
  ASSERT_TRUE(a.m->Delete("style", id));
  service.Fail("DELETE", FakeSiteSync::kResources, 502, 1, "upstream said 404");
  a.sync();
  auto tomb = a.db->GetDoc("style", id);
  ASSERT_TRUE(tomb);
  EXPECT_TRUE(tomb->Deleted);
  service.DeleteElsewhere(uid(id));
  a.sync();
  EXPECT_FALSE(a.db->GetDoc("style", id));

  // A page that fails ends the pull; the next run picks it up.
  Machine b(site.URL());
  a.saveStyle("二", "特征二");
  a.sync();
  service.Fail("GET", FakeSiteSync::kResources, 500, 1);
  EXPECT_EQ(b.sync()["pulled"], 0);
  EXPECT_EQ(b.sync()["pulled"], 1);
}

TEST_F(Sync, SignedOutIsLoginRequiredAndNothingIsSent) {
  Machine a(site.URL(), "");
  a.saveStyle("一", "特征");
  auto r = a.m->Sync(base::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(site::IsLoginRequired(r.error()));
  EXPECT_EQ(site.http().Count("/api/v1/me/resources*"), 0u);
}

TEST_F(Sync, CoversTravelOnlyFromAllowedFoldersAndArriveAsLocalFiles) {
  Machine a(site.URL()), b(site.URL());
  std::string png = testing::FakeProvider::PNG();
  std::string inside = (a.dir.path() / "cover.png").string();
  std::ofstream(inside, std::ios::binary) << png;
  testing::TempDir elsewhere;
  std::string outside = (elsewhere.path() / "secret.png").string();
  std::ofstream(outside, std::ios::binary) << png;
  std::string withCover = a.saveStyle("有封面", "特征", "", inside);
  std::string noCover = a.saveStyle("外面的图", "特征", "", outside);
  a.sync();
  EXPECT_EQ(service.Covers(), 1);
  auto sent = service.Item(uid(withCover))->at("examples");
  ASSERT_EQ(sent.size(), 1u);
  auto none = service.Item(uid(noCover))->at("examples");
  EXPECT_TRUE(none.is_array() && none.empty()) << none.dump();
  EXPECT_EQ(base::ParseJSON(a.doc(withCover).Data)->value("remoteImageUrl", ""), sent[0].get<std::string>());

  b.sync();
  std::string image = base::ParseJSON(b.doc(withCover).Data)->value("image", "");
  EXPECT_EQ(image.rfind((b.dir.path() / "uploads").string(), 0), 0u) << image;
  std::ifstream in(image, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), png);
  // The second machine does not upload what it pulled.
  b.sync();
  EXPECT_EQ(service.Covers(), 1);
}

TEST_F(Sync, PagesFollowTheCursorAndTheStateIsKeptPerAccount) {
  Machine a(site.URL()), b(site.URL());
  for (int i = 0; i < 3; ++i) a.saveStyle("样式" + std::to_string(i), "特征");
  a.sync();
  service.PageSize(1);
  EXPECT_EQ(b.sync()["pulled"], 3);
  // Codes are consecutive, given in the order pulled.
  std::set<std::string> codes;
  auto docs = b.db->ListDocs("style", false);
  for (const auto& d : *docs) codes.insert(base::ParseJSON(d.Data)->value("number", ""));
  EXPECT_EQ(codes, (std::set<std::string>{"MY-S-001", "MY-S-002", "MY-S-003"}));
  site.http().ClearRequests();
  EXPECT_EQ(b.sync()["pulled"], 0);
  // One page request from the stored cursor, not from the start.
  auto reqs = site.http().Requests();
  size_t pages = 0;
  for (const auto& r : reqs) if (r.method == "GET" && r.path == FakeSiteSync::kResources) { ++pages; EXPECT_NE(r.Query("since"), "0"); }
  EXPECT_EQ(pages, 1u);
}

TEST_F(Sync, ASecondSyncWaitsOnlySoLong) {
  Machine a(site.URL());
  site.API("GET", FakeSiteSync::kMe, testing::FakeReply{200, R"({"username":"lin"})", "application/json", {}, std::chrono::milliseconds(600)});
  auto first = std::async(std::launch::async, [&] { return a.m->Sync(base::Context::Background()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  auto second = a.m->Sync(base::Context::Background());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code(), "sync_busy");
  EXPECT_EQ(second.error().kind(), base::ErrorKind::kUnavailable);
  EXPECT_TRUE(first.get());
}


TEST_F(Sync, CategoriesAndAssetsTravelBetweenMachinesWithConflictsForked) {
  Machine a(site.URL()), b(site.URL());
  a.use();
  auto cat = a.m->SaveCategory(CategoryInput{"", "宠物"});
  ASSERT_TRUE(cat);
  std::string key = (*cat)["category"]["key"];
  std::string id = a.saveAsset("橘猫", key);
  a.sync();
  EXPECT_EQ(service.Categories(), (std::map<std::string, std::string>{{key, "宠物"}}));
  ASSERT_EQ(service.LiveAssets().size(), 1u);
  EXPECT_EQ(service.LiveAssets()[0]["localId"], id);

  b.sync();
  b.use();
  EXPECT_EQ(b.m->ListCategories()["custom"][0]["label"], "宠物");
  ASSERT_EQ(b.assets().count(id), 1u) << "the code given on the first machine is kept";
  EXPECT_EQ(b.assets()[id].second, key);
  std::string picture = base::ParseJSON(b.doc(id, "asset").Data)->value("image", "");
  EXPECT_EQ(picture.rfind((b.dir.path() / "uploads").string(), 0), 0u) << picture;

  // Both rename the asset; the second machine's edit becomes a copy.
  a.saveAsset("橘猫（胖）", key, id);
  b.saveAsset("橘猫（瘦）", key, id);
  a.sync();
  EXPECT_EQ(b.sync()["forked"], 1);
  auto bs = b.assets();
  ASSERT_EQ(bs.size(), 2u);
  EXPECT_EQ(bs[id].first, "橘猫（胖）");
  std::string fork;
  for (const auto& [k, v] : bs) if (k != id) fork = k;
  EXPECT_EQ(bs[fork].first, "橘猫（瘦） (本地冲突副本)");
  b.sync();
  a.sync();
  EXPECT_EQ(a.assets(), b.assets());
  EXPECT_EQ(service.LiveAssets().size(), 2u);
}

// Each machine numbers its own assets: both call their first scene MY-SCN-001 before they ever
// synced. The service tells them apart by uid; each machine ends with both, every one with its
// own name and picture.
TEST_F(Sync, TwoMachinesThatNumberedTheirAssetsAlikeBothKeepBoth) {
  Machine a(site.URL()), b(site.URL());
  const std::string beach = media::testimg::Make("png", 8, 8), forest = media::testimg::Make("png", 12, 10);
  std::string ida = a.saveAsset("海滩", "scene", "", beach);
  std::string idb = b.saveAsset("森林", "scene", "", forest);
  ASSERT_EQ(ida, "MY-SCN-001");
  ASSERT_EQ(idb, "MY-SCN-001");
  a.sync();
  b.sync();
  a.sync();
  const std::map<std::string, std::string> both{{"海滩", beach}, {"森林", forest}};
  EXPECT_EQ(service.LiveAssets().size(), 2u);
  EXPECT_EQ(a.assetPictures(), both);
  EXPECT_EQ(b.assetPictures(), both);
  EXPECT_EQ(a.assets()[ida].first, "海滩") << "the own asset keeps its code";
  EXPECT_EQ(b.assets()[idb].first, "森林");
  // Further rounds change nothing.
  b.sync();
  a.sync();
  EXPECT_EQ(service.LiveAssets().size(), 2u);
  EXPECT_EQ(a.assetPictures(), both);
  EXPECT_EQ(b.assetPictures(), both);

  // A deletion on one machine takes only that asset away on the other.
  a.use();
  ASSERT_TRUE(a.m->Delete("asset", ida));
  a.sync();
  b.sync();
  EXPECT_EQ(b.assetPictures(), (std::map<std::string, std::string>{{"森林", forest}}));
  EXPECT_EQ(a.assetPictures(), (std::map<std::string, std::string>{{"森林", forest}}));
}

// The service stored a new asset but its answer was lost: the asset is known by the uid it was
// sent with, sent again under it, and never becomes a second asset or a conflict copy.
TEST_F(Sync, AnAssetWhoseFirstAnswerWasLostIsNotSentTwice) {
  Machine a(site.URL());
  std::string id = a.saveAsset("灯塔", "scene");
  service.LoseAnswers("PUT", FakeSiteSync::kAssets, 1);
  service.Fail("GET", FakeSiteSync::kAssets, 500, 1);  // and this run pulls nothing
  a.sync();
  ASSERT_EQ(service.LiveAssets().size(), 1u);
  std::string uid = service.LiveAssets()[0]["uid"];
  EXPECT_EQ(a.doc(id, "asset").RemoteID, uid);
  EXPECT_TRUE(a.doc(id, "asset").Dirty);
  a.sync();  // sent again under the same uid
  ASSERT_EQ(service.LiveAssets().size(), 1u);
  EXPECT_FALSE(a.doc(id, "asset").Dirty);
  EXPECT_EQ(a.doc(id, "asset").RemoteID, uid);

  // Lost again, and the same run's pull meets it: found by its uid, it takes the service's
  // revision and keeps its local state to send on top.
  std::string second = a.saveAsset("雾中的灯塔", "scene");
  service.LoseAnswers("PUT", FakeSiteSync::kAssets, 1);
  Json r = a.sync();
  EXPECT_EQ(r["forked"], 0);
  EXPECT_EQ(a.assets().size(), 2u);
  EXPECT_EQ(service.LiveAssets().size(), 2u);
  EXPECT_TRUE(a.doc(second, "asset").Dirty);
  EXPECT_EQ(a.doc(second, "asset").RemoteRev, 1);
  a.saveAsset("雾中的灯塔（夜）", "scene", second);
  a.sync();
  EXPECT_FALSE(a.doc(second, "asset").Dirty);
  ASSERT_EQ(service.LiveAssets().size(), 2u);
  EXPECT_EQ(service.Asset(a.doc(second, "asset").RemoteID)->value("name", ""), "雾中的灯塔（夜）");
  EXPECT_EQ(a.assets().size(), 2u);
}

TEST_F(Sync, AssetAndCategoryRulesKeepLocalWork) {
  Machine a(site.URL());
  a.use();
  std::string key = (*a.m->SaveCategory(CategoryInput{"", "宠物"}))["category"]["key"];
  std::string kept = a.saveAsset("留着", key);
  std::string clean = a.saveAsset("跟随删除", "prop");
  a.sync();
  std::string keptUID = a.doc(kept, "asset").RemoteID;

  // Deleted elsewhere: the clean asset goes, the one changed here stays as never sent.
  a.saveAsset("留着，改了名", key, kept);
  service.Fail("PUT", std::string(FakeSiteSync::kAssets) + "/" + keptUID, 500, 1);
  service.DeleteAssetElsewhere(keptUID);
  service.DeleteAssetElsewhere(a.doc(clean, "asset").RemoteID);
  a.sync();
  auto as = a.assets();
  EXPECT_EQ(as.count(clean), 0u);
  ASSERT_EQ(as.count(kept), 1u);
  EXPECT_EQ(a.doc(kept, "asset").RemoteID, "");
  a.sync();
  EXPECT_NE(a.doc(kept, "asset").RemoteID, "") << "sent again as a new asset, picture included";
  EXPECT_EQ(service.LiveAssets().size(), 1u);

  // A category removed on the service goes here too; its assets fall back to other.
  service.RemoveCategory(key);
  a.sync();
  a.use();
  EXPECT_TRUE(a.m->ListCategories()["custom"].empty());
  EXPECT_EQ(a.assets()[kept].second, "other");

  // A picture outside the allowed folders never leaves the machine.
  testing::TempDir elsewhere;
  std::string outside = (elsewhere.path() / "private.png").string();
  std::ofstream(outside, std::ios::binary) << testing::FakeProvider::PNG();
  store::Doc d;
  d.Kind = "asset";
  d.ID = "MY-AS-900";
  d.Name = "外面的图";
  d.Data = Json{{"id", "MY-AS-900"}, {"kind", "other"}, {"name", "外面的图"}, {"image", outside}}.dump();
  d.Dirty = true;
  ASSERT_TRUE(a.db->PutDoc(d));
  a.sync();
  EXPECT_TRUE(a.doc("MY-AS-900", "asset").Dirty);
  for (const auto& it : service.LiveAssets()) EXPECT_NE(it.value("localId", ""), "MY-AS-900");
}


TEST_F(Sync, RecipesConflictingOnTheServiceAreForkedAndLocalOnlyFieldsStay) {
  Machine a(site.URL()), b(site.URL());
  a.use();
  profile::Recipe r;
  r.Name = "春日配方";
  r.StyleIDs = {"S-001"};
  r.Subject = "只在本机的主题";
  r.Prompt = "本机改过的提示词";
  auto saved = a.m->PutRecipe(r);
  ASSERT_TRUE(saved);
  std::string id = (*saved)["recipe"]["id"];
  EXPECT_EQ(a.sync()["pushed"], 1);
  ASSERT_TRUE(service.Recipe(id));
  EXPECT_EQ(service.Recipe(id)->at("ratio"), "3:4") << "a blank ratio goes out as 3:4";
  b.sync();

  auto load = [](Machine& m, const std::string& rid) {
    m.use();
    auto list = *m.m->ListRecipes();
    for (const auto& it : list["items"]) if (it["id"] == rid) return it;
    return Json();
  };
  // The subject and the prompt never left machine A and are still there after the write-back.
  EXPECT_EQ(load(a, id)["subject"], "只在本机的主题");
  EXPECT_EQ(load(b, id)["name"], "春日配方");

  // Both change it; B's push meets the newer revision and forks.
  auto edit = [&](Machine& m, const std::string& name) {
    m.use();
    auto rec = *profile::Recipe::FromJson(load(m, id));
    rec.Name = name;
    ASSERT_TRUE(m.m->PutRecipe(rec));
  };
  edit(a, "春日配方A");
  edit(b, "春日配方B");
  a.sync();
  b.use();
  auto one = b.m->SyncRecipes(base::Context::Background());
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)["conflictForks"], 1);
  EXPECT_EQ(load(b, id)["name"], "春日配方A");
  a.sync();
  b.sync();
  // Both machines hold the same two recipes, the copy named as such.
  std::set<std::string> an, bn;
  auto names = [](Machine& m, std::set<std::string>& out) {
    m.use();
    Json list = *m.m->ListRecipes();
    for (const auto& it : list["items"]) if (!it.value("builtin", false)) out.insert(it["name"]);
  };
  names(a, an);
  names(b, bn);
  EXPECT_EQ(an, (std::set<std::string>{"春日配方A", "春日配方B (本地冲突副本)"}));
  EXPECT_EQ(an, bn);
  EXPECT_EQ(service.LiveRecipes().size(), 2u);
}

}  // namespace
}  // namespace velmora::mine
