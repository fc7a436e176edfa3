// The URL helpers: escaping round trips and the origin parser that the request guard trusts.
#include "netutil/url.h"

#include <gtest/gtest.h>

namespace velmora::netutil {
namespace {

// The two tables differ only for some characters: a space is "+" in a query but "%20" in a path,
// and "+$&:=@" stay as they are in a path. Input is a std::string because the row with a zero byte
// needs its explicit length of 3; a plain C string would end after "a".
TEST(URLEscape, QueryAndPathTables) {
  struct Case {
    std::string in;
    const char* query;
    const char* path;
  } cases[] = {
      {"abc-_.~XYZ09", "abc-_.~XYZ09", "abc-_.~XYZ09"},
      {"a b", "a+b", "a%20b"},
      {"a+b", "a%2Bb", "a+b"},
      {"a/b?c#d", "a%2Fb%3Fc%23d", "a%2Fb%3Fc%23d"},
      {"$&:=@", "%24%26%3A%3D%40", "$&:=@"},
      {";,%", "%3B%2C%25", "%3B%2C%25"},
      {"作品", "%E4%BD%9C%E5%93%81", "%E4%BD%9C%E5%93%81"},
      {std::string("a\0b", 3), "a%00b", "a%00b"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    // Query decoding returns its text directly, while path decoding reports success and writes
    // through the pointer, so the two round trips are checked differently.
    EXPECT_EQ(QueryUnescape(QueryEscape(c.in)), c.in) << c.in;
    std::string back;
    ASSERT_TRUE(PathUnescape(PathEscape(c.in), &back)) << c.in;
    EXPECT_EQ(back, c.in);
  }
}

TEST(URLEscape, UnescapeBadAndPlus) {
  // Query text: "+" is a space and a bad escape stays as written.
  EXPECT_EQ(QueryUnescape("a+b%20c"), "a b c");
  EXPECT_EQ(QueryUnescape("100%"), "100%");
  // Neither escape is complete: "zz" is not hex and "%4" lacks its second digit.
  EXPECT_EQ(QueryUnescape("%zz%4"), "%zz%4");
  EXPECT_EQ(QueryUnescape("%e4%BD%9c"), "作");
  // Path text: "+" stays and a bad escape is an error.
  std::string out = "keep";
  // An escaped slash decodes to a plain one, so after decoding it can't be told from a path
  // separator.
  EXPECT_TRUE(PathUnescape("/a+b/%2F", &out));
  EXPECT_EQ(out, "/a+b//");
  for (const char* bad : {"%", "%4", "a%zz", "%g0"}) {
    // Reset on each round, so that a write made for one bad input can't hide behind the next.
    out = "keep";
    EXPECT_FALSE(PathUnescape(bad, &out)) << bad;
    EXPECT_EQ(out, "keep") << "a failed decode leaves the output alone";
  }
}

// The value of w is replaced in place. Its "&" has to become %26, or the query would read back as
// w=x y plus a parameter z. Keys are decoded before they are compared, too.
TEST(URLEscape, QueryValueThroughEscapes) {
  std::string q = QuerySet("a=1&w=2", "w", "x y&z");
  EXPECT_EQ(q, "a=1&w=x+y%26z");
  EXPECT_EQ(QueryValue(q, "w"), "x y&z");
  EXPECT_EQ(QueryValue("k%20x=v", "k x"), "v");
}

// Scheme and host come back in lower case, IPv6 without brackets, and the port as text, empty when
// none was given. A single trailing "/" is accepted; a longer path, a query, a fragment or a user
// part, even an empty one as in ":@", makes it no origin.
TEST(Origin, ParseTable) {
  struct Case {
    const char* in;
    bool ok;
    const char* scheme;
    const char* host;
    const char* port;
  } cases[] = {
      {"http://localhost:18520", true, "http", "localhost", "18520"},
      {"HTTPS://LocalHost", true, "https", "localhost", ""},
      {"http://[::1]:8080", true, "http", "::1", "8080"},
      {"http://localhost/", true, "http", "localhost", ""},
      {"chrome-extension://abcdef", true, "chrome-extension", "abcdef", ""},
      {"velmora-app://anything", true, "velmora-app", "anything", ""},
      // The backslash trick: a parser that stops the user part at "\" and one that reads "\" as
      // "/" see different hosts, so it is no origin at all.
      {"http://evil.com\\@localhost", false, "", "", ""},
      {"http://localhost\\@evil.com", false, "", "", ""},
      {"http://evil.com\\localhost", false, "", "", ""},
      {"http://evil.com@localhost", false, "", "", ""},
      {"http://:@localhost", false, "", "", ""},
      {"http://localhost/x", false, "", "", ""},
      {"http://localhost?q", false, "", "", ""},
      {"http://localhost#f", false, "", "", ""},
      {"http://localhost:abc", false, "", "", ""},
      {"http://localhost:99999", false, "", "", ""},
      {"http://local host", false, "", "", ""},
      {"chrome-extension://", false, "", "", ""},
      {"localhost:18520", false, "", "", ""},
      {"null", false, "", "", ""},
      {"", false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto o = ParseOrigin(c.in);
    // Stops at a mismatch, since the lines below read the parsed value.
    ASSERT_EQ(o.has_value(), c.ok) << c.in;
    if (!o) continue;
    EXPECT_EQ(o->scheme, c.scheme) << c.in;
    EXPECT_EQ(o->host, c.host) << c.in;
    EXPECT_EQ(o->port, c.port) << c.in;
  }
}

// An explicit port wins; otherwise the scheme supplies the default.
TEST(URLPort, EffectivePortTable) {
  struct Case {
    const char* url;
    int port;
  } cases[] = {
      {"http://h", 80}, {"https://h", 443}, {"socks5://h", 1080}, {"http://h:8080", 8080}, {"https://h:1", 1},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(u->EffectivePort(), c.port) << c.url;
  }
  // Fields set by hand skip ParseURL, so EffectivePort has to cope with any text. Trailing letters
  // give 0, not 12, and twenty nines, too large for 64 bits, give 0 instead of a wrapped number.
  URL odd;
  odd.port = "12x";
  EXPECT_EQ(odd.EffectivePort(), 0);
  odd.port = "99999999999999999999";
  EXPECT_EQ(odd.EffectivePort(), 0);
}

}  // namespace
}  // namespace velmora::netutil
