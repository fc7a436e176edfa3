// The window shell serves its own pages under this scheme and host name; the request guard
// accepts exactly these for the desktop pages (besides the loopback names).
#pragma once

namespace velmora::server {

inline constexpr char kShellScheme[] = "velmora-app";
inline constexpr char kShellHost[] = "velmora.localhost";

}  // namespace velmora::server
