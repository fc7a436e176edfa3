/*
 * Drives document storage, the key-value entries and path moves against a real SQLite file,
 * checking results through the store's own reads and, where those would hide or reshape a row,
 * through a second raw connection. Values returned by one call feed the next: the update time from
 * a put is the condition for a later guarded write, and a version number taken between writes is
 * the starting point for asking what changed. Steps within a test therefore depend on their order.
 * RewriteTest extends DocsTest by seeding runs and images before its path moves.
 */
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "raw.h"
#include "store/store.h"
#include "support/tempdir.h"

namespace velmora::store {
namespace {

using ::testing::ElementsAre;
using velmora::store::testing::RawDB;
using velmora::testing::TempDir;

class DocsTest : public testing::OpenStoreTest {
 protected:
  // Stores one document and hands it back after PutDoc has filled in its times, so a caller can
  // compare them or pass UpdatedAt to a guarded write. A failed put is recorded but the helper
  // still returns, because gtest's ASSERT macros need a void function.
  Doc put(std::string kind, std::string id, std::string data, bool deleted = false) {
    Doc d;
    d.Kind = std::move(kind);
    d.ID = std::move(id);
    d.Data = std::move(data);
    d.Deleted = deleted;
    auto st = db_->PutDoc(d);
    EXPECT_TRUE(st) << st.error().message();
    return d;
  }
  // Keeps the order the store lists in, which the tests compare. A failed listing yields an empty
  // vector, but the failed expectation still fails a test that hoped for an empty list.
  std::vector<std::string> listIDs(std::string_view kind, bool includeDeleted) {
    std::vector<std::string> out;
    auto l = db_->ListDocs(kind, includeDeleted);
    EXPECT_TRUE(l);
    if (l) for (auto& d : *l) out.push_back(d.ID);
    return out;
  }
};

TEST_F(DocsTest, PutDocUpsertsAndKeepsCreationTime) {
  Doc first = put("post", "p1", "");
  EXPECT_FALSE(first.CreatedAt.empty());
  EXPECT_EQ(first.UpdatedAt, first.CreatedAt);
  auto got = db_->GetDoc("post", "p1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Data, "{}");  // empty data stores "{}"

  // The later check wants a strictly greater update time, so the two writes must not share a
  // stamp.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  Doc second;
  second.Kind = "post";
  second.ID = "p1";
  second.Name = "第二版";
  second.Data = R"({"v":2})";
  second.CreatedAt = "2000-01-01T00:00:00Z";  // ignored on conflict
  second.UpdatedAt = "2000-01-01T00:00:00Z";  // callers cannot choose the update time
  second.RemoteID = "remote";
  second.RemoteRev = 7;
  second.Dirty = true;
  ASSERT_TRUE(db_->PutDoc(second));
  // PutDoc overwrote the caller's UpdatedAt in place. Had the year 2000 value survived, it would
  // sort before first.UpdatedAt and fail here.
  EXPECT_GT(second.UpdatedAt, first.UpdatedAt);

  got = db_->GetDoc("post", "p1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "第二版");
  EXPECT_EQ(got->Data, R"({"v":2})");
  EXPECT_EQ(got->CreatedAt, first.CreatedAt);
  EXPECT_EQ(got->UpdatedAt, second.UpdatedAt);
  EXPECT_EQ(got->RemoteID, "remote");
  EXPECT_EQ(got->RemoteRev, 7);
  EXPECT_TRUE(got->Dirty);
  EXPECT_FALSE(got->Deleted);
  // Data goes into the output as a JSON object, not as a quoted string, and the comparison also
  // pins the order of the keys.
  EXPECT_EQ(base::Marshal(ToJson(*got)),
            R"({"kind":"post","id":"p1","name":"第二版","data":{"v":2},"createdAt":")" + got->CreatedAt +
                R"(","updatedAt":")" + got->UpdatedAt +
                R"(","remoteId":"remote","remoteRev":7,"dirty":true,"deleted":false})");
  // One row after two puts shows that the second replaced the first under the same kind and ID.
  RawDB raw(path_);
  EXPECT_EQ(raw.Query("SELECT count(*) FROM docs"), "1");

  // The fields alone: everything but the data, read back the same.
  auto fields = db_->GetDocFields("post", "p1");
  ASSERT_TRUE(fields);
  // Comparing against the full record with only Data emptied covers the other encoded fields in
  // one go, so a field left out of the short read shows up here.
  Doc want = *got;
  want.Data.clear();
  EXPECT_EQ(base::Marshal(ToJson(*fields)), base::Marshal(ToJson(want)));
  EXPECT_TRUE(IsNotFound(db_->GetDocFields("post", "p2").error()));
}

TEST_F(DocsTest, ListDocsOrderDeletionAndHardDelete) {
  put("style", "a", "{}");
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The deleted document is written between the two live ones, so its place in the middle shows
  // that deletion changes visibility but not order: last written comes first.
  put("style", "b", "{}", /*deleted=*/true);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  put("style", "c", "{}");
  put("layout", "x", "{}");
  EXPECT_THAT(listIDs("style", false), ElementsAre("c", "a"));
  EXPECT_THAT(listIDs("style", true), ElementsAre("c", "b", "a"));
  EXPECT_TRUE(listIDs("nothing", true).empty());
  // Read one row at a time: the live documents of the list, whole and in its order.
  auto whole = [](const Doc& d) { return base::Marshal(ToJson(d)); };
  std::vector<std::string> each, listed;
  ASSERT_TRUE(db_->EachDoc("style", [&](const Doc& d) { each.push_back(whole(d)); }));
  auto list = db_->ListDocs("style", false);
  ASSERT_TRUE(list);
  for (const auto& d : *list) listed.push_back(whole(d));
  EXPECT_EQ(each, listed);
  // Guards the comparison above, which would also hold if both lists were empty.
  EXPECT_EQ(each.size(), 2u);
  // An unknown kind is a success with no callback, not an error.
  ASSERT_TRUE(db_->EachDoc("nothing", [&](const Doc&) { ADD_FAILURE() << "no documents of this kind"; }));
  auto soft = db_->GetDoc("style", "b");
  ASSERT_TRUE(soft);
  // A soft-deleted document is still found by GetDoc; callers have to look at the flag themselves.
  EXPECT_TRUE(soft->Deleted);

  ASSERT_TRUE(db_->DeleteDocHard("style", "b"));
  EXPECT_TRUE(IsNotFound(db_->GetDoc("style", "b").error()));
  EXPECT_TRUE(db_->DeleteDocHard("style", "b"));  // missing row: no error
  EXPECT_TRUE(IsNotFound(db_->GetDoc("layout", "a").error()));  // (kind, id) both count
}

// What changed since a version, per kind, for caches that catch up instead of reading all again.
TEST_F(DocsTest, ChangesSinceAVersionNameTheWrittenDocumentsOfAKind) {
  uint64_t start = db_->DocsVersion();
  // An empty list means nothing of this kind changed. It differs from nullopt, used further down,
  // which means the store can't tell and the caller has to read everything again.
  EXPECT_EQ(db_->DocsChangedSince(start, "style"), std::vector<std::string>{});
  put("style", "a", "{}");
  put("layout", "x", "{}");
  uint64_t mid = db_->DocsVersion();
  std::vector<Doc> batch(2);
  batch[0].Kind = batch[1].Kind = "style";
  batch[0].ID = "b";
  batch[1].ID = "a";
  ASSERT_TRUE(db_->PutDocs(batch));
  EXPECT_FALSE(batch[0].UpdatedAt.empty());
  EXPECT_GT(db_->DocsVersion(), mid);
  // No document "c" was ever stored, yet the deletion is still reported as a change in the lists
  // below.
  ASSERT_TRUE(db_->DeleteDocHard("style", "c"));
  // Each ID appears once, at its first write after the given version. The writes are a, then b and
  // a in the batch, then c: from start that gives a, b, c, while from mid the first a is out of
  // range and the answer is b, a, c.
  EXPECT_EQ(db_->DocsChangedSince(start, "style"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(db_->DocsChangedSince(start, "layout"), std::vector<std::string>{"x"});
  EXPECT_EQ(db_->DocsChangedSince(mid, "style"), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(db_->DocsChangedSince(db_->DocsVersion(), "style"), std::vector<std::string>{});
  EXPECT_EQ(listIDs("style", false).size(), 2u);
  // A rewrite of stored paths touches every kind: nothing to catch up on from before it.
  ASSERT_TRUE(db_->RewritePathPrefix("/old", "/new"));
  // The stored documents hold only "{}", so no path in them moved, and still the older version is
  // no longer usable. A version taken after the rewrite works again.
  EXPECT_EQ(db_->DocsChangedSince(mid, "style"), std::nullopt);
  uint64_t after = db_->DocsVersion();
  EXPECT_EQ(db_->DocsChangedSince(after, "style"), std::vector<std::string>{});
  // A long run of writes is forgotten past a point: older versions then read again.
  for (int i = 0; i < 2100; ++i) put("post", "p" + std::to_string(i), "{}");
  EXPECT_EQ(db_->DocsChangedSince(after, "post"), std::nullopt);
}

// A write of documents read before goes through only while none was written since; all or none.
TEST_F(DocsTest, PutDocsIfUnchangedRefusesRowsWrittenOrRemovedSinceTheyWereRead) {
  Doc a = put("style", "a", R"({"v":1})");
  Doc b = put("style", "b", R"({"v":1})");
  // Taken after both puts, so that only the guarded write lies between it and the version that
  // write returns.
  uint64_t before = db_->DocsVersion();
  std::vector<Doc> docs(2);
  for (int i = 0; i < 2; ++i) docs[i].Kind = "style";
  docs[0].ID = "a";
  docs[0].Name = "A";
  docs[0].Data = R"({"v":2})";
  docs[1].ID = "b";
  docs[1].Data = R"({"v":2})";
  // Update times pair with documents by position. On success the new times are written into docs,
  // which the checks below and the next guarded write rely on.
  auto v = db_->PutDocsIfUnchanged(docs, {a.UpdatedAt, b.UpdatedAt});
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, db_->DocsVersion());
  EXPECT_EQ(db_->DocsChangedSince(before, "style", *v), (std::vector<std::string>{"a", "b"}));
  auto got = db_->GetDoc("style", "a");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Data, R"({"v":2})");
  EXPECT_EQ(got->Name, "A");
  // docs carried no creation time; the one already stored is kept.
  EXPECT_EQ(got->CreatedAt, a.CreatedAt);
  EXPECT_EQ(got->UpdatedAt, docs[0].UpdatedAt);
  EXPECT_EQ(db_->GetDoc("style", "b")->UpdatedAt, docs[1].UpdatedAt);

  // a is current, b was read before the last write: neither is stored.
  std::string stale = b.UpdatedAt, aNow = docs[0].UpdatedAt, bNow = docs[1].UpdatedAt;
  docs[0].Data = docs[1].Data = R"({"v":3})";
  // The first pair matches and the second doesn't, so a store that wrote row by row would leave a
  // at version 3.
  auto refused = db_->PutDocsIfUnchanged(docs, {aNow, stale});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsChanged(refused.error()));
  EXPECT_EQ(db_->GetDoc("style", "a")->Data, R"({"v":2})");
  EXPECT_EQ(db_->GetDoc("style", "a")->UpdatedAt, aNow);

  // A removed row is not made again.
  ASSERT_TRUE(db_->DeleteDocHard("style", "b"));
  // bNow was the row's current time up to the deletion, so the refusal comes from the missing row
  // and not from a stale time.
  std::vector<Doc> gone{docs[1]};
  EXPECT_TRUE(IsChanged(db_->PutDocsIfUnchanged(gone, {bNow}).error()));
  EXPECT_TRUE(IsNotFound(db_->GetDoc("style", "b").error()));
  EXPECT_FALSE(db_->PutDocsIfUnchanged(gone, {}));  // one update time per document
}

// A batch of many documents stays known to caches from just before it, however long the list of
// earlier writes was: only the oldest writes are forgotten.
TEST_F(DocsTest, ChangesOfABigBatchStayKnownFromJustBeforeIt) {
  uint64_t start = db_->DocsVersion();
  // These 100 writes and the batch of 2000 make 2100 changes since start, but only 2000 since mid.
  // The store still answers for the second and no longer for the first.
  for (int i = 0; i < 100; ++i) put("post", "p" + std::to_string(i), "{}");
  uint64_t mid = db_->DocsVersion();
  std::vector<Doc> batch(2000);
  for (size_t i = 0; i < batch.size(); ++i) {
    batch[i].Kind = "post";
    batch[i].ID = "q" + std::to_string(i);
  }
  ASSERT_TRUE(db_->PutDocs(batch));
  auto since = db_->DocsChangedSince(mid, "post");
  ASSERT_TRUE(since);
  EXPECT_EQ(since->size(), 2000u);
  // The first document of the batch is still listed, so the batch did not push out its own
  // beginning.
  EXPECT_EQ(since->front(), "q0");
  EXPECT_EQ(db_->DocsChangedSince(start, "post"), std::nullopt);  // its first writes are forgotten
}

TEST_F(DocsTest, KeyValueEntries) {
  base::Json list = base::Json::array({"a", 1, base::Json{{"k", nullptr}}});
  ASSERT_TRUE(db_->SetKV("queue", list));
  base::Json got;
  ASSERT_TRUE(db_->GetKV("queue", got));
  EXPECT_EQ(got, list);

  // Setting a key replaces the whole value; the earlier list is not merged with the new object.
  ASSERT_TRUE(db_->SetKV("queue", base::Json{{"replaced", true}}));
  ASSERT_TRUE(db_->GetKV("queue", got));
  EXPECT_EQ(got, (base::Json{{"replaced", true}}));

  // On a missing key the output argument keeps what the caller put there, so it can hold a
  // default.
  base::Json untouched = "keep";
  auto missing = db_->GetKV("never", untouched);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(untouched, "keep");

  {
    RawDB raw(path_);
    // Written past the store, because SetKV takes a JSON value and so could not produce this text.
    raw.Exec("INSERT INTO kv (key, value) VALUES ('broken', '{not json')");
  }
  auto bad = db_->GetKV("broken", got);
  ASSERT_FALSE(bad);
  // Unreadable content has to stay distinguishable from an absent key, or a caller would mistake
  // damage for a first use.
  EXPECT_FALSE(IsNotFound(bad.error()));
}

TEST_F(DocsTest, UpdateKVLosesNoChangeOfOtherWritersAndAFailedChangeStoresNothing) {
  // Many writers adding to one list at once: each addition is there afterwards.
  constexpr int kThreads = 8, kEach = 40;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The read, the callback and the write have to act as one step. If two threads were handed
        // the same list, the later store would drop the earlier thread's number.
        auto got = db_->UpdateKV("list", [&](const base::Json* cur) -> base::Result<base::Json> {
          // The first caller gets a null pointer because the key doesn't exist yet, and starts the
          // array.
          base::Json next = cur && cur->is_array() ? *cur : base::Json::array();
          // Gives each addition its own number: thread 0 adds 0 to 39, thread 7 adds 280 to 319.
          // The set below therefore reaches 320 only if none was lost.
          next.push_back(t * kEach + i);
          return next;
        });
        EXPECT_TRUE(got);
      }
    });
  }
  for (auto& w : writers) w.join();
  base::Json list;
  ASSERT_TRUE(db_->GetKV("list", list));
  std::set<int> seen;
  for (const auto& v : list) seen.insert(v.get<int>());
  EXPECT_EQ(seen.size(), size_t(kThreads * kEach));

  // A missing entry and an unreadable one both reach the change as none.
  {
    RawDB raw(path_);
    raw.Exec("INSERT INTO kv (key, value) VALUES ('broken', '{not json')");
  }
  // GetKV reports "broken" as an error, but here it counts as no value, so an update can replace
  // an unreadable entry.
  for (const char* key : {"never", "broken"}) {
    bool sawNone = false;
    auto got = db_->UpdateKV(key, [&](const base::Json* cur) -> base::Result<base::Json> {
      sawNone = cur == nullptr;
      return base::Json{{"fresh", true}};
    });
    ASSERT_TRUE(got) << key;
    EXPECT_TRUE(sawNone) << key;
    EXPECT_EQ(*got, (base::Json{{"fresh", true}})) << key;
  }

  // A change that fails leaves the entry as it was.
  auto refused = db_->UpdateKV("list", [](const base::Json*) -> base::Result<base::Json> {
    return base::Fail(base::InvalidArgument("no"));
  });
  ASSERT_FALSE(refused);
  // The callback's own error comes back with its message unaltered.
  EXPECT_EQ(refused.error().message(), "no");
  base::Json after;
  ASSERT_TRUE(db_->GetKV("list", after));
  EXPECT_EQ(after, list);
}

TEST(RewritePath, Cases) {
  // When changed is false, want repeats the input byte for byte, blanks and doubled slashes
  // included. When it is true, the result is cleaned: "/d//Works/./2024/a.png" becomes
  // "/d/Works/2024/a.png", then its root is swapped to give "/e/W/2024/a.png". A root matches only
  // as whole path segments, which is why "/d/Works2" stays.
  struct Case {
    std::string path, oldRoot, newRoot;
    std::string want;
    bool changed;
  };
  for (const Case& c : std::vector<Case>{
           {"", "/d/Works", "/e/W", "", false},
           {"  \t", "/d/Works", "/e/W", "  \t", false},
           {"/d/Works", "/d/Works", "/e/W", "/e/W", true},
           {"/d/Works/", "/d/Works", "/e/W/", "/e/W", true},
           {"/d//Works/./2024/a.png", "/d/Works", "/e/W", "/e/W/2024/a.png", true},
           {" /d/Works/a.png ", "/d/Works/", "/e/W", "/e/W/a.png", true},
           {"/d/Works2/a.png", "/d/Works", "/e/W", "/d/Works2/a.png", false},   // similar prefix
           {"/d/Work", "/d/Works", "/e/W", "/d/Work", false},
           {"/d/works/a.png", "/d/Works", "/e/W", "/d/works/a.png", false},     // case matters here
           {"/x//y/../z", "/d/Works", "/e/W", "/x//y/../z", false},             // unchanged, not cleaned
           {"/d/Works/sub/a.png", "/d/Works/sub", "/d/Works", "/d/Works/a.png", true},  // nested roots
           {"/d/Works/a.png", "/d/Works", "/d/Works/moved", "/d/Works/moved/a.png", true},
           {"/a.png", "/", "/mnt", "/mnt/a.png", true},
           {"relative/a.png", "relative", "/abs", "/abs/a.png", true},
       }) {
    auto [got, changed] = RewritePath(c.path, c.oldRoot, c.newRoot);
    EXPECT_EQ(got, c.want) << c.path << " " << c.oldRoot << " -> " << c.newRoot;
    EXPECT_EQ(changed, c.changed) << c.path << " " << c.oldRoot << " -> " << c.newRoot;
  }
}

class RewriteTest : public DocsTest {
 protected:
  // The base SetUp opens db_, so it has to run before the first addRun. The three runs split the
  // cases: r1 has its folder and image path under the root, r2 lies in a folder that merely starts
  // alike, and r3 has only a thumbnail under it.
  void SetUp() override {
    DocsTest::SetUp();
    addRun("r1", "/d/Works/2024-01-01/r1", {{"/d/Works/2024-01-01/r1/a.png", "/elsewhere/t.png"}});
    addRun("r2", "/d/Works2/r2", {{"/d/Works2/r2/b.png", ""}});
    addRun("r3", "", {{"", "/d/Works/r3/t.png"}});
    ASSERT_TRUE(db_->SoftDeleteRun("r1"));  // deleted runs move too
  }
  // Each pair is an image's path and thumbnail, and image IDs are the run's ID plus position, such
  // as "r1_0", which the raw queries use.
  void addRun(std::string id, std::string dirPath,
              std::vector<std::pair<std::string, std::string>> images) {
    store::Run r;
    r.ID = id;
    r.Dir = std::move(dirPath);
    std::vector<Image> imgs;
    for (size_t i = 0; i < images.size(); ++i) {
      Image m;
      m.ID = id + "_" + std::to_string(i);
      m.Path = images[i].first;
      m.Thumb = images[i].second;
      imgs.push_back(m);
    }
    ASSERT_TRUE(db_->InsertRun(r, imgs));
  }
};

TEST_F(RewriteTest, MovesRunsImagesAndDocumentStrings) {
  // Covers strings at different depths: a plain value, an array element that only starts alike,
  // and one that equals the root exactly. The boolean and the null have to survive re-encoding.
  const std::string nested =
      R"({"title":"t","items":[{"n":1,"img":"/d/Works/x/1.png"},{"img":["/d/Works2/no.png","/d/Works"]}],"ok":true,"z":null})";
  // The odd spacing and the number 1.50 would change if this text were parsed and written again,
  // so equal text later proves that a document without a match is left alone.
  const std::string untouched = R"({ "b" : "/d/Works2/q.png",  "a": 1.50 })";
  Doc nestedDoc = put("canvas", "c1", nested);
  put("canvas", "c2", untouched);
  // Text that can't be parsed must be passed over without failing the whole move.
  put("inspiration", "i1", "not json at all");
  put("post", "empty", "{}");
  Doc before = *db_->GetDoc("canvas", "c1");

  auto st = db_->RewritePathPrefix(" /d/Works/ ", "/e/Library");
  ASSERT_TRUE(st) << st.error().message();
  // The run is r1. The images are r1_0, moved by its path, and r3_0, moved by its thumbnail. The
  // document is c1.
  EXPECT_EQ(st->Runs, 1);
  EXPECT_EQ(st->Images, 2);
  EXPECT_EQ(st->Docs, 1);
  EXPECT_EQ(base::Marshal(ToJson(*st)), R"({"runs":1,"images":2,"docs":1})");

  // r1 is soft-deleted and GetRun would not return it, so the rows are read directly.
  RawDB raw(path_);
  EXPECT_EQ(raw.Query("SELECT dir FROM runs WHERE id = 'r1'"), "/e/Library/2024-01-01/r1");
  EXPECT_EQ(raw.Query("SELECT dir FROM runs WHERE id = 'r2'"), "/d/Works2/r2");
  EXPECT_EQ(raw.Query("SELECT path FROM images WHERE id = 'r1_0'"), "/e/Library/2024-01-01/r1/a.png");
  EXPECT_EQ(raw.Query("SELECT thumb FROM images WHERE id = 'r1_0'"), "/elsewhere/t.png");
  EXPECT_EQ(raw.Query("SELECT path FROM images WHERE id = 'r2_0'"), "/d/Works2/r2/b.png");
  EXPECT_EQ(raw.Query("SELECT thumb FROM images WHERE id = 'r3_0'"), "/e/Library/r3/t.png");
  EXPECT_EQ(raw.Query("SELECT path FROM images WHERE id = 'r3_0'"), "");

  auto after = db_->GetDoc("canvas", "c1");
  ASSERT_TRUE(after);
  auto v = base::ParseJSON(after->Data).value();
  EXPECT_EQ(v["items"][0]["img"], "/e/Library/x/1.png");
  EXPECT_EQ(v["items"][1]["img"][0], "/d/Works2/no.png");
  EXPECT_EQ(v["items"][1]["img"][1], "/e/Library");
  EXPECT_EQ(v["ok"], true);
  EXPECT_TRUE(v["z"].is_null());
  EXPECT_EQ(after->UpdatedAt, before.UpdatedAt);  // sync fields and times stay
  EXPECT_EQ(after->Dirty, before.Dirty);
  EXPECT_EQ(db_->GetDoc("canvas", "c2")->Data, untouched);  // same text exactly
  EXPECT_EQ(db_->GetDoc("inspiration", "i1")->Data, "not json at all");

  // A second pass finds nothing left to move.
  auto again = db_->RewritePathPrefix("/d/Works", "/e/Library");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Runs + again->Images + again->Docs, 0);
}

TEST_F(RewriteTest, BlankOrSameRootsDoNothing) {
  struct Case {
    std::string oldRoot, newRoot;
  };
  // Roots are compared after trimming and cleaning, so each of these pairs is blank or names one
  // folder twice.
  for (const Case& c : std::vector<Case>{
           {"", "/e"}, {"/d/Works", "  "}, {"/d/Works", "/d/Works/"}, {"/d//Works", "/d/Works"},
           {"/d/Works/./", "/d/Works"}}) {
    auto st = db_->RewritePathPrefix(c.oldRoot, c.newRoot);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->Runs + st->Images + st->Docs, 0) << c.oldRoot << " -> " << c.newRoot;
  }
  // Letter case names another folder on this platform, so it is a real move.
  auto st = db_->RewritePathPrefix("/d/Works", "/d/works");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Runs, 1);
}

TEST_F(RewriteTest, FailureRollsBackEverything) {
  put("canvas", "c1", R"({"img":"/d/Works/x.png"})");
  {
    // Storage refuses the image update midway: runs were already rewritten in the transaction.
    RawDB raw(path_);
    raw.Exec("CREATE TRIGGER fail_images BEFORE UPDATE ON images BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  }
  auto st = db_->RewritePathPrefix("/d/Works", "/e/Library");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::HasSubstr("disk says no"));
  RawDB raw(path_);
  // r1's old folder is back, and the document still has its old path, so the steps before the
  // failure were undone.
  EXPECT_EQ(raw.Query("SELECT dir FROM runs WHERE id = 'r1'"), "/d/Works/2024-01-01/r1");
  EXPECT_EQ(db_->GetDoc("canvas", "c1")->Data, R"({"img":"/d/Works/x.png"})");
  // The write lock and the connection are usable again afterwards.
  raw.Exec("DROP TRIGGER fail_images");
  auto ok = db_->RewritePathPrefix("/d/Works", "/e/Library");
  ASSERT_TRUE(ok) << ok.error().message();
  // Counting the run again shows that the failed attempt left nothing half moved.
  EXPECT_EQ(ok->Runs, 1);
  EXPECT_EQ(ok->Docs, 1);
}

}  // namespace
}  // namespace velmora::store
