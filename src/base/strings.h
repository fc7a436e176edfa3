// String helpers with Go's semantics: UTF-8 aware, Unicode white space, simple case mapping.
// Functions that cut text never split a character; invalid bytes decode as U+FFFD of width 1.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::base {

constexpr char32_t kRuneError = 0xFFFD;

// Decodes the character at s[i]; returns it and its byte width (invalid input: U+FFFD, 1).
std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t i);
void AppendRune(std::string& out, char32_t r);
std::u32string Runes(std::string_view s);
std::string FromRunes(std::u32string_view r);

bool ValidUTF8(std::string_view s);
// Replaces each run of invalid bytes with `replacement` (Go's strings.ToValidUTF8).
std::string ToValidUTF8(std::string_view s, std::string_view replacement = "\xEF\xBF\xBD");
// Number of characters (Go's utf8.RuneCountInString).
size_t RuneCount(std::string_view s);
// At most n characters of s; never splits one.
std::string TruncateRunes(std::string_view s, size_t n);
// Byte offset after the first n characters.
size_t RuneOffset(std::string_view s, size_t n);

// unicode.IsSpace: ASCII white space, U+0085, U+00A0 and the Z categories.
bool IsSpace(char32_t r);
// True for U+3400..U+9FFF, the range the workbench uses to tell Chinese text.
bool IsHan(char32_t r);
bool ContainsHan(std::string_view s);
bool IsLetter(char32_t r);
bool IsDigit(char32_t r);
bool IsPunct(char32_t r);

std::string_view TrimSpace(std::string_view s);
std::string_view TrimLeftSpace(std::string_view s);
std::string_view TrimRightSpace(std::string_view s);
// Trims any of the bytes in cutset (ASCII cutsets).
std::string_view Trim(std::string_view s, std::string_view cutset);
std::string_view TrimPrefix(std::string_view s, std::string_view prefix);
std::string_view TrimSuffix(std::string_view s, std::string_view suffix);

// Picking the first filled-in value of a list, e.g. FirstNonBlank({name, id, "未命名"}). A value is
// blank when nothing is left of it after TrimSpace; "" when every value is blank.
// FirstNonBlank gives the value as it stands, white space and all.
std::string FirstNonBlank(std::initializer_list<std::string_view> values);
// FirstNonBlankTrimmed gives it with its white space trimmed.
std::string FirstNonBlankTrimmed(std::initializer_list<std::string_view> values);

// Simple Unicode case mapping per character (unicode.ToLower / ToUpper).
std::string ToLower(std::string_view s);
// ToLower(s) appended to out, with no string made per call (search lower-cases every item's text).
void AppendLower(std::string& out, std::string_view s);
std::string ToUpper(std::string_view s);
std::string AsciiLower(std::string_view s);
// Case-insensitive equality under simple folding (strings.EqualFold).
bool EqualFold(std::string_view a, std::string_view b);
bool ContainsFold(std::string_view haystack, std::string_view needle);

bool Contains(std::string_view s, std::string_view sub);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n);
// Splits around runs of Unicode white space (strings.Fields).
std::vector<std::string> Fields(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
// Splits s at the first sep (strings.Cut).
bool Cut(std::string_view s, std::string_view sep, std::string_view* before, std::string_view* after);

}  // namespace velmora::base
