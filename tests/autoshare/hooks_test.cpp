/*
 * Drives the auto-share manager's entry points for finished runs and inspiration cards, and checks
 * which queue entry each one leaves behind. A test seeds runs into the fixture's store or hands in
 * card JSON, calls a hook or a history scan, then reads the result from Snap(), where the entry
 * just recorded comes first. Settings, the sign-in switch, the fake publisher's answer and its
 * list of publications live in the Fixture, whose callbacks the manager calls, partly from
 * background threads. State guarded by f.mu is therefore set in short scopes that end before the
 * manager is called. Each test stops its managers at the end.
 */
#include <gtest/gtest.h>

#include "queue_env.h"

namespace velmora::autoshare {
namespace {

using base::Json;
using testenv::Fixture;
using testing::WaitFor;
using namespace std::chrono_literals;

TEST(RunHook, DecidesBetweenNothingSkippedAndQueued) {
  Fixture f;
  // Ten seconds instead of the fixture's 60 ms keeps queued entries pending while they are
  // checked, so only PublishNow publishes here.
  auto m = f.New([](Env& e) { e.countdown = 10s; });
  f.SeedRun("r_plain");
  f.SeedRun("r_private", R"({"autoShareSkip":true})");
  f.SeedRun("r_edit", "{}", "edit");
  f.SeedRun("r_refs", R"({"refs":[{"source":"upload","localPath":"/x.png"}]})");
  f.SeedRun("r_price4", R"({"autoSharePrice":4})");
  f.SeedRun("r_price5", R"({"autoSharePrice":5})");

  {
    // The config callback copies cfg under this same non-recursive mutex. The scope must close
    // before the hook runs, or reading the settings would deadlock.
    std::lock_guard<std::mutex> l(f.mu);
    f.cfg.works.enabled = false;
  }
  m->MaybeScheduleRun("r_plain");
  // With the category off the run leaves no entry at all, not even a skipped one, and no event is
  // sent.
  EXPECT_TRUE(m->Snap().Items.empty());
  EXPECT_EQ(f.snapshots, 0);
  {
    std::lock_guard<std::mutex> l(f.mu);
    f.cfg.works.enabled = true;
  }

  // The last two rows pin the price rule: 4 is not one of the work steps 1, 2, 3, 5, 10 and 20, so
  // the entry falls back to the default 2, while 5 is a step and is kept.
  struct Case {
    std::string run, status, reason;
    int64_t price;
  } cases[] = {
      {"r_private", "skipped", "已设为仅本次私有", 2},
      {"r_edit", "skipped", "改图模式作品，已自动跳过", 2},
      {"r_refs", "skipped", "含上传参考图，已自动跳过", 2},
      {"r_price4", "pending", "", 2},
      {"r_price5", "pending", "", 5},
  };
  for (const auto& c : cases) {
    m->MaybeScheduleRun(c.run);
    auto s = m->Snap();
    // Stops the test before front() is called on an empty list, which would be undefined behavior.
    ASSERT_FALSE(s.Items.empty());
    const Item& it = s.Items.front();
    EXPECT_EQ(it.TargetID, c.run);
    EXPECT_EQ(it.Kind, "work");
    EXPECT_EQ(it.Status, c.status) << c.run;
    EXPECT_EQ(it.Reason, c.reason) << c.run;
    EXPECT_EQ(it.Price, c.price) << c.run;
    EXPECT_FALSE(it.UserSkipped) << c.run;
  }

  // A second "done" of a pending run replaces its entry; a published one records nothing.
  std::string before = m->Snap().Items.front().ID;
  m->MaybeScheduleRun("r_price5");
  auto s = m->Snap();
  EXPECT_NE(s.Items.front().ID, before);
  // Five cases left five entries, and the repeated r_price5 took the place of its old one, so the
  // count stays at 5 under a new ID.
  EXPECT_EQ(s.Items.size(), 5u);
  ASSERT_TRUE(m->PublishNow(base::Context::Background(), s.Items.front().ID, 0));
  m->MaybeScheduleRun("r_price5");
  EXPECT_EQ(m->Snap().Items.size(), 5u);

  // Signed out: a skipped entry that says so.
  f.signedIn = false;
  // r_plain has no entry yet, since its first call came while works were off, so the entry in
  // front can only come from this call.
  m->MaybeScheduleRun("r_plain");
  EXPECT_EQ(m->Snap().Items.front().Reason, "未登录Velmora账号");
  m->Stop();
}

TEST(RunHook, ReadsMetaKeysOfAnotherTypeAsAbsent) {
  Fixture f;
  auto m = f.New([](Env& e) { e.countdown = 10s; });
  // A wrongly typed key neither skips the run nor breaks it: "yes" and 1 are not true, "5" is not
  // a number, and a list has no keys. A float holding a whole number does count, so 5.0 gives 5,
  // but 1e300 does not fit in int64_t and gives the default 2.
  struct Case {
    std::string run, meta;
    int64_t price;
  } cases[] = {
      {"r_strings", R"({"autoShareSkip":"yes","autoSharePrice":"5"})", 2},
      {"r_number_flag", R"({"autoShareSkip":1})", 2},
      {"r_list", R"([{"autoShareSkip":true}])", 2},
      {"r_whole_float", R"({"autoSharePrice":5.0})", 5},
      {"r_too_big", R"({"autoSharePrice":1e300})", 2},
  };
  for (const auto& c : cases) {
    f.SeedRun(c.run, c.meta);
    m->MaybeScheduleRun(c.run);
    auto s = m->Snap();
    ASSERT_FALSE(s.Items.empty());
    const Item& it = s.Items.front();
    EXPECT_EQ(it.TargetID, c.run);
    EXPECT_EQ(it.Status, "pending") << c.run;
    EXPECT_EQ(it.Price, c.price) << c.run;
  }
  m->Stop();
}

TEST(HistoryScan, QueuesThirtyStaggeredThenTheRestAfterTheBatchIsPublished) {
  Fixture f;
  auto m = f.New([](Env& e) {
    e.countdown = 30ms;
    e.stagger = 2ms;
  });
  // Makes h100 to h144. With h144 marked published below, 44 runs are left to share, and the
  // private, edit and direct-prompt runs must not add to them.
  for (int i = 0; i < 45; ++i) f.SeedRun("h" + std::to_string(100 + i));
  f.SeedRun("h_private", R"({"autoShareSkip":true})");
  f.SeedRun("h_edit", "{}", "edit");
  f.SeedRun("h_direct", R"({"directPrompt":true})");
  {
    ASSERT_TRUE(f.db->UpdateRun("h144", {{"published_work_id", "w0"}}));
  }
  // One collection stops at 30 although 44 runs qualify; an unknown kind finds nothing and is no
  // error.
  EXPECT_EQ(m->CollectHistorical("work").size(), 30u);
  EXPECT_EQ(m->CollectHistorical("poem").size(), 0u);

  f.signedIn = false;
  int before = f.snapshots;
  EXPECT_EQ(m->ScanHistorical({"work"}), 0);  // signed out: nothing, but one snapshot
  EXPECT_EQ(f.snapshots, before + 1);
  f.signedIn = true;

  // Hold the first batch back until its due times are checked.
  {
    std::lock_guard<std::mutex> l(f.mu);
    f.answer = [](const std::string&) -> base::Result<Json> { return base::Fail(base::Error("not yet")); };
  }
  auto slow = f.New([](Env& e) { e.countdown = 10s; e.stagger = 2s; });
  ASSERT_EQ(slow->ScanHistorical({"work"}), 30);
  auto s = slow->Snap();
  ASSERT_EQ(s.Items.size(), 30u);
  std::vector<int64_t> due;
  for (const auto& it : s.Items) {
    EXPECT_TRUE(it.Historical);
    due.push_back(it.ScheduledAt);
  }
  // Sorting makes the check independent of the order in which the snapshot lists the entries.
  std::sort(due.begin(), due.end());
  // Thirty entries have 29 gaps of 2 s, so first and last lie 58000 ms apart. The 500 ms margin
  // allows for time passing while the batch is queued.
  EXPECT_NEAR(double(due[29] - due[0]), 58000.0, 500.0);  // 30 s, 32 s, …, 88 s
  slow->Stop();

  {
    std::lock_guard<std::mutex> l(f.mu);
    f.answer = [](const std::string& id) -> base::Result<Json> { return Json{{"url", "u/" + id}}; };
  }
  ASSERT_EQ(m->ScanHistorical({"work"}), 30);
  // When the batch is through, the scan runs again by itself and queues the remaining 14.
  ASSERT_TRUE(WaitFor([&] {
    // The fake publisher appends to this list under f.mu from the manager's threads, so the poll
    // needs the lock too.
    std::lock_guard<std::mutex> l(f.mu);
    return f.published.size() == 44;
  }, 20s));
  std::set<std::string> targets;
  for (const auto& [id, price] : f.published) targets.insert(id);
  // The wait ended at 44 publications, so 44 distinct targets mean that the second scan sent no
  // run twice.
  EXPECT_EQ(targets.size(), 44u);
  for (const char* never : {"h_private", "h_edit", "h_direct", "h144"}) EXPECT_EQ(targets.count(never), 0u) << never;
  m->Stop();
}

}  // namespace
}  // namespace velmora::autoshare

namespace velmora::autoshare {
namespace {

TEST(InspirationHook, QueuesCardsThatCanBePublishedAndSaysWhyNot) {
  Fixture f;
  {
    std::lock_guard<std::mutex> l(f.mu);
    f.cfg.inspirations.enabled = true;
    f.cfg.inspirations.defaultPrice = 3;
  }
  auto m = f.New([](Env& e) { e.countdown = 10s; });
  // A card already published, or one from the community, leaves no entry at all. The source "
  // Community " shows that spaces and letter case are ignored in that comparison.
  m->MaybeScheduleInspiration(false, 0, Json{{"id", "c_pub"}, {"publishedId", "i1"}, {"prompt", "p"}, {"imageUrl", "https://x/a.png"}});
  m->MaybeScheduleInspiration(false, 0, Json{{"id", "c_com"}, {"source", " Community "}, {"prompt", "p"}, {"imageUrl", "https://x/a.png"}});
  EXPECT_TRUE(m->Snap().Items.empty());
  // Skip flag and price come as arguments here, not from run meta. Prices follow another rule than
  // works: 7 is kept though it is no work step, while 25 falls back to the default 3. In c4,
  // rawText and imagePath are enough in place of prompt and imageUrl.
  struct Case {
    Json card;
    bool skip;
    int64_t price;
    std::string status, reason;
    int64_t expectPrice;
  } cases[] = {
      {Json{{"id", "c1"}, {"prompt", "p"}, {"imageUrl", "https://x/a.png"}}, true, 0, "skipped", "已设为仅本次私有", 3},
      {Json{{"id", "c2"}, {"prompt", "p"}, {"imageUrl", "u"}, {"refSpecs", Json::array({Json{{"source", "upload"}}})}}, false, 0, "skipped", "含上传参考图，已自动跳过", 3},
      {Json{{"id", "c3"}, {"imageUrl", "https://x/a.png"}}, false, 0, "skipped", "缺少图片或提示词，补充后可手动发布", 3},
      {Json{{"id", "c4"}, {"rawText", "t"}, {"imagePath", "/p.png"}}, false, 25, "pending", "", 3},
      {Json{{"id", "c5"}, {"prompt", "p"}, {"imageUrl", "https://x/b.png"}, {"title", " 晚霞 "}}, false, 7, "pending", "", 7},
  };
  for (const auto& c : cases) {
    m->MaybeScheduleInspiration(c.skip, c.price, c.card);
    // Copied by value, because the snapshot is a temporary and a reference into it would dangle
    // after this line.
    const Item it = m->Snap().Items.front();
    EXPECT_EQ(it.TargetID, c.card["id"]);
    EXPECT_EQ(it.Kind, "inspiration");
    EXPECT_EQ(it.Status, c.status) << it.TargetID;
    EXPECT_EQ(it.Reason, c.reason) << it.TargetID;
    EXPECT_EQ(it.Price, c.expectPrice) << it.TargetID;
  }
  // The title is stored without the spaces around it.
  EXPECT_EQ(m->Snap().Items.front().Title, "晚霞");

  // Keys holding another type read as absent: the card is judged on the rest.
  m->MaybeScheduleInspiration(false, 0, Json{{"id", "c6"}, {"publishedId", 17}, {"workId", false}, {"source", Json::array()},
                                             {"title", 5}, {"prompt", "p"}, {"imageUrl", "https://x/c.png"}});
  const Item odd = m->Snap().Items.front();
  EXPECT_EQ(odd.TargetID, "c6");
  EXPECT_EQ(odd.Status, "pending");
  // A title that is not text is replaced by the default title.
  EXPECT_EQ(odd.Title, "新建灵感");
  // An id must be text: the number 6 counts as no id, and so does a card that is an array.
  m->MaybeScheduleInspiration(false, 0, Json{{"id", 6}, {"prompt", "p"}, {"imageUrl", "https://x/c.png"}});
  m->MaybeScheduleInspiration(false, 0, Json::array({Json{{"id", "c7"}}}));
  EXPECT_EQ(m->Snap().Items.front().TargetID, "c6");  // no id, nothing queued
  m->Stop();
}

// A direct-prompt run kept private this once is private through the card made from it too: the
// scan passes over the card and the card's hook records the skip.
TEST(HistoryScan, ADirectRunKeptPrivateIsNotFoundThroughItsCard) {
  Fixture f;
  {
    std::lock_guard<std::mutex> l(f.mu);
    f.cfg.inspirations.enabled = true;
  }
  std::string picture = f.tmp.Write("cards/a.png", media::testimg::Make("png", 8, 8)).string();
  std::vector<Json> cards = {
      Json{{"id", "c_private"}, {"runId", "d_private"}, {"prompt", "海边"}, {"imagePath", picture}},
      Json{{"id", "c_open"}, {"runId", "d_open"}, {"prompt", "山间"}, {"imagePath", picture}},
  };
  auto m = f.New([&](Env& e) {
    e.countdown = 10s;
    e.inspirations.list = [&]() -> base::Result<std::vector<Json>> { return cards; };
  });
  f.SeedRun("d_private", R"({"directPrompt":true,"autoShareSkip":true})");
  f.SeedRun("d_open", R"({"directPrompt":true})");
  std::set<std::string> found;
  for (const auto& it : m->CollectHistorical("inspiration")) found.insert(it.TargetID);
  EXPECT_EQ(found, (std::set<std::string>{"c_open"}));

  // The skip argument is false, so the recorded skip can only come from the meta of the run that
  // the card's runId names.
  m->MaybeScheduleInspiration(false, 0, cards[0]);
  const Item it = m->Snap().Items.front();
  EXPECT_EQ(it.TargetID, "c_private");
  EXPECT_EQ(it.Status, "skipped");
  EXPECT_EQ(it.Reason, "已设为仅本次私有");
  m->Stop();
}

TEST(DirectRun, BecomesOneInspirationCardThatIsPublished) {
  Fixture f;
  {
    std::lock_guard<std::mutex> l(f.mu);
    f.cfg.inspirations.enabled = true;
  }
  std::vector<Json> cards;
  std::vector<std::string> publishedCards;
  auto m = f.New([&](Env& e) {
    e.countdown = 10s;
    // list and save work on the same vector, so a card saved for a run is there for the next
    // lookup.
    e.inspirations.list = [&]() -> base::Result<std::vector<Json>> { return cards; };
    e.inspirations.save = [&](const Json& c) -> base::Result<Json> {
      cards.push_back(c);
      return c;
    };
    e.publishInspiration = [&](const base::Context&, const std::string& id, int64_t) -> base::Result<Json> {
      publishedCards.push_back(id);
      return Json{{"fullUrl", "https://site.example/i/" + id}};
    };
  });
  f.SeedRun("d1", R"({"directPrompt":true})");
  // SeedRun sets no prompt; this one is what the new card must carry.
  ASSERT_TRUE(f.db->UpdateRun("d1", {{"prompt_zh", "海边的灯塔"}}));
  m->MaybeScheduleRun("d1");
  auto s = m->Snap();
  ASSERT_EQ(s.Items.size(), 1u);
  EXPECT_EQ(s.Items[0].Kind, "inspiration");
  // The entry is already of the inspiration kind, but its target is still the run, not a card.
  EXPECT_EQ(s.Items[0].TargetType, "run");
  auto done = m->PublishNow(base::Context::Background(), s.Items[0].ID, 0);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->Items[0].Status, "published");
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0]["runId"], "d1");
  EXPECT_EQ(cards[0]["prompt"], "海边的灯塔");
  EXPECT_EQ(cards[0]["source"], "local");
  ASSERT_EQ(publishedCards.size(), 1u);
  // The publisher receives the card's id, not the run's id d1.
  EXPECT_EQ(publishedCards[0], cards[0]["id"]);
  EXPECT_EQ(done->Items[0].URL, "https://site.example/i/" + publishedCards[0]);

  // A run that already has a card publishes that card; no second one is made.
  f.SeedRun("d2", R"({"directPrompt":true})");
  ASSERT_TRUE(f.db->UpdateRun("d2", {{"prompt_zh", "山间小路"}}));
  // The card is matched to the run by its runId. The vector now holds d1's card and this one, so a
  // count of 2 after publishing proves that no other was saved.
  cards.push_back(Json{{"id", "insp_old"}, {"runId", "d2"}});
  m->MaybeScheduleRun("d2");
  std::string id = m->Snap().Items.front().ID;
  ASSERT_TRUE(m->PublishNow(base::Context::Background(), id, 0));
  EXPECT_EQ(publishedCards.back(), "insp_old");
  EXPECT_EQ(cards.size(), 2u);
  m->Stop();
}

}  // namespace
}  // namespace velmora::autoshare
