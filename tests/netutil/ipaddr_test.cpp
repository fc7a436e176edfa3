/*
 * Turns host text into an address and checks whether that address belongs to a blocked class.
 * ParseHostIP reads the loose forms a host may take, ParseIP reads a strict form, and
 * IsBlockedAddress and ParseCIDR work on the parsed result. The tests share no state, so they can
 * run in any order.
 */
#include "netutil/ipaddr.h"

#include <gtest/gtest.h>

namespace velmora::netutil {
namespace {

// Each spelling is one 32-bit value: 127 * 2^24 + 1 = 2130706433 = 0x7f000001. 0177 is octal for
// 127, and in "127.1" the last part fills the three remaining bytes.
TEST(HostIP, NumericFormsAllReachTheSameAddress) {
  for (const char* h : {"127.0.0.1", "2130706433", "0x7f.1", "0x7f000001", "0177.0.0.1", "127.1", "127.0.1",
                        "017700000001", "127.0.0.1."}) {
    auto ip = ParseHostIP(h);
    ASSERT_TRUE(ip) << h;
    EXPECT_EQ(ip->String(), "127.0.0.1") << h;
    EXPECT_TRUE(IsBlockedAddress(*ip)) << h;
  }
  // These may be refused or parse to some other address; the loop only rules out 127.0.0.1.
  for (const char* h : {"example.com", "127.0.0.1.example", "0x", "256.1.1.1.1", "1.2.3.4.5", "::zz"}) {
    auto ip = ParseHostIP(h);
    if (ip) {
      EXPECT_NE(ip->String(), "127.0.0.1") << h;
    }
  }
  EXPECT_FALSE(ParseHostIP("example.com"));
  EXPECT_FALSE(ParseIP("2130706433"));  // the strict form is dotted only
}

TEST(HostIP, BlockedClasses) {
  struct Case {
    const char* host;
    bool blocked;
  } cases[] = {
      {"127.0.0.1", true},       {"10.1.2.3", true},         {"172.16.0.1", true},      {"172.31.255.255", true},
      {"172.32.0.1", false},     {"192.168.1.1", true},      {"169.254.169.254", true}, {"0.0.0.0", true},
      {"224.0.0.1", true},       {"255.255.255.255", true},  {"100.64.0.1", true},      {"8.8.8.8", false},
      {"93.184.216.34", false},  {"[::1]", true},            {"::", true},              {"[::ffff:127.0.0.1]", true},
      {"::ffff:7f00:1", true},   {"::ffff:8.8.8.8", false},  {"fe80::1", true},         {"fe80::1%eth0", true},
      {"fc00::1", true},         {"fd12:3456::1", true},     {"ff02::1", true},         {"2001:4860::8888", false},
      {"64:ff9b::7f00:1", true}, {"2002:7f00:1::", true},    {"::127.0.0.1", true},
  };
  for (const auto& c : cases) {
    auto ip = ParseHostIP(c.host);
    ASSERT_TRUE(ip) << c.host;
    EXPECT_EQ(IsBlockedAddress(*ip), c.blocked) << c.host;
  }
}

TEST(HostIP, CIDR) {
  auto n = ParseCIDR("10.0.0.0/8");
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->Contains(*ParseIP("10.200.1.1")));
  // An IPv4-mapped IPv6 address matches an IPv4 network through the address it carries.
  EXPECT_TRUE(n->Contains(*ParseIP("::ffff:10.0.0.1")));
  EXPECT_FALSE(n->Contains(*ParseIP("11.0.0.1")));
  auto v6 = ParseCIDR("fe80::/10");
  ASSERT_TRUE(v6);
  // A /10 fixes ten bits, so fe80 through febf are inside, while fec0 differs in the tenth bit.
  EXPECT_TRUE(v6->Contains(*ParseIP("febf::1")));
  EXPECT_FALSE(v6->Contains(*ParseIP("fec0::1")));
  EXPECT_FALSE(ParseCIDR("10.0.0.0/33"));
  EXPECT_FALSE(ParseCIDR("10/8"));
}

}  // namespace
}  // namespace velmora::netutil
