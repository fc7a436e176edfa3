// The registry over gallery files and registrations: ids, picture addresses and guards, the file
// cache, merging of galleries with one id, item filters and picture targets.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <thread>

#include "fixture.h"
#include "galleries/filter.h"
#include "galleries/paths.h"
#include "galleries/registry.h"
#include "galleries/remote.h"

namespace velmora::galleries {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testing::TempDir;

TEST(GalleryRecords, PictureAddressesEscapeOneSegmentAndQueryInNameOrder) {
  // The slash within the id must be escaped, otherwise the id would spread over two path segments
  // and the address would name something else.
  EXPECT_EQ(ItemImageURL("styles", "a/b c"), "/api/galleries/styles/items/a%2Fb%20c/image");
  // The colon and the at sign stay as they are in a path segment, while the semicolon, the comma
  // and the question mark are escaped.
  EXPECT_EQ(ItemImageURL("p", "x:y@z;1,2?"), "/api/galleries/p/items/x:y@z%3B1%2C2%3F/image");
  EXPECT_EQ(itemVariantImageURL("poses", "p1", "front", true), "/api/galleries/poses/items/p1/image?size=thumb&variant=front");
  // A space in the query becomes a plus sign, unlike the %20 used for the same character in the
  // path.
  EXPECT_EQ(itemVariantImageURL("poses", "p1", "a b", false), "/api/galleries/poses/items/p1/image?variant=a+b");
  // With neither a view nor a thumbnail asked for, the address ends without a question mark.
  EXPECT_EQ(itemVariantImageURL("poses", "p1", "", false), "/api/galleries/poses/items/p1/image");
}

TEST(GalleryRecords, IdRule) {
  // This id has 41 characters, the longest accepted. The case with one more character is refused.
  std::string id41 = "a" + std::string(40, 'b');
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"  Poses ", "poses"}, {id41, id41}, {id41 + "c", std::nullopt}, {"_x", std::nullopt}, {"-x", std::nullopt},
      {"my pose", std::nullopt}, {"", std::nullopt}, {"0-a_b", "0-a_b"}, {".gallery-market-meta", std::nullopt},
  };
  // Ids are trimmed and lowered before they are checked. The first character must be a letter or a
  // digit, so "_x" and "-x" fail while "0-a_b" passes, and the leading dot of .gallery-market-meta
  // keeps that name from being an id.
  for (const auto& c : cases) EXPECT_EQ(NormalizeID(c.in), c.want) << c.in;
}

TEST(GalleryRegistry, RegisterRefusesBadAndReservedIdsAndKeepsOrderOnReplace) {
  Registry reg;
  int changes = 0;
  // The counter shows which calls report a change. Refused registrations and removals that find
  // nothing must leave it alone.
  reg.OnChange = [&] { changes++; };
  Registration bad;
  bad.ID = "My Pose";
  auto st = reg.Register(bad);
  ASSERT_FALSE(st);
  // An invalid id is quoted as the caller wrote it, whereas the reserved id below is quoted in its
  // lowered and trimmed form.
  EXPECT_EQ(st.error().message(), "画廊标识 \"My Pose\" 无效（仅允许小写字母、数字、短横线、下划线）");
  bad.ID = " Styles ";
  st = reg.Register(bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "画廊标识 \"styles\" 为系统内置画廊，不能覆盖");
  EXPECT_EQ(changes, 0);

  Registration a;
  a.ID = "  POSES ";
  a.Owner = "p1";
  a.Items = {Item{}};
  a.Items[0].ID = "x";
  Registration b;
  b.ID = "second";
  b.Owner = "p1";
  ASSERT_TRUE(reg.Register(a));
  ASSERT_TRUE(reg.Register(b));
  // A registration under an existing id replaces the contents and the owner even when another
  // owner made the first one, but keeps the earlier place in the list.
  a.Owner = "p2";
  a.Name = "换了";
  ASSERT_TRUE(reg.Register(a));
  // Without folders the list holds the registrations alone, in the order of their first
  // registration.
  auto list = reg.List(nullptr, {});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, "poses");
  EXPECT_EQ(list[0].Name, "换了");
  EXPECT_EQ(list[0].Source, "plugin:p2");
  EXPECT_EQ(list[1].Source, "plugin:p1");
  // Two new registrations and one replacement make three changes. The two refused ones above added
  // nothing.
  EXPECT_EQ(changes, 3);

  EXPECT_FALSE(reg.Unregister("poses", "p1"));  // p2 owns it now
  // An empty owner removes nothing here, while in Unregister further down it matches whoever owns
  // the gallery. The two calls must not be given one meaning.
  EXPECT_EQ(reg.UnregisterByOwner(""), 0);
  EXPECT_EQ(reg.UnregisterByOwner("nobody"), 0);
  EXPECT_EQ(changes, 3);
  // p1 registered both galleries but lost poses to p2, so only "second" is left for it to remove.
  EXPECT_EQ(reg.UnregisterByOwner("p1"), 1);
  EXPECT_TRUE(reg.Unregister(" POSES", ""));  // empty owner removes whoever owns it
  EXPECT_TRUE(reg.List(nullptr, {}).empty());
  EXPECT_EQ(changes, 5);
}

TEST(GalleryRegistry, FolderFilesTheirIdsSourcesAndWhatIsIgnored) {
  TempDir dir;
  // This file has no id of its own, so its name without the extension becomes the id, and the id
  // in turn becomes the name.
  testing::WriteGallery(dir, "poses.json", Json{{"items", Json::array({Json{{"id", "p1"}}})}});
  // The extension is matched without case and the id taken from the file name is lowered, so
  // Faces.JSON is listed as faces.
  testing::WriteGallery(dir, "Faces.JSON", Json{{"name", "人像"}, {"items", Json::array()}});
  testing::WriteGallery(dir, "other.txt", Json{{"id", "other"}});
  // A folder with a fitting name must be passed over and not opened as a gallery file.
  fs::create_directories(dir / "folder.json");
  testing::WriteGallery(dir, ".gallery-market-meta.json", Json{{"packs", Json::object()}});
  dir.Write("broken.json", R"({"id":"broken","items":[{"id":1}]})");  // wrong type: unreadable
  // An id in the file takes precedence over the file name, and a source in the file replaces the
  // usual "personal".
  testing::WriteGallery(dir, "own.json", Json{{"id", "named"}, {"source", "market"}, {"items", Json::array()}});

  Registry reg;
  auto list = reg.List(nullptr, {dir.path().string()});
  std::vector<std::string> ids;
  for (const auto& m : list) ids.push_back(m.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"faces", "named", "poses"}));
  EXPECT_EQ(list[0].Source, "personal");
  EXPECT_EQ(list[0].Name, "人像");
  EXPECT_EQ(list[1].Source, "market");
  EXPECT_EQ(list[2].Name, "poses");
  EXPECT_EQ(list[2].PromptRole, "custom");
  EXPECT_TRUE(list[2].SupportsRefImage);
  EXPECT_FALSE(list[2].Builtin);
}

TEST(GalleryRegistry, ParsedFilesAreReusedUntilTheyChangeOrTheCacheIsDropped) {
  TempDir dir;
  testing::WriteGallery(dir, "g.json", Json{{"items", Json::array({Json{{"id", "a"}}})}});
  Registry reg;
  int changes = 0;
  reg.OnChange = [&] { changes++; };
  Folders f{dir.path().string()};
  EXPECT_EQ(reg.Items(nullptr, "g", {}, f).total, 1);
  EXPECT_EQ(reg.Items(nullptr, "g", {}, f).total, 1);
  // Two reads have cost one parse. The counter makes the reuse visible, since the results would be
  // equal either way.
  EXPECT_EQ(reg.parses(), 1u);
  // The second write follows at once, with a longer text. The next read has to notice the change,
  // and it costs exactly one more parse.
  testing::WriteGallery(dir, "g.json", Json{{"items", Json::array({Json{{"id", "a"}}, Json{{"id", "b"}}})}});
  EXPECT_EQ(reg.Items(nullptr, "g", {}, f).total, 2);
  EXPECT_EQ(reg.parses(), 2u);
  // The file has not changed since the last read, so the third parse can only come from dropping
  // the cache. Dropping it also reports a change.
  reg.InvalidateFileCache();
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(reg.Items(nullptr, "g", {}, f).total, 2);
  EXPECT_EQ(reg.parses(), 3u);
}

// A folder whose last change lies back in time has its listing kept; files added, removed or
// replaced later are still seen, and the galleries it lists still notice edits in place.
TEST(GalleryRegistry, SettledFolderListingsStillSeeNewAndRemovedFiles) {
  TempDir dir;
  testing::WriteGallery(dir, "a.json", Json{{"items", Json::array({Json{{"id", "x"}}})}});
  int age = 3600;
  // The age shrinks by 60 seconds with each call, from 3540 to 3480 and then 3420. The folder
  // therefore gets a new time on each call, yet one that lies well in the past.
  auto settle = [&] {  // as if the last change were some time ago (a different time each call)
    age -= 60;
    // The two entries are the access time and the modification time. They are set on the folder
    // itself, not on the files in it.
    struct timespec old[2] = {{::time(nullptr) - age, 0}, {::time(nullptr) - age, 0}};
    // A failed assertion returns from this lambda only, and the test then goes on with the next
    // statement after the call.
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.path().c_str(), old, 0), 0);
  };
  settle();
  Registry reg;
  Folders f{dir.path().string()};
  // The count is part of the text, so a listing that is right about the ids but outdated about
  // their items is noticed too.
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& m : reg.List(nullptr, f)) out.push_back(m.ID + ":" + std::to_string(m.Count));
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{"a:1"}));
  // The second call may be answered from the kept listing and must give the same result as the
  // first.
  EXPECT_EQ(ids(), (std::vector<std::string>{"a:1"}));
  testing::WriteGallery(dir, "b.json", Json{{"items", Json::array()}});
  EXPECT_EQ(ids(), (std::vector<std::string>{"a:1", "b:0"}));
  settle();
  EXPECT_EQ(ids(), (std::vector<std::string>{"a:1", "b:0"}));
  fs::remove(dir / "a.json");
  EXPECT_EQ(ids(), (std::vector<std::string>{"b:0"}));
  settle();
  EXPECT_EQ(ids(), (std::vector<std::string>{"b:0"}));
  // Writing into an existing file does not move the folder's own time, so a kept listing may still
  // be in use here. The new count shows that the file is checked separately.
  testing::WriteGallery(dir, "b.json", Json{{"items", Json::array({Json{{"id", "y"}}, Json{{"id", "z"}}})}});
  EXPECT_EQ(ids(), (std::vector<std::string>{"b:2"}));
  EXPECT_EQ(reg.Items(nullptr, "b", {}, f).total, 2);
}

// Lookups by id ignore case the way the comparison does, through the index of kept galleries:
// the first of several matching ids wins, non-ASCII ids that fold to ASCII are found too.
TEST(GalleryRecords, ItemLookupsIgnoreCaseWithAndWithoutTheIndex) {
  auto items = [](std::vector<std::string> ids) {
    std::vector<Item> out;
    for (auto& id : ids) {
      Item it;
      it.ID = std::move(id);
      out.push_back(std::move(it));
    }
    return out;
  };
  const std::vector<Item> list = items({"Pose-1", "pose-1", "\u212Aey", "key", "Été", "b"});
  auto idx = BuildItemIndex(list);
  struct Case {
    const char* id;
    int want;  // position, -1 for none
  } cases[] = {{"POSE-1", 0}, {"pose-1", 0}, {"KEY", 2}, {"key", 2}, {"éTÉ", 4}, {"B", 5}, {"c", -1}, {"", -1}};
  for (const auto& c : cases) {
    // Each case runs once through the index and once with a null index, which makes the lookup go
    // through the list. Both ways have to agree, above all on which of several matches wins.
    for (const ItemIndex* index : {idx.get(), static_cast<const ItemIndex*>(nullptr)}) {
      const Item* got = FindItemFold(list, index, c.id);
      // Subtracting the pointers gives the position only because the lookup returns an element of
      // the list itself and not a copy.
      int pos = got ? static_cast<int>(got - list.data()) : -1;
      EXPECT_EQ(pos, c.want) << c.id << (index ? " (index)" : " (scan)");
    }
  }
}

TEST(GalleryRegistry, ItemsGetPictureAddressesAndViews) {
  TempDir dir;
  dir.Write("img/a.png", testing::Png());
  dir.Write("img/a_t.png", testing::Png());
  Json j{{"id", "g"},
         {"items", Json::array({
                       Json{{"id", " a "}, {"nameEn", "Alpha"}, {"image", "img/a.png"}, {"thumb", "img/a_t.png"}},
                       Json{{"id", "b"}, {"name", "B"}, {"remoteImage", "https://x.test/b.png"}},
                       Json{{"id", "c"}, {"imageUrl", "/keep"}, {"thumbUrl", "/keep-t"}},
                       Json{{"id", "  "}},
                       Json{{"id", "v"}, {"variants", Json::array({Json{{"label", "no key"}}})}},
                       Json{{"id", "w"},
                            {"variants", Json::array({Json{{"key", " front "}, {"labelEn", "Front"}, {"image", "img/a.png"}}})}},
                   })}};
  testing::WriteGallery(dir, "g.json", j);
  Registry reg;
  auto page = reg.Items(nullptr, "g", {}, {dir.path().string()});
  // The file has six items. The one whose id is blank is dropped, so five remain and w moves up to
  // position 4.
  ASSERT_EQ(page.items.size(), 5u);
  const Item& a = page.items[0];
  EXPECT_EQ(a.ID, "a");
  // The item has no name, so the English one takes its place.
  EXPECT_EQ(a.Name, "Alpha");
  EXPECT_EQ(a.ImageURL, "/api/galleries/g/items/a/image");
  EXPECT_EQ(a.ThumbURL, "/api/galleries/g/items/a/image?size=thumb");
  EXPECT_EQ(a.ImagePath, (dir / "img/a.png").string());
  EXPECT_EQ(a.Source, "personal");
  EXPECT_EQ(page.items[1].ThumbURL, page.items[1].ImageURL);  // no thumbnail: the same address
  EXPECT_EQ(page.items[2].ImageURL, "/keep");  // no picture: the file's own addresses stay
  // A view without a key cannot be addressed and is dropped, but the item that held it stays.
  EXPECT_TRUE(page.items[3].Variants.empty());
  const Item& w = page.items[4];
  ASSERT_EQ(w.Variants.size(), 1u);
  EXPECT_EQ(w.Variants[0].Key, "front");
  // The label is missing, so the English label is used, as with the item names.
  EXPECT_EQ(w.Variants[0].Label, "Front");
  // w has no picture of its own. Its addresses and its path are those of the first view, and the
  // view's trimmed key goes into the query.
  EXPECT_EQ(w.ImageURL, "/api/galleries/g/items/w/image?variant=front");
  EXPECT_EQ(w.ThumbURL, "/api/galleries/g/items/w/image?size=thumb&variant=front");
  EXPECT_EQ(w.ImagePath, (dir / "img/a.png").string());
  EXPECT_TRUE(reg.List(nullptr, {dir.path().string()})[0].MultiVariant);  // even though v lost its views
}

TEST(GalleryPaths, PicturesNeverLeaveTheImageRoot) {
  TempDir outer;
  outer.Write("secret.png", testing::Png());
  outer.Write("root/ok.png", testing::Png());
  outer.Write("root/a..b.png", testing::Png());
  // The link lies inside the root by its path and outside by what it points to, so checking the
  // text of the path alone would let it through.
  fs::create_symlink(outer / "secret.png", outer / "root" / "link.png");
  std::string root = (outer / "root").string();
  struct Case {
    std::string rel;
    bool found;
  } cases[] = {
      {"ok.png", true},
      {"./ok.png", true},
      {(outer / "root" / "ok.png").string(), true},
      {"../secret.png", false},
      {"a..b.png", false},  // two dots in a row are refused anywhere
      {(outer / "secret.png").string(), false},
      {"link.png", false},  // a link out of the root
      {"missing.png", false},
      {"", false},
  };
  // An empty result means refused or not found. Absolute paths are accepted as long as they end up
  // inside the root, as the third case shows.
  for (const auto& c : cases) EXPECT_EQ(!resolveSafeImage(root, c.rel).empty(), c.found) << c.rel;
  // Unlike a picture to be read, a target need not exist yet, and neither do the folders on the
  // way to it.
  EXPECT_EQ(resolveSafeTarget(root, "cache/g/1.png"), (outer / "root" / "cache/g/1.png").string());
  EXPECT_EQ(resolveSafeTarget(root, "/etc/passwd"), "");
  EXPECT_EQ(resolveSafeTarget(root, "cache/../../x"), "");
  // A target is where a download lands and what is served once it exists: never through a link.
  fs::create_directory_symlink(outer.path(), outer / "root" / "linked");
  // The file behind this link does not exist, so an existence check would take the name for free,
  // and a download written through it would land outside the root.
  fs::create_symlink(outer / "later.png", outer / "root" / "dangling.png");
  EXPECT_EQ(resolveSafeTarget(root, "link.png"), "");
  EXPECT_EQ(resolveSafeTarget(root, "dangling.png"), "");
  // Here the link is a folder in the middle of the path, so checking the last part alone would not
  // be enough.
  EXPECT_EQ(resolveSafeTarget(root, "linked/cache/1.png"), "");
  EXPECT_TRUE(isWithin(root, root));
  // The sibling path begins with the same text as the root. It is outside all the same, so the
  // comparison has to respect whole path parts.
  EXPECT_FALSE(isWithin(root, root + "x/y"));
}

// A picture of a gallery folder that is a link out of it is neither served nor handed out, in
// any of the ways a target is found (its own path, the cache path, a link made after loading).
TEST(GalleryTargets, LinksOutOfTheFolderAreNeverTargets) {
  TempDir outer, dir;
  outer.Write("secret.png", testing::Png());
  dir.Write("g/ok.png", testing::Png());
  fs::create_symlink(outer / "secret.png", dir / "g" / "l.png");
  Json j{{"id", "g"},
         {"items", Json::array({
                       Json{{"id", "l"}, {"image", "g/l.png"}},
                       Json{{"id", "r"}, {"image", "g/r.png"}, {"remoteImage", "https://x.test/r.png"}},
                       Json{{"id", "ok"}, {"image", "g/ok.png"}},
                   })}};
  testing::WriteGallery(dir, "g.json", j);
  Registry reg;
  Folders f{dir.path().string()};
  auto l = reg.ResolveImageTarget(nullptr, "g", "l", "", false, f);
  // The item has no remote address, so having no target at all is as good as a target without
  // paths. What matters is that no path is handed out.
  EXPECT_TRUE(!l || (l->LocalPath.empty() && l->CachePath.empty()));
  EXPECT_FALSE(reg.ResolveImage(nullptr, "g", "l", f));

  // The download target of a remote picture goes through a link out of the folder.
  fs::create_symlink(outer / "r.png", dir / "g" / "r.png");
  auto r = reg.ResolveImageTarget(nullptr, "g", "r", "", false, f);
  // The remote address still makes this a valid target. Only the two paths are withheld, so
  // nothing can be stored or read through the link.
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->LocalPath.empty());
  EXPECT_TRUE(r->CachePath.empty());

  // A picture swapped for a link after the folder was read.
  ASSERT_EQ(reg.ResolveImage(nullptr, "g", "ok", f), (dir / "g/ok.png").string());
  fs::remove(dir / "g" / "ok.png");
  fs::create_symlink(outer / "secret.png", dir / "g" / "ok.png");
  EXPECT_FALSE(reg.ResolveImage(nullptr, "g", "ok", f));
}

TEST(GalleryRegistry, SameIdFromAFileAndARegistrationMerges) {
  TempDir dir;
  testing::WriteGallery(dir, "poses.json",
                        Json{{"name", "文件"}, {"items", Json::array({Json{{"id", "A"}, {"category", "c1"}}})}});
  Registry reg;
  Registration r;
  r.ID = "poses";
  r.Name = "插件";
  r.Owner = "p";
  r.Items.resize(2);
  r.Items[0].ID = "a";  // the file's A wins
  r.Items[0].Name = "插件的 a";
  r.Items[1].ID = "b";
  r.Items[1].Category = "c2";
  ASSERT_TRUE(reg.Register(r));
  auto list = reg.List(nullptr, {dir.path().string()});
  ASSERT_EQ(list.size(), 1u);
  // The file's gallery name wins over the registered one, as its items do.
  EXPECT_EQ(list[0].Name, "文件");
  // A and a are one item because ids are compared without case. Together with b that makes 2, not
  // 3.
  EXPECT_EQ(list[0].Count, 2);
  ASSERT_EQ(list[0].Categories.size(), 2u);
  auto page = reg.Items(nullptr, "poses", {}, {dir.path().string()});
  // The file gives A no name, so its id is shown and not the plugin's text. Items with one id are
  // thus taken whole, and gaps are not filled from the other side.
  EXPECT_EQ(page.items[0].Name, "A");
  EXPECT_EQ(page.items[1].ID, "b");
}

// Each item differs from the others in one respect, so a filter that looks at the wrong field
// picks a wrong id or too many.
std::vector<Item> filterFixture() {
  std::vector<Item> items(5);
  for (size_t i = 0; i < items.size(); i++) items[i].ID = "i" + std::to_string(i + 1);
  items[0].Tags = {"watercolor"};
  items[1].Kind = "inkgallery";
  items[1].Source = "inksource";
  items[2].Meta["series"] = "  Spring ";
  items[3].Meta["series"] = 3;
  items[4].Category = "Pose";
  return items;
}

std::vector<std::string> ids(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const auto& it : items) out.push_back(it.ID);
  return out;
}

TEST(GalleryFilter, PagesAndFilters) {
  auto items = filterFixture();
  // A limit of 0 means no limit and a negative offset counts as 0. The last query holds a zero
  // byte and is built with its length: cut off at that byte it would read "i1" and find the first
  // item.
  struct Case {
    std::string q, category, source, series;
    int64_t limit, offset;
    std::vector<std::string> page;
    int64_t total;
  } cases[] = {
      {"", "", "", "", 0, 7, {}, 5},
      {"", "", "", "", 0, -3, {"i1", "i2", "i3", "i4", "i5"}, 5},
      {"", "", "", "", 2, 1, {"i2", "i3"}, 5},
      {" WATER ", "", "", "", 0, 0, {"i1"}, 1},
      {"ink", "", "", "", 0, 0, {}, 0},  // Kind and Source are not searched
      {"", "", "INKSOURCE", "", 0, 0, {"i2"}, 1},
      {"", "", "", "spring", 0, 0, {"i3"}, 1},
      {"", "", "", "3", 0, 0, {}, 0},  // a number is never a series
      {"", " pose ", "", "", 0, 0, {"i5"}, 1},
      {std::string("i1\0i", 4), "", "", "", 0, 0, {}, 0},
  };
  for (const auto& c : cases) {
    auto [page, total] = FilterItems(items, c.q, c.category, c.source, c.series, c.limit, c.offset);
    EXPECT_EQ(ids(page), c.page) << c.q << "|" << c.offset;
    // The total counts the matches before paging, so an offset of 7 over 5 items gives an empty
    // page and still a total of 5.
    EXPECT_EQ(total, c.total) << c.q;
  }
}

TEST(GalleryRemote, MirrorExpansionOrderAndPoseAtlasFallbacks) {
  std::map<std::string, std::string> table{{"zeta", "https://z.test/base/"}, {"github", "https://gh.test/r/"},
                                           {"gitee", "https://ge.test/r"}, {"own", "https://own.test/"}};
  std::map<std::string, std::string> pose{{"gitee", "https://pg.test/main/"}, {"github", "https://ph.test/main/"}};
  // The given address comes first, then the wanted mirror, matched without case, then gitee and
  // zeta. The github base only yields the given address again, which is not repeated.
  auto got = expandRemoteWithMirrors("https://gh.test/r/img/a.png", "OWN", table, pose);
  EXPECT_EQ(got, (std::vector<std::string>{"https://gh.test/r/img/a.png", "https://own.test/img/a.png",
                                           "https://ge.test/img/a.png", "https://z.test/base/img/a.png"}));
  EXPECT_EQ(expandRemoteWithMirrors("img/b.png", "", {{"gitee", "https://ge.test/r/"}}, pose),
            (std::vector<std::string>{"https://ge.test/r/img/b.png"}));
  // The pose bases are not used for a relative path. They apply to an address that already lies
  // under one of them, as in the next check.
  EXPECT_TRUE(expandRemoteWithMirrors("img/b.png", "", {}, pose).empty());
  EXPECT_EQ(expandRemoteWithMirrors("https://pg.test/main/x.png", "", {}, pose),
            (std::vector<std::string>{"https://pg.test/main/x.png", "https://ph.test/main/x.png"}));
  // Only the other mirror is returned, without the address that was passed in.
  EXPECT_EQ(mirrorFallbacks("https://ph.test/main/y.png", pose), (std::vector<std::string>{"https://pg.test/main/y.png"}));
  // A relative name replaces the last part of the base, here "file", as in ordinary address
  // resolution.
  EXPECT_EQ(resolveRemoteURL("https://a.test/dir/file", "pic.png"), "https://a.test/dir/pic.png");
  EXPECT_EQ(resolveRemoteURL("", " pic.png "), "pic.png");
  EXPECT_EQ(resolveRemoteURL("https://a.test/", "http://b.test/x"), "http://b.test/x");
}

TEST(GalleryTargets, ViewsThumbnailsCachePathsAndRemotes) {
  TempDir dir;
  dir.Write("local/full.png", testing::Png());
  Json j{{"id", "g"},
         {"mirror", "gitee"},
         {"imageMirrors", Json{{" GITEE ", "https://ge.test/r/"}}},
         {"items",
          Json::array({
              Json{{"id", "local"}, {"image", "local/full.png"}, {"remoteImage", "https://x.test/full.png"}},
              Json{{"id", "remote"}, {"image", "cache/g/1full.png"}, {"remoteImage", "img/full.png"},
                   {"remoteThumb", "img/thumb.png"}},
              Json{{"id", "views"},
                   {"image", "cache/g/item.png"},
                   {"variants", Json::array({Json{{"key", "front"}, {"remoteImage", "https://x.test/front.png"}},
                                             Json{{"key", "side"}, {"thumb", "cache/g/side_t.png"},
                                                  {"remoteThumb", "https://x.test/side_t.png"}}})}},
              Json{{"id", "norel"}, {"remoteImage", "img/z.png"}, {"image", ""}},
          })}};
  testing::WriteGallery(dir, "g.json", j);
  Registry reg;
  Folders f{dir.path().string()};
  auto local = reg.ResolveImageTarget(nullptr, "g", "LOCAL", "", false, f);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->LocalPath, (dir / "local/full.png").string());
  // A picture already present outside the cache needs no place to download to, so the cache path
  // is empty. Its remote address is listed nevertheless.
  EXPECT_TRUE(local->CachePath.empty());
  EXPECT_EQ(local->RemoteURLs, (std::vector<std::string>{"https://x.test/full.png"}));

  auto full = reg.ResolveImageTarget(nullptr, "g", "remote", "", false, f);
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->LocalPath.empty());
  EXPECT_EQ(full->CachePath, (dir / "cache/g/1full.png").string());
  // Either size can stand in for the other. The wanted one comes first, so the thumbnail request
  // below returns the same two addresses in reverse.
  EXPECT_EQ(full->RemoteURLs, (std::vector<std::string>{"https://ge.test/r/img/full.png", "https://ge.test/r/img/thumb.png"}));
  auto thumb = reg.ResolveImageTarget(nullptr, "g", "remote", "", true, f);
  EXPECT_EQ(thumb->RemoteURLs, (std::vector<std::string>{"https://ge.test/r/img/thumb.png", "https://ge.test/r/img/full.png"}));

  // An unknown view key falls back to the first view; a view without paths uses the item's.
  auto v = reg.ResolveImageTarget(nullptr, "g", "views", "back", false, f);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->CachePath, (dir / "cache/g/item.png").string());
  EXPECT_EQ(v->RemoteURLs.front(), "https://x.test/front.png");
  // The side view has a thumbnail only, so a request for the full picture gets the thumbnail's
  // path and address. The view key is matched without case.
  auto side = reg.ResolveImageTarget(nullptr, "g", "views", "SIDE", false, f);
  EXPECT_EQ(side->CachePath, (dir / "cache/g/side_t.png").string());
  EXPECT_EQ(side->RemoteURLs, (std::vector<std::string>{"https://x.test/side_t.png"}));

  // Once the cache file exists it is the local path too.
  dir.Write("cache/g/1full.png", testing::Png());
  EXPECT_EQ(reg.ResolveImageTarget(nullptr, "g", "remote", "", false, f)->LocalPath, (dir / "cache/g/1full.png").string());
  EXPECT_EQ(reg.ResolveImage(nullptr, "g", "remote", f), (dir / "cache/g/1full.png").string());

  Registry noMirrors;
  TempDir d2;
  // This gallery has a relative remote path and no mirrors to complete it, and nothing on disk.
  // Neither a path nor an address can be formed, so there is no target.
  testing::WriteGallery(d2, "h.json", Json{{"items", Json::array({Json{{"id", "r"}, {"remoteImage", "img/z.png"}}})}});
  EXPECT_FALSE(noMirrors.ResolveImageTarget(nullptr, "h", "r", "", false, {d2.path().string()}));
  EXPECT_FALSE(reg.ResolveImageTarget(nullptr, "g", "missing", "", false, f));
  EXPECT_FALSE(reg.ResolveImageTarget(nullptr, "nope", "local", "", false, f));
}

}  // namespace
}  // namespace velmora::galleries
