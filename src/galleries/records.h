// The records every gallery piece shares: a gallery as a file or a plugin holds it
// (Registration), its items and their views, the header shown in the gallery list (Meta), the
// category counts, the item filter and where one picture is (ImageTarget). Also the gallery id
// rule and the local addresses under which item pictures are served.
//
// A gallery file is a JSON object with the keys of Registration; keys match without regard to
// case, unknown keys are ignored and a value of the wrong type makes the file unreadable.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_codec.h"

namespace velmora::galleries {

using base::Json;

// One view of a multi-view item (front, side, ...).
struct Variant {
  std::string Key, Label, LabelEn;
  std::string Image, Thumb, RemoteImage, RemoteThumb, ImageURL, ThumbURL;
  std::string ImagePath, ThumbPath;  // existing local files; not in JSON
};
const base::FieldTable<Variant>& JsonTable(const Variant*);

// One gallery entry: a picture with its prompt texts.
struct Item {
  std::string ID;
  std::string Kind;  // the id of the gallery that holds it
  std::string Name, NameEn, Category, CategoryName;
  std::vector<std::string> Tags;
  std::string Traits, PromptZh, PromptEn;
  std::string Image, Thumb;              // relative to the image root (or absolute inside it)
  std::string RemoteImage, RemoteThumb;  // absolute, or relative to a mirror base
  std::string ImageURL, ThumbURL;        // local API addresses
  std::vector<Variant> Variants;
  std::string Source, Author;
  std::map<std::string, Json> Meta;  // free data; "series" filters
  // Not in JSON.
  std::string ImagePath, ThumbPath, ImageRoot;
  // Lower-cased searchable fields joined by NUL, filled once for galleries that are kept (files,
  // registrations); empty means "compute when asked".
  std::string SearchKey;
};
const base::FieldTable<Item>& JsonTable(const Item*);

// A gallery as a file or a registration holds it.
struct Registration {
  int64_t Format = 0;
  std::string ID, Version, Name, NameEn, Description, Icon, Author, Source;
  std::string Owner;  // the registering plugin; not in JSON
  std::string PromptRole;
  std::optional<bool> SupportsRefImage;  // absent means true
  bool LocalOnly = false, MultiVariant = false;
  std::string UpstreamURL, Mirror, ImageBaseURL;
  std::map<std::string, std::string> ImageMirrors;
  std::string License;
  std::string ImageRoot;  // where relative picture paths resolve; not in JSON
  std::vector<Item> Items;
};
const base::FieldTable<Registration>& JsonTable(const Registration*);

struct Category {
  std::string ID, Name, NameEn;
  int64_t Count = 0;
};
const base::FieldTable<Category>& JsonTable(const Category*);

// The header of a gallery in the gallery list.
struct Meta {
  std::string ID, Version, Name, NameEn, Description, Icon, Author, Source, PromptRole;
  bool SupportsRefImage = true, Builtin = false, LocalOnly = false, MultiVariant = false;
  std::string UpstreamURL, Mirror, License;
  int64_t Count = 0;
  std::vector<Category> Categories;
};
const base::FieldTable<Meta>& JsonTable(const Meta*);

// A filter over one gallery's items: Q free text; Category, Source, Series exact without case;
// Limit below 1 means no limit; Offset below 0 counts as 0.
struct Query {
  std::string Q, Category, Source, Series;
  int64_t Limit = 0, Offset = 0;
};

// Where one item picture is or will be.
struct ImageTarget {
  std::string LocalPath;  // an existing local file, used as it is
  std::string CachePath;  // where a downloaded copy is kept
  std::vector<std::string> RemoteURLs;  // tried in order
};

// Where items are by id, for lookups without regard to case: all-ASCII ids by their lower-cased
// form (the first item of each), the positions of the other ids in order.
struct ItemIndex {
  std::unordered_map<std::string, size_t> ascii;
  std::vector<size_t> other;
};

// The registry's own record of one gallery. Item lists are shared by every snapshot and never
// changed once built.
struct GalleryEntry {
  Meta meta;
  std::string owner;  // the registering plugin, or empty
  std::map<std::string, std::string> imageMirrors;  // normalised mirror name -> base address
  std::shared_ptr<const std::vector<Item>> items;
  std::shared_ptr<const ItemIndex> index;  // over items, when built (kept galleries); may be null
};

// The index of a list of items.
std::shared_ptr<const ItemIndex> BuildItemIndex(const std::vector<Item>& items);
// The first item whose id equals id without regard to case (Unicode simple folding), through the
// index when there is one.
const Item* FindItemFold(const std::vector<Item>& items, const ItemIndex* index, std::string_view id);

// The trimmed, lower-cased id when it matches ^[a-z0-9][a-z0-9_-]{0,40}$, else nullopt.
std::optional<std::string> NormalizeID(std::string_view id);

// "/api/galleries/{kind}/items/{id}/image" with kind and id escaped as path segments.
std::string ItemImageURL(std::string_view kind, std::string_view id);
// ItemImageURL followed by "?size=thumb" and/or "variant=key" (name order), when any.
std::string itemVariantImageURL(std::string_view kind, std::string_view id, std::string_view key, bool thumb);

// JSON forms (the registry's answers, API records).
inline Json ToJson(const Item& it) { return base::EncodeJSON(it); }
inline Json ToJson(const Meta& m) { return base::EncodeJSON(m); }

}  // namespace velmora::galleries
