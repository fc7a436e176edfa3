/*
 * Runs a real server for each works test and gives the test ways to fill its store and talk to it.
 * SetUp points the settings at a new scratch folder, opens a database there and listens only once
 * the store, job manager, host and event subscription are in place. call() then goes over the
 * socket, while seed() writes rows and files directly, without a request. events() drains the
 * subscription that the server's events arrive on.
 */
#include "works_env.h"

#include <atomic>

#include "support/raw_http.h"
#include "base/files.h"
#include "base/ids.h"
#include "jobs/jobs.h"
#include "server/h_generate.h"
#include "settings/settings.h"
#include "support/data_root.h"

namespace velmora::testing {

namespace {
std::string b64(const char* s) {
  std::string out;
  base::Base64Decode(s, &out);
  return out;
}
}  // namespace

std::string SmallPNG() {
  return b64("iVBORw0KGgoAAAANSUhEUgAAAAQAAAADCAYAAAC09K7GAAAAEklEQVR4nGP4z8DQgIwZCAoAANL+EfU4rExnAAAAAElFTkSuQmCC");
}
std::string WidePNG() {
  return b64(
      "iVBORw0KGgoAAAANSUhEUgAAA+gAAAAKCAIAAACopeOnAAAAT0lEQVR4nO3OMQ3AQBAEseNP+gNhy0lhyQB87w4AAPi5fgAAAEz9AAAAmPoBAAAw9"
      "QMAAGDqBwAAwNQPAACAqR8AAABTPwAAAKZ+AAAATB9FCusrBQ2B1AAAAABJRU5ErkJggg==");
}

void WorksServer::SetUp() {
  // Shared by the cases of one process, so they get case-1, case-2 and so on, and none opens
  // another's database.
  static std::atomic<int> n{0};
  scratch = fs::path(TestHome()) / ("case-" + std::to_string(++n));
  works = scratch / "works";
  fs::create_directories(works);
  std::error_code ec;
  // The settings file lies in the home the cases share, not in scratch, so one case's values would
  // otherwise reach the next.
  fs::remove(fs::path(TestHome()) / "settings.json", ec);
  settings::ResetForTest();
  ASSERT_TRUE(settings::Update([&](settings::Settings& c) -> base::Status {
    c.worksDir = works.string();
    c.legacyWorksDirs.clear();
    return {};
  }));
  auto opened = store::DB::Open((scratch / "db.sqlite").string());
  ASSERT_TRUE(opened) << opened.error().message();
  db = *opened;
  srv = std::make_unique<server::Server>("vtest");
  srv->DB = db;
  // A job manager that is never started: retry and cancel act on the store and queue only.
  server::Server* sp = srv.get();
  server::newJobManager(*srv, [sp](const base::Json& ev) {
    sp->Emit("job", ev);
    // A run event goes out twice, as "job" and again as "run"; tests that count events must allow
    // for both.
    if (jobs::Event::FromJson(ev).Type == "run") sp->Emit("run", ev);
  });
  host = std::make_shared<RecordingHost>();
  srv->setHost(host);
  sub = srv->events().subscribe();
  auto [c, cf] = base::WithCancel(base::Context::Background());
  ctx = c;
  cancel = cf;
  auto addr = srv->Listen(ctx, 0);
  ASSERT_TRUE(addr) << addr.error().message();
  port = std::stoi(addr->substr(addr->rfind(':') + 1));
}

void WorksServer::TearDown() {
  // Both are checked because TearDown also runs after a failed ASSERT in SetUp, when they may be
  // unset. Cancelling comes first, as the server listens under that context.
  if (cancel) cancel();
  if (srv) srv->WaitShutdown();
}

Answer WorksServer::call(const std::string& method, const std::string& target, const std::string& body) {
  std::map<std::string, std::string> hd{{"X-Velmora-Token", srv->Token}};
  if (!body.empty()) hd["Content-Type"] = "application/json";
  RawResponse r = Request(port, method, target, hd, body);
  Answer a;
  a.status = r.status;
  auto j = base::ParseJSON(r.body);
  // An answer that is not JSON is kept as a plain string, so a test can still compare it.
  a.body = j ? *j : base::Json(r.body);
  return a;
}

store::Run WorksServer::seed(const SeedRun& spec) {
  store::Run run;
  run.ID = base::NewID("run");
  run.CreatedAt = spec.createdAt;
  run.Mode = spec.mode;
  run.Title = spec.title;
  run.Status = spec.status;
  run.GroupID = spec.groupId;
  run.Starred = spec.starred;
  run.PublishedWorkID = spec.publishedWorkId;
  run.Dir = spec.dir.empty() ? (works / "2026-12-26" / run.ID).string() : spec.dir;
  fs::create_directories(run.Dir);
  std::vector<store::Image> imgs;
  int i = 0;
  for (const auto& si : spec.images) {
    store::Image im;
    im.ID = base::NewID("img");
    im.Idx = i;
    im.Status = si.status;
    im.Theme = spec.title;
    im.Meta = si.meta;
    if (si.status == "done") {
      // Index 0 gives "01", index 9 gives "10".
      std::string nn = (i < 9 ? "0" : "") + std::to_string(i + 1);
      im.Path = (fs::path(run.Dir) / (nn + ".png")).string();
      im.Thumb = (fs::path(run.Dir) / ".thumbs" / (nn + ".jpg")).string();
      // Without the file the row still names both paths, which is how a test gets a picture lost
      // from disk.
      if (si.file) {
        EXPECT_TRUE(base::WriteFile(im.Path, SmallPNG()));
        fs::create_directories(fs::path(im.Thumb).parent_path());
        EXPECT_TRUE(base::WriteFile(im.Thumb, "jpeg"));
      }
      im.Width = 4;
      im.Height = 3;
    }
    imgs.push_back(im);
    ++i;
  }
  EXPECT_TRUE(db->InsertRun(run, imgs));
  run.Images = imgs;
  return run;
}

std::vector<base::Json> WorksServer::events() {
  std::vector<base::Json> out;
  // The zero timeout takes only what is already queued; an event sent later turns up in the next
  // call.
  while (auto ev = sub->Next(base::Context::Background(), std::chrono::milliseconds(0))) {
    auto j = base::ParseJSON(*ev);
    if (j) out.push_back(*j);
  }
  return out;
}

}  // namespace velmora::testing
