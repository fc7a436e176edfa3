// The item filter of one gallery: free text over the searchable fields and tags, exact category,
// source and series (without case), and one page of the matches.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "galleries/records.h"

namespace velmora::galleries {

// One page of the matching items (an empty page, never absent, when offset is past the end) and
// the number of all matches. q is trimmed and lower-cased; limit below 1 means to the end.
std::pair<std::vector<Item>, int64_t> FilterItems(const std::vector<Item>& items, std::string_view q,
                                                  std::string_view category, std::string_view source,
                                                  std::string_view series, int64_t limit, int64_t offset);

// The lower-cased id, names, category, category name, traits, prompts, author and tags of an
// item, joined by NUL (so that a query never matches across two fields).
std::string searchKeyOf(const Item& it);

}  // namespace velmora::galleries
