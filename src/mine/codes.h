// The pieces of own resources that need no store: kind names, code series, image lists.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"

namespace velmora::mine {

// "Styles " / "STYLE" -> "style" (likewise layout, recipe, asset and their plurals); any other
// text comes back exactly as given.
std::string NormMineKind(std::string_view kind);

// The code prefix of an asset of one category: MY-CH-, MY-PR-, MY-SCN-, else MY-AS-.
std::string AssetCodePrefix(std::string_view category);

// The next free code of one series over the documents of its kind (tombstones included, so a
// code once synchronised is never handed out again): the highest number after prefix plus one,
// at least three digits. A document's code is its data's "number", else its "id".
std::string NextCode(const std::vector<store::Doc>& docs, std::string_view prefix);

// Up to 5 trimmed, distinct, non-empty paths, primary first; image is the first of them.
struct ImageList {
  std::string image;
  std::vector<std::string> images;
};
ImageList CleanLocalImageList(std::string_view primary, const std::vector<std::string>& list);

}  // namespace velmora::mine
