// The works routes through the running server: listing with filters and paging, detail, change,
// soft delete into the trash, export, refetch, reveal, per-image actions, the queue count and the
// works-folder switch.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <tuple>

#include "base/files.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "support/data_root.h"
#include "support/fake_http.h"
#include "server/h_works.h"
#include "settings/settings.h"
#include "support/tempdir.h"
#include "works_env.h"

namespace velmora::testing {
namespace {

using base::Json;

// Keeps the order of the answer, so comparing against a list checks the sorting as well as the
// selection.
std::vector<std::string> ids(const Json& items) {
  std::vector<std::string> out;
  for (const auto& it : items) out.push_back(it["id"].get<std::string>());
  return out;
}

// Maps each entry's path to its content. An archive that cannot be opened gives an empty map, so
// callers see it as missing entries rather than as an error.
std::map<std::string, std::string> readZip(const fs::path& p) {
  std::map<std::string, std::string> out;
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  if (archive_read_open_filename(a, p.c_str(), 10240) != ARCHIVE_OK) {
    archive_read_free(a);
    return out;
  }
  archive_entry* e;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    std::string data;
    char buf[8192];
    // Signed, because archive_read_data returns 0 at the end of an entry and a negative value on
    // an error; both end the loop.
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
    out[archive_entry_pathname(e)] = data;
  }
  archive_read_free(a);
  return out;
}

class WorksAPI : public WorksServer {};

// The creation times are one second apart, so the newest-first order is c, b, a in every row that
// matches more than one work.
TEST_F(WorksAPI, ListFiltersAndPaging) {
  auto a = seed({.title = "春天的小猫", .mode = "single", .createdAt = "2026-01-01T00:00:01Z"});
  // The only image of this work failed, which is why hasImages=1 leaves it out although it has an
  // image record.
  auto b = seed({.title = "海边", .mode = "series", .status = "failed", .groupId = "g1", .starred = true,
                 .createdAt = "2026-01-01T00:00:02Z", .images = {SeedImage{.status = "failed"}}});
  auto c = seed({.title = "灯塔", .mode = "series", .groupId = "g1", .publishedWorkId = "w9",
                 .createdAt = "2026-01-01T00:00:03Z"});
  // Each row is a query string and the exact ids expected, in order. A negative offset acts as 0,
  // so limit=2 with offset=-5 gives the first two works.
  struct Case {
    std::string query;
    std::vector<std::string> want;
  } cases[] = {
      {"", {c.ID, b.ID, a.ID}},
      {"?mode=series", {c.ID, b.ID}},
      {"?starred=1", {b.ID}},
      {"?starred=TRUE", {b.ID}},
      {"?starred=yes", {c.ID, b.ID, a.ID}},  // only 1/true switch the filter on
      {"?groupId=g1", {c.ID, b.ID}},
      {"?status=failed", {b.ID}},
      {"?published=yes", {c.ID}},
      {"?published=0", {b.ID, a.ID}},
      {"?hasImages=1", {c.ID, a.ID}},
      {"?q=%E5%B0%8F%E7%8C%AB", {a.ID}},  // 小猫: two characters, LIKE path
      {"?limit=1&offset=1", {b.ID}},
      {"?limit=2&offset=-5", {c.ID, b.ID}},
      {"?mode=series&status=done", {c.ID}},
  };
  for (const auto& cs : cases) {
    auto r = call("GET", "/api/works" + cs.query);
    ASSERT_EQ(r.status, 200) << cs.query << " " << r.body.dump();
    EXPECT_EQ(ids(r.body["items"]), cs.want) << cs.query;
  }
  // total counts every match, not the page: one item is returned, yet total stays 3.
  auto page = call("GET", "/api/works?limit=1");
  EXPECT_EQ(page.body["total"], 3);
  ASSERT_EQ(page.body["items"].size(), 1u);
  const Json& item = page.body["items"][0];
  EXPECT_EQ(item["images"][0]["path"], c.Images[0].Path);
  EXPECT_EQ(item["starred"], false);
}

// Fifty works are two more than the default page, so a cut at 48 shows. An unreadable limit falls
// back to 48, while 0 is passed on and reaches the store's own default, which has room for all 50.
TEST_F(WorksAPI, DefaultPageIs48) {
  for (int i = 0; i < 50; ++i) seed({.images = {}});
  auto r = call("GET", "/api/works");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["items"].size(), 48u);
  EXPECT_EQ(r.body["total"], 50);
  EXPECT_EQ(call("GET", "/api/works?limit=0").body["items"].size(), 50u);  // the store's 60
  EXPECT_EQ(call("GET", "/api/works?limit=abc").body["items"].size(), 48u);
}

TEST_F(WorksAPI, DetailAndChange) {
  auto run = seed({.title = "旧标题"});
  auto got = call("GET", "/api/works/" + run.ID);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body["title"], "旧标题");
  EXPECT_EQ(got.body["images"].size(), 1u);
  EXPECT_EQ(call("GET", "/api/works/run_missing").status, 404);

  // The result is dropped on purpose: events from before this point must not be mistaken for those
  // of the change.
  events();
  // The title is trimmed before it is stored. A field that may not change is ignored rather than
  // refused, so the request still succeeds with mode in it.
  auto p = call("PATCH", "/api/works/" + run.ID, Json{{"title", "  新标题  "}, {"starred", true}, {"mode", "edit"}});
  ASSERT_EQ(p.status, 200) << p.body.dump();
  EXPECT_EQ(p.body["title"], "新标题");
  EXPECT_EQ(p.body["starred"], true);
  EXPECT_EQ(p.body["mode"], "single");  // not changeable
  auto evs = events();
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back()["type"], "work_updated");
  EXPECT_EQ(evs.back()["data"]["id"], run.ID);
  EXPECT_EQ(evs.back()["data"]["run"]["title"], "新标题");
  EXPECT_EQ(call("GET", "/api/works?starred=1").body["total"], 1);
  // The run folder's record follows the change.
  auto runJSON = base::ParseJSON(base::ReadFile(fs::path(run.Dir) / "run.json").value_or(""));
  ASSERT_TRUE(runJSON);
  EXPECT_EQ((*runJSON)["title"], "新标题");

  // Bodies are kept as text so that broken JSON can be sent too. An object without any change is
  // refused like a wrong type, and the read after the loop shows that none of these requests
  // touched the title.
  struct Bad {
    std::string body;
    int status;
  } bad[] = {
      {R"({"title":"   "})", 400},
      {R"({"title":5})", 400},
      {R"({"starred":"yes"})", 400},
      {R"({})", 400},
      {R"([1,2])", 400},
      {R"({"title":)", 400},
  };
  for (const auto& b : bad) EXPECT_EQ(call("PATCH", "/api/works/" + run.ID, b.body).status, b.status) << b.body;
  EXPECT_EQ(call("PATCH", "/api/works/run_missing", Json{{"title", "x"}}).status, 404);
  EXPECT_EQ(call("GET", "/api/works/" + run.ID).body["title"], "新标题");
}

// Deleting hides the run but keeps its image record, which can still be read by id and now points
// into the trash.
TEST_F(WorksAPI, SoftDeleteMovesFilesToTrashAndHidesRun) {
  auto run = seed({.title = "要删除"});
  auto keep = seed({.title = "保留"});
  events();
  auto del = call("DELETE", "/api/works/" + run.ID);
  ASSERT_EQ(del.status, 200) << del.body.dump();
  EXPECT_EQ(del.body["ok"], true);
  // The run's id names its trash folder, and the layout below it stays the same, with thumbnails
  // in .thumbs. The local run still holds the values from before the delete, so run.Dir names the
  // old place.
  fs::path trash = works / ".trash" / run.ID;
  EXPECT_EQ(del.body["trash"], trash.string());
  EXPECT_FALSE(fs::exists(run.Dir));
  EXPECT_TRUE(fs::is_regular_file(trash / "01.png"));
  EXPECT_TRUE(fs::is_regular_file(trash / ".thumbs/01.jpg"));

  EXPECT_EQ(call("GET", "/api/works/" + run.ID).status, 404);
  EXPECT_EQ(ids(call("GET", "/api/works").body["items"]), std::vector<std::string>{keep.ID});
  // The records follow the files.
  auto img = db->GetImage(run.Images[0].ID);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->Path, (trash / "01.png").string());
  EXPECT_EQ(img->Thumb, (trash / ".thumbs/01.jpg").string());
  auto evs = events();
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back()["type"], "works");
  EXPECT_EQ(evs.back()["data"]["deleted"], run.ID);
  // A hidden run counts as missing, so deleting twice gives 404 rather than a second move.
  EXPECT_EQ(call("DELETE", "/api/works/" + run.ID).status, 404);
}

// A run folder that is not under the works folder is not the workbench's to move: the record is
// hidden, the files stay, and the answer has no trash key.
TEST_F(WorksAPI, SoftDeleteLeavesFoldersOutsideTheWorksFolder) {
  fs::path outside = scratch / "elsewhere" / "mine";
  auto run = seed({.dir = outside.string()});
  auto del = call("DELETE", "/api/works/" + run.ID);
  ASSERT_EQ(del.status, 200);
  EXPECT_FALSE(del.body.contains("trash"));
  EXPECT_TRUE(fs::is_regular_file(outside / "01.png"));
  EXPECT_EQ(call("GET", "/api/works/" + run.ID).status, 404);
}

// An export is named by the work's title and the local time it was made: no run id.
std::string madeStamp(const store::Run& run) {
  // The expected name is built from the same local time conversion in any time zone, so no hour is
  // written into the tests.
  auto t = base::ParseRFC3339(run.CreatedAt);
  // An EXPECT, since gtest's ASSERT macros return without a value and cannot be used in a function
  // that returns a string. The empty string below covers the failed parse.
  EXPECT_TRUE(t) << run.CreatedAt;
  return t ? base::LocalFileStamp(*t) : "";
}

// The middle image failed, so the archive holds 01.png and 03.png: files keep their numbers and
// the gap stays.
TEST_F(WorksAPI, ExportZipHoldsDoneImagesAndRunRecord) {
  auto run = seed({.title = "导出/测试:1",
                   .status = "partial",
                   .createdAt = "2026-03-04T05:06:07Z",
                   .images = {SeedImage{}, SeedImage{.status = "failed"}, SeedImage{}}});
  auto r = call("POST", "/api/works/" + run.ID + "/export", Json{{"format", "zip"}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  fs::path zip = r.body["path"].get<std::string>();
  EXPECT_EQ(zip.parent_path(), works / "exports");
  // The slash and the colon in the title each become a hyphen, since the title is used as a file
  // name.
  EXPECT_EQ(zip.filename().string(), "导出-测试-1 " + madeStamp(run) + ".zip");
  EXPECT_EQ(zip.filename().string().find(run.ID), std::string::npos);
  auto entries = readZip(zip);
  // Two images and run.json make three entries, while count in the answer is 2 because it counts
  // images. The exported record also drops the failed image.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries["01.png"], SmallPNG());
  EXPECT_EQ(entries["03.png"], SmallPNG());
  auto rec = base::ParseJSON(entries["run.json"]);
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["id"], run.ID);
  EXPECT_EQ((*rec)["images"].size(), 2u);
  EXPECT_EQ(r.body["count"], 2);
  // No leftover temporary file.
  for (const auto& e : fs::directory_iterator(works / "exports")) EXPECT_EQ(e.path().extension(), ".zip");

  // This format gives a folder of loose files instead of an archive, with the same numbering and
  // the same gap at 02.
  auto imgs = call("POST", "/api/works/" + run.ID + "/export", Json{{"format", "images"}});
  ASSERT_EQ(imgs.status, 200);
  fs::path folder = imgs.body["path"].get<std::string>();
  EXPECT_TRUE(fs::is_regular_file(folder / "01.png"));
  EXPECT_TRUE(fs::is_regular_file(folder / "03.png"));
  EXPECT_FALSE(fs::exists(folder / "02.png"));

  EXPECT_EQ(call("POST", "/api/works/" + run.ID + "/export", Json{{"format", "tar"}}).status, 400);
  // A work without a single finished image has nothing to export, which is refused with 400 rather
  // than answered with an empty archive.
  auto empty = seed({.status = "failed", .images = {SeedImage{.status = "failed"}}});
  EXPECT_EQ(call("POST", "/api/works/" + empty.ID + "/export").status, 400);
  EXPECT_EQ(call("POST", "/api/works/run_missing/export").status, 404);
}

// Control characters turn into spaces, runs of them collapse to one, and the ends are trimmed. In
// the second title the four characters between a and b become a single space. A title with nothing
// left falls back to a fixed word.
TEST_F(WorksAPI, ExportNameDropsControlCharactersOfTheTitle) {
  for (const auto& [title, want] : std::vector<std::pair<std::string, std::string>>{
           {"第一行\n第二行", "第一行 第二行"}, {"\ta\r\n\x7f\tb", "a b"}, {"\n\n", "作品"}}) {
    SCOPED_TRACE(want);
    auto run = seed({.title = title, .images = {SeedImage{}}});
    for (const char* format : {"zip", "images"}) {
      auto r = call("POST", "/api/works/" + run.ID + "/export", Json{{"format", format}});
      ASSERT_EQ(r.status, 200) << r.body.dump();
      fs::path out = r.body["path"].get<std::string>();
      // Both formats share the same base name; the folder simply has no extension.
      EXPECT_EQ(out.filename().string(), want + " " + madeStamp(run) + (std::string(format) == "zip" ? ".zip" : ""));
      EXPECT_TRUE(fs::exists(out));
    }
  }
}

TEST_F(WorksAPI, ExportSkipsFilesOutsideServedRoots) {
  // A record pointing outside every served folder is never copied into an export.
  fs::path outsideFile = fs::temp_directory_path() / ("velmora-outside-" + std::to_string(::getpid()) + ".png");
  // The file really exists, so its absence from the archive comes from where it lies and not from
  // a failed read.
  ASSERT_TRUE(base::WriteFile(outsideFile, SmallPNG()));
  auto run = seed({.images = {SeedImage{}, SeedImage{}}});
  // The record is redirected after seeding, which leaves the first image as the one that can be
  // exported.
  ASSERT_TRUE(db->UpdateImage(run.Images[1].ID, {{"path", outsideFile.string()}}));
  // Without a body the format is zip. The image that may not be copied is skipped and the export
  // still succeeds with the other one.
  auto r = call("POST", "/api/works/" + run.ID + "/export");
  ASSERT_EQ(r.status, 200);
  auto entries = readZip(r.body["path"].get<std::string>());
  EXPECT_EQ(entries.count("01.png"), 1u);
  EXPECT_EQ(entries.count("02.png"), 0u);
  fs::remove(outsideFile);
}

// The three images cover a missing file with a remote address, a missing file without one, and a
// file that is present. They count as refetched, failed and neither.
TEST_F(WorksAPI, RefetchDownloadsMissingFiles) {
  FakeHttpServer fake;
  fake.Reply("GET", "/img.png", FakeReply::Bytes(WidePNG(), "image/png"));
  // The service's own host goes through the service client.
  ASSERT_TRUE(settings::Update([&](settings::Settings& c) -> base::Status {
    c.siteBase = fake.URL();
    return {};
  }));
  srv->Site = site::Client::New("vtest");
  // The address in the meta is relative and is resolved against siteBase, so the request arrives
  // at the fake server.
  auto run = seed({.images = {SeedImage{.file = false, .meta = R"({"remoteUrl":"/img.png"})"},
                              SeedImage{.file = false},
                              SeedImage{}}});
  auto r = call("POST", "/api/works/" + run.ID + "/refetch");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["refetched"], 1);
  ASSERT_EQ(r.body["failed"].size(), 1u);
  EXPECT_EQ(r.body["failed"][0]["imageId"], run.Images[1].ID);
  // Read again from the store, since the refetch updates the record: the path, the width measured
  // from the downloaded image and a newly made thumbnail.
  auto img = db->GetImage(run.Images[0].ID);
  EXPECT_EQ(img->Path, (fs::path(run.Dir) / "01.png").string());
  EXPECT_EQ(base::ReadFile(img->Path).value_or(""), WidePNG());
  EXPECT_EQ(img->Width, 1000);
  EXPECT_EQ(img->Thumb, (fs::path(run.Dir) / ".thumbs/01.jpg").string());
  EXPECT_TRUE(fs::is_regular_file(img->Thumb));
  EXPECT_EQ(fake.Requests().size(), 1u);  // the third image's file exists: not fetched
}

// An unknown image gives 404, while a known one that has no file yet gives 400.
TEST_F(WorksAPI, RevealAndCopyUseTheHost) {
  auto run = seed({.images = {SeedImage{}, SeedImage{.status = "queued"}}});
  ASSERT_EQ(call("POST", "/api/works/" + run.ID + "/reveal").status, 200);
  ASSERT_EQ(call("POST", "/api/works/" + run.ID + "/reveal", Json{{"imageId", run.Images[0].ID}}).status, 200);
  EXPECT_EQ(call("POST", "/api/works/" + run.ID + "/reveal", Json{{"imageId", "img_other"}}).status, 404);
  EXPECT_EQ(call("POST", "/api/works/" + run.ID + "/reveal", Json{{"imageId", run.Images[1].ID}}).status, 400);
  // The whole list is compared, which also shows that the two refused requests opened nothing.
  EXPECT_EQ(host->opened, (std::vector<std::string>{run.Dir, run.Images[0].Path}));
  // The exports folder, once something was exported; the request names no path of its own.
  EXPECT_EQ(call("POST", "/api/works/" + run.ID + "/reveal", Json{{"exports", true}}).status, 404);
  ASSERT_EQ(call("POST", "/api/works/" + run.ID + "/export").status, 200);
  // With both keys present, exports wins over imageId.
  ASSERT_EQ(call("POST", "/api/works/" + run.ID + "/reveal", Json{{"exports", true}, {"imageId", run.Images[0].ID}}).status, 200);
  EXPECT_EQ(host->opened.back(), (works / "exports").string());

  ASSERT_EQ(call("POST", "/api/images/" + run.Images[0].ID + "/copy").status, 200);
  EXPECT_EQ(host->copied, std::vector<std::string>{run.Images[0].Path});
  auto notYet = call("POST", "/api/images/" + run.Images[1].ID + "/copy");
  EXPECT_EQ(notYet.status, 400);
  EXPECT_EQ(notYet.body["error"], "图片尚未生成");
  EXPECT_EQ(call("POST", "/api/images/img_missing/copy").status, 404);

  // Without a desktop host the host's own error comes back.
  srv->setHost(nullptr);
  auto noHost = call("POST", "/api/images/" + run.Images[0].ID + "/copy");
  EXPECT_EQ(noHost.status, 503);
  EXPECT_EQ(noHost.body["error"], "当前运行方式没有桌面环境，无法打开文件夹、链接或剪贴板");
}

// The first run has a finished, a queued and a running image, so it can only end once the last two
// are canceled.
TEST_F(WorksAPI, CancelRetryAndQueue) {
  auto run = seed({.status = "running",
                   .images = {SeedImage{}, SeedImage{.status = "queued"}, SeedImage{.status = "running"}}});
  auto other = seed({.status = "queued", .images = {SeedImage{.status = "queued"}}});
  // The queue counts images, not runs: one queued in each run and one running make 3. The finished
  // image is left out.
  auto q = call("GET", "/api/queue");
  EXPECT_EQ(q.body, (Json{{"queued", 2}, {"running", 1}, {"count", 3}}));

  events();
  ASSERT_EQ(call("POST", "/api/images/" + run.Images[1].ID + "/cancel").status, 200);
  EXPECT_EQ(db->GetImage(run.Images[1].ID)->Status, "canceled");
  EXPECT_EQ(db->GetImage(run.Images[1].ID)->Error, "已取消");
  EXPECT_EQ(db->GetRun(run.ID)->Status, "running");  // one image still runs
  // This cancel ends the last open image. One image is finished and two are canceled, so the run
  // settles as partial rather than canceled.
  ASSERT_EQ(call("POST", "/api/images/" + run.Images[2].ID + "/cancel").status, 200);
  EXPECT_EQ(db->GetRun(run.ID)->Status, "partial");
  auto evs = events();
  // Each event is written as its type and the type inside its data, so work_updated, which has no
  // inner type, ends in a bare colon.
  std::vector<std::string> kinds;
  for (const auto& e : evs) kinds.push_back(e["type"].get<std::string>() + ":" + e["data"].value("type", ""));
  // The first cancel gives two events, as the run goes on. The second gives four, because the
  // run's end is announced between the image's event and the final work_updated. Positions 3 and 5
  // below rely on this order.
  EXPECT_EQ(kinds, (std::vector<std::string>{"job:image", "work_updated:", "job:image", "job:run", "run:run",
                                             "work_updated:"}));
  EXPECT_EQ(evs[3]["data"]["status"], "partial");
  EXPECT_EQ(evs[5]["data"]["run"]["status"], "partial");

  // A finished image can be neither canceled nor retried, and each refusal has its own message.
  auto again = call("POST", "/api/images/" + run.Images[0].ID + "/cancel");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body["error"], "当前状态不可取消");
  auto doneRetry = call("POST", "/api/images/" + run.Images[0].ID + "/retry");
  EXPECT_EQ(doneRetry.status, 400);
  EXPECT_EQ(doneRetry.body["error"], "当前状态不可重试");

  // Retrying a canceled image clears its error text as well as its status.
  auto retry = call("POST", "/api/images/" + run.Images[1].ID + "/retry");
  ASSERT_EQ(retry.status, 200) << retry.body.dump();
  EXPECT_EQ(retry.body["image"]["status"], "queued");
  EXPECT_EQ(retry.body["image"]["error"], "");
  EXPECT_EQ(db->GetRun(run.ID)->Status, "queued");  // an ended run takes up its work again

  // All of a run's images canceled: the run is canceled.
  ASSERT_EQ(call("POST", "/api/images/" + other.Images[0].ID + "/cancel").status, 200);
  EXPECT_EQ(db->GetRun(other.ID)->Status, "canceled");

  // Images of deleted works do not count in the pill, nor can they be retried.
  ASSERT_EQ(call("DELETE", "/api/works/" + run.ID).status, 200);
  EXPECT_EQ(call("GET", "/api/queue").body["count"], 0);
  EXPECT_EQ(call("POST", "/api/images/" + run.Images[2].ID + "/retry").status, 404);

  // Without a job manager nothing pretends to queue.
  srv->Jobs = nullptr;
  auto failedRun = seed({.status = "failed", .images = {SeedImage{.status = "failed"}}});
  // The refusal comes before any write: the image must keep its failed status, or it would wait in
  // a queue that nobody serves.
  EXPECT_EQ(call("POST", "/api/images/" + failedRun.Images[0].ID + "/retry").status, 503);
  EXPECT_EQ(db->GetImage(failedRun.Images[0].ID)->Status, "failed");
}

TEST_F(WorksAPI, WorksDirSwitchMovesFilesAndRewritesPaths) {
  auto run = seed({});
  // A document that holds an image path inside its JSON text, to check that the switch rewrites
  // paths there too and not just in the run and image records.
  store::Doc post{.Kind = "post", .ID = "p1", .Data = Json{{"images", {run.Images[0].Path}}}.dump()};
  ASSERT_TRUE(db->PutDoc(post));
  fs::path target = scratch / "moved";
  // Inspecting does not create the folder. The two files in use are the image and its thumbnail.
  auto ins = call("POST", "/api/settings/works-dir/inspect", Json{{"path", target.string()}});
  ASSERT_EQ(ins.status, 200) << ins.body.dump();
  EXPECT_EQ(ins.body["exists"], false);
  EXPECT_EQ(ins.body["writable"], true);
  EXPECT_EQ(ins.body["current"], works.string());
  EXPECT_EQ(ins.body["currentUsage"]["files"], 2);

  events();
  auto sw = call("POST", "/api/settings/works-dir/switch", Json{{"path", target.string()}, {"move", true}});
  ASSERT_EQ(sw.status, 200) << sw.body.dump();
  EXPECT_EQ(sw.body["moved"], true);
  EXPECT_EQ(sw.body["stats"], (Json{{"runs", 1}, {"images", 1}, {"docs", 1}}));
  // The run keeps its place relative to the works folder, so the old relative path is joined to
  // the new root.
  fs::path newDir = target / fs::relative(run.Dir, works);
  EXPECT_TRUE(fs::is_regular_file(newDir / "01.png"));
  EXPECT_FALSE(fs::exists(run.Dir));
  auto moved = db->GetRun(run.ID);
  EXPECT_EQ(moved->Dir, newDir.string());
  EXPECT_EQ(moved->Images[0].Path, (newDir / "01.png").string());
  EXPECT_EQ(moved->Images[0].Thumb, (newDir / ".thumbs/01.jpg").string());
  EXPECT_NE(db->GetDoc("post", "p1")->Data.find((newDir / "01.png").string()), std::string::npos);
  auto cur = settings::Get();
  EXPECT_EQ(cur.worksDir, target.string());
  EXPECT_TRUE(cur.legacyWorksDirs.empty());  // moved: nothing left behind to serve
  // The order matters here: the settings event comes before the works event.
  std::vector<std::string> types;
  for (const auto& e : events()) types.push_back(e["type"]);
  EXPECT_EQ(types, (std::vector<std::string>{"settings", "works"}));
}

// Without move, the target is created but files and records stay as they were. The old folder
// joins the legacy list so that the paths in those records can still be served.
TEST_F(WorksAPI, WorksDirSwitchWithoutMoveKeepsOldFolderServed) {
  auto run = seed({});
  fs::path target = scratch / "fresh";
  auto sw = call("POST", "/api/settings/works-dir/switch", Json{{"path", target.string()}});
  ASSERT_EQ(sw.status, 200) << sw.body.dump();
  EXPECT_EQ(sw.body["moved"], false);
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_TRUE(fs::is_regular_file(run.Images[0].Path));
  EXPECT_EQ(db->GetRun(run.ID)->Dir, run.Dir);
  auto cur = settings::Get();
  EXPECT_EQ(cur.worksDir, target.string());
  EXPECT_EQ(cur.legacyWorksDirs, std::vector<std::string>{works.string()});

  // Switching back takes the folder off the legacy list again.
  ASSERT_EQ(call("POST", "/api/settings/works-dir/switch", Json{{"path", works.string()}}).status, 200);
  cur = settings::Get();
  EXPECT_EQ(cur.worksDir, works.string());
  EXPECT_TRUE(cur.legacyWorksDirs.empty());  // the fresh folder is empty
}

TEST_F(WorksAPI, WorksDirSwitchRefusals) {
  // A running image blocks the move with 409, before the target folder is made or the setting is
  // changed.
  auto run = seed({.status = "running", .images = {SeedImage{.status = "running"}}});
  fs::path target = scratch / "busy";
  auto busy = call("POST", "/api/settings/works-dir/switch", Json{{"path", target.string()}, {"move", true}});
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body["error"], "有正在生成的任务，请稍后再切换");
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(settings::Get().worksDir, works.string());
  // Ends the running image, so that the refusals below come from the paths and not from the busy
  // check.
  ASSERT_TRUE(db->UpdateImage(run.Images[0].ID, {{"status", "failed"}}));

  // A move cannot go into the old folder or to a folder above it. The last two rows are a blank
  // path and a move flag that is not a boolean.
  struct Case {
    Json body;
    int status;
  } cases[] = {
      {Json{{"path", (works / "inner").string()}, {"move", true}}, 400},  // inside the old folder
      {Json{{"path", scratch.string()}, {"move", true}}, 400},            // holds the old folder
      {Json{{"path", "  "}}, 400},
      {Json{{"path", (scratch / "x").string()}, {"move", "yes"}}, 400},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/api/settings/works-dir/switch", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump() << r.body.dump();
  }
  // Typed paths that are no folder, and folders that others share or that hold the data root.
  const bool slashAExisted = fs::exists("/a");
  // Sent as text because some bodies hold bytes or escapes that have to reach the server
  // unchanged. The last two name the data root and its parent.
  const std::string raw[] = {
      "{\"path\":\"\xff\xfe.md\"}", R"({"path":"a\u0000b.md"})", R"({"path":"relative/works"})",
      R"({"path":"/tmp"})", R"({"path":"/home"})", R"({"path":"/srv"})", R"({"path":"/mnt"})", R"({"path":"/media"})",
      Json{{"path", testing::TestHome()}}.dump(), Json{{"path", fs::path(testing::TestHome()).parent_path().string()}}.dump(),
  };
  for (const auto& body : raw) {
    auto r = call("POST", "/api/settings/works-dir/switch", body);
    EXPECT_EQ(r.status, 400) << body << " " << r.body.dump();
    // The same value as the settings' works folder.
    std::string patch = R"({"worksDir")" + body.substr(body.find(':'));
    // The text from the first colon on is reused, so {"path":"/tmp"} becomes {"worksDir":"/tmp"}
    // and both routes judge the same value.
    r = call("PATCH", "/api/settings", patch);
    EXPECT_EQ(r.status, 400) << patch << " " << r.body.dump();
  }
  EXPECT_EQ(fs::exists("/a"), slashAExisted);
  EXPECT_FALSE(fs::exists("/\xff\xfe.md"));
  // An existing regular file is refused as a works folder.
  ASSERT_TRUE(base::WriteFile(scratch / "afile", "x"));
  EXPECT_EQ(call("POST", "/api/settings/works-dir/switch", Json{{"path", (scratch / "afile").string()}}).status, 400);
  EXPECT_EQ(settings::Get().worksDir, works.string());
  EXPECT_TRUE(fs::is_directory(run.Dir));
  EXPECT_FALSE(fs::exists(works / "inner"));
}

// A name is never changed on the way in, and a refused folder leaves nothing behind: bytes that
// are not UTF-8 are refused rather than repaired into U+FFFD, and a path the system cannot take
// is refused before its first folder is made.
TEST_F(WorksAPI, WorksFolderPathsAreTakenAsSentOrRefusedBeforeAnythingIsMade) {
  // 3000 times "/d" adds 6000 characters, more than the 4096 that Linux takes for a path, although
  // each single name is short.
  std::string deep = scratch.string();
  for (int i = 0; i < 3000; ++i) deep += "/d";
  // The first value is quoted by hand to keep the lone byte E9, which is not valid UTF-8. The
  // third has a single name of 300 characters, over the usual limit of 255 for one name.
  const std::string values[] = {"\"" + scratch.string() + "/caf\xe9-works\"", Json(deep).dump(),
                                Json((scratch / std::string(300, 'n')).string()).dump()};
  for (const auto& v : values) {
    // The three routes take the same values under different keys, so nine requests are made in
    // all.
    for (const auto& [method, route, key] : {std::tuple{"POST", "/api/settings/works-dir/switch", "path"},
                                             std::tuple{"POST", "/api/settings/works-dir/inspect", "path"},
                                             std::tuple{"PATCH", "/api/settings", "worksDir"}}) {
      auto r = call(method, route, std::string("{\"") + key + "\":" + v + "}");
      EXPECT_EQ(r.status, 400) << route << " " << v.substr(0, 80) << " " << r.body.dump();
      // Each reason has its own message. For the overlong paths the inspect route is held to the
      // status alone, not to the wording.
      if (v.find('\xe9') != std::string::npos) {
        EXPECT_NE(r.body.value("error", "").find("不是有效的 UTF-8"), std::string::npos) << route << " " << r.body.dump();
      } else if (std::string(route) != "/api/settings/works-dir/inspect") {
        EXPECT_NE(r.body.value("error", "").find("路径或文件名过长"), std::string::npos) << route << " " << r.body.dump();
      }
    }
  }
  // Making the deep path folder by folder would have left this first one behind before the limit
  // was reached.
  EXPECT_FALSE(fs::exists(scratch / "d"));
  for (const auto& e : fs::directory_iterator(scratch)) {
    EXPECT_EQ(e.path().filename().string().find("\xef\xbf\xbd"), std::string::npos) << e.path();
  }
  EXPECT_EQ(settings::Get().worksDir, works.string());
}

// The mask drops the file type but keeps the setuid, setgid and sticky bits next to the
// permissions, so modes such as 01777 can be compared whole.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(WorksAPI, ChoosingAnExistingFolderKeepsItsMode) {
  for (const char* route : {"patch", "switch"}) {
    SCOPED_TRACE(route);
    // Sends the same choice through either route, so both are held to the same rules.
    auto choose = [&](const fs::path& dir) {
      return std::string(route) == "patch" ? call("PATCH", "/api/settings", Json{{"worksDir", dir.string()}})
                                           : call("POST", "/api/settings/works-dir/switch", Json{{"path", dir.string()}});
    };
    // Anyone may write a folder of mode 1777: refused, and left as it is.
    fs::path open = scratch / (std::string("open-") + route);
    fs::create_directories(open);
    // The mode is set by chmod after creation, since the umask would filter the mode given to a
    // new folder.
    ASSERT_EQ(::chmod(open.c_str(), 01777), 0);
    // Read in each pass, because the first pass leaves the works folder set to shared-patch.
    const std::string before = settings::Get().worksDir;
    EXPECT_EQ(choose(open).status, 400);
    EXPECT_EQ(settings::Get().worksDir, before);
    EXPECT_EQ(modeOf(open), 01777u);
    fs::path shared = scratch / (std::string("shared-") + route);
    fs::create_directories(shared);
    // The setgid bit and the group's read access must survive: an existing folder is taken with
    // the mode its owner gave it.
    ASSERT_EQ(::chmod(shared.c_str(), 02750), 0);
    auto r = choose(shared);
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(settings::Get().worksDir, shared.string());
    EXPECT_EQ(modeOf(shared), 02750u);
  }
  // A folder the workbench makes is the user's alone.
  fs::path fresh = scratch / "made" / "here";
  ASSERT_EQ(call("POST", "/api/settings/works-dir/switch", Json{{"path", fresh.string()}}).status, 200);
  EXPECT_EQ(modeOf(fresh), 0700u);
}

TEST_F(WorksAPI, SystemFoldersAreNeverWorksFolders) {
  // A link to the root, so that the check has to look at where a path leads and not just at its
  // text.
  fs::path link = scratch / "root-link";
  fs::create_directories(scratch);
  fs::create_symlink("/", link);
  // Besides plain system paths, the list has the home folder with and without a trailing slash,
  // the link, and a path that leads to /etc through "..".
  const std::vector<std::string> refused = {"/", "/etc", "/proc/self", "/sys", "/dev", "/usr/lib", "/bin", "/boot",
                                            base::HomeDir(), base::HomeDir() + "/", link.string(), "/tmp/../etc"};
  const std::string before = settings::Get().worksDir;
  for (const auto& dir : refused) {
    SCOPED_TRACE(dir);
    // The settings route is checked by its message and the switch route by its code. Neither may
    // change the works folder or add to the legacy list.
    auto p = call("PATCH", "/api/settings", Json{{"worksDir", dir}});
    EXPECT_EQ(p.status, 400) << p.body.dump();
    EXPECT_TRUE(base::Contains(p.body.value("error", ""), "系统文件夹")) << p.body.dump();
    auto sw = call("POST", "/api/settings/works-dir/switch", Json{{"path", dir}});
    EXPECT_EQ(sw.status, 400) << sw.body.dump();
    EXPECT_EQ(sw.body["code"], "system_dir");
    EXPECT_EQ(settings::Get().worksDir, before);
    EXPECT_TRUE(settings::Get().legacyWorksDirs.empty());
  }

  // A system folder left in older settings is never kept on as a served former works folder.
  for (const char* route : {"patch", "switch"}) {
    SCOPED_TRACE(route);
    // Written straight into the settings, because both routes refuse this folder.
    ASSERT_TRUE(settings::Update([](settings::Settings& c) {
      c.worksDir = "/etc";
      return base::Status{};
    }));
    fs::path next = scratch / (std::string("after-") + route);
    auto r = std::string(route) == "patch" ? call("PATCH", "/api/settings", Json{{"worksDir", next.string()}})
                                           : call("POST", "/api/settings/works-dir/switch", Json{{"path", next.string()}});
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(settings::Get().worksDir, next.string());
    // An ordinary former folder with works in it would be listed here after a switch without move;
    // a system folder is dropped instead.
    EXPECT_TRUE(settings::Get().legacyWorksDirs.empty());
  }
}


// The page answer is written row by row; it must be byte for byte what encoding the page's tree
// wrote: a full record with text to escape and images, a bare one, and an empty page.
TEST(WorksPageEncoding, SameBytesAsTheTree) {
  // Gathers text on which two encoders could differ: HTML characters, quotes, a non-ASCII
  // character, U+2028, control characters and a byte C3 that starts a UTF-8 sequence without
  // completing it.
  const std::string tricky = "<a href=\"x\">&amp;</a> 猫\u2028\x7f\x02 \xc3(";
  store::Image im{.ID = "i1", .RunID = "r1", .Idx = 1, .Status = "done", .Path = "/w/猫.png", .Thumb = tricky,
                  .Width = 1024, .Height = 1365, .SHA256 = "s", .Theme = tricky, .Prompt = tricky, .Error = "",
                  .RemoteTaskID = "t", .CostCents = 3, .CreatedAt = "c", .UpdatedAt = "u",
                  .Meta = R"({"remoteUrl":"https://x/a?b=<c>&d"})"};
  // The awkward text is spread over many fields, since each one written by hand needs the same
  // escaping as in the tree.
  store::Run full{.ID = "r1", .CreatedAt = "2026-01-01T00:00:00Z", .UpdatedAt = "2026-01-01T00:00:00.123456789Z",
                  .Mode = "article", .Title = tricky, .OriginalRequest = "原始 <请求>", .PromptZh = tricky,
                  .PromptEn = "\"quoted\"", .Recipe = R"({"ratio":"3:4","s":["<x>"]})", .Model = "site:image-2",
                  .ModelLabel = "标签", .Source = "site", .CostCents = 12, .FreeCount = 1, .Status = "done",
                  .Error = tricky, .Dir = "/w/2026/r1", .Starred = true, .ParentID = "p&", .GroupID = "g<",
                  .RemoteRunID = "rr", .PublishedWorkID = "w", .PublishedURL = "https://x/?a&b",
                  .PublishedInspirationID = "ins", .PublishedInspirationURL = "https://x/i>", .Meta = ""};
  full.Images = {im, im};
  store::Run bare;
  bare.ID = "r2";
  // The reference: the page is built as one JSON tree, encoded whole and ended with a newline.
  // Starting from an array makes an empty page encode items as [] and not as null.
  auto tree = [](const store::RunList& page) {
    Json items = Json::array();
    for (const auto& run : page.Runs) items.push_back(store::ToJson(run));
    return base::Marshal(Json{{"items", std::move(items)}, {"total", page.Total}}) + "\n";
  };
  // The total of 1234567 does not match the two rows on purpose: it has to be written as given and
  // not counted from the page.
  for (const store::RunList& page : {store::RunList{{full, bare}, 1234567}, store::RunList{{}, 0}}) {
    EXPECT_EQ(server::worksPageJSON(page), tree(page));
  }
}

}  // namespace
}  // namespace velmora::testing
