#include <gtest/gtest.h>

#include <set>

#include "netutil/http.h"
#include "queue_env.h"
#include "site/client.h"

namespace velmora::autoshare {
namespace {

using base::Json;
using testenv::Fixture;
using testing::WaitFor;
using namespace std::chrono_literals;

Item stored(std::string id, std::string status, std::string target) {
  Item it = Fixture::Work(std::move(target));
  it.ID = std::move(id);
  it.Status = std::move(status);
  it.CreatedAt = 1;
  if (it.Status == "pending") it.ScheduledAt = 99;
  return it;
}

TEST(Queue, ARestartCancelsCountdownsFailsInterruptedPublicationsAndWritesBack) {
  Fixture f;
  Json q = Json::array();
  Item pending = stored("as_p", "pending", "r1");
  pending.Thumb = "/files/local?path=%2Fworks%2Fa.png";
  Item blank = stored("as_b", "published", "r3");
  blank.Thumb = "/files/local?path=%20";
  for (const auto& it : {pending, stored("as_u", "publishing", "r2"), blank}) q.push_back(base::EncodeJSON(it));
  ASSERT_TRUE(f.db->SetKV("auto_share_queue_v1", q));
  ASSERT_TRUE(f.db->SetKV("auto_share_skipped_v1", Json{{"work:kept", true}, {"work:dropped", false}}));

  auto m = f.New();
  auto s = m->Snap();
  ASSERT_EQ(s.Items.size(), 3u);
  EXPECT_EQ(s.Items[0].Status, "canceled");
  EXPECT_EQ(s.Items[0].Reason, "客户端已重启，已取消上次未完成的倒计时");
  EXPECT_EQ(s.Items[0].ScheduledAt, 0);
  EXPECT_EQ(s.Items[0].Thumb, "/works/a.png");
  EXPECT_EQ(s.Items[1].Status, "failed");
  EXPECT_EQ(s.Items[1].Reason, "上次退出时发布中断，可点击重试");
  EXPECT_EQ(s.Items[2].Thumb, "/files/local?path=%20");  // a blank path stays as stored
  EXPECT_EQ(s.PendingCount, 0);
  EXPECT_EQ(s.FailedCount, 1);

  Json back;
  ASSERT_TRUE(f.db->GetKV("auto_share_queue_v1", back));
  EXPECT_EQ(back[0]["status"], "canceled");
  EXPECT_FALSE(back[0].contains("scheduledAt"));
  EXPECT_EQ(back[1]["status"], "failed");

  // Only true entries of the skip map count: "kept" is excluded from scans, "dropped" is not.
  EXPECT_TRUE(m->Enqueue({}, false, Fixture::Work("kept", true)).empty());
  EXPECT_FALSE(m->Enqueue({}, false, Fixture::Work("dropped", true)).empty());
  m->Stop();
}

// After a crash during a publication the service may already have the work: the start-up scan
// (signed in) queues again what only waited for its countdown, never the interrupted target,
// also after the history is cleared and after another restart; the user's retry sends it.
TEST(Queue, AnInterruptedPublicationIsLeftToTheUsersRetry) {
  Fixture f;
  for (const char* run : {"r_sent", "r_waiting", "r_old", "r_failed"}) f.SeedRun(run);
  auto historical = [](std::string id, std::string status, std::string target) {
    Item it = stored(std::move(id), std::move(status), std::move(target));
    it.Historical = true;
    return it;
  };
  Item oldBuild = historical("as_o", "failed", "r_old");  // converted by a build without the flag
  oldBuild.Reason = "上次退出时发布中断，可点击重试";
  Item plain = historical("as_f", "failed", "r_failed");
  plain.Reason = "网站返回 500 failed";
  Json q = Json::array();
  for (const auto& it : {historical("as_s", "publishing", "r_sent"), historical("as_w", "pending", "r_waiting"), oldBuild, plain}) {
    q.push_back(base::EncodeJSON(it));
  }
  ASSERT_TRUE(f.db->SetKV("auto_share_queue_v1", q));

  auto targets = [](const std::vector<Item>& items, const std::string& status) {
    std::set<std::string> out;
    for (const auto& it : items) {
      if (it.Status == status) out.insert(it.TargetID);
    }
    return out;
  };
  {
    auto m = f.New([](Env& e) { e.countdown = 10s; });
    auto s = m->Snap();
    ASSERT_EQ(s.Items.size(), 4u);
    EXPECT_TRUE(s.Items[0].Interrupted);
    EXPECT_FALSE(s.Items[1].Interrupted);  // a countdown never sent anything
    EXPECT_TRUE(s.Items[2].Interrupted);
    EXPECT_FALSE(s.Items[3].Interrupted);  // a failure the service answered
    Json back;
    ASSERT_TRUE(f.db->GetKV("auto_share_queue_v1", back));
    EXPECT_EQ(back[0]["interrupted"], true);
    EXPECT_FALSE(back[1].contains("interrupted"));

    EXPECT_EQ(m->ScanHistorical({"work"}), 2);
    EXPECT_EQ(targets(m->Snap().Items, "pending"), (std::set<std::string>{"r_waiting", "r_failed"}));
    m->ClearHistory();
    EXPECT_EQ(m->ScanHistorical({"work"}), 0);
    m->Stop();
  }
  // Another restart: the countdowns that ran are canceled and found again; the interrupted
  // targets stay with the user.
  auto m = f.New([](Env& e) { e.countdown = 10s; });
  std::set<std::string> found;
  for (const auto& it : m->CollectHistorical("work")) found.insert(it.TargetID);
  EXPECT_EQ(found, (std::set<std::string>{"r_waiting", "r_failed"}));
  EXPECT_TRUE(f.published.empty());
  m->Stop();

  // The retry of an interrupted entry is the user's choice: it is sent.
  Fixture g;
  g.SeedRun("r_sent");
  ASSERT_TRUE(g.db->SetKV("auto_share_queue_v1", Json::array({base::EncodeJSON(historical("as_s", "publishing", "r_sent"))})));
  auto again = g.New([](Env& e) { e.countdown = 10s; });
  EXPECT_EQ(again->ScanHistorical({"work"}), 0);
  auto r = again->Retry(base::Context::Background(), "as_s", 0);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Fixture::Find(*r, "as_s")->Status, "published");
  EXPECT_FALSE(Fixture::Find(*r, "as_s")->Interrupted);
  ASSERT_EQ(g.published.size(), 1u);
  EXPECT_EQ(g.published[0].first, "r_sent");
  again->Stop();
}

// Before an interrupted entry is sent again the service is asked: a target it already holds is
// recorded published, never sent twice; only a target it does not hold (or when it cannot tell)
// is sent. Entries that were not interrupted are sent without asking.
TEST(Queue, RetryOfAnInterruptedEntryAsksBeforeSending) {
  struct Case {
    const char* name;
    bool interrupted;
    std::function<base::Result<std::optional<std::string>>()> lookup;
    bool asked, sent;
    std::string url;
  } cases[] = {
      {"held by the service", true, [] { return base::Result<std::optional<std::string>>(std::string("https://site.example/t/work-w9")); },
       true, false, "https://site.example/t/work-w9"},
      {"not held", true, [] { return base::Result<std::optional<std::string>>(std::nullopt); }, true, true,
       "https://site.example/w/r1"},
      {"cannot tell", true, [] { return base::Result<std::optional<std::string>>(base::Fail("网络不可用")); }, true, true,
       "https://site.example/w/r1"},
      {"failed with an answer", false, [] { return base::Result<std::optional<std::string>>(std::string("x")); }, false,
       true, "https://site.example/w/r1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.SeedRun("r1");
    Item it = stored("as_1", c.interrupted ? "publishing" : "failed", "r1");
    it.Historical = true;
    ASSERT_TRUE(f.db->SetKV("auto_share_queue_v1", Json::array({base::EncodeJSON(it)})));
    std::atomic<int> asked{0};
    auto m = f.New([&](Env& e) {
      e.countdown = 10s;
      e.lookupPublished = [&](const base::Context&, const Item& item) {
        EXPECT_EQ(item.TargetID, "r1");
        ++asked;
        return c.lookup();
      };
    });
    auto r = m->Retry(base::Context::Background(), "as_1", 0);
    ASSERT_TRUE(r) << r.error().message();
    const Item* after = Fixture::Find(*r, "as_1");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->Status, "published");
    EXPECT_FALSE(after->Interrupted);
    EXPECT_EQ(after->URL, c.url);
    EXPECT_GT(after->PublishedAt, 0);
    EXPECT_EQ(asked.load(), c.asked ? 1 : 0);
    EXPECT_EQ(f.published.size(), c.sent ? 1u : 0u);
    // What was recorded survives a restart.
    m->Stop();
    auto again = f.New([](Env& e) { e.countdown = 10s; });
    auto s = again->Snap();
    ASSERT_EQ(s.Items.size(), 1u);
    EXPECT_EQ(s.Items[0].Status, "published");
    EXPECT_EQ(s.Items[0].URL, c.url);
    again->Stop();
  }
}

// A publication that got no answer may have reached the service and is left to the user; one
// the service answered, or that never reached it, is found again by the next scan.
TEST(Queue, AFailureWithoutAnAnswerIsNotFoundAgainByAScan) {
  netutil::TransportError reset;
  reset.reset = true;
  netutil::TransportError unreachable;
  unreachable.unreachable = true;
  unreachable.curl_code = 7;
  struct Case {
    std::string target;
    base::Error err;
    bool interrupted;
  } cases[] = {
      {"r_deadline", base::Error("context deadline exceeded", base::ErrorKind::kDeadlineExceeded), true},
      {"r_reset", base::Error::Prefix("无法连接网站：", base::Error("Recv failure: Connection reset by peer", base::ErrorKind::kNetwork).WithPayload(reset)), true},
      {"r_unreachable", base::Error::Prefix("无法连接网站：", base::Error("Couldn't connect to server", base::ErrorKind::kNetwork).WithPayload(unreachable)), false},
      {"r_answered", site::MakeAPIError(site::APIError{500, "failed", "服务器错误", ""}), false},
      {"r_local", base::Error("读取图片失败"), false},
  };
  Fixture f;
  auto m = f.New([](Env& e) { e.countdown = 10s; });
  for (const auto& c : cases) {
    f.SeedRun(c.target);
    {
      std::lock_guard<std::mutex> l(f.mu);
      base::Error e = c.err;
      f.answer = [e](const std::string&) -> base::Result<Json> { return base::Fail(e); };
    }
    std::string id = m->Enqueue({}, true, Fixture::Work(c.target, true));
    ASSERT_FALSE(m->PublishNow(base::Context::Background(), id, 0)) << c.target;
    auto it = Fixture::ItemOf(*m, id);
    EXPECT_EQ(it->Status, "failed") << c.target;
    EXPECT_EQ(it->Interrupted, c.interrupted) << c.target;
  }
  std::set<std::string> found;
  for (const auto& it : m->CollectHistorical("work")) found.insert(it.TargetID);
  for (const auto& c : cases) EXPECT_EQ(found.count(c.target) == 0, c.interrupted) << c.target;
  m->Stop();
}

TEST(Queue, LoadingCutsToEightyAndTheCapKeepsActiveEntriesFirst) {
  {
    Fixture f;
    Json q = Json::array();
    for (int i = 0; i < 95; ++i) q.push_back(base::EncodeJSON(stored("as" + std::to_string(i), "published", "t" + std::to_string(i))));
    ASSERT_TRUE(f.db->SetKV("auto_share_queue_v1", q));
    auto s = f.New()->Snap();
    ASSERT_EQ(s.Items.size(), 80u);
    EXPECT_EQ(s.Items.back().ID, "as79");
  }
  struct Case {
    int active, finished;
    size_t kept;
  } cases[] = {{10, 90, 80}, {70, 40, 90}, {0, 30, 30}};
  for (const auto& c : cases) {
    std::vector<Item> items;
    for (int i = 0; i < c.finished; ++i) items.push_back(stored("f" + std::to_string(i), "published", "x"));
    for (int i = 0; i < c.active; ++i) items.push_back(stored("a" + std::to_string(i), i % 2 ? "pending" : "publishing", "y"));
    auto out = CapItems(items);
    ASSERT_EQ(out.size(), c.kept) << c.active << "/" << c.finished;
    for (int i = 0; i < c.active; ++i) EXPECT_TRUE(out[i].Active());
    if (c.finished && c.active) {
      EXPECT_EQ(out[c.active].ID, "f0");  // the newest finished ones stay
    }
  }
}

TEST(Queue, CountdownsPublishAndOutcomesBecomeTheEntrysStatus) {
  Fixture f;
  auto m = f.New();
  std::string ok = m->Enqueue({}, true, Fixture::Work("r_ok"));
  ASSERT_FALSE(ok.empty());
  Json queued = f.Shown(ok, "pending");  // the countdown may be over already when asked
  ASSERT_TRUE(queued.is_object());
  EXPECT_EQ(queued["scheduledAt"].get<int64_t>(), queued["createdAt"].get<int64_t>() + 60);
  ASSERT_TRUE(WaitFor([&] { return Fixture::StatusOf(*m, ok) == "published"; }, 30s));
  EXPECT_EQ(Fixture::ItemOf(*m, ok)->URL, "https://site.example/w/r_ok");
  EXPECT_GT(Fixture::ItemOf(*m, ok)->PublishedAt, 0);

  struct Case {
    std::string target;
    base::Error err;
    std::string status, reason;
    bool userSkipped;
  };
  site::APIError dup{409, "duplicate_source_url", "dup", ""};
  site::APIError cap{400, "price_above_level_cap", "cap", ""};
  Case cases[] = {
      {"r_long", base::Error(std::string(130, 'x')), "failed", std::string(120, 'x') + "…", false},
      {"r_dup", site::MakeAPIError(dup), "skipped", "社区已有相同出处的灵感，已自动跳过", true},
      {"r_cap", site::MakeAPIError(cap), "failed", "默认积分超出当前创作者等级上限，请点击价格调低后重试", false},
      {"r_login", site::ErrLoginRequired(), "failed", "未登录Velmora账号", false},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> l(f.mu);
      base::Error e = c.err;
      f.answer = [e](const std::string&) -> base::Result<Json> { return base::Fail(e); };
    }
    std::string id = m->Enqueue({}, true, Fixture::Work(c.target));
    ASSERT_TRUE(WaitFor([&] { return Fixture::StatusOf(*m, id) == c.status; }, 30s)) << c.target << " " << Fixture::StatusOf(*m, id);
    auto it = Fixture::ItemOf(*m, id);
    EXPECT_EQ(it->Reason, c.reason) << c.target;
    EXPECT_EQ(it->UserSkipped, c.userSkipped) << c.target;
  }
  // A permanent skip keeps the target out of history scans.
  EXPECT_TRUE(m->Enqueue({}, false, Fixture::Work("r_dup", true)).empty());
  // A published target is never queued again.
  EXPECT_TRUE(m->Enqueue({}, true, Fixture::Work("r_ok")).empty());
  m->Stop();
}

TEST(Queue, ACountdownThatMissesTheSlotIsArmedAgainNotLeftPending) {
  Fixture f;
  f.Hold(true);
  auto m = f.New([](Env& e) { e.timerLimit = 150ms; });
  std::string first = m->Enqueue({}, true, Fixture::Work("slow"));
  ASSERT_TRUE(WaitFor([&] { return Fixture::StatusOf(*m, first) == "publishing"; }, 30s));
  // The second countdown ends while the first holds the slot; past its limit it is armed again,
  // due later than its first countdown (created + 60 ms).
  std::string second = m->Enqueue({}, true, Fixture::Work("next"));
  ASSERT_TRUE(WaitFor([&] {
    auto it = Fixture::ItemOf(*m, second);
    return it && it->Status == "pending" && it->ScheduledAt > it->CreatedAt + 60;
  }, 30s)) << Fixture::StatusOf(*m, second);
  f.Hold(false);
  ASSERT_TRUE(WaitFor([&] { return Fixture::StatusOf(*m, second) == "published"; }, 30s)) << Fixture::StatusOf(*m, second);
  EXPECT_EQ(Fixture::StatusOf(*m, first), "published");
  m->Stop();
}

TEST(Queue, TheRoutesOperations) {
  Fixture f;
  auto m = f.New([](Env& e) { e.countdown = 10s; });
  std::string a = m->Enqueue({}, true, Fixture::Work("a"));
  std::string b = m->Enqueue({}, true, Fixture::Work("b"));

  // Publishing now with a price outside the work steps is refused and changes nothing.
  auto bad = m->PublishNow(base::Context::Background(), a, 4);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "作品积分须为 1 / 2 / 3 / 5 / 10 / 20 之一");
  EXPECT_EQ(Fixture::ItemOf(*m, a)->Price, 2);
  EXPECT_EQ(Fixture::StatusOf(*m, a), "pending");
  auto now = m->PublishNow(base::Context::Background(), a, 10);
  ASSERT_TRUE(now) << now.error().message();
  EXPECT_EQ(Fixture::Find(*now, a)->Status, "published");
  EXPECT_EQ(f.published.back(), std::make_pair(std::string("a"), int64_t(10)));

  // Skipping a published entry changes nothing and sends nothing; a pending one is canceled.
  int before = f.snapshots;
  ASSERT_TRUE(m->Skip(a));
  EXPECT_EQ(f.snapshots, before);
  auto skipped = m->Skip(b);
  ASSERT_TRUE(skipped);
  const Item* sb = Fixture::Find(*skipped, b);
  EXPECT_EQ(sb->Status, "canceled");
  EXPECT_EQ(sb->Reason, "已手动跳过");
  EXPECT_TRUE(sb->UserSkipped);
  EXPECT_FALSE(m->Skip("as_none"));

  // Skip-all sends one snapshot even with nothing pending.
  before = f.snapshots;
  m->SkipAll();
  EXPECT_EQ(f.snapshots, before + 1);

  // Retrying the skipped entry clears its skip, so scans may find the target again.
  EXPECT_TRUE(m->Enqueue({}, false, Fixture::Work("b", true)).empty());
  auto retried = m->Retry(base::Context::Background(), b, 0);
  ASSERT_TRUE(retried);
  EXPECT_EQ(Fixture::Find(*retried, b)->Status, "published");
  EXPECT_FALSE(Fixture::Find(*retried, b)->UserSkipped);

  // Publishing now a failed entry does nothing; retrying it publishes it.
  {
    std::lock_guard<std::mutex> l(f.mu);
    f.answer = [](const std::string&) -> base::Result<Json> { return base::Fail(base::Error("boom")); };
  }
  std::string c = m->Enqueue({}, true, Fixture::Work("c"));
  auto failed = m->PublishNow(base::Context::Background(), c, 0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "boom");
  EXPECT_EQ(Fixture::StatusOf(*m, c), "failed");
  {
    std::lock_guard<std::mutex> l(f.mu);
    f.answer = [](const std::string& id) -> base::Result<Json> { return Json{{"url", "u/" + id}}; };
  }
  size_t n = f.published.size();
  ASSERT_TRUE(m->PublishNow(base::Context::Background(), c, 0));
  EXPECT_EQ(f.published.size(), n);
  ASSERT_TRUE(m->Retry(base::Context::Background(), c, 0));
  EXPECT_EQ(Fixture::StatusOf(*m, c), "published");

  // Clearing the history keeps what is active; deleting an unknown id sends nothing.
  std::string d = m->Enqueue({}, true, Fixture::Work("d"));
  auto cleared = m->ClearHistory();
  ASSERT_EQ(cleared.Items.size(), 1u);
  EXPECT_EQ(cleared.Items[0].ID, d);
  before = f.snapshots;
  m->Delete("as_none");
  EXPECT_EQ(f.snapshots, before);
  EXPECT_TRUE(m->Delete(d).Items.empty());
  m->Stop();
}

TEST(Queue, AnEntryDeletedWhilePublishingStaysGoneAndTargetDeletionKeepsHistory) {
  Fixture f;
  f.Hold(true);
  auto m = f.New([](Env& e) { e.countdown = 10s; });
  std::string id = m->Enqueue({}, true, Fixture::Work("run_x"));
  std::thread t([&] { (void)m->PublishNow(base::Context::Background(), id, 0); });
  bool publishing = WaitFor([&] { return Fixture::StatusOf(*m, id) == "publishing"; }, 30s);
  m->Delete(id);
  f.Hold(false);
  t.join();
  ASSERT_TRUE(publishing);
  EXPECT_FALSE(Fixture::ItemOf(*m, id).has_value());

  std::string pub = m->Enqueue({}, true, Fixture::Work("run_y"));
  ASSERT_TRUE(m->PublishNow(base::Context::Background(), pub, 0));
  std::string pend = m->Enqueue({}, true, Fixture::Work("run_z"));
  m->RecordSkipped("已设为仅本次私有", Fixture::Work("run_y"));  // a published target records nothing
  EXPECT_EQ(m->Snap().Items.size(), 2u);
  m->RemoveByTarget("run_y");
  m->RemoveByTarget("run_z");
  auto s = m->Snap();
  ASSERT_EQ(s.Items.size(), 1u);
  EXPECT_EQ(s.Items[0].ID, pub);
  (void)pend;
  m->Stop();
}

TEST(Queue, SwitchingACategoryOffCancelsItsCountdownsAndStopClosesTheQueue) {
  Fixture f;
  auto m = f.New([](Env& e) { e.countdown = 10s; });
  std::string id = m->Enqueue({}, true, Fixture::Work("w"));
  int before = f.snapshots;
  m->CancelPendingByKinds({"style"});
  EXPECT_EQ(f.snapshots, before);  // nothing of that kind: no event
  m->CancelPendingByKinds({"work"});
  auto it = Fixture::ItemOf(*m, id);
  EXPECT_EQ(it->Status, "canceled");
  EXPECT_EQ(it->Reason, "已关闭该栏目自动发布");
  EXPECT_FALSE(it->UserSkipped);
  m->Stop();
  EXPECT_TRUE(m->Enqueue({}, true, Fixture::Work("later")).empty());
}

}  // namespace
}  // namespace velmora::autoshare
