/*
 * Turns the records of a resource pack into gallery entries. builtinEntries walks kSpecs, picks
 * the converter for each id, and passes the finished items to makeEntry, which adds the fixed
 * texts of the row and the figures derived from the items. Each converter maps its own record type
 * onto the common Item and ends with setPicture, which needs the item's ID and Kind already set.
 * Apart from constant tables nothing is kept between calls.
 */
#include "galleries/builtin.h"

#include <filesystem>
#include <map>
#include <unordered_map>

#include "base/strings.h"

namespace velmora::galleries {

namespace fs = std::filesystem;

namespace {

struct BuiltinSpec {
  const char* id;
  const char* name;
  const char* nameEn;
  const char* description;
  const char* role;
  bool refImage;
};

// The row order is the order of both BuiltinIDs and builtinEntries. A row whose id has no branch
// of its own in builtinEntries is treated as an asset gallery, and stays empty unless assetGallery
// can return that id.
const BuiltinSpec kSpecs[] = {
    {"styles", "画风", "Styles", "手绘与插画视觉风格", "style", true},
    {"layouts", "图型", "Layouts", "版式与构图图型", "layout", true},
    {"colors", "主题色", "Colors", "经典单色主题色库", "color", false},
    {"tones", "影调", "Tones", "画面光影与影调氛围", "tone", false},
    {"characters", "角色", "Characters", "", "asset", true},
    {"props", "道具", "Props", "", "asset", true},
    {"scenes", "场景", "Scenes", "", "asset", true},
};

const std::map<std::string, std::string, std::less<>>& layoutLabels() {
  static const std::map<std::string, std::string, std::less<>> m = {
      {"social-card", "社媒卡片"}, {"infographic", "信息图"}, {"comic-storyboard", "漫画分镜"},
      {"ip-character", "角色设计"}, {"ecommerce", "电商图型"},  {"logo", "Logo 设计"},
  };
  return m;
}

GalleryEntry makeEntry(const BuiltinSpec& sp, std::vector<Item> items) {
  GalleryEntry e;
  e.meta.ID = sp.id;
  e.meta.Name = sp.name;
  e.meta.NameEn = sp.nameEn;
  e.meta.Description = sp.description;
  e.meta.Source = "official";
  e.meta.PromptRole = sp.role;
  e.meta.SupportsRefImage = sp.refImage;
  e.meta.Builtin = true;
  // The count and the categories must be taken before the items are moved into the shared list
  // below, which leaves this vector without them.
  e.meta.Count = static_cast<int64_t>(items.size());
  e.meta.Categories = ComputeCategories(items);
  e.items = std::make_shared<const std::vector<Item>>(std::move(items));
  return e;
}

// The picture fields every built-in item shares: only a local file, served under its own address.
void setPicture(const resources::Pack& pack, Item& it, const std::string& image) {
  it.Image = image;
  it.ImagePath = resolvePackImage(&pack, image);
  // The address is built from Kind and ID, so callers set both first. Without a local file both
  // URLs stay empty, while Image still holds the path as the pack gave it.
  if (!it.ImagePath.empty()) it.ImageURL = it.ThumbURL = ItemImageURL(it.Kind, it.ID);
}

std::vector<Item> styleItems(const resources::Pack& pack) {
  std::vector<Item> out;
  out.reserve(pack.Styles.size());
  for (const auto& s : pack.Styles) {
    Item it;
    it.ID = s.Number;
    it.Kind = "styles";
    // The first non-blank name wins, down to the number: a style "12" with neither a Chinese nor a
    // generation name is listed as "12".
    it.Name = base::FirstNonBlankTrimmed({s.NameZh, s.GenerationName, s.Number});
    it.NameEn = s.GenerationName;
    it.Category = s.GroupCode;
    it.CategoryName = base::FirstNonBlankTrimmed({s.GroupZh, s.Group, s.GroupCode});
    it.Tags = s.Tags;
    // A style's traits also serve as its Chinese prompt; there is no separate prompt field to copy
    // here.
    it.Traits = it.PromptZh = s.Traits;
    it.PromptEn = s.TraitsEn;
    // Styles and layouts may name their own source and fall back to "official"; the other
    // converters set "official" outright.
    it.Source = base::FirstNonBlankTrimmed({s.Source, "official"});
    it.Author = s.Author;
    it.Meta = {{"reference", s.Reference}, {"group", s.Group}, {"groupEn", s.GroupEn}, {"license", s.License}};
    setPicture(pack, it, s.Image);
    out.push_back(std::move(it));
  }
  return out;
}

std::vector<Item> layoutItems(const resources::Pack& pack) {
  std::vector<Item> out;
  out.reserve(pack.Layouts.size());
  const auto& labels = layoutLabels();
  for (const auto& l : pack.Layouts) {
    Item it;
    it.ID = l.ID;
    it.Kind = "layouts";
    it.Name = base::FirstNonBlankTrimmed({l.Name, l.ID});
    it.NameEn = l.NameEn;
    it.Category = l.Category;
    auto label = labels.find(l.Category);
    // The label comes before the raw code: "logo" is shown as "Logo 设计", while a category without
    // a table row is shown by its own code.
    it.CategoryName = base::FirstNonBlankTrimmed({label == labels.end() ? std::string_view() : label->second, l.Category});
    it.Tags = l.Keywords;
    it.PromptZh = l.PromptZh;
    it.PromptEn = l.PromptEn;
    it.Source = base::FirstNonBlankTrimmed({l.Source, "official"});
    setPicture(pack, it, l.Image);
    out.push_back(std::move(it));
  }
  return out;
}

std::vector<Item> colorItems(const resources::Pack& pack) {
  std::vector<Item> out;
  out.reserve(pack.Colors.size());
  for (const auto& c : pack.Colors) {
    Item it;
    it.ID = c.ID;
    it.Kind = "colors";
    it.Name = base::FirstNonBlankTrimmed({c.NameZh, c.NameEn, c.ID});
    it.NameEn = c.NameEn;
    it.Category = c.Category;
    it.CategoryName = base::FirstNonBlankTrimmed({c.CategoryZh, c.Category});
    // The quote goes into Traits, which searchKeyOf covers, so free text finds a colour by it. The
    // hex value and the English quote go into Meta, which the text search does not read.
    it.Traits = c.QuoteZh;
    it.PromptZh = c.PromptZh;
    it.PromptEn = c.PromptEn;
    it.Source = "official";
    it.Meta = {{"hex", c.Hex}, {"quoteEn", c.QuoteEn}};
    setPicture(pack, it, c.Image);
    out.push_back(std::move(it));
  }
  return out;
}

std::vector<Item> toneItems(const resources::Pack& pack) {
  std::vector<Item> out;
  out.reserve(pack.Tones.size());
  for (const auto& t : pack.Tones) {
    Item it;
    it.ID = t.ID;
    it.Kind = "tones";
    it.Name = base::FirstNonBlankTrimmed({t.NameZh, t.NameEn, t.ID});
    it.NameEn = t.NameEn;
    it.Category = t.Category;
    it.CategoryName = base::FirstNonBlankTrimmed({t.CategoryZh, t.Category});
    // The Chinese description fills both the traits and the prompt, as with styles.
    it.Traits = it.PromptZh = t.DescZh;
    it.PromptEn = t.DescEn;
    it.Source = "official";
    setPicture(pack, it, t.Image);
    out.push_back(std::move(it));
  }
  return out;
}

// The asset gallery of a kind, lower-cased but not trimmed: " prop" is a character.
std::string assetGallery(const std::string& kind) {
  std::string k = base::ToLower(kind);
  if (k == "prop" || k == "props") return "props";
  if (k == "scene" || k == "scenes") return "scenes";
  // Anything unknown, an empty kind included, lands here, so each asset belongs to exactly one of
  // the three galleries and none is dropped.
  return "characters";
}

std::vector<Item> assetItems(const resources::Pack& pack, std::string_view gallery) {
  std::vector<Item> out;
  for (const auto& a : pack.Assets) {
    if (assetGallery(a.Kind) != gallery) continue;
    Item it;
    it.ID = a.ID;
    it.Kind = std::string(gallery);
    it.Name = base::FirstNonBlankTrimmed({a.Name, a.NameEn, a.ID});
    it.NameEn = a.NameEn;
    // Kind holds the gallery id, but Category keeps the pack's raw spelling. Assets of kind "prop"
    // and "props" therefore share the props gallery yet count as two categories. CategoryName is
    // left empty, so ComputeCategories uses the key as the name.
    it.Category = a.Kind;
    it.Tags = a.Tags;
    it.Source = "official";
    setPicture(pack, it, a.Image);
    out.push_back(std::move(it));
  }
  return out;
}

}  // namespace

const std::vector<std::string>& BuiltinIDs() {
  static const std::vector<std::string> ids = [] {
    std::vector<std::string> v;
    for (const auto& sp : kSpecs) v.emplace_back(sp.id);
    return v;
  }();
  return ids;
}

std::vector<GalleryEntry> builtinEntries(const resources::Pack& pack, std::string_view only) {
  std::vector<GalleryEntry> out;
  for (const auto& sp : kSpecs) {
    std::string_view id = sp.id;
    // The test comes before any conversion, so asking for one gallery does not build the items of
    // the others.
    if (!only.empty() && only != id) continue;
    std::vector<Item> items;
    if (id == "styles") items = styleItems(pack);
    else if (id == "layouts") items = layoutItems(pack);
    else if (id == "colors") items = colorItems(pack);
    else if (id == "tones") items = toneItems(pack);
    else items = assetItems(pack, id);
    out.push_back(makeEntry(sp, std::move(items)));
  }
  return out;
}

std::string resolvePackImage(const resources::Pack* pack, std::string_view path) {
  if (!pack || path.empty()) return {};
  fs::path p{std::string(path)};
  // An absolute path is checked on disk directly and bypasses the pack's lookup.
  if (p.is_absolute()) {
    // With an error code, a path that cannot be examined counts as missing instead of throwing.
    std::error_code ec;
    return fs::exists(p, ec) ? p.string() : std::string();
  }
  auto found = pack->ImagePath(path);
  return found ? *found : std::string();
}

// Keys are trimmed but keep their case. Items with the categories "a", "b", "a " and "" give two
// rows: "a" with count 2, then "b" with count 1.
std::vector<Category> ComputeCategories(const std::vector<Item>& items) {
  std::vector<Category> out;
  std::unordered_map<std::string, size_t> index;
  for (const auto& it : items) {
    std::string key(base::TrimSpace(it.Category));
    if (key.empty()) continue;
    // index maps a key to its position in out. The size before the push is the position the new
    // row will get; for a known key emplace changes nothing and returns the old position.
    auto [pos, fresh] = index.emplace(key, out.size());
    // The name comes from the first item of the category; differing names on later items are
    // ignored.
    if (fresh) out.push_back(Category{key, base::FirstNonBlankTrimmed({it.CategoryName, key}), "", 0});
    out[pos->second].Count++;
  }
  return out;
}

}  // namespace velmora::galleries
