// The URL and address checks in front of every outside fetch. The input is a host spelling (and,
// after a NUL, a URL). The verdict on a spelling equals the verdict on the address the spelling
// stands for: for a numeric host, the address the C resolver reads from it (getaddrinfo with
// numeric hosts only, so no name is ever looked up) and the one ParseHostIP reads agree, and the
// guard refuses the spelling exactly when it refuses that address.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "base/strings.h"
#include "fuzz/fuzz_targets.h"
#include "fuzz/support.h"
#include "inspirations/fetch_guard.h"
#include "netutil/ipaddr.h"
#include "netutil/url.h"

namespace velmora::fuzz {

namespace {

// What getaddrinfo makes of a numeric host, without a lookup.
std::optional<netutil::IP> resolverReading(const std::string& host) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
  netutil::IP ip;
  if (res->ai_family == AF_INET) {
    ip.v4 = true;
    std::memcpy(ip.b.data(), &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, 4);
  } else {
    std::memcpy(ip.b.data(), &reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr, 16);
  }
  ::freeaddrinfo(res);
  return ip;
}

bool blocked(const netutil::IP& ip) { return netutil::IsBlockedAddress(ip); }

// The guard refuses a blocked address in every spelling; it may refuse more only for the local
// names it refuses by their suffix (".local" also ends a zoned IPv6 spelling).
bool verdictMatches(const std::string& host, bool addressBlocked) {
  bool refused = inspirations::isPrivateOrLocalHost(host);
  if (addressBlocked) return refused;
  std::string h = base::AsciiLower(base::TrimSpace(host));
  for (std::string_view suf : {".localhost", ".local", ".internal"}) {
    if (h.size() > suf.size() && h.compare(h.size() - suf.size(), suf.size(), suf) == 0) return true;
  }
  return !refused;
}

void checkHost(const std::string& host) {
  if (host.empty() || host.find('\0') != std::string::npos) return;
  auto mine = netutil::ParseHostIP(host);
  // The scope of "fe80::1%eth0" is not part of the address.
  std::string bare = host.front() == '[' && host.back() == ']' ? host.substr(1, host.size() - 2) : host;
  auto theirs = resolverReading(bare);
  if (theirs) {
    FUZZ_CHECK(mine.has_value(), "the resolver reads an address the guard takes for a name: " + host);
    FUZZ_CHECK(blocked(*mine) == blocked(*theirs), host + " read as " + mine->String() + ", resolves to " + theirs->String());
    FUZZ_CHECK(verdictMatches(host, blocked(*theirs)), "verdict differs for " + host);
  }
  if (mine) FUZZ_CHECK(verdictMatches(host, blocked(*mine)), "verdict differs for " + host);

  // The same host inside a URL: what the URL parser hands on gets the same verdict.
  std::string inUrl = host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host;
  auto u = netutil::ParseURL("http://" + inUrl + "/x");
  if (u && !u->host.empty()) {
    auto hostIP = netutil::ParseHostIP(u->host);
    auto hostResolved = resolverReading(u->host);
    bool refused = !inspirations::validatePublicHTTPURL(&*u).has_value();
    if ((hostIP && blocked(*hostIP)) || (hostResolved && blocked(*hostResolved)))
      FUZZ_CHECK(refused, "URL of a blocked address allowed: " + host + " (host " + u->host + ")");
  }
}

}  // namespace

int FuzzFetchGuard(const uint8_t* data, size_t size) {
  Input in(data, size);
  std::string host(in.Text(128));
  std::string url(in.Text(1024));
  checkHost(host);
  if (!url.empty()) {
    if (auto u = netutil::ParseURL(url)) {
      (void)u->String();
      (void)u->HostPort();
      (void)u->EffectivePort();
      checkHost(u->host);
      (void)inspirations::validatePublicHTTPURL(&*u);
      if (auto r = netutil::ResolveReference(*u, host)) (void)r->String();
    }
    (void)netutil::ParseOrigin(url);
    (void)inspirations::isBareURL(url);
    std::string out;
    (void)netutil::PathUnescape(url, &out);
    (void)netutil::QueryUnescape(url);
    (void)netutil::QueryValue(url, "a");
  }
  (void)netutil::ParseCIDR(host);
  (void)netutil::ParseIP(host);
  return 0;
}

}  // namespace velmora::fuzz
