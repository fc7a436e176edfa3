// The seven built-in galleries made from the reference pack (styles, layouts, colours, tones and
// the three asset kinds), how a pack record's picture becomes a local file, and the category
// counts of any item list. Nothing here is cached: the galleries follow the pack passed in.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "galleries/records.h"
#include "resources/resources.h"

namespace velmora::galleries {

// The ids of the built-in galleries, in list order.
const std::vector<std::string>& BuiltinIDs();

// The seven built-in galleries of the pack; with only set, just the one with that id (none when
// it names no built-in gallery).
std::vector<GalleryEntry> builtinEntries(const resources::Pack& pack, std::string_view only = {});

// The local file of a pack record's picture: an absolute path that exists, or a pack-relative
// images/... path the pack holds; else empty.
std::string resolvePackImage(const resources::Pack* pack, std::string_view path);

// The categories of an item list in order of first appearance, keys compared exactly; items with a
// blank category count in none.
std::vector<Category> ComputeCategories(const std::vector<Item>& items);

}  // namespace velmora::galleries
