// The gallery lookups over the registry and the personal assets gallery: asset documents and the
// external library, the list order, plugin pictures as data URLs, materializing, and the gallery
// references of a generation.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "base/strings.h"
#include "fixture.h"
#include "galleries/manager.h"
#include "support/fake_http.h"

namespace velmora::galleries {
namespace {

namespace fs = std::filesystem;
using base::Json;

// Each test gets a fresh temporary folder holding a store, a pack with one style and one tone, and
// an empty galleries folder, all reached through env. A test first adds documents, library assets
// or gallery files, or changes env itself, and then calls make() for a manager over that state.
class Lookups : public ::testing::Test {
 protected:
  // A failed ASSERT here is fatal, so gtest skips the test body instead of running it on a null
  // store. The callbacks capture this and read pack and library when they are called, while env.db
  // takes the pointer as it is now, so db has to be set first.
  void SetUp() override {
    auto opened = store::DB::Open((dir / "v.db").string());
    ASSERT_TRUE(opened);
    db = *opened;
    pack = std::make_shared<resources::Pack>();
    pack->Dir = (dir / "pack").string();
    // With the image root at the pack folder, the relative name images/s.png stands for
    // pack/images/s.png, the path the personal assets test expects for a document that names a
    // pack picture.
    pack->ImageRoot = (dir / "pack").string();
    dir.Write("pack/images/s.png", testing::Png());
    resources::Style s;
    s.Number = "FA-001";
    s.NameZh = "水彩";
    s.Traits = "柔和的水彩晕染";
    s.Image = "images/s.png";
    pack->Styles = {s};
    resources::Tone t;
    t.ID = "T-1";
    t.NameZh = "柔光";
    t.DescZh = "柔光影调";
    t.Image = "images/s.png";
    pack->Tones = {t};
    // The style and tone lists are assigned straight to the fields, so this call comes after both
    // are filled.
    pack->reindex();
    fs::create_directories(dir / "galleries");
    env.pack = [this] { return pack; };
    env.galleriesDir = [this] { return (dir / "galleries").string(); };
    env.db = db;
    env.assetCategories = [] {
      return std::vector<std::pair<std::string, std::string>>{{"character", "角色"}, {"other", "其他"}, {"pet", "宠物"}};
    };
    env.tukuAssets = [this] { return library; };
    // Only uploads and library are allowed. The store file, the galleries folder and elsewhere/
    // sit beside them in the same temporary folder, which lets a test name a real file that must
    // still be refused.
    env.allowedRoots = [this] { return base::AllowedRoots({(dir / "uploads").string(), (dir / "library").string()}); };
    env.http = testing::LoopbackClient();
  }
  Manager make() { return Manager(env); }
  // Stores the JSON under docID, which need not match the id inside the data. Tests use the
  // difference: one document has no id of its own and is listed under docID, another has a number
  // there and is dropped.
  void asset(const std::string& docID, const Json& data) {
    store::Doc d;
    d.Kind = "asset";
    d.ID = docID;
    d.Name = data.value("name", std::string());
    d.Data = base::Marshal(data);
    ASSERT_TRUE(db->PutDoc(d));
  }
  // Writes below an allowed folder and returns the full path, ready to be used as an asset's
  // image.
  std::string upload(const std::string& name, const std::string& bytes) {
    return dir.Write("uploads/" + name, bytes).string();
  }

  // Declared first so that it is destroyed last: env, with its copy of the store pointer, and db
  // are both gone before the temporary folder is.
  testing::TempDir dir;
  std::shared_ptr<store::DB> db;
  std::shared_ptr<resources::Pack> pack;
  std::vector<profile::TukuAsset> library;
  Env env;
};

// Four documents and two library assets give four items: x does not decode, and the library's
// "shared" gives way to the document with that id. Ids that differ only in case stay two separate
// items.
TEST_F(Lookups, PersonalAssetsFromDocumentsAndTheLibrary) {
  std::string pic = upload("cat.png", testing::Png());
  asset("MY-CH-001", Json{{"id", "MY-CH-001"}, {"kind", "pet"}, {"name", " 猫 "}, {"image", pic}, {"tags", {"可爱"}}});
  // An empty kind must fall back to "other", and the relative picture name must lead to an empty
  // address rather than a broken one, because the pack has no such file.
  asset("my-ch-001", Json{{"id", "my-ch-001"}, {"kind", ""}, {"name", "小写"}, {"image", "images/missing.png"}});
  asset("x", Json{{"id", 5}});  // does not decode: skipped
  asset("shared", Json{{"name", "文档"}, {"source", "site"}, {"image", "images/s.png"}});
  library.push_back(profile::TukuAsset{"shared", "character", "库", "", "", "", "", ""});
  // The third field is empty, so the item's name has to come from the fourth, "Forest". The
  // picture is an absolute path below the library folder, one of the allowed roots.
  library.push_back(profile::TukuAsset{"lib-1", "scene", "", "Forest", "", (dir / "library/f.png").string(), "", ""});
  dir.Write("library/f.png", testing::Png());
  auto m = make();
  auto [meta, items] = m.PersonalAssetsGallery();
  std::vector<std::string> ids;
  for (const auto& it : items) ids.push_back(it.ID);
  // Only the set of ids is checked, so a copy is sorted; items keeps the listed order, which the
  // lookup check further down depends on. Sorting is by byte, which puts the upper-case id first.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"MY-CH-001", "lib-1", "my-ch-001", "shared"}));
  EXPECT_EQ(meta.ID, "assets");
  EXPECT_EQ(meta.Count, 4);
  // Compares ids exactly, since two of them differ only in case. An id that is not listed gives a
  // blank Item, so the expectations on its fields fail instead of the test crashing.
  auto find = [&](const std::string& id) {
    for (const auto& it : items) {
      if (it.ID == id) return it;
    }
    return Item{};
  };
  Item cat = find("MY-CH-001");
  EXPECT_EQ(cat.Name, "猫");
  EXPECT_EQ(cat.CategoryName, "宠物");
  EXPECT_EQ(cat.Source, "local");
  EXPECT_EQ(cat.ImageURL, "/api/galleries/assets/items/MY-CH-001/image");
  Item lower = find("my-ch-001");
  EXPECT_EQ(lower.Category, "other");
  EXPECT_TRUE(lower.ImageURL.empty());  // a pack path the pack does not hold
  Item shared = find("shared");
  EXPECT_EQ(shared.Name, "文档");  // the document shadows the library asset
  EXPECT_EQ(shared.Source, "site");
  EXPECT_EQ(shared.ImagePath, (dir / "pack/images/s.png").string());
  Item lib = find("lib-1");
  EXPECT_EQ(lib.Name, "Forest");
  EXPECT_EQ(lib.Source, "skill");
  EXPECT_FALSE(lib.ImagePath.empty());

  // A lookup of either case finds the one listed first; the relative picture cannot be materialized.
  std::string listedFirst;
  // Works out the expected winner from the list itself, so the two lookups below don't hard-code
  // which of the two documents comes first.
  for (const auto& it : items) {
    if (base::EqualFold(it.ID, "my-ch-001")) {
      listedFirst = it.ID;
      break;
    }
  }
  // "My-Assets" and "asset" both lead to the gallery whose id is "assets", and the item id is
  // trimmed and compared without regard to case.
  EXPECT_EQ(m.LookupItem("My-Assets", "MY-CH-001")->ID, listedFirst);
  EXPECT_EQ(m.LookupItem("asset", " my-ch-001 ")->ID, listedFirst);
  EXPECT_FALSE(m.ResolveImageTarget("assets", "my-ch-001", "", false));
  auto mat = m.Materialize(base::Context::Background(), "asset", "my-ch-001", "");
  ASSERT_FALSE(mat);
  EXPECT_EQ(mat.error().message(), "该资源没有可用的参考图片");
  // The personal picture is the same file whatever view or size is asked for.
  auto same = m.ResolveImageTarget("assets", "lib-1", "side", true);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->LocalPath, (dir / "library/f.png").string());
  EXPECT_TRUE(same->RemoteURLs.empty());
}

// Refused pictures leave the item listed with an empty path and address. a1 is a real PNG outside
// the allowed folders. a2 lies in an allowed folder and is named .png but holds text, so the name
// alone can't decide. a3 points at the store's own file.
TEST_F(Lookups, AssetFilesOutsideTheAllowedFoldersOrNotPicturesAreNotServed) {
  std::string outside = dir.Write("elsewhere/x.png", testing::Png()).string();
  std::string text = upload("notes.png", "not a picture at all, just text bytes");
  asset("a1", Json{{"id", "a1"}, {"name", "外面"}, {"image", outside}});
  asset("a2", Json{{"id", "a2"}, {"name", "文字"}, {"image", text}});
  asset("a3", Json{{"id", "a3"}, {"name", "数据库"}, {"image", (dir / "v.db").string()}});
  auto m = make();
  for (const auto& it : m.PersonalAssetsGallery().second) {
    EXPECT_TRUE(it.ImagePath.empty()) << it.ID;
    EXPECT_TRUE(it.ImageURL.empty()) << it.ID;
  }
}

// The store is cleared before make(), leaving the library as the only source. The label for "prop"
// can't come from env.assetCategories, which lists only character, other and pet, so it shows the
// fallback label.
TEST_F(Lookups, WithoutAStoreOnlyTheLibraryWithBuiltInLabels) {
  env.db = nullptr;
  library.push_back(profile::TukuAsset{"l1", "prop", "伞", "", "", "", "", ""});
  auto m = make();
  auto [meta, items] = m.PersonalAssetsGallery();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].CategoryName, "道具");
}

// The personal gallery is placed right after tones, ahead of characters, props and scenes.
// Built-in galleries are listed even when the pack has nothing for them, as with layouts here.
// With a null pack they all vanish and the personal gallery is the single entry.
TEST_F(Lookups, ThePersonalGalleryFollowsTonesElseComesLast) {
  auto m = make();
  auto list = m.AllGalleriesList();
  std::vector<std::string> ids;
  for (const auto& g : list) ids.push_back(g.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"styles", "layouts", "colors", "tones", "assets", "characters", "props", "scenes"}));
  env.pack = [] { return resources::PackPtr(); };
  auto bare = make().AllGalleriesList();
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare.back().ID, "assets");
  EXPECT_TRUE(bare.back().LocalOnly);
  EXPECT_TRUE(bare.back().Builtin);
}

TEST(GalleryMime, ExtensionFirstThenBytes) {
  std::string png = testing::Png();
  EXPECT_EQ(detectImageMIME("/a/b.jpg", png), "image/jpeg");
  EXPECT_EQ(detectImageMIME("C:\\pics\\b.PNG", ""), "image/png");
  EXPECT_EQ(detectImageMIME("/a/noext", png), "image/png");
  EXPECT_EQ(detectImageMIME("/a.dir/noext", png), "image/png");
  EXPECT_EQ(detectImageMIME("/a/notes.txt", "hello"), "application/octet-stream");
  EXPECT_EQ(detectImageMIME("/a/x", ""), "application/octet-stream");
}

TEST_F(Lookups, PluginPicturesAsDataURLsWithinTheCap) {
  // A real PNG padded with filler to exactly kMaxDataURLBytes: the start still identifies it as a
  // PNG, and the limit itself must pass. The second file is one byte longer and must fail. The cap
  // counts file bytes, not the Base64 text, which is about a third longer.
  std::string exact = testing::Png() + std::string(static_cast<size_t>(kMaxDataURLBytes) - testing::Png().size(), 'x');
  dir.Write("galleries/big/exact.png", exact);
  dir.Write("galleries/big/over.png", exact + "x");
  testing::WriteGallery(dir, "galleries/big.json",
                        Json{{"items", Json::array({Json{{"id", "exact"}, {"image", "big/exact.png"}},
                                                    Json{{"id", "over"}, {"image", "big/over.png"}}})}});
  auto m = make();
  auto ctx = base::Context::Background();
  // The gallery name is trimmed and the size lower-cased. The item has no thumbnail, so asking for
  // one returns the full picture while the reported size stays "thumb".
  auto ok = m.ReadImageDataURL(ctx, " big ", "exact", "", "THUMB");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ((*ok)["size"], "thumb");
  EXPECT_EQ((*ok)["mimeType"], "image/png");
  EXPECT_EQ((*ok)["byteLength"], exact.size());
  // rfind with position 0 is a prefix test. iVBOR is how the PNG signature begins in Base64, so
  // this also shows that the bytes were encoded from the start of the file.
  EXPECT_EQ(ok->value("dataUrl", std::string()).rfind("data:image/png;base64,iVBOR", 0), 0u);
  auto over = m.ReadImageDataURL(ctx, "big", "over", "", "full");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "图片体积超过插件接口上限（12 MB）");
  EXPECT_EQ(m.ReadImageDataURL(ctx, "", "x", "", "").error().message(), "缺少画廊类型或资源 ID");
  auto missing = m.ReadImageDataURL(ctx, "big", "nope", "", "");
  EXPECT_EQ(missing.error().message(), "找不到画廊图片 big/nope");
  EXPECT_EQ(missing.error().kind(), base::ErrorKind::kNotFound);
}

// The side view names a local path that doesn't exist yet and a remote address. Materializing must
// download the remote picture to that path below the galleries folder. The front view has no
// picture and must fail rather than borrow the one from side.
TEST_F(Lookups, MaterializeDownloadsTheChosenViewIntoTheGalleryCache) {
  testing::FakeHttpServer host;
  host.Reply("GET", "/side.png", testing::FakeReply::Bytes(testing::Png(), "image/png"));
  testing::WriteGallery(dir, "galleries/poses.json",
                        Json{{"name", "姿态"},
                             {"items", Json::array({Json{{"id", "P1"},
                                                         {"name", "站立"},
                                                         {"variants", Json::array({Json{{"key", "front"}, {"label", "正面"}},
                                                                                   Json{{"key", "side"},
                                                                                        {"label", "侧面"},
                                                                                        {"image", "cache/poses/side.png"},
                                                                                        {"remoteImage", host.URL() + "/side.png"}}})}}})}});
  auto m = make();
  // Item id and view are matched without regard to case, but the result carries the view's own
  // key, "side". The name joins the item's name and the view's label.
  auto got = m.Materialize(base::Context::Background(), "poses", "p1", "SIDE");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got)["variant"], "side");
  EXPECT_EQ((*got)["name"], "站立 · 侧面");
  EXPECT_EQ((*got)["path"], (dir / "galleries/cache/poses/side.png").string());
  EXPECT_EQ((*got)["kind"], "poses");
  EXPECT_TRUE(fs::exists(got->value("path", std::string())));
  auto none = m.Materialize(base::Context::Background(), "poses", "p1", "front");  // no picture for this view
  EXPECT_EQ(none.error().message(), "该资源没有可用的参考图片");
  auto lost = m.Materialize(base::Context::Background(), "poses", "nope", "");
  EXPECT_EQ(lost.error().message(), "找不到画廊资源 poses/nope");
}

TEST_F(Lookups, GalleryReferencesBecomeCodesPromptLinesAndPictures) {
  testing::WriteGallery(dir, "galleries/poses.json",
                        Json{{"name", "姿态"},
                             {"items", Json::array({
                                           Json{{"id", "p1"}, {"name", "站立"}, {"promptZh", "双手叉腰站立"}, {"image", "p.png"},
                                                {"variants", Json::array({Json{{"key", "front"}, {"label", "正面"}, {"image", "p.png"}}})}},
                                           Json{{"id", "p2"}, {"name", "坐姿"}, {"promptZh", "坐姿：盘腿而坐"}, {"image", "p.png"}},
                                       })}});
  testing::WriteGallery(dir, "galleries/words.json",
                        Json{{"supportsRefImage", false},
                             {"items", Json::array({Json{{"id", "w1"}, {"traits", "只有文字"}, {"image", "p.png"}}})}});
  dir.Write("galleries/p.png", testing::Png());
  auto m = make();
  // The first style wins and FA-001 is ignored; FA-009 is passed on although the pack doesn't hold
  // it. References with an empty gallery, an empty id or an unknown item are passed over without
  // failing the rest, so three prompt lines remain.
  std::vector<GalleryRef> refs = {
      {"Styles", "FA-009", ""}, {"style", "FA-001", ""}, {"tones", "T-1", ""}, {"", "x", ""}, {"poses", "", ""},
      {"poses", "missing", ""}, {"poses", "P1", "FRONT"}, {"poses", "p2", ""}, {"words", "w1", ""},
  };
  auto got = m.ResolveGalleryRefs(base::Context::Background(), refs);
  EXPECT_EQ(got.styleId, "FA-009");
  EXPECT_EQ(got.toneId, "T-1");
  EXPECT_TRUE(got.layoutId.empty());
  // The heading names the gallery, the item and the view. p2's text already opens with its name,
  // so its heading leaves the name out. w1 has no name and its gallery none either, so the ids w1
  // and words stand in, and its text comes from traits.
  EXPECT_EQ(got.prompts, (std::vector<std::string>{"【姿态参考：站立 · 正面视角】双手叉腰站立", "【姿态参考】坐姿：盘腿而坐",
                                                   "【words参考：w1】只有文字"}));
  // p1 and p2 share one file; words gives no picture.
  EXPECT_EQ(got.images, (std::vector<std::string>{(dir / "galleries/p.png").string()}));
  // The shared file is credited to the first reference that used it, with the id as the gallery
  // file writes it and the view's own key, not the "P1" and "FRONT" that were asked for.
  ASSERT_EQ(got.imageRefs.size(), 1u);
  EXPECT_EQ(got.imageRefs[0].kind, "poses");
  EXPECT_EQ(got.imageRefs[0].id, "p1");
  EXPECT_EQ(got.imageRefs[0].variant, "front");
  EXPECT_TRUE(m.ResolveGalleryRefs(base::Context::Background(), {}).prompts.empty());
}

}  // namespace
}  // namespace velmora::galleries
