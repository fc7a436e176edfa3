// POST /api/mine/sync and the sync pass of the server's resource task, over the real server and
// the fake web service's private library.
#include "resources_api/live.h"
#include "server/h_mine.h"
#include "settings/settings.h"
#include "support/fake_site_sync.h"
#include "support/wait.h"

namespace velmora::server {
namespace {

using base::Json;

class MineSyncAPI : public testing::LiveServer {
 protected:
  void Configure() override {
    srv->Mine = newMineManager(*srv);
    srv->hooks.SyncResources = [this](const base::Context& c) { return srv->Mine->Sync(c); };
  }
  Answer post(const std::string& target, const Json& body) {
    auto r = testing::Request(port, "POST", target,
                              {{"X-Velmora-Token", srv->Token}, {"Content-Type", "application/json"}}, base::Marshal(body));
    Answer a;
    a.status = r.status;
    if (auto p = base::ParseJSON(r.body)) a.body = *p;
    return a;
  }

  testing::TempDir profileDir;
  testing::ScopedEnv profileEnv{"VELMORA_PROFILE_HOME", profileDir.path().string()};
  testing::FakeSiteSync service{fake.site()};
};

TEST_F(MineSyncAPI, SignedOutIsLoginRequiredSignedInSendsAndPulls) {
  ASSERT_EQ(post("/api/mine/style", Json{{"name", "暖阳水彩"}, {"traits", "水彩晕染"}}).status, 200);
  auto out = post("/api/mine/sync", Json::object());
  EXPECT_EQ(out.status, 401);
  EXPECT_EQ(out.body["code"], "login_required");

  testing::SignIn("tok");
  fake.site().SetToken("tok");
  service.EditElsewhere("0f8fad5b-d9cb-469f-a165-70867728950e", "layout", "四格漫画", "四格分镜");
  auto r = post("/api/mine/sync", Json::object());
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["pushed"], 1);
  EXPECT_EQ(r.body["pulled"], 2);  // the other machine's layout and the style's own echo
  EXPECT_TRUE(r.body["conflicts"].is_null());
  // The pulled layout is in the merged pack under a code of its own.
  auto layouts = get("/api/mine/layouts");
  ASSERT_EQ(layouts.body["total"], 1);
  EXPECT_EQ(layouts.body["items"][0]["id"], "MY-L-001");
  EXPECT_EQ(get("/api/resources/layouts?q=MY-L-001").body["items"].size(), 1u);
}

// The resource task's first pass, a moment after the server starts.
class MineSyncPass : public MineSyncAPI {
 protected:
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
    srv->resourceLoopDelay = std::chrono::milliseconds(50);
  }
  void TearDown() override {
    (void)settings::Update([](settings::Settings& s) -> base::Status {
      s.autoSyncResources = false;
      return {};
    });
    MineSyncAPI::TearDown();
  }
};

TEST_F(MineSyncPass, PullsTheOwnResourcesOfASignedInUser) {
  EXPECT_TRUE(testing::WaitFor([&] { return get("/api/mine/styles").body["total"] == 1; }, std::chrono::seconds(5)));
  EXPECT_EQ(get("/api/mine/styles").body["items"][0]["nameZh"], "别处的画风");
}

}  // namespace
}  // namespace velmora::server
