// The built executable, signed in to the fake web service, is killed while auto-share entries
// are counting down and one is publishing; after a restart the entries stand canceled and
// failed with their reasons, nothing resumes publishing on its own, and the service saw no
// publication twice. Restarted signed in, the start-up scan queues again what only waited for
// its countdown, never the interrupted work. An interrupted inspiration card that the service
// stored is recorded as published on retry, not published a second time.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "base/json.h"
#include "inspirations/records.h"
#include "media/images.h"
#include "support/raw_http.h"
#include "store/store.h"
#include "support/fake_site_account.h"
#include "support/fake_site_publish.h"
#include "support/tempdir.h"
#include "support/velmora_process.h"
#include "support/wait.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using base::Json;
using namespace std::chrono_literals;

// A velmora in browser mode with its address and the page token.
struct Running {
  VelmoraProcess proc;
  int port = 0;
  std::string token;

  Running(const std::string& exe, const std::string& home, const std::vector<std::string>& env = {})
      : proc(exe, home, {"web", "--port", "0", "--no-open"}, env) {
    std::regex addr(R"(Web 模式已就绪：http://127\.0\.0\.1:(\d+))");
    std::smatch m;
    if (!proc.WaitForOutput("按 Ctrl+C 停止。")) return;
    const std::string& printed = proc.printed();
    if (!std::regex_search(printed, m, addr)) return;
    port = std::stoi(m[1]);
    RawResponse page = Request(port, "GET", "/");
    std::string cookie = page.header("Set-Cookie");
    if (cookie.rfind("vm=", 0) == 0) token = cookie.substr(3, cookie.find(';') - 3);
  }

  Json call(const std::string& method, const std::string& target, const std::string& body = {}, int* status = nullptr) {
    RawResponse r = Request(port, method, target, {{"X-Velmora-Token", token}, {"Content-Type", "application/json"}}, body);
    if (status) *status = r.status;
    auto j = base::ParseJSON(r.body);
    return j ? *j : Json(r.body);
  }

  // Publishes entry id at once and kills the process with SIGKILL while the service holds the
  // publication back. False (with the reason reported) unless the service received it (started)
  // and the entry stood "publishing" when the kill came.
  bool killWhilePublishing(const std::string& id, const std::function<bool()>& started, int* status = nullptr) {
    Json nowAnswer;
    std::thread now([&] { nowAnswer = call("POST", "/api/auto-share/" + id + "/now"); });
    bool reached = WaitFor(started, 30s);
    bool publishing = reached && WaitFor([&] { return item(id)["status"] == "publishing"; }, 30s);
    int st = proc.KillAndWait(SIGKILL);
    now.join();
    if (status) *status = st;
    if (!reached) ADD_FAILURE() << "the service received no publication: " << nowAnswer.dump();
    else if (!publishing) ADD_FAILURE() << "the entry was not publishing when killed";
    return reached && publishing;
  }

  Json item(const std::string& id) {
    Json snap = call("GET", "/api/auto-share");
    for (const auto& it : snap["items"]) {
      if (it["id"] == id) return it;
    }
    return nullptr;
  }
};

// A data root with the works category on and three finished works made before, with their
// picture files in the works folder.
void prepareHome(const std::string& home, const std::string& siteBase) {
  std::string works = home + "/works";
  fs::create_directories(works);
  {
    std::ofstream f(fs::path(home) / "settings.json");
    f << base::Marshal(Json{{"siteBase", siteBase},
                            {"worksDir", works},
                            {"telemetryDisabled", true},
                            {"privacyConsentVersion", "2026-11"},
                            {"privacyConsentAt", "2026-12-26T10:00:00Z"},
                            {"autoShareOnboarded", true},
                            {"autoShare", {{"works", {{"enabled", true}, {"defaultPrice", 2}}}}}});
  }
  auto db = store::DB::Open(home + "/db.sqlite");
  ASSERT_TRUE(db);
  for (int i = 0; i < 3; ++i) {
    store::Run run;
    run.ID = "run_old" + std::to_string(i);
    run.Title = "旧作品 " + std::to_string(i);
    run.Status = "done";
    run.Mode = "single";
    run.Recipe = R"({"styleIds":["水彩"]})";
    run.Dir = works + "/" + run.ID;
    fs::create_directories(run.Dir);
    store::Image img;
    img.ID = run.ID + "-0";
    img.Status = "done";
    img.Path = run.Dir + "/0.png";
    std::ofstream(img.Path, std::ios::binary) << media::testimg::Make("png", 32, 32);
    std::vector<store::Image> imgs{img};
    ASSERT_TRUE((*db)->InsertRun(run, imgs));
  }
}

TEST(AutoShareRestart, KilledWhileQueuedAndPublishingNothingIsPublishedTwice) {
  std::string exe = VelmoraProcess::Executable();
  ASSERT_FALSE(exe.empty());
  ASSERT_TRUE(fs::exists(exe)) << exe;

  TempDir t;
  FakeSiteAccount account;
  FakeSitePublish service(account.site());
  std::string home = (t.path() / "home").string();
  ASSERT_NO_FATAL_FAILURE(prepareHome(home, account.URL()));

  account.Device("dev-1", "ABCD-1234", 1, 120);
  account.TokenAnswers({FakeSiteAccount::Granted("tok-1", "zhang")});
  account.site().SetToken("tok-1");
  service.SetPublishDelay(5s);

  std::string publishingID;
  std::vector<std::string> queued;
  {
    Running first(exe, home);
    ASSERT_GT(first.port, 0) << first.proc.printed();
    ASSERT_FALSE(first.token.empty());
    first.call("POST", "/api/account/login");
    ASSERT_TRUE(WaitFor([&] { return first.call("GET", "/api/account/login?check=1")["status"] == "ok"; }, 15s));

    // Signing in scans the enabled categories: the three older works are queued.
    Json snap;
    ASSERT_TRUE(WaitFor([&] {
      snap = first.call("GET", "/api/auto-share");
      return snap["pendingCount"] == 3;
    }, 10s)) << snap.dump();
    EXPECT_EQ(first.call("POST", "/api/auto-share/scan")["queued"], 0);  // nothing twice
    for (const auto& it : snap["items"]) {
      EXPECT_EQ(it["status"], "pending");
      EXPECT_EQ(it["historical"], true);
      queued.push_back(it["id"]);
    }
    ASSERT_EQ(queued.size(), 3u);
    publishingID = queued[0];

    // One entry is published at once; the fake service holds its answer back.
    int status = 0;
    ASSERT_TRUE(first.killWhilePublishing(publishingID, [&] { return service.Started() == 1; }, &status));
    EXPECT_TRUE(WIFSIGNALED(status));
  }

  Running second(exe, home);
  ASSERT_GT(second.port, 0) << second.proc.printed();
  Json snap = second.call("GET", "/api/auto-share");
  ASSERT_EQ(snap["items"].size(), 3u) << snap.dump();
  for (const auto& it : snap["items"]) {
    EXPECT_FALSE(it.contains("scheduledAt")) << it.dump();
    if (it["id"] == publishingID) {
      EXPECT_EQ(it["status"], "failed");
      EXPECT_EQ(it["reason"], "上次退出时发布中断，可点击重试");
    } else {
      EXPECT_EQ(it["status"], "canceled");
      EXPECT_EQ(it["reason"], "客户端已重启，已取消上次未完成的倒计时");
    }
  }
  EXPECT_EQ(snap["pendingCount"], 0);
  EXPECT_EQ(snap["failedCount"], 1);

  // The held publication ends on the service's side; nothing starts again by itself, so the
  // service saw each work at most once.
  EXPECT_TRUE(WaitFor([&] { return service.Works().size() == 1; }, 10s));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(service.Started(), 1);
  EXPECT_TRUE(service.Repeated().empty());
  EXPECT_EQ(service.Works().size(), 1u);
  second.proc.KillAndWait(SIGTERM);
}

// The keyring keeps the sign-in across a restart (the test build takes it from the
// environment): the start-up scan runs signed in.
TEST(AutoShareRestart, RestartedSignedInTheInterruptedWorkIsLeftToTheUser) {
  std::string exe = VelmoraProcess::Executable();
  ASSERT_FALSE(exe.empty());
  ASSERT_TRUE(fs::exists(exe)) << exe;

  TempDir t;
  FakeSiteAccount account;
  FakeSitePublish service(account.site());
  std::string home = (t.path() / "home").string();
  ASSERT_NO_FATAL_FAILURE(prepareHome(home, account.URL()));
  account.site().SetToken("tok-1");
  const std::vector<std::string> signedIn = {"VELMORA_TEST_SITE_TOKEN=tok-1"};
  service.SetPublishDelay(5s);

  std::string interrupted, interruptedRun;
  {
    Running first(exe, home, signedIn);
    ASSERT_GT(first.port, 0) << first.proc.printed();
    // The start-up scan of the signed-in user queues the three older works.
    Json snap;
    ASSERT_TRUE(WaitFor([&] {
      snap = first.call("GET", "/api/auto-share");
      return snap["pendingCount"] == 3;
    }, 60s)) << snap.dump();
    interrupted = snap["items"][0]["id"];
    interruptedRun = snap["items"][0]["targetId"];

    ASSERT_TRUE(first.killWhilePublishing(interrupted, [&] { return service.Started() == 1; }));
  }
  // The service finishes the held publication: it has the work.
  ASSERT_TRUE(WaitFor([&] { return service.Works().size() == 1; }, 30s));
  service.SetPublishDelay(0ms);

  Running second(exe, home, signedIn);
  ASSERT_GT(second.port, 0) << second.proc.printed();
  auto pendingTargets = [&] {
    std::set<std::string> out;
    Json snap = second.call("GET", "/api/auto-share");
    for (const auto& it : snap["items"]) {
      if (it["status"] == "pending") out.insert(it["targetId"]);
    }
    return out;
  };
  // The start-up scan queues again the two works that only waited for their countdowns.
  ASSERT_TRUE(WaitFor([&] { return pendingTargets().size() == 2; }, 60s)) << second.call("GET", "/api/auto-share").dump();
  // A scan now (whatever the start-up scan has done by then) adds nothing.
  EXPECT_EQ(second.call("POST", "/api/auto-share/scan")["queued"], 0);
  std::set<std::string> pending = pendingTargets();
  EXPECT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending.count(interruptedRun), 0u) << "the interrupted work is not queued again";
  Json entry = second.item(interrupted);
  EXPECT_EQ(entry["status"], "failed");
  EXPECT_EQ(entry["reason"], "上次退出时发布中断，可点击重试");
  EXPECT_EQ(entry["interrupted"], true);
  (void)second.call("POST", "/api/auto-share/skip-all");
  EXPECT_TRUE(service.Repeated().empty());

  // The retry asks the service first: it holds the work, so nothing is sent again.
  Json retried = second.call("POST", "/api/auto-share/" + interrupted + "/retry");
  EXPECT_EQ(second.item(interrupted)["status"], "published") << retried.dump();
  EXPECT_NE(second.item(interrupted).value("url", ""), "") << retried.dump();
  EXPECT_TRUE(service.Repeated().empty());
  EXPECT_EQ(service.Works().size(), 1u);
  second.proc.KillAndWait(SIGTERM);
}

// A data root with the inspirations category on and two cards with their own pictures and
// source posts, as the library stores clips.
void prepareCards(const std::string& home, const std::string& siteBase) {
  std::string pictures = home + "/library/inspirations";
  fs::create_directories(pictures);
  {
    std::ofstream f(fs::path(home) / "settings.json");
    f << base::Marshal(Json{{"siteBase", siteBase},
                            {"telemetryDisabled", true},
                            {"privacyConsentVersion", "2026-11"},
                            {"privacyConsentAt", "2026-12-26T10:00:00Z"},
                            {"autoShareOnboarded", true},
                            {"autoShare", {{"inspirations", {{"enabled", true}, {"defaultPrice", 3}}}}}});
  }
  auto db = store::DB::Open(home + "/db.sqlite");
  ASSERT_TRUE(db);
  inspirations::Store cards(*db, pictures);
  for (int i = 0; i < 2; ++i) {
    std::string id = "insp_20261227T100000_00000000000" + std::to_string(i);
    inspirations::Data d;
    d.title = "雨夜霓虹街角 " + std::to_string(i);
    d.prompt = "a rainy neon street corner at night, hand-drawn ink and watercolour, variant " + std::to_string(i);
    d.source = "x";
    d.sourceUrl = "https://x.com/painter/status/18" + std::to_string(i);
    d.sourceAuthor = "painter";
    d.imagePath = pictures + "/" + id + ".png";
    std::ofstream(d.imagePath, std::ios::binary) << media::testimg::Make("png", 40 + 8 * i, 32);
    ASSERT_TRUE(cards.saveInspiration(id, d));
  }
}

TEST(AutoShareRestart, AnInterruptedCardTheServiceStoredIsRecordedOnRetry) {
  std::string exe = VelmoraProcess::Executable();
  ASSERT_FALSE(exe.empty());
  ASSERT_TRUE(fs::exists(exe)) << exe;

  TempDir t;
  FakeSiteAccount account;
  FakeSitePublish service(account.site());
  std::string home = (t.path() / "home").string();
  ASSERT_NO_FATAL_FAILURE(prepareCards(home, account.URL()));
  account.site().SetToken("tok-1");
  const std::vector<std::string> signedIn = {"VELMORA_TEST_SITE_TOKEN=tok-1"};
  service.DedupCards(true);
  service.SetPublishDelay(5s);

  std::string interrupted, card;
  {
    Running first(exe, home, signedIn);
    ASSERT_GT(first.port, 0) << first.proc.printed();
    Json snap;
    ASSERT_TRUE(WaitFor([&] {
      snap = first.call("GET", "/api/auto-share");
      return snap["pendingCount"] == 2;
    }, 60s)) << snap.dump();
    interrupted = snap["items"][0]["id"];
    card = snap["items"][0]["targetId"];
    ASSERT_EQ(snap["items"][0]["kind"], "inspiration");

    ASSERT_TRUE(first.killWhilePublishing(interrupted, [&] { return service.CardsStarted() == 1; }));
  }
  // The service stores the card the workbench never heard back about.
  ASSERT_TRUE(WaitFor([&] { return service.Cards().size() == 1; }, 30s));
  service.SetPublishDelay(0ms);

  Running second(exe, home, signedIn);
  ASSERT_GT(second.port, 0) << second.proc.printed();
  Json entry = second.item(interrupted);
  EXPECT_EQ(entry["status"], "failed");
  EXPECT_EQ(entry["interrupted"], true);
  // The other card only waited for its countdown: the start-up scan queues it again; it is
  // skipped here so that only the retry publishes.
  ASSERT_TRUE(WaitFor([&] { return second.call("GET", "/api/auto-share")["pendingCount"] == 1; }, 60s));
  (void)second.call("POST", "/api/auto-share/skip-all");

  int status = 0;
  Json retried = second.call("POST", "/api/auto-share/" + interrupted + "/retry", "", &status);
  EXPECT_EQ(status, 200) << retried.dump();
  entry = second.item(interrupted);
  EXPECT_EQ(entry["status"], "published") << entry.dump();
  EXPECT_EQ(entry.value("url", ""), account.URL() + "/inspirations/i1") << entry.dump();
  // The repeat reached the service and was refused there: it still holds one card.
  EXPECT_EQ(service.Cards().size(), 1u);
  EXPECT_EQ(service.CardsStarted(), 2);

  // The local card now knows its publication, so it is pushed as an edit from now on.
  Json list = second.call("GET", "/api/inspirations");
  Json held;
  for (const auto& it : list["items"]) {
    if (it["id"] == card) held = it;
  }
  ASSERT_TRUE(held.is_object()) << list.dump().substr(0, 2000);
  EXPECT_EQ(held.value("publishedId", ""), "i1");
  EXPECT_EQ(held.value("publishedUrl", ""), account.URL() + "/inspirations/i1");
  EXPECT_EQ(held.value("publishedPrice", 0), 3);
  second.proc.KillAndWait(SIGTERM);
}

}  // namespace
}  // namespace velmora::testing
