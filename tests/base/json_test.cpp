/*
 * Fixes the exact text the JSON writer produces and the input the two parsers accept. Most writer
 * tests build a value in code and compare the whole output, so a change in escaping, number form,
 * key order or spacing shows up at once. The reader tests cover repair of bad bytes, the depth
 * limit, and the difference between ParseJSON, which refuses trailing text, and ParseFirstJSON,
 * which stops after one value.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace velmora::base {
namespace {

TEST(JsonWriter, EscapesLikeGo) {
  Json v = "<a href=\"x\">&</a>\u2028\u2029\n\x01";
  EXPECT_EQ(Marshal(v), R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e\u2028\u2029\n\u0001")");
  MarshalOptions raw;
  raw.escape_html = false;
  EXPECT_EQ(Marshal(Json("<&>"), raw), R"("<&>")");
}

TEST(JsonWriter, InvalidUTF8BecomesReplacement) {
  // The literal is split because \xffb would be read as a single hex escape.
  EXPECT_EQ(Marshal(Json("a\xff" "b")), "\"a\\ufffdb\"");
  EXPECT_EQ(Marshal(Json("汉字")), "\"汉字\"");
}

TEST(JsonWriter, NumbersInGoForm) {
  // The exponent form starts at 1e21 and below 0.000001, so 1e20 is written out in full and 1e-7
  // is not.
  struct Case { Json in; std::string want; } cases[] = {
      {1.0, "1"}, {0.1, "0.1"}, {1e21, "1e+21"}, {1e20, "100000000000000000000"},
      {1e-7, "1e-7"}, {0.000001, "0.000001"}, {-2.5, "-2.5"}, {int64_t(-7), "-7"},
      {uint64_t(18446744073709551615ull), "18446744073709551615"},
  };
  for (auto& c : cases) EXPECT_EQ(Marshal(c.in), c.want);
}

TEST(JsonWriter, KeyOrderNullAndEmpty) {
  Json o = Json::object();
  o["z"] = 1;
  o["a"] = nullptr;
  o["m"] = Json::array();
  o["e"] = Json::object();
  EXPECT_EQ(Marshal(o), R"({"z":1,"a":null,"m":[],"e":{}})");
  EXPECT_EQ(Marshal(SortedKeys(o)), R"({"a":null,"e":{},"m":[],"z":1})");
  // An absent list and an empty one stay distinct: null against [].
  EXPECT_EQ(Marshal(NullableList(std::nullopt)), "null");
  EXPECT_EQ(Marshal(NullableList(std::vector<std::string>{})), "[]");
}

TEST(JsonWriter, IndentMatchesGo) {
  Json o = Json::object();
  o["a"] = Json::array({1, 2});
  o["b"] = Json::object();
  o["c"] = Json::array();
  EXPECT_EQ(MarshalIndent(o), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {},\n  \"c\": []\n}");
}

TEST(JsonWriter, RawIsSplicedUnchanged) {
  Json o = Json::object();
  // The odd spacing, the 1.50 and the bare < would each change if the text were parsed and written
  // again.
  o["doc"] = RawJSON(R"({"x": 1.50,"<":true})");
  EXPECT_EQ(Marshal(o), R"({"doc":{"x": 1.50,"<":true}})");
}

TEST(JsonReader, InvalidInput) {
  EXPECT_FALSE(ParseJSON("{"));
  EXPECT_FALSE(ParseJSON(""));
  auto j = ParseJSON("\"a\xff\"");
  ASSERT_TRUE(j);
  EXPECT_EQ(j->get<std::string>(), "a\uFFFD");
}

TEST(JsonReader, NestingIsLimited) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(ParseJSON(nested(kMaxJSONDepth)));
  auto deep = ParseJSON(nested(kMaxJSONDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().message().find("depth"), std::string::npos);
  // Far past the limit is refused just the same, without exhausting the stack.
  std::string objects;
  for (int i = 0; i < 60000; ++i) objects += "{\"a\":";
  EXPECT_FALSE(ParseJSON(objects + "1" + std::string(60000, '}')));
  EXPECT_FALSE(ParseFirstJSON(nested(60000)));
}

TEST(JsonReader, FirstValueOnly) {
  EXPECT_FALSE(ParseJSON(R"({"a":1} trailing)"));
  auto j = ParseFirstJSON(R"({"a":1} trailing)");
  ASSERT_TRUE(j);
  EXPECT_EQ(*j, (Json{{"a", 1}}));
  auto bad = ParseFirstJSON(R"({"a":)");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().message().empty());
  // The JSON library starts its exception texts with this tag, which must not show in the message.
  EXPECT_EQ(bad.error().message().find("[json.exception"), std::string::npos);
  EXPECT_FALSE(ParseFirstJSON(" \n"));
}

TEST(JsonWriter, DeepValuesAreWrittenWithoutRecursion) {
  // Values built in code are not limited by the parser: the writer must cope with any depth.
  Json root = Json::array();
  Json* cur = &root;
  for (int i = 0; i < 100000; ++i) {
    cur->push_back(Json::object());
    (*cur)[0]["k"] = Json::array();
    // Steps into the array just added, so each round nests one object and one array deeper.
    cur = &(*cur)[0]["k"];
  }
  std::string out = Marshal(root);
  // Each level adds six characters on the way in and two on the way out, 800002 in all.
  EXPECT_EQ(out.size(), 2 + 100000 * 8);  // [] around, {"k":[ and ]} per level
  EXPECT_EQ(out.substr(0, 15), R"([{"k":[{"k":[{")");
  EXPECT_EQ(MarshalIndent(Json::parse(R"({"a":[1,{"b":[]}],"c":{}})")),
            "{\n  \"a\": [\n    1,\n    {\n      \"b\": []\n    }\n  ],\n  \"c\": {}\n}");
}

}  // namespace
}  // namespace velmora::base
