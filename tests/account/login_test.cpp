// The device-code sign-in against the fake web service: the poll task's spacing, the not-yet,
// slow-down, refusal and expiry answers, early checks, replaced and cancelled attempts, and what
// a granted token leaves behind.
#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <mutex>
#include <vector>

#include "account/manager.h"
#include "support/fake_site_account.h"
#include "support/wait.h"

namespace velmora::account {
namespace {

using base::Json;
using namespace std::chrono_literals;
using testing::FakeReply;
using testing::FakeSiteAccount;

// The account's surroundings in memory: token, key-value entries, events, opened addresses.
struct World {
  // Guards the token, entries, events and opened addresses, which the manager's callbacks touch
  // from its own tasks while a test reads them.
  std::mutex mu;
  std::string token;
  std::map<std::string, Json> kv;
  std::vector<std::pair<std::string, Json>> events;
  std::vector<std::string> opened;
  int afterSignIn = 0, showMain = 0, dropped = 0;
  // Makes saveToken fail and leave the stored token alone; set it before the sign-in starts.
  bool failSave = false;

  // Takes mu itself, so the caller must not hold it. It returns copies, which stay valid while new
  // events arrive.
  std::vector<Json> accountEvents() {
    std::lock_guard<std::mutex> l(mu);
    std::vector<Json> out;
    for (auto& [t, d] : events)
      if (t == "account") out.push_back(d);
    return out;
  }
};

// Joins a real Manager and site client to the fake service and keeps everything else in w. Tests
// script the device and token answers first, then start the sign-in and watch the snapshot,
// because polling runs in the background.
class Login : public ::testing::Test {
 protected:
  void SetUp() override {
    site::ClientConfig cfg;
    cfg.version = "vtest";
    std::string base = fake.URL();
    cfg.base = [base] { return base; };
    // The client is built before the manager it asks for the token, hence the null check.
    cfg.token = [this]() -> base::Result<std::string> { return mgr ? mgr->Token() : std::string(); };
    client = std::make_shared<site::Client>(std::move(cfg));
    AccountEnv env;
    env.site = [this] { return client; };
    env.loadToken = [this]() -> base::Result<std::string> {
      std::lock_guard<std::mutex> l(w.mu);
      return w.token;
    };
    env.saveToken = [this](const std::string& t) -> base::Status {
      std::lock_guard<std::mutex> l(w.mu);
      if (w.failSave) return base::Fail("keyring locked");
      w.token = t;
      return {};
    };
    env.deleteToken = [this]() -> base::Status {
      std::lock_guard<std::mutex> l(w.mu);
      w.token.clear();
      return {};
    };
    env.kvGet = [this](const std::string& k) {
      std::lock_guard<std::mutex> l(w.mu);
      // Looks before reading, because operator[] would insert an entry for a missing key.
      return w.kv.count(k) ? w.kv[k] : Json(nullptr);
    };
    env.kvSet = [this](const std::string& k, const Json& v) {
      std::lock_guard<std::mutex> l(w.mu);
      w.kv[k] = v;
    };
    env.emit = [this](const std::string& t, const Json& d) {
      std::lock_guard<std::mutex> l(w.mu);
      w.events.emplace_back(t, d);
    };
    env.openURL = [this](const std::string& u) {
      std::lock_guard<std::mutex> l(w.mu);
      w.opened.push_back(u);
    };
    env.showMain = [this] { ++w.showMain; };
    env.invalidateCommunityCache = [this] { ++w.dropped; };
    env.afterSignIn = [this] { ++w.afterSignIn; };
    mgr = std::make_shared<Manager>(std::move(env));
  }
  // Ends an attempt still polling before the members go, since the callbacks hold a pointer to
  // this fixture.
  void TearDown() override {
    if (mgr) mgr->LoginCancel();
  }

  // Records when each token exchange arrives.
  void timeExchanges(std::vector<FakeReply> replies) {
    // Shared so that the replies outlive this call inside the stored handler.
    auto seq = std::make_shared<std::vector<FakeReply>>(std::move(replies));
    fake.http().Handle("POST", FakeSiteAccount::kDeviceToken, [this, seq](const testing::RecordedRequest&) {
      std::lock_guard<std::mutex> l(tmu);
      times.push_back(base::Clock::now());
      // The arrival was just added, so the first exchange reads index 0. Past the end the last
      // reply repeats: with 3 replies the fourth exchange gets min(3, 2) = 2. The list must not be
      // empty, or size() - 1 wraps around.
      size_t i = std::min(times.size() - 1, seq->size() - 1);
      return (*seq)[i];
    });
  }
  size_t exchanges() { return fake.Count(FakeSiteAccount::kDeviceToken); }
  std::string status() { return mgr->Snapshot()["status"]; }
  bool waitStatus(const std::string& s, std::chrono::milliseconds t = 5s) {
    return testing::WaitFor([&] { return status() == s; }, t);
  }

  // Members are destroyed in reverse order, so the fixture lets go of mgr and client before w and
  // the fake service they use.
  FakeSiteAccount fake;
  World w;
  std::shared_ptr<site::Client> client;
  std::shared_ptr<Manager> mgr;
  std::mutex tmu;
  std::vector<base::Clock::time_point> times;
};

TEST_F(Login, GrantedTokenIsStoredAndTheExchangesKeepTheirSpacing) {
  fake.Device("dev-1", "ABCD-EFGH", 1, 0);
  timeExchanges({FakeSiteAccount::Pending(), FakeSiteAccount::Pending(), FakeSiteAccount::Granted("tok-1", "mia")});
  auto t0 = base::Clock::now();
  auto snap = mgr->LoginStart(base::Context::Background());
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ((*snap)["status"], "pending");
  EXPECT_EQ((*snap)["userCode"], "ABCD-EFGH");
  EXPECT_EQ((*snap)["verificationUrl"], fake.URL() + "/device");
  EXPECT_EQ((*snap)["intervalSec"], 1);
  EXPECT_EQ((*snap)["active"], true);
  EXPECT_EQ((*snap)["loggedIn"], false);
  // An expiresIn of 0 means 300 seconds.
  EXPECT_GE((*snap)["expiresIn"].get<int64_t>(), 298);
  EXPECT_TRUE(snap->contains("nextCheckAt"));

  ASSERT_TRUE(waitStatus("ok", 8s)) << mgr->Snapshot().dump();
  ASSERT_EQ(times.size(), 3u);
  // Even the first exchange waits for the stated interval of 1 s; the bound leaves 50 ms of slack.
  EXPECT_GE(times[0] - t0, 950ms);
  // Later exchanges keep more distance than the stated second.
  EXPECT_GE(times[1] - times[0], 1400ms);
  EXPECT_GE(times[2] - times[1], 1400ms);

  Json done = mgr->Snapshot();
  EXPECT_EQ(done["active"], false);
  EXPECT_EQ(done["loggedIn"], true);
  // Counts the two not-yet answers and not the grant.
  EXPECT_EQ(done["pollCount"], 2);
  EXPECT_EQ(done["user"]["username"], "mia");
  EXPECT_FALSE(done.contains("nextCheckAt"));
  EXPECT_EQ(mgr->Token(), "tok-1");
  // Held to the end of the test, through the last wait too. The afterSignIn callback takes no
  // lock, so it can still run meanwhile; accountEvents() must not be called from here on.
  std::lock_guard<std::mutex> l(w.mu);
  EXPECT_EQ(w.token, "tok-1");
  EXPECT_EQ(w.kv["account_user"]["username"], "mia");
  EXPECT_EQ(w.opened, std::vector<std::string>{fake.URL() + "/device"});
  EXPECT_EQ(w.dropped, 1);
  EXPECT_GE(w.showMain, 1);
  // The device request names this platform and the three scopes; the token never goes out in
  // an event.
  auto reqs = fake.http().Requests();
  auto start = Json::parse(reqs[0].body);
  EXPECT_EQ(start["platform"], "linux/amd64");
  EXPECT_EQ(start["scopes"], Json::parse(R"(["publish","library","studio"])"));
  EXPECT_EQ(start["client"], "desktop");
  // rfind from position 0 is a starts-with test; the rest of the name is not checked.
  EXPECT_EQ(start["clientName"].get<std::string>().rfind("Velmora工作台 vtest · ", 0), 0u);
  // Searches the whole JSON of every event, so the token may not hide in a nested field either.
  for (auto& [t, d] : w.events) EXPECT_EQ(d.dump().find("tok-1"), std::string::npos) << t;
  // The sign-in follow-ups run in their own task.
  EXPECT_TRUE(testing::WaitFor([&] { return w.afterSignIn == 1; }, 2s));
}

TEST_F(Login, SlowDownRaisesTheSpacingForTheRestOfTheAttempt) {
  fake.Device("dev-2", "U", 1, 60);
  fake.TokenAnswers({FakeSiteAccount::SlowDown(), FakeSiteAccount::Pending()});
  ASSERT_TRUE(mgr->LoginStart(base::Context::Background()));
  // The slow-down answer itself counts as a poll: the next exchange would come about 6 s later,
  // beyond this wait.
  ASSERT_TRUE(testing::WaitFor([&] { return mgr->Snapshot()["pollCount"] == 1; }, 4s));
  Json s = mgr->Snapshot();
  // The stated 1 s plus the 5 s that a slow-down adds.
  EXPECT_EQ(s["intervalSec"], 6);
  EXPECT_EQ(s["status"], "pending");
  EXPECT_EQ(s["checking"], false);
}

TEST_F(Login, RefusalsAndFailuresEndTheAttemptWithTheirText) {
  const std::pair<FakeReply, std::string> cases[] = {
      {FakeSiteAccount::Denied(), "已在网页上拒绝授权"},
      {FakeSiteAccount::Expired(), "授权码已过期，请重新登录"},
      {FakeSiteAccount::Error(500, "boom", "服务器出错"), "服务器出错"},
  };
  for (const auto& [reply, text] : cases) {
    SCOPED_TRACE(text);
    fake.Device("dev-x", "U", 1, 60);
    fake.TokenAnswers({reply});
    // The rounds share one fake service, so each compares with the count before it and must add
    // exactly one exchange.
    size_t before = exchanges();
    ASSERT_TRUE(mgr->LoginStart(base::Context::Background()));
    mgr->NudgeLoginPoll();  // before the first answer a check exchanges at once
    // LoginStart has set the status back to pending, so this cannot be the error of the round
    // before.
    ASSERT_TRUE(waitStatus("error", 3s));
    Json s = mgr->Snapshot();
    EXPECT_EQ(s["error"], text);
    EXPECT_EQ(s["active"], false);
    EXPECT_EQ(s["loggedIn"], false);
    // No retry after the attempt ended.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(exchanges(), before + 1);
  }
}

TEST_F(Login, EarlyCheckExchangesAtOnceButNeverBeforeTheSpacing) {
  // With an interval of 5 s, an exchange within the 1.5 s allowed below can only come from the
  // early check.
  fake.Device("dev-3", "U", 5, 60);
  fake.TokenAnswers({FakeSiteAccount::Pending()});
  ASSERT_TRUE(mgr->LoginStart(base::Context::Background()));
  mgr->LoginStatus(true);
  ASSERT_TRUE(testing::WaitFor([&] { return mgr->Snapshot()["pollCount"] == 1; }, 1500ms));
  EXPECT_EQ(exchanges(), 1u);
  size_t eventsBefore = w.accountEvents().size();
  mgr->LoginStatus(true);
  // The event shows that the second check was handled. Without this wait, an unchanged count might
  // only mean that the poll task had not woken yet.
  ASSERT_TRUE(testing::WaitFor([&] { return w.accountEvents().size() > eventsBefore; }, 1s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(exchanges(), 1u);
  EXPECT_EQ(mgr->Snapshot()["status"], "pending");
  EXPECT_TRUE(mgr->Snapshot().contains("nextCheckAt"));
  // Any other value of check does not nudge (the route passes check == "1" only).
  mgr->LoginStatus(false);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(exchanges(), 1u);
}

TEST_F(Login, ASecondStartReplacesTheFirstAndCancelStopsAnExchangeInFlight) {
  fake.Device("dev-a", "A", 1, 60);
  FakeReply slow = FakeSiteAccount::Granted("tok-late", "late");
  // Keeps the grant in flight long enough for the second start to overtake it.
  slow.delay = 1500ms;
  fake.TokenAnswers({slow});
  ASSERT_TRUE(mgr->LoginStart(base::Context::Background()));
  mgr->NudgeLoginPoll();
  // Makes sure the exchange is really under way; otherwise the replacement would be tested against
  // an idle attempt.
  ASSERT_TRUE(testing::WaitFor([&] { return mgr->Snapshot()["checking"] == true; }, 1s));
  // The new attempt cancels the old one, whose late grant changes nothing.
  fake.Device("dev-b", "B", 5, 60);
  fake.TokenAnswers({FakeSiteAccount::Pending()});
  ASSERT_TRUE(mgr->LoginStart(base::Context::Background()));
  EXPECT_EQ(mgr->Snapshot()["userCode"], "B");
  // Outlasts the 1.5 s delay, so the late grant had its chance to arrive. The new attempt's own
  // first exchange is due only after 5 s.
  std::this_thread::sleep_for(1800ms);
  EXPECT_EQ(mgr->Snapshot()["status"], "pending");
  EXPECT_EQ(mgr->Token(), "");

  Json c = mgr->LoginCancel();
  EXPECT_EQ(c["status"], "idle");
  EXPECT_EQ(c["active"], false);
  EXPECT_EQ(c["userCode"], "");
  EXPECT_FALSE(c.contains("expiresAt"));
  mgr->NudgeLoginPoll();  // a nudge while idle does nothing
  size_t n = exchanges();
  // A nudge that took effect would exchange at once, well within this wait.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(exchanges(), n);
  EXPECT_EQ(status(), "idle");
}

TEST_F(Login, ACodeThatExpiresWhilePendingEndsInTheTimeout) {
  // The code lives 1 s but the first exchange is due after 5 s. The attempt therefore ends by the
  // manager's own clock with no exchange made, and the error is its timeout text.
  fake.Device("dev-e", "U", 5, 1);
  fake.TokenAnswers({FakeSiteAccount::Pending()});
  ASSERT_TRUE(mgr->LoginStart(base::Context::Background()));
  ASSERT_TRUE(waitStatus("error", 3s));
  EXPECT_EQ(mgr->Snapshot()["error"], kMsgLoginTimeout);
  EXPECT_EQ(exchanges(), 0u);
}

TEST_F(Login, AKeyringThatRefusesTheTokenEndsInError) {
  w.failSave = true;
  fake.Device("dev-k", "U", 1, 60);
  fake.TokenAnswers({FakeSiteAccount::Granted("tok-k", "k")});
  ASSERT_TRUE(mgr->LoginStart(base::Context::Background()));
  mgr->NudgeLoginPoll();
  ASSERT_TRUE(waitStatus("error", 3s));
  // The store's own error text is appended to the manager's message.
  EXPECT_EQ(mgr->Snapshot()["error"], "保存令牌到系统凭据库失败：keyring locked");
  // A token that could not be stored is not kept in memory either, and the follow-ups below do not
  // run.
  EXPECT_EQ(mgr->Token(), "");
  EXPECT_EQ(w.afterSignIn, 0);
}

TEST_F(Login, StartFailureLeavesTheRunningAttempt) {
  fake.Device("dev-r", "R", 5, 60);
  fake.TokenAnswers({FakeSiteAccount::Pending()});
  ASSERT_TRUE(mgr->LoginStart(base::Context::Background()));
  // Only the device request fails now. The second start must get its new code before it may
  // replace the running attempt, so code R stays and polling goes on.
  fake.http().Reply("POST", FakeSiteAccount::kDevice, FakeSiteAccount::Error(503, "down", "维护中"));
  auto again = mgr->LoginStart(base::Context::Background());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "维护中");
  EXPECT_EQ(mgr->Snapshot()["userCode"], "R");
  EXPECT_EQ(status(), "pending");
}

TEST_F(Login, InvalidScopeAsksAgainWithTheBasicScopes) {
  int calls = 0;
  fake.http().Handle("POST", FakeSiteAccount::kDevice, [&](const testing::RecordedRequest& r) {
    // The first request is refused for its scopes; the second must leave out studio and keep the
    // other two.
    if (++calls == 1) return FakeSiteAccount::Error(400, "invalid_scope");
    EXPECT_EQ(Json::parse(r.body)["scopes"], Json::parse(R"(["publish","library"])"));
    return FakeReply::Json(R"({"deviceCode":"d","userCode":"u","verificationUrl":"https://x.test/v","interval":5,"expiresIn":60})");
  });
  auto s = mgr->LoginStart(base::Context::Background());
  ASSERT_TRUE(s) << s.error().message();
  // Exactly one repeat, and its answer supplies the snapshot's address unchanged.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ((*s)["verificationUrl"], "https://x.test/v");
}

}  // namespace
}  // namespace velmora::account
