/*
 * Ties the record structs to their JSON keys and holds the id, address and lookup rules that the
 * other gallery code builds on. Each JsonTable overload is picked by the type of its pointer
 * argument, which is not read, and returns one table that lives as long as the program.
 * BuildItemIndex and FindItemFold work as a pair: the index stores positions, not pointers, so it
 * fits only the list it was built from, or a copy in the same order.
 */
#include "galleries/records.h"

#include "base/strings.h"
#include "netutil/url.h"

namespace velmora::galleries {

using base::Field;

// The two path members have no row here, so local file-system paths stay out of the JSON. The key
// and label rows lack OmitEmpty and are written even when blank.
const base::FieldTable<Variant>& JsonTable(const Variant*) {
  // A function-local static is built on the first call, and C++ makes that first call thread-safe;
  // later calls return the same table.
  static const base::FieldTable<Variant> t("galleries.Variant", {
      Field("key", &Variant::Key),
      Field("label", &Variant::Label),
      Field("labelEn", &Variant::LabelEn).OmitEmpty(),
      Field("image", &Variant::Image).OmitEmpty(),
      Field("thumb", &Variant::Thumb).OmitEmpty(),
      Field("remoteImage", &Variant::RemoteImage).OmitEmpty(),
      Field("remoteThumb", &Variant::RemoteThumb).OmitEmpty(),
      Field("imageUrl", &Variant::ImageURL).OmitEmpty(),
      Field("thumbUrl", &Variant::ThumbURL).OmitEmpty(),
  });
  return t;
}

// ImagePath, ThumbPath, ImageRoot and SearchKey have no row: they are derived on this machine, and
// buildEntry works them out again after a file is decoded.
const base::FieldTable<Item>& JsonTable(const Item*) {
  static const base::FieldTable<Item> t("galleries.Item", {
      Field("id", &Item::ID),
      Field("kind", &Item::Kind),
      Field("name", &Item::Name),
      Field("nameEn", &Item::NameEn).OmitEmpty(),
      Field("category", &Item::Category).OmitEmpty(),
      Field("categoryName", &Item::CategoryName).OmitEmpty(),
      Field("tags", &Item::Tags).OmitEmpty(),
      Field("traits", &Item::Traits).OmitEmpty(),
      Field("promptZh", &Item::PromptZh).OmitEmpty(),
      Field("promptEn", &Item::PromptEn).OmitEmpty(),
      Field("image", &Item::Image).OmitEmpty(),
      Field("thumb", &Item::Thumb).OmitEmpty(),
      Field("remoteImage", &Item::RemoteImage).OmitEmpty(),
      Field("remoteThumb", &Item::RemoteThumb).OmitEmpty(),
      Field("imageUrl", &Item::ImageURL).OmitEmpty(),
      Field("thumbUrl", &Item::ThumbURL).OmitEmpty(),
      Field("variants", &Item::Variants).OmitEmpty(),
      Field("source", &Item::Source).OmitEmpty(),
      Field("author", &Item::Author).OmitEmpty(),
      Field("meta", &Item::Meta).OmitEmpty(),
  });
  return t;
}

// Owner and ImageRoot have no row, so a gallery file cannot claim a plugin as its owner or choose
// the folder its pictures resolve in; the loading code sets the root. The items row is written
// even for an empty list.
const base::FieldTable<Registration>& JsonTable(const Registration*) {
  static const base::FieldTable<Registration> t("galleries.Registration", {
      Field("format", &Registration::Format).OmitEmpty(),
      Field("id", &Registration::ID),
      Field("version", &Registration::Version).OmitEmpty(),
      Field("name", &Registration::Name),
      Field("nameEn", &Registration::NameEn).OmitEmpty(),
      Field("description", &Registration::Description).OmitEmpty(),
      Field("icon", &Registration::Icon).OmitEmpty(),
      Field("author", &Registration::Author).OmitEmpty(),
      Field("source", &Registration::Source).OmitEmpty(),
      Field("promptRole", &Registration::PromptRole).OmitEmpty(),
      Field("supportsRefImage", &Registration::SupportsRefImage).OmitEmpty(),
      Field("localOnly", &Registration::LocalOnly).OmitEmpty(),
      Field("multiVariant", &Registration::MultiVariant).OmitEmpty(),
      Field("upstreamUrl", &Registration::UpstreamURL).OmitEmpty(),
      Field("mirror", &Registration::Mirror).OmitEmpty(),
      Field("imageBaseUrl", &Registration::ImageBaseURL).OmitEmpty(),
      Field("imageMirrors", &Registration::ImageMirrors).OmitEmpty(),
      Field("license", &Registration::License).OmitEmpty(),
      Field("items", &Registration::Items),
  });
  return t;
}

const base::FieldTable<Category>& JsonTable(const Category*) {
  static const base::FieldTable<Category> t("galleries.Category", {
      Field("id", &Category::ID),
      Field("name", &Category::Name),
      Field("nameEn", &Category::NameEn).OmitEmpty(),
      Field("count", &Category::Count),
  });
  return t;
}

// The flags supportsRefImage and builtin are written even when false, and count even when zero,
// while localOnly and multiVariant appear only when true.
const base::FieldTable<Meta>& JsonTable(const Meta*) {
  static const base::FieldTable<Meta> t("galleries.Meta", {
      Field("id", &Meta::ID),
      Field("version", &Meta::Version).OmitEmpty(),
      Field("name", &Meta::Name),
      Field("nameEn", &Meta::NameEn).OmitEmpty(),
      Field("description", &Meta::Description).OmitEmpty(),
      Field("icon", &Meta::Icon).OmitEmpty(),
      Field("author", &Meta::Author).OmitEmpty(),
      Field("source", &Meta::Source),
      Field("promptRole", &Meta::PromptRole).OmitEmpty(),
      Field("supportsRefImage", &Meta::SupportsRefImage),
      Field("builtin", &Meta::Builtin),
      Field("localOnly", &Meta::LocalOnly).OmitEmpty(),
      Field("multiVariant", &Meta::MultiVariant).OmitEmpty(),
      Field("upstreamUrl", &Meta::UpstreamURL).OmitEmpty(),
      Field("mirror", &Meta::Mirror).OmitEmpty(),
      Field("license", &Meta::License).OmitEmpty(),
      Field("count", &Meta::Count),
      Field("categories", &Meta::Categories).OmitEmpty(),
  });
  return t;
}

// Trimming and lower-casing come before the checks, so " Tamsel-Poses " passes as "tamsel-poses".
// The limit of 41 bytes is one leading letter or digit plus up to 40 more characters. "_x" fails
// on its first character, and a dot, slash or non-ASCII byte fails in the loop.
std::optional<std::string> NormalizeID(std::string_view raw) {
  std::string id = base::ToLower(base::TrimSpace(raw));
  if (id.empty() || id.size() > 41) return std::nullopt;
  auto lowerOrDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lowerOrDigit(id[0])) return std::nullopt;
  for (char c : id) {
    if (!lowerOrDigit(c) && c != '_' && c != '-') return std::nullopt;
  }
  return id;
}

// Item ids are only trimmed when a gallery is built, not held to the NormalizeID rule, so they
// need the escaping: a slash inside an id must not start a new path segment.
std::string ItemImageURL(std::string_view kind, std::string_view id) {
  return "/api/galleries/" + netutil::PathEscape(kind) + "/items/" + netutil::PathEscape(id) + "/image";
}

// With key "front" and thumb set the address ends in "?size=thumb&variant=front"; with neither it
// is the plain item address. The fixed order gives one view and size a single spelling.
std::string itemVariantImageURL(std::string_view kind, std::string_view id, std::string_view key, bool thumb) {
  std::string url = ItemImageURL(kind, id);
  std::string q;
  if (thumb) q = "size=thumb";
  if (!key.empty()) {
    if (!q.empty()) q += "&";
    q += "variant=" + netutil::QueryEscape(key);
  }
  return q.empty() ? url : url + "?" + q;
}

namespace {

// The loop variable is unsigned on purpose: where char is signed, bytes from 0x80 up would be
// negative and pass the test. An empty string counts as ASCII.
bool isASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

}  // namespace

// Positions go into the second list in rising order, and FindItemFold relies on that to stop
// early. With the ids "A" and "a" at 0 and 1, the table keeps position 0.
std::shared_ptr<const ItemIndex> BuildItemIndex(const std::vector<Item>& items) {
  auto idx = std::make_shared<ItemIndex>();
  idx->ascii.reserve(items.size());
  for (size_t i = 0; i < items.size(); i++) {
    if (isASCII(items[i].ID)) idx->ascii.emplace(base::AsciiLower(items[i].ID), i);  // the first one stays
    else idx->other.push_back(i);
  }
  return idx;
}

// Returns a pointer into items, valid only while that list lives, or null when no id matches. With
// or without the index the answer is the same: the match at the lowest position.
const Item* FindItemFold(const std::vector<Item>& items, const ItemIndex* index, std::string_view id) {
  // Some non-ASCII letters fold to ASCII ones (the Kelvin sign to "k"), so only an ASCII query can
  // use the ASCII table, and the non-ASCII ids are still compared one by one.
  if (!index || !isASCII(id)) {
    for (const auto& it : items) {
      if (base::EqualFold(it.ID, id)) return &it;
    }
    return nullptr;
  }
  // The list size stands for "no hit yet". If the table gives position 5 and the other ids sit at
  // 2 and 7, only 2 is compared: it wins when it folds to the same id, and 7 ends the loop because
  // it comes after the hit.
  size_t best = items.size();
  if (auto hit = index->ascii.find(base::AsciiLower(id)); hit != index->ascii.end()) best = hit->second;
  for (size_t i : index->other) {
    if (i >= best) break;
    if (base::EqualFold(items[i].ID, id)) {
      best = i;
      break;
    }
  }
  return best < items.size() ? &items[best] : nullptr;
}

}  // namespace velmora::galleries
