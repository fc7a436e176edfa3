// Addresses an outside fetch must never reach, shared by the tests of every route that fetches an
// address a user, page or market supplies. Names resolve through a stub and no proxy is used, so
// nothing leaves the machine: loopback spellings point at a "secret" fake on 127.0.0.1 (a fetch
// that got through would show in its log); private and metadata addresses are refused before any
// connection is tried. The page fake that stands for a public site listens on 127.0.0.2, the one
// address the test guard admits, so redirects from it to loopback are judged like any other.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "netutil/http.h"

namespace velmora::testing {

inline constexpr const char* kPublicFakeAddress = "127.0.0.2";

struct OutsideAttack {
  std::string what;  // for failure messages
  std::string url;
};

// Every loopback spelling, names that resolve to loopback or private addresses, *.localhost,
// the metadata address, 10/8, 192.168/16, 100.64/10, and redirects from the page fake (at
// pagePort, its redirects registered with OutsideRedirects) to loopback and metadata addresses.
// secretPort is the port of the fake that must never be asked.
std::vector<OutsideAttack> OutsideAttacks(int secretPort, int pagePort);
// {path, location} of the page fake's redirects that OutsideAttacks uses.
std::vector<std::pair<std::string, std::string>> OutsideRedirects(int secretPort);

// The production address rule with stub names and no proxy, admitting 127.0.0.2 (the page fake,
// "page.test") and nothing else of this machine. loop.test → 127.0.0.1, loop6.test → ::1,
// meta.test → 169.254.169.254, ten.test → 10.1.2.3, home.test → 192.168.1.1, cgnat.test →
// 100.100.1.1, mixed.test → a public and a private address; other names do not resolve.
netutil::GuardOptions AttackGuard();

}  // namespace velmora::testing
