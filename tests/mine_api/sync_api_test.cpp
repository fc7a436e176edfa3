// POST /api/mine/sync and the sync pass of the server's resource task, over the real server and
// the fake web service's private library.
#include "resources_api/live.h"
#include "server/h_mine.h"
#include "settings/settings.h"
#include "support/fake_site_sync.h"

namespace velmora::server {
namespace {

using base::Json;

// Connects the server to a personal resources manager and a fake web service, with a temporary
// profile for each test. Signing in is left to the tests, so they can also check the signed-out
// answers.
class MineSyncAPI : public testing::LiveServer {
 protected:
  void Configure() override {
    srv->Mine = newMineManager(*srv);
    // The hook reads srv->Mine when it runs, so it uses whichever manager the server holds at that
    // moment.
    srv->hooks.SyncResources = [this](const base::Context& c) { return srv->Mine->Sync(c); };
    // Saves would start syncs of their own in the background; here each test starts them.
    ASSERT_TRUE(settings::Update([](settings::Settings& st) -> base::Status {
      st.autoSyncResources = false;
      return {};
    }));
  }
  Answer post(const std::string& target, const Json& body) {
    auto r = testing::Request(port, "POST", target,
                              {{"X-Velmora-Token", srv->Token}, {"Content-Type", "application/json"}}, base::Marshal(body));
    Answer a;
    a.status = r.status;
    if (auto p = base::ParseJSON(r.body)) a.body = *p;
    return a;
  }

  // Declared before profileEnv, which needs this directory's path when it is built.
  testing::TempDir profileDir;
  testing::ScopedEnv profileEnv{"VELMORA_PROFILE_HOME", profileDir.path().string()};
  testing::FakeSiteSync service{fake.site()};
};

TEST_F(MineSyncAPI, SignedOutIsLoginRequiredSignedInSendsAndPulls) {
  // Saving works without a sign-in. This style waits locally and is the one record pushed by the
  // later sync.
  ASSERT_EQ(post("/api/mine/style", Json{{"name", "暖阳水彩"}, {"traits", "水彩晕染"}}).status, 200);
  auto out = post("/api/mine/sync", Json::object());
  EXPECT_EQ(out.status, 401);
  EXPECT_EQ(out.body["code"], "login_required");

  testing::SignIn("tok");
  // The fake service has to expect the same token that the sign-in stored; both are set before the
  // sync so that its requests are accepted.
  fake.site().SetToken("tok");
  service.EditElsewhere("0f8fad5b-d9cb-469f-a165-70867728950e", "layout", "四格漫画", "四格分镜");
  auto r = post("/api/mine/sync", Json::object());
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["pushed"], 1);
  EXPECT_EQ(r.body["pulled"], 2);  // the other machine's layout and the style's own echo
  // Without conflicts the field is null or absent, not an empty array.
  EXPECT_TRUE(r.body["conflicts"].is_null());
  // The pulled layout is in the merged pack under a code of its own.
  auto layouts = get("/api/mine/layouts");
  ASSERT_EQ(layouts.body["total"], 1);
  EXPECT_EQ(layouts.body["items"][0]["id"], "MY-L-001");
  EXPECT_EQ(get("/api/resources/layouts?q=MY-L-001").body["items"].size(), 1u);
}

TEST_F(MineSyncAPI, PublishingChecksTheOfferSyncsFirstAndAnswersOnceStored) {
  auto saved = post("/api/mine/style", Json{{"name", "暖阳水彩"}, {"traits", "水彩晕染"}});
  std::string id = saved.body["docId"];
  std::string path = "/api/mine/style/" + id + "/publish";
  // The price is valid here, so the missing sign-in is the only reason for the refusal.
  EXPECT_EQ(post(path, Json{{"price", 3}}).body["code"], "login_required");
  testing::SignIn("tok");
  fake.site().SetToken("tok");

  // Each row breaks one rule. The prices 0 and 501 lie just outside the range of 1 to 500, and ten
  // images are one too many. The padded description has ten characters as sent but six once
  // trimmed, so it falls below the minimum of 8 only because the spaces are not counted.
  struct Case {
    std::string kind;
    Json body;
    std::string error;
  } refusals[] = {
      {"recipe", Json{{"price", 3}}, "只能发布画风或图型"},
      {"asset", Json{{"price", 3}}, "只能发布画风或图型"},
      {"style", Json{{"price", 0}}, "画风和图型不允许免费分享，最低 1 积分"},
      {"style", Json{{"price", 501}}, "画风和图型定价最高 500 积分"},
      {"style", Json{{"price", 3}, {"description", "  七个字的简介  "}}, "若填写公开简介，需要 8 到 300 字（请勿填写特征提示词）"},
      {"style", Json{{"price", 3}, {"cover", "https://x/a.png"}}, "封面图格式无效"},
      {"style", Json{{"price", 3}, {"images", Json(std::vector<std::string>(10, "a"))}}, "示例图最多 9 张"},
      {"layout", Json{{"price", 3}}, "找不到这个自建资源"},
  };
  for (const auto& c : refusals) {
    // The id stays that of the saved style while the kind changes. That is why the layout row
    // finds nothing: an id counts only within its own kind.
    auto r = post("/api/mine/" + c.kind + "/" + id + "/publish", c.body);
    EXPECT_EQ(r.status, 400) << c.error;
    EXPECT_EQ(r.body["error"], c.error);
  }
  EXPECT_EQ(fake.site().http().Count("/api/v1/me/resources*"), 0u) << "nothing is sent before the checks pass";

  // Never synced: the sync runs first, then the publication with the id it stored.
  auto pub = post(path, Json{{"price", 500}, {"description", "八个字以上的公开简介"}});
  ASSERT_EQ(pub.status, 200) << pub.body.dump();
  // 500 is the highest price allowed, so the upper limit is inclusive.
  EXPECT_EQ(pub.body["published"]["price"], 500);
  EXPECT_EQ(pub.body["siteBase"], fake.URL());
  EXPECT_EQ(get("/api/mine/styles").body["items"][0]["published"]["code"], pub.body["published"]["code"]);
  // Taken after the first publication. The second attempt must leave this count unchanged, which
  // shows that it is answered from the stored publication even though it asks for another price.
  size_t sent = fake.site().http().Count("/api/v1/me/resources/*");
  auto again = post(path, Json{{"price", 7}});
  EXPECT_EQ(again.body["idempotent"], true);
  EXPECT_EQ(fake.site().http().Count("/api/v1/me/resources/*"), sent);

  // A sign-in without the publish scope is told so; the level cap keeps its own code.
  auto other = post("/api/mine/style", Json{{"name", "第二个"}, {"traits", "水墨"}});
  std::string path2 = "/api/mine/style/" + other.body["docId"].get<std::string>() + "/publish";
  // Syncing first leaves the failure armed below for the publication; otherwise the sync that
  // precedes a first publication could run into it.
  ASSERT_EQ(post("/api/mine/sync", Json::object()).status, 200);
  service.Fail("POST", "/api/v1/me/resources/", 403, 1, "token_scope_denied");
  auto scoped = post(path2, Json{{"price", 3}});
  // Both armed failures are a 403, so the service's error code, not the status, decides which code
  // the caller gets.
  EXPECT_EQ(scoped.status, 403);
  EXPECT_EQ(scoped.body["code"], "scope_required");
  service.Fail("POST", "/api/v1/me/resources/", 403, 1, "price_above_level_cap");
  EXPECT_EQ(post(path2, Json{{"price", 3}}).body["code"], "price_above_level_cap");
}

// The resource task's first pass, a moment after the server starts.
class MineSyncPass : public MineSyncAPI {
 protected:
  // The base setup comes first because it switches automatic sync off, and the update here has to
  // come after it. The sign-in, the token and the remote style are all in place before the pass is
  // allowed to start.
  void Configure() override {
    MineSyncAPI::Configure();
    testing::SignIn("tok");
    fake.site().SetToken("tok");
    fake.Community(R"({"ok":true})");
    service.EditElsewhere("0f8fad5b-d9cb-469f-a165-70867728950e", "style", "别处的画风", "水墨");
    ASSERT_TRUE(settings::Update([](settings::Settings& s) -> base::Status {
      s.autoSyncResources = true;
      return {};
    }));
    // Subscribing during setup, ahead of the shortened delay, keeps the pass from sending its
    // event before anyone listens.
    sub = srv->events().subscribe();
    srv->resourceLoopDelay = std::chrono::milliseconds(50);
  }
  // Undoes this class's setup in front of the base teardown, while srv can still be used. The
  // result of the settings update is ignored so that the base teardown runs in either case.
  void TearDown() override {
    srv->events().unsubscribe(sub);
    (void)settings::Update([](settings::Settings& s) -> base::Status {
      s.autoSyncResources = false;
      return {};
    });
    MineSyncAPI::TearDown();
  }
  // The pass's event, sent once its sync has finished.
  Json passEvent() {
    // Waits up to ten seconds in slices of 200 ms. An empty slice just means nothing arrived yet,
    // and events of other types are dropped.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      auto ev = sub->Next(base::Context::Background(), std::chrono::milliseconds(200));
      if (!ev) continue;
      auto j = Json::parse(*ev);
      if (j["type"] == "resources_changed") return j["data"];
    }
    // On a timeout the caller gets a null value; reading minePulled from it gives null, so the
    // comparison with 1 fails normally.
    return nullptr;
  }
  std::shared_ptr<Hub::Subscriber> sub;
};

TEST_F(MineSyncPass, PullsTheOwnResourcesOfASignedInUser) {
  // Waiting for the event comes first because the pull runs in the background; listing the styles
  // earlier could find none.
  EXPECT_EQ(passEvent()["minePulled"], 1);
  EXPECT_EQ(get("/api/mine/styles").body["total"], 1);
  EXPECT_EQ(get("/api/mine/styles").body["items"][0]["nameZh"], "别处的画风");
}

}  // namespace
}  // namespace velmora::server
