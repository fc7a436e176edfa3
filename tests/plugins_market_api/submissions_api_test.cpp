// The extension submission routes through the router against the fake web service: the body
// sent, the sign-in rules and the service's answers passed on.
#include <gtest/gtest.h>

#include <filesystem>

#include "server/server.h"
#include "settings/settings.h"
#include "site/client.h"
#include "support/data_root.h"
#include "support/fake_site.h"
#include "../server/test_env.h"

namespace velmora::server {
namespace {

using testing::FakeReply;

// Runs requests through the server's real handler in process, while the site client behind it
// talks to the fake service. A new fixture is built for each test, so the token, the fake's canned
// replies and its request log start afresh.
class SubmissionsAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::ResetForTest();
    srv = std::make_unique<Server>("vtest");
    site::ClientConfig cfg;
    cfg.version = "vtest";
    cfg.base = [this] { return fake.URL(); };
    // The lambda reads the member each time it is called, so a test signs in simply by assigning
    // token after SetUp. Left empty, it means signed out.
    cfg.token = [this]() -> base::Result<std::string> { return token; };
    srv->Site = std::make_shared<site::Client>(std::move(cfg));
    fake.SetToken("tok-1");
    handler = srv->Handler();
  }
  struct Answer {
    int status;
    Json body;
  };
  // Sends the server's own token with the request. A reply that is not valid JSON comes back as a
  // null body, so the status can still be checked.
  Answer call(const std::string& method, const std::string& target, const std::string& body = "") {
    http::RecordingWriter w;
    std::vector<std::pair<std::string, std::string>> headers = {{"X-Velmora-Token", srv->Token}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    auto r = testing::MakeRequest(method, target, headers, body);
    handler(w, r);
    auto j = base::ParseJSON(w.Body());
    return {w.Code(), j ? *j : Json()};
  }
  // Declared before srv because members are destroyed in reverse order: the client's lambdas use
  // fake and token, which must outlive the server.
  testing::FakeSite fake;
  std::string token;
  std::unique_ptr<Server> srv;
  http::HandlerFunc handler;
};

TEST_F(SubmissionsAPI, SignedOutListsNothingAndCannotCreate) {
  Answer a = call("GET", "/api/extensions/submissions/mine");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body["loggedIn"], false);
  EXPECT_EQ(a.body["items"], Json::array());
  EXPECT_EQ(a.body["siteBase"], fake.URL());
  a = call("POST", "/api/extensions/submissions", R"({"name":"x"})");
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.body["code"], "login_required");
  // Neither call reached the service: the empty list and the 401 were both answered locally.
  EXPECT_EQ(fake.http().Requests().size(), 0u);
}

TEST_F(SubmissionsAPI, CreateSendsTheTrimmedBodyAndListPassesItsQuery) {
  token = "tok-1";
  fake.API("POST", "/api/extensions/submissions", FakeReply::Json(R"({"ok":true,"id":"s1"})"));
  fake.API("GET", "/api/extensions/submissions/mine",
           FakeReply::Json(R"({"ok":true,"items":[{"name":"Writer","status":"pending"}]})"));
  Answer a = call("POST", "/api/extensions/submissions",
                  R"({"channel":" plugin ","name":" Writer ","tags":["a"],"notes":" hi ","extra":"ignored"})");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["id"], "s1");
  EXPECT_EQ(a.body["siteBase"], fake.URL());
  auto sent = base::ParseJSON(fake.http().Last()->body);
  ASSERT_TRUE(sent);
  // The request had five keys and extra is dropped, so the server itself adds the rest of the 13,
  // sourceClient among them.
  EXPECT_EQ(sent->size(), 13u);
  EXPECT_EQ((*sent)["name"], "Writer");
  EXPECT_EQ((*sent)["notes"], "hi");
  EXPECT_EQ((*sent)["tags"], Json::array({"a"}));
  EXPECT_EQ((*sent)["sourceClient"], "desktop");
  EXPECT_FALSE(sent->contains("extra"));

  // The limit decodes to " 50 " and is trimmed to 50, the unknown x is dropped, and channel goes
  // ahead of limit whatever order the caller used.
  a = call("GET", "/api/extensions/submissions/mine?limit=%2050%20&channel=skill&x=1");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body["loggedIn"], true);
  EXPECT_EQ(a.body["items"][0]["name"], "Writer");
  EXPECT_EQ(fake.http().Last()->query, "channel=skill&limit=50");

  // Registering the same method and path again replaces the earlier reply, so this create gets the
  // 409.
  fake.API("POST", "/api/extensions/submissions", FakeReply::Json(R"({"error":"重复提交","code":"duplicate"})", 409));
  a = call("POST", "/api/extensions/submissions", R"({"name":"x"})");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body["error"], "重复提交");
}

TEST_F(SubmissionsAPI, InspectRefusesBadAddresses) {
  // A repoUrl of blanks counts as missing.
  Answer a = call("POST", "/api/extensions/submissions/inspect", R"({"repoUrl":" "})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["error"], "请输入仓库地址或资源链接");
  // A link inside this machine is never read (the inspection's client is guarded).
  a = call("POST", "/api/extensions/submissions/inspect", Json{{"repoUrl", fake.URL() + "/x.json"}}.dump());
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["error"], "无法读取该链接内容，请检查地址是否公开可访问，或选择手动填写基础信息");
  a = call("POST", "/api/extensions/submissions/inspect", "{");
  EXPECT_EQ(a.status, 400);
}

}  // namespace
}  // namespace velmora::server
