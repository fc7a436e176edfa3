// The job manager against real peers: the fake OpenAI-style provider makes real PNGs, the fake
// web service speaks the generation protocol with scripted faults. Intervals are shortened.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/ids.h"
#include "base/strings.h"
#include "jobs/jobs.h"
#include "settings/settings.h"
#include "support/fake_http.h"
#include "support/fake_provider.h"
#include "support/fake_site.h"
#include "support/data_root.h"
#include "support/fake_site_generate.h"
#include "support/tempdir.h"
#include "support/wait.h"

namespace velmora::jobs {
namespace {

namespace fs = std::filesystem;
using testing::FakeProvider;
using testing::FakeSite;
using testing::FakeSiteGenerate;

// Runs image jobs end to end against fake peers. SetUp opens a real store in a temp directory and
// builds a Manager with shortened waits; starting it is left to the tests, so some can prepare the
// store or queue first. insertRun stores a run with its images, enqueueRun hands their ids to the
// Manager, and waitRun polls the store until the status is final and the matching run event has
// arrived through Emit. Faults are scripted on the fakes before a job is enqueued, and the checks
// then read the store, the files, the recorded events and the fakes' own counters.
class JobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The works folder must be set before a test calls insertRun, which asks RunDir for the run's
    // folder.
    works_ = (tmp_.path() / "works").string();
    ASSERT_TRUE(settings::Update([&](settings::Settings& s) {
      s.worksDir = works_;
      return base::Status{};
    }));
    auto db = store::DB::Open((tmp_.path() / "db.sqlite").string());
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
    site_.SetToken("tok");
    gen_ = std::make_unique<FakeSiteGenerate>(site_);
    site::ClientConfig cfg;
    cfg.version = "test";
    std::string base = site_.URL();
    cfg.base = [base] { return base; };
    // The token is read through the fixture whenever the client asks, so a test signs out by
    // emptying token_; the base address above is a copy that stays fixed.
    cfg.token = [this]() -> base::Result<std::string> { return token_; };
    client_ = std::make_shared<site::Client>(cfg);
    m_ = std::make_shared<Manager>(db_, client_);
    m_->timing.pollInterval = std::chrono::milliseconds(20);
    m_->timing.busyBase = std::chrono::milliseconds(20);
    m_->timing.busyMaxDelay = std::chrono::milliseconds(80);
    // Three short waits: the case with two 502s recovers within them, while the one with ten still
    // ends in an error.
    m_->timing.transientDelays = {std::chrono::milliseconds(10), std::chrono::milliseconds(10),
                                  std::chrono::milliseconds(10)};
    m_->timing.slotWait = std::chrono::milliseconds(10);
    settings::Provider p;
    p.id = "prov1";
    p.name = "测试接口";
    p.kind = "openai";
    p.purpose = "image";
    p.baseUrl = provider_.BaseURL();
    p.enabled = true;
    // These values are positional, so a field added or moved in settings::Model can silently
    // change what they set.
    p.models.push_back(settings::Model{"img-model", "图像", "image", {}, 0, true, true, false});
    // The provider is captured by copy, so later changes to p would not be seen; a test that needs
    // another provider replaces the whole function.
    m_->UserProviders = [p] { return std::vector<settings::Provider>{p}; };
    m_->KeepPrivate = [] { return true; };
    m_->Emit = [this](const Event& e) {
      // Events can arrive while the test thread reads the list, so this lock pairs with the ones
      // in sawRunEvent and events.
      std::lock_guard<std::mutex> l(evMu_);
      events_.push_back(e);
    };
  }
  // Stopping here matters because Emit uses evMu_ and events_, which are declared after m_ and so
  // destroyed before it.
  void TearDown() override { m_->Stop(); }

  // A run of n images with the model reference; returns the run id.
  std::string insertRun(const std::string& modelRef, int n, std::vector<std::string> refs = {}) {
    store::Run run;
    run.ID = base::NewID("run");
    run.Mode = "single";
    run.Title = "测试";
    run.Model = modelRef;
    // rfind with position 0 is a prefix test: "site:gpt-image-2.6" gives "site" and
    // "prov1:img-model" gives "provider".
    run.Source = modelRef.rfind("site:", 0) == 0 ? "site" : "provider";
    run.Status = "queued";
    run.Dir = RunDir(run.ID);
    std::vector<store::Image> imgs;
    for (int i = 0; i < n; i++) {
      store::Image img;
      img.ID = base::NewID("img");
      img.Idx = i;
      img.Theme = "小猫 " + std::to_string(i);
      Spec spec;
      spec.modelRef = modelRef;
      // Takes what follows the first colon, so "prov1:img-model" becomes "img-model". Without a
      // colon, npos + 1 wraps to 0 and the whole string is kept.
      spec.model = modelRef.substr(modelRef.find(':') + 1);
      spec.prompt = "画一只小猫 " + std::to_string(i);
      spec.ratio = "1:1";
      spec.resolution = "1k";
      spec.quality = "standard";
      spec.refs = refs;
      // The request id is made once per image and stored with it, so repeated attempts and a later
      // manager can send the same one.
      spec.requestId = base::NewUUID();
      img.Prompt = spec.prompt;
      // Meta carries the whole spec as JSON; tests read it back with Spec::FromJson to match an
      // image to a task of the fake service.
      img.Meta = base::Marshal(spec.ToJson());
      imgs.push_back(img);
    }
    EXPECT_TRUE(db_->InsertRun(run, imgs));
    // Ids are kept in Idx order, so ids_[runID][0] is the image with Idx 0, whose file is expected
    // to be 01.png.
    for (const auto& img : imgs) ids_[run.ID].push_back(img.ID);
    return run.ID;
  }
  void enqueueRun(const std::string& runID) {
    for (const auto& id : ids_[runID]) m_->Enqueue(id);
  }
  // Waits until the run's status is final.
  store::Run waitRun(const std::string& runID, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::optional<store::Run> run;
    // Kept outside the lambda so that a run that never settles is reported with the status it was
    // stuck in.
    bool settled = false;
    testing::WaitFor([&] {
      auto got = db_->GetRun(runID);
      if (!got) {
        // A failed lookup ends the wait at once instead of using up the limit; the empty optional
        // then fails the check below.
        run.reset();
        return true;
      }
      run = *got;
      const std::string& s = run->Status;
      settled = s == "done" || s == "partial" || s == "failed" || s == "canceled";
      // The store changes first; run.json and the run event follow at once.
      return settled && sawRunEvent(runID, s);
    }, limit);
    EXPECT_TRUE(run);
    if (!run) return {};
    if (!settled) ADD_FAILURE() << "run stuck in " << run->Status;
    return *run;
  }
  // Searches the full history, which is never cleared. After a retry, an old event with the same
  // status would match too, so waitRun relies on the stored status having moved on.
  bool sawRunEvent(const std::string& runID, const std::string& status) {
    std::lock_guard<std::mutex> l(evMu_);
    for (const auto& e : events_) {
      if (e.Type == "run" && e.RunID == runID && e.Status == status) return true;
    }
    return false;
  }
  // Returns a copy, so callers can loop over it without holding the lock while more events arrive.
  std::vector<Event> events() {
    std::lock_guard<std::mutex> l(evMu_);
    return events_;
  }

  // Members are destroyed in reverse order, so the temp directory, declared first, outlives the
  // fixture's store and manager that use files in it.
  testing::TempDir tmp_;
  std::string works_;
  std::shared_ptr<store::DB> db_;
  FakeProvider provider_;
  FakeSite site_;
  std::unique_ptr<FakeSiteGenerate> gen_;
  std::string token_ = "tok";
  std::shared_ptr<site::Client> client_;
  std::shared_ptr<Manager> m_;
  std::mutex evMu_;
  std::vector<Event> events_;
  // Run id to the ids of its images, filled by insertRun; the later helpers and checks depend on
  // it.
  std::map<std::string, std::vector<std::string>> ids_;
};

TEST_F(JobsTest, ProviderRunWritesImagesThumbnailsAndRunJSON) {
  std::string runID = insertRun("prov1:img-model", 2);
  m_->Start(base::Context::Background(), 5);
  enqueueRun(runID);
  store::Run run = waitRun(runID);
  EXPECT_EQ(run.Status, "done");
  ASSERT_EQ(run.Images.size(), 2u);
  for (const auto& img : run.Images) {
    EXPECT_EQ(img.Status, "done") << img.Error;
    EXPECT_TRUE(fs::exists(img.Path)) << img.Path;
    // File names count from 1 with two digits: Idx 0 gives 01.png and Idx 1 gives 02.png.
    EXPECT_EQ(fs::path(img.Path).filename().string(), img.Idx == 0 ? "01.png" : "02.png");
    EXPECT_TRUE(fs::exists(img.Thumb)) << img.Thumb;
    EXPECT_EQ(fs::path(img.Thumb).parent_path().filename(), ".thumbs");
    EXPECT_EQ(img.Width, 2);
    // A SHA-256 digest is 32 bytes, hence 64 hex digits.
    EXPECT_EQ(img.SHA256.size(), 64u);
  }
  // The mask drops bits outside the permission set; what remains must be rw-r--r--, so a file left
  // private to its owner would fail here.
  EXPECT_EQ(fs::status(run.Images[0].Path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_TRUE(base::Contains(run.Dir, works_));
  auto doc = base::ParseJSON(testing::ReadAll(fs::path(run.Dir) / "run.json"));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["id"], runID);
  EXPECT_EQ((*doc)["status"], "done");
  EXPECT_EQ((*doc)["images"].size(), 2u);
  EXPECT_FALSE(fs::exists(fs::path(run.Dir) / "run.json.bak"));
  // The provider got the model id and the prompt of each image.
  auto reqs = provider_.RequestsTo("/images/generations");
  ASSERT_EQ(reqs.size(), 2u);
  // With five workers the two requests may arrive in either order. Both carry the same model, so
  // checking the first does not depend on it.
  EXPECT_EQ(reqs[0].json["model"], "img-model");

  // Events: each image running then done, the run running then done (once each).
  int runDone = 0, runRunning = 0, imgDone = 0;
  // waitRun has already seen the run's done event, so the list holds it by now; the exact counts
  // catch events sent twice.
  for (const auto& e : events()) {
    if (e.Type == "run" && e.Status == "done") runDone++;
    if (e.Type == "run" && e.Status == "running") runRunning++;
    if (e.Type == "image" && e.Status == "done") imgDone++;
  }
  EXPECT_EQ(runDone, 1);
  EXPECT_EQ(runRunning, 1);
  EXPECT_EQ(imgDone, 2);
  EXPECT_FALSE(m_->IsBusy());
}

// All cases share one manager and run one after another. Each waits for its run to end before the
// next changes the fake or the manager's settings.
TEST_F(JobsTest, ProviderFaultsEndTheImageWithAClearError) {
  struct Case {
    std::string name;
    std::string modelRef;
    std::function<void()> arrange;
    std::string wantError;
  };
  std::vector<Case> cases = {
      {"unknown provider", "nope:img-model", [] {}, kProviderMissingText},
      {"upstream error", "prov1:img-model", [&] { provider_.QueueImage(FakeProvider::Error(500, "坏了")); },
       "生图接口返回 500"},
      {"not an image", "prov1:img-model",
       [&] { provider_.QueueImage(FakeProvider::Raw(200, R"({"data":[{"b64_json":"PGh0bWw+"}]})")); }, "不是图片"},
      {"key required", "prov1:img-model", [&] { provider_.RequireKey("secret"); }, "401"},
      {"no image in answer", "prov1:img-model", [&] { provider_.QueueImage(FakeProvider::Raw(200, R"({"data":[]})")); },
       "未返回图片"},
      {"upstream hangs", "prov1:img-model",
       [&] {
         // 300 ms is far below the 5 s the answer takes, so the job ends on its own limit. The
         // short limit stays in force for the case after this one.
         m_->timing.providerLimit = std::chrono::milliseconds(300);
         auto slow = FakeProvider::Raw(200, R"({"data":[]})");
         slow.delay = std::chrono::seconds(5);
         provider_.QueueImage(slow);
       },
       kProviderTimeoutText},
      // A provider nobody listens at gets the friendly text, the transport's own text in the detail.
      {"provider unreachable", "down:img-model",
       [&] {
         // Extends the current list rather than replacing it, so "prov1" still resolves beside the
         // new "down" entry.
         auto up = m_->UserProviders();
         settings::Provider down = up.front();
         down.id = "down";
         down.baseUrl = "http://127.0.0.1:" + std::to_string(testing::ClosedLoopbackPort()) + "/v1";
         up.push_back(down);
         m_->UserProviders = [up] { return up; };
       },
       "无法连接到服务器，请确认服务已启动、地址和端口正确，或检查网络与代理设置\n详情："},
  };
  m_->Start(base::Context::Background(), 5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the key demanded by an earlier case; otherwise each later request to this fake would
    // fail with 401.
    provider_.RequireKey("");
    c.arrange();
    std::string runID = insertRun(c.modelRef, 1);
    enqueueRun(runID);
    store::Run run = waitRun(runID);
    EXPECT_EQ(run.Status, "failed");
    ASSERT_EQ(run.Images.size(), 1u);
    EXPECT_EQ(run.Images[0].Status, "failed");
    EXPECT_TRUE(base::Contains(run.Images[0].Error, c.wantError)) << run.Images[0].Error;
    // With a single image, its error must also be the run's error, word for word.
    EXPECT_EQ(run.Error, run.Images[0].Error);
  }
}

TEST_F(JobsTest, OneFailedImageMakesThePartialRun) {
  // Only one faulty answer is queued, so the images after the first get the fake's ordinary PNG.
  provider_.QueueImage(FakeProvider::Error(400, "内容不合规"));
  std::string runID = insertRun("prov1:img-model", 3);
  m_->Start(base::Context::Background(), 1);  // one worker: the first image takes the error
  enqueueRun(runID);
  store::Run run = waitRun(runID);
  EXPECT_EQ(run.Status, "partial");
  EXPECT_EQ(run.Images[0].Status, "failed");
  EXPECT_EQ(run.Images[1].Status, "done");
  auto doc = base::ParseJSON(testing::ReadAll(fs::path(run.Dir) / "run.json"));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["images"].size(), 2u);  // only finished images
}

TEST_F(JobsTest, SiteRunPollsSavesAndRecordsTheService) {
  // Two unfinished polls per task make the job go through its polling loop instead of finding the
  // result at once.
  gen_->SetPollsBeforeDone(2);
  gen_->WithWork(true);
  std::string runID = insertRun("site:gpt-image-2.6", 2);
  m_->Start(base::Context::Background(), 5);
  enqueueRun(runID);
  store::Run run = waitRun(runID);
  EXPECT_EQ(run.Status, "done");
  for (const auto& img : run.Images) {
    EXPECT_EQ(img.Status, "done") << img.Error;
    EXPECT_FALSE(img.RemoteTaskID.empty());
    EXPECT_EQ(img.CostCents, 30);
    EXPECT_TRUE(fs::exists(img.Path));
  }
  EXPECT_TRUE(base::Contains(run.RemoteRunID, "g-t"));
  EXPECT_FALSE(run.PublishedWorkID.empty());
  EXPECT_TRUE(base::Contains(run.PublishedURL, "/t/work-"));
  auto tasks = gen_->Tasks();
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].model, "gpt-image-2.6");
  EXPECT_EQ(tasks[0].visibility, "private");
  int published = 0, balance = 0;
  for (const auto& e : events()) {
    if (e.Type == "work_published") published++;
    if (e.Type == "balance") balance++;
  }
  // The two images share one run, so the published work is announced once, while a balance event
  // is expected for each paid image.
  EXPECT_EQ(published, 1);
  EXPECT_EQ(balance, 2);
}

// The wanted submissions include the refused ones: two busy answers plus the accepted one make 3.
// An expired quote costs one refused submission, one new quote and one accepted submission, so 2
// and 1.
TEST_F(JobsTest, SiteRecoversFromBusyExpiredQuoteAndTransientFailures) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    int wantSubmissions;
    int wantQuotes;
  };
  std::vector<Case> cases = {
      {"busy twice", [&] { gen_->BusyNext(2); }, 3, 0},
      {"quote expired", [&] { gen_->ExpireQuoteNext(1); }, 2, 1},
      {"two 502s", [&] { gen_->TransientNext(2); }, 3, 0},
  };
  m_->Start(base::Context::Background(), 5);
  int subs = 0, quotes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    std::string runID = insertRun("site:gpt-image-2.6", 1);
    enqueueRun(runID);
    store::Run run = waitRun(runID);
    EXPECT_EQ(run.Status, "done") << run.Images[0].Error;
    // The fake's counters run on across cases, so each case compares the growth since the previous
    // one.
    EXPECT_EQ(gen_->Submissions() - subs, c.wantSubmissions);
    EXPECT_EQ(gen_->Quotes() - quotes, c.wantQuotes);
    subs = gen_->Submissions();
    quotes = gen_->Quotes();
  }
  // The request id is the image's own on every attempt: one task per image.
  EXPECT_EQ(gen_->Tasks().size(), 3u);
}

// One manager serves all cases, and the fake's switches and the token are put back after each. The
// shortened limits in timing are not, so the order of the cases matters.
TEST_F(JobsTest, SiteFaultsEndTheImageWithAClearError) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string wantError;
  };
  std::vector<Case> cases = {
      {"insufficient cash", [&] { gen_->InsufficientCash(true); }, "余额不足"},
      {"task failed", [&] { gen_->FailTasks("内容审核未通过"); }, "内容审核未通过"},
      {"result not an image", [&] { gen_->ResultNotImage(true); }, "不是图片"},
      {"never finishes",
       [&] {
         gen_->NeverFinish(true);
         // Stays at 150 ms for the cases that follow; a new case that needs longer polling belongs
         // before this one.
         m_->timing.pollLimit = std::chrono::milliseconds(150);
       },
       kPollTimeoutText},
      {"busy for too long",
       [&] {
         // 1000 refusals outlast the 150 ms limit by far: even at about 20 ms apart they would
         // take some 20 s.
         gen_->BusyNext(1000);
         m_->timing.busyLimit = std::chrono::milliseconds(150);
       },
       kBusyTimeoutText},
      {"signed out", [&] { token_ = ""; }, "请先登录"},
      {"too many 502s", [&] { gen_->TransientNext(10); }, "bad gateway"},
  };
  m_->Start(base::Context::Background(), 5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    std::string runID = insertRun("site:gpt-image-2.6", 1);
    enqueueRun(runID);
    store::Run run = waitRun(runID);
    EXPECT_EQ(run.Status, "failed");
    EXPECT_EQ(run.Images[0].Status, "failed");
    EXPECT_TRUE(base::Contains(run.Images[0].Error, c.wantError)) << run.Images[0].Error;
    // reset the fake for the next case
    gen_->InsufficientCash(false);
    gen_->FailTasks("");
    gen_->ResultNotImage(false);
    gen_->NeverFinish(false);
    gen_->BusyNext(0);
    gen_->TransientNext(0);
    token_ = "tok";
  }
}

TEST_F(JobsTest, SiteJobsStayWithinTheServiceConcurrency) {
  gen_->SetMaxConcurrent(2);
  // Three polls keep each task open for a while, so that tasks overlap and the limit is really put
  // to the test.
  gen_->SetPollsBeforeDone(3);
  std::string runID = insertRun("site:gpt-image-2.6", 6);
  m_->Start(base::Context::Background(), 5);
  enqueueRun(runID);
  EXPECT_EQ(waitRun(runID).Status, "done");
  // The first check says the limit of 2 was never passed, the second that both slots were used at
  // once; running the jobs one by one would meet only the first.
  EXPECT_LE(gen_->MaxActive(), 2);
  EXPECT_EQ(gen_->MaxActive(), 2);
}

TEST_F(JobsTest, ImagesWaitingForASlotStayQueuedAndCanBeCanceled) {
  gen_->SetMaxConcurrent(1);
  gen_->NeverFinish(true);
  std::string runID = insertRun("site:gpt-image-2.6", 2);
  m_->Start(base::Context::Background(), 5);
  enqueueRun(runID);
  ASSERT_TRUE(testing::WaitFor([&] { return !gen_->Tasks().empty(); }, std::chrono::seconds(10)));
  // Gives the second image time to reach the service if the limit were not kept; without the pause
  // the next check could pass too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(gen_->Tasks().size(), 1u);
  // Either image may have won the slot, so the request id of the only task tells which one is
  // running, and the other must be waiting.
  std::string first = gen_->Tasks()[0].requestId;
  std::string waitingID;
  for (const auto& id : ids_[runID]) {
    auto img = db_->GetImage(id);
    ASSERT_TRUE(img);
    if (Spec::FromJson(img->Meta).requestId != first) waitingID = id;
  }
  ASSERT_FALSE(waitingID.empty());
  EXPECT_EQ(db_->GetImage(waitingID)->Status, "queued");
  // The waiting image first: cancelling the running one first frees the slot, and the waiting
  // image may rightly take it before its own cancel arrives.
  ASSERT_TRUE(m_->Cancel(waitingID));
  for (const auto& id : ids_[runID]) {
    if (id != waitingID) {
      ASSERT_TRUE(m_->Cancel(id));
    }
  }
  store::Run run = waitRun(runID, std::chrono::seconds(5));
  EXPECT_EQ(run.Status, "canceled");
  EXPECT_EQ(gen_->Tasks().size(), 1u);  // the waiting image never reached the service
}

TEST_F(JobsTest, ReferencesTravelAsDataURLs) {
  // The reference must be a real file, since its content is read when the job runs.
  fs::path refPath = tmp_.Write("refs/a.png", FakeProvider::PNG());
  std::string runID = insertRun("site:gpt-image-2.6", 1, {refPath.string()});
  m_->Start(base::Context::Background(), 5);
  enqueueRun(runID);
  EXPECT_EQ(waitRun(runID).Status, "done");
  ASSERT_EQ(gen_->Tasks().size(), 1u);
  EXPECT_EQ(gen_->Tasks()[0].images, 1u);
  // A reference that vanished ends the job with its error rather than a half request.
  std::string gone = insertRun("site:gpt-image-2.6", 1, {(tmp_.path() / "missing.png").string()});
  enqueueRun(gone);
  store::Run run = waitRun(gone);
  EXPECT_EQ(run.Status, "failed");
  EXPECT_TRUE(base::Contains(run.Images[0].Error, "读取参考图失败")) << run.Images[0].Error;
}

TEST_F(JobsTest, CancelAndRetry) {
  // Queued images (workers not started yet) are canceled at once.
  std::string runID = insertRun("prov1:img-model", 2);
  // Enqueued before Start, so the entries stay in the queue while the cancels below change the
  // images in the store.
  enqueueRun(runID);
  for (const auto& id : ids_[runID]) {
    auto r = m_->Cancel(id);
    // The outer result says the call worked, the inner bool whether anything was canceled; a
    // finished image later gives success with false.
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
  }
  auto run = db_->GetRun(runID);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->Status, "canceled");
  EXPECT_EQ(run->Images[0].Error, kCanceledText);
  EXPECT_FALSE(*m_->Cancel(ids_[runID][0]));  // already finished

  m_->Start(base::Context::Background(), 5);
  // The canceled queue entries are skipped; a retry makes the image anew.
  ASSERT_TRUE(m_->Retry(ids_[runID][0]));
  EXPECT_FALSE(m_->Retry(ids_[runID][0]));  // queued: nothing to retry
  // Waits for the image rather than the run, which was already canceled once and has that event in
  // the history.
  ASSERT_TRUE(testing::WaitFor([&] {
    auto img = db_->GetImage(ids_[runID][0]);
    return img && img->Status == "done";
  }, std::chrono::seconds(10)));
  // One image is now done and the other is still canceled, which makes the run partial.
  EXPECT_EQ(waitRun(runID).Status, "partial");

  // A running service job is abandoned promptly.
  gen_->NeverFinish(true);
  std::string slow = insertRun("site:gpt-image-2.6", 1);
  enqueueRun(slow);
  const std::string id = ids_[slow][0];
  ASSERT_TRUE(testing::WaitFor([&] { return !gen_->Tasks().empty(); }, std::chrono::seconds(10)));
  ASSERT_TRUE(m_->Cancel(id));
  store::Run r = waitRun(slow, std::chrono::seconds(5));
  EXPECT_EQ(r.Status, "canceled");
  EXPECT_EQ(r.Images[0].Error, kCanceledText);

  // Retried the moment it reads as canceled, while its worker may still be letting go of it:
  // the retry must not be lost.
  gen_->NeverFinish(false);
  ASSERT_TRUE(m_->Retry(id));
  // waitRun would accept the earlier canceled state, as its event is on record, so this also
  // requires Retry to move the run off that status before it returns.
  EXPECT_EQ(waitRun(slow, std::chrono::seconds(10)).Status, "done");
}

// Linux lists each thread of the process as a directory under /proc/self/task, so counting them
// gives the number of live threads.
size_t threadCount() {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
  return n;
}

TEST_F(JobsTest, AFullQueueLeavesImagesInTheStoreWithoutATaskEach) {
  // A queue of 4 behind two workers held by a service that never finishes.
  auto small = std::make_shared<Manager>(db_, client_, 4);
  // The settings and callbacks are copied before m_ is replaced, since the old manager is released
  // there.
  small->timing = m_->timing;
  small->UserProviders = m_->UserProviders;
  small->KeepPrivate = m_->KeepPrivate;
  small->Emit = m_->Emit;
  // From here the helpers and TearDown work on the small manager; the first one was never started.
  m_ = small;
  gen_->SetMaxConcurrent(2);
  gen_->NeverFinish(true);
  // Two endless jobs take both workers and both service slots, so nothing enqueued later can
  // begin.
  std::string holdID = insertRun("site:gpt-image-2.6", 2);
  m_->Start(base::Context::Background(), 2);
  ASSERT_TRUE(testing::WaitFor([&] { return gen_->Tasks().size() == 2; }, std::chrono::seconds(10)));
  // Measured after both workers are busy, so they are part of the baseline and only threads added
  // by the waiting images count.
  const size_t before = threadCount();
  std::string runID = insertRun("site:gpt-image-2.6", 60);
  enqueueRun(runID);
  for (const auto& id : ids_[runID]) m_->Enqueue(id);  // twice: still one entry each
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LE(threadCount(), before + 4);  // a task per waiting image would be 54
  // Of the 60 images, 4 fit in the queue and the other 56 wait in the store alone, still with
  // status queued.
  EXPECT_EQ(m_->snapshot().queued, 4);
  EXPECT_EQ(m_->snapshot().running, 2);
  int queued = 0;
  for (const auto& id : ids_[runID]) queued += db_->GetImage(id)->Status == "queued" ? 1 : 0;
  EXPECT_EQ(queued, 60);
  // Canceling one that waits in the store only, then letting the service finish: every other
  // image is taken from the store as the queue empties, each once.
  ASSERT_TRUE(m_->Cancel(ids_[runID].back()));
  gen_->NeverFinish(false);
  EXPECT_EQ(waitRun(holdID).Status, "done");
  store::Run run = waitRun(runID, std::chrono::seconds(60));
  EXPECT_EQ(run.Status, "partial");
  int done = 0;
  for (const auto& img : run.Images) done += img.Status == "done" ? 1 : 0;
  EXPECT_EQ(done, 59);
  // 2 held images and 59 finished ones make 61 tasks; the canceled image adds none.
  EXPECT_EQ(gen_->Tasks().size(), 61u);
}

TEST_F(JobsTest, StartRequeuesQueuedAndRunningImages) {
  std::string a = insertRun("prov1:img-model", 2);
  std::string b = insertRun("prov1:img-model", 1);
  // As a crash leaves them: one image running, the others queued, nothing in memory.
  ASSERT_TRUE(db_->UpdateImage(ids_[a][0], {{"status", "running"}}));
  ASSERT_TRUE(db_->UpdateRun(a, {{"status", "running"}}));
  // Nothing was enqueued and no worker runs, so a true answer here can only come from the images
  // in the store.
  EXPECT_TRUE(m_->IsBusy());
  // enqueueRun is left out on purpose: Start alone must find all three images.
  m_->Start(base::Context::Background(), 5);
  EXPECT_EQ(waitRun(a).Status, "done");
  EXPECT_EQ(waitRun(b).Status, "done");
  EXPECT_EQ(provider_.RequestsTo("/images/generations").size(), 3u);
}

TEST_F(JobsTest, StoppingLeavesRunningImagesForTheNextStart) {
  gen_->NeverFinish(true);
  std::string runID = insertRun("site:gpt-image-2.6", 1);
  m_->Start(base::Context::Background(), 5);
  enqueueRun(runID);
  ASSERT_TRUE(testing::WaitFor([&] { return !gen_->Tasks().empty(); }, std::chrono::seconds(10)));
  // TearDown stops this manager a second time, so Stop has to bear being called again.
  m_->Stop();
  auto img = db_->GetImage(ids_[runID][0]);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->Status, "running");  // not failed: the next start takes it up again
  gen_->NeverFinish(false);
  // A second manager on the same store and client stands for the program's next start.
  auto next = std::make_shared<Manager>(db_, client_);
  next->timing = m_->timing;
  // waitRun needs the run's event as well as its status, so without this callback it would use up
  // its whole limit.
  next->Emit = m_->Emit;
  next->UserProviders = m_->UserProviders;
  next->Start(base::Context::Background(), 2);
  EXPECT_EQ(waitRun(runID).Status, "done");
  EXPECT_EQ(gen_->Tasks().size(), 1u);  // the same request id: the service's task is reused
  // TearDown stops only m_, so this manager must be stopped here, before the fixture members its
  // callback uses are destroyed.
  next->Stop();
}

TEST(RunStatusOf, FromImageStatuses) {
  // Only Status is filled in, so the expected results depend on nothing else in the image.
  auto imgs = [](std::vector<std::string> st) {
    std::vector<store::Image> v;
    for (auto& s : st) {
      store::Image img;
      img.Status = s;
      v.push_back(img);
    }
    return v;
  };
  struct Case {
    std::vector<std::string> in;
    std::string want;
  } cases[] = {
      {{"done", "done"}, "done"},
      {{"done", "failed"}, "partial"},
      {{"done", "canceled"}, "partial"},
      {{"failed", "canceled"}, "failed"},
      {{"canceled", "canceled"}, "canceled"},
      {{"queued", "queued"}, "queued"},
      {{"running", "queued"}, "running"},
      {{"done", "queued"}, "running"},
      {{}, "failed"},
  };
  // A run with one image done and one queued counts as running, although none is being made at
  // that moment; a run without images counts as failed.
  for (const auto& c : cases) EXPECT_EQ(RunStatusOf(imgs(c.in)), c.want) << base::Join(c.in, ",");
}

TEST(SpecJSON, KeepsUnknownKeys) {
  Spec s = Spec::FromJson(R"({"modelRef":"site:x","requestId":"r1","mask":"/m.png","custom":{"a":1}})");
  EXPECT_EQ(s.modelRef, "site:x");
  EXPECT_EQ(s.mask, "/m.png");
  Json j = s.ToJson();
  // "custom" is no field of Spec, yet it must survive reading and writing, or saving a spec would
  // drop keys it doesn't know.
  EXPECT_EQ(j["custom"]["a"], 1);
  EXPECT_EQ(j["requestId"], "r1");
  // Unreadable text gives a spec with empty fields rather than an exception.
  EXPECT_EQ(Spec::FromJson("not json").modelRef, "");
}

}  // namespace
}  // namespace velmora::jobs
