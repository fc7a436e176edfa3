// The link grammar: which action a link names and the cleaned intent it carries.
#include <gtest/gtest.h>

#include "account/deeplink.h"

namespace velmora::account {
namespace {

// Runs literal links through parseDeepLink and compares the action and the intent's JSON, then
// tests the code and theme cleaners on their own. A new link form needs only a new table row. The
// cleaners' effect shows in the link table too: "%23abc" is percent-decoded, loses its "#" and
// comes out as "ABC".
struct Case {
  const char* link;
  const char* action;  // "" = ignored entirely
  const char* intent;  // JSON of the intent, "" = none
};

TEST(DeepLink, ActionsAndIntents) {
  // A link whose only code is refused is ignored as a whole, while a studio link loses just the
  // bad field: style=bad%20code goes, layout and color stay. An empty theme gives way to prompt.
  const Case cases[] = {
      {"VELMORA://Studio?theme=x", "studio", R"({"action":"studio","theme":"x"})"},
      {"velmora://studio", "studio", R"({"action":"studio"})"},
      {"velmora://studio/auth", "auth", ""},
      {"velmora:///authorize", "auth", ""},
      {"velmora://auth?x=1", "auth", ""},
      {"velmora:///auth", "auth", ""},
      {"velmora://asset/my-abc", "asset", R"({"action":"asset","code":"MY-ABC"})"},
      {"velmora:///asset/my-abc", "asset", R"({"action":"asset","code":"MY-ABC"})"},
      {"velmora://asset?code=%23abc", "asset", R"({"action":"asset","code":"ABC"})"},
      {"velmora://asset?id=cs-1", "asset", R"({"action":"asset","code":"CS-1"})"},
      {"velmora://style?code=x1", "asset", R"({"action":"asset","code":"X1"})"},
      {"velmora://layout/sc-9", "asset", R"({"action":"asset","code":"SC-9"})"},
      {"velmora://asset", "", ""},
      {"velmora:///asset", "", ""},
      {"velmora://asset?code=a%20b", "", ""},
      {"velmora://asset?code=../../etc/passwd", "", ""},
      {"velmora://studio?theme=&prompt=hello", "studio", R"({"action":"studio","theme":"hello"})"},
      {"velmora://studio?style=bad%20code&layout=sc-1&color=c-2", "studio",
       R"({"action":"studio","layout":"SC-1","color":"C-2"})"},
      {"velmora://studio?theme=a%0Ab%09c", "studio", R"({"action":"studio","theme":"abc"})"},
      {"velmora://settings", "show", ""},
      {"velmora:///", "show", ""},
      {"  velmora://studio  ", "studio", R"({"action":"studio"})"},
      {"https://studio?theme=x", "", ""},
      {"file:///etc/passwd", "", ""},
      {"velmora", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    ParsedDeepLink p = parseDeepLink(c.link);
    EXPECT_EQ(p.action, c.action);
    if (*c.intent) {
      // Must stop the test, because the next line dereferences the intent.
      ASSERT_TRUE(p.intent);
      EXPECT_EQ(p.intent->ToJson(), base::Json::parse(c.intent));
    } else {
      EXPECT_FALSE(p.intent);
    }
  }
}

TEST(DeepLink, CodeCleaning) {
  // A code shaped 8-4-4-4-12 turns to lower case, any other to upper. One extra character or an
  // underscore for a dash breaks that shape. 64 characters pass, 65 give an empty result.
  const std::pair<std::string, std::string> cases[] = {
      {" #cs-001 ", "CS-001"},
      {"# ab ", "AB"},
      {"a.b_c", "A.B_C"},
      {"", ""},
      {"#", ""},
      {"a/b", ""},
      {"漢字", ""},
      {"AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE", "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"},
      {"AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEEE", "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEEE"},
      {"aaaaaaaa_bbbb-cccc-dddd-eeeeeeeeeeee", "AAAAAAAA_BBBB-CCCC-DDDD-EEEEEEEEEEEE"},
      {std::string(64, 'a'), std::string(64, 'A')},
      {std::string(65, 'a'), ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanDeepLinkCode(in), want) << in;
}

TEST(DeepLink, ThemeCleaning) {
  EXPECT_EQ(cleanDeepLinkTheme(std::string(600, 'x')), std::string(500, 'x'));
  std::string han;
  for (int i = 0; i < 501; ++i) han += "字";
  // The limit counts characters, not bytes: 501 three-byte characters are cut to 500, which is
  // 1500 bytes.
  EXPECT_EQ(cleanDeepLinkTheme(han).size(), 500u * 3);
  // Control characters vanish without leaving a space, so the two lines run together.
  EXPECT_EQ(cleanDeepLinkTheme("  line one\nline two\x7f "), "line oneline two");
  // An invalid byte becomes U+FFFD. The literal is split because "\xffb" would take the b as a hex
  // digit.
  EXPECT_EQ(cleanDeepLinkTheme("a\xff" "b"), "a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace velmora::account
