/*
 * Checks opening, migrating and securing the store file, then inserting, updating, listing,
 * searching and encoding runs with their images. Most tests write through the store and compare
 * its answers with fixed expectations; those about kept totals and picture counts compare them
 * with a fresh count over a raw connection, after each of a chain of steps that build on one
 * another. The encoding tests hold directly written JSON against the encoded tree, byte for byte.
 * Tests of damaged or older files prepare the file first and close that connection before the
 * store opens it.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <fstream>
#include <thread>

#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "store/store.h"
#include "store/pool.h"
#include "store/util.h"
#include "support/tempdir.h"
#include "fixture.h"
#include "raw.h"

namespace velmora::store {
namespace {

using ::testing::ElementsAre;
using velmora::testing::TempDir;
using velmora::store::testing::RawDB;

class StoreTest : public testing::OpenStoreTest {
 protected:
  // Builds image IDs from the run's ID, such as "r1_img0", which the tests rely on to address
  // images. An empty imageStatus leaves the choice to InsertRun, which makes it "queued". The
  // returned run carries what InsertRun filled in.
  store::Run insert(store::Run r, int nImages = 0, std::string imageStatus = "") {
    std::vector<Image> imgs(static_cast<size_t>(nImages));
    for (int i = 0; i < nImages; ++i) {
      imgs[static_cast<size_t>(i)].ID = r.ID + "_img" + std::to_string(i);
      // With two images, img0 gets index 1 and img1 gets index 0, so a read in index order can't
      // be mistaken for one in insertion order.
      imgs[static_cast<size_t>(i)].Idx = nImages - 1 - i;  // inserted in reverse order
      imgs[static_cast<size_t>(i)].Status = imageStatus;
    }
    auto st = db_->InsertRun(r, imgs);
    EXPECT_TRUE(st) << st.error().message();
    r.Images = imgs;
    return r;
  }
  static store::Run run(std::string id, std::string created = "") {
    store::Run r;
    r.ID = std::move(id);
    r.Mode = "single";
    r.CreatedAt = std::move(created);
    return r;
  }
  // Returns the IDs in listing order. A failed listing is recorded as a test failure and gives an
  // empty result.
  std::vector<std::string> ids(const RunQuery& q) {
    auto l = db_->ListRuns(q);
    EXPECT_TRUE(l) << l.error().message();
    std::vector<std::string> out;
    if (l) for (auto& r : l->Runs) out.push_back(r.ID);
    return out;
  }
};

TEST_F(StoreTest, OpenSetsUpWALAndSchemaAndReopens) {
  insert(run("r1"), 2);
  {
    RawDB raw(path_);
    // WAL mode is stored in the file itself, so a separate connection sees what the store set.
    EXPECT_EQ(raw.Query("PRAGMA journal_mode"), "wal");
    for (auto name : {"runs", "images", "docs", "kv", "runs_fts", "runs_created", "runs_group", "images_run"}) {
      EXPECT_EQ(raw.Query(std::string("SELECT count(*) FROM sqlite_master WHERE name = '") + name + "'"), "1")
          << name;
    }
    // The trigram tokenizer indexes runs of three characters, which is what lets the full-text
    // search find text inside words and in Chinese.
    EXPECT_THAT(raw.Query("SELECT sql FROM sqlite_master WHERE name = 'runs_fts'"),
                ::testing::HasSubstr("trigram"));
  }
  ASSERT_TRUE(db_->Close());
  // Use after Close is an ordinary error with a fixed message.
  EXPECT_EQ(db_->GetRun("r1").error().message(), "sql: database is closed");

  auto again = DB::Open(path_);
  ASSERT_TRUE(again) << again.error().message();
  auto r = (*again)->GetRun("r1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Images.size(), 2u);
}

TEST(StoreOpen, PathWithURISpecialCharactersOpensThatFile) {
  TempDir dir;
  // In an SQLite file URI, "%20" decodes to a blank, "?" starts the parameters and "#" ends the
  // path. Passed on unescaped, this name would open "a b" instead, which the check below looks
  // for.
  auto p = dir / "a%20b?c#d.sqlite";
  auto db = DB::Open(p.string());
  ASSERT_TRUE(db) << db.error().message();
  store::Run r;
  r.ID = "x";
  std::vector<Image> none;
  ASSERT_TRUE((*db)->InsertRun(r, none));
  EXPECT_TRUE(std::filesystem::exists(p));
  EXPECT_FALSE(std::filesystem::exists(dir / "a b"));
  // The percent sign has to be escaped as well, or the escapes made for "?" and "#" could not be
  // told from the name's own text. A relative path gets "file:" without the slashes.
  EXPECT_EQ(sqliteFileDSN("/x/a%b?c#d"), "file:///x/a%25b%3Fc%23d");
  EXPECT_EQ(sqliteFileDSN("rel.db"), "file:rel.db");
}

// The library and its log files are the user's alone, whatever the umask, also when an earlier
// version left them readable by others.
TEST(StoreOpen, DatabaseAndLogFilesAreOwnerOnly) {
  auto modeOf = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "an existing readable file" : "a new file");
    TempDir dir;
    auto p = dir / "db.sqlite";
    if (existing) {
      {
        // The raw connection closes at the end of this block, so the store is the one that creates
        // the log files for the old database.
        RawDB raw(p);
        raw.Exec("PRAGMA journal_mode = WAL; CREATE TABLE t (x); INSERT INTO t VALUES (1);");
      }
      ::chmod(p.c_str(), 0644);
    }
    // With a umask of 0 nothing strips permission bits from new files, so 0600 can only be the
    // store's doing. The old mask goes back before the assertion, which could leave the test
    // early.
    mode_t old = ::umask(0);
    auto db = DB::Open(p.string());
    ::umask(old);
    ASSERT_TRUE(db) << db.error().message();
    store::Run r;
    r.ID = "x";
    std::vector<Image> none;
    // A write makes sure the log files are there to be checked.
    ASSERT_TRUE((*db)->InsertRun(r, none));
    for (const char* suffix : {"", "-wal", "-shm"}) {
      auto f = p.string() + suffix;
      ASSERT_TRUE(std::filesystem::exists(f)) << f;  // the log files exist while it is open
      EXPECT_EQ(modeOf(f), 0600u) << f;
    }
  }
}

TEST(StoreOpen, MigratesFileWithoutInspirationColumns) {
  TempDir dir;
  auto p = dir / "old.sqlite";
  {
    // Builds only a runs table without the inspiration columns; opening has to add those and the
    // remaining tables. In this layout meta is the last column, so columns added later follow it
    // and a read by position would go wrong.
    RawDB raw(p);
    raw.Exec(
        "CREATE TABLE runs (id TEXT PRIMARY KEY, created_at TEXT NOT NULL, updated_at TEXT NOT NULL,"
        " mode TEXT NOT NULL, title TEXT NOT NULL DEFAULT '', original_request TEXT NOT NULL DEFAULT '',"
        " prompt_zh TEXT NOT NULL DEFAULT '', prompt_en TEXT NOT NULL DEFAULT '',"
        " recipe TEXT NOT NULL DEFAULT '{}', model TEXT NOT NULL DEFAULT '', model_label TEXT NOT NULL DEFAULT '',"
        " source TEXT NOT NULL DEFAULT '', cost_cents INTEGER NOT NULL DEFAULT 0,"
        " free_count INTEGER NOT NULL DEFAULT 0, status TEXT NOT NULL DEFAULT 'queued',"
        " error TEXT NOT NULL DEFAULT '', dir TEXT NOT NULL DEFAULT '', starred INTEGER NOT NULL DEFAULT 0,"
        " parent_id TEXT NOT NULL DEFAULT '', group_id TEXT NOT NULL DEFAULT '',"
        " remote_run_id TEXT NOT NULL DEFAULT '', published_work_id TEXT NOT NULL DEFAULT '',"
        " published_url TEXT NOT NULL DEFAULT '', deleted_at TEXT NOT NULL DEFAULT '',"
        " meta TEXT NOT NULL DEFAULT '{}');"
        "INSERT INTO runs (id, created_at, updated_at, mode, title, meta)"
        " VALUES ('old', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z', 'single', '旧', '{\"a\":1}');");
  }
  for (int pass = 0; pass < 2; ++pass) {  // a second opening finds the columns and goes on
    auto db = DB::Open(p.string());
    ASSERT_TRUE(db) << db.error().message();
    auto old = (*db)->GetRun("old");
    ASSERT_TRUE(old) << old.error().message();
    EXPECT_EQ(old->Title, "旧");
    EXPECT_EQ(old->Meta, "{\"a\":1}");
    // Only the first pass sees the new column empty, because that pass then stores "insp1" in the
    // file.
    if (pass == 0) {
      EXPECT_EQ(old->PublishedInspirationID, "");
    }
    ASSERT_TRUE((*db)->UpdateRun("old", {{"published_inspiration_id", "insp1"}}));
    // The run has no published work ID, so an inspiration ID alone is enough to count as
    // published.
    auto list = (*db)->ListRuns({.Published = "yes"});
    ASSERT_TRUE(list);
    ASSERT_EQ(list->Runs.size(), 1u);
    EXPECT_EQ(list->Runs[0].PublishedInspirationID, "insp1");
    EXPECT_EQ(list->Runs[0].Meta, "{\"a\":1}");  // columns read by name, not position
  }
}

TEST(StoreOpen, BrokenFilesGiveErrorsNotCrashes) {
  TempDir dir;
  struct Case {
    std::string name;
    std::filesystem::path path;
  };
  // Large enough to be read as a database, but without SQLite's file header.
  auto garbage = dir.Write("garbage.sqlite", std::string(8192, 'x'));
  std::filesystem::create_directories(dir / "folder.sqlite");
  // A valid file whose write-ahead log cannot be created (a folder stands in its place).
  auto blocked = dir / "blocked.sqlite";
  {
    auto db = DB::Open(blocked.string());
    ASSERT_TRUE(db);
  }
  // Possible only after the store has closed, since SQLite removes its log file with the last
  // connection and the folder needs that name.
  std::filesystem::create_directories(dir / "blocked.sqlite-wal");
  std::vector<Case> cases = {
      {"garbage", garbage},
      {"log blocked", blocked},
      {"a folder", dir / "folder.sqlite"},
      {"missing parent", dir / "no" / "such" / "db.sqlite"},
  };
  for (const auto& c : cases) {
    auto db = DB::Open(c.path.string());
    ASSERT_FALSE(db) << c.name;
    // Opening reports each of these failures with the same prefix and keeps the underlying error
    // as its cause.
    EXPECT_THAT(db.error().message(), ::testing::StartsWith("init schema: ")) << c.name;
    EXPECT_NE(db.error().cause(), nullptr) << c.name;
  }
}

TEST(StoreOpen, TruncatedFileFailsOperationsCleanly) {
  TempDir dir;
  auto p = dir / "db.sqlite";
  {
    auto db = DB::Open(p.string());
    ASSERT_TRUE(db);
    // Long titles spread the 300 runs over many pages, so cutting the file loses rows and not just
    // free space.
    for (int i = 0; i < 300; ++i) {
      store::Run r;
      r.ID = "r" + std::to_string(i);
      r.Title = std::string(500, 'a');
      std::vector<Image> imgs(2);
      imgs[0].ID = r.ID + "a";
      imgs[1].ID = r.ID + "b";
      ASSERT_TRUE((*db)->InsertRun(r, imgs));
    }
  }
  // Measured after the block has closed the store, when the log's content has been moved into the
  // main file.
  auto size = std::filesystem::file_size(p);
  std::filesystem::resize_file(p, size / 3);
  auto db = DB::Open(p.string());
  // Both outcomes are accepted: the damage may be noticed while opening or only when the missing
  // pages are read.
  if (!db) {
    EXPECT_THAT(db.error().message(), ::testing::StartsWith("init schema: "));
    return;
  }
  auto l = (*db)->ListRuns({.Limit = 500});
  auto s = (*db)->Stats();  // never fails; zeros or counts
  EXPECT_EQ(s.size(), 3u);
  if (l) {
    // The limit of 500 would have let all 300 runs through, so a shorter list comes from the cut.
    EXPECT_LT(l->Runs.size(), 300u);
  } else {
    EXPECT_FALSE(l.error().message().empty());
    // The SQLite error can be reached through the store's error, so callers can inspect its code.
    EXPECT_NE(l.error().As<SQLiteError>(), nullptr);
  }
}

TEST(StoreOpen, ReadOnlyFileRefusesWrites) {
  if (geteuid() == 0) GTEST_SKIP() << "file permissions do not bind root";
  TempDir dir;
  // The temporary handle is gone at the end of the statement, leaving a complete, closed file to
  // make read-only.
  auto p = dir / "db.sqlite";
  { ASSERT_TRUE(DB::Open(p.string())); }
  std::filesystem::permissions(p, std::filesystem::perms::owner_read);
  auto db = DB::Open(p.string());
  if (!db) return;  // refusing to open is fine too
  store::Run r;
  r.ID = "x";
  std::vector<Image> none;
  EXPECT_FALSE((*db)->InsertRun(r, none));
}

TEST_F(StoreTest, InsertRunCompletesRecordsAndGetRunReadsThemBack) {
  store::Run r = run("r1", "2020-05-05T05:05:05Z");
  r.Title = "猫";
  r.Recipe = R"({"style":"FA-002"})";
  r.Starred = true;
  r.CostCents = 12;
  std::vector<Image> imgs(2);
  imgs[0].ID = "i0";
  imgs[0].Idx = 1;
  imgs[0].CreatedAt = "1999-01-01T00:00:00Z";  // replaced: images always get the insert time
  imgs[1].ID = "i1";
  imgs[1].Idx = 0;
  imgs[1].Status = "running";
  ASSERT_TRUE(db_->InsertRun(r, imgs));
  EXPECT_EQ(r.CreatedAt, "2020-05-05T05:05:05Z");
  // InsertRun writes the times back into the caller's run: a given creation time is kept, while
  // the update time is the moment of insertion.
  EXPECT_NE(r.UpdatedAt, r.CreatedAt);
  // The caller's images are completed too. They get the run's ID and its update time, and a status
  // only where none was set, so "running" stays.
  EXPECT_EQ(imgs[0].RunID, "r1");
  EXPECT_EQ(imgs[0].CreatedAt, r.UpdatedAt);
  EXPECT_EQ(imgs[0].UpdatedAt, r.UpdatedAt);
  EXPECT_EQ(imgs[0].Status, "queued");
  EXPECT_EQ(imgs[1].Status, "running");

  auto got = db_->GetRun("r1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->CreatedAt, "2020-05-05T05:05:05Z");
  // Empty Meta is stored as an empty JSON object, so readers can parse it without a special case.
  EXPECT_EQ(got->Meta, "{}");
  EXPECT_TRUE(got->Starred);
  ASSERT_EQ(got->Images.size(), 2u);
  EXPECT_EQ(got->Images[0].ID, "i1");  // idx order
  EXPECT_EQ(got->Images[1].ID, "i0");
  EXPECT_EQ(got->Images[1].Meta, "{}");

  std::string js = base::Marshal(ToJson(*got));
  // Recipe is embedded as an object rather than as an escaped string.
  EXPECT_THAT(js, ::testing::HasSubstr(R"("recipe":{"style":"FA-002"})"));
  EXPECT_THAT(js, ::testing::HasSubstr(R"("starred":true)"));
  EXPECT_THAT(js, ::testing::HasSubstr(R"("images":[{"id":"i1","runId":"r1","idx":0,)"));
  EXPECT_THAT(js, ::testing::Not(::testing::HasSubstr("deleted")));
  got->Images.clear();
  // A run without images leaves the key out instead of writing an empty array.
  EXPECT_THAT(base::Marshal(ToJson(*got)), ::testing::Not(::testing::HasSubstr("images")));

  auto missing = db_->GetRun("nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().message(), "not found");
  EXPECT_TRUE(IsNotFound(db_->GetImage("nope").error()));
}

TEST_F(StoreTest, FailedInsertRunLeavesNoTrace) {
  insert(run("first"), 1);  // owns image id first_img0
  store::Run r = run("second");
  r.Title = "独特标题文本";
  std::vector<Image> imgs(2);
  imgs[0].ID = "fresh";
  // The run row and the image "fresh" come before this failure, so the checks below show that they
  // are taken back along with it.
  imgs[1].ID = "first_img0";  // collides: the second image insert fails
  auto st = db_->InsertRun(r, imgs);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::HasSubstr("UNIQUE"));
  EXPECT_TRUE(IsNotFound(db_->GetRun("second").error()));
  EXPECT_TRUE(IsNotFound(db_->GetImage("fresh").error()));
  RawDB raw(path_);
  // The full-text row belongs to the same transaction; left behind, it would let a search match a
  // run that doesn't exist.
  EXPECT_EQ(raw.Query("SELECT count(*) FROM runs_fts WHERE run_id = 'second'"), "0");
  EXPECT_EQ(raw.Query("SELECT count(*) FROM runs"), "1");
  // The store goes on working after the rollback.
  insert(run("third"), 1);
  EXPECT_TRUE(db_->GetRun("third"));
}

TEST_F(StoreTest, UpdateWhitelistsAndValues) {
  insert(run("r1"), 1);
  auto before = db_->GetRun("r1").value();

  struct Refused {
    std::string key;
    std::string message;
  };
  // A field name has to match an allowed one as a whole, so a name with SQL around a known column
  // is refused. The message quotes the name with escapes, which keeps a quote or line break
  // readable on one line.
  for (const Refused& c : std::vector<Refused>{
           {"updated_at", R"(field "updated_at" not updatable)"},
           {"mode", R"(field "mode" not updatable)"},
           {"id", R"(field "id" not updatable)"},
           {"title = 'x', mode", R"(field "title = 'x', mode" not updatable)"},
           {"a\"b\n", R"(field "a\"b\n" not updatable)"},
       }) {
    // A valid change beside the refused one is not written either.
    auto st = db_->UpdateRun("r1", {{"title", "改"}, {c.key, "x"}});
    ASSERT_FALSE(st) << c.key;
    EXPECT_EQ(st.error().message(), c.message);
  }
  // Images have their own list of fields; an image can't be moved to another run this way.
  EXPECT_FALSE(db_->UpdateImage("r1_img0", {{"run_id", "other"}}));
  auto same = db_->GetRun("r1").value();
  EXPECT_EQ(same.Title, "");
  // The unchanged update time shows that the refusals came before any write to the row.
  EXPECT_EQ(same.UpdatedAt, before.UpdatedAt);

  // An empty set of changes succeeds without touching the update time.
  ASSERT_TRUE(db_->UpdateRun("r1", {}));
  EXPECT_EQ(db_->GetRun("r1")->UpdatedAt, before.UpdatedAt);
  // An unknown ID is no error either, so success doesn't tell a caller that the run exists.
  ASSERT_TRUE(db_->UpdateRun("does-not-exist", {{"title", "x"}}));

  // Covers the value types an update accepts: text, boolean, both integer widths, and JSON text
  // stored as it is. The false below shows that a false value is written and not taken for a
  // missing one.
  ASSERT_TRUE(db_->UpdateRun("r1", {{"title", "新"},
                                    {"starred", true},
                                    {"cost_cents", 42},
                                    {"free_count", int64_t{3}},
                                    {"meta", RawJSONValue{R"({"k":[1]})"}}}));
  auto after = db_->GetRun("r1").value();
  EXPECT_EQ(after.Title, "新");
  EXPECT_TRUE(after.Starred);
  EXPECT_EQ(after.CostCents, 42);
  EXPECT_EQ(after.FreeCount, 3);
  EXPECT_EQ(after.Meta, R"({"k":[1]})");
  EXPECT_GT(after.UpdatedAt, before.UpdatedAt);
  ASSERT_TRUE(db_->UpdateRun("r1", {{"starred", false}}));
  EXPECT_FALSE(db_->GetRun("r1")->Starred);

  ASSERT_TRUE(db_->UpdateImage("r1_img0", {{"status", "done"}, {"path", "/w/a.png"}, {"width", 512}}));
  auto img = db_->GetImage("r1_img0").value();
  EXPECT_EQ(img.Status, "done");
  EXPECT_EQ(img.Path, "/w/a.png");
  EXPECT_EQ(img.Width, 512);
}

TEST_F(StoreTest, SoftDeletedRunIsHiddenButItsImagesRemain) {
  insert(run("gone"), 2);
  insert(run("kept"), 1, "done");
  // Deletion only stamps the run. GetRun, ListRuns and Stats leave it out, while reads that start
  // from images don't look at it.
  ASSERT_TRUE(db_->SoftDeleteRun("gone"));
  EXPECT_TRUE(IsNotFound(db_->GetRun("gone").error()));
  EXPECT_THAT(ids({}), ElementsAre("kept"));
  EXPECT_EQ(db_->ListRuns({})->Total, 1);
  EXPECT_EQ(db_->Stats()["runs"], 1);
  EXPECT_EQ(db_->Images("gone")->size(), 2u);
  EXPECT_TRUE(db_->GetImage("gone_img0"));
  auto active = db_->ActiveImages();
  ASSERT_TRUE(active);
  EXPECT_EQ(active->size(), 2u);  // the deleted run's queued images; "kept"'s is done
  RawDB raw(path_);
  EXPECT_NE(raw.Query("SELECT deleted_at FROM runs WHERE id = 'gone'"), "");
  // The full-text row stays, so it is not on its own a sign that the run is live.
  EXPECT_EQ(raw.Query("SELECT count(*) FROM runs_fts WHERE run_id = 'gone'"), "1");
}

TEST_F(StoreTest, ListRunsPaging) {
  {
    // 520 runs with distinct creation times, r000 oldest.
    for (int i = 0; i < 520; ++i) {
      char id[16], t[64];
      snprintf(id, sizeof id, "r%03d", i);
      // Seconds carry into minutes to keep the text valid and sortable: run 519 gets 00:08:39.
      snprintf(t, sizeof t, "2024-01-01T00:%02d:%02dZ", i / 60, i % 60);
      insert(run(id, t));
    }
  }
  struct Case {
    int limit;
    size_t want;
  };
  // 500 is the largest limit accepted. Anything above it, and anything below 1, falls back to 60
  // rather than to the nearest allowed value, so 501 returns fewer runs than 500.
  for (const Case& c : std::vector<Case>{{0, 60}, {-1, 60}, {501, 60}, {500, 500}, {1, 1}, {61, 61}}) {
    auto l = db_->ListRuns({.Limit = c.limit});
    ASSERT_TRUE(l);
    EXPECT_EQ(l->Runs.size(), c.want) << "limit " << c.limit;
    EXPECT_EQ(l->Total, 520);
  }
  auto first = ids({.Limit = 2});
  EXPECT_THAT(first, ElementsAre("r519", "r518"));
  // Offset 518 of 520 leaves two runs, fewer than the limit asks for.
  EXPECT_THAT(ids({.Limit = 60, .Offset = 518}), ElementsAre("r001", "r000"));
  EXPECT_THAT(ids({.Limit = 60, .Offset = 519}), ElementsAre("r000"));
  auto past = db_->ListRuns({.Limit = 60, .Offset = 520});
  ASSERT_TRUE(past);
  EXPECT_TRUE(past->Runs.empty());
  // Total counts the matching runs whatever the page, so a page past the end still reports 520.
  EXPECT_EQ(past->Total, 520);
}

TEST_F(StoreTest, SearchUsesLikeBelowThreeCharactersAndFullTextFromThree) {
  store::Run a = run("a", "2024-01-01T00:00:01Z");
  a.Title = "早晨的猫";
  a.PromptEn = "sleepy tabby cat";
  a.Recipe = R"({"note":"xyzzy 咖啡"})";
  insert(a);
  // Runs b and c differ just where wildcards would matter: b has a real percent sign and
  // underscore, c has neither. If "%" or "_" were passed on as a wildcard, c would be found as
  // well.
  store::Run b = run("b", "2024-01-01T00:00:02Z");
  b.Title = "100% 纯_色";
  b.OriginalRequest = R"(say "hi there" now)";
  insert(b);
  store::Run c = run("c", "2024-01-01T00:00:03Z");
  c.Title = "100 纯x色";
  insert(c);
  store::Run d = run("d", "2024-01-01T00:00:04Z");
  d.PromptZh = "hi there friends";
  insert(d);

  struct Case {
    std::string search;
    std::vector<std::string> want;
  };
  // The switch between the two searches counts characters, not bytes: "咖啡" takes six bytes in
  // UTF-8 but is two characters and goes to LIKE. Since the two look at different columns, a
  // longer search can miss what a shorter one finds: "xyz" finds nothing although the recipe of a
  // contains it.
  for (const Case& k : std::vector<Case>{
           {"咖啡", {"a"}},        // 2 characters: LIKE over recipe
           {"ca", {}},             // 2 characters: prompts are not searched by LIKE
           {"cat", {"a"}},         // 3 characters: full text over the prompts
           {"xyz", {}},            // 3 characters: recipe is not in the full-text row
           {"TABBY", {"a"}},       // the trigram index ignores ASCII case
           {"   ", {"d", "c", "b", "a"}},  // blanks: pattern "%%"
           {" 猫 ", {"a"}},        // trimmed
           {"%", {"b"}},           // literal percent
           {"_", {"b"}},           // literal underscore
           {R"("hi there")", {"b"}},  // quotes are part of the phrase
           {"hi there", {"d", "b"}},
           {R"("hi)", {"b"}},
           {"hi there\"", {"b"}},
           {"there\"x", {}},
           {"\"\"\"", {}},
           {"'; DROP TABLE runs; --", {}},
           {"a\" OR \"b", {}},
       }) {
    EXPECT_EQ(ids({.Search = k.search}), k.want) << "search [" << k.search << "]";
  }

  // The full-text row keeps the title of creation.
  ASSERT_TRUE(db_->UpdateRun("a", {{"title", "夜里的狗"}}));
  EXPECT_THAT(ids({.Search = "早晨的"}), ElementsAre("a"));  // old title, full-text path
  EXPECT_THAT(ids({.Search = "狗"}), ElementsAre("a"));      // new title, LIKE path
  EXPECT_TRUE(ids({.Search = "夜里的"}).empty());

  // The backslash is the escape character and is doubled itself; otherwise one in the search text
  // would change the meaning of the character after it.
  EXPECT_EQ(escapeLike(R"(a\b%c_d)"), R"(a\\b\%c\_d)");
}

TEST_F(StoreTest, ListRunsFilters) {
  store::Run a = run("a", "2024-01-01T00:00:01Z");
  a.Mode = "series";
  a.GroupID = "g1";
  a.Starred = true;
  a.Status = "done";
  a.PublishedWorkID = "w1";
  insert(a, 1, "done");
  // A picture counts for the filter only when its image is done and has a path. Run a gets both, b
  // is done without a file, and c has only a queued image.
  ASSERT_TRUE(db_->UpdateImage("a_img0", {{"path", "/w/a.png"}}));
  store::Run b = run("b", "2024-01-01T00:00:02Z");
  b.PublishedInspirationID = "i1";
  b.Status = "failed";
  insert(b, 1, "done");  // done but no file
  store::Run c = run("c", "2024-01-01T00:00:03Z");
  insert(c, 1);

  struct Case {
    std::string name;
    RunQuery q;
    std::vector<std::string> want;
  };
  // Published knows "yes", "1", "no" and "0". Other values such as "true" or "YES" are ignored
  // rather than refused, so they list everything. Filters given together all have to match.
  for (const Case& k : std::vector<Case>{
           {"none", {}, {"c", "b", "a"}},
           {"mode", {.Mode = "series"}, {"a"}},
           {"starred", {.Starred = true}, {"a"}},
           {"published yes", {.Published = "yes"}, {"b", "a"}},
           {"published 1", {.Published = "1"}, {"b", "a"}},
           {"published no", {.Published = "no"}, {"c"}},
           {"published 0", {.Published = "0"}, {"c"}},
           {"published true", {.Published = "true"}, {"c", "b", "a"}},
           {"published YES", {.Published = "YES"}, {"c", "b", "a"}},
           {"group", {.GroupID = "g1"}, {"a"}},
           {"status", {.Status = "failed"}, {"b"}},
           {"has images", {.HasImages = true}, {"a"}},
           {"combined", {.Mode = "single", .Published = "yes"}, {"b"}},
       }) {
    EXPECT_EQ(ids(k.q), k.want) << k.name;
    // Total follows the filters, unlike the paging values.
    EXPECT_EQ(db_->ListRuns(k.q)->Total, static_cast<int64_t>(k.want.size())) << k.name;
  }
  auto l = db_->ListRuns({});
  ASSERT_TRUE(l);
  // The list brings each run's images along.
  for (const auto& r : l->Runs) EXPECT_EQ(r.Images.size(), 1u) << r.ID;
}

TEST_F(StoreTest, ImagesByRunIDsGroupsOf400) {
  std::vector<std::string> runIDs;
  // Runs r0 to r400 give 401 IDs, and "missing" makes 402, which splits into groups of 400 and 2.
  // The 201 even-numbered runs have images.
  for (int i = 0; i < 401; ++i) {
    std::string id = "r" + std::to_string(i);
    if (i % 2 == 0) insert(run(id), 2);  // odd runs have no images
    runIDs.push_back(id);
  }
  runIDs.push_back("missing");
  int64_t before = db_->PreparedStatements();
  auto m = db_->ImagesByRunIDs(runIDs);
  ASSERT_TRUE(m) << m.error().message();
  // The counter rises once for each new statement text. The two groups differ in size, so they
  // need different ones.
  EXPECT_EQ(db_->PreparedStatements() - before, 2);  // one query per group: 400 ids, then 2
  EXPECT_EQ(m->size(), 201u);
  // r400 is the first ID of the second group, so finding it shows that the groups are merged.
  EXPECT_EQ(m->at("r400").size(), 2u);
  EXPECT_EQ(m->at("r0")[0].Idx, 0);
  EXPECT_EQ(m->at("r0")[1].Idx, 1);
  // A run without images has no entry in the map, so callers have to look it up with care instead
  // of using at().
  EXPECT_EQ(m->count("r1"), 0u);
  EXPECT_TRUE(db_->ImagesByRunIDs({})->empty());
  // Repeating the call reuses the prepared statements.
  before = db_->PreparedStatements();
  ASSERT_TRUE(db_->ImagesByRunIDs(runIDs));
  EXPECT_EQ(db_->PreparedStatements(), before);
}

TEST_F(StoreTest, ActiveImagesAndStats) {
  store::Run a = run("a");
  a.CostCents = 30;
  // The three images start as queued with indexes 2, 1 and 0. After the two updates a_img1 is
  // running, a_img0 is still queued, and the failed a_img2 is no longer active.
  insert(a, 3);
  store::Run b = run("b");
  b.CostCents = 5;
  insert(b, 2, "done");
  ASSERT_TRUE(db_->UpdateImage("a_img1", {{"status", "running"}}));
  ASSERT_TRUE(db_->UpdateImage("a_img2", {{"status", "failed"}}));
  auto active = db_->ActiveImages();
  ASSERT_TRUE(active);
  std::vector<std::string> got;
  for (auto& m : *active) got.push_back(m.ID);
  EXPECT_EQ(active->size(), 2u);
  EXPECT_EQ((*active)[0].ID, "a_img1");  // same created_at: idx 1 before idx 2
  EXPECT_EQ((*active)[1].ID, "a_img0");
  auto s = db_->Stats();
  EXPECT_EQ(s["runs"], 2);
  // Only done images are counted, which here are the two of run b. Deleting that run takes them
  // and its cost of 5 out of the totals.
  EXPECT_EQ(s["images"], 2);
  EXPECT_EQ(s["costCents"], 35);
  ASSERT_TRUE(db_->SoftDeleteRun("b"));
  s = db_->Stats();
  EXPECT_EQ(s["images"], 0);
  EXPECT_EQ(s["costCents"], 30);
}

TEST_F(StoreTest, TimeStampsCompareAsText) {
  // The fraction has up to nine digits, never ends in zero, and disappears with its point when it
  // would be zero. Stamps therefore differ in length, which matters for comparing them as text.
  EXPECT_TRUE(RE2::FullMatch(Now(), R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z)")) << Now();
  insert(run("plain", "2024-01-01T00:00:00Z"));
  insert(run("fraction", "2024-01-01T00:00:00.5Z"));
  // "Z" sorts after ".", so the whole second counts as newer.
  EXPECT_THAT(ids({}), ElementsAre("plain", "fraction"));
}

TEST_F(StoreTest, ConcurrentWritersAndReaders) {
  constexpr int kThreads = 8, kPer = 25;
  // The threads only count failures, and the main thread checks the count after joining them.
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kPer; ++i) {
        store::Run r;
        r.ID = "t" + std::to_string(t) + "_" + std::to_string(i);
        r.Title = "并发 run " + r.ID;
        std::vector<Image> imgs(2);
        imgs[0].ID = r.ID + "a";
        imgs[1].ID = r.ID + "b";
        if (!db_->InsertRun(r, imgs)) ++failures;
        if (!db_->UpdateImage(r.ID + "a", {{"status", "done"}})) ++failures;
        // Searches run while other threads insert, so reads meet a full-text index that is being
        // changed.
        if (!db_->ListRuns({.Search = "并发 run", .Limit = 10})) ++failures;
        if (!db_->GetRun(r.ID)) ++failures;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Eight threads with 25 runs each give 200 runs, and 200 done images since only the first of
  // each pair is finished.
  EXPECT_EQ(db_->ListRuns({.Search = "并发 run"})->Total, kThreads * kPer);
  EXPECT_EQ(db_->Stats()["images"], kThreads * kPer);
}

}  // namespace
}  // namespace velmora::store

namespace velmora::store {
namespace {

// Another process holding the write lock: our writes wait for it (up to 5 s), reads go on.
TEST_F(StoreTest, WritesWaitForAnotherWriterAndGiveUpWithBusy) {
  insert(run("r1"));
  RawDB other(path_);
  // BEGIN IMMEDIATE takes the write lock at once instead of at the first change.
  other.Exec("BEGIN IMMEDIATE; UPDATE runs SET title = 'other' WHERE id = 'r1'");
  EXPECT_TRUE(db_->GetRun("r1"));  // WAL: readers are not blocked
  // Lets go after 300 ms, well inside the time our write is willing to wait.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    other.Exec("COMMIT");
  });
  auto st = db_->UpdateRun("r1", {{"status", "done"}});
  // The join comes before the assertion: a failed ASSERT returns, and destroying a thread that can
  // still be joined ends the whole program.
  release.join();
  ASSERT_TRUE(st) << st.error().message();
  // Our update changed only the status and went in after the other commit, so the other writer's
  // title survives.
  EXPECT_EQ(db_->GetRun("r1")->Title, "other");

  other.Exec("BEGIN IMMEDIATE; UPDATE runs SET title = 'again' WHERE id = 'r1'");
  store::Run r = run("r2");
  std::vector<Image> imgs(1);
  imgs[0].ID = "r2_0";
  // Nobody releases the lock this time, so the call runs into the waiting limit.
  auto busy = db_->InsertRun(r, imgs);
  // Rolled back before the checks, so a failed one doesn't leave the lock held.
  other.Exec("ROLLBACK");
  ASSERT_FALSE(busy);
  const auto* info = busy.error().As<SQLiteError>();
  ASSERT_NE(info, nullptr);
  // Callers can tell a busy database from other failures by this code.
  EXPECT_EQ(info->code, SQLITE_BUSY);
  EXPECT_TRUE(IsNotFound(db_->GetRun("r2").error()));
  insert(run("r3"));  // the store recovers once the other writer is gone
}

// The kept totals against counting the tables, after every kind of write that moves them:
// images finishing and failing, a run's cost changing, soft deletion, raw writes by another
// connection, and a run row removed with its images.
TEST_F(StoreTest, KeptTotalsFollowEveryWrite) {
  RawDB raw(path_);
  // Counts the rows afresh under the same keys that Stats uses, so the two maps can be compared
  // whole.
  auto counted = [&]() {
    return std::map<std::string, int64_t>{
        {"runs", std::stoll(raw.Query("SELECT COUNT(*) FROM runs WHERE deleted_at = ''"))},
        {"images", std::stoll(raw.Query("SELECT COUNT(*) FROM images i JOIN runs r ON r.id = i.run_id "
                                        "WHERE r.deleted_at = '' AND i.status = 'done'"))},
        {"costCents", std::stoll(raw.Query("SELECT COALESCE(SUM(cost_cents), 0) FROM runs WHERE deleted_at = ''"))}};
  };
  struct Step {
    const char* what;
    std::function<void()> act;
  };
  // Each step starts from the state left by the one before. As runs, images, cost: inserting a
  // gives 1, 3, 7 and b makes it 2, 3, 7. b_img0 finishes for 4 images, and finishing again must
  // not add a fifth. a_img1 fails, leaving 3, and b's cost brings 47. Deleting a leaves 1, 1, 40,
  // which its finishing image doesn't change. Undeleting gives 2, 4, 47, the raw image makes 5
  // images, and removing b ends at 1, 3, 7.
  std::vector<Step> steps = {
      {"insert with done images", [&] { store::Run r = run("a"); r.CostCents = 7; insert(r, 3, "done"); }},
      {"insert queued", [&] { insert(run("b"), 2); }},
      {"image finishes", [&] { ASSERT_TRUE(db_->UpdateImage("b_img0", {{"status", "done"}})); }},
      {"image done again", [&] { ASSERT_TRUE(db_->UpdateImage("b_img0", {{"status", "done"}, {"width", 9}})); }},
      {"image fails", [&] { ASSERT_TRUE(db_->UpdateImage("a_img1", {{"status", "failed"}})); }},
      {"cost changes", [&] { ASSERT_TRUE(db_->UpdateRun("b", {{"cost_cents", 40}})); }},
      {"soft delete", [&] { ASSERT_TRUE(db_->SoftDeleteRun("a")); }},
      {"image of deleted run finishes", [&] { ASSERT_TRUE(db_->UpdateImage("a_img1", {{"status", "done"}})); }},
      {"undelete by hand", [&] { raw.Exec("UPDATE runs SET deleted_at = '' WHERE id = 'a'"); }},
      {"raw image insert", [&] {
         // Goes past the store's methods, so totals kept only by those methods would miss it.
         raw.Exec("INSERT INTO images (id, run_id, idx, status, created_at, updated_at) "
                  "VALUES ('x', 'b', 9, 'done', 't', 't')");
       }},
      {"row removed", [&] { raw.Exec("PRAGMA foreign_keys = ON; DELETE FROM runs WHERE id = 'b'"); }},
  };
  // The last step switches foreign keys on first, because SQLite normally leaves them off for a
  // new connection and b's images would stay behind.
  for (const auto& st : steps) {
    st.act();
    EXPECT_EQ(db_->Stats(), counted()) << "after: " << st.what;
  }
  // A reopened file keeps its totals.
  ASSERT_TRUE(db_->Close());
  auto again = DB::Open(path_);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Stats(), counted());
}

// Each run's kept picture count against counting its images, after every kind of write that
// moves it (an image finishing, getting or losing its file, failing, moving to another run, rows
// written or removed by another connection), and the filters that read it.
TEST_F(StoreTest, KeptPictureCountsFollowEveryWrite) {
  RawDB raw(path_);
  // Names the runs whose stored count is wrong. With none, group_concat yields NULL, which Query
  // turns into an empty string.
  auto mismatch = [&]() {
    return raw.Query(
        "SELECT group_concat(id) FROM runs WHERE pictures != (SELECT COUNT(*) FROM images i "
        "WHERE i.run_id = runs.id AND i.status = 'done' AND i.path != '')");
  };
  store::Run a = run("a", "2024-01-01T00:00:01Z");
  a.Starred = true;
  insert(a, 2);
  insert(run("b", "2024-01-01T00:00:02Z"), 1);
  // This image is inserted already done and with a file, so the count has to be right from the
  // insertion on and not only after updates.
  std::vector<Image> withFile(1);
  withFile[0].ID = "c_img0";
  withFile[0].Status = "done";
  withFile[0].Path = "/w/c.png";
  store::Run c = run("c", "2024-01-01T00:00:03Z");
  c.Starred = true;
  ASSERT_TRUE(db_->InsertRun(c, withFile));
  struct Step {
    const char* what;
    std::function<void()> act;
    std::vector<std::string> pictures, starredPictures;
  };
  // The lists give the runs with at least one picture, newest first, then the starred ones among
  // them. Run a shows why a count is kept and not a flag: it reaches two pictures, stays listed
  // when one fails, and drops out only when the other loses its file. Moving c_img0 has to lower
  // c's count and raise b's in the same step.
  std::vector<Step> steps = {
      {"inserted", [] {}, {"c"}, {"c"}},
      {"done without file", [&] { ASSERT_TRUE(db_->UpdateImage("a_img0", {{"status", "done"}})); }, {"c"}, {"c"}},
      {"gets its file", [&] { ASSERT_TRUE(db_->UpdateImage("a_img0", {{"path", "/w/a0.png"}})); }, {"c", "a"}, {"c", "a"}},
      {"second picture", [&] { ASSERT_TRUE(db_->UpdateImage("a_img1", {{"status", "done"}, {"path", "/w/a1.png"}})); },
       {"c", "a"}, {"c", "a"}},
      {"one fails", [&] { ASSERT_TRUE(db_->UpdateImage("a_img0", {{"status", "failed"}})); }, {"c", "a"}, {"c", "a"}},
      {"file cleared", [&] { ASSERT_TRUE(db_->UpdateImage("a_img1", {{"path", ""}})); }, {"c"}, {"c"}},
      {"unstarred", [&] { ASSERT_TRUE(db_->UpdateRun("c", {{"starred", false}})); }, {"c"}, {}},
      {"moved to another run", [&] { raw.Exec("UPDATE images SET run_id = 'b' WHERE id = 'c_img0'"); }, {"b"}, {}},
      {"raw insert", [&] {
         raw.Exec("INSERT INTO images (id, run_id, idx, status, path, created_at, updated_at) "
                  "VALUES ('x', 'a', 9, 'done', '/w/x.png', 't', 't')");
       }, {"b", "a"}, {"a"}},
      {"soft delete", [&] { ASSERT_TRUE(db_->SoftDeleteRun("a")); }, {"b"}, {}},
      {"raw image delete", [&] { raw.Exec("DELETE FROM images WHERE id = 'c_img0'"); }, {}, {}},
  };
  for (const auto& st : steps) {
    st.act();
    EXPECT_EQ(mismatch(), "") << "after: " << st.what;
    EXPECT_EQ(ids({.HasImages = true}), st.pictures) << "after: " << st.what;
    EXPECT_EQ(ids({.Starred = true, .HasImages = true}), st.starredPictures) << "after: " << st.what;
    // The total has to agree with the page, since a count can be reached by another query than the
    // rows.
    EXPECT_EQ(db_->ListRuns({.Starred = true, .HasImages = true})->Total,
              static_cast<int64_t>(st.starredPictures.size())) << "after: " << st.what;
  }
}

// A file made before runs kept their picture counts gets them counted at its first opening.
TEST(StoreOpen, CountsPicturesOfAnOlderFile) {
  TempDir dir;
  auto p = dir / "old.sqlite";
  {
    auto db = DB::Open(p.string());
    ASSERT_TRUE(db);
    // One of the two images is a finished picture, so a correct recount gives 1 for a, and 0 for
    // b, which has no images.
    std::vector<Image> imgs(2);
    imgs[0].ID = "a0";
    imgs[0].Status = "done";
    imgs[0].Path = "/w/a0.png";
    imgs[1].ID = "a1";
    imgs[1].Idx = 1;
    store::Run a;
    a.ID = "a";
    a.Mode = "single";
    ASSERT_TRUE((*db)->InsertRun(a, imgs));
    store::Run b = a;
    b.ID = "b";
    std::vector<Image> none;
    ASSERT_TRUE((*db)->InsertRun(b, none));
  }
  {
    // The file as an older version left it: no column, no triggers keeping it.
    RawDB raw(p);
    // Triggers and indexes go first, since SQLite refuses to drop a column they still use.
    raw.Exec("DROP TRIGGER pictures_image_insert; DROP TRIGGER pictures_image_update; "
             "DROP TRIGGER pictures_image_delete; DROP INDEX runs_live_pictures; DROP INDEX runs_starred_pictures; "
             "ALTER TABLE runs DROP COLUMN pictures");
  }
  // The second opening finds the column in place and must leave the counts right.
  for (int pass = 0; pass < 2; ++pass) {
    auto db = DB::Open(p.string());
    ASSERT_TRUE(db) << db.error().message();
    auto l = (*db)->ListRuns({.HasImages = true});
    ASSERT_TRUE(l) << l.error().message();
    ASSERT_EQ(l->Runs.size(), 1u) << "pass " << pass;
    EXPECT_EQ(l->Runs[0].ID, "a");
    EXPECT_EQ(l->Total, 1);
  }
}

// A page written straight from the rows is byte for byte the encoded tree of ListRuns' page, for
// every filter form and page position; runs the caller changes are read whole with their images.
TEST_F(StoreTest, AppendRunsPageWritesTheListedPage) {
  // Mixes what an encoder can get wrong: HTML characters, quotes, a backslash, control bytes, the
  // line separator U+2028, a byte that is not valid UTF-8, and characters of three and four bytes.
  const std::string tricky = "<b>&\"猫\"</b>\\\n\t\x01\xe2\x80\xa8 bad:\xff 🐱";
  // The fields vary by different remainders, so empty and filled values meet in many combinations;
  // the image counts run 0, 1, 2, 0, 1, 2, 0.
  for (int i = 0; i < 7; ++i) {
    store::Run r = run("r" + std::to_string(i), "2024-01-01T00:00:0" + std::to_string(i) + "Z");
    r.Title = i == 2 ? "" : tricky + std::to_string(i);  // r2 has a placeholder title
    r.OriginalRequest = "小猫咪 request " + std::to_string(i);
    r.Recipe = i % 2 ? R"({"styleIds":["<x>"]})" : "";
    r.Meta = i == 5 ? "" : R"({"k":"v&"})";
    r.Starred = i % 2 == 0;
    r.CostCents = i * 3;
    r.GroupID = i < 4 ? "g1" : "";
    insert(r, i % 3, i == 1 ? "done" : "");  // r0, r3, r6 have no images
  }
  // Makes r4 and r1 the runs with a picture. Of the starred runs, which have even numbers, only r4
  // qualifies, and in group g1 only r1.
  ASSERT_TRUE(db_->UpdateImage("r4_img0", {{"status", "done"}, {"path", "/w/4.png"}, {"prompt", "提示 " + tricky}}));
  ASSERT_TRUE(db_->UpdateImage("r1_img0", {{"path", "/w/1.png"}, {"meta", store::RawJSONValue{""}}}));
  // Builds the expected page the slow way, through JSON values, including the line break that ends
  // it.
  auto tree = [](const RunList& page) {
    base::Json items = base::Json::array();
    for (const auto& r : page.Runs) items.push_back(ToJson(r));
    return base::Marshal(base::Json{{"items", std::move(items)}, {"total", page.Total}}) + "\n";
  };
  // Covers short pages, an offset past the end, both search paths, combined filters, and a status
  // that matches nothing.
  for (const RunQuery& q : std::vector<RunQuery>{
           {}, {.Limit = 2}, {.Limit = 3, .Offset = 2}, {.Offset = 100}, {.Search = "小猫咪"}, {.Search = "猫"},
           {.Starred = true}, {.GroupID = "g1", .HasImages = true}, {.Starred = true, .HasImages = true},
           {.Status = "nothing"}}) {
    auto page = db_->ListRuns(q);
    ASSERT_TRUE(page) << page.error().message();
    // Starting from a non-empty string shows that the page is appended and what was there is kept.
    std::string got = "prefix";
    ASSERT_TRUE(db_->AppendRunsPage(q, got));
    EXPECT_EQ(got, "prefix" + tree(*page)) << "limit " << q.Limit << " offset " << q.Offset << " q " << q.Search;
  }
  // Runs the caller changes: the placeholder title gets a text made from the run with its images.
  RunPageOptions opt{[](std::string_view t) { return !t.empty(); },
                     [](store::Run& r) { r.Title = "fixed " + r.ID + " " + std::to_string(r.Images.size()); }};
  auto page = db_->ListRuns({});
  ASSERT_TRUE(page);
  for (auto& r : page->Runs) {
    if (!opt.keepTitle(r.Title)) opt.fix(r);
  }
  std::string got;
  ASSERT_TRUE(db_->AppendRunsPage({}, got, opt));
  EXPECT_EQ(got, tree(*page));
  // Without this, the comparison would also pass if neither side had changed a title.
  EXPECT_THAT(got, ::testing::HasSubstr("\"title\":\"fixed r2 2\""));
}

// Handing back the page caches frees what reading filled them with, and reading goes on.
TEST_F(StoreTest, ReleaseMemoryHandsBackThePageCaches) {
  // About 600,000 bytes of text, more than the 512 KiB that have to come free below.
  for (int i = 0; i < 300; ++i) {
    store::Run r = run("r" + std::to_string(i));
    r.OriginalRequest = std::string(2000, 'x');
    insert(r, 2);
  }
  ASSERT_EQ(db_->ListRuns({.Limit = 500})->Runs.size(), 300u);
  // SQLite counts this for the whole process, so the test compares two readings instead of
  // expecting a fixed value.
  int64_t filled = sqlite3_memory_used();
  db_->ReleaseMemory();
  EXPECT_LT(sqlite3_memory_used(), filled - (int64_t(512) << 10));
  // The same full list after the release shows that the emptied caches fill again from the file.
  EXPECT_EQ(db_->ListRuns({.Limit = 500})->Runs.size(), 300u);
}

// The direct encoders write exactly what encoding the ToJson tree writes, for records with
// every field set (text that needs escaping: HTML characters, quotes, control bytes, U+2028,
// invalid UTF-8, non-ASCII) and for near-empty ones (empty raw fields, no images), runs, images
// and documents alike.
TEST(DirectEncoding, SameBytesAsTheTree) {
  const std::string tricky = "<b>&\"猫\"</b>\\\n\t\x01\xe2\x80\xa8 bad:\xff 🐱";
  // The cost is the largest 64-bit signed value and the height is negative, so number formatting
  // is tried at its edges. The links inside Meta contain characters that need escaping in JSON
  // text too.
  store::Image m{.ID = "img<1>", .RunID = "run&1", .Idx = 3, .Status = "done", .Path = "/p/猫 1.png",
          .Thumb = tricky, .Width = 1024, .Height = -1, .SHA256 = "ab", .Theme = tricky, .Prompt = tricky,
          .Error = "e\"", .RemoteTaskID = "t", .CostCents = 9223372036854775807LL, .CreatedAt = "c",
          .UpdatedAt = "u", .Meta = R"({"remoteUrl":"https://x/<a>","n":[1,2]})"};
  store::Run full{.ID = "run&1", .CreatedAt = "2026-01-01T00:00:00Z", .UpdatedAt = "2026-01-02T00:00:00.5Z",
           .Mode = "series", .Title = tricky, .OriginalRequest = tricky, .PromptZh = "小猫，花园",
           .PromptEn = "a <kitten> & co", .Recipe = R"({"styleIds":["FA-002"],"x":"<>"})", .Model = "m",
           .ModelLabel = "模型", .Source = "site", .CostCents = -5, .FreeCount = 2, .Status = "partial",
           .Error = tricky, .Dir = "/w/\"d\"", .Starred = true, .ParentID = "p", .GroupID = "g",
           .RemoteRunID = "rr", .PublishedWorkID = "pw", .PublishedURL = "https://x/?a=1&b=<2>",
           .PublishedInspirationID = "pi", .PublishedInspirationURL = "u\u2029", .Meta = R"({"k":"v"})"};
  // Two images put a separator between array elements to the test, and the second has empty Meta
  // beside a first with content.
  full.Images = {m, m};
  full.Images[1].Meta = "";
  store::Run bare;
  bare.ID = "r";
  for (const store::Run* r : {&full, &bare}) {
    std::string got;
    AppendJSON(got, *r);
    EXPECT_EQ(got, base::Marshal(ToJson(*r)));
  }
  std::string img;
  AppendJSON(img, m);
  EXPECT_EQ(img, base::Marshal(ToJson(m)));
  store::Doc doc{.Kind = "chat_session", .ID = tricky, .Name = tricky, .Data = R"({"a":"<b>","n":[1]})",
                 .CreatedAt = "c", .UpdatedAt = "u", .RemoteID = "r&", .RemoteRev = -7, .Dirty = true};
  // The second document has only a kind and the deleted flag, so its empty Data and other blank
  // fields are encoded as well.
  for (const store::Doc& d : {doc, store::Doc{.Kind = "k", .Deleted = true}}) {
    std::string got;
    AppendJSON(got, d);
    EXPECT_EQ(got, base::Marshal(ToJson(d)));
  }
}

}  // namespace
}  // namespace velmora::store
