// The auto-share and publishing routes through the real router, against the fake web service.
#include <gtest/gtest.h>

#include <filesystem>

#include "autoshare/manager.h"
#include "media/images.h"
#include "server/publish_env.h"
#include "server/server.h"
#include "server/test_env.h"
#include "settings/settings.h"
#include "support/fake_site.h"
#include "support/fake_site_publish.h"
#include "support/tempdir.h"

namespace velmora::server {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testing::FakeSitePublish;
using testing::MakeRequest;

// Each test gets its own folder, database, fake site and server, and requests go straight into the
// handler through a recording writer, with no socket opened.
class AutoShareAPI : public ::testing::Test {
 protected:
  // The settings live outside the fixture, so the file in the test home is deleted and the state
  // reset before this test's values are stored. The rest builds upwards: database and site client
  // are set on the server before wireAutoShare receives it, and the handler is taken last.
  void SetUp() override {
    std::error_code ec;
    fs::remove(fs::path(testing::TestHome()) / "settings.json", ec);
    settings::ResetForTest();
    fs::create_directories(tmp.path() / "works");
    ASSERT_TRUE(settings::Update([&](settings::Settings& s) -> base::Status {
      s.worksDir = (tmp.path() / "works").string();
      s.autoShare.works.enabled = true;
      s.autoShare.works.defaultPrice = 2;
      return {};
    }));
    site.SetToken("tok");
    srv = std::make_unique<Server>("vtest");
    srv->DB = *store::DB::Open((tmp.path() / "db.sqlite").string());
    site::ClientConfig c;
    c.version = "vtest";
    std::string base = site.URL();
    // The address is captured by copy, because the callback outlives this function's local string.
    c.base = [base] { return base; };
    c.token = []() -> base::Result<std::string> { return std::string("tok"); };
    srv->Site = std::make_shared<site::Client>(std::move(c));
    wireAutoShare(*srv);
    handler = srv->Handler();
  }
  // TearDown runs before the members are destroyed, so the manager stops while the database, the
  // fake site and the folder still exist.
  void TearDown() override { srv->AutoShare->Stop(); }

  struct Answer {
    int status = 0;
    Json body;
  };
  // Sends the server's own token with every request. A reply that is not JSON is kept as a JSON
  // string, so a failed check can still print it.
  Answer call(const std::string& method, const std::string& target, const std::string& body = {}) {
    http::RecordingWriter w;
    auto r = MakeRequest(method, target, {{"X-Velmora-Token", srv->Token}, {"Content-Type", "application/json"}}, body);
    handler(w, r);
    auto j = base::ParseJSON(w.Body());
    return {w.Code(), j ? *j : Json(w.Body())};
  }

  // Stores a finished run with one finished picture whose file really exists in the works folder:
  // seed("r1") gives image r1-0 at works/r1.png.
  void seed(const std::string& id) {
    store::Run run;
    run.ID = id;
    run.Title = "作品 " + id;
    run.Status = "done";
    run.Recipe = R"({"styleIds":["水彩"]})";
    store::Image img;
    img.ID = id + "-0";
    img.Status = "done";
    img.Path = tmp.Write("works/" + id + ".png", media::testimg::Make("png", 16, 16)).string();
    std::vector<store::Image> imgs{img};
    ASSERT_TRUE(srv->DB->InsertRun(run, imgs));
  }

  // The order of these members matters: they are destroyed in reverse, so the server goes before
  // the fakes it talks to, and the folder holding its database goes last.
  testing::TempDir tmp;
  testing::FakeSite site;
  FakeSitePublish pub{site};
  std::unique_ptr<Server> srv;
  http::HandlerFunc handler;
};

TEST_F(AutoShareAPI, QueueRoutesAnswerTheSnapshotAndRefuseBadIds) {
  seed("r1");
  seed("r2");
  auto preview = call("GET", "/api/auto-share/scan-preview");
  ASSERT_EQ(preview.status, 200) << preview.body.dump();
  EXPECT_EQ(preview.body["counts"], Json({{"work", 2}, {"inspiration", 0}, {"style", 0}, {"layout", 0}}));
  // An unknown kind is answered with a count of zero, not with an error.
  EXPECT_EQ(call("GET", "/api/auto-share/scan-preview?kind=poem").body, Json({{"kind", "poem"}, {"eligibleCount", 0}}));

  auto scan = call("POST", "/api/auto-share/scan");
  ASSERT_EQ(scan.status, 200);
  EXPECT_EQ(scan.body["queued"], 2);
  ASSERT_EQ(scan.body["snapshot"]["items"].size(), 2u);
  std::string id = scan.body["snapshot"]["items"][0]["id"];

  // %20 decodes to a space, so the route matches but the id is blank.
  for (const char* path : {"/api/auto-share/%20/skip", "/api/auto-share/%20/now", "/api/auto-share/%20/retry"}) {
    auto a = call("POST", path);
    EXPECT_EQ(a.status, 400) << path;
    EXPECT_EQ(a.body["error"], "缺少队列记录 ID") << path;
  }
  auto unknown = call("POST", "/api/auto-share/as_none/skip");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body["error"], "找不到该自动发布记录");
  // Deleting an unknown entry succeeds, whereas skipping one is refused.
  EXPECT_EQ(call("DELETE", "/api/auto-share/as_none").status, 200);

  // 4 is not an allowed price. The refusal must leave the entry usable, since the next call
  // publishes the same id.
  auto bad = call("POST", "/api/auto-share/" + id + "/now", R"({"price":4})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["error"], "作品积分须为 1 / 2 / 3 / 5 / 10 / 20 之一");
  auto now = call("POST", "/api/auto-share/" + id + "/now", R"({"price":10})");
  ASSERT_EQ(now.status, 200) << now.body.dump();
  EXPECT_EQ(now.body["items"][0]["status"], "published");
  ASSERT_EQ(pub.Works().size(), 1u);
  // The price in the request wins over the category default of 2.
  EXPECT_EQ(pub.Works()[0]["price"], 10);

  // The literal "history" wins over an id: published entries go, the pending one stays.
  auto cleared = call("DELETE", "/api/auto-share/history");
  ASSERT_EQ(cleared.status, 200);
  ASSERT_EQ(cleared.body["items"].size(), 1u);
  EXPECT_EQ(cleared.body["items"][0]["status"], "pending");
  EXPECT_EQ(call("POST", "/api/auto-share/skip-all").body["items"][0]["status"], "canceled");
}

// These routes publish a work directly by its run id, without a queue entry.
TEST_F(AutoShareAPI, PublishRoutes) {
  seed("r3");
  auto bad = call("POST", "/api/works/r3/publish", R"({"price":4})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["error"], "作品解锁积分须为允许档位（1 / 2 / 3 / 5 / 10 / 20）");
  // The price is valid here, so the 404 can only come from the unknown id.
  EXPECT_EQ(call("POST", "/api/works/nope/publish", R"({"price":2})").status, 404);
  // A malformed body reads as no options: the price rule answers.
  EXPECT_EQ(call("POST", "/api/works/r3/publish", "{oops").status, 400);
  auto ok = call("POST", "/api/works/r3/publish", R"({"price":3,"title":"新标题"})");
  ASSERT_EQ(ok.status, 200) << ok.body.dump();
  EXPECT_EQ(ok.body["ok"], true);
  // The title sent with the publication is also saved in the local run.
  EXPECT_EQ(srv->DB->GetRun("r3")->Title, "新标题");
  // Publishing again is answered from the earlier publication, and the service still holds one
  // work.
  auto again = call("POST", "/api/works/r3/publish", R"({"price":3})");
  EXPECT_EQ(again.body["alreadyPublished"], true);
  EXPECT_EQ(pub.Works().size(), 1u);

  // Until the inspiration library is wired in, its publishing answers 503.
  EXPECT_EQ(call("POST", "/api/inspirations/i1/publish", R"({"price":2})").status, 503);
  EXPECT_EQ(call("POST", "/api/inspirations/sync-published").status, 503);
}

}  // namespace
}  // namespace velmora::server
