// Records, defaults, categories, tags, folder names, the folder list and picture files.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>

#include "base/strings.h"
#include "inspirations/records.h"
#include "support/tempdir.h"

namespace velmora::inspirations {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary directory, with a database file in it and a Store built on
// that. Members are destroyed in reverse order of declaration, so st goes before dir, the
// directory its files live in.
class Records : public ::testing::Test {
 protected:
  // A failed ASSERT here returns before st is made, and gtest then skips the test body, so the
  // tests can use st without a null check.
  void SetUp() override {
    auto db = store::DB::Open((dir / "db.sqlite").string());
    ASSERT_TRUE(db);
    // The folder given here lies two levels below dir, so two ".." steps from it lead back to dir
    // itself.
    st = std::make_unique<Store>(*db, (dir / "library" / "inspirations").string());
  }
  testing::TempDir dir;
  std::unique_ptr<Store> st;
};

// Follows one record through a first save, a replacing save under the same id and two saves that
// lean on the defaults.
TEST_F(Records, SaveAppliesDefaultsAndKeepsCreationTimeOnReplace) {
  Data d;
  d.prompt = "一只在雨夜霓虹街头奔跑的橘猫，电影感光影，细节丰富，竖版构图，高对比";
  auto first = st->saveInspiration("", d);
  ASSERT_TRUE(first) << first.error().message();
  // FullMatch covers the whole id, so extra characters fail too. An id such as
  // insp_20260101T000000_0123456789ab fits: eight digits, T, six digits, then twelve lower-case
  // hex digits.
  EXPECT_TRUE(RE2::FullMatch(first->id, R"(insp_\d{8}T\d{6}_[0-9a-f]{12})")) << first->id;
  // The prompt runs past 24 characters, so the title really is a cut one. Comparing with
  // TruncateRunes itself leaves the exact form of the cut to that helper.
  EXPECT_EQ(first->data.title, base::TruncateRunes(d.prompt, 24));
  EXPECT_EQ(first->name, first->data.title);
  EXPECT_EQ(first->data.source, "import");
  EXPECT_FALSE(first->data.createdAt.empty());

  // Read before the second save, because that save replaces the document and its first CreatedAt
  // must be at hand for the comparison below.
  auto doc = st->db().GetDoc(kDocKind, first->id);
  ASSERT_TRUE(doc);
  // Starting from the saved data means the record goes back with its createdAt filled in; that
  // value has to be kept rather than stamped anew.
  Data again = first->data;
  again.title = "改过的标题";
  auto second = st->saveInspiration(first->id, again);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->data.title, "改过的标题");
  EXPECT_EQ(second->data.createdAt, first->data.createdAt);
  // Creation time is held twice, inside the record and on the stored document, and a replace must
  // leave both alone.
  EXPECT_EQ(st->db().GetDoc(kDocKind, first->id)->CreatedAt, doc->CreatedAt);

  // With no title and no prompt there is nothing to cut a title from, so the fixed placeholder is
  // used.
  auto untitled = st->saveInspiration("", Data{});
  ASSERT_TRUE(untitled);
  EXPECT_EQ(untitled->data.title, "未命名灵感");
  Data spaces;
  spaces.source = "  ";
  EXPECT_EQ(st->saveInspiration("", spaces)->data.source, "  ");  // only the empty source is defaulted
  // An unknown id must come back as a not-found error and not as an empty record, since callers
  // tell the two apart by the error kind.
  EXPECT_TRUE(store::IsNotFound(st->readInspiration("nope").error()));
}

TEST(Tags, NormalisedOnceCaseInsensitivelyAndCapped) {
  // Three of the inputs come down to the same word once spaces, "#" and case are set aside, and
  // the first spelling, "AI", is the one kept. A lone "#" and the empty tag have no text left and
  // are dropped.
  EXPECT_EQ(normalizeInspirationTags({"#AI", "ai", "  #Ai  ", "#", ""}), std::vector<std::string>{"AI"});
  std::vector<std::string> many;
  // Thirteen distinct tags go in and twelve come out. The last one being t11 shows that the cut is
  // made at the end, with t12 dropped.
  for (int i = 0; i < 13; ++i) many.push_back("t" + std::to_string(i));
  auto got = normalizeInspirationTags(many);
  ASSERT_EQ(got.size(), 12u);
  EXPECT_EQ(got.back(), "t11");
  EXPECT_TRUE(normalizeInspirationTags({}).empty());
}

TEST(Categories, InferredByTagThenTagTextThenTitleThenPrompt) {
  // Rows leave the stronger sources empty to reach the weaker ones: the third has only a title,
  // the fourth only a prompt. The fifth matches nowhere and gets the catch-all category.
  struct Case {
    std::vector<std::string> tags;
    std::string title, notes, prompt, want;
  } cases[] = {
      {{"#海报排版"}, "信息图 科普", "", "", "海报排版"},  // the exact tag beats earlier rows
      {{"tips"}, "", "", "", "角色设定"},                    // "ip" inside a tag
      {{}, "街景", "", "", "场景氛围"},
      {{}, "", "", "a surreal product shot", "创意脑洞"},
      {{}, "随便", "没什么", "hello", "其他灵感"},
      {{"Poster"}, "", "", "", "海报排版"},  // tag text is lower-cased
  };
  for (const auto& c : cases) {
    Data d;
    d.tags = c.tags;
    d.title = c.title;
    d.notes = c.notes;
    d.prompt = c.prompt;
    // The failure text holds title and prompt only, so a row that has just tags shows up as a bare
    // "/".
    EXPECT_EQ(inferInspirationCategory(d), c.want) << c.title << "/" << c.prompt;
  }
}

TEST(FolderNames, CleanedAndRefused) {
  // Outer spaces go and the inner run of three becomes one, so names that differ only in spacing
  // end up as the same folder.
  EXPECT_EQ(*cleanInspirationFolderName("  手绘   插画 "), "手绘 插画");
  // The two display labels are refused along with "__ungrouped__", the value the batch-folder
  // route takes to mean no folder. A real folder with that name could not be told from it.
  for (const char* reserved : {"全部", "未分组", "__ungrouped__"}) {
    auto r = cleanInspirationFolderName(reserved);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), std::string("「") + reserved + "」为系统保留名称，请换一个分组名");
    EXPECT_TRUE(r.error().Is(base::ErrorKind::kInvalidArgument));
  }
  // Spaces alone clean down to nothing and get the empty-name message.
  EXPECT_EQ(cleanInspirationFolderName("   ").error().message(), "分组名称不能为空");
  // Forty of these characters take 120 bytes in UTF-8 and still pass, so the limit counts
  // characters, not bytes. The forty-first is refused.
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "字";
  EXPECT_TRUE(cleanInspirationFolderName(forty));
  EXPECT_EQ(cleanInspirationFolderName(forty + "字").error().message(), "分组名称最多 40 个字");
}

TEST_F(Records, FirstLoadStoresDefaultsAndSortsUngroupedItems) {
  Data poster;
  poster.title = "极简海报";
  Data other;
  other.title = "随手记";
  Data filed;
  filed.title = "街景";
  filed.folder = "我的";
  auto a = st->saveInspiration("", poster);
  auto b = st->saveInspiration("", other);
  auto c = st->saveInspiration("", filed);
  ASSERT_TRUE(a && b && c);
  // The saves must come before this call: the first load has a side effect, storing the default
  // list and filing records that have no folder by their inferred category.
  auto folders = st->loadSavedInspirationFolders();
  EXPECT_EQ(folders, defaultInspirationFolders());
  ASSERT_EQ(folders.size(), 7u);
  EXPECT_EQ(folders[0], "科普信息图");
  EXPECT_EQ(st->readInspiration(a->id)->data.folder, "海报排版");
  // A record that fits no category stays without a folder instead of going into a catch-all one.
  EXPECT_EQ(st->readInspiration(b->id)->data.folder, "");
  EXPECT_EQ(st->readInspiration(c->id)->data.folder, "我的");

  // Written straight to the key, past the name cleaning, so loading has to repair the list: the
  // duplicate goes, "a   b" becomes "a b" and the reserved name is dropped. The defaults do not
  // return once a list is stored.
  ASSERT_TRUE(st->db().SetKV(kFoldersKey, Json::array({"插画绘本", "插画绘本", "a   b", "全部"})));
  EXPECT_EQ(st->loadSavedInspirationFolders(), (std::vector<std::string>{"插画绘本", "a b"}));
  // The name is cleaned first and then added at the end of the list. The reserved name in the next
  // call leaves the list as it was.
  st->ensureInspirationFolder("  新的 ");
  st->ensureInspirationFolder("全部");
  EXPECT_EQ(st->loadSavedInspirationFolders(), (std::vector<std::string>{"插画绘本", "a b", "新的"}));
}

TEST_F(Records, PictureFilesStayInsideTheirFolder) {
  // Eight signature bytes and the four of "rest" make the 12. No type is passed to the save, so
  // the extension has to come from these bytes.
  const std::string png("\x89PNG\r\n\x1a\nrest", 12);
  auto path = st->saveInspirationImageBytes("insp_x", png);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(fs::path(*path).filename(), "insp_x.png");
  // Masking with perms::all leaves out the file type and compares just the mode bits: the owner
  // may write, others only read.
  EXPECT_EQ(fs::status(*path).permissions() & fs::perms::all, fs::perms(0644));
  auto jpg = st->saveInspirationImageBytes("insp_x", std::string("\xff\xd8\xff\xe0", 4));
  ASSERT_TRUE(jpg);
  EXPECT_EQ(fs::path(*jpg).extension(), ".jpg");
  EXPECT_TRUE(fs::exists(*path));  // another type, another file
  // Having no picture is not an error: the call succeeds with an empty path.
  EXPECT_EQ(*st->saveInspirationImageBytes("insp_x", ""), "");
  // The id becomes the file name, so separators of either kind and the two dot names are refused
  // before they can lead to another folder.
  for (const char* bad : {"a/b", "..", ".", "a\\b"}) EXPECT_FALSE(st->saveInspirationImageBytes(bad, png)) << bad;

  auto outside = dir.Write("works/run/01.png", png);
  st->cleanupInspirationLocalImage(outside.string());
  EXPECT_TRUE(fs::exists(outside));
  // This path begins with the picture folder's own text and then climbs out. Comparing prefixes
  // without resolving ".." would take it for an inside path and delete the file.
  st->cleanupInspirationLocalImage((fs::path(st->inspirationImageDir()) / ".." / ".." / "works/run/01.png").string());
  EXPECT_TRUE(fs::exists(outside));
  // The counterpart to the two calls above: a picture within the folder does get deleted.
  st->cleanupInspirationLocalImage(*path);
  EXPECT_FALSE(fs::exists(*path));
}

TEST_F(Records, ItemJsonEmbedsTheRecordAndOmitsEmptyKeys) {
  Data d;
  d.title = "t";
  d.tags = {"a"};
  d.favorite = true;
  d.recipe = Json{{"mood", "x"}};
  auto it = st->saveInspiration("insp_1", d);
  ASSERT_TRUE(it);
  // The category belongs to the item and not to its data, so the test sets it by hand before
  // writing the JSON.
  it->category = "其他灵感";
  Json j = ToJson(*it);
  EXPECT_EQ(j["id"], "insp_1");
  EXPECT_EQ(j["category"], "其他灵感");
  EXPECT_EQ(j["title"], "t");
  EXPECT_EQ(j["prompt"], "");  // never omitted
  EXPECT_EQ(j["recipe"]["mood"], "x");
  EXPECT_FALSE(j.contains("imagePath"));
  EXPECT_FALSE(j.contains("liked"));
  EXPECT_FALSE(j.contains("runIsSkill"));
  // Order matters here, so the object must keep its keys as they were inserted; a sorted one would
  // put category first.
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys.front(), "id");
  EXPECT_EQ(keys[1], "name");
  EXPECT_EQ(keys[2], "updatedAt");
  EXPECT_EQ(keys[3], "category");
  EXPECT_EQ(keys[4], "title");
}

// The list writes rows by hand; they must say exactly what the record's field table says.
TEST_F(Records, RowWriterAgreesWithTheFieldTable) {
  Data d;
  // These characters have special escapes in some JSON writers, so a hand-made row could easily
  // differ from the table on them.
  d.title = "<t> & \u2028";
  d.imagePath = "/a/b.png";
  d.prompt = "p";
  d.slots = {Slot{"k", "L", ""}};
  d.tags = {"x", "y"};
  d.source = "x";
  d.publishedPrice = 3;
  d.recipe = Json{{"b", 1}, {"a", Json::array({1, 2})}};
  d.refSpecs = Json::array({Json{{"index", 1}, {"source", "upload"}}});
  d.aiOrganized = true;
  d.liked = true;
  d.createdAt = "2026-01-01T00:00:00Z";
  Item it;
  it.id = "i";
  it.name = "n";
  it.updatedAt = "u";
  it.runIsSkill = true;
  it.data = d;
  std::string row;
  AppendJSON(row, it);
  std::string table = base::Marshal(base::EncodeJSON(d));
  std::string head = R"({"id":"i","name":"n","updatedAt":"u","runIsSkill":true,)";
  ASSERT_EQ(row.substr(0, head.size()), head);
  // The row is the item's own keys followed by the record's fields in one object, so the table
  // text is compared without its opening brace.
  EXPECT_EQ(row.substr(head.size()), table.substr(1));
  // An empty item still writes id, name and updatedAt, while category and runIsSkill vanish. The
  // row is cleared first because AppendJSON adds to what is there.
  Data empty;
  it = Item{};
  it.data = empty;
  row.clear();
  AppendJSON(row, it);
  EXPECT_EQ(row, R"({"id":"","name":"","updatedAt":"",)" + base::Marshal(base::EncodeJSON(empty)).substr(1));
}

// Saves write the document text directly; it must be byte for byte what the field table writes,
// so that stored documents read the same whichever wrote them.
TEST(RecordJSON, SameBytesAsTheFieldTable) {
  Data full;
  // Quotes, a backslash, a control character and, in the prompt below, a byte that is not valid
  // UTF-8 make both writers show the same escaping and the same handling of bad input.
  full.title = "<t> & \u2028 \"q\" \\ \x01";
  full.imagePath = "/a/b.png";
  full.imageUrl = "https://x.test/p.png?a=1&b=2";
  full.prompt = "bad \xff utf-8";
  full.promptZh = "中文";
  full.rawText = "line\nnext\ttab";
  full.slots = {Slot{"k", "L", ""}, Slot{"", "", "d"}};
  full.tags = {"x", "标签"};
  full.folder = "海报排版";
  full.notes = "n";
  full.source = "x";
  full.sourceUrl = "https://x.com/a/status/1";
  full.sourceAuthor = "@a";
  full.runId = "run_1";
  full.workId = "w";
  full.publishedId = "pid";
  full.publishedUrl = "https://site.test/i/1";
  full.publishedPrice = -3;
  // Unsorted keys, nesting, null, a fraction and a very large number, so key order and number
  // format are compared as well.
  full.recipe = Json{{"z", 1.5}, {"a", Json::array({1, "two", nullptr, Json::object()})}, {"big", 1e21}};
  full.refSpecs = Json::array({Json{{"index", 1}, {"source", "upload"}}});
  full.suggestedStyle = "s";
  full.aiOrganized = full.favorite = full.liked = true;
  full.createdAt = "2026-01-01T00:00:00.123456789Z";
  Data emptyTrees;  // kept in the stored form (the answer leaves them out)
  emptyTrees.recipe = Json::object();
  emptyTrees.refSpecs = Json::array();
  Data scalars;  // free-form values need not be objects
  scalars.recipe = "text";
  scalars.refSpecs = 0;
  for (const Data& d : {Data{}, full, emptyTrees, scalars}) {
    std::string want = base::Marshal(base::EncodeJSON(d));
    EXPECT_EQ(RecordJSON(d), want);
    // The same record seen through views, as a batch move writes it.
    DataView v;
    // The view refers to d's values instead of owning them, so it may only be used while d lives,
    // here within one pass of the loop.
    v.title = d.title;
    v.imagePath = d.imagePath;
    v.imageUrl = d.imageUrl;
    v.prompt = d.prompt;
    v.promptZh = d.promptZh;
    v.rawText = d.rawText;
    // Without slots the pointer keeps its default, and the text must still equal that of a record
    // whose slot list is empty.
    if (!d.slots.empty()) v.slots = &d.slots;
    v.tags.assign(d.tags.begin(), d.tags.end());
    v.folder = d.folder;
    v.notes = d.notes;
    v.source = d.source;
    v.sourceUrl = d.sourceUrl;
    v.sourceAuthor = d.sourceAuthor;
    v.runId = d.runId;
    v.workId = d.workId;
    v.publishedId = d.publishedId;
    v.publishedUrl = d.publishedUrl;
    v.publishedPrice = d.publishedPrice;
    // recipe is pointed to even when it holds null, while a null refSpecs below leaves its pointer
    // unset. Both ways of saying "no value" must give the table's text.
    v.recipe = &d.recipe;
    if (!d.refSpecs.is_null()) v.refSpecs = &d.refSpecs;
    v.suggestedStyle = d.suggestedStyle;
    v.aiOrganized = d.aiOrganized;
    v.favorite = d.favorite;
    v.liked = d.liked;
    v.createdAt = d.createdAt;
    EXPECT_EQ(RecordJSON(v), want);
  }
}

}  // namespace
}  // namespace velmora::inspirations
