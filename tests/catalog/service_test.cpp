// The community catalog against a fake web service: sources, fallbacks, caching and the copies
// kept in the store.
#include <gtest/gtest.h>

#include "catalog/community.h"
#include "support/catalog_fixture.h"

namespace velmora::catalog {
namespace {

using base::Json;
using namespace std::chrono_literals;
using testing::AgingCache;
using testing::FakeSiteResources;
using testing::Item;

class Catalog : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::SignOut();
    auto opened = store::DB::Open((dir / "velmora.db").string());
    ASSERT_TRUE(opened);
    db = *opened;
    site = testing::SiteClientFor(fake.URL());
    pack = testing::SmallPack();
    env.site = site.get();
    env.db = db.get();
    env.pack = [this] { return pack; };
    env.cacheGet = [this](const std::string& k, base::Duration a) { return cache.get(k, a); };
    env.cacheSet = [this](const std::string& k, std::string v) { cache.set(k, std::move(v)); };
  }
  void TearDown() override { testing::SignOut(); }

  CommunitySnapshot load(bool refresh = false) {
    return buildCommunityCatalog(env, base::Context::Background(), refresh);
  }
  std::string memKey() { return "community_resources_v2:" + fake.URL() + ":" + site->TokenFingerprint(); }
  std::string loginKey() { return "community_catalog_v2:" + fake.URL() + ":" + site->TokenFingerprint(); }
  std::string publicKey() { return "community_catalog_v2:" + fake.URL() + ":public"; }
  std::optional<CommunitySnapshot> stored(const std::string& key) {
    Json v;
    if (!db->GetKV(key, v)) return std::nullopt;
    return CommunitySnapshot::FromJson(base::Marshal(v));
  }

  testing::TempDir dir;
  FakeSiteResources fake;
  std::shared_ptr<store::DB> db;
  std::shared_ptr<site::Client> site;
  resources::PackPtr pack;
  AgingCache cache;
  CatalogEnv env;
};

TEST_F(Catalog, CommunityListWithOfficialFileIsBuiltCachedAndStored) {
  testing::SignIn("tok-1");
  fake.Community(R"({"ok":true,"items":[)" + Item("CS-001", R"("unlocked":true,"isMine":true,"personalResourceId":"p1")") +
                 "," + Item("CL-001", R"("kind":"layout")") + R"(],"officialItems":[)" + Item("OF-001") +
                 R"(],"hiddenIds":[" fa-003 ","FA-003",""]})");
  fake.CatalogFile(R"({"resources":[)" + Item("fa-001", R"("kind":"style")") + "," +      // in the pack
                   Item("FA-003", R"("kind":"style")") + "," +                             // hidden
                   Item("CS-001", R"("kind":"style")") + "," +                             // from the list
                   Item("OF-009", R"("kind":"style","definition":"open","unlockCost":9)") + "," +
                   Item("OL-009", R"("kind":"layout")") + "," + Item("IP-002", R"("kind":"layout")") + "," +
                   Item("XX-1", R"("kind":"other")") + "]}");
  auto snap = load();
  ASSERT_EQ(snap.Styles.size(), 3u);
  EXPECT_EQ(snap.Styles[0].Number, "CS-001");
  EXPECT_EQ(snap.Styles[1].Number, "OF-001");
  EXPECT_EQ(snap.Styles[1].Source, "official");
  EXPECT_EQ(snap.Styles[2].Number, "OF-009");
  EXPECT_EQ(snap.Styles[2].Traits, "open");  // the file's items are free and open
  EXPECT_EQ(snap.Styles[2].UnlockCost, 0);
  EXPECT_FALSE(snap.Styles[2].PromptHidden);
  ASSERT_EQ(snap.Layouts.size(), 2u);
  EXPECT_EQ(snap.Layouts[1].ID, "OL-009");
  EXPECT_EQ(snap.HiddenIDs, (std::vector<std::string>{"FA-003"}));
  // Signed in: the list was asked with the token.
  auto reqs = fake.site().http().Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-1");

  EXPECT_TRUE(cache.has(memKey()));
  auto login = stored(loginKey());
  ASSERT_TRUE(login);
  EXPECT_TRUE(login->Styles[0].IsMine);
  auto pub = stored(publicKey());
  ASSERT_TRUE(pub);
  EXPECT_FALSE(pub->Styles[0].IsMine);
  EXPECT_FALSE(pub->Styles[0].Unlocked);
  EXPECT_EQ(pub->Styles[0].PersonalResourceID, "");

  // Fresh for 120 seconds: no second request; a refresh asks again.
  size_t before = fake.Count(FakeSiteResources::kCommunity);
  EXPECT_EQ(load().Styles.size(), 3u);
  EXPECT_EQ(fake.Count(FakeSiteResources::kCommunity), before);
  cache.age(119s);
  load();
  EXPECT_EQ(fake.Count(FakeSiteResources::kCommunity), before);
  load(true);
  EXPECT_EQ(fake.Count(FakeSiteResources::kCommunity), before + 1);
  cache.age(121s);
  load();
  EXPECT_EQ(fake.Count(FakeSiteResources::kCommunity), before + 2);
}

TEST_F(Catalog, SignedOutListIsAskedWithoutToken) {
  fake.Community(R"({"items":[)" + Item("CS-1") + "]}");
  auto snap = load();
  ASSERT_EQ(snap.Styles.size(), 1u);
  EXPECT_FALSE(fake.site().http().Requests()[0].HasHeader("Authorization"));
  EXPECT_TRUE(stored(loginKey()));
  EXPECT_NE(memKey().find(":anon"), std::string::npos);
}

TEST_F(Catalog, BootSurfaceFallbackWhileSignedInWritesOnlyThePublicCopy) {
  testing::SignIn("tok-2");
  fake.Community("", 503);
  fake.Boot(R"({"communityResources":[)" + Item("cs-7", R"("author":"Alice","unlockCost":0,"definition":"x")") + "," +
            Item("CS-8", R"("author":"bob")") + "," + Item("CS-9") + R"(],"exclusiveResources":[)" +
            Item("EX-1", R"("sourceType":"exclusive","unlockCost":0)") + R"(],"officialResources":[)" +
            Item("OF-1") + R"(],"officialOverrides":[)" + Item("OF-2") +
            R"(],"hiddenCatalogIds":["fa-001"],"unlockedIds":[" cs-8 "],"user":{"username":"alice"}})");
  auto snap = load();
  ASSERT_EQ(snap.Styles.size(), 6u);
  const auto& mine = snap.Styles[0];
  EXPECT_EQ(mine.Number, "cs-7");
  EXPECT_TRUE(mine.IsMine);
  EXPECT_TRUE(mine.Unlocked);
  EXPECT_EQ(mine.UnlockCost, 1);
  EXPECT_EQ(mine.Traits, "");
  EXPECT_TRUE(snap.Styles[1].Unlocked);   // in unlockedIds
  EXPECT_FALSE(snap.Styles[2].Unlocked);
  EXPECT_EQ(snap.Styles[3].Source, "exclusive");
  EXPECT_EQ(snap.Styles[3].UnlockCost, 0);
  EXPECT_EQ(snap.Styles[4].Source, "official");
  EXPECT_EQ(snap.Styles[5].Number, "OF-2");
  EXPECT_EQ(snap.HiddenIDs, (std::vector<std::string>{"FA-001"}));
  // The boot surface is asked without the token.
  for (const auto& r : fake.site().http().Requests()) {
    if (r.path == FakeSiteResources::kBoot) {
      EXPECT_FALSE(r.HasHeader("Authorization"));
    }
  }
  EXPECT_FALSE(cache.has(memKey()));
  EXPECT_FALSE(stored(loginKey()));
  auto pub = stored(publicKey());
  ASSERT_TRUE(pub);
  EXPECT_FALSE(pub->Styles[0].IsMine);
  // Nothing in memory: the next call asks the service again.
  size_t before = fake.Count(FakeSiteResources::kCommunity);
  load();
  EXPECT_EQ(fake.Count(FakeSiteResources::kCommunity), before + 1);
}

TEST_F(Catalog, BootFallbackSignedOutIsCachedAsUsual) {
  fake.Community("", 429);
  fake.Boot(R"({"communityResources":[)" + Item("CS-1") + "]}");
  EXPECT_EQ(load().Styles.size(), 1u);
  EXPECT_TRUE(cache.has(memKey()));
  EXPECT_TRUE(stored(loginKey()));
}

TEST_F(Catalog, FallbacksWhenTheServiceIsDown) {
  // A good build first, then the service goes away.
  fake.Community(R"({"items":[)" + Item("CS-1") + "]}");
  ASSERT_EQ(load().Styles.size(), 1u);
  fake.Community("", 503);
  fake.Boot("", 503);

  cache.age(10min);  // stale but below a day: the memory copy
  EXPECT_EQ(load().Styles.size(), 1u);
  int writes = cache.writes;
  cache.age(25h);  // memory too old: the stored login copy
  auto snap = load();
  ASSERT_EQ(snap.Styles.size(), 1u);
  EXPECT_EQ(cache.writes, writes);  // fallbacks are not written back

  // Another login without a copy of its own gets the public copy.
  testing::SignIn("someone-else");
  snap = load();
  ASSERT_EQ(snap.Styles.size(), 1u);
  EXPECT_EQ(snap.Styles[0].Number, "CS-1");

  // Nothing anywhere: null lists.
  testing::SignOut();
  (void)db->SetKV(loginKey(), Json{{"styles", Json::array()}, {"layouts", Json::array()}});
  (void)db->SetKV(publicKey(), Json("garbage"));
  snap = load();
  EXPECT_TRUE(snap.Styles.empty());
  EXPECT_TRUE(snap.StylesNull);
  EXPECT_TRUE(snap.LayoutsNull);
}

// With the service unreachable its host is held: the answer built from the stored copy is kept
// (one object, so what is derived from it stays cached) and neither the store nor the service is
// asked again until the hold ends.
TEST_F(Catalog, OfflineAnswerIsKeptWhileTheServiceHostIsHeld) {
  auto backoff = std::make_shared<netutil::HostBackoff>();
  site::ClientConfig cfg;
  cfg.version = "vtest";
  std::string url = fake.URL();
  cfg.base = [url] { return url; };
  cfg.token = [] { return secrets::Get("site-token"); };
  cfg.backoff = backoff;
  auto held = std::make_shared<site::Client>(std::move(cfg));
  env.site = held.get();
  fake.Community(R"({"items":[)" + Item("CS-1") + "]}");
  ASSERT_EQ(load().Styles.size(), 1u);
  fake.site().http().Stop();
  cache.age(25h);

  auto first = buildCommunityCatalogView(env, base::Context::Background(), false);
  ASSERT_EQ(first->snap.Styles.size(), 1u);
  ASSERT_TRUE(held->Held());
  // The stored copy changes behind the kept answer: still the same answer while held.
  (void)db->SetKV(loginKey(), Json::parse(R"({"styles":[{"number":"CS-1"},{"number":"CS-2"}],"layouts":[]})"));
  auto again = buildCommunityCatalogView(env, base::Context::Background(), false);
  EXPECT_EQ(again.get(), first.get());

  // The hold ends: the service is tried again, fails again, and the store is read afresh.
  backoff->Note(url, nullptr);
  ASSERT_FALSE(held->Held());
  auto after = buildCommunityCatalogView(env, base::Context::Background(), false);
  EXPECT_NE(after.get(), first.get());
  EXPECT_EQ(after->snap.Styles.size(), 2u);
  EXPECT_TRUE(held->Held());
}

TEST_F(Catalog, UndecodableAnswersCountAsFailures) {
  fake.Community(R"({"items":"nope"})");
  fake.Boot(R"({"communityResources":[)" + Item("CS-BOOT") + "]}");
  auto snap = load();
  ASSERT_EQ(snap.Styles.size(), 1u);
  EXPECT_EQ(snap.Styles[0].Number, "CS-BOOT");

  fake.Community(R"({"items":[{"code":5}]})");
  fake.Boot("not json");
  cache.age(25h);
  snap = load();
  ASSERT_EQ(snap.Styles.size(), 1u);  // the stored copy
}

TEST_F(Catalog, OfficialFileFailureOnlyMeansNoExtras) {
  fake.Community(R"({"items":[)" + Item("CS-1") + "]}");
  fake.CatalogFile("", 500);
  EXPECT_EQ(load().Styles.size(), 1u);
  fake.CatalogFile(R"({"resources":"x"})");
  EXPECT_EQ(load(true).Styles.size(), 1u);
}

TEST_F(Catalog, EmptyBuildIsCachedButNotStored) {
  fake.Community(R"({"ok":true})");
  auto snap = load();
  EXPECT_TRUE(snap.Styles.empty());
  EXPECT_FALSE(snap.StylesNull);  // a built snapshot has lists
  EXPECT_TRUE(cache.has(memKey()));
  EXPECT_FALSE(stored(loginKey()));
  EXPECT_FALSE(stored(publicKey()));
}

TEST_F(Catalog, NoClientGivesNullLists) {
  env.site = nullptr;
  auto snap = load();
  EXPECT_TRUE(snap.StylesNull);
  EXPECT_EQ(base::Marshal(snap.ToJson()), R"({"styles":null,"layouts":null})");
  EXPECT_EQ(fake.site().http().Requests().size(), 0u);
}

TEST_F(Catalog, SlowServiceIsCutAtTheDeadline) {
  fake.Community(R"({"items":[)" + Item("CS-SLOW") + "]}", 200, 8s);
  fake.Boot(R"({"communityResources":[)" + Item("CS-BOOT") + "]}", 200, 8s);
  auto start = std::chrono::steady_clock::now();
  auto snap = load();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(snap.StylesNull);
  EXPECT_LT(took, 7500ms);  // one 6-second deadline for all requests
  EXPECT_GE(took, 5500ms);
}

}  // namespace
}  // namespace velmora::catalog
