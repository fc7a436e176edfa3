// IP addresses: strict and lenient parsing and the address classes the guarded client refuses.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::netutil {

// An IPv4 or IPv6 address. IPv4 is kept in its 4-byte form; IPv4-mapped IPv6 (::ffff:a.b.c.d)
// stays IPv6 but reports its 4-byte form through As4().
struct IP {
  bool v4 = false;
  std::array<uint8_t, 16> b{};  // v4: first 4 bytes used

  // The 4-byte form of an IPv4 or IPv4-mapped address.
  std::optional<std::array<uint8_t, 4>> As4() const;
  std::string String() const;
  bool operator==(const IP& o) const = default;
};

// Strict textual form as Go's net.ParseIP reads it: dotted quad or IPv6 (brackets and an IPv6
// zone are not accepted here).
std::optional<IP> ParseIP(std::string_view s);

// Every numeric host form a URL parser or the C resolver may turn into an address: the strict
// forms, "[v6]" in brackets, and the classic inet_aton forms (2130706433, 0x7f.1, 0177.0.0.1,
// 127.1). Returns nullopt for names.
std::optional<IP> ParseHostIP(std::string_view host);

// Addresses an outside URL must never reach: loopback, private (RFC 1918, fc00::/7),
// link-local, unspecified (0.0.0.0/8, ::), multicast, broadcast, carrier-grade NAT
// (100.64.0.0/10) and the IPv6 forms that embed such an IPv4 address (mapped, compatible).
bool IsBlockedAddress(const IP& ip);
bool IsLoopbackIP(const IP& ip);

// Prefix containment: "10.0.0.0/8", "fe80::/10".
struct IPNet {
  IP ip;
  int bits = 0;
  bool Contains(const IP& x) const;
};
std::optional<IPNet> ParseCIDR(std::string_view s);

}  // namespace velmora::netutil
