/*
 * Turns text into IP values, tests them against prefixes and sorts them into address classes.
 * ParseIP takes the strict forms; ParseHostIP tries it first for IPv4 and then falls back to the
 * looser inet_aton reading. The class checks reduce an address through As4 before anything else,
 * so an IPv4-mapped IPv6 address meets the same IPv4 rules as the plain one. Parse failures come
 * back as nullopt, and no call leaves state for the next.
 */
#include "netutil/ipaddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

namespace velmora::netutil {

std::optional<std::array<uint8_t, 4>> IP::As4() const {
  if (v4) return std::array<uint8_t, 4>{b[0], b[1], b[2], b[3]};
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b.data(), mapped, 12) == 0) return std::array<uint8_t, 4>{b[12], b[13], b[14], b[15]};
  return std::nullopt;
}

std::string IP::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (v4) {
    inet_ntop(AF_INET, b.data(), buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, b.data(), buf, sizeof buf);
  }
  return buf;
}

std::optional<IP> ParseIP(std::string_view s) {
  // inet_pton needs a terminating NUL, which a string_view does not promise, hence the copy.
  std::string t(s);
  IP ip;
  if (t.find(':') == std::string::npos) {
    // inet_pton for AF_INET accepts only the dotted-quad decimal form, as Go does.
    if (inet_pton(AF_INET, t.c_str(), ip.b.data()) == 1) {
      ip.v4 = true;
      return ip;
    }
    return std::nullopt;
  }
  if (inet_pton(AF_INET6, t.c_str(), ip.b.data()) == 1) return ip;
  return std::nullopt;
}

namespace {

// One part of an inet_aton address: decimal, octal (leading 0) or hexadecimal (0x).
std::optional<uint64_t> ParseAtonPart(std::string_view p) {
  if (p.empty()) return std::nullopt;
  int base = 10;
  if (p.size() > 1 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p.remove_prefix(2);
    if (p.empty()) return uint64_t{0};  // "0x" alone reads as 0, as inet_aton does
  } else if (p.size() > 1 && p[0] == '0') {
    // The zero only selects the base: 0177 becomes 127 and 08 fails the digit test below. A lone
    // "0" has size 1 and stays decimal.
    base = 8;
    p.remove_prefix(1);
  }
  uint64_t v = 0;
  for (char c : p) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    if (d >= base) return std::nullopt;
    v = v * base + d;
    // Checked after each digit, so v is below 2^32 before the next multiplication and cannot
    // overflow 64 bits, however long the text.
    if (v > 0xffffffffULL) return std::nullopt;
  }
  return v;
}

std::optional<IP> ParseAton(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // Only one dot goes; "1.2.3.4.." still ends in an empty part and is refused.
  if (s.back() == '.') s.remove_suffix(1);  // a trailing dot is accepted by resolvers
  std::array<uint64_t, 4> parts{};
  int n = 0;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // A fifth part is refused before it is stored, which keeps the write to parts within its four
    // slots.
    if (n == 4) return std::nullopt;
    auto v = ParseAtonPart(part);
    if (!v) return std::nullopt;
    parts[n++] = *v;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  uint32_t addr = 0;
  switch (n) {
    case 1: addr = uint32_t(parts[0]); break;
    case 2:
      if (parts[0] > 0xff || parts[1] > 0xffffff) return std::nullopt;
      addr = uint32_t(parts[0] << 24 | parts[1]);
      break;
    case 3:
      if (parts[0] > 0xff || parts[1] > 0xff || parts[2] > 0xffff) return std::nullopt;
      addr = uint32_t(parts[0] << 24 | parts[1] << 16 | parts[2]);
      break;
    case 4:
      for (int i = 0; i < 4; ++i) if (parts[i] > 0xff) return std::nullopt;
      addr = uint32_t(parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3]);
      break;
    default: return std::nullopt;
  }
  IP ip;
  ip.v4 = true;
  ip.b[0] = uint8_t(addr >> 24);
  ip.b[1] = uint8_t(addr >> 16);
  ip.b[2] = uint8_t(addr >> 8);
  ip.b[3] = uint8_t(addr);
  return ip;
}

}  // namespace

std::optional<IP> ParseHostIP(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // A zone ("fe80::1%eth0") does not change the address class.
  if (host.find(':') != std::string_view::npos) {
    // ParseIP refuses a zone, so it has to be cut off first.
    size_t pct = host.find('%');
    if (pct != std::string_view::npos) host = host.substr(0, pct);
    return ParseIP(host);
  }
  if (auto ip = ParseIP(host)) return ip;
  return ParseAton(host);
}

// The family of the net decides: an IPv4 net also takes mapped addresses, an IPv6 net refuses
// plain IPv4. bits must lie within 0..32 or 0..128, as ParseCIDR ensures, because it sets how many
// bytes are read.
bool IPNet::Contains(const IP& x) const {
  const uint8_t* a;
  const uint8_t* c;
  std::array<uint8_t, 4> x4{}, n4{};
  if (ip.v4) {
    auto v = x.As4();
    if (!v) return false;
    x4 = *v;
    n4 = {ip.b[0], ip.b[1], ip.b[2], ip.b[3]};
    a = n4.data();
    c = x4.data();
  } else {
    if (x.v4) return false;
    a = ip.b.data();
    c = x.b.data();
  }
  int full = bits / 8, rest = bits % 8;
  if (std::memcmp(a, c, full) != 0) return false;
  // Needed before a[full] is read: with /32 or /128 that index is one past the last byte.
  if (rest == 0) return true;
  uint8_t mask = uint8_t(0xff << (8 - rest));
  return (a[full] & mask) == (c[full] & mask);
}

std::optional<IPNet> ParseCIDR(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = ParseIP(s.substr(0, slash));
  if (!ip) return std::nullopt;
  std::string_view bits = s.substr(slash + 1);
  // At most three digits keeps n at 999 or less, so the sum below cannot overflow.
  if (bits.empty() || bits.size() > 3) return std::nullopt;
  int n = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (bits.size() > 1 && bits[0] == '0') return std::nullopt;
  if (n > (ip->v4 ? 32 : 128)) return std::nullopt;
  return IPNet{*ip, n};
}

bool IsLoopbackIP(const IP& ip) {
  if (auto v4 = ip.As4()) return (*v4)[0] == 127;
  static const std::array<uint8_t, 16> one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.b == one;
}

namespace {

bool Blocked4(const std::array<uint8_t, 4>& a) {
  if (a[0] == 0) return true;                                 // 0.0.0.0/8 "this network"
  if (a[0] == 127) return true;                               // loopback
  if (a[0] == 10) return true;                                // private
  // The mask keeps the top four bits, so second bytes 16 to 31 match.
  if (a[0] == 172 && (a[1] & 0xf0) == 16) return true;        // private 172.16/12
  if (a[0] == 192 && a[1] == 168) return true;                // private
  if (a[0] == 169 && a[1] == 254) return true;                // link-local
  // The top two bits must be 01, which gives second bytes 64 to 127.
  if (a[0] == 100 && (a[1] & 0xc0) == 64) return true;        // carrier-grade NAT
  if (a[0] == 192 && a[1] == 0 && a[2] == 0) return true;     // IETF protocol assignments
  if ((a[0] & 0xf0) == 224) return true;                      // multicast
  if (a[0] >= 240) return true;                               // reserved and broadcast
  return false;
}

}  // namespace

bool IsBlockedAddress(const IP& ip) {
  if (auto v4 = ip.As4()) return Blocked4(*v4);
  const auto& b = ip.b;
  // :: and ::1, and the deprecated IPv4-compatible ::a.b.c.d form.
  bool first12zero = true;
  for (int i = 0; i < 12; ++i) if (b[i] != 0) first12zero = false;
  if (first12zero) {
    if (b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] <= 1) return true;
    return Blocked4({b[12], b[13], b[14], b[15]});
  }
  if ((b[0] & 0xfe) == 0xfc) return true;                 // unique local fc00::/7
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true; // link-local fe80::/10
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return true; // site-local fec0::/10 (deprecated)
  if (b[0] == 0xff) return true;                          // multicast
  // NAT64 (64:ff9b::/96) and 6to4 (2002::/16) carry an IPv4 address that decides.
  static const uint8_t nat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(b.data(), nat64, 12) == 0) return Blocked4({b[12], b[13], b[14], b[15]});
  if (b[0] == 0x20 && b[1] == 0x02) return Blocked4({b[2], b[3], b[4], b[5]});
  return false;
}

}  // namespace velmora::netutil
