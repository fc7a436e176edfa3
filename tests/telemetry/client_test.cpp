/*
 * Drives the telemetry client against a fake collector and checks what arrives there: which events
 * and properties pass, how they are batched, what a failed send costs, and how repeated errors and
 * crash logs are reported. The client gets consent, service address, install id, token and time
 * from callbacks that read one shared World, so a test can change them while the client lives.
 * Tests without the loop send by calling Flush themselves; the LoopTest cases leave sending to
 * Start on a second task, which must have returned before the client and the World are destroyed.
 */
#include "telemetry/client.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "appdir/appdir.h"
#include "appdir/internal.h"
#include "base/strings.h"
#include "base/task.h"
#include "platform/process.h"
#include "support/fake_collector.h"
#include "support/tempdir.h"
#include "telemetry/scrub.h"

namespace velmora::telemetry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Json;
using velmora::testing::FakeCollector;
using velmora::testing::FakeHttpServer;
using velmora::testing::FakeReply;
using velmora::testing::ScopedEnv;
using velmora::testing::TempDir;

// What the settings and the secret store would answer, changeable while the client runs.
struct World {
  // The atomics are read and written without mu; the strings and the clock below it are touched
  // from the client's callbacks under the lock.
  std::atomic<bool> enabled{true};
  std::atomic<int> enabledCalls{0};
  std::atomic<int> anonCalls{0};
  std::mutex mu;
  std::string base;
  std::string token = "tok-123";
  std::string anon = "dc_0123456789abcdef0123456789abcdef";
  // A fixed start of 480000 hours after the epoch. The clock moves only through Advance, so the
  // time windows for repeated errors can be tested without waiting.
  base::SysTime now{std::chrono::hours(24 * 20000)};

  // Takes a pointer to the member to change, as in Set(&World::token, ""), so one locked setter
  // serves base, token and anon.
  void Set(std::string World::*field, std::string v) {
    std::lock_guard<std::mutex> l(mu);
    this->*field = std::move(v);
  }
  void Advance(base::Duration d) {
    std::lock_guard<std::mutex> l(mu);
    now += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
};

class ClientTest : public ::testing::Test {
 protected:
  // home_ is built from t_, so t_ has to be declared before it. The reset comes once VELMORA_HOME
  // points into the test folder, and the one in the destructor runs while it still does, since
  // members are destroyed after the destructor's body.
  ClientTest() : home_("VELMORA_HOME", (t_.path() / "root").string()) {
    appdir::ResetForTest();
    world_.base = collector_.URL();
  }
  ~ClientTest() override { appdir::ResetForTest(); }

  // The callbacks hold a plain pointer to world_, so a client must be gone before the fixture is.
  // They may run on the loop's task while the test changes the World, hence the lock in each one
  // that reads a string or the clock.
  Env MakeEnv(base::Duration timeout = 10s) {
    Env env;
    World* w = &world_;
    env.enabled = [w] {
      ++w->enabledCalls;
      return w->enabled.load();
    };
    env.siteBase = [w] {
      std::lock_guard<std::mutex> l(w->mu);
      return w->base;
    };
    env.anonId = [w] {
      // Counted so that a test can prove the install id was not even asked for.
      ++w->anonCalls;
      std::lock_guard<std::mutex> l(w->mu);
      return w->anon;
    };
    env.token = [w] {
      std::lock_guard<std::mutex> l(w->mu);
      return w->token;
    };
    env.now = [w] {
      std::lock_guard<std::mutex> l(w->mu);
      return w->now;
    };
    env.http = netutil::NewClient(timeout);
    return env;
  }
  // The leading v of the version is not sent: the tests expect 1.2.3 in appVersion and in the user
  // agent.
  std::unique_ptr<Client> NewClient(LoopTimings timings = {}, base::Duration timeout = 10s) {
    return std::make_unique<Client>("v1.2.3", MakeEnv(timeout), timings);
  }
  // Flushes and returns the events the collector received, in order.
  std::vector<Json> FlushedEvents(Client& c) {
    c.Flush(base::Context::Background());
    return collector_.Events();
  }

  TempDir t_;
  ScopedEnv home_;
  FakeCollector collector_;
  World world_;
};

TEST_F(ClientTest, WithoutConsentNothingIsQueuedOrSent) {
  world_.enabled = false;
  auto c = NewClient();
  c->Track("client_tab_view", Json{{"tab", "works"}});
  EXPECT_FALSE(c->ReportError(ErrorReport{"http_5xx", "", "", "", "", "", 500, "boom", ""}));
  c->Flush(base::Context::Background());
  EXPECT_EQ(c->QueuedForTest(), 0u);
  EXPECT_TRUE(collector_.http().Requests().empty());
  // Without consent the install id must not be requested either, as asking for it could create
  // one.
  EXPECT_EQ(world_.anonCalls, 0);

  // The snapshot stays usable while disabled: it has no sessionId, an empty batch list, and still
  // the lists of allowed events and blocked keywords.
  Json snap = ToJson(c->Snapshot());
  EXPECT_EQ(snap["enabled"], false);
  EXPECT_FALSE(snap.contains("sessionId"));
  EXPECT_EQ(snap["recentBatches"], Json::array());
  EXPECT_EQ(snap["allowedEvents"].size(), 9u);
  EXPECT_EQ(snap["blockedKeywords"].front(), "password");
}

TEST_F(ClientTest, ConsentIsAskedOnEveryCall) {
  auto c = NewClient();
  c->Track("client_tab_view", Json{{"tab", "a"}});
  world_.enabled = false;
  c->Track("client_tab_view", Json{{"tab", "b"}});
  c->Flush(base::Context::Background());  // withdrawn consent throws the queue away
  EXPECT_EQ(c->QueuedForTest(), 0u);
  world_.enabled = true;
  // With consent back, a second flush shows that event "a" was really discarded and not just held
  // back.
  c->Flush(base::Context::Background());
  EXPECT_TRUE(collector_.http().Requests().empty());
}

TEST_F(ClientTest, PropertiesAreFilteredToSafeScalars) {
  auto c = NewClient();
  // One property for each rule: names and string values are trimmed, nested objects, arrays and
  // null are dropped, and so is a key of 41 characters. The os given here replaces the value the
  // client would fill in.
  c->Track(" client_tab_view ", Json{{"tab", "  works  "},
                                     {"authorName", "zhang"},
                                     {"filePath", "/home/zhang/a"},
                                     {"Direction", "up"},
                                     {"extra", Json{{"a", 1}}},
                                     {"list", Json::array({1})},
                                     {"nothing", nullptr},
                                     {std::string(41, 'k'), "long key"},
                                     {" n ", 3},
                                     {"ratio", 0.5},
                                     {"flag", false},
                                     {"empty", ""},
                                     {"long", std::string(300, 'x')},
                                     {"os", "plan9"}});
  c->Track("client_unknown", Json{{"a", 1}});
  // Properties that are not an object do not cost the event; it goes out with the client's own
  // three values. The unknown event name above is dropped whole, which leaves two events.
  c->Track("client_tab_view", Json("not an object"));
  auto events = FlushedEvents(*c);
  ASSERT_EQ(events.size(), 2u);
  // The full set that may remain, so a key that slips through fails the comparison. arch is copied
  // from the event because it depends on the machine, and the 300 characters of "long" are cut to
  // 80.
  const Json want = {{"appVersion", "1.2.3"}, {"arch", events[0]["props"]["arch"]},
                     {"empty", ""},           {"flag", false},
                     {"long", std::string(80, 'x')},
                     {"n", 3},                {"os", "plan9"},
                     {"ratio", 0.5},          {"tab", "works"}};
  EXPECT_EQ(events[0]["props"], want);
  EXPECT_EQ(events[0]["event"], "client_tab_view");
  EXPECT_EQ(events[0]["channel"], "desktop_client");
  EXPECT_EQ(events[0]["deviceType"], "desktop");
  EXPECT_EQ(events[1]["props"]["os"], "linux");
  EXPECT_EQ(events[1]["props"].size(), 3u);
}

TEST_F(ClientTest, ErrorEventStringsAreScrubbedAndCutByKey) {
  auto c = NewClient();
  // Each string is longer than its limit even after scrubbing, so the lengths below are exactly
  // the limits.
  c->Track("client_error", Json{{"message", "mail zhang@example.com " + std::string(300, 'm')},
                                {"route", "GET /x?token=abc " + std::string(200, 'r')},
                                {"stack", "/home/zhang/app.js:1\n" + std::string(700, 's')},
                                {"category", "js_error " + std::string(100, 'c')}});
  auto events = FlushedEvents(*c);
  ASSERT_EQ(events.size(), 1u);
  const Json& p = events[0]["props"];
  std::string msg = p["message"];
  EXPECT_EQ(msg.rfind("mail <EMAIL> mmm", 0), 0u);
  // Shows that scrubbing comes before cutting. The mail address has 17 characters and its
  // replacement 7, so cutting to 220 first and scrubbing afterwards would leave 210.
  EXPECT_EQ(base::RuneCount(msg), 220u);
  std::string route = p["route"];
  EXPECT_EQ(route.rfind("GET /x?<REDACTED> rrr", 0), 0u);
  EXPECT_EQ(base::RuneCount(route), 120u);
  std::string stack = p["stack"];
  EXPECT_EQ(stack.rfind("/home/<USER>/app.js:1\nsss", 0), 0u);
  EXPECT_EQ(base::RuneCount(stack), 600u);
  EXPECT_EQ(base::RuneCount(p["category"].get<std::string>()), 80u);
}

TEST_F(ClientTest, BatchesOfTwentyGoToTheServiceWithTheSignInToken) {
  // The extra slashes must not reach the request: each target is compared with the collector's
  // exact path below.
  world_.Set(&World::base, collector_.URL() + "//");
  auto c = NewClient();
  for (int i = 0; i < 45; ++i) c->Track("client_feature_used", Json{{"n", i}});
  c->Flush(base::Context::Background());

  auto batches = collector_.Batches();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].Events().size(), 20u);
  EXPECT_EQ(batches[1].Events().size(), 20u);
  EXPECT_EQ(batches[2].Events().size(), 5u);
  // The third batch starts at n = 40, so its fifth event is n = 44 and the order of tracking is
  // kept.
  EXPECT_EQ(batches[2].Events()[4]["props"]["n"], 44);
  for (const auto& b : batches) {
    EXPECT_TRUE(b.validJson);
    EXPECT_EQ(b.authorization, "Bearer tok-123");
    EXPECT_EQ(b.userAgent, "velmora-client/1.2.3");
    EXPECT_EQ(b.contentType, "application/json");
    EXPECT_EQ(b.AnonymousID(), world_.anon);
    EXPECT_EQ(b.SessionID(), c->SessionID());
    EXPECT_EQ(b.body["linkAnon"], true);
  }
  for (const auto& r : collector_.http().Requests()) EXPECT_EQ(r.target, FakeCollector::kPath);
  // The prefix "ds_" has 3 characters and is followed by 16 more.
  EXPECT_EQ(c->SessionID().size(), 3u + 16u);
  EXPECT_EQ(c->SessionID().rfind("ds_", 0), 0u);

  auto snap = c->Snapshot();
  ASSERT_EQ(snap.recentBatches.size(), 3u);
  EXPECT_EQ(snap.recentBatches[2].eventCount, 5);
  // The snapshot has to show the events just as they went over the wire.
  EXPECT_EQ(ToJson(snap.recentBatches[0].events[0]), batches[0].Events()[0]);
  EXPECT_EQ(snap.sessionId, c->SessionID());
}

TEST_F(ClientTest, SignedOutBatchesCarryNoTokenAndNoLink) {
  // A token of blanks counts as signed out: no authorization header and no linkAnon, while the
  // anonymous id is still sent.
  world_.Set(&World::token, "  ");
  auto c = NewClient();
  c->Track("client_tab_view", Json{{"tab", "x"}});
  c->Flush(base::Context::Background());
  auto batches = collector_.Batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].authorization, "");
  EXPECT_FALSE(batches[0].HasLinkAnon());
  EXPECT_EQ(batches[0].AnonymousID(), world_.anon);
}

TEST_F(ClientTest, QueueKeepsTheNewestSixtyFourAndTheLastFiveBatches) {
  auto c = NewClient();
  for (int i = 1; i <= 65; ++i) c->Track("client_feature_used", Json{{"n", i}});
  // No loop runs here, so nothing empties the queue before the flush. The 65th event pushes out
  // the oldest, n = 1, and n = 2 becomes the first.
  EXPECT_EQ(c->QueuedForTest(), 64u);
  auto events = FlushedEvents(*c);
  ASSERT_EQ(events.size(), 64u);
  EXPECT_EQ(events.front()["props"]["n"], 2);
  // The 64 events left as batches of 20, 20, 20 and 4. Three more of one event each make seven, so
  // the two oldest drop out of the five that are kept.
  for (int i = 0; i < 3; ++i) {
    c->Track("client_feature_used", Json{{"round", i}});
    c->Flush(base::Context::Background());
  }
  auto snap = c->Snapshot();
  ASSERT_EQ(snap.recentBatches.size(), 5u);
  EXPECT_EQ(snap.recentBatches.back().events[0].props["round"], 2);
  EXPECT_EQ(snap.recentBatches.front().eventCount, 20);  // the third of the four batches of 64
}

TEST_F(ClientTest, WithoutAServiceAddressEventsWait) {
  // A blank address counts as none: the flush leaves the event queued, and the same event goes out
  // once an address is set.
  world_.Set(&World::base, " ");
  auto c = NewClient();
  c->Track("client_tab_view", Json{{"tab", "x"}});
  c->Flush(base::Context::Background());
  EXPECT_EQ(c->QueuedForTest(), 1u);
  EXPECT_EQ(world_.anonCalls, 0);  // the install id is not created for nothing
  world_.Set(&World::base, collector_.URL());
  EXPECT_EQ(FlushedEvents(*c).size(), 1u);
}

TEST_F(ClientTest, AFailedSendLosesItsBatchAndKeepsTheRest) {
  // The second answer takes 1500 ms against a client timeout of 300 ms, so the first batch
  // succeeds and the second fails after the collector has already received it.
  FakeReply hang = FakeReply::Json("{}");
  hang.delay = 1500ms;
  collector_.ScriptReplies({FakeReply::Json("{}"), hang, FakeReply::Json("{}")});
  auto c = NewClient({}, 300ms);
  for (int i = 0; i < 45; ++i) c->Track("client_feature_used", Json{{"n", i}});
  c->Flush(base::Context::Background());
  EXPECT_EQ(collector_.Batches().size(), 2u);
  // The flush stops at the failure: n = 0 to 19 were sent, 20 to 39 are lost and not retried, and
  // 40 to 44 wait for the next flush. The lost batch does not appear in recentBatches.
  EXPECT_EQ(c->QueuedForTest(), 5u);
  EXPECT_EQ(c->Snapshot().recentBatches.size(), 1u);

  c->Flush(base::Context::Background());
  auto batches = collector_.Batches();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[2].Events()[0]["props"]["n"], 40);
  EXPECT_EQ(c->Snapshot().recentBatches.size(), 2u);
}

TEST_F(ClientTest, ADownHostFailsTheFlushWithoutLosingMore) {
  // Starting a server and stopping it again gives a well-formed address at which nothing listens
  // any more.
  FakeHttpServer gone;
  std::string url = gone.URL();
  gone.Stop();
  world_.Set(&World::base, url);
  auto c = NewClient();
  for (int i = 0; i < 25; ++i) c->Track("client_feature_used", Json{{"n", i}});
  c->Flush(base::Context::Background());
  // Only the batch being sent is lost: of 25 events the first 20 go and 5 stay queued.
  EXPECT_EQ(c->QueuedForTest(), 5u);
  EXPECT_TRUE(c->Snapshot().recentBatches.empty());
}

TEST_F(ClientTest, AnyAnswerCountsAsSentAndRedirectsAreNotFollowed) {
  FakeHttpServer elsewhere;
  elsewhere.Reply("*", "*", FakeReply::Json("{}"));
  // A 307 keeps the method and the body, so a client that followed it would post the batch to the
  // second server; its empty request list rules that out.
  collector_.ScriptReplies({FakeReply::Json(R"({"error":"x"})", 500), FakeReply::Redirect(elsewhere.URL() + "/steal", 307)});
  auto c = NewClient();
  c->Track("client_tab_view", Json{{"tab", "a"}});
  c->Flush(base::Context::Background());
  c->Track("client_tab_view", Json{{"tab", "b"}});
  c->Flush(base::Context::Background());
  EXPECT_EQ(c->Snapshot().recentBatches.size(), 2u);
  EXPECT_EQ(c->QueuedForTest(), 0u);
  EXPECT_TRUE(elsewhere.Requests().empty());
}

TEST_F(ClientTest, ErrorReportsAreSuppressedCountedAndCapped) {
  auto c = NewClient();
  ErrorReport r;
  r.Category = "http_5xx";
  r.Route = "GET /api/works/:id";
  r.Status = 502;
  r.Message = "upstream zhang@example.com failed";
  r.Domain = "https://CDN.example.com:443/x";
  // The first report goes out and the four repeats are only counted. Once the clock has moved 11
  // minutes the next one passes and carries count 5: the four held back and itself.
  EXPECT_TRUE(c->ReportError(r));
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(c->ReportError(r));
  world_.Advance(11min);
  EXPECT_TRUE(c->ReportError(r));

  auto events = FlushedEvents(*c);
  ASSERT_EQ(events.size(), 2u);
  const Json& p = events[0]["props"];
  EXPECT_EQ(events[0]["event"], "client_error");
  EXPECT_EQ(p["category"], "http_5xx");
  EXPECT_EQ(p["severity"], "error");
  EXPECT_EQ(p["source"], "backend");
  EXPECT_EQ(p["count"], 1);
  EXPECT_EQ(p["status"], 502);
  // Reduced to the bare host in lower case, without scheme, port and path.
  EXPECT_EQ(p["domain"], "cdn.example.com");
  EXPECT_EQ(p["route"], "GET /api/works/:id");
  EXPECT_EQ(p["message"], "upstream <EMAIL> failed");
  // The source was left empty in r and is filled in as "backend" before the fingerprint is taken,
  // so the expected value needs it too.
  EXPECT_EQ(p["fingerprint"], ErrorFingerprint([&] {
              ErrorReport n = r;
              n.Source = "backend";
              return n;
            }()));
  // Fields left empty in the report are omitted, not sent as empty strings.
  EXPECT_FALSE(p.contains("location"));
  EXPECT_FALSE(p.contains("stack"));
  EXPECT_EQ(events[1]["props"]["count"], 5);

  // Defaults and the caps: a 16th different error within the hour is dropped, a critical one is not.
  world_.Advance(61min);
  // The 61 minutes put the two earlier reports outside the hour, so all 15 places are free. The
  // messages end in a to o, which makes each a different error and keeps repeat suppression out of
  // it.
  for (int i = 0; i < 15; ++i) {
    ErrorReport d;
    d.Message = "distinct " + std::string(1, char('a' + i));
    EXPECT_TRUE(c->ReportError(d)) << i;
  }
  ErrorReport over;
  over.Message = "one too many";
  EXPECT_FALSE(c->ReportError(over));
  // The severity is trimmed and lower-cased before it is compared, so this counts as critical and
  // passes the cap that has just refused the same message.
  over.Severity = "Critical ";
  EXPECT_TRUE(c->ReportError(over));
  events = FlushedEvents(*c);
  // The collector keeps what it received earlier, so index 2 is the first report after the two
  // http_5xx events. It set neither category nor source and shows the defaults.
  EXPECT_EQ(events[2]["props"]["category"], "runtime_error");
  EXPECT_EQ(events[2]["props"]["source"], "backend");
  EXPECT_EQ(events.back()["props"]["severity"], "critical");
}

TEST_F(ClientTest, ReportsWhileDisabledLeaveNoTrace) {
  world_.enabled = false;
  auto c = NewClient();
  ErrorReport r;
  r.Message = "x";
  EXPECT_FALSE(c->ReportError(r));
  world_.enabled = true;
  EXPECT_TRUE(c->ReportError(r));  // not counted as a repeat of the ignored one
}

class CrashLogTest : public ClientTest {
 protected:
  // The same path that the tests fill through t_.Write("crash-last.log", ...).
  fs::path Log() const { return t_.path() / "crash-last.log"; }
};

TEST_F(CrashLogTest, ThePreviousCrashIsReportedOnceAndItsLogDeleted) {
  auto c = NewClient();
  EXPECT_FALSE(c->ReportPreviousCrash(" "));
  EXPECT_FALSE(c->ReportPreviousCrash(Log().string()));  // none there

  // A log of nothing but white space is no crash to report, yet it is removed all the same.
  t_.Write("crash-last.log", " \n\t");
  EXPECT_FALSE(c->ReportPreviousCrash(Log().string()));
  EXPECT_FALSE(fs::exists(Log()));

  // A carriage return, a blank line and 20 frames, more than may be sent, to test how the log is
  // split and shortened.
  std::string text = "fatal error: signal 11 (SEGV) at 0x0\r\n\nstack:\n";
  for (int i = 0; i < 20; ++i) text += "/home/zhang/bin/frame" + std::to_string(i) + "(+0x1) [0x2]\n";
  t_.Write("crash-last.log", text);
  EXPECT_TRUE(c->ReportPreviousCrash(Log().string()));
  EXPECT_FALSE(fs::exists(Log()));
  EXPECT_FALSE(c->ReportPreviousCrash(Log().string()));

  // Crashes bypass the repeat suppression.
  t_.Write("crash-last.log", text);
  EXPECT_TRUE(c->ReportPreviousCrash(Log().string()));

  auto events = FlushedEvents(*c);
  ASSERT_EQ(events.size(), 2u);
  const Json& p = events[0]["props"];
  EXPECT_EQ(events[0]["event"], "client_crash");
  EXPECT_EQ(p["category"], std::string(kCrashCategory));
  EXPECT_EQ(p["severity"], "critical");
  EXPECT_EQ(p["source"], "crash");
  EXPECT_EQ(p["count"], 1);
  EXPECT_EQ(p["message"], "fatal error: signal 11 (SEGV) at 0x0");
  EXPECT_EQ(p["fingerprint"].get<std::string>().size(), 12u);
  // The same log gives the same fingerprint, and still both reports were sent, each with a count
  // of 1.
  EXPECT_EQ(p["fingerprint"], events[1]["props"]["fingerprint"]);
  std::string stack = p["stack"];
  // Seven line breaks join eight lines: the message, "stack:" and the first six frames. The blank
  // line is not among them.
  EXPECT_EQ(std::count(stack.begin(), stack.end(), '\n'), 7);
  EXPECT_EQ(stack.find("zhang"), std::string::npos);
}

TEST_F(CrashLogTest, OnlySixteenKilobytesAreReadAndNothingIsSentWithoutConsent) {
  // Blank lines are skipped in the stack, so the line after them shows whether it was read.
  t_.Write("crash-last.log", "boom\n" + std::string(16 * 1024, '\n') + "beyond the limit\n" + std::string(80 * 1024, 'x'));
  auto c = NewClient();
  EXPECT_TRUE(c->ReportPreviousCrash(Log().string()));
  auto events = FlushedEvents(*c);
  ASSERT_EQ(events.size(), 1u);
  // The text after the blank lines starts at byte 5 + 16384 = 16389, just past the 16384 that are
  // read, so "boom" is all that is left.
  EXPECT_EQ(events[0]["props"]["stack"], "boom");

  world_.enabled = false;
  t_.Write("crash-last.log", "boom\n");
  EXPECT_FALSE(c->ReportPreviousCrash(Log().string()));
  EXPECT_FALSE(fs::exists(Log()));  // read once, so never reported later
}

TEST_F(CrashLogTest, AChildKilledBySegvLeavesALogThatIsReportedWithoutItsFolders) {
  platform::ProcessOptions opts;
  opts.program = VELMORA_CRASH_CHILD;
  // The child gets the log's path as its argument. It has to write the log and then still die of
  // the signal, which is why term_signal is checked and not an exit code.
  opts.args = {Log().string()};
  opts.timeout = 30s;
  auto res = platform::Run(base::Context::Background(), opts);
  ASSERT_TRUE(res) << res.error().message();
  ASSERT_EQ(res->term_signal, SIGSEGV) << res->ErrorText() << res->stderr_data;
  std::string log = testing::ReadAll(Log());
  // The real log must begin with the line that later becomes the event's message.
  EXPECT_EQ(log.rfind("fatal error: signal 11 (SEGV)\n", 0), 0u) << log;
  EXPECT_NE(log.find("telemetry_crash_child"), std::string::npos);

  auto c = NewClient();
  ASSERT_TRUE(c->ReportPreviousCrash(Log().string()));
  auto events = FlushedEvents(*c);
  ASSERT_EQ(events.size(), 1u);
  const Json& p = events[0]["props"];
  EXPECT_EQ(p["message"], "fatal error: signal 11 (SEGV)");
  std::string stack = p["stack"];
  EXPECT_EQ(stack.rfind("fatal error: signal 11 (SEGV)\nstack:\n", 0), 0u) << stack;
  // Frames of the program start at its path inside the tree, never at the folders above it.
  EXPECT_EQ(stack.find(OwnStackKeys().source_root), std::string::npos) << stack;
  EXPECT_NE(stack.find("telemetry_crash_child("), std::string::npos) << stack;
}

class LoopTest : public ClientTest {
 protected:
  // The client outlives its loop: the fixture stops the loop before anything is destroyed.
  Client& Make(LoopTimings t) {
    client_ = NewClient(t);
    return *client_;
  }
  // Runs Start on a task; Stop cancels it and waits until it has returned.
  void Run(Client& c) {
    // Add comes before the task starts, so that a Stop right after Run cannot find the count at
    // zero and return early. The task copies the context, which is local here, but refers to the
    // client, which therefore has to live until Stop returns.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    done_.Add();
    base::Go([this, &c, ctx = ctx] {
      c.Start(ctx);
      done_.Done();
    });
  }
  // May be called twice, by the test and again by the destructor: the second time cancel_ is empty
  // and Wait has nothing to wait for.
  void Stop() {
    if (cancel_) cancel_();
    done_.Wait();
    cancel_ = nullptr;
  }
  // Runs before client_ and the base fixture's World and collector are destroyed, all of which the
  // loop may still be using.
  ~LoopTest() override { Stop(); }

  base::CancelFunc cancel_;
  base::WaitGroup done_;
  std::unique_ptr<Client> client_;
};

TEST_F(LoopTest, LaunchEventThenHeartbeats) {
  world_.Set(&World::token, "");
  LoopTimings t;
  // With a flush due each 50 ms and a heartbeat each 150 ms, the launch event can leave before the
  // first heartbeat is queued, so each is expected in a batch of its own.
  t.launchDelay = 20ms;
  t.heartbeatEvery = 150ms;
  t.flushEvery = 50ms;
  Client* c = &Make(t);
  Run(*c);
  ASSERT_TRUE(collector_.WaitForBatches(1));
  EXPECT_EQ(collector_.Batches()[0].EventNames(), std::vector<std::string>{"client_launch"});
  EXPECT_EQ(collector_.Batches()[0].Events()[0]["props"]["loggedIn"], false);
  ASSERT_TRUE(collector_.WaitForBatches(2));
  auto second = collector_.Batches()[1];
  EXPECT_EQ(second.EventNames(), std::vector<std::string>{"client_heartbeat"});
}

TEST_F(LoopTest, EightQueuedEventsWakeTheLoop) {
  LoopTimings t;
  // Both timers are an hour away, so the length of the queue is the one thing that can cause a
  // send: seven events stay for 300 ms, and the eighth brings all of them out in one batch.
  t.launchDelay = 1h;
  t.flushEvery = 1h;
  Client* c = &Make(t);
  Run(*c);
  for (int i = 0; i < 7; ++i) c->Track("client_feature_used", Json{{"n", i}});
  EXPECT_FALSE(collector_.WaitForBatches(1, 300ms));
  c->Track("client_feature_used", Json{{"n", 7}});
  ASSERT_TRUE(collector_.WaitForBatches(1));
  EXPECT_EQ(collector_.Batches()[0].Events().size(), 8u);
}

TEST_F(LoopTest, TheEndOfTheContextSendsWhatIsLeft) {
  LoopTimings t;
  t.launchDelay = 1h;
  t.flushEvery = 1h;
  Client* c = &Make(t);
  Run(*c);
  c->Track("client_update_applied", Json{{"targetVersion", "1.3.0"}});
  // With the timers an hour off, only the loop's last flush can send the event. Stop returns after
  // Start has, so the collector can be read without waiting.
  Stop();
  auto events = collector_.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], "client_update_applied");
}

TEST_F(LoopTest, ALaunchMissedWhileDisabledIsNotSentLater) {
  world_.enabled = false;
  LoopTimings t;
  t.launchDelay = 10ms;
  t.flushEvery = 1h;
  Client* c = &Make(t);
  Run(*c);
  // Nothing but the loop's launch step asks for consent before the switch below.
  for (int i = 0; i < 500 && world_.enabledCalls == 0; ++i) std::this_thread::sleep_for(10ms);
  // A count above zero shows that the launch step has already met the missing consent. If it has
  // not come within about 5 seconds the test ends here, since enabling too early would let the
  // launch event through.
  ASSERT_GT(world_.enabledCalls, 0);
  world_.enabled = true;
  c->Track("client_tab_view", Json{{"tab", "x"}});
  Stop();
  auto events = collector_.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], "client_tab_view");
}

}  // namespace
}  // namespace velmora::telemetry
