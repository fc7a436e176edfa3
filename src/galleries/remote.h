// Remote picture addresses of a gallery: an address is tried as written, then under every mirror
// base of the gallery (its own mirror first, then "gitee", "github" and the rest by name), then
// under the other base of the pose-atlas pair.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::galleries {

// ref resolved against base (RFC 3986); an absolute http(s) ref, an empty base or one that does
// not parse gives the trimmed ref.
std::string resolveRemoteURL(std::string_view base, std::string_view ref);

// The candidate addresses of one remote picture address, without repeats.
std::vector<std::string> expandRemoteWithMirrors(std::string_view remote, std::string_view preferred,
                                                 const std::map<std::string, std::string>& table,
                                                 const std::map<std::string, std::string>& poseAtlas);

// The same path under the other pose-atlas base, when remote begins with one of them.
std::vector<std::string> mirrorFallbacks(std::string_view remote, const std::map<std::string, std::string>& poseAtlas);

}  // namespace velmora::galleries
