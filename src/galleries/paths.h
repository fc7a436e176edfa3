// Path guards of gallery pictures: a picture path of a gallery never leaves its image root.
#pragma once

#include <string>
#include <string_view>

namespace velmora::galleries {

// Lexical containment of the cleaned, absolute paths; the root itself counts as within.
bool isWithin(const std::string& root, const std::string& target);
// A picture path as an existing file (not a folder) inside root, else empty. An absolute path must
// lie within root; a relative one may not contain ".." anywhere.
std::string resolveSafeImage(const std::string& root, std::string_view rel);
// Where a relative picture path lives inside root (the file need not exist); empty for absolute
// paths, paths with "..", an empty root, or a path that a symbolic link on its way (a dangling
// one included) takes out of root.
std::string resolveSafeTarget(const std::string& root, std::string_view rel);

}  // namespace velmora::galleries
