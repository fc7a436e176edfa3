// The library over a real store: list filters and counts, create, patch, folders, batch actions,
// the organiser and the folder auto-assignment with a scripted AI, the clip intake and the cloud
// clip pull from a fake inbox.
#include <gtest/gtest.h>

// The cases below name only the fields they set; the rest keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "base/ids.h"
#include "base/strings.h"
#include "inspirations/library.h"
#include "netutil/ipaddr.h"
#include "secrets/secrets.h"
#include "site/client.h"
#include "support/fake_http.h"
#include "support/tempdir.h"
#include "support/wait.h"

namespace velmora::inspirations {
namespace {

namespace fs = std::filesystem;
using testing::FakeHttpServer;
using testing::FakeReply;

// Drives the library through its own calls over a store file in a temporary folder, with the
// outside world replaced by hooks. The fixture's env() wires those hooks: pages come from a local
// fake server, AI answers from a scripted list, and events, reports and share requests land in
// lists the tests read back. A test calls make() first, since put() writes through the library's
// store, then acts and compares both the returned value and the stored record. Some work runs in
// the background, so waitIdle() has to come before checks on its outcome.
const std::string kPNG = [] {
  std::string s("\x89PNG\r\n\x1a\n", 8);
  // The length must be given: the text starts with zero bytes, and without a count the string
  // would end at the first one. Together with the signature this makes 33 bytes, a picture header
  // without pixel data.
  s += std::string("\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89", 25);
  return s;
}();

class Lib : public ::testing::Test {
 protected:
  // The stored token outlives a single fixture object, so one left by another test would make this
  // one start signed in. It is removed at both ends.
  void SetUp() override {
    (void)secrets::Delete("site-token");
    auto opened = store::DB::Open((dir / "db.sqlite").string());
    ASSERT_TRUE(opened);
    db = *opened;
  }
  void TearDown() override {
    // Must finish here, not in the destructors: mu and the lists are declared after lib and so are
    // destroyed before it, and a background job still calling a hook would touch dead members.
    if (lib) lib->waitIdle();
    (void)secrets::Delete("site-token");
  }
  // Each call gives a fresh set of hooks over the same store and the same lists, so a second
  // Library built from it sees the same data but starts without the first one's cache.
  LibraryEnv env() {
    LibraryEnv e;
    e.db = db;
    e.imageDir = (dir / "library" / "inspirations").string();
    e.emit = [this](const std::string& type, const Json& data) {
      // Hooks may be called from a background job, so each one that appends to a list takes the
      // lock.
      std::lock_guard<std::mutex> l(mu);
      events.emplace_back(type, data);
    };
    e.reportError = [this](const telemetry::ErrorReport& r) {
      std::lock_guard<std::mutex> l(mu);
      reports.push_back(r);
    };
    // "page.test" is the fixture server; every private range stays refused.
    e.reader.guard.resolver = [](const base::Context&, const std::string& host) -> base::Result<std::vector<std::string>> {
      // Any other name fails as a network error, so the reader never depends on real name lookup.
      if (host == "page.test") return std::vector<std::string>{"127.0.0.1"};
      return base::Fail(base::Error("no such host", base::ErrorKind::kNetwork));
    };
    e.reader.guard.address_allowed = [](const netutil::IP& ip) {
      return ip.String() == "127.0.0.1" || !netutil::IsBlockedAddress(ip);
    };
    // Copied into both lambdas, which outlive this function. The variable hides the namespace of
    // the same name only for plain use: base::Result further down still works, because lookup
    // before :: skips variables.
    std::string base = fake.URL();
    e.reader.mirrorBase = [base] { return base + "/fx"; };
    e.reader.mirrorAltBase = [base] { return base + "/vx"; };
    e.findProvider = [this]() -> std::optional<std::pair<settings::Provider, std::string>> {
      // Read at call time, so a test can switch the provider on or off after make().
      if (!haveProvider) return std::nullopt;
      settings::Provider p;
      p.id = "p1";
      return std::make_pair(p, std::string("m1"));
    };
    e.providerChat = [this](const base::Context&, const std::string&, const std::vector<providers::ChatMessage>& msgs,
                            const settings::Provider&) -> base::Result<std::string> {
      std::lock_guard<std::mutex> l(mu);
      // Recorded before the reply is chosen, so calls that then fail count as asked too.
      asked.push_back(msgs);
      if (replies.empty()) return base::Fail(base::Error("provider down"));
      std::string r = replies.front();
      // The last reply is never removed: with two replies, the third call gets the second one
      // again. An empty list is how a test makes the provider fail.
      if (replies.size() > 1) replies.erase(replies.begin());
      return r;
    };
    e.removeAutoShareByTarget = [this](const std::string& id) {
      std::lock_guard<std::mutex> l(mu);
      unshared.push_back(id);
    };
    e.maybeScheduleAutoShare = [this](bool, int64_t, const Item& it) {
      std::lock_guard<std::mutex> l(mu);
      offered.push_back(it.id);
    };
    return e;
  }
  Library& make(LibraryEnv e) {
    lib = std::make_unique<Library>(std::move(e));
    return *lib;
  }
  Library& make() { return make(env()); }
  Item put(Data d, std::string id = {}) {
    // Writes straight to the store and so skips what create() and clip() do, such as reading links
    // or filing by keyword. With an empty id the store picks one, which the returned item carries.
    auto it = lib->store().saveInspiration(std::move(id), std::move(d));
    EXPECT_TRUE(it);
    return *it;
  }
  // Uses the host name the resolver hook knows, with the fake server's port, so the address passes
  // through the same guard as a real page.
  std::string page(const std::string& path) { return "http://page.test:" + std::to_string(fake.port()) + path; }
  static base::Context ctx() { return base::Context::Background(); }
  // Returns the titles in listed order, not the ids, so the expected lists can be written by hand.
  std::vector<std::string> ids(const ListPage& p) {
    std::vector<std::string> out;
    for (const auto& it : p.items) out.push_back(it.data.title);
    return out;
  }

  // Declared first and so destroyed last, after the library and the store that keep files in it.
  testing::TempDir dir;
  FakeHttpServer fake;
  std::shared_ptr<store::DB> db;
  std::unique_ptr<Library> lib;
  // Guards the lists below, which hooks fill from whatever thread they run on.
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> events;
  std::vector<telemetry::ErrorReport> reports;
  // One entry per AI call, holding the whole message list. The tests read index 1, the text about
  // the item.
  std::vector<std::vector<providers::ChatMessage>> asked;
  // replies is the script for the AI, while unshared and offered collect the item ids handed to
  // the two auto-share hooks.
  std::vector<std::string> replies, unshared, offered;
  bool haveProvider = false;
};

TEST_F(Lib, ListFiltersWhileCountsStayWhole) {
  make();
  (void)lib->store().loadSavedInspirationFolders();
  // The second folder has no item and must still be listed, with a count of 0.
  ASSERT_TRUE(lib->store().saveInspirationFolders({"海报排版", "空的"}));
  Data a;
  a.title = "A";
  a.folder = "海报排版";
  a.tags = {"a", "b"};
  a.source = "chatgpt";
  a.favorite = true;
  Data b;
  b.title = "B";
  // Never saved as a folder, so it can reach the folder list only through this item.
  b.folder = "外来";
  b.tags = {"a"};
  b.source = "xiaohongshu";
  Data c;
  c.title = "C 街景";
  c.tags = {"b"};
  put(a);
  put(b);
  put(c);
  // Results are newest first. web_clip is a group that takes in the chatgpt item, while other
  // source names match in any letter case. Several tags must all be present: A and #b leave only
  // the first item, while a alone gives two.
  struct Case {
    ListQuery q;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {"C 街景", "B", "A"}},
      {{.source = "web_clip"}, {"A"}},
      {{.source = "XiaoHongShu"}, {"B"}},
      {{.folder = "__ungrouped__"}, {"C 街景"}},
      {{.folder = "海报排版"}, {"A"}},
      {{.favorite = true}, {"A"}},
      {{.category = "场景氛围"}, {"C 街景"}},
      {{.tags = {"A", "#b"}}, {"A"}},
      {{.tags = {"a"}}, {"B", "A"}},
      {{.q = " 街景 "}, {"C 街景"}},
      {{.q = "外来"}, {"B"}},  // the folder is searched too
  };
  for (const auto& c : cases) {
    ListQuery q = c.q;
    // The copy lets sync be turned off, so listing starts no cloud pull.
    q.sync = false;
    auto p = lib->list(ctx(), q);
    ASSERT_TRUE(p);
    EXPECT_EQ(ids(*p), c.want) << q.q << q.source << q.folder << q.category;
    // Three items, one favourite and one without a folder, whichever filter is set: these counts
    // ignore the query.
    EXPECT_EQ(p->totalCount, 3);
    EXPECT_EQ(p->favoriteCount, 1);
    EXPECT_EQ(p->ungroupedCount, 1);
  }
  auto all = lib->list(ctx(), {.sync = false});
  ASSERT_TRUE(all);
  std::string json = ListPageJSON(*all, "");
  auto j = base::ParseJSON(json);
  ASSERT_TRUE(j) << json;
  // Saved folders come first in their saved order, then folders that only items use.
  EXPECT_EQ((*j)["folderItems"], Json::parse(R"([{"name":"海报排版","count":1},{"name":"空的","count":0},{"name":"外来","count":1}])"));
  EXPECT_EQ((*j)["folders"], Json::parse(R"(["海报排版","空的","外来"])"));
  EXPECT_EQ((*j)["tags"], Json::parse(R"([{"tag":"a","count":2},{"tag":"b","count":2}])"));
  // No item names a category. This one is derived from the text, here the street scene in the
  // third title.
  EXPECT_EQ((*j)["categories"][0]["category"], "场景氛围");
  EXPECT_EQ((*j)["items"][0]["category"], "场景氛围");
  auto scoped = lib->list(ctx(), {.folder = "外来", .sync = false});
  // Tags, unlike the total counts, follow the chosen folder: only B is in it, so tag a counts 1
  // instead of 2.
  EXPECT_EQ(base::Marshal(base::ParseJSON(ListPageJSON(*scoped, ""))->at("tags")), R"([{"tag":"a","count":1}])");
  auto none = lib->list(ctx(), {.folder = "空的", .sync = false});
  // With no items in scope the field is null, not an empty list, and a reader of this JSON has to
  // expect that.
  EXPECT_TRUE(base::ParseJSON(ListPageJSON(*none, ""))->at("tags").is_null());
}

// The list keeps its own compact form of every item: what it lists is what was stored, for a short
// record and for one whose texts pass 64 KiB, and its search and tag filter reach the end of both.
TEST_F(Lib, ListedRecordsAreTheStoredOnesAtAnySize) {
  make();
  Data small;
  small.title = "短";
  small.prompt = "Red Fox";
  small.tags = {"狐狸", "Tail"};
  small.folder = "海报排版";
  small.notes = "Ärger，ＡＢＣ";  // case outside ASCII, full-width letters among full-width punctuation
  Data big;
  big.title = "长篇";
  // Neither text passes 65536 bytes alone. Together they do: 40007 here and 40009 in rawText make
  // 80016.
  big.prompt = std::string(40000, 'p') + " 中段";
  big.rawText = std::string(40000, 'r') + " END-MARK";
  big.notes = "备注";
  big.tags = {"first", "LastTag"};
  big.slots = {{"k", "标签", "v"}};
  put(small);
  put(big);
  auto listed = lib->list(ctx(), {.sync = false});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->items.size(), 2u);
  for (const auto& it : listed->items) {
    // Read back through the store, so the list's compact form is checked against the record itself
    // and not against the value the test built.
    auto stored = lib->store().readInspiration(it.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(it.name, stored->name);
    EXPECT_EQ(it.updatedAt, stored->updatedAt);
    // Comparing the serialised records covers the fields RecordJSON writes in one check.
    EXPECT_EQ(RecordJSON(it.data), RecordJSON(stored->data)) << it.id;
  }
  // The queries aim at the ends of long texts and at the joins between fields. Fields are joined
  // by one blank, so an empty one between two others leaves two blanks, which is why that query is
  // written with two.
  struct {
    ListQuery q;
    std::vector<std::string> want;
  } cases[] = {
      {{.q = "end-mark"}, {"长篇"}},
      {{.q = "r end"}, {"长篇"}},
      {{.q = "red fox"}, {"短"}},
      {{.q = "备注"}, {"长篇"}},
      {{.q = "中段  rr"}, {"长篇"}},  // across the empty Chinese prompt
      {{.q = "ärger，ａｂｃ"}, {"短"}},
      {{.q = "ÄRGER，ＡＢＣ"}, {"短"}},  // the query lower-cased as well
      {{.tags = {"lasttag"}}, {"长篇"}},
      {{.tags = {"tail"}}, {"短"}},
  };
  for (const auto& c : cases) {
    ListQuery q = c.q;
    q.sync = false;
    auto p = lib->list(ctx(), q);
    ASSERT_TRUE(p);
    EXPECT_EQ(ids(*p), c.want) << q.q;
  }
}

// The list after a write catches up on the items the write touched (also writes that went to the
// store directly, and a batch move of many in one transaction): the same answer as a list built
// from scratch, edited items first, counts as they now are.
TEST_F(Lib, ListAfterWritesMatchesAFreshRead) {
  make();
  std::vector<Item> items;
  for (int i = 0; i < 6; ++i) {
    Data d;
    d.title = "item " + std::to_string(i);
    // Odd items start in a folder and even ones without, so the moves below start from both
    // states.
    d.folder = i % 2 ? "甲" : "";
    items.push_back(put(d));
  }
  auto titles = [&](Library& l) {
    auto p = l.list(ctx(), {.sync = false});
    EXPECT_TRUE(p);
    // Gives the whole page as JSON, not just titles, so order, counts, folders and tags are all
    // part of the comparison.
    return ListPageJSON(*p, "");
  };
  (void)titles(*lib);  // the snapshot to catch up from
  ASSERT_TRUE(lib->patch(ctx(), items[0].id, PatchRequest{.title = std::string("renamed"), .favorite = true}));
  ASSERT_TRUE(lib->remove(items[3].id));
  Data direct;
  direct.title = "stored directly";
  put(direct);
  // Three different items, one of them named twice.
  auto moved = lib->batchFolder({items[1].id, items[2].id, items[2].id, items[4].id}, "乙");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->second, 4);  // a repeated id is moved and counted again
  (void)db->SetKV("unrelated", Json(1));

  // Taken before the second library exists, so it can come only from the first one's snapshot plus
  // what it caught up on.
  std::string caughtUp = titles(*lib);
  Library other(env());  // nothing cached: reads every item
  EXPECT_EQ(caughtUp, titles(other));
  auto p = lib->list(ctx(), {.sync = false});
  ASSERT_TRUE(p);
  // Six stored, one removed and one stored directly make six again.
  EXPECT_EQ(p->totalCount, 6);
  EXPECT_EQ(p->favoriteCount, 1);
  EXPECT_EQ(p->items.back().data.title, "item 5");  // the one item written first and never since
  for (const auto& it : p->items) EXPECT_NE(it.id, items[3].id);
}

// A batch move takes its items from the decoded snapshot. Writes it cannot see coming (here from a
// second handle on the same file, which this library's store does not hear of) are not undone:
// an edit made after the snapshot was read stays, a removed item is not made again. The moved
// items list in their new folder, and a fresh start reads the same.
TEST_F(Lib, BatchMoveKeepsWritesMadeSinceTheSnapshotAndListsAsAFreshRead) {
  make();
  std::vector<Item> items;
  for (int i = 0; i < 8; ++i) {
    Data d;
    d.title = "item " + std::to_string(i);
    d.folder = i % 2 ? "甲" : "";
    // The tags cycle through t0, t1 and t2, so tag counts are also part of the pages compared
    // later.
    d.tags = {"t" + std::to_string(i % 3)};
    d.favorite = i == 2;
    items.push_back(put(d));
  }
  // Stored by an older version: no source, no creation time. Moving it saves it as any save does.
  store::Doc bare;
  bare.Kind = kDocKind;
  bare.ID = "insp_bare";
  bare.Name = "bare";
  bare.Data = R"({"title":"bare","folder":"甲","recipe":{}})";
  // Goes to the database directly, because saving through the store would fill in the very fields
  // this record has to lack.
  ASSERT_TRUE(db->PutDoc(bare));
  auto answer = [&](Library& l, const ListQuery& q) {
    auto p = l.list(ctx(), q);
    EXPECT_TRUE(p);
    // A failed list gives empty text after the failure is recorded, so the test goes on without
    // reading a missing page.
    return p ? ListPageJSON(*p, "") : std::string();
  };
  (void)answer(*lib, {.sync = false});  // the snapshot the move starts from

  auto other = store::DB::Open((dir / "db.sqlite").string());
  ASSERT_TRUE(other);
  // A separate store over the second handle. It writes to the same file without telling the
  // library's own store.
  Store outside(*other, (dir / "library" / "inspirations").string());
  Data edited = outside.readInspiration(items[0].id)->data;
  edited.title = "edited elsewhere";
  edited.notes = "kept";
  // The library's snapshot still holds the old title at this point, so a move that saved its
  // cached copy would undo this edit.
  ASSERT_TRUE(outside.saveInspiration(items[0].id, edited));
  // The padded id is trimmed and the repeated one counts again, so two items give a count of 3.
  // The folder name is trimmed as well.
  auto moved = lib->batchFolder({items[0].id, " " + items[2].id + " ", items[2].id}, " 乙 ");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->first, "乙");
  EXPECT_EQ(moved->second, 3);
  auto now = lib->store().readInspiration(items[0].id);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->data.title, "edited elsewhere");
  EXPECT_EQ(now->data.notes, "kept");
  EXPECT_EQ(now->data.folder, "乙");

  ASSERT_TRUE(outside.deleteInspiration(items[1].id));
  moved = lib->batchFolder({items[1].id, items[4].id, items[0].id, "insp_bare"}, "乙");
  ASSERT_TRUE(moved);
  // Four ids, but the first was deleted through the other handle. It is left out of the count and
  // not saved again.
  EXPECT_EQ(moved->second, 3);
  auto bareNow = db->GetDoc(kDocKind, "insp_bare");
  ASSERT_TRUE(bareNow);
  Data bareData;
  ASSERT_TRUE(base::DecodeJSON(*base::ParseJSON(bareNow->Data), bareData));
  // The old record had neither field, so both values show that the move went through the normal
  // save, which fills them in.
  EXPECT_EQ(bareData.source, "import");
  EXPECT_FALSE(bareData.createdAt.empty());
  EXPECT_EQ(bareData.folder, "乙");
  EXPECT_EQ(bareData.recipe, Json::object());
  EXPECT_TRUE(store::IsNotFound(lib->store().readInspiration(items[1].id).error()));
  now = lib->store().readInspiration(items[0].id);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->data.title, "edited elsewhere");

  auto inNew = lib->list(ctx(), {.folder = "乙", .sync = false});
  ASSERT_TRUE(inNew);
  std::vector<std::string> got;
  for (const auto& it : inNew->items) got.push_back(it.id);
  std::vector<std::string> want{items[0].id, items[4].id, "insp_bare"};
  // Items moved in one batch share their update time and fall back to id order. Ids are made at
  // run time, so the expected order has to be sorted here.
  std::sort(want.begin(), want.end());  // stored together: listed by id
  // Belongs to the earlier batch and was not named in the second, so its update time is older and
  // it comes last.
  want.push_back(items[2].id);          // moved before them
  EXPECT_EQ(got, want);
  EXPECT_EQ(inNew->items[0].updatedAt, now->updatedAt);

  // The library's own later writes (and the move's) read as they would from scratch, also after
  // a restart on the same file.
  ASSERT_TRUE(lib->patch(ctx(), items[4].id, PatchRequest{.title = std::string("after the move")}));
  // The reserved name stands for no folder, so it clears the field instead of creating a folder
  // called that.
  ASSERT_TRUE(lib->batchFolder({items[3].id, items[5].id, items[7].id}, "__ungrouped__"));  // 甲 empties
  // Each query is answered three ways: by the library with its caught-up snapshot, by a new
  // library on the same handle, and by one on a newly opened file. All three must give the same
  // text.
  for (const ListQuery& q : {ListQuery{.sync = false}, ListQuery{.folder = "乙", .sync = false},
                             ListQuery{.folder = "__ungrouped__", .sync = false}, ListQuery{.q = "乙", .sync = false}}) {
    std::string mine = answer(*lib, q);
    Library fresh(env());
    EXPECT_EQ(mine, answer(fresh, q)) << q.folder << q.q;
    auto reopened = store::DB::Open((dir / "db.sqlite").string());
    ASSERT_TRUE(reopened);
    LibraryEnv e = env();
    e.db = *reopened;
    Library restarted(std::move(e));
    EXPECT_EQ(mine, answer(restarted, q)) << q.folder << q.q;
  }
  auto all = lib->list(ctx(), {.sync = false});
  ASSERT_TRUE(all);
  // Eight items plus the bare one, minus the one deleted through the other handle.
  EXPECT_EQ(all->totalCount, 8);
  EXPECT_EQ(all->ungroupedCount, 4);  // items 3, 5 and 7 moved out of 甲; 6 never in one
  std::string counts = ListPageJSON(*all, "");
  EXPECT_EQ(counts.find("\"甲\""), std::string::npos) << counts;  // never saved, no longer used
}

TEST_F(Lib, CreateReadsABareLinkAndKeepsAFailedPictureAsLink) {
  make();
  fake.Reply("GET", "/note", FakeReply::Bytes("<title>Note</title><meta property=og:image content=/p.png>"
                                              "<p>A watercolor fox sleeping under the moon</p>",
                                              "text/html"));
  fake.Reply("GET", "/p.png", FakeReply::Bytes(kPNG, "image/png"));
  CreateRequest req;
  // The text is nothing but a link, which makes create() read the page and store its text in place
  // of the link.
  req.rawText = page("/note");
  auto made = lib->create(ctx(), req);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->item.data.prompt, "A watercolor fox sleeping under the moon");
  EXPECT_EQ(made->item.data.rawText, made->item.data.prompt);
  EXPECT_EQ(made->item.data.source, "web");
  EXPECT_EQ(made->item.data.title, "Note");
  // The page names the picture by path only, so it has to be resolved against the page's address.
  EXPECT_EQ(made->item.data.imageUrl, page("/p.png"));
  EXPECT_TRUE(fs::exists(made->item.data.imagePath));
  EXPECT_TRUE(made->imageWarning.empty());

  CreateRequest both;
  both.rawText = page("/note");
  // The user's own words win over the page text. The link then stays in rawText and is also kept
  // as the source address.
  both.prompt = "my own words";
  auto kept = lib->create(ctx(), both);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->item.data.rawText, page("/note"));
  EXPECT_EQ(kept->item.data.prompt, "my own words");
  EXPECT_EQ(kept->item.data.sourceUrl, page("/note"));

  CreateRequest lan;
  lan.prompt = "a picture kept as a link";
  // A private address the guard refuses. The item must still be saved, with the link kept and a
  // warning in place of a local file.
  lan.imageUrl = "http://10.0.0.7/p.png";
  auto warned = lib->create(ctx(), lan);
  ASSERT_TRUE(warned);
  EXPECT_EQ(warned->imageWarning, "远端图片下载到本地失败，已保留原图链接（可在详情页点击重新拉取）");
  EXPECT_EQ(warned->item.data.imageUrl, "http://10.0.0.7/p.png");
  EXPECT_TRUE(warned->item.data.imagePath.empty());
  // Exactly one report: the two creations before it had no picture failure.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Category, "clip_image_fail");
  EXPECT_EQ(reports[0].Route, "POST /api/inspirations");
  // Only the host is reported, not the full address.
  EXPECT_EQ(reports[0].Domain, "10.0.0.7");
}

TEST_F(Lib, CreateRefusals) {
  auto e = env();
  std::string allowed = (dir / "pics").string();
  e.localPicture = [allowed](std::string_view ref) -> base::Result<std::string> {
    // rfind with position 0 is a starts-with test, so only paths below the pics folder pass this
    // hook.
    if (std::string(ref).rfind(allowed, 0) != 0) return base::Fail(base::InvalidArgument("图片不在允许的目录内"));
    return std::string(ref);
  };
  make(std::move(e));
  // Lies inside the allowed folder, so it passes the path check and has to be refused for its
  // content.
  auto text = dir.Write("pics/notes.txt", "secret notes");
  auto pic = dir.Write("pics/a.png", kPNG);
  // In order: nothing given, broken picture data, a path outside the allowed folder, and an
  // allowed path that is no picture. Each must be an invalid argument with its own message.
  struct Case {
    CreateRequest req;
    std::string error;
  } cases[] = {
      {{}, "请至少提供图片或提示词内容"},
      {{.imageDataUrl = "data:image/png;base64,@@@"}, "图片格式无效：illegal base64 data"},
      {{.imagePath = "/etc/passwd"}, "图片不在允许的目录内"},
      {{.imagePath = text.string()}, "本地文件不是支持的图片格式"},
  };
  for (const auto& c : cases) {
    auto r = lib->create(ctx(), c.req);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_TRUE(r.error().Is(base::ErrorKind::kInvalidArgument));
  }
  // A link to this machine is never fetched: it is kept as a plain link, saying why, and not
  // organised (there is nothing read to organise).
  CreateRequest refused;
  refused.rawText = "http://127.0.0.1:1/x";
  refused.autoOrganize = true;
  auto kept = lib->create(ctx(), refused);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->item.data.sourceUrl, "http://127.0.0.1:1/x");
  EXPECT_EQ(kept->item.data.rawText, "http://127.0.0.1:1/x");
  EXPECT_EQ(kept->imageWarning, "出于安全限制，没有读取本机或局域网地址的内容，已按链接保存");
  EXPECT_EQ(kept->organizeError, "");
  CreateRequest local;
  local.imagePath = pic.string();
  local.folder = "全部";  // a rejected name is kept on the item as sent, not listed
  auto ok = lib->create(ctx(), local);
  ASSERT_TRUE(ok) << ok.error().message();
  // A local picture is referred to where it lies. The stored path is the given one, not a copy in
  // the library's folder.
  EXPECT_EQ(ok->item.data.imagePath, pic.string());
  EXPECT_EQ(ok->item.data.folder, "全部");
  auto folders = lib->store().loadSavedInspirationFolders();
  EXPECT_EQ(std::count(folders.begin(), folders.end(), "全部"), 0);
  // The four refused requests above must have stored nothing.
  EXPECT_EQ(lib->list(ctx(), {.sync = false})->totalCount, 2);  // the kept link and the picture
}

TEST_F(Lib, PatchFoldersAndBatches) {
  make();
  Data d;
  d.title = "one";
  Item a = put(d);
  Item b = put(d);
  // Changing only the favourite flag is reported as social, while the wider patch below is not.
  auto social = lib->patch(ctx(), a.id, PatchRequest{.favorite = true});
  ASSERT_TRUE(social);
  EXPECT_TRUE(social->socialOnly);
  EXPECT_TRUE(social->item.data.favorite);
  // create() keeps this reserved name on the item as sent, but a patch refuses it outright.
  EXPECT_EQ(lib->patch(ctx(), a.id, PatchRequest{.folder = std::string("全部")}).error().message(),
            "「全部」为系统保留名称，请换一个分组名");
  // A blank title turns into the default one, the folder loses its outer blanks but keeps the
  // inner one, and #x and X come down to the single tag x.
  auto moved = lib->patch(ctx(), a.id, PatchRequest{.title = std::string("  "), .folder = std::string(" 新 组 "), .tags = std::vector<std::string>{"#x", "X"}});
  ASSERT_TRUE(moved);
  EXPECT_FALSE(moved->socialOnly);
  EXPECT_EQ(moved->item.data.folder, "新 组");
  EXPECT_EQ(moved->item.data.tags, std::vector<std::string>{"x"});
  EXPECT_EQ(moved->item.data.title, "未命名灵感");
  EXPECT_TRUE(store::IsNotFound(lib->patch(ctx(), "missing", {}).error()));

  // The patch above saved the new folder name too, so creating it again is a duplicate.
  EXPECT_EQ(lib->folderCreate("新 组", nullptr).error().message(), "分组「新 组」已存在");
  auto renamed = lib->folderRename("新 组", "改名");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->updatedCount, 1);
  EXPECT_EQ(lib->store().readInspiration(a.id)->data.folder, "改名");
  // Renaming a folder to its own name is no duplicate error, and its item is still counted.
  auto same = lib->folderRename("改名", "改名");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->updatedCount, 1);
  // An old name nobody uses is no error either: the new name is simply added at the end of the
  // list.
  auto appended = lib->folderRename("never saved", "追加");
  ASSERT_TRUE(appended);
  EXPECT_EQ(appended->folders.back(), "追加");

  auto batch = lib->batchFolder({a.id, b.id, " ", "missing"}, "追加");
  ASSERT_TRUE(batch);
  // The blank id and the unknown one are passed over without failing the batch.
  EXPECT_EQ(batch->second, 2);
  EXPECT_EQ(lib->batchFolder({a.id}, "全部").error().message(), "「全部」为系统保留名称，请换一个分组名");
  EXPECT_EQ(lib->batchFolder({}, "x").error().message(), "请先选择至少一条灵感");
  auto removed = lib->folderDelete("追加");
  ASSERT_TRUE(removed);
  // Deleting a folder keeps its items and only clears their folder, here for both.
  EXPECT_EQ(removed->movedToUngrouped, 2);
  EXPECT_EQ(lib->store().readInspiration(b.id)->data.folder, "");

  auto path = lib->store().saveInspirationImageBytes(a.id, kPNG);
  ASSERT_TRUE(path);
  Data withPic = lib->store().readInspiration(a.id)->data;
  withPic.imagePath = *path;
  // Passing the id saves over the existing record, so the item now points to a file in the
  // library's own folder and deleting it has to take that file along.
  put(withPic, a.id);
  auto n = lib->batchDelete({a.id, a.id, b.id, "missing", ""});
  ASSERT_TRUE(n);
  // Five entries give a count of 3: the blank one and a repeat do not add to it.
  EXPECT_EQ(*n, 3);
  EXPECT_FALSE(fs::exists(*path));
  // Batch deletes drop the items' pending auto-share entries, as the single delete does.
  EXPECT_EQ(unshared, (std::vector<std::string>{a.id, b.id, "missing"}));
  EXPECT_EQ(lib->batchDelete({}).error().message(), "请先选择要删除的灵感");
  // Removing an unknown id succeeds, so a caller may repeat a delete.
  EXPECT_TRUE(lib->remove("missing"));
}

TEST_F(Lib, RefetchImage) {
  make();
  fake.Reply("GET", "/p.png", FakeReply::Bytes(kPNG, "image/png"));
  fake.Reply("GET", "/page", FakeReply::Bytes("<title>x</title><meta property=og:image content=/p.png>", "text/html"));
  Data d;
  d.title = "no picture";
  // There is only a page address and no picture address, so the picture has to be found through
  // the page.
  d.sourceUrl = page("/page");
  Item it = put(d);
  auto got = lib->refetchImage(ctx(), it.id);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->data.imageUrl, page("/p.png"));
  EXPECT_TRUE(fs::exists(got->data.imagePath));
  Data bare;
  bare.title = "nothing";
  // With neither a picture nor a source address there is nothing to try, and the message says so.
  EXPECT_EQ(lib->refetchImage(ctx(), put(bare).id).error().message(), "该灵感没有可重新拉取的图片地址");
  Data html;
  html.imageUrl = page("/page");
  // The address answers with HTML instead of a picture. Only the start of the message is fixed, as
  // the rest carries the cause.
  EXPECT_EQ(lib->refetchImage(ctx(), put(html).id).error().message().rfind("重新拉取图片失败：", 0), 0u);
}

TEST_F(Lib, OrganiserAppliesOnlyWhatTheReplySays) {
  haveProvider = true;
  make();
  (void)lib->store().loadSavedInspirationFolders();
  // hasPrompt false clears both prompts and the slots, even when a prompt comes along. True with
  // an empty prompt clears the prompts but keeps the slots. Without the flag an empty prompt
  // changes nothing. Code fences and chatter around the JSON are tolerated. A folder name that is
  // too long or the catch-all is dropped, and NEW maps to the saved New.
  struct Case {
    std::string reply;
    std::string wantPrompt, wantPromptZh, wantFolder;
    size_t wantSlots;
  } cases[] = {
      {R"({"hasPrompt":false,"prompt":"made up","title":"新标题","folder":"海报排版","tags":["海报"]})", "", "", "海报排版", 0},
      {R"({"prompt":"","promptZh":"中文"})", "old prompt", "中文", "", 1},
      {R"({"hasPrompt":true,"prompt":""})", "", "", "", 1},
      {"```json\n{\"prompt\":\"clean one\",\"slots\":[{\"key\":\"a\",\"label\":\"A\",\"defaultValue\":\"x\"}],\"folder\":\"其他灵感\"}\n```",
       "clean one", "old zh", "", 1},
      {"Sure! {\"prompt\":\"p2\",\"folder\":\"十七个字的分组名称真的是太长了啊呀\"} done", "p2", "old zh", "", 1},
      {R"({"prompt":"p3","folder":"NEW"})", "p3", "old zh", "New", 1},
      {R"({"prompt":"p4","folder":"短名"})", "p4", "old zh", "短名", 1},
  };
  // Replaces the folder list, so a name outside these two counts as new.
  ASSERT_TRUE(lib->store().saveInspirationFolders({"海报排版", "New"}));
  for (const auto& c : cases) {
    Data d;
    d.title = "old";
    d.prompt = "old prompt";
    d.promptZh = "old zh";
    // One slot to start with, so the expected count shows whether the reply cleared it or left it
    // alone.
    d.slots = {Slot{"k", "l", "v"}};
    Item it = put(d);
    replies = {c.reply};
    auto o = lib->organizeInspirationItem(ctx(), it);
    ASSERT_TRUE(o) << c.reply << ": " << o.error().message();
    EXPECT_EQ(o->data.prompt, c.wantPrompt) << c.reply;
    EXPECT_EQ(o->data.promptZh, c.wantPromptZh) << c.reply;
    EXPECT_EQ(o->data.folder, c.wantFolder) << c.reply;
    EXPECT_EQ(o->data.slots.size(), c.wantSlots) << c.reply;
    EXPECT_TRUE(o->data.aiOrganized);
  }
  auto folders = lib->store().loadSavedInspirationFolders();
  // Of all the names the replies offered, only the short new one was added. The dropped ones left
  // no trace.
  EXPECT_EQ(folders, (std::vector<std::string>{"海报排版", "New", "短名"}));
  replies = {"not json"};
  EXPECT_EQ(lib->organizeInspirationItem(ctx(), put(Data{.prompt = "x"})).error().message().rfind("AI 整理结果解析失败：", 0), 0u);
  // Never stored and without text, so it must be refused before the AI is asked.
  Item blankItem;
  blankItem.id = "insp_blank";
  EXPECT_EQ(lib->organizeInspirationItem(ctx(), blankItem).error().message(), "没有可供 AI 整理的原文或提示词");
  // The hook reads the flag on each call, so the same library now has no provider.
  haveProvider = false;
  EXPECT_EQ(lib->organizeInspirationItem(ctx(), put(Data{.prompt = "x"})).error().message(),
            "请先登录Velmora账号，或在「设置 → 第三方接口」配置文本模型以使用 AI 整理");
}

TEST_F(Lib, OrganiserReadsABareLinkFirstAndNeverInventsFromNothing) {
  haveProvider = true;
  make();
  // The body is an empty container, as pages built by script send it, so there is no text to read.
  fake.Reply("GET", "/empty", FakeReply::Bytes("<title>Empty</title><div id=app></div>", "text/html"));
  fake.Reply("GET", "/post", FakeReply::Bytes("<title>Post</title><p>A watercolor lighthouse at dusk, soft pastel palette</p>",
                                              "text/html"));
  Item empty = put(Data{.rawText = page("/empty")});
  auto r = lib->organizeInspirationItem(ctx(), empty);
  ASSERT_FALSE(r);
  // The reading error is passed on as the result, since organising an empty page would leave the
  // AI to make something up.
  EXPECT_EQ(r.error().message().rfind("该页面内容为客户端动态渲染或需要登录才能查看", 0), 0u) << r.error().message();
  EXPECT_TRUE(asked.empty());  // nothing went to the AI

  // The link is read and stored even when the AI then fails.
  replies.clear();
  Item post = put(Data{.rawText = page("/post")});
  EXPECT_FALSE(lib->organizeInspirationItem(ctx(), post));
  auto stored = lib->store().readInspiration(post.id);
  EXPECT_EQ(stored->data.rawText, "A watercolor lighthouse at dusk, soft pastel palette");
  EXPECT_EQ(stored->data.source, "web");
  EXPECT_EQ(stored->data.sourceUrl, page("/post"));
  ASSERT_EQ(asked.size(), 1u);
  // The message sent must contain the text read from the page, not just the link the item held.
  EXPECT_NE(providers::ContentText(asked[0][1].content).find("watercolor lighthouse"), std::string::npos);
}

TEST_F(Lib, OrganiserMergesIntoTheRecordAsItIsAndNeverRecreates) {
  haveProvider = true;
  auto e = env();
  // The hook below holds references to these locals, so it must not run after the test body ends.
  // The calls here return only once the AI part is done.
  Item* target = nullptr;
  std::string editTo, deleteId;
  // A copy of the scripted hook, taken before it is replaced, so the new one can act first and
  // then hand over to it.
  auto chat = e.providerChat;
  e.providerChat = [&, chat](const base::Context& c, const std::string& m, const std::vector<providers::ChatMessage>& msgs,
                             const settings::Provider& p) -> base::Result<std::string> {
    // The user acts while the AI is thinking.
    if (!editTo.empty()) {
      // Goes through the store while the organiser still holds its older copy of the item.
      Data d = lib->store().readInspiration(target->id)->data;
      d.notes = editTo;
      (void)lib->store().saveInspiration(target->id, d);
    }
    if (!deleteId.empty()) (void)lib->remove(deleteId);
    return chat(c, m, msgs, p);
  };
  make(std::move(e));
  replies = {R"({"title":"AI 标题","prompt":"ai prompt"})"};
  Item it = put(Data{.title = "t", .prompt = "x"});
  target = &it;
  editTo = "user notes";
  auto o = lib->organizeInspirationItem(ctx(), it);
  ASSERT_TRUE(o);
  // The item passed in had no notes. Finding them beside the AI's title shows that the reply is
  // merged into the record as stored at the end, not into the copy handed over.
  EXPECT_EQ(o->data.notes, "user notes");
  EXPECT_EQ(o->data.title, "AI 标题");

  // Cleared so that the hook only deletes from here on.
  editTo.clear();
  Item gone = put(Data{.title = "t2", .prompt = "y"});
  deleteId = gone.id;
  // The item vanished during the call, so the result is an error, and saving must not bring it
  // back.
  EXPECT_FALSE(lib->organizeInspirationItem(ctx(), gone));
  EXPECT_TRUE(store::IsNotFound(lib->store().readInspiration(gone.id).error()));
}

TEST_F(Lib, OrganiserSendsOnlyTheMainPostWhenAllRepliesAreChatter) {
  haveProvider = true;
  make();
  replies = {R"({"prompt":"p"})"};
  Data d;
  d.source = "x";
  // The two bracketed marks split the text into the main post and the author's replies. The
  // replies here hold only thanks and hashtags.
  d.rawText = "[主推文]\nA cinematic portrait of a girl in the rain, soft lighting and neon reflections\n\n"
              "[作者评论区补充]\n@fan thanks!\n\n#ai #art";
  ASSERT_TRUE(lib->organizeInspirationItem(ctx(), put(d)));
  ASSERT_EQ(asked.size(), 1u);
  std::string user = providers::ContentText(asked[0][1].content);
  EXPECT_NE(user.find("A cinematic portrait"), std::string::npos);
  // The mark has to go together with the chatter, so the AI sees no empty section.
  EXPECT_EQ(user.find("[作者评论区补充]"), std::string::npos);
  EXPECT_EQ(user.find("thanks"), std::string::npos);
}

TEST_F(Lib, AutoAssignUsesKeywordsFirstThenTheAI) {
  make();
  (void)lib->store().loadSavedInspirationFolders();
  Item poster = put(Data{.title = "极简海报"});
  // The word for poster in the title is enough, and no provider is set at this point, so the AI
  // cannot have helped.
  EXPECT_EQ(lib->autoAssignInspirationFolder(ctx(), poster).data.folder, "海报排版");
  Item plain = put(Data{.title = "随便"});
  EXPECT_EQ(lib->autoAssignInspirationFolder(ctx(), plain).data.folder, "");  // no AI at all
  haveProvider = true;
  // The words before the JSON must not stop it from being read.
  replies = {R"(ok {"folder":"猫咪"})"};
  EXPECT_EQ(lib->autoAssignInspirationFolder(ctx(), plain).data.folder, "猫咪");
  // The folder is written to the store too, not only set on the returned copy.
  EXPECT_EQ(lib->store().readInspiration(plain.id)->data.folder, "猫咪");
  Item empty = put(Data{});
  // Cleared on the copy, so no text is left to judge by. A provider is available now, so the
  // unchanged call count below shows that the AI was not asked.
  empty.data.title = "";
  size_t before = asked.size();
  EXPECT_EQ(lib->autoAssignInspirationFolder(ctx(), empty).data.folder, "");
  EXPECT_EQ(asked.size(), before);
}

TEST_F(Lib, ClipIntakeCases) {
  make();
  fake.Reply("GET", "/p.png", FakeReply::Bytes(kPNG, "image/png"));
  std::string longPrompt = "A cinematic close-up portrait of an old fisherman, dramatic lighting, 35mm lens, film grain";
  // The path is the mirror base from env(), ending in /fx, followed by the author and the status
  // number of the post.
  fake.Reply("GET", "/fx/ann/status/5",
             FakeReply::Json(R"({"tweet":{"id":"5","text":"Prompt: )" + longPrompt + R"(","author":{"screen_name":"ann","name":"Ann"},
               "media":{"photos":[{"url":")" + page("/p.png") + R"("}]}}})"));
  // The channel is lower-cased and defaults to chrome, while a known link in the text can set the
  // source instead. Replies are trimmed, and one that repeats the main text is dropped, so no
  // marks are added for it. When a reply holds the real prompt, that alone becomes the prompt and
  // rawText keeps everything.
  struct Case {
    ClipPayload p;
    std::string wantRaw, wantPrompt, wantSource;
  } cases[] = {
      {{.text = "plain text", .sourceChannel = "Chrome"}, "plain text", "plain text", "chrome"},
      {{.prompt = "just the prompt", .sourceChannel = "X"}, "just the prompt", "just the prompt", "x"},
      {{.rawText = "[主推文]\nmain text\n\n[作者评论区补充]\n" + longPrompt, .sourceChannel = "x"},
       "[主推文]\nmain text\n\n[作者评论区补充]\n" + longPrompt, longPrompt, "x"},
      {{.rawText = "main", .replyTexts = {"main", " new reply "}, .sourceUrl = "https://example.com/a"},
       "[主推文]\nmain\n\n[作者评论区补充]\nnew reply", "[主推文]\nmain\n\n[作者评论区补充]\nnew reply", "chrome"},
      {{.rawText = "main", .replyTexts = {"main"}}, "main", "main", "chrome"},
      {{.text = "看 https://chatgpt.com/share/1"}, "看 https://chatgpt.com/share/1", "看 https://chatgpt.com/share/1", "chatgpt"},
  };
  for (auto& c : cases) {
    // Turned off so that no background job changes the record while it is being checked.
    c.p.autoOrganize = false;
    auto r = lib->clip(ctx(), c.p);
    ASSERT_TRUE(r) << c.wantRaw << ": " << r.error().message();
    EXPECT_EQ(r->item.data.rawText, c.wantRaw);
    EXPECT_EQ(r->item.data.prompt, c.wantPrompt);
    EXPECT_EQ(r->item.data.source, c.wantSource);
  }

  // A truncated X post is read through the mirror: longer text, author, canonical address, picture.
  ClipPayload cut;
  cut.rawText = "Prompt: A cinematic close-up…";
  // The old host name is stored as x.com, so the same post has one address however it was clipped.
  cut.sourceUrl = "https://twitter.com/ann/status/5";
  cut.truncated = true;
  cut.autoOrganize = false;
  cut.folder = "全部";
  auto r = lib->clip(ctx(), cut);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->item.data.prompt, longPrompt);
  EXPECT_EQ(r->item.data.sourceAuthor, "@ann");
  EXPECT_EQ(r->item.data.sourceUrl, "https://x.com/ann/status/5");
  EXPECT_EQ(r->item.data.imageUrl, page("/p.png"));
  EXPECT_TRUE(fs::exists(r->item.data.imagePath));
  EXPECT_EQ(r->item.data.folder, "人物写真");  // the reserved folder is dropped; keywords filed it

  // Blank strings count as nothing, so the clip is refused and not offered for sharing.
  EXPECT_EQ(lib->clip(ctx(), ClipPayload{.title = "  ", .rawText = " "}).error().message(), "剪藏内容至少需要包含图片或文字");

  // A failure the clipper met earlier travels along with this clip. It gets its own report, ahead
  // of the one for the refused picture.
  ClipPayload lan{.imageUrl = "http://192.168.0.9/a.png", .lastClipError = ClipError{"X", "timeout"}};
  lan.autoOrganize = false;
  auto warned = lib->clip(ctx(), lan);
  ASSERT_TRUE(warned);
  EXPECT_EQ(warned->imageWarning, "远端图片暂未拉到本地，已保留原图链接（可在灵感详情页重试）");
  EXPECT_EQ(warned->item.data.title, "未命名灵感");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].Category, "clipper_fail");
  // The channel name is lower-cased here as well.
  EXPECT_EQ(reports[0].Route, "x");
  EXPECT_EQ(reports[1].Category, "clip_image_fail");
  // Six table cases, the truncated post and this one; the refused blank clip is not among them.
  EXPECT_EQ(offered.size(), 8u);  // auto-share considered once per stored clip
}

TEST_F(Lib, ClipIsSavedBeforeTheOrganiserRuns) {
  haveProvider = true;
  make();
  replies = {R"({"title":"整理后","prompt":"organised"})"};
  auto r = lib->clip(ctx(), ClipPayload{.text = "some raw clip text"});
  ASSERT_TRUE(r);
  // The returned item is the one saved before the AI ran, so the caller has the raw text whatever
  // happens later.
  EXPECT_EQ(r->item.data.prompt, "some raw clip text");
  // Without this wait the read below could come before the background job has stored its result.
  lib->waitIdle();
  auto now = lib->store().readInspiration(r->item.id);
  EXPECT_EQ(now->data.prompt, "organised");
  EXPECT_TRUE(now->data.aiOrganized);
  std::lock_guard<std::mutex> l(mu);
  bool clipped = false, organised = false;
  for (const auto& [t, d] : events) {
    // Events without the key read as false, so other kinds of events are passed over.
    if (d.value("clipped", false)) clipped = true;
    if (d.value("organized", false)) organised = true;
  }
  EXPECT_TRUE(clipped && organised);
  // The item is saved twice, as a clip and again when organised, but offered only once.
  EXPECT_EQ(offered.size(), 1u);
}

TEST_F(Lib, CloudPullImportsDeletesAndNeverStarves) {
  // A server of its own, so its request list shows just what went to the cloud service.
  FakeHttpServer site;
  Json inbox = Json::parse(R"({"items":[
      {"id":"c1","title":"","prompt":"","rawText":"一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十",
       "imageUrl":"/uploads/c1.png","sourceChannel":"","tags":["#keep"]},
      {"id":"c2","title":"","prompt":"","rawText":""},
      {"id":"","title":"skipped"}]})");
  site.Reply("GET", "/api/me/inspirations", FakeReply::Json(base::Marshal(inbox)));
  site.Reply("GET", "/uploads/c1.png", FakeReply::Bytes(kPNG, "image/png"));
  site.Reply("POST", "/api/me/inspirations/*", FakeReply::Json("{}"));
  site::ClientConfig cfg;
  cfg.version = "vtest";
  // The trailing slash must not double up: the picture address checked below has a single one
  // before uploads.
  std::string base = site.URL() + "/";
  cfg.base = [base] { return base; };
  cfg.token = [] { return secrets::Get("site-token"); };
  auto e = env();
  e.site = std::make_shared<site::Client>(std::move(cfg));
  e.signedIn = [] {
    // Asked on each call, so storing the token below signs the same library in.
    auto t = secrets::Get("site-token");
    return t && !t->empty();
  };
  make(std::move(e));

  EXPECT_EQ(lib->pullCloudClipsBestEffort(ctx()), 0);  // signed out: nothing asked
  EXPECT_TRUE(site.Requests().empty());
  (void)lib->list(ctx(), {.sync = true});
  // The pull that list() may start runs in the background, so an empty request list proves
  // something only after this wait.
  lib->waitIdle();
  EXPECT_TRUE(site.Requests().empty());

  ASSERT_TRUE(secrets::Set("site-token", "tok"));
  (void)lib->list(ctx(), {.sync = false});
  lib->waitIdle();
  // Signed in by now, so it is the sync flag alone that keeps this listing from asking the
  // service.
  EXPECT_TRUE(site.Requests().empty());
  // Three entries in the inbox, but the one without an id is skipped.
  EXPECT_EQ(lib->pullCloudClipsBestEffort(ctx()), 2);
  auto c1 = lib->store().readInspiration("c1");
  ASSERT_TRUE(c1);
  // Without a title, the first 24 characters of the 40 in the text are taken.
  EXPECT_EQ(c1->data.title, "一二三四五六七八九十一二三四五六七八九十一二三四");
  EXPECT_EQ(c1->data.source, "chrome");
  EXPECT_EQ(c1->data.imageUrl, site.URL() + "/uploads/c1.png");
  EXPECT_TRUE(fs::exists(c1->data.imagePath));
  // Tags are stored as the service sent them, with the # that a patch would remove.
  EXPECT_EQ(c1->data.tags, std::vector<std::string>{"#keep"});
  // An entry with no text at all is still imported, under a stock title.
  EXPECT_EQ(lib->store().readInspiration("c2")->data.title, "云端剪藏灵感");

  // A second pull finds both already stored: nothing new, but the service is asked to drop
  // them again so they do not hold the first places of its list for ever.
  EXPECT_EQ(lib->pullCloudClipsBestEffort(ctx()), 0);
  int deletes = 0;
  for (const auto& r : site.Requests())
    if (r.method == "POST") {
      ++deletes;
      EXPECT_TRUE(r.path == "/api/me/inspirations/c1/delete" || r.path == "/api/me/inspirations/c2/delete") << r.path;
    }
  // Two pulls, each asking to drop both items. Counted before the listing below, which may pull
  // once more.
  EXPECT_EQ(deletes, 4);

  (void)lib->list(ctx(), {.sync = true});
  lib->waitIdle();
  std::lock_guard<std::mutex> l(mu);
  // A pull that brings nothing new must not announce a sync, or the interface would be told of
  // changes that did not happen.
  for (const auto& [t, d] : events) EXPECT_FALSE(d.value("synced", false));  // that pull saved nothing
}

}  // namespace
}  // namespace velmora::inspirations
