/*
 * Runs JSON text through parsing, table-driven decoding and encoding, and checks the resulting
 * records, errors and text. Each record type has a JsonTable overload whose pointer argument is
 * never read and serves only to select the table by type. The decoding tests start from records
 * that already hold values, because much of what they prove is whether a value is kept, cleared,
 * merged or replaced. Failures are checked twice, as a plain message and as the DecodeMismatch the
 * error carries. The last test calls the table's own Decode, which takes an extra argument saying
 * that the source bytes were not valid UTF-8.
 */
#include "base/json_codec.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/strings.h"

namespace velmora::base {
namespace {

// The default of 7 is deliberately not zero, so a test can tell a record built with its own
// defaults from one filled with zeros.
struct Inner {
  int64_t price = 7;
  bool on = false;
};

// The filled defaults show what decoding did to a field: "keep" in tags reveals whether the list
// was replaced, and the "old" entry in labels whether the map was merged. A new default here
// changes the expected strings of the encoding test too.
struct Outer {
  std::string name = "dflt";
  int count = 3;
  int64_t big = 0;
  double ratio = 0;
  bool flag = false;
  std::vector<std::string> tags{"keep"};
  std::map<std::string, std::string> labels{{"old", "1"}};
  std::optional<bool> maybe;
  // Unlike maybe, this optional has no OmitEmpty in the table, so when unset it is written as null
  // instead of being left out.
  std::optional<int64_t> limit;
  Json any;
  Inner inner;
  std::vector<Inner> inners;
  std::string loose = "loose";
  // The only field with WholeFloat: it takes -9223372036854775808.0, while big refuses 5.0.
  int64_t whole = 0;
};

const FieldTable<Inner>& JsonTable(const Inner*) {
  // The table is a function-local static, so it is built on the first call and shared by later
  // ones. A record nested in another needs its own overload like this one.
  static const FieldTable<Inner> t("test.Inner", {
                                                     Field("price", &Inner::price),
                                                     Field("on", &Inner::on).OmitEmpty(),
                                                 });
  return t;
}

const FieldTable<Outer>& JsonTable(const Outer*) {
  // The order of these entries is the order of the keys in the encoded text, so moving one breaks
  // the strings expected by the encoding test. Entries without OmitEmpty are written even when
  // empty.
  static const FieldTable<Outer> t("test.Outer", {
                                                     Field("name", &Outer::name),
                                                     Field("count", &Outer::count).OmitEmpty(),
                                                     Field("big", &Outer::big).OmitEmpty(),
                                                     Field("ratio", &Outer::ratio).OmitEmpty(),
                                                     Field("flag", &Outer::flag),
                                                     Field("tags", &Outer::tags),
                                                     Field("labels", &Outer::labels).OmitEmpty(),
                                                     Field("maybe", &Outer::maybe).OmitEmpty(),
                                                     Field("limit", &Outer::limit),
                                                     Field("any", &Outer::any).OmitEmpty().SortKeys(),
                                                     Field("inner", &Outer::inner),
                                                     Field("inners", &Outer::inners).OmitEmpty(),
                                                     Field("loose", &Outer::loose).Lenient(),
                                                     Field("whole", &Outer::whole).OmitEmpty().WholeFloat(),
                                                 });
  return t;
}

TEST(JsonCodec, DecodesWithGoRules) {
  struct Case {
    const char* name;
    const char* json;
    // Receives the record after a successful decode; what the JSON did not mention must still have
    // its default.
    std::function<void(const Outer&)> check;
  };
  const Case cases[] = {
      {"empty object keeps defaults", "{}",
       [](const Outer& o) {
         EXPECT_EQ(o.name, "dflt");
         EXPECT_EQ(o.count, 3);
         EXPECT_EQ(o.tags, std::vector<std::string>{"keep"});
         EXPECT_EQ(o.inner.price, 7);
       }},
      {"unknown keys ignored", R"({"nope":[1,{"x":2}],"name":"n"})", [](const Outer& o) { EXPECT_EQ(o.name, "n"); }},
      {"keys match ignoring case when no exact key", R"({"NAME":"upper","Count":9})",
       [](const Outer& o) {
         EXPECT_EQ(o.name, "upper");
         // "Count" differs from the table's "count" in one letter only, and "NAME" in all of them;
         // both find their field.
         EXPECT_EQ(o.count, 9);
       }},
      {"null keeps scalars and records, clears lists, maps, optionals",
       R"({"name":null,"count":null,"flag":null,"inner":null,"tags":null,"labels":null,"maybe":null,"any":null})",
       [](const Outer& o) {
         EXPECT_EQ(o.name, "dflt");
         EXPECT_EQ(o.count, 3);
         EXPECT_EQ(o.inner.price, 7);
         // These two start out filled, so they prove that null clears. The optional and the
         // free-form value below are empty from the start, so for them the case shows only that
         // null is accepted.
         EXPECT_TRUE(o.tags.empty());
         EXPECT_TRUE(o.labels.empty());
         EXPECT_FALSE(o.maybe.has_value());
         EXPECT_TRUE(o.any.is_null());
       }},
      {"list elements start from zero, null elements stay zero",
       R"({"tags":["a",null],"inners":[{"on":true},null]})",
       [](const Outer& o) {
         // The sent list replaces the default one, so "keep" is gone, and the null element still
         // takes up a place as an empty string.
         EXPECT_EQ(o.tags, (std::vector<std::string>{"a", ""}));
         ASSERT_EQ(o.inners.size(), 2u);
         EXPECT_TRUE(o.inners[0].on);
         EXPECT_EQ(o.inners[0].price, 7);  // the record's own default
         EXPECT_FALSE(o.inners[1].on);
       }},
      {"maps merge into what is there", R"({"labels":{"new":"2","gone":null}})",
       [](const Outer& o) {
         // The entry "old" survives because decoding adds to the map, and a null value still
         // creates its key, with an empty string.
         EXPECT_EQ(o.labels, (std::map<std::string, std::string>{{"old", "1"}, {"new", "2"}, {"gone", ""}}));
       }},
      {"nested record decodes over its values", R"({"inner":{"on":true}})",
       [](const Outer& o) {
         EXPECT_TRUE(o.inner.on);
         EXPECT_EQ(o.inner.price, 7);
       }},
      {"optional set only when sent", R"({"maybe":false,"limit":0})",
       [](const Outer& o) {
         EXPECT_EQ(o.maybe, std::optional<bool>(false));
         // A sent zero must give an optional that holds 0, not an unset one; the two are written
         // differently, as 0 and null.
         EXPECT_EQ(o.limit, std::optional<int64_t>(0));
       }},
      {"numbers at the edges of their types",
       R"({"big":9223372036854775807,"count":-2147483648,"ratio":1e300})",
       [](const Outer& o) {
         EXPECT_EQ(o.big, INT64_MAX);
         // count is an int, so its lower limit is -2147483648, although the 64-bit field beside it
         // goes much further.
         EXPECT_EQ(o.count, INT32_MIN);
         EXPECT_EQ(o.ratio, 1e300);
       }},
      {"a whole float where allowed", R"({"whole":-9223372036854775808.0,"limit":5})",
       [](const Outer& o) { EXPECT_EQ(o.whole, INT64_MIN); }},
      {"lenient field ignores a wrong type", R"({"loose":42,"name":"still read"})",
       [](const Outer& o) {
         // The number 42 is dropped without an error and the default stays, and the field named
         // after it is still read.
         EXPECT_EQ(o.loose, "loose");
         EXPECT_EQ(o.name, "still read");
       }},
      {"any value kept as sent", R"({"any":{"b":[1,{"z":null}],"a":true}})",
       [](const Outer& o) { EXPECT_EQ(o.any.dump(), R"({"b":[1,{"z":null}],"a":true})"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each case, since decoding writes over what is there and values would
    // otherwise leak into the next case.
    Outer o;
    auto j = ParseJSON(c.json);
    ASSERT_TRUE(j);
    auto st = DecodeJSON(*j, o);
    // The assertion ends the whole test, not just this case, so check never sees a record from a
    // failed decode.
    ASSERT_TRUE(st) << st.error().message();
    c.check(o);
  }
}

// Each row has a wrong value at a known place. When two are wrong, the one that comes first in the
// text is reported, not the first in the table: {"inner":{"on":1},"name":2} gives inner.on, though
// name stands earlier in the table. List places count from zero and include nulls, so ["a",null,1]
// fails at tags[2].
TEST(JsonCodec, WrongTypesAndOutOfRangeNumbersAreErrors) {
  using K = JsonKind;
  struct Case {
    const char* json;
    const char* field;
    // kOutOfRange depends on how the number was read. 9223372036854775808 still fits an unsigned
    // integer and is out of range for big, but -9223372036854775809 fits no integer type, becomes
    // a float and is reported as a plain number. For the WholeFloat field a float is judged by
    // value: 1e300 is out of range and 1.5 is just not whole.
    JsonKind want, got;
    const char* message;
  };
  // The message says where and what in plain words: never a type name of any language.
  const Case cases[] = {
      {R"({"name":5})", "name", K::kText, K::kNumber, R"("name" should be text, got a number)"},
      {R"({"flag":"yes"})", "flag", K::kBool, K::kText, R"("flag" should be true or false, got text)"},
      {R"({"ratio":"0.5"})", "ratio", K::kNumber, K::kText, R"("ratio" should be a number, got text)"},
      {R"({"big":9223372036854775808})", "big", K::kWholeNumber, K::kOutOfRange,
       R"("big" should be a whole number, got a number out of range)"},
      {R"({"big":-9223372036854775809})", "big", K::kWholeNumber, K::kNumber,  // read as a float
       R"("big" should be a whole number, got a number)"},
      {R"({"big":1e300})", "big", K::kWholeNumber, K::kNumber, R"("big" should be a whole number, got a number)"},
      {R"({"big":5.0})", "big", K::kWholeNumber, K::kNumber, R"("big" should be a whole number, got a number)"},
      {R"({"whole":1e300})", "whole", K::kWholeNumber, K::kOutOfRange,
       R"("whole" should be a whole number, got a number out of range)"},
      {R"({"whole":9223372036854775808.0})", "whole", K::kWholeNumber, K::kOutOfRange,
       R"("whole" should be a whole number, got a number out of range)"},
      {R"({"whole":1.5})", "whole", K::kWholeNumber, K::kNumber, R"("whole" should be a whole number, got a number)"},
      {R"({"count":2147483648})", "count", K::kWholeNumber, K::kOutOfRange,
       R"("count" should be a whole number, got a number out of range)"},
      {R"({"limit":"5"})", "limit", K::kWholeNumber, K::kText, R"("limit" should be a whole number, got text)"},
      {R"({"maybe":[]})", "maybe", K::kBool, K::kList, R"("maybe" should be true or false, got a list)"},
      {R"({"tags":"a"})", "tags", K::kList, K::kText, R"("tags" should be a list, got text)"},
      {R"({"tags":["a",null,1]})", "tags[2]", K::kText, K::kNumber, R"("tags[2]" should be text, got a number)"},
      {R"({"labels":[]})", "labels", K::kObject, K::kList, R"("labels" should be an object, got a list)"},
      {R"({"labels":{"a":"x","b":{}}})", "labels.b", K::kText, K::kObject, R"("labels.b" should be text, got an object)"},
      {R"({"inner":"x"})", "inner", K::kObject, K::kText, R"("inner" should be an object, got text)"},
      {R"({"inners":[{},{"price":"p"}]})", "inners[1].price", K::kWholeNumber, K::kText,
       R"("inners[1].price" should be a whole number, got text)"},
      {R"({"inners":[{},[]]})", "inners[1]", K::kObject, K::kList, R"("inners[1]" should be an object, got a list)"},
      {R"({"inner":{"on":1},"name":2})", "inner.on", K::kBool, K::kNumber, R"("inner.on" should be true or false, got a number)"},
      {R"([1])", "", K::kObject, K::kList, "the value should be an object, got a list"},
      {R"("x")", "", K::kObject, K::kText, "the value should be an object, got text"},
      {R"(true)", "", K::kObject, K::kBool, "the value should be an object, got true or false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Outer o;
    // The parse result is dereferenced unchecked, so every text in the table has to be valid JSON;
    // only its types or ranges may be wrong.
    auto st = DecodeJSON(*ParseJSON(c.json), o);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_EQ(st.error().kind(), ErrorKind::kInvalidArgument);
    // The payload comes back as a pointer, which must be checked before its members are read.
    const auto* m = st.error().As<DecodeMismatch>();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->field, c.field);
    EXPECT_EQ(m->want, c.want);
    EXPECT_EQ(m->got, c.got);
  }
  // A map key from the input is cut in the path, never repeated whole.
  Outer o;
  // In these nested braces a pair that starts with a string becomes an object member, so this is
  // {"labels":{"kkk…":1}} with a key of 5000 letters.
  Json longKey = {{"labels", {{std::string(5000, 'k'), 1}}}};
  auto st = DecodeJSON(longKey, o);
  ASSERT_FALSE(st);
  // Of the 5000 letters, 40 are kept and an ellipsis marks the cut, which keeps the message short
  // whatever key was sent.
  EXPECT_EQ(st.error().message(), "\"labels." + std::string(40, 'k') + "…\" should be text, got a number");
  // The other keys are still read, as Go's decoder does.
  o = Outer{};
  // The record is therefore partly filled after a failure: name is refused, yet flag, which comes
  // later, is set. A caller that needs all or nothing has to decode into a spare record.
  EXPECT_FALSE(DecodeJSON(*ParseJSON(R"({"name":1,"flag":true})"), o));
  EXPECT_TRUE(o.flag);
  // A null document changes nothing.
  EXPECT_TRUE(DecodeJSON(Json(nullptr), o));
}

// A reader that decodes a part of a larger document gets paths relative to that part.
// MismatchUnder puts the part's place in front, in both the message and the payload's field.
TEST(JsonCodec, ReadersOfTheirOwnNameThePartsPlace) {
  Outer o;
  auto part = DecodeJSON(*ParseJSON(R"({"inners":[{"on":"x"}]})"), o);
  ASSERT_FALSE(part);
  // The two paths are joined with a dot because the inner one starts with a name: items[2] and
  // inners[0].on.
  Error whole = MismatchUnder("items[2]", part.error());
  EXPECT_EQ(whole.message(), R"("items[2].inners[0].on" should be true or false, got text)");
  EXPECT_EQ(whole.As<DecodeMismatch>()->field, "items[2].inners[0].on");
  // With an empty inner path the place stands alone, with no dot left at its end.
  EXPECT_EQ(MismatchUnder("[3]", MismatchError("", JsonKind::kList, Json(1))).message(),
            R"("[3]" should be a list, got a number)");
  // An inner path that starts with a bracket is attached directly, giving messages[3] and not
  // messages.[3].
  EXPECT_EQ(MismatchUnder("messages", MismatchError("[3]", JsonKind::kObject, Json("x"))).message(),
            R"("messages[3]" should be an object, got text)");
  // Text put around the decoder's text, and other errors, stay as they are.
  Error wrapped = Error::Prefix("网站返回无法解析：", part.error());
  EXPECT_EQ(MismatchUnder("items", wrapped).message(), wrapped.message());
  EXPECT_EQ(MismatchUnder("items", Error("boom")).message(), "boom");
}

TEST(JsonCodec, EncodesInTableOrderLeavingOutEmptyValues) {
  Outer o;
  // Both containers are emptied, but only labels has OmitEmpty: tags is written as [] and labels
  // disappears. In the same way flag is written as false, while the inner record's on is left out.
  o.tags.clear();
  o.labels.clear();
  o.count = 0;
  EXPECT_EQ(Marshal(EncodeJSON(o)),
            R"({"name":"dflt","flag":false,"tags":[],"limit":null,"inner":{"price":7},"loose":"loose"})");
  o.count = 2;
  o.big = -1;
  o.ratio = 0.5;
  // Given out of order on purpose; std::map sorts its keys, so a is written before b.
  o.labels = {{"b", "2"}, {"a", "1"}};
  o.maybe = false;  // set: written even though false
  o.limit = 0;
  // SortKeys reaches every depth: z,a becomes a,z, and inside a the keys y,b become b,y.
  o.any = Json::parse(R"({"z":1,"a":{"y":2,"b":3}})");
  o.inner.on = true;
  // One default element makes the list non-empty, so it is written, and the element itself shows
  // only its price.
  o.inners = {Inner{}};
  o.whole = 4;
  EXPECT_EQ(Marshal(EncodeJSON(o)),
            R"({"name":"dflt","count":2,"big":-1,"ratio":0.5,"flag":false,"tags":[],"labels":{"a":"1","b":"2"},)"
            R"("maybe":false,"limit":0,"any":{"a":{"b":3,"y":2},"z":1},"inner":{"price":7,"on":true},)"
            R"("inners":[{"price":7}],"loose":"loose","whole":4})");
  // What is written reads back to the same record.
  Outer back;
  back.labels.clear();  // a map decodes into what it holds
  ASSERT_TRUE(DecodeJSON(EncodeJSON(o), back));
  // Outer has no equality operator, so the two records are compared through their encoded text.
  EXPECT_EQ(Marshal(EncodeJSON(back)), Marshal(EncodeJSON(o)));
}

}  // namespace
}  // namespace velmora::base

namespace velmora::base {
namespace {

// Puts a path in each kind of place: plain, list, optional, lenient and nested. note is the
// contrast, an ordinary text without PathText.
struct Paths {
  std::string dir, note;
  std::vector<std::string> files;
  std::optional<std::string> target;
  std::string lenient;
  struct Nested {
    std::string path;
  } nested;
};
const FieldTable<Paths::Nested>& JsonTable(const Paths::Nested*) {
  // The mark belongs to the field that holds the name, so it stands in this table and not on the
  // nested entry of the outer one.
  static const FieldTable<Paths::Nested> t("test.Nested", {Field("path", &Paths::Nested::path).PathText()});
  return t;
}
const FieldTable<Paths>& JsonTable(const Paths*) {
  static const FieldTable<Paths> t("test.Paths", {
                                                     Field("dir", &Paths::dir).PathText(),
                                                     Field("note", &Paths::note),
                                                     Field("files", &Paths::files).PathText(),
                                                     Field("target", &Paths::target).PathText(),
                                                     Field("lenient", &Paths::lenient).PathText().Lenient(),
                                                     Field("nested", &Paths::nested),
                                                 });
  return t;
}

// A file or folder name whose bytes were not UTF-8 is refused wherever the field sits (a list, an
// optional, a lenient or a nested field); texts that are no names are repaired as Go does, and a
// U+FFFD the sender wrote itself in valid text is a name like any other.
TEST(JsonCodec, PathTextThatWasNotUTF8IsRefusedNotRepaired) {
  // The bodies contain raw bytes. A C++ hex escape takes in all hex digits that follow it, so each
  // one here is followed by a character that is not a hex digit, such as a quote or a dot.
  struct Case {
    std::string body;
    const char* field;  // empty: decodes
  } cases[] = {
      {"{\"dir\":\"/w/caf\xe9\"}", "dir"},
      {"{\"files\":[\"a.md\",\"b\xff.md\"]}", "files[1]"},
      {"{\"target\":\"/x/\xc3\"}", "target"},
      {"{\"lenient\":\"/x/\xfe\"}", "lenient"},
      {"{\"nested\":{\"path\":\"n\xe9.md\"}}", "nested.path"},
      {"{\"note\":\"caf\xe9\",\"dir\":\"/w/ok\"}", ""},
      {"{\"dir\":\"/w/\xef\xbf\xbd\"}", ""},
      // In a text that was repaired, a U+FFFD of the sender's own cannot be told from a repair.
      {"{\"dir\":\"/w/\\ufffd\",\"note\":\"\xff\"}", "dir"},
  };
  for (const auto& c : cases) {
    auto j = ParseJSON(c.body);
    ASSERT_TRUE(j) << c.body;
    Paths p;
    // Parsing has already turned bad bytes into U+FFFD, so the tree alone cannot show that
    // something was damaged. The last argument supplies that for the whole body: with \xff in note
    // it is true, and the U+FFFD in dir is refused although dir itself was sent intact.
    auto st = JsonTable(&p).Decode(*j, p, !ValidUTF8(c.body));
    if (!*c.field) {
      EXPECT_TRUE(st) << c.body << ": " << st.error().message();
      continue;
    }
    ASSERT_FALSE(st) << c.body;
    EXPECT_EQ(st.error().message(), std::string("字段 ") + c.field + " 的文件或文件夹名不是有效的 UTF-8 文本") << c.body;
    // A refused name must not reach the record, not even in its repaired form. In rows that fail
    // on another field, dir was not sent and is empty anyway.
    EXPECT_EQ(p.dir, "") << c.body;
  }
  // The repaired texts read from our own files (not a request) are taken as they are.
  Paths p;
  // Without the third argument no name is refused: the byte \xe9 arrives as the three bytes of
  // U+FFFD and is stored like that.
  ASSERT_TRUE(JsonTable(&p).Decode(*ParseJSON("{\"dir\":\"/w/caf\xe9\"}"), p));
  EXPECT_EQ(p.dir, "/w/caf\xef\xbf\xbd");
}

}  // namespace
}  // namespace velmora::base
