/*
 * Decides which proxy, if any, a request URL goes through. The Windows tests first feed the server
 * text and the override list straight to the parser and matcher, then go through SystemProxyFunc
 * with a reader put in by SetWindowsProxyReader. The environment tests clear that reader and set
 * the proxy variables instead. Reader and variables are process-wide state, so each test that
 * calls SystemProxyFunc sets both up before its first lookup.
 */
#include "netutil/proxy.h"

#include <gtest/gtest.h>

#include "support/tempdir.h"

namespace velmora::netutil {
namespace {

// Takes the parsed value without a check, so it is only for URLs that are known to parse.
URL U(const std::string& s) { return ParseURL(s).value(); }

// Folds "no proxy" into the text "direct", so that one string column in the table covers both
// outcomes.
std::string Proxy(const std::string& server, const std::string& override_list, const std::string& url) {
  auto p = parseWindowsProxy(server, override_list, U(url));
  return p ? p->String() : "direct";
}

// An http= entry also serves https requests, but https= does not serve http ones. The proxy's own
// scheme comes out as http even for https=sp:443. In the untidy row spaces are trimmed, the later
// http entry replaces a:1 with b:2, and the parts without a key or an "=" are skipped. Loopback
// targets go direct with no override list at all.
TEST(WindowsProxy, ServerTextForms) {
  struct Case {
    std::string server, override_list, url, want;
  } cases[] = {
      {"proxy.corp:8080", "", "http://example.com/", "http://proxy.corp:8080/"},
      {"proxy.corp:8080", "", "https://example.com/", "http://proxy.corp:8080/"},
      {"http=hp:3128", "", "https://example.com/", "http://hp:3128/"},
      {"http=hp:3128", "", "http://example.com/", "http://hp:3128/"},
      {"https=sp:443", "", "http://example.com/", "direct"},
      {"https=sp:443", "", "https://example.com/", "http://sp:443/"},
      {"socks=sk:1080", "", "https://example.com/", "socks5://sk:1080/"},
      {"socks5=sk5:1081", "", "http://example.com/", "socks5://sk5:1081/"},
      {" http = a:1 ; http = b:2 ; =c:3; junk ", "", "http://example.com/", "http://b:2/"},
      {"", "", "http://example.com/", "direct"},
      {"http=", "", "http://example.com/", "direct"},
      {"proxy:8080", "", "http://127.0.0.1/", "direct"},
      {"proxy:8080", "", "http://[::1]:90/", "direct"},
      {"proxy:8080", "", "http://app.localhost/", "direct"},
      {"proxy:8080", "*.corp.com", "http://a.b.corp.com/", "direct"},
      {"proxy:8080", "*.corp.com", "http://corp.com/", "http://proxy:8080/"},
      {"proxy:8080", ".corp.com", "http://corp.com/", "direct"},
      {"proxy:8080", ".corp.com", "http://x.corp.com/", "direct"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Proxy(c.server, c.override_list, c.url), c.want) << c.server << " | " << c.override_list << " | " << c.url;
  }
}

// "*.corp.com" style entries need a label in front, while short networks such as 10/8 apply only
// to numeric hosts. Ports and schemes in an entry are ignored, case does not count, and empty
// entries are skipped. Brackets work as a class only when the entry also holds "*" or "?", which
// is why "ex[a-c]mple.co?" matches exbmple.com and "ex[a-c]mple.com" does not.
TEST(WindowsProxy, OverrideEntries) {
  struct Case {
    std::string list, host;
    bool want;
  } cases[] = {
      {"<local>", "intranet", true},
      {"<local>", "intranet.corp", false},
      {"*", "anything.example", true},
      {"10/8", "10.1.2.3", true},
      {"10/8", "11.1.2.3", false},
      {"10/8", "10.example", false},  // a name is compared as text
      {"192.168/16", "192.168.9.9", true},
      {"10.0.0.0/8", "10.9.9.9", true},
      {"example.com:8080", "example.com", true},
      {"http://example.com", "example.com", true},
      {"EXAMPLE.com", "example.COM", true},
      {"ex?mple.com", "example.com", true},
      {"ex[a-c]mple.co?", "exbmple.com", true},
      {"ex[a-c]mple.co?", "exdmple.com", false},
      {"ex[a-c]mple.com", "exbmple.com", false},  // a class alone does not make a pattern
      {"*.example.com", "a.b.c.example.com", true},
      {" ; ;other.com; example.com", "example.com", true},
      {"example.com", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchProxyOverride(c.list, c.host), c.want) << c.list << " vs " << c.host;
  }
}

TEST(WindowsProxy, CachedReadingFollowsTheReader) {
  int reads = 0;
  // The lambda refers to the local counter, so it must be replaced before this test returns.
  SetWindowsProxyReader([&] {
    ++reads;
    return WindowsProxyReading{true, 1, "winproxy:8888", "<local>"};
  });
  // With a proxy variable set, the answer could come from the environment instead of the reader.
  testing::ScopedEnv a("HTTP_PROXY", std::nullopt), b("http_proxy", std::nullopt), c("HTTPS_PROXY", std::nullopt),
      d("https_proxy", std::nullopt), e("NO_PROXY", std::nullopt), f("no_proxy", std::nullopt);
  auto p = SystemProxyFunc(U("http://example.com/x"));
  // There are two layers to check: the outer result says whether the lookup worked, the inner
  // optional whether a proxy applies.
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->has_value());
  EXPECT_EQ((*p)->HostPort(), "winproxy:8888");
  EXPECT_FALSE(SystemProxyFunc(U("http://intranet/x"))->has_value());
  EXPECT_FALSE(SystemProxyFunc(U("http://127.0.0.1:5/x"))->has_value());
  EXPECT_EQ(reads, 1);  // reused within 5 seconds

  // Setting a reader has to drop the cached reading. Otherwise the earlier one, still within its 5
  // seconds, would send example.com to winproxy:8888. A 0 in the second field means direct, and so
  // does a reading whose first field is false.
  SetWindowsProxyReader([] { return WindowsProxyReading{true, 0, "winproxy:8888", ""}; });
  EXPECT_FALSE(SystemProxyFunc(U("http://example.com/x"))->has_value());
  SetWindowsProxyReader([] { return WindowsProxyReading{false, 1, "winproxy:8888", ""}; });
  EXPECT_FALSE(SystemProxyFunc(U("http://example.com/x"))->has_value());
  SetWindowsProxyReader(nullptr);
}

TEST(EnvProxy, VariablesAndNoProxy) {
  // A reader left in place by another test could otherwise answer for the variables.
  SetWindowsProxyReader(nullptr);
  testing::ScopedEnv a("HTTP_PROXY", "http://envproxy:3128"), b("HTTPS_PROXY", "secure:3129"),
      c("NO_PROXY", "skip.example, .corp.example,10/8"), d("no_proxy", std::nullopt), e("http_proxy", std::nullopt),
      f("https_proxy", std::nullopt);
  EXPECT_EQ(SystemProxyFunc(U("http://example.com/"))->value().HostPort(), "envproxy:3128");
  // A value without a scheme is taken as an http proxy, also for https requests.
  EXPECT_EQ(SystemProxyFunc(U("https://example.com/"))->value().String(), "http://secure:3129/");
  EXPECT_FALSE(SystemProxyFunc(U("http://skip.example/"))->has_value());
  EXPECT_FALSE(SystemProxyFunc(U("http://a.corp.example/"))->has_value());
  EXPECT_FALSE(SystemProxyFunc(U("http://10.2.3.4/"))->has_value());
  // Loopback goes direct although NO_PROXY does not list it.
  EXPECT_FALSE(SystemProxyFunc(U("http://localhost:1/"))->has_value());
  // The entry ".corp.example" covers the bare domain as well as the names below it.
  EXPECT_TRUE(envNoProxyMatches("corp.example"));
  EXPECT_FALSE(envNoProxyMatches("other.example"));
}

// The outer result itself must fail here. An empty optional would mean "direct", and the request
// would quietly bypass the proxy the user tried to set.
TEST(EnvProxy, MalformedVariableFailsTheRequest) {
  SetWindowsProxyReader(nullptr);
  testing::ScopedEnv a("HTTP_PROXY", "http://[bad"), b("NO_PROXY", std::nullopt), c("no_proxy", std::nullopt);
  EXPECT_FALSE(SystemProxyFunc(U("http://example.com/")));
}

// The endpoint is a lower-case host:port with the port filled in from the scheme (443, 1080, 80),
// and an IPv6 host keeps its brackets so that its colons stay apart from the port.
TEST(ProxyHelpers, EndpointAddrAndOrdering) {
  EXPECT_EQ(ProxyEndpointAddr(U("https://Proxy.Example")), "proxy.example:443");
  EXPECT_EQ(ProxyEndpointAddr(U("socks5h://s.example")), "s.example:1080");
  EXPECT_EQ(ProxyEndpointAddr(U("http://p.example")), "p.example:80");
  EXPECT_EQ(ProxyEndpointAddr(U("http://[2001:db8::1]:8080")), "[2001:db8::1]:8080");
  EXPECT_EQ(ProxyEndpointAddr(std::nullopt), "");

  // The ordering is stable: IPv4 moves to the front, mapped addresses count as IPv4, and each
  // group keeps its incoming order.
  EXPECT_EQ(OrderIPsPreferIPv4({"2001:db8::a", "192.0.2.2", "2001:db8::c", "::ffff:192.0.2.4"}),
            (std::vector<std::string>{"192.0.2.2", "::ffff:192.0.2.4", "2001:db8::a", "2001:db8::c"}));
  EXPECT_EQ(OrderIPsPreferIPv4({"::1"}), (std::vector<std::string>{"::1"}));

  // The whole 127 range counts, surrounding spaces and brackets are tolerated, and an empty host
  // is treated as loopback.
  for (const char* h : {"", "localhost", "LOCALHOST", "a.localhost", "127.0.0.1", "127.9.9.9", "[::1]", " ::1 "}) {
    EXPECT_TRUE(isLoopbackHost(h)) << h;
  }
  for (const char* h : {"localhost.example", "10.0.0.1", "::2", "example.com"}) EXPECT_FALSE(isLoopbackHost(h)) << h;
}

}  // namespace
}  // namespace velmora::netutil
