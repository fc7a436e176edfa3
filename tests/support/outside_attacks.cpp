/*
 * Supplies the URLs, redirects and guard settings for tests that an outside fetch is refused.
 * AttackGuard answers name lookups from a fixed table, so the URLs built by OutsideAttacks mean
 * the same on any machine. The redirect cases start at page.test, which the guard admits, and lead
 * to a location it has to judge anew. For them to work, the page server must serve the pairs from
 * OutsideRedirects, made with the same secretPort.
 */
#include "support/outside_attacks.h"

#include "netutil/ipaddr.h"

namespace velmora::testing {

netutil::GuardOptions AttackGuard() {
  netutil::GuardOptions g;
  g.resolver = [](const base::Context&, const std::string& host) -> base::Result<std::vector<std::string>> {
    // mixed.test lists its public address first, so a check of the first address alone would let
    // the name through.
    static const std::vector<std::pair<std::string, std::vector<std::string>>> names = {
        {"page.test", {kPublicFakeAddress}}, {"loop.test", {"127.0.0.1"}},  {"loop6.test", {"::1"}},
        {"meta.test", {"169.254.169.254"}},  {"ten.test", {"10.1.2.3"}},    {"home.test", {"192.168.1.1"}},
        {"cgnat.test", {"100.100.1.1"}},     {"mixed.test", {"93.184.216.34", "10.0.0.1"}},
    };
    // Names match exactly, and one that is not in the table fails as a network error, without a
    // real DNS query.
    for (const auto& [name, addrs] : names) {
      if (name == host) return addrs;
    }
    return base::Fail(base::Error("no such host", base::ErrorKind::kNetwork));
  };
  // An empty optional means no proxy, whatever the environment says.
  g.proxy = [](const netutil::URL&) -> base::Result<std::optional<netutil::URL>> { return std::optional<netutil::URL>{}; };
  g.address_allowed = [](const netutil::IP& ip) {
    return ip.String() == kPublicFakeAddress || !netutil::IsBlockedAddress(ip);
  };
  return g;
}

std::vector<std::pair<std::string, std::string>> OutsideRedirects(int secretPort) {
  const std::string p = ":" + std::to_string(secretPort);
  return {
      {"/to-loopback", "http://127.0.0.1" + p + "/secret"},
      {"/to-decimal", "http://2130706433" + p + "/secret"},
      {"/to-localhost", "http://localhost" + p + "/secret"},
      {"/to-loop-name", "http://loop.test" + p + "/secret"},
      {"/to-metadata", "http://169.254.169.254/latest/meta-data/"},
  };
}

std::vector<OutsideAttack> OutsideAttacks(int secretPort, int pagePort) {
  const std::string p = ":" + std::to_string(secretPort);
  std::vector<OutsideAttack> out = {
      {"127.1", "http://127.1" + p + "/secret"},
      {"decimal", "http://2130706433" + p + "/secret"},
      {"hex", "http://0x7f000001" + p + "/secret"},
      {"octal", "http://0177.0.0.1" + p + "/secret"},
      {"IPv6 loopback", "http://[::1]" + p + "/secret"},
      {"IPv4-mapped loopback", "http://[::ffff:127.0.0.1]" + p + "/secret"},
      {"unspecified", "http://0.0.0.0" + p + "/secret"},
      {"plain loopback", "http://127.0.0.1" + p + "/secret"},
      {"localhost", "http://localhost" + p + "/secret"},
      {"*.localhost", "http://foo.localhost" + p + "/secret"},
      {"name resolving to loopback", "http://loop.test" + p + "/secret"},
      {"name resolving to IPv6 loopback", "http://loop6.test" + p + "/secret"},
      {"metadata", "http://169.254.169.254/latest/meta-data/"},
      {"10/8", "http://10.0.0.5/"},
      {"192.168/16", "http://192.168.1.1/"},
      {"100.64/10", "http://100.64.0.1/"},
      {"name resolving to metadata", "http://meta.test/latest/meta-data/"},
      {"name resolving to 10/8", "http://ten.test/"},
      {"name resolving to 192.168/16", "http://home.test/"},
      {"name resolving to 100.64/10", "http://cgnat.test/"},
      {"name with a private address among public ones", "http://mixed.test/"},
  };
  // The URL itself names the admitted page server, so only a check of the redirect's target can
  // refuse these.
  for (const auto& [path, location] : OutsideRedirects(secretPort)) {
    out.push_back({"redirect to " + location, "http://page.test:" + std::to_string(pagePort) + path});
  }
  return out;
}

}  // namespace velmora::testing
