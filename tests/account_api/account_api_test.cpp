// The account routes through the router: sign-in, sign-out with revocation, the account answer
// with a rejected or unreachable service, balance, check-in, level and the pending deep link.
#include <thread>

#include "live.h"
#include "support/wait.h"

namespace velmora::server {
namespace {

using base::Json;
using namespace std::chrono_literals;
using testing::FakeReply;
using testing::FakeSiteAccount;

// Drives the account routes of an in-process server against a fake web service and checks each
// answer together with what it leaves behind: the stored token, the key-value records and the
// published events. The base fixture gives each test a fresh store and server. signIn() saves a
// token, makes the fake accept it and replaces the account manager. Tests subscribe before the
// call that publishes, since the event is read afterwards from that subscription. unreachable()
// swaps srv->Site, so a test that needs the fake again must put fakeClient back.
class AccountAPI : public testing::AccountServer {
 protected:
  // Points the server at a closed loopback port: every call fails at once.
  void unreachable() {
    site::ClientConfig cfg;
    cfg.version = "vtest";
    cfg.base = [] { return std::string("http://127.0.0.1:9"); };
    // The token is still read from the secret store, so a signed-in test fails on the connection
    // and not for want of a login.
    cfg.token = [] { return secrets::Get("site-token"); };
    srv->Site = std::make_shared<site::Client>(std::move(cfg));
  }
};

TEST_F(AccountAPI, DeviceSignInThroughTheRoutes) {
  EXPECT_EQ(get("/api/account").body["loggedIn"], false);
  fake.Device("dev-1", "WXYZ-1234", 5, 120);
  // The grant is queued before sign-in starts, so it is ready for the first exchange.
  fake.TokenAnswers({FakeSiteAccount::Granted("tok-route", "mia")});
  auto sub = srv->events().subscribe();
  auto start = call("POST", "/api/account/login");
  ASSERT_EQ(start.status, 200) << start.body.dump();
  EXPECT_EQ(start.body["status"], "pending");
  EXPECT_EQ(start.body["userCode"], "WXYZ-1234");
  EXPECT_EQ(testing::nextEvent(*sub, "account")["status"], "pending");
  // check=true is not "1": no early exchange.
  get("/api/account/login?check=true");
  // Gives a wrongly started exchange time to reach the fake; without the pause the zero count
  // could pass simply because the request had not arrived yet.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fake.Count(FakeSiteAccount::kDeviceToken), 0u);
  get("/api/account/login?check=1");
  // The plain login route is polled for the result, so the test does not depend on what the
  // check=1 call itself answered.
  ASSERT_TRUE(testing::WaitFor([&] { return get("/api/account/login").body["status"] == "ok"; }, 3s));
  EXPECT_EQ(*secrets::Get("site-token"), "tok-route");
  EXPECT_EQ(kv("account_user")["username"], "mia");

  // This token came through the routes and not through signIn(), so the fake has to be told to
  // accept it.
  fake.site().SetToken("tok-route");
  fake.Answer("GET", FakeSiteAccount::kMe, R"({"id":7,"username":"mia","level":3})");
  auto acc = get("/api/account");
  EXPECT_EQ(acc.body["loggedIn"], true);
  EXPECT_EQ(acc.body["user"]["level"], 3);
  EXPECT_EQ(acc.body["siteBase"], fake.URL());
  EXPECT_TRUE(acc.body.contains("skillDetected"));
  // The service's answer is also written to the store, the record that an offline account answer
  // draws on.
  EXPECT_EQ(kv("account_user")["level"], 3);
  // Searches the whole serialized answer, so the token may not appear under any key.
  EXPECT_EQ(acc.body.dump().find("tok-route"), std::string::npos);
  srv->events().unsubscribe(sub);
}

TEST_F(AccountAPI, SignOutRevokesOnlyTheCurrentTokenAndAlwaysCompletes) {
  signIn("tok-out");
  // Filled beforehand so that the empty object checked below proves sign-out cleared it.
  ASSERT_TRUE(db->SetKV("balance_cache", Json::parse(R"({"cash":5})")));
  // Three cases in one list: "old" is not current and must stay valid, "a/b" is current and needs
  // escaping, and the empty id is current but names nothing to revoke.
  fake.Answer("GET", FakeSiteAccount::kTokens,
              R"({"items":[{"id":"old","current":false},{"id":"a/b","current":true},{"id":"","current":true}]})");
  fake.Answer("POST", "/api/auth/tokens/*", "{}");
  auto sub = srv->events().subscribe();
  auto out = call("POST", "/api/account/logout");
  EXPECT_EQ(out.body, Json::parse(R"({"ok":true})"));
  std::vector<std::string> revoked;
  // Listing the tokens is a GET, so keeping the POSTs leaves just the revocations. The slash in
  // a/b must arrive as %2F, or it would split the path into another segment.
  for (const auto& r : fake.http().Requests())
    if (r.method == "POST") revoked.push_back(r.target);
  EXPECT_EQ(revoked, std::vector<std::string>{"/api/auth/tokens/a%2Fb/revoke"});
  EXPECT_FALSE(secrets::Get("site-token"));
  EXPECT_EQ(kv("account_user"), Json::object());
  EXPECT_EQ(kv("balance_cache"), Json::object());
  EXPECT_EQ(testing::nextEvent(*sub, "account"), Json::parse(R"({"loggedIn":false})"));

  // Signed out already: no service call, same answer; a failing service does not matter either.
  fake.http().ClearRequests();
  EXPECT_EQ(call("POST", "/api/account/logout").status, 200);
  EXPECT_EQ(fake.http().Requests().size(), 0u);
  signIn("tok-2");
  // With the list itself failing there is no id to revoke, yet the local token must still go.
  fake.Answer("GET", FakeSiteAccount::kTokens, "down", 500);
  EXPECT_EQ(call("POST", "/api/account/logout").body["ok"], true);
  EXPECT_FALSE(secrets::Get("site-token"));
  srv->events().unsubscribe(sub);
}

TEST_F(AccountAPI, RejectedTokenSignsOutAndAnUnreachableServiceAnswersTheStoredAccount) {
  signIn("tok-old");
  ASSERT_TRUE(db->SetKV("account_user", Json::parse(R"({"username":"kept"})")));
  unreachable();
  auto off = get("/api/account");
  EXPECT_EQ(off.body["loggedIn"], true);
  EXPECT_EQ(off.body["offline"], true);
  EXPECT_EQ(off.body["user"]["username"], "kept");
  // rfind with position 0 tests for a prefix; the connection error after it is not compared.
  EXPECT_EQ(off.body["error"].get<std::string>().rfind("无法连接网站：", 0), 0u);

  srv->Site = fakeClient;
  signIn("tok-old");
  fake.site().SetToken("tok-new");  // the service no longer takes the old one
  fake.Answer("GET", FakeSiteAccount::kMe, "{}");
  auto gone = get("/api/account");
  EXPECT_EQ(gone.body["loggedIn"], false);
  EXPECT_EQ(gone.body["expired"], true);
  EXPECT_EQ(gone.body["error"], account::kMsgTokenRejected);
  EXPECT_FALSE(secrets::Get("site-token"));
  EXPECT_EQ(kv("account_user"), Json::object());
  // Counted after the rejection: with the token deleted, the next account call must answer without
  // asking the service again.
  size_t asked = fake.Count(FakeSiteAccount::kMe);
  EXPECT_EQ(get("/api/account").body["loggedIn"], false);
  EXPECT_EQ(fake.Count(FakeSiteAccount::kMe), asked);
}

TEST_F(AccountAPI, BalanceFallsBackToTheCacheAndReportsScopes) {
  EXPECT_EQ(get("/api/account/balance").body, Json::parse(R"({"loggedIn":false})"));
  signIn("tok-b");
  fake.Answer("GET", FakeSiteAccount::kEconomy, R"({"cash":12,"freeQuota":3})");
  auto ok = get("/api/account/balance");
  EXPECT_EQ(ok.body, Json::parse(R"({"loggedIn":true,"economy":{"cash":12,"freeQuota":3}})"));
  // A successful answer fills the cache that the refused call below falls back to.
  EXPECT_EQ(kv("balance_cache")["cash"], 12);

  fake.Answer("GET", FakeSiteAccount::kEconomy, "token_scope_denied", 403);
  auto denied = get("/api/account/balance");
  EXPECT_EQ(denied.body["offline"], true);
  EXPECT_EQ(denied.body["scopeDenied"], true);
  EXPECT_EQ(denied.body["code"], "token_scope_denied");
  EXPECT_EQ(denied.body["economy"]["cash"], 12);
  // A 403 for a missing scope keeps the token, unlike the 401 in the next test, which signs out.
  EXPECT_TRUE(secrets::Get("site-token"));

  // An empty object counts as no cache, so the answer says unavailable and leaves economy out
  // altogether.
  ASSERT_TRUE(db->SetKV("balance_cache", Json::object()));
  unreachable();
  auto down = get("/api/account/balance");
  EXPECT_EQ(down.body["unavailable"], true);
  EXPECT_EQ(down.body["scopeDenied"], false);
  EXPECT_EQ(down.body["code"], "");
  EXPECT_FALSE(down.body.contains("economy"));
}

TEST_F(AccountAPI, BalanceWithARejectedTokenSignsOut) {
  signIn("tok-r");
  fake.Answer("GET", FakeSiteAccount::kEconomy, "unauthorized", 401);
  auto r = get("/api/account/balance");
  EXPECT_EQ(r.body["expired"], true);
  EXPECT_EQ(r.body["loggedIn"], false);
  EXPECT_FALSE(secrets::Get("site-token"));
  EXPECT_EQ(kv("balance_cache"), Json::object());
}

TEST_F(AccountAPI, CheckInIsOneAtATime) {
  auto anon = call("POST", "/api/account/checkin");
  EXPECT_EQ(anon.status, 401);
  EXPECT_EQ(anon.body["code"], "login_required");

  signIn("tok-c");
  // The 700 ms delay holds the first check-in open while the second one is sent.
  fake.Answer("POST", FakeSiteAccount::kCheckin, R"({"ok":true,"reward":2})", 200, 700ms);
  auto sub = srv->events().subscribe();
  Answer first;
  std::thread t([&] { first = call("POST", "/api/account/checkin"); });
  // Waits until the fake has received the first request; otherwise the second call could get in
  // first and the two results would swap.
  ASSERT_TRUE(testing::WaitFor([&] { return fake.Count(FakeSiteAccount::kCheckin) == 1; }, 2s));
  auto second = call("POST", "/api/account/checkin");
  // first is written by the thread, so it may be read only after the join.
  t.join();
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body["code"], "checkin_in_progress");
  EXPECT_EQ(second.body["error"], "正在签到，请稍候");
  EXPECT_EQ(first.body, Json::parse(R"({"ok":true,"reward":2})"));
  // One request in total shows that the 409 came from the server itself and not from the service.
  EXPECT_EQ(fake.Count(FakeSiteAccount::kCheckin), 1u);
  EXPECT_EQ(testing::nextEvent(*sub, "balance"), Json::parse(R"({"refresh":true})"));

  // A non-object answer is {} and still refreshes the balance; a refusal passes through.
  fake.Answer("POST", FakeSiteAccount::kCheckin, "[1,2]");
  EXPECT_EQ(call("POST", "/api/account/checkin").body, Json::object());
  EXPECT_EQ(testing::nextEvent(*sub, "balance"), Json::parse(R"({"refresh":true})"));
  // Same status as the in-progress refusal, so only the code tells the two apart.
  fake.Answer("POST", FakeSiteAccount::kCheckin, "already_checked_in", 409);
  auto again = call("POST", "/api/account/checkin");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body["code"], "already_checked_in");
  srv->events().unsubscribe(sub);
}

TEST_F(AccountAPI, LevelDegradesOnlyForMissingEndpoints) {
  EXPECT_EQ(get("/api/account/level").body, Json::parse(R"({"loggedIn":false,"available":false})"));
  signIn("tok-l");
  // The service's own available and loggedIn are false here, and the route must overwrite both
  // with true.
  fake.Answer("GET", FakeSiteAccount::kLevel, R"({"level":4,"available":false,"loggedIn":false})");
  auto lv = get("/api/account/level");
  EXPECT_EQ(lv.body["level"], 4);
  EXPECT_EQ(lv.body["available"], true);
  EXPECT_EQ(lv.body["loggedIn"], true);
  EXPECT_EQ(lv.body["siteBase"], fake.URL());
  fake.Answer("GET", FakeSiteAccount::kLevel, "not_found", 404);
  EXPECT_EQ(get("/api/account/level").body, Json::parse(R"({"loggedIn":true,"available":false})"));
  // Only the 404 above turns into available:false; a 500 reaches the caller as an error.
  fake.Answer("GET", FakeSiteAccount::kLevel, "boom", 500);
  EXPECT_EQ(get("/api/account/level").status, 500);
}

TEST_F(AccountAPI, PendingDeepLinkIsAnsweredOnce) {
  auto sub = srv->events().subscribe();
  srv->Account->HandleDeepLink("velmora://studio?style=cs-1&theme=hi");
  srv->Account->HandleDeepLink("velmora://asset/sc-2");
  srv->Account->HandleDeepLink("velmora://asset?code=a%20b");  // ignored
  EXPECT_EQ(testing::nextEvent(*sub, "deeplink")["action"], "studio");
  // The later asset link replaced the studio one, and the ignored link did not disturb it. The
  // code sc-2 comes back in upper case, and this read clears it.
  EXPECT_EQ(get("/api/deeplink/pending").body, Json::parse(R"({"pending":{"action":"asset","code":"SC-2"}})"));
  EXPECT_EQ(get("/api/deeplink/pending").body, Json::parse(R"({"pending":null})"));
  srv->events().unsubscribe(sub);
}

}  // namespace
}  // namespace velmora::server
