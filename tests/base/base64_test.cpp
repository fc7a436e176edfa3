// Base64 in both alphabets, with and without padding.
#include <gtest/gtest.h>

#include "base/ids.h"

namespace velmora::base {
namespace {

// Bytes fb ff bf split into the six-bit values 62, 63, 62, 63, exactly the two characters in which
// the alphabets differ.
TEST(Base64, KnownVectorsBothAlphabets) {
  struct Case {
    std::string raw;
    const char* std;
    const char* url;  // unpadded
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {std::string("\0\0", 2), "AAA=", "AAA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.raw), c.std);
    EXPECT_EQ(Base64URLEncode(c.raw), c.url);
    // Starts non-empty so that decoding the empty string has to clear it.
    std::string out = "x";
    ASSERT_TRUE(Base64Decode(c.std, &out)) << c.std;
    EXPECT_EQ(out, c.raw);
    ASSERT_TRUE(Base64URLDecode(c.url, &out)) << c.url;
    EXPECT_EQ(out, c.raw);
  }
  // The second argument turns padding on.
  EXPECT_EQ(Base64URLEncode("f", true), "Zg==");
}

TEST(Base64, PaddingOptionalAndBadInputRefused) {
  std::string out;
  ASSERT_TRUE(Base64Decode("Zm8", &out));
  EXPECT_EQ(out, "fo");
  ASSERT_TRUE(Base64URLDecode("Zm8=", &out));
  EXPECT_EQ(out, "fo");
  // One character left over after groups of four carries six bits, too few for a byte, so "Z" and
  // "Zm9vY" fail.
  for (const char* bad : {"Z", "Zm9vY", "Zm 9v", "Zm9v\n", "Zg=a", "-_-_", "@@@"}) {
    out = "keep";
    EXPECT_FALSE(Base64Decode(bad, &out)) << bad;
    EXPECT_EQ(out, "keep");
  }
  EXPECT_FALSE(Base64URLDecode("+/+/", &out));
  // 100000 leaves remainder 1 when divided by 3, so the long text ends in padding.
  std::string big(100000, '\xa5');
  ASSERT_TRUE(Base64Decode(Base64Encode(big), &out));
  EXPECT_EQ(out, big);
}

}  // namespace
}  // namespace velmora::base
