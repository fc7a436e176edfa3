// JSON text rewritten the way the writer (base/json.h) writes it, without building the value: for
// bodies too large to be worth a tree.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora::base {

// Where one member of the outermost object lies in the rewritten text: its key (decoded) and its
// value as text[begin, end).
struct JSONMember {
  std::string key;
  size_t begin = 0, end = 0;
};

// Rewrites text into what Marshal(*ParseFirstJSON(text)) writes, in one pass and without building
// the value (a large document costs its text, not a tree). Text already written that way up to
// the end of its first value (compact JSON from most writers) is only cut after that value; other
// text is written anew once. False, with text unchanged, wherever the two could differ or the
// parse fails: invalid UTF-8, invalid JSON, nesting past kMaxJSONDepth (base/json.h), an object
// naming a key twice, a number the writer would not give back. Callers then take the tree's way,
// which also words the error. When the value is an object, members (if given) lists its members
// in order.
bool RewriteFirstJSON(std::string& text, std::vector<JSONMember>* members = nullptr);

}  // namespace velmora::base
