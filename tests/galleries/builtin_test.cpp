// The built-in galleries of a pack made by hand: names, categories, pictures and asset kinds.
#include <gtest/gtest.h>

#include "fixture.h"
#include "galleries/builtin.h"
#include "galleries/registry.h"

namespace velmora::galleries {
namespace {

using base::Json;

// Builds a small pack by hand, with one real picture on disk, and checks the galleries made from
// it, first straight from builtinEntries and then through a Registry that also reads gallery files
// written to the same folder. The pack keeps only the folder's path, so the test's TempDir must
// outlive its use. The expected names and counts in the tests follow from the values set here, so
// the two change together.
std::shared_ptr<resources::Pack> handPack(const testing::TempDir& dir) {
  auto p = std::make_shared<resources::Pack>();
  p->Dir = dir.path().string();
  p->ImageRoot = dir.path().string();
  dir.Write("images/styles/s1.png", testing::Png());
  resources::Style s1;
  s1.Number = "FA-001";
  s1.NameZh = "水彩";
  s1.GroupCode = "FA";
  s1.GroupZh = "手绘";
  s1.Traits = "柔和水彩";
  s1.Image = "images/styles/s1.png";
  resources::Style s2;
  s2.Number = "FA-002";
  s2.GroupCode = "FA";
  s2.GroupZh = "另一个名字";
  // No such file is written, so the item keeps this relative name while its ImagePath and ImageURL
  // stay empty.
  s2.Image = "images/styles/missing.png";
  p->Styles = {s1, s2};
  // Categories are told apart by case: "logo" is shown as "Logo 设计", "Logo" keeps its own
  // spelling, and the blank one is not counted, so three layouts give two categories.
  resources::Layout l1, l2, l3;
  l1.ID = "LG-1";
  l1.Category = "logo";
  l2.ID = "LG-2";
  l2.Category = "Logo";
  l3.ID = "LG-3";
  l3.Category = "  ";
  p->Layouts = {l1, l2, l3};
  // "Prop" matches without regard to case, but " prop" is not trimmed and lands in characters, as
  // the empty kind does.
  for (auto [id, kind] : {std::pair{"A1", "Prop"}, {"A2", " prop"}, {"A3", "character"}, {"A4", "scenes"}, {"A5", ""}}) {
    resources::Asset a;
    a.ID = id;
    a.Kind = kind;
    p->Assets.push_back(a);
  }
  p->reindex();
  return p;
}

// The result refers into v, so v must stay alive and unchanged while it is used.
const GalleryEntry& byID(const std::vector<GalleryEntry>& v, const std::string& id) {
  for (const auto& e : v) {
    if (e.meta.ID == id) return e;
  }
  throw std::runtime_error("no gallery " + id);
}

TEST(BuiltinGalleries, SevenFromThePackWithNamesCategoriesAndPictures) {
  testing::TempDir dir;
  auto pack = handPack(dir);
  auto all = builtinEntries(*pack);
  std::vector<std::string> ids;
  for (const auto& e : all) ids.push_back(e.meta.ID);
  // Compares the order as well as the IDs.
  EXPECT_EQ(ids, BuiltinIDs());

  const auto& styles = byID(all, "styles");
  ASSERT_EQ(styles.items->size(), 2u);
  const Item& s1 = (*styles.items)[0];
  EXPECT_EQ(s1.Name, "水彩");
  EXPECT_EQ(s1.PromptZh, "柔和水彩");
  EXPECT_EQ(s1.ImageURL, "/api/galleries/styles/items/FA-001/image");
  EXPECT_EQ(s1.Meta.size(), 4u);
  const Item& s2 = (*styles.items)[1];
  EXPECT_EQ(s2.Name, "FA-002");  // no Chinese or generation name
  EXPECT_EQ(s2.Image, "images/styles/missing.png");
  EXPECT_TRUE(s2.ImagePath.empty());
  EXPECT_TRUE(s2.ImageURL.empty());
  ASSERT_EQ(styles.meta.Categories.size(), 1u);
  EXPECT_EQ(styles.meta.Categories[0].Name, "手绘");  // the first item names it
  EXPECT_EQ(styles.meta.Categories[0].Count, 2);

  const auto& layouts = byID(all, "layouts");
  EXPECT_EQ((*layouts.items)[0].CategoryName, "Logo 设计");
  EXPECT_EQ((*layouts.items)[1].CategoryName, "Logo");
  EXPECT_EQ(layouts.meta.Categories.size(), 2u);  // the blank category counts in none

  EXPECT_FALSE(byID(all, "colors").meta.SupportsRefImage);
  // A gallery the pack has no items for is still listed, with a count of 0.
  EXPECT_EQ(byID(all, "colors").meta.Count, 0);
  auto idsOf = [&](const std::string& g) {
    std::vector<std::string> out;
    for (const auto& it : *byID(all, g).items) out.push_back(it.ID);
    return out;
  };
  EXPECT_EQ(idsOf("props"), (std::vector<std::string>{"A1"}));
  EXPECT_EQ((*byID(all, "props").items)[0].Category, "Prop");
  EXPECT_EQ(idsOf("characters"), (std::vector<std::string>{"A2", "A3", "A5"}));
  EXPECT_EQ(idsOf("scenes"), (std::vector<std::string>{"A4"}));
}

TEST(BuiltinGalleries, PackGalleryFilesAddToThemAndNoPackMeansNone) {
  testing::TempDir dir;
  auto pack = handPack(dir);
  testing::WriteGallery(dir, "references/galleries/styles.json",
                        Json{{"name", "不会替换"}, {"items", Json::array({Json{{"id", "fa-001"}}, Json{{"id", "NEW-1"}}})}});
  testing::WriteGallery(dir, "references/galleries/extra.json", Json{{"items", Json::array()}});
  Registry reg;
  auto list = reg.List(pack.get(), {});
  // The seven built-in galleries plus extra, which is listed although it has no items.
  ASSERT_EQ(list.size(), 8u);
  EXPECT_EQ(list[0].Name, "画风");
  EXPECT_EQ(list[0].Count, 3);  // FA-001 again is not added
  EXPECT_EQ(list[7].ID, "extra");
  EXPECT_EQ(list[7].Source, "official");
  EXPECT_TRUE(reg.List(nullptr, {}).empty());
  // The gallery ID is matched without regard to case, the item ID also without its outer spaces.
  EXPECT_EQ(reg.Item(pack.get(), "Styles", " fa-001 ", {})->Name, "水彩");
}

}  // namespace
}  // namespace velmora::galleries
