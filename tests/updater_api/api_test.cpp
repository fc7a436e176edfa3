// GET /api/update and the POST routes under it through the route table, with the updater
// pointed at a fake feed and an executable in a temporary folder.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "base/ids.h"
#include "cmd/velmora/entry.h"
#include "settings/settings.h"
#include "support/fake_release_feed.h"
#include "support/tempdir.h"
#include "support/wait.h"
#include "updater/updater.h"
#include "../server/test_env.h"

namespace velmora::server {
namespace {

namespace fs = std::filesystem;
using testing::FakeReply;
using testing::ReadAll;

// Counts restarts instead of performing them. The counter is atomic because the restart may come
// from another thread after the request has been answered.
class RecordingHost : public platform::NopHost {
 public:
  void Restart() override { restarts++; }
  std::atomic<int> restarts{0};
};

// The tests send requests to the handler directly, without a socket, and watch the other end
// through an event subscriber. SetUp builds the server; a test then adds an updater with install,
// or with the application's own wiring.
class UpdateAPI : public ::testing::Test {
 protected:
  UpdateAPI() : feed(key) {}

  void SetUp() override {
    std::error_code ec;
    // The settings file lies in a home folder that outlives the fixture, so choices saved by an
    // earlier test are removed first. The error code overload keeps a failed removal from
    // throwing.
    fs::remove(fs::path(testing::TestHome()) / "settings.json", ec);
    settings::ResetForTest();
    exe = tmp.Write("bin/velmora", "old build").string();
    srv = std::make_unique<Server>("v1.0.0");
    host = std::make_shared<RecordingHost>();
    srv->setHost(host);
    srv->PackDir = (tmp / "resources").string();
    // Subscribing here, before any request, means that no event of the test is missed.
    sub = srv->events().subscribe();
    handler = srv->Handler();
  }

  updater::Options options(const std::string& version = "v1.0.0") {
    updater::Options o;
    o.version = version;
    o.dir = (tmp / "updates").string();
    o.feeds = {feed.FeedURL()};
    o.resourceBases = {feed.PackBase()};
    o.publicKey = key.PublicKey();
    o.http = netutil::NewClient(std::chrono::seconds(60));
    o.feedHttp = netutil::NewClient(std::chrono::seconds(10));
    o.executable = [this]() -> base::Result<std::string> { return exe; };
    o.replaceSleep = [](std::chrono::milliseconds) {};
    // A failed pack request is tried again after a pause, which is cut to a millisecond here.
    o.packRetryPause = std::chrono::milliseconds(1);
    return o;
  }
  // Install once per test, after SetUp has created the server. The callback holds a plain pointer
  // to the server and does not keep it alive, so the server has to outlast the updater's last
  // status change.
  void install(updater::Options o) {
    u = std::make_shared<updater::Updater>(std::move(o));
    u->Mode = [] { return std::string("auto"); };
    Server* sp = srv.get();
    u->OnChange = [sp](const updater::Status& st) { sp->Emit("update", base::EncodeJSON(st)); };
    srv->Updater = u;
  }

  // Runs the request to its end on this thread and returns the status code and parsed body. The
  // token header is always sent, and a body that is not JSON comes back as a default Json.
  std::pair<int, Json> call(const std::string& method, const std::string& target, const std::string& body = "") {
    http::RecordingWriter w;
    std::vector<std::pair<std::string, std::string>> headers{{"X-Velmora-Token", srv->Token}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    auto r = testing::MakeRequest(method, target, headers, body);
    handler(w, r);
    auto j = base::ParseJSON(w.Body());
    return {w.Code(), j ? *j : Json()};
  }

  // Events of that type sent since the last call.
  std::vector<Json> events(const std::string& type) {
    std::vector<Json> out;
    while (auto ev = sub->Next(base::Context::Background(), std::chrono::milliseconds(0))) {
      auto j = base::ParseJSON(*ev);
      if (j && (*j)["type"] == type) out.push_back((*j)["data"]);
    }
    return out;
  }

  testing::TempDir tmp;
  testing::TestSigner key;
  testing::FakeReleaseFeed feed;
  std::string exe;
  std::unique_ptr<Server> srv;
  std::shared_ptr<RecordingHost> host;
  std::shared_ptr<updater::Updater> u;
  std::shared_ptr<Hub::Subscriber> sub;
  http::HandlerFunc handler;
};

TEST_F(UpdateAPI, StatusBeforeAnyCheck) {
  install(options());
  auto [code, body] = call("GET", "/api/update");
  ASSERT_EQ(code, 200);
  EXPECT_EQ(body, Json::parse(R"({"current":"v1.0.0","latest":"","notes":"","available":false,"checking":false,
      "downloading":false,"progress":0,"ready":false,"autoMode":"auto"})"));
  // With no updater attached the route answers 503 and does not touch the missing object.
  srv->Updater.reset();
  EXPECT_EQ(call("GET", "/api/update").first, 503);
}

TEST_F(UpdateAPI, CheckDownloadApplyAndRestart) {
  install(options());
  feed.Publish({});
  auto [code, body] = call("POST", "/api/update/check");
  ASSERT_EQ(code, 200) << body.dump();
  EXPECT_EQ(body["status"]["available"], true);
  EXPECT_EQ(body["status"]["latest"], "9.9.9");
  EXPECT_FALSE(body.contains("error"));
  // Reading the queue here also clears the check's events, so the loop below sees those of the
  // download.
  EXPECT_FALSE(events("update").empty());

  // Two downloads in a row: both answer at once, one download runs.
  EXPECT_EQ(call("POST", "/api/update/download").first, 200);
  EXPECT_EQ(call("POST", "/api/update/download").first, 200);
  // The status turns ready before its event goes out: the wait is for the event.
  std::vector<Json> sent;
  // Each poll empties the queue, so the events are gathered in sent across polls; the last one
  // holds the newest status.
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        for (auto& e : events("update")) sent.push_back(std::move(e));
        return !sent.empty() && sent.back()["ready"] == true;
      },
      std::chrono::seconds(10)));
  EXPECT_TRUE(u->GetStatus().ready);
  // One request for the installer proves that the second POST joined or skipped the running
  // download instead of starting another.
  EXPECT_EQ(feed.server().Count("/dl/velmora-linux-amd64"), 1u);
  EXPECT_EQ(sent.back()["stagedVersion"], "9.9.9");

  std::tie(code, body) = call("POST", "/api/update/apply");
  ASSERT_EQ(code, 200) << body.dump();
  EXPECT_EQ(body, Json::parse(R"({"ok":true})"));
  EXPECT_EQ(ReadAll(exe), "new build");
  EXPECT_EQ(ReadAll(exe + ".old"), "old build");
  // The restart follows the answer, so that the client can still receive it; the test therefore
  // waits for the count instead of reading it at once.
  ASSERT_TRUE(testing::WaitFor([&] { return host->restarts.load() == 1; }, std::chrono::seconds(5)));
}

TEST_F(UpdateAPI, ApplyWithoutAStagedUpdateIsRefused) {
  install(options());
  auto [code, body] = call("POST", "/api/update/apply");
  EXPECT_EQ(code, 400);
  EXPECT_EQ(body["error"], "没有已下载的更新");
  // An absence cannot be waited for, so a late restart is given half a second to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(host->restarts.load(), 0);
}

TEST_F(UpdateAPI, AFailedCheckIsReportedInTheAnswer) {
  install(options());
  feed.server().Reply("GET", "/latest.json", FakeReply::Json("{}", 503));
  auto [code, body] = call("POST", "/api/update/check");
  // The route itself worked, so a feed failure is answered with 200 and an error field. That field
  // has the bare text, while the status adds its display prefix.
  ASSERT_EQ(code, 200);
  EXPECT_EQ(body["error"], feed.server().HostPort() + " 返回 503");
  EXPECT_EQ(body["status"]["error"], "检查更新失败：" + feed.server().HostPort() + " 返回 503");

  // A pending pack update hides the check's error.
  feed.PublishPack("2", {{"references/styles.json", "[]"}});
  std::tie(code, body) = call("POST", "/api/update/check");
  ASSERT_EQ(code, 200);
  EXPECT_FALSE(body.contains("error")) << body.dump();
  // The release feed still answers 503 here, so the check must have looked at the pack separately
  // and found version 2 with one file.
  EXPECT_EQ(body["status"]["resourceNew"], "2");
  EXPECT_EQ(body["status"]["resourceFiles"], 1);
}

TEST_F(UpdateAPI, ResourcesApplyThePackAndReloadIt) {
  install(options());
  feed.PublishPack("2", {{"references/styles.json", "[]"}, {"images/a.png", "A"}});
  auto [code, body] = call("POST", "/api/update/resources");
  ASSERT_EQ(code, 200) << body.dump();
  EXPECT_EQ(body["changed"], 2);
  EXPECT_EQ(body["updated"], true);
  EXPECT_EQ(body["status"]["resourceLocal"], "2");
  EXPECT_FALSE(body.contains("resourceNote"));
  EXPECT_EQ(ReadAll(tmp / "resources/images/a.png"), "A");
  ASSERT_TRUE(resources::Current());
  // The global pack now points to the server's folder, which shows that the route loaded the files
  // after writing them.
  EXPECT_EQ(resources::Current()->Dir, srv->PackDir);

  // Up to date: nothing changes and no pack event.
  events("pack");
  // The queue was emptied just above, so a pack event found below could come from this request
  // alone.
  std::tie(code, body) = call("POST", "/api/update/resources");
  ASSERT_EQ(code, 200) << body.dump();
  EXPECT_EQ(body["changed"], 0);
  EXPECT_TRUE(events("pack").empty());
}

TEST_F(UpdateAPI, ResourcesReportProgressAndThePack) {
  install(options());
  feed.PublishPack("3", {{"references/styles.json", "[]"}, {"b.txt", "B"}});
  auto [code, body] = call("POST", "/api/update/resources");
  ASSERT_EQ(code, 200) << body.dump();
  std::vector<Json> progress, packs;
  // The queue is read by hand because events() would throw away the second type while collecting
  // the first.
  while (auto ev = sub->Next(base::Context::Background(), std::chrono::milliseconds(0))) {
    auto j = base::ParseJSON(*ev);
    if ((*j)["type"] == "resource_update") progress.push_back((*j)["data"]);
    if ((*j)["type"] == "pack") packs.push_back((*j)["data"]);
  }
  // Progress is counted in files: two files give 1 of 2 and then 2 of 2.
  EXPECT_EQ(progress, (std::vector<Json>{Json::parse(R"({"done":1,"total":2})"), Json::parse(R"({"done":2,"total":2})")}));
  ASSERT_EQ(packs.size(), 1u);
  // The published styles.json is an empty list, hence no styles.
  EXPECT_EQ(packs[0]["styles"], 0);
}

TEST_F(UpdateAPI, ResourcesWithoutAnySourceOrFolder) {
  install(options());
  feed.server().Reply("GET", "/pack/manifest.json", FakeReply::Json("{}", 404));
  auto [code, body] = call("POST", "/api/update/resources");
  EXPECT_EQ(code, 502);
  EXPECT_EQ(body["code"], "resource_sync_unavailable");
  EXPECT_EQ(body["error"], "暂时无法连接资源同步服务，请检查网络后重试");

  // A file that fails its hash is a 500 with the apply's message; the pack folder stays as it was.
  feed.PublishPack("2", {{"a.txt", "a"}});
  // The manifest was published with the hash of a, and the file is then served as b, so the
  // download succeeds and the hash check fails.
  feed.server().Reply("GET", "/pack/a.txt", FakeReply::Bytes("b", "text/plain"));
  std::tie(code, body) = call("POST", "/api/update/resources");
  EXPECT_EQ(code, 500);
  EXPECT_EQ(body["error"], "a.txt 校验失败");
  EXPECT_FALSE(fs::exists(tmp / "resources/a.txt"));

  // An empty folder setting is the caller's configuration problem, so it gives 400 instead of the
  // 500 or 502 used for failed transfers.
  srv->PackDir.clear();
  std::tie(code, body) = call("POST", "/api/update/resources");
  EXPECT_EQ(code, 400);
  EXPECT_EQ(body["error"], "未配置可写资源目录");
}

// The entry's wiring: the mode follows the privacy consent and then the setting, and a change
// through the settings route reaches the status at once; "off" keeps the quit path from applying.
TEST_F(UpdateAPI, ModeFollowsConsentAndSettings) {
  auto wired = std::make_shared<updater::Updater>(options());
  // Uses the application's own wiring in place of install(), because the way the mode is derived
  // is what this test is about.
  cmd::wireUpdater(*srv, wired);
  u = wired;
  // Without consent the mode is off; accepting it brings out auto, which had not been chosen
  // explicitly.
  EXPECT_EQ(call("GET", "/api/update").second["autoMode"], "off");
  ASSERT_EQ(call("PATCH", "/api/settings", R"({"acceptPrivacyConsent":true})").first, 200);
  EXPECT_EQ(call("GET", "/api/update").second["autoMode"], "auto");
  ASSERT_EQ(call("PATCH", "/api/settings", R"({"autoUpdateMode":"notify"})").first, 200);
  EXPECT_EQ(call("GET", "/api/update").second["autoMode"], "notify");

  feed.Publish({});
  ASSERT_TRUE(u->Check(base::Context::Background()));
  // Called directly on the updater, a download works in notify mode too; the mode limits what
  // happens automatically.
  ASSERT_TRUE(u->Download(base::Context::Background()));
  EXPECT_FALSE(u->GetStatus().autoApplyOnQuit);
  ASSERT_EQ(call("PATCH", "/api/settings", R"({"autoUpdateMode":"off"})").first, 200);
  // The update is staged and valid, so the mode alone is the reason that nothing is applied, and
  // no error is returned.
  auto [applied, err] = u->ApplyIfReady();
  EXPECT_FALSE(applied);
  EXPECT_FALSE(err);
  EXPECT_EQ(ReadAll(exe), "old build");
  // The API still applies in every mode.
  EXPECT_EQ(call("POST", "/api/update/apply").first, 200);
  EXPECT_EQ(ReadAll(exe), "new build");
  ASSERT_TRUE(testing::WaitFor([&] { return host->restarts.load() == 1; }, std::chrono::seconds(5)));
}

// The real executable, copied into a temporary folder, is updated to a build of itself that
// reports a newer version; the replace happens on the quit path, and the new file runs.
TEST_F(UpdateAPI, EndToEndUpdateOfTheRealExecutableAtQuit) {
  const char* bin = std::getenv("VELMORA_TEST_BINARY_DIR");
  ASSERT_NE(bin, nullptr);
  const fs::path real = fs::path(bin) / "cmd/velmora/velmora";
  ASSERT_TRUE(fs::exists(real)) << real;
  // Debug information is dropped so that a sanitizer build stays within the installer limit.
  exe = (tmp / "bin" / "velmora").string();
  // SetUp has put a small text file at this path, and copy_file fails on an existing target, so it
  // is removed first.
  fs::remove(exe);
  const std::string strip = "strip --strip-debug -o '" + exe + "' '" + real.string() + "'";
  // When strip is missing or fails, the unstripped program is used, and the size check below
  // decides whether the test can go on.
  if (std::system(strip.c_str()) != 0) fs::copy_file(real, exe);
  auto bytes = base::ReadFile(exe);
  ASSERT_TRUE(bytes);
  if (bytes->size() > size_t(updater::kMaxInstallerBytes)) GTEST_SKIP() << "this build is larger than an installer may be";
  const std::string current = cmd::kVersion;
  std::string next = current;
  next.back() = next.back() == '9' ? '0' : char(next.back() + 1);
  if (next.back() == '0') next[next.size() - 2] = char(next[next.size() - 2] + 1);
  // The new build: the same program with its version text changed (same length, so nothing moves).
  std::string built = *bytes;
  size_t hits = 0;
  for (size_t at = built.find(current); at != std::string::npos; at = built.find(current, at + 1)) {
    built.replace(at, current.size(), next);
    ++hits;
  }
  // Without a hit the new build would be identical to the old one, and the final comparison would
  // mean nothing.
  ASSERT_GT(hits, 0u);
  ASSERT_LE(built.size(), size_t(updater::kMaxInstallerBytes));

  // Both builds are run at the end, the old one from its backup, so the file needs its execute
  // permission before the update.
  fs::permissions(exe, fs::perms(0755));

  testing::FakeRelease r;
  r.tag = next;
  r.installer = built;
  feed.Publish(r);
  // The updater is told the version that is really compiled in, so the release counts as newer by
  // the same comparison as in use.
  install(options(current));

  auto [code, body] = call("POST", "/api/update/check");
  ASSERT_EQ(code, 200);
  ASSERT_EQ(body["status"]["available"], true) << body.dump();
  EXPECT_EQ(call("POST", "/api/update/download").first, 200);
  // Waiting for an error as well lets a failed download end the wait early, and the next line then
  // prints its cause.
  ASSERT_TRUE(testing::WaitFor([&] { return u->GetStatus().ready || !u->GetStatus().error.empty(); },
                               std::chrono::seconds(60)));
  ASSERT_TRUE(u->GetStatus().ready) << u->GetStatus().error;
  EXPECT_TRUE(u->GetStatus().autoApplyOnQuit);

  // The quit path.
  auto [applied, err] = u->ApplyIfReady();
  ASSERT_TRUE(applied) << (err ? err->message() : "");
  EXPECT_TRUE(fs::exists(exe + ".old"));

  // Runs the program with the version argument and returns what it prints. The quotes protect
  // blanks in the path, error output is dropped, and an empty string comes back if the shell
  // cannot be started.
  auto run = [](const std::string& path) {
    std::string out;
    FILE* p = ::popen(("'" + path + "' version 2>/dev/null").c_str(), "r");
    if (!p) return out;
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
  };
  // Running both files proves more than comparing bytes: the new one starts and names the next
  // version, and the backup still works and names the current one.
  EXPECT_EQ(run(exe), "velmora " + next + "\n");
  EXPECT_EQ(run(exe + ".old"), "velmora " + current + "\n");
}

}  // namespace
}  // namespace velmora::server
