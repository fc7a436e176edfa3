// The community, unlock and ranking routes, own-code resolution and the background resource pass.
#include "live.h"
#include "catalog/own_community.h"
#include "catalog/ranking.h"
#include "catalog/ranking_plan.h"
#include "server/catalog_env.h"
#include "settings/settings.h"

namespace velmora::server {
namespace {

using base::Json;
using namespace std::chrono_literals;
using testing::FakeSiteResources;
using testing::Item;

// The next event of the given type within a second, or null.
Json nextEvent(Hub::Subscriber& sub, const std::string& type) {
  // The wait is cut into slices of 200 ms, so a null result comes after 2 seconds, or up to one
  // slice later.
  auto deadline = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto ev = sub.Next(base::Context::Background(), 200ms);
    if (!ev) continue;
    auto j = Json::parse(*ev);
    // Events of other types are taken from the queue and dropped. A test that expects several
    // types must therefore ask for them in the order they are sent.
    if (j["type"] == type) return j["data"];
  }
  return nullptr;
}

class Community : public testing::LiveServer {};

TEST_F(Community, ListRouteAndNullListsWithoutClient) {
  fake.Community(R"({"items":[)" + Item("CS-1") + "," + Item("CL-1", R"("kind":"layout")") + "]}");
  auto a = get("/api/resources/community");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body["total"], 2);
  EXPECT_EQ(a.body["styles"].size(), 1u);
  EXPECT_FALSE(a.body.contains("hiddenIds"));
  // The count is read after the first call has filled the cache, so the checks below measure only
  // what later calls add.
  size_t asked = fake.Count(FakeSiteResources::kCommunity);
  get("/api/resources/community");
  EXPECT_EQ(fake.Count(FakeSiteResources::kCommunity), asked);
  get("/api/resources/community?refresh=1");
  EXPECT_EQ(fake.Count(FakeSiteResources::kCommunity), asked + 1);
  get("/api/resources/community?refresh=true");  // only exactly 1 forces
  EXPECT_EQ(fake.Count(FakeSiteResources::kCommunity), asked + 1);

  // Without a client the lists are null rather than empty arrays, which keeps "not available"
  // apart from "nothing there".
  srv->Site = nullptr;
  auto none = get("/api/resources/community");
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(none.body, Json::parse(R"({"styles":null,"layouts":null,"total":0})"));
}

TEST_F(Community, UnlockPostsTheCodeSendsEventsAndDropsTheCatalog) {
  // Nobody is signed in yet, so the route must refuse with its own code.
  EXPECT_EQ(call("POST", "/api/resources/community/cs-001/unlock").body["code"], "login_required");

  testing::SignIn("tok-u");
  fake.site().SetToken("tok-u");
  fake.Community(R"({"items":[)" + Item("CS-001") + "]}");
  get("/api/resources/community");
  // The cache key holds the service address and the login's fingerprint. This makes sure there is
  // an entry to drop, as the check after the unlock would otherwise prove nothing.
  ASSERT_TRUE(srv->getMarketCache("community_resources_v2:" + fake.URL() + ":" + srv->Site->TokenFingerprint(), 1h));
  // One entry belongs to another login and one to the ranking. The unlock must drop everything
  // under the catalog's prefix, but not the ranking.
  srv->setMarketCache("community_resources_v2:other:anon", "{}");
  srv->setMarketCache("resource_ranking_v2:x:style", "{}");

  // The subscription has to exist before the call, because the events are sent while the unlock is
  // handled.
  auto sub = srv->events().subscribe();
  // The service's answer carries the prompt and says it is not hidden. The route must strip the
  // text, turn promptHidden to true and add siteModelOnly, while the balance passes through.
  fake.Unlock("CS-001", R"({"ok":true,"balance":5,"unlockedContent":"the prompt","promptHidden":false})");
  auto a = call("POST", "/api/resources/community/%20cs-001%20/unlock");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, Json::parse(R"({"ok":true,"balance":5,"promptHidden":true,"siteModelOnly":true})"));
  auto last = fake.site().http().Last();
  ASSERT_TRUE(last);
  // The code arrived in lower case with blanks around it, and must be trimmed and put in upper
  // case before it goes into the service's path.
  EXPECT_EQ(last->path, "/api/v1/community/resources/CS-001/unlock");
  EXPECT_EQ(last->body, "{}");
  // The economy event is sent first. Asking for resources_changed first would throw this one away.
  EXPECT_EQ(nextEvent(*sub, "economy_changed"), Json::parse(R"({"targetId":"CS-001"})"));
  EXPECT_EQ(nextEvent(*sub, "resources_changed"), Json::parse(R"({"code":"CS-001"})"));
  // Every login's catalog is dropped; other cached answers stay.
  EXPECT_FALSE(srv->getMarketCache("community_resources_v2:other:anon", 1h));
  EXPECT_TRUE(srv->getMarketCache("resource_ranking_v2:x:style", 1h));
  srv->events().unsubscribe(sub);
}

TEST_F(Community, UnlockFallsBackOn404AndPassesOtherErrorsThrough) {
  testing::SignIn("tok-u");
  fake.site().SetToken("tok-u");

  fake.UnlocksFallback("[1]");  // not an object: the local answer
  // No unlock answer is set up for this code, so its own route gives 404 and the request goes on
  // to the general unlock route.
  auto a = call("POST", "/api/resources/community/usr-9/unlock");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, Json::parse(R"({"ok":true,"targetId":"USR-9","promptHidden":true,"siteModelOnly":true})"));
  auto last = fake.site().http().Last();
  EXPECT_EQ(last->path, FakeSiteResources::kUnlocks);
  EXPECT_EQ(Json::parse(last->body), Json::parse(R"({"targetType":"asset","targetId":"USR-9"})"));

  // Subscribing only now keeps the events of the successful unlock above out of the Pending check
  // at the end.
  auto sub = srv->events().subscribe();
  fake.Unlock("CS-2", R"({"code":"insufficient_points","message":"积分不足"})", 402);
  auto poor = call("POST", "/api/resources/community/cs-2/unlock");
  EXPECT_EQ(poor.status, 402);
  EXPECT_EQ(poor.body["error"], "积分不足");
  // The one request counted is from usr-9 above; the 402 for cs-2 must not have added another.
  EXPECT_EQ(fake.Count(FakeSiteResources::kUnlocks), 1u);  // no fallback for other errors

  fake.UnlocksFallback(R"({"message":"boom"})", 500);
  auto failed = call("POST", "/api/resources/community/cs-3/unlock");
  EXPECT_GE(failed.status, 500);
  EXPECT_EQ(sub->Pending(), 0u);  // no events after failures
  srv->events().unsubscribe(sub);
}

TEST_F(Community, RankingIsCachedStaleWhenFailingAndArrangedPerViewer) {
  // The band holds four codes and one of the two explore codes is to be mixed in, so a viewer's
  // arranged list has five entries.
  Json plan = Json::parse(R"({"day":"2026-12-26","head":2,"every":2,"exploreCount":1,
      "bands":[[["A","g1"],["B","g2"],["C","g1"],["D","g2"]]],"explore":["X","Y"],"fresh":[]})");
  // The kind sent by the service is wrong on purpose: the reply must carry the kind that was asked
  // for. The plan is for internal use and must not reach the client.
  Json answer{{"ok", true}, {"kind", "whatever"}, {"day", "2026-12-26"}, {"order", {"A", "B", "C", "D"}},
              {"quality", {{"B", 1}, {"A", {{"x", 2}}}}}, {"plan", plan}};
  fake.Ranking("style", answer.dump());
  auto a = get("/api/resources/ranking");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body["kind"], "style");
  EXPECT_EQ(a.body["order"], Json::parse(R"(["A","B","C","D"])"));  // signed out: the service's order
  EXPECT_FALSE(a.body.contains("plan"));
  EXPECT_FALSE(a.body.contains("stale"));
  EXPECT_EQ(a.body["quality"]["A"]["x"], 2);
  EXPECT_EQ(fake.Count(FakeSiteResources::kRanking), 1u);
  get("/api/resources/ranking?kind=style");
  // A missing kind means style, so this call shares the cache entry of the one before.
  EXPECT_EQ(fake.Count(FakeSiteResources::kRanking), 1u);

  // A signed-in viewer with a stored user name gets the plan's order.
  testing::SignIn("tok-r");
  ASSERT_TRUE(db->SetKV("account_user", Json{{"username", "  Alice "}}));
  auto viewer = get("/api/resources/ranking");
  auto p = catalog::RankingPlan::FromJson(plan);
  ASSERT_TRUE(p);
  // The stored name is trimmed and put in lower case before it enters the seed, so "  Alice "
  // gives "2026-12-26|style|alice". The order is worked out from the cached plan, with no new
  // request.
  EXPECT_EQ(viewer.body["order"].get<std::vector<std::string>>(), arrangeRankingPlan("2026-12-26|style|alice", *p));
  EXPECT_EQ(viewer.body["order"].size(), 5u);
  // A user name that is not text counts as no name. The viewer then gets the service's order,
  // although the token is still set.
  ASSERT_TRUE(db->SetKV("account_user", Json{{"username", 7}}));
  EXPECT_EQ(get("/api/resources/ranking").body["order"], Json::parse(R"(["A","B","C","D"])"));

  // The service fails: the cached copy, marked stale; the cache is not rewritten.
  fake.Ranking("style", "", 503);
  auto stale = get("/api/resources/ranking?refresh=1");
  EXPECT_EQ(stale.body["stale"], true);
  EXPECT_EQ(stale.body["order"], Json::parse(R"(["A","B","C","D"])"));

  // Unsuccessful or empty answers are not cached; nothing cached gives the empty default.
  fake.Ranking("layout", R"({"ok":false,"order":["L1"]})");
  auto lay = get("/api/resources/ranking?kind=%20Layout%20");
  EXPECT_EQ(lay.body, Json::parse(R"({"ok":true,"kind":"layout","order":[]})"));
  fake.Ranking("layout", R"({"ok":true,"order":[]})");
  EXPECT_EQ(get("/api/resources/ranking?kind=layout").body["order"], Json::array());
  EXPECT_EQ(fake.Count(FakeSiteResources::kRanking), 4u);  // style, style refresh, layout twice
  fake.Ranking("layout", "{}", 200, 6s);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(get("/api/resources/ranking?kind=layout").body["order"], Json::array());
  // The limit lies between the cut at 4 seconds and the service's answer at 6. It leaves 1.5
  // seconds for a slow machine and still fails if the route waits for the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5500ms);  // cut at 4 seconds
}

TEST_F(Community, OwnCodesResolveThroughPublicationRecordsRemoteIdsAndUniqueNames) {
  // Each item stands for one way to match, or to fail: by publication record, by remote id, by a
  // unique name, by a name used twice, and by a name without the mark that it is the user's.
  fake.Community(R"({"items":[)" + Item("CS-PUB") + "," + Item("CS-RID", R"("isMine":true,"personalResourceId":"r-7")") +
                 "," + Item("CS-NAME", R"("isMine":true,"name":" Solo ")") + "," +
                 Item("CS-TWIN", R"("isMine":true,"name":"TWIN")") + "," +
                 Item("CS-NOTMINE", R"("name":"solo")") + "," +
                 Item("CL-MINE", R"("kind":"layout","isMine":true,"personalResourceId":"rl-1")") + "]}");
  putDoc("style", "d-pub", Json{{"number", "MY-PUB"}});
  // The record has the same document id as the style, and that is the link between CS-PUB and
  // MY-PUB. Its code is compared after trimming and in either case.
  putDoc("resource_publish", "d-pub", Json{{"code", " cs-pub "}});
  putDoc("style", "d-rid", Json{{"number", "MY-RID"}}, "", "r-7");
  putDoc("style", "d-solo", Json{{"number", "MY-SOLO"}, {"nameZh", "solo"}});
  // The two twins carry their name in different places, one beside the data and one in
  // generation_name. Both count, so TWIN has two owners and stays unresolved.
  putDoc("style", "d-t1", Json{{"number", "MY-T1"}}, " Twin ");
  putDoc("style", "d-t2", Json{{"number", "MY-T2"}, {"generation_name", "twin"}});
  putDoc("layout", "d-l", Json{{"id", "MYL-1"}}, "", "rl-1");
  putDoc("resource_publish", "d-empty", Json::object());

  auto bg = base::Context::Background();
  struct Case {
    const char *kind, *code, *want;
  } cases[] = {
      {"style", "cs-pub", "MY-PUB"},     // publication record, even though not marked mine
      {"style", "CS-RID", "MY-RID"},     // personal id = remote id
      {"style", "cs-name", "MY-SOLO"},   // one own entry of that name
      {"style", "CS-TWIN", "CS-TWIN"},   // two own entries named alike: no guess
      {"style", "CS-NOTMINE", "CS-NOTMINE"},
      {"layout", "cl-mine", "MYL-1"},
      {"Layout", "cl-mine", "cl-mine"},  // any other kind reads the style map
      {"style", "FA-001", "FA-001"},
      {"style", "  ", "  "},
  };
  // A code that does not resolve comes back exactly as it was given, which is why cl-mine stays in
  // lower case and the blanks stay blanks.
  for (const auto& c : cases) {
    EXPECT_EQ(catalog::resolveOwnCode(catalogEnv(*srv), bg, c.kind, c.code), c.want) << c.code;
  }

  auto snap = communitySnapshot(*srv, bg, false);
  auto aliases = catalog::ownCommunityAliases(db.get(), snap);
  // Only the exact word "layout" selects the layout map, so "Layout" finds a style code here and
  // "layout" does not.
  EXPECT_EQ(aliases.lookup("Layout", "CS-RID").value_or(""), "MY-RID");
  EXPECT_FALSE(aliases.lookup("layout", "CS-RID"));
  EXPECT_FALSE(catalog::ownCommunityAliases(nullptr, snap).lookup("style", "CS-RID"));

  EXPECT_EQ(catalog::publishedState(db.get(), "d-pub").value_or(""), R"({"code":" cs-pub "})");
  // A record without any data in it counts as not published, the same as no record at all.
  EXPECT_FALSE(catalog::publishedState(db.get(), "d-empty"));
  EXPECT_FALSE(catalog::publishedState(db.get(), "missing"));

  // A pack code is answered without asking the service; without a client nothing is resolved.
  srv->dropMarketCache("community_resources_v2");
  // The cache has just been dropped, so any look at the catalog would now show up as a request.
  size_t asked = fake.Count(FakeSiteResources::kCommunity);
  // The short form is recognised as a pack code but returned as written, not turned into FA-002.
  EXPECT_EQ(catalog::resolveOwnCode(catalogEnv(*srv), bg, "style", "fa-2"), "fa-2");
  EXPECT_EQ(catalog::resolveOwnCode(catalogEnv(*srv), bg, "style", "MY-SOLO"), "MY-SOLO");
  EXPECT_EQ(fake.Count(FakeSiteResources::kCommunity), asked);
  srv->Site = nullptr;
  EXPECT_EQ(catalog::resolveOwnCode(catalogEnv(*srv), bg, "style", "cs-pub"), "cs-pub");
}

TEST_F(Community, ProtectedInspectionLoadsTheCatalog) {
  fake.Community(R"({"items":[)" + Item("CS-001", R"("unlockCost":4,"name":"猫")") + "]}");
  auto bg = base::Context::Background();
  // The result has three forms: a known item with name and cost, an item that is protected but
  // unknown, as for lx-1, and none at all, as for the pack's FA-001.
  auto v = catalog::inspectProtectedResourceWithRefresh(catalogEnv(*srv), bg, "style", "cs-001", false);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->known);
  EXPECT_EQ(v->name, "猫");
  EXPECT_EQ(v->unlockCost, 4);
  EXPECT_FALSE(catalog::inspectProtectedResourceWithRefresh(catalogEnv(*srv), bg, "style", "FA-001", false));
  auto look = catalog::inspectProtectedResourceWithRefresh(catalogEnv(*srv), bg, "layout", "lx-1", false);
  ASSERT_TRUE(look);
  EXPECT_FALSE(look->known);
  EXPECT_EQ(catalog::findCommunityStyleWithRefresh(catalogEnv(*srv), bg, " cs-001 ", false)->Number, "CS-001");
  size_t asked = fake.Count(FakeSiteResources::kCommunity);
  EXPECT_FALSE(catalog::findCommunityStyleWithRefresh(catalogEnv(*srv), bg, "  ", true));  // blank: no load
  EXPECT_EQ(fake.Count(FakeSiteResources::kCommunity), asked);
  // With the refresh flag a code that is not blank asks the service again, even though the catalog
  // is already cached.
  catalog::findCommunityLayoutWithRefresh(catalogEnv(*srv), bg, "x", true);
  EXPECT_EQ(fake.Count(FakeSiteResources::kCommunity), asked + 1);
  catalog::invalidateCommunityCache(catalogEnv(*srv));
  // No refresh is forced here, so the second extra request can only come from the cache having
  // been invalidated.
  communitySnapshot(*srv, bg, false);
  EXPECT_EQ(fake.Count(FakeSiteResources::kCommunity), asked + 2);
}

// The background pass: a refreshed catalog is announced; an empty one is not.
class ResourcePass : public testing::LiveServer {
 protected:
  void Configure() override {
    // The catalog must be ready before the test body runs, so the test's name decides which one is
    // served. A renamed test has to keep "Announces" if it expects the filled catalog.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    if (name.find("Announces") != std::string::npos) {
      fake.Community(R"({"items":[)" + Item("CS-1") + "," + Item("CS-2") + "," + Item("CL-1", R"("kind":"layout")") +
                     "]}");
    } else {
      fake.Community(R"({"ok":true})");
    }
    ASSERT_TRUE(settings::Update([](settings::Settings& s) -> base::Status {
      s.autoSyncResources = true;
      return {};
    }));
    // A fresh memory copy must not stop the pass from asking the service.
    srv->setMarketCache("community_resources_v2:" + fake.URL() + ":anon", R"({"styles":[],"layouts":[]})");
    // The subscription is made during configuration, so an announcement sent before the test body
    // starts still waits in the queue.
    sub = srv->events().subscribe();
    srv->resourceLoopDelay = 50ms;
  }
  void TearDown() override {
    srv->events().unsubscribe(sub);
    (void)settings::Update([](settings::Settings& s) -> base::Status {
      // Settings are changed outside the server object, so the switch is turned off again to keep
      // the pass from running in later tests.
      s.autoSyncResources = false;
      return {};
    });
    LiveServer::TearDown();
  }
  std::shared_ptr<Hub::Subscriber> sub;
};

TEST_F(ResourcePass, AnnouncesARefreshedCatalog) {
  Json data = nextEvent(*sub, "resources_changed");
  EXPECT_EQ(data, Json::parse(R"({"communityStyles":2,"communityLayouts":1,"minePulled":0})"));
  // Exactly one request shows that the pass went to the service. Had it trusted the fresh memory
  // copy, the count would be 0.
  EXPECT_EQ(fake.Count(FakeSiteResources::kCommunity), 1u);
}

TEST_F(ResourcePass, StaysQuietWhenNothingIsFound) {
  // The request is waited for first. Without it, the silence checked next could simply mean that
  // the pass had not run yet.
  ASSERT_TRUE(fake.site().http().WaitForRequests(1, 3s));
  EXPECT_TRUE(nextEvent(*sub, "resources_changed").is_null());
}

}  // namespace
}  // namespace velmora::server
