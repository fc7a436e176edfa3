/*
 * Compares RewriteFirstJSON, which rewrites JSON text in place, with the slower-looking but
 * authoritative route of ParseFirstJSON followed by Marshal. Where the rewriter returns true its
 * text must equal that route's output byte for byte; where it returns false the text must be
 * untouched, so a caller can still hand it to the tree. The last test covers the optional member
 * list.
 */
#include "base/json_text.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace velmora::base {
namespace {

// Whatever the rewriter accepts, it turns into exactly what the tree's way writes: text in other
// forms (spaces, escapes, number spellings) as well as text already in the writer's form.
TEST(JsonText, WritesWhatTheTreeWrites) {
  // Only the first value counts: {"a":1} {"b":2} gives {"a":1}, and 01 gives 0 with the 1 left
  // over. Inside a list the same digits are an error, as the next test shows.
  const char* cases[] = {
      R"({"name":"  草图  ","data":{"nodes":[{"id":1,"x":0.5,"y":-2e-7}],"edges":[]}})",
      " {\n  \"a\" : [ 1 , 2.0 , 1e21 , -0.0 , -0 , 1.5e-300 , 0.1E+2 , 123456789012345678901234 ] }",
      R"({"big":18446744073709551615,"neg":-9223372036854775808,"over":18446744073709551616,"under":-9223372036854775809})",
      R"({"html":"<b>&amp;</b>","ls":"a\u2028b ","ps":"c d","esc":"\"\\\/\b\f\n\r\t\u0001\u0000","pair":"\ud83d\ude00"})",
      R"({"<k>":1,"\u006b":2,"k\n":3,"…“”":"…“”"})",
      R"(["a",{"k":{}},[],[[]],null,true,false,"汉字", { } , [ ] ])",
      R"({"a":1} {"b":2})",
      R"("just a string")",
      "12",
      "01",
      "true false",
      R"({"data":null,"name":"x"})",
  };
  for (const char* c : cases) {
    // A copy is rewritten, so the tree below is parsed from the original text.
    std::string text = c;
    bool ok = RewriteFirstJSON(text);
    auto tree = ParseFirstJSON(c);
    ASSERT_TRUE(tree) << c;
    ASSERT_TRUE(ok) << c;
    EXPECT_EQ(text, Marshal(*tree)) << c;
  }
}

// Where the two could differ, or the text is not JSON, the rewriter declines and leaves the text
// as it was.
TEST(JsonText, DeclinesWhatOnlyTheTreeReadsRight) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    std::string text, why;
  } cases[] = {
      {R"({"a":1,"b":2,"a":3})", "a repeated key (the tree keeps its first place and last value)"},
      {R"({"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k3":0})", "a repeated key among many"},
      {R"({"o":{"x":1,"x":1}})", "a repeated key inside"},
      {R"({"a":1,"\u0061":2})", "a key repeated in other words"},
      {"\"a\xff\"", "invalid UTF-8"},
      {"\xef\xbb\xbf{}", "a byte order mark"},
      {R"({"a":)", "cut short"},
      {R"(["\ud83d"])", "half a surrogate pair"},
      {R"(["\x"])", "an unknown escape"},
      {"[\"a\tb\"]", "a raw control character"},
      {"[1.]", "a number cut short"},
      {"[01]", "a leading zero"},
      {"[1,]", "a trailing comma"},
      {"[1e400]", "a number out of range"},
      {"[tru]", "a word cut short"},
      {"  ", "blank"},
      {nested(kMaxJSONDepth + 1), "too deep"},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    EXPECT_FALSE(RewriteFirstJSON(text)) << c.why;
    EXPECT_EQ(text, c.text) << c.why;
  }
  // Exactly at the limit is accepted; the row above with one level more is not.
  std::string deep = nested(kMaxJSONDepth);
  EXPECT_TRUE(RewriteFirstJSON(deep));
  // The same key in sibling objects is no repetition.
  std::string siblings = R"([{"a":1},{"a":2,"b":{"a":3}}])";
  EXPECT_TRUE(RewriteFirstJSON(siblings));
}

TEST(JsonText, MembersOfTheOutermostObject) {
  std::string text = R"( { "name" : "n", "data" : { "a" : [1, {"name":2}] }, "n\u00e9" : null } )";
  std::vector<JSONMember> members;
  // The offsets refer to the rewritten text, in which the spaces are gone, so they must not be
  // applied to the input.
  ASSERT_TRUE(RewriteFirstJSON(text, &members));
  ASSERT_EQ(members.size(), 3u);
  // Captures text by reference and treats end as one past the last character.
  auto value = [&](const JSONMember& m) { return text.substr(m.begin, m.end - m.begin); };
  EXPECT_EQ(members[0].key, "name");
  EXPECT_EQ(value(members[0]), R"("n")");
  EXPECT_EQ(members[1].key, "data");
  // The name inside data is part of this value and gets no entry of its own.
  EXPECT_EQ(value(members[1]), R"({"a":[1,{"name":2}]})");
  // Keys are given decoded, not as the escape that was sent.
  EXPECT_EQ(members[2].key, "né");
  EXPECT_EQ(value(members[2]), "null");
  std::string list = "[1,2]";
  // The vector still holds three members here; a list as the outermost value must empty it.
  ASSERT_TRUE(RewriteFirstJSON(list, &members));
  EXPECT_TRUE(members.empty());
}

}  // namespace
}  // namespace velmora::base
