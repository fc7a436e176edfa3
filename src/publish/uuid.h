// Name-based (version 5, SHA-1) UUIDs, and the work key of a run: the one identity every
// submission of the same run carries, so that the service can tell a repeat from a new work.
#pragma once

#include <string>
#include <string_view>

namespace velmora::publish {

// The URL namespace of RFC 4122.
inline constexpr std::string_view kURLNamespace = "6ba7b811-9dad-11d1-80b4-00c04fd430c8";

// The version-5 UUID of name in the namespace ns (canonical form), lower-case with dashes;
// empty when ns is not a UUID.
std::string UUIDv5(std::string_view ns, std::string_view name);
// UUIDv5 of "velmora-run:" + runID in the URL namespace.
std::string WorkKey(std::string_view runID);

}  // namespace velmora::publish
