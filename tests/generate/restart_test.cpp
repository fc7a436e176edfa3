// The real executable is killed (SIGKILL) while images are queued and running, then started again
// on the same data root: every image is requeued and finishes, nothing is lost.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <memory>
#include <regex>

#include "base/ids.h"
#include "base/strings.h"
#include "support/raw_http.h"
#include "store/store.h"
#include "support/fake_provider.h"
#include "support/tempdir.h"
#include "support/velmora_process.h"
#include "support/wait.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using base::Json;

// The executable on its own data root, with the address and token it serves.
struct Child {
  // start() sets this before its first return, so even a failed start leaves the caller an object
  // whose printed output can go into the failure message.
  std::unique_ptr<VelmoraProcess> proc;
  int port = 0;
  std::string token;
};

// Starts `velmora web` on a free port and waits (up to a minute) for its ready line.
Child start(const fs::path& home) {
  // Each early return hands back what is filled so far: port 0 means no address was read, and an
  // empty token means the page set no usable cookie. Callers must check both before sending
  // requests.
  Child c;
  std::string exe = VelmoraProcess::Executable();
  // With port 0 the system picks the number, so it has to be read back from the output. The config
  // folder is placed under home too, which keeps the user's own settings out of the test.
  c.proc = std::make_unique<VelmoraProcess>(exe, home.string(), std::vector<std::string>{"web", "-port", "0", "-no-open"},
                                            std::vector<std::string>{"XDG_CONFIG_HOME=" + (home / "config").string()});
  if (!c.proc->started()) return c;
  // The blank after the digits is part of the pattern, so a port that is only half printed cannot
  // match.
  std::regex addr(R"(http://127\.0\.0\.1:(\d+)\s)");
  std::smatch m;
  // Bound before the wait but searched after it, so the search relies on this reference showing
  // text that arrives in between.
  const std::string& printed = c.proc->printed();
  if (c.proc->WaitForOutput("按 Ctrl+C 停止。") && std::regex_search(printed, m, addr)) c.port = std::stoi(m[1]);
  if (c.port <= 0) return c;
  RawResponse page = Request(c.port, "GET", "/");
  std::string cookie = page.header("Set-Cookie");
  // For "vm=abc; Path=/" the semicolon is at 6, so 6 - 3 = 3 characters are taken from offset 3:
  // "abc". Without a semicolon the length is huge and substr stops at the end of the string.
  if (cookie.rfind("vm=", 0) == 0) c.token = cookie.substr(3, cookie.find(';') - 3);
  return c;
}

// Fills r with a successful answer holding one PNG as base64, which the provider holds back for
// the given delay.
std::string slowImage(std::chrono::milliseconds delay, FakeProvider::Reply* r) {
  r->status = 200;
  r->body = Json{{"data", Json::array({Json{{"b64_json", base::Base64Encode(FakeProvider::PNG())}}})}}.dump();
  r->delay = delay;
  return r->body;
}

TEST(Restart, KilledWhileQueuedThenEveryImageFinishes) {
  const std::string exe = VelmoraProcess::Executable();
  if (exe.empty() || !fs::exists(exe)) GTEST_SKIP() << "no executable";
  TempDir home;
  FakeProvider provider;
  // One slow answer for each of the five requests that should be open at the kill. Three seconds
  // leaves time to count them and kill the process before the first one is answered.
  for (int i = 0; i < 5; i++) {
    FakeProvider::Reply slow;
    slowImage(std::chrono::milliseconds(3000), &slow);
    provider.QueueImage(slow);
  }
  fs::path works = home.path() / "works";
  Json settings{{"worksDir", works.string()},
                {"siteBase", "http://127.0.0.1:9"},
                {"providers", Json::array({Json{{"id", "prov1"},
                                                {"name", "本机接口"},
                                                {"kind", "openai"},
                                                {"purpose", "image"},
                                                {"baseUrl", provider.BaseURL()},
                                                {"enabled", true},
                                                {"models", Json::array({Json{{"id", "img-1"}, {"kind", "image"}}})}}})}};
  home.Write("settings.json", settings.dump(2));

  Child first = start(home.path());
  ASSERT_GT(first.port, 0) << first.proc->printed();
  ASSERT_FALSE(first.token.empty());
  Json items = Json::array();
  // Eight is chosen to exceed the five requests sent at once, so 8 - 5 = 3 images remain queued.
  for (int i = 0; i < 8; i++) items.push_back(Json{{"prompt", "第 " + std::to_string(i + 1) + " 幅：一只小猫"}});
  Json body{{"modelRef", "prov1:img-1"}, {"directPrompt", true}, {"items", items}};
  RawResponse r = Request(first.port, "POST", "/api/generate",
                          {{"X-Velmora-Token", first.token}, {"Content-Type", "application/json"}}, body.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  auto answer = base::ParseJSON(r.body);
  ASSERT_TRUE(answer);
  // The id is the only link to this run after the restart, when it is looked up in the database.
  std::string runID = (*answer)["run"].value("id", std::string());
  ASSERT_FALSE(runID.empty());

  // Five images are in the provider's slow hands, three wait in the queue: kill the process.
  WaitFor([&] { return provider.RequestsTo("/images/generations").size() >= 5; }, std::chrono::seconds(20),
          std::chrono::milliseconds(20));
  // The wait above ends at five or more. The exact count shows that no sixth request went out.
  ASSERT_EQ(provider.RequestsTo("/images/generations").size(), 5u);
  // SIGKILL cannot be caught, so no shutdown code runs and the restart has only what was already
  // written. The process must be gone before the database is opened here.
  first.proc->KillAndWait(SIGKILL);
  {
    auto db = store::DB::Open((home.path() / "db.sqlite").string());
    ASSERT_TRUE(db);
    auto active = (*db)->ActiveImages();
    ASSERT_TRUE(active);
    EXPECT_EQ(active->size(), 8u);  // five running, three queued, none finished
    (void)(*db)->Close();
  }

  // Started again, the process takes every unfinished image up on its own.
  Child second = start(home.path());
  ASSERT_GT(second.port, 0) << second.proc->printed();
  store::Run run;
  std::string readError;
  // Each poll opens the database anew and closes it. A read error also returns true, which ends
  // the wait at once instead of using up the minute.
  bool settled = WaitFor([&] {
    auto db = store::DB::Open((home.path() / "db.sqlite").string());
    if (!db) {
      readError = db.error().message();
      return true;
    }
    auto got = (*db)->GetRun(runID);
    (void)(*db)->Close();
    if (!got) {
      readError = got.error().message();
      return true;
    }
    run = *got;
    // Any final state ends the wait, so a failed run shows up in the later check and not as a
    // timeout.
    return run.Status == "done" || run.Status == "failed" || run.Status == "partial";
  }, std::chrono::seconds(60), std::chrono::milliseconds(100));
  // Checked before settled, because a read error makes settled true as well.
  ASSERT_EQ(readError, "");
  ASSERT_TRUE(settled) << "run stuck in " << run.Status;
  // Unlike the first process, this one is asked to stop and gets 30 seconds to exit by itself.
  ASSERT_EQ(::kill(second.proc->pid(), SIGTERM), 0);
  EXPECT_TRUE(second.proc->WaitExit(std::chrono::seconds(30)).has_value()) << "did not stop after SIGTERM";
  EXPECT_EQ(run.Status, "done");
  ASSERT_EQ(run.Images.size(), 8u);
  for (const auto& img : run.Images) {
    EXPECT_EQ(img.Status, "done") << img.Error;
    EXPECT_TRUE(fs::exists(img.Path)) << img.Path;
    EXPECT_TRUE(fs::exists(img.Thumb)) << img.Thumb;
  }
  // The run's own folder must agree with the database: run.json lists all eight images as well.
  auto doc = base::ParseJSON(ReadAll(fs::path(run.Dir) / "run.json"));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["images"].size(), 8u);
}

}  // namespace
}  // namespace velmora::testing
