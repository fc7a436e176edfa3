// Checks, downloads, staging, apply and the automatic step against a fake feed on loopback,
// with a test key pair and an executable in a temporary folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/ids.h"
#include "base/json.h"
#include "support/fake_release_feed.h"
#include "support/tempdir.h"
#include "updater/rollout.h"
#include "updater/updater.h"

namespace velmora::updater {
namespace {

namespace fs = std::filesystem;
using testing::FakeReply;
using testing::ReadAll;

// googletest builds a new fixture object for each test, so every test starts with an empty folder,
// a new key and its own feed. Updaters made within one test share tmp/updates by default, which is
// how the tests imitate a restart: a second make() reads the state file the first one wrote.
class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest() : feed(key) { exe = tmp.Write("bin/velmora", "old build").string(); }

  // Returns a new value on each call, so a test can change one field for one updater without
  // affecting the next.
  Options options() {
    Options o;
    o.version = "v1.0.0";
    o.dir = (tmp / "updates").string();
    o.feeds = {feed.FeedURL()};
    o.publicKey = key.PublicKey();
    o.http = netutil::NewClient(std::chrono::seconds(10));
    o.feedHttp = netutil::NewClient(std::chrono::seconds(10));
    o.executable = [this]() -> base::Result<std::string> { return exe; };
    // Replace attempts are retried with a pause between them; the empty function removes that
    // pause from the tests.
    o.replaceSleep = [](std::chrono::milliseconds) {};
    return o;
  }
  std::shared_ptr<Updater> make(Options o) {
    auto u = std::make_shared<Updater>(std::move(o));
    // Mode is set after construction and reads the fixture's field on each call, so a test can
    // assign mode later and the same updater sees it. The updater must not be used after the
    // fixture is gone, since the lambda holds this.
    u->Mode = [this] { return mode; };
    return u;
  }
  std::shared_ptr<Updater> make() { return make(options()); }
  // Reads the file afresh each time, so the result shows what the updater has written so far and
  // not what it holds in memory. Text that does not parse gives a default Json.
  base::Json state() {
    auto j = base::ParseJSON(ReadAll(tmp / "updates" / "state.json"));
    return j ? *j : base::Json();
  }

  testing::TempDir tmp;
  // Declared before feed because members are initialised in declaration order and the constructor
  // passes key to feed.
  testing::TestSigner key;
  testing::FakeReleaseFeed feed;
  std::string exe;
  std::string mode = "auto";
  base::Context ctx = base::Context::Background();
};

TEST_F(UpdaterTest, StartsWithTheRunningVersion) {
  auto u = make();
  // The whole text is compared, so this also pins the field order and the absence of optional
  // fields, such as error and stagedVersion, while they are empty.
  EXPECT_EQ(base::Marshal(base::EncodeJSON(u->GetStatus())),
            R"({"current":"v1.0.0","latest":"","notes":"","available":false,"checking":false,"downloading":false,)"
            R"("progress":0,"ready":false,"autoMode":"auto"})");
}

TEST_F(UpdaterTest, CheckFindsACompleteNewerRelease) {
  feed.Publish({});
  auto u = make();
  auto st = u->Check(ctx);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(st->available);
  // The status drops the v of the tag, while the cached release below keeps it as v9.9.9.
  EXPECT_EQ(st->latest, "9.9.9");
  EXPECT_EQ(st->notes, "更快的出图");
  EXPECT_EQ(st->assetName, "velmora-linux-amd64");
  EXPECT_FALSE(st->checking);
  auto req = feed.server().Last();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Header("User-Agent"), "velmora-client/v1.0.0");
  EXPECT_EQ(state()["cachedRelease"]["tag_name"], "v9.9.9");
  // The address is stored with the release because an entity tag is meaningful only to the feed
  // that issued it.
  EXPECT_EQ(state()["cachedRelease"]["feed"], feed.FeedURL());

  // A newer release that lacks its signature, or an older one, is not available.
  testing::FakeRelease noSig;
  noSig.withSig = false;
  feed.Publish(noSig);
  // The same updater is used again, so a later check must also withdraw the availability that an
  // earlier one reported.
  EXPECT_FALSE(u->Check(ctx)->available);
  testing::FakeRelease old;
  old.tag = "v0.9.0";
  feed.Publish(old);
  EXPECT_FALSE(u->Check(ctx)->available);
}

TEST_F(UpdaterTest, FailingFeedsAreSkippedAndTheLastErrorShown) {
  testing::FakeHttpServer broken;
  broken.Reply("GET", "/latest.json", FakeReply::Json("{}", 500));
  feed.server().Reply("GET", "/latest.json", FakeReply::Json(R"({"name":"no tag"})"));
  auto o = options();
  // Feeds are tried in order. The first answers 200 but has no tag and the second answers 500, so
  // the error that surfaces is the second one's.
  o.feeds = {feed.FeedURL(), broken.URL() + "/latest.json"};
  auto u = make(o);
  auto st = u->Check(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), broken.HostPort() + " 返回 500");
  // The caller gets the bare error; the status carries the same text behind a prefix meant for
  // display.
  EXPECT_EQ(u->GetStatus().error, "检查更新失败：" + broken.HostPort() + " 返回 500");
  EXPECT_FALSE(u->GetStatus().checking);

  // The first feed answering with a release without a version also fails; the second succeeds.
  feed.Publish({});
  o.feeds = {broken.URL() + "/latest.json", feed.FeedURL()};
  auto u2 = make(o);
  ASSERT_TRUE(u2->Check(ctx));
  // The failure of the first feed must not linger in the status once a later feed has answered.
  EXPECT_TRUE(u2->GetStatus().error.empty());

  // A build without any feed says so.
  o.feeds.clear();
  auto none = make(o);
  ASSERT_FALSE(none->Check(ctx));
  EXPECT_EQ(none->GetStatus().error, "检查更新失败：此版本未配置更新源");

  // A feed larger than its limit fails clearly.
  feed.server().Reply("GET", "/latest.json", FakeReply::Json(std::string(kMaxFeedBytes + 10, ' ')));
  o.feeds = {feed.FeedURL()};
  auto u3 = make(o);
  auto big = u3->Check(ctx);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), feed.server().HostPort() + " 的发布信息超过体积上限（4194304 字节）");
  EXPECT_FALSE(u3->GetStatus().available);
}

TEST_F(UpdaterTest, EntityTagReusesTheCachedReleaseOnlyFromItsFeed) {
  feed.Publish({});
  feed.server().Handle("GET", "/latest.json", [&](const testing::RecordedRequest& r) {
    // The 304 has no body, so the second check can learn the version only from the release cached
    // in the state file.
    if (r.Header("If-None-Match") == "\"e1\"") return FakeReply::Json("", 304);
    FakeReply rep = FakeReply::Json(R"({"tag_name":"v9.9.9","assets":[]})");
    rep.headers.emplace_back("ETag", "\"e1\"");
    return rep;
  });
  auto u = make();
  ASSERT_TRUE(u->Check(ctx));
  EXPECT_EQ(state()["etag"], "\"e1\"");
  auto second = u->Check(ctx);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->latest, "9.9.9");
  EXPECT_EQ(feed.server().Last()->Header("If-None-Match"), "\"e1\"");

  // Another feed answering 304 without having given the tag is an error; the next one is tried.
  testing::FakeHttpServer other;
  other.Reply("GET", "/latest.json", FakeReply::Json("", 304));
  auto o = options();
  o.feeds = {other.URL() + "/latest.json"};
  // This updater shares the state folder, so it does find the stored tag and release. They belong
  // to the first feed's address, so no If-None-Match is sent and the 304 cannot be answered from
  // the cache.
  auto u2 = make(o);
  auto st = u2->Check(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), other.HostPort() + " 返回 304");
  EXPECT_FALSE(other.Last()->HasHeader("If-None-Match"));
}

TEST_F(UpdaterTest, CheckAutoReusesARecentCheck) {
  feed.Publish({});
  auto u = make();
  auto first = u->Check(ctx);
  ASSERT_TRUE(first);
  feed.server().ClearRequests();
  auto again = make()->CheckAuto(ctx);  // a new process: the cooldown lives in the state file
  ASSERT_TRUE(again);
  EXPECT_TRUE(feed.server().Requests().empty());
  // An equal time shows that the result was restored from the earlier check and not stamped anew.
  // Availability is still present although this updater has asked no feed.
  EXPECT_EQ(again->checkedAt, first->checkedAt);
  EXPECT_TRUE(again->available);
}

TEST_F(UpdaterTest, DownloadStagesAVerifiedInstallerAndApplyReplacesTheExecutable) {
  feed.Publish({});
  auto u = make();
  std::vector<int64_t> progress;
  std::mutex mu;
  u->OnChange = [&](const Status& s) {
    std::lock_guard<std::mutex> l(mu);
    // Updates outside the download are left out, so the first value collected is the one sent when
    // the download starts.
    if (s.downloading) progress.push_back(s.progress);
  };
  ASSERT_TRUE(u->Check(ctx));
  ASSERT_TRUE(u->Download(ctx));
  Status st = u->GetStatus();
  EXPECT_TRUE(st.ready);
  EXPECT_EQ(st.progress, 100);
  EXPECT_EQ(st.stagedVersion, "9.9.9");
  EXPECT_TRUE(st.autoApplyOnQuit);
  const std::string staged = (tmp / "updates" / "velmora-linux-amd64").string();
  EXPECT_EQ(ReadAll(staged), "new build");
  EXPECT_FALSE(fs::exists(staged + ".part"));
  EXPECT_EQ(state()["stagedPath"], staged);
  // The recorded hash lets a later start, or the quit path, notice a staged file that has changed
  // since.
  EXPECT_EQ(state()["stagedSha256"], base::Sha256Hex("new build"));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), 0);

  // Staged already: no request at all.
  feed.server().ClearRequests();
  ASSERT_TRUE(u->Download(ctx));
  EXPECT_TRUE(feed.server().Requests().empty());

  auto path = u->Apply();
  ASSERT_TRUE(path) << path.error().message();
  // The path is compared in canonical form because the temporary folder may itself be reached
  // through a symbolic link.
  EXPECT_EQ(*path, fs::canonical(exe).string());
  EXPECT_EQ(ReadAll(exe), "new build");
  EXPECT_EQ(ReadAll(exe + ".old"), "old build");
  EXPECT_FALSE(u->GetStatus().ready);
  // The record must go together with the stage, or the next start would offer an update that is
  // already in place.
  EXPECT_FALSE(state().contains("stagedVersion"));
  // A second apply in the same process touches nothing.
  fs::remove(exe + ".old");
  // The backup was deleted just before, so a repeated replace would show itself by creating it
  // again. The second call returns the same path as the first.
  EXPECT_EQ(*u->Apply(), *path);
  EXPECT_FALSE(fs::exists(exe + ".old"));
}

// The file already holds the bytes the feed publishes, so its hash fits the signed list and the
// installer itself is not requested.
TEST_F(UpdaterTest, AnInstallerAlreadyInTheFolderIsStagedWithoutDownload) {
  feed.Publish({});
  tmp.Write("updates/velmora-linux-amd64", "new build");
  auto u = make();
  ASSERT_TRUE(u->Check(ctx));
  ASSERT_TRUE(u->Download(ctx));
  EXPECT_TRUE(u->GetStatus().ready);
  EXPECT_EQ(feed.server().Count("/dl/velmora-linux-amd64"), 0u);
}

TEST_F(UpdaterTest, BadListsAndInstallersStageNothing) {
  struct Case {
    const char* what;
    testing::FakeRelease release;
    std::string installerServed;  // empty: as published
    std::string message;
  };
  testing::FakeRelease tampered;
  // The suffix is added after signing, so the signature no longer fits even though the installer's
  // own line is unchanged.
  tampered.sumsSuffix = "0000  extra\n";
  testing::FakeRelease noSig;
  noSig.withSig = false;
  std::vector<Case> cases{
      {"list changed after signing", tampered, "", "签名校验失败，已拒绝此更新"},
      {"installer swapped", {}, "evil build", "安装包校验失败，已丢弃"},
  };
  for (const auto& c : cases) {
    // Each case has its own folder; a file or state left by one case could otherwise be picked up
    // by the next.
    testing::TempDir dir;
    feed.Publish(c.release);
    if (!c.installerServed.empty()) {
      // Replaces the reply after Publish, so the signed list still has the hash of the published
      // build and the served bytes alone differ.
      feed.server().Reply("GET", "/dl/velmora-linux-amd64", FakeReply::Bytes(c.installerServed, "application/octet-stream"));
    }
    auto o = options();
    o.dir = (dir / "updates").string();
    auto u = make(o);
    ASSERT_TRUE(u->Check(ctx)) << c.what;
    auto st = u->Download(ctx);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().message(), c.message) << c.what;
    EXPECT_EQ(u->GetStatus().error, c.message) << c.what;
    EXPECT_FALSE(u->GetStatus().downloading) << c.what;
    EXPECT_FALSE(u->GetStatus().ready) << c.what;
    EXPECT_FALSE(fs::exists(dir / "updates" / "velmora-linux-amd64")) << c.what;
    EXPECT_FALSE(fs::exists(dir / "updates" / "velmora-linux-amd64.part")) << c.what;
    // Apply must report that nothing is staged, which confirms that the failed download left no
    // usable record.
    auto apply = u->Apply();
    ASSERT_FALSE(apply);
    EXPECT_EQ(apply.error().message(), "没有已下载的更新");
  }
  // Without a release nothing starts.
  auto fresh = make();
  EXPECT_EQ(fresh->Download(ctx).error().message(), "没有可用的新版本");
  // No key built in.
  feed.Publish({});
  auto o = options();
  o.publicKey = "";
  // Without a key a check still works and can announce the release; the refusal comes at the
  // download, where the list has to be verified.
  auto nokey = make(o);
  ASSERT_TRUE(nokey->Check(ctx));
  EXPECT_EQ(nokey->Download(ctx).error().message(), "此版本未内置更新公钥，不能自动更新");
}

// Two separate checks guard a staged file. Apply compares it with the signed list, while
// ApplyIfReady first compares it with the hash in the state file, so the same edit gives two
// different messages.
TEST_F(UpdaterTest, ApplyChecksTheStagedFileAgainstTheSignedListAgain) {
  feed.Publish({});
  auto u = make();
  ASSERT_TRUE(u->Check(ctx));
  ASSERT_TRUE(u->Download(ctx));
  // Changed on disk after staging: the replace is refused and the old executable stays.
  tmp.Write("updates/velmora-linux-amd64", "tampered");
  auto r = u->Apply();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "替换程序失败：已暂存更新包与签名清单不一致");
  EXPECT_EQ(ReadAll(exe), "old build");

  // At quit the hash recorded at staging is checked first.
  auto [applied, err] = u->ApplyIfReady();
  EXPECT_FALSE(applied);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "已暂存更新包校验不一致，已跳过退出自动安装");
  EXPECT_EQ(ReadAll(exe), "old build");
}

TEST_F(UpdaterTest, ApplyAtQuitFollowsTheMode) {
  feed.Publish({});
  auto u = make();
  ASSERT_TRUE(u->Check(ctx));
  ASSERT_TRUE(u->Download(ctx));
  for (const char* m : {"off", "notify"}) {
    mode = m;
    // The mode is read through a function and a change does not announce itself, so SyncMode is
    // needed to bring the status up to date.
    u->SyncMode();
    EXPECT_FALSE(u->GetStatus().autoApplyOnQuit) << m;
    // The pair tells two kinds of false apart: without an error the update was not due, with one
    // it was tried or refused for a fault.
    auto [applied, err] = u->ApplyIfReady();
    EXPECT_FALSE(applied) << m;
    EXPECT_FALSE(err) << m;
    EXPECT_EQ(ReadAll(exe), "old build") << m;
  }
  mode = "auto";
  bool busy = true;
  u->IsBusy = [&] { return busy; };
  // Being busy leaves the stage in place, so the same call succeeds below once busy is false.
  EXPECT_FALSE(u->ApplyIfReady().first);
  busy = false;
  auto [applied, err] = u->ApplyIfReady();
  EXPECT_TRUE(applied);
  EXPECT_FALSE(err);
  EXPECT_EQ(ReadAll(exe), "new build");
}

TEST_F(UpdaterTest, AFailedReplaceAtQuitIsNotRetried) {
  feed.Publish({});
  auto o = options();
  // The error arises before any file is touched, which makes the replace fail in the same way on
  // every run.
  o.executable = []() -> base::Result<std::string> { return base::Fail("no executable"); };
  auto u = make(o);
  ASSERT_TRUE(u->Check(ctx));
  ASSERT_TRUE(u->Download(ctx));
  auto [applied, err] = u->ApplyIfReady();
  EXPECT_FALSE(applied);
  ASSERT_TRUE(err);
  // The mark names the version, so it can be matched to this stage. The second call then returns
  // false without an error: the attempt is skipped, not repeated.
  EXPECT_EQ(state()["applyFailedVersion"], "9.9.9");
  EXPECT_TRUE(u->GetStatus().applyFailed);
  EXPECT_FALSE(u->GetStatus().autoApplyOnQuit);
  auto second = u->ApplyIfReady();
  EXPECT_FALSE(second.first);
  EXPECT_FALSE(second.second);
  // The next process restores the stage with the mark.
  auto next = make(o);
  EXPECT_TRUE(next->GetStatus().ready);
  EXPECT_TRUE(next->GetStatus().applyFailed);
}

TEST_F(UpdaterTest, LoadStagedRestoresOrClearsTheRecord) {
  feed.Publish({});
  {
    auto u = make();
    ASSERT_TRUE(u->Check(ctx));
    ASSERT_TRUE(u->Download(ctx));
  }
  // No check runs here; availability, version and notes have to come from the state file, and
  // progress is shown as complete.
  auto restored = make();
  Status st = restored->GetStatus();
  EXPECT_TRUE(st.ready);
  EXPECT_TRUE(st.available);
  EXPECT_EQ(st.latest, "9.9.9");
  EXPECT_EQ(st.notes, "更快的出图");
  EXPECT_EQ(st.progress, 100);

  // Running that version already: the staged file and its record go.
  auto o = options();
  o.version = "v9.9.9";
  auto same = make(o);
  EXPECT_FALSE(same->GetStatus().ready);
  EXPECT_FALSE(fs::exists(tmp / "updates" / "velmora-linux-amd64"));
  EXPECT_FALSE(state().contains("stagedVersion"));
}

TEST_F(UpdaterTest, AnEditedStagedFileIsForgottenAtStart) {
  feed.Publish({});
  {
    auto u = make();
    ASSERT_TRUE(u->Check(ctx));
    ASSERT_TRUE(u->Download(ctx));
  }
  // The new content no longer fits the recorded hash, so the constructor drops the record instead
  // of offering the file.
  tmp.Write("updates/velmora-linux-amd64", "edited");
  auto u = make();
  EXPECT_FALSE(u->GetStatus().ready);
  EXPECT_FALSE(state().contains("stagedPath"));
}

// AutoStep returns how long to wait before it should run again. In this test it is zero when the
// mode is off or the work is done, and 120 seconds when the application is busy.
TEST_F(UpdaterTest, AutoStepDownloadsInAutoModeOnly) {
  feed.Publish({});
  mode = "off";
  auto u = make();
  EXPECT_EQ(u->AutoStep(ctx), base::Duration::zero());
  EXPECT_TRUE(feed.server().Requests().empty());

  mode = "notify";
  EXPECT_EQ(u->AutoStep(ctx), base::Duration::zero());
  EXPECT_TRUE(u->GetStatus().available);
  EXPECT_FALSE(u->GetStatus().ready);
  // In notify mode the step checks but requests nothing below /dl/.
  EXPECT_EQ(feed.server().Count("/dl/*"), 0u);

  mode = "auto";
  bool busy = true;
  u->IsBusy = [&] { return busy; };
  EXPECT_EQ(u->AutoStep(ctx), std::chrono::seconds(120));
  busy = false;
  EXPECT_EQ(u->AutoStep(ctx), base::Duration::zero());
  EXPECT_TRUE(u->GetStatus().ready);
}

TEST_F(UpdaterTest, FailedAutomaticDownloadsBackOff) {
  testing::FakeRelease r;
  feed.Publish(r);
  feed.server().Reply("GET", "/dl/velmora-linux-amd64", FakeReply::Json("gone", 404));
  auto now = *base::ParseRFC3339("2026-12-26T10:00:00Z");
  auto o = options();
  // The clock is a variable captured by reference, so the test moves through hours of back-off
  // without waiting.
  o.now = [&] { return now; };
  auto u = make(o);
  std::vector<std::string> reported;
  u->OnDownloadError = [&](const std::string& v, const base::Error& e) { reported.push_back(v + " " + e.message()); };
  // A failed download is reported through OnDownloadError and kept in the state file; the step
  // itself still returns zero.
  EXPECT_EQ(u->AutoStep(ctx), base::Duration::zero());
  EXPECT_EQ(reported, (std::vector<std::string>{"9.9.9 下载失败：404"}));
  EXPECT_EQ(state()["autoFailCount"], 1);
  EXPECT_EQ(state()["nextRetryAt"], "2026-12-26T10:30:00Z");
  // Within the back-off nothing is downloaded; the step asks to come back when it ends.
  now += std::chrono::minutes(10);
  // It is 10:10 and the retry is due at 10:30, so 20 minutes remain.
  EXPECT_EQ(u->AutoStep(ctx), std::chrono::minutes(20));
  EXPECT_EQ(reported.size(), 1u);
  now += std::chrono::minutes(21);
  (void)u->AutoStep(ctx);
  EXPECT_EQ(state()["autoFailCount"], 2);
  // The second attempt runs at 10:31 and its pause is two hours, compared with 30 minutes after
  // the first.
  EXPECT_EQ(state()["nextRetryAt"], "2026-12-26T12:31:00Z");
  now += std::chrono::hours(3);
  (void)u->AutoStep(ctx);
  EXPECT_EQ(state()["autoFailCount"], 3);
  now += std::chrono::hours(7);
  feed.server().ClearRequests();
  // After three failures the version is given up by the automatic step. The zero result tells this
  // apart from a back-off, which would return the time left.
  EXPECT_EQ(u->AutoStep(ctx), base::Duration::zero());
  EXPECT_EQ(feed.server().Count("/dl/*"), 0u);
  // A successful download through the API clears the count.
  feed.Publish(r);
  ASSERT_TRUE(u->Download(ctx));
  EXPECT_FALSE(state().contains("autoFailCount"));
}

// With a share of 100 the bucket cannot exclude this install, so what holds the download back is
// the spread over time. The clock stands still at one moment, which keeps the wait from running
// out.
TEST_F(UpdaterTest, RolloutDeferralShowsInTheStatus) {
  testing::FakeRelease r;
  r.rolloutPercent = 100;
  feed.Publish(r);
  auto published = *base::ParseRFC3339("2026-12-20T08:00:00Z");
  auto o = options();
  o.now = [&] { return published; };
  auto u = make(o);
  int bucket = 0;
  std::string key;
  // An install key whose bucket is not 0, so that the spread defers it.
  for (int i = 0; bucket == 0; ++i) {
    key = "k" + std::to_string(i);
    // A bucket of 0 would get no delay at all, so keys k0, k1 and so on are tried until one lands
    // elsewhere.
    bucket = RolloutBucket(key, "v9.9.9");
  }
  u->BucketKey = [&] { return key; };
  auto wait = u->AutoStep(ctx);
  EXPECT_GT(wait, base::Duration::zero());
  EXPECT_FALSE(u->GetStatus().autoDeferredUntil.empty());
  EXPECT_FALSE(u->GetStatus().ready);
}

}  // namespace
}  // namespace velmora::updater
