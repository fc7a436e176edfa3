#include "base/strings.h"

#include <gtest/gtest.h>
#include <utf8proc.h>

namespace velmora::base {
namespace {

TEST(Strings, TrimSpaceUsesUnicodeWhiteSpace) {
  struct Case { std::string in, want; } cases[] = {
      {"  a b \t\n", "a b"},
      {"\u3000全角\u3000", "全角"},
      {"\u00a0x\u00a0", "x"},
      {"\u2028\u2029x\u0085", "x"},
      {"\u200bx", "\u200bx"},  // zero-width space is not white space
      {"", ""},
      {" \xff ", "\xff"},      // invalid bytes are kept, not eaten
  };
  for (auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(Strings, FirstNonBlankSkipsWhiteSpaceOnlyValues) {
  auto check = [](std::initializer_list<std::string_view> in, std::string_view asIs, std::string_view trimmed) {
    EXPECT_EQ(FirstNonBlank(in), asIs);
    EXPECT_EQ(FirstNonBlankTrimmed(in), trimmed);
  };
  check({"", " \t", "\u3000", "  b ", "c"}, "  b ", "b");  // U+3000 counts as white space
  check({"a", "b"}, "a", "a");
  check({"\u200b", "x"}, "\u200b", "\u200b");  // zero-width space is text
  check({" ", ""}, "", "");
  check({}, "", "");
}

TEST(Strings, RuneCutsNeverSplitACharacter) {
  EXPECT_EQ(RuneCount("汉字ab"), 4u);
  EXPECT_EQ(TruncateRunes("汉字ab", 1), "汉");
  EXPECT_EQ(TruncateRunes("汉字ab", 3), "汉字a");
  EXPECT_EQ(TruncateRunes("ab", 10), "ab");
  EXPECT_EQ(RuneCount("\xff\xfe"), 2u);  // each invalid byte counts as one
  EXPECT_EQ(TruncateRunes("😀x", 1), "😀");
}

TEST(Strings, InvalidUTF8) {
  EXPECT_TRUE(ValidUTF8("ok 汉"));
  EXPECT_FALSE(ValidUTF8("a\xc3"));
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(ValidUTF8("\xc0\x80"));      // overlong
  EXPECT_EQ(ToValidUTF8("a\xff\xfe" "b"), "a\uFFFDb");
}

// Lower-casing takes shortcuts for ASCII (eight bytes at a time) and for the runes Chinese text is
// made of; every rune, inside and beside those runs, must still come out as its own simple lower
// case, and bytes that are not UTF-8 must stay as they are.
TEST(Strings, LowerCasingEveryRune) {
  std::string all, want;
  for (char32_t r = 0; r <= 0x10FFFF; ++r) {
    if (r >= 0xD800 && r <= 0xDFFF) continue;
    AppendRune(all, r);
    AppendRune(want, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))));
  }
  EXPECT_EQ(ToLower(all), want);
  struct Case {
    std::string in, want;
  } cases[] = {
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ@[`{", "abcdefghijklmnopqrstuvwxyz@[`{"},
      {"HELLO\xE4\xB8WORLD", "hello\xE4\xB8world"},          // a rune cut short inside ASCII
      {"\xE4\xB8\xAD\xE6\x96", "\xE4\xB8\xAD\xE6\x96"},        // cut short at the end
      {"\xEF\xBC\xA1\xEF\xBC\xA0Z", "\xEF\xBD\x81\xEF\xBC\xA0z"},  // full-width A lowers, the sign before it stays
      {"\xFF\xC0\x80" "ABCDEFGH", "\xFF\xC0\x80" "abcdefgh"},        // invalid bytes kept
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLower(c.in), c.want) << c.in;
    std::string out = "前缀";
    AppendLower(out, c.in);
    EXPECT_EQ(out, "前缀" + c.want);
  }
}

TEST(Strings, CaseMapping) {
  EXPECT_EQ(ToLower("ÀBÇ Ω"), "àbç ω");
  EXPECT_EQ(ToUpper("fa-002"), "FA-002");
  EXPECT_TRUE(EqualFold("Straße", "STRASSE") == false);  // simple folding only
  EXPECT_TRUE(EqualFold("ÀbC", "àBc"));
  EXPECT_FALSE(EqualFold("abc", "abcd"));
  // ASCII lower-casing keeps byte positions: only A-Z change, every other byte value (the ones
  // next to the letters, UTF-8 bytes, NUL) stays, over a text longer than a vector.
  std::string all, want;
  for (int round = 0; round < 3; ++round)
    for (int b = 0; b < 256; ++b) {
      all += static_cast<char>(b);
      want += static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
    }
  EXPECT_EQ(AsciiLower(all), want);
  EXPECT_EQ(AsciiLower("Ünïcode NOTE-7"), "Ünïcode note-7");
  // ASCII folds only letters; a non-ASCII rune still folds onto ASCII (the Kelvin sign is k).
  struct Fold {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"Content-Length", "content-length", true}, {"X-Bridge-Secret", "x-bridge-secreT", true},
      {"@[\\]^", "`{|}~", false},                  {"Te", "Tf", false},
      {"Keep-Alive", "keep-alive", true},      {"keep-alive", "Keep-alivE", true},
      {"", "", true},                               {"a", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST(Strings, SplitFieldsJoin) {
  EXPECT_EQ(Split("a,b,,c", ","), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(SplitN("a:b:c", ":", 2), (std::vector<std::string>{"a", "b:c"}));
  EXPECT_EQ(Fields(" a\u3000b  c "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(Join({"x", "y"}, "-"), "x-y");
  EXPECT_TRUE(ContainsHan("abc汉"));
  EXPECT_FALSE(ContainsHan("abc"));
}

}  // namespace
}  // namespace velmora::base
