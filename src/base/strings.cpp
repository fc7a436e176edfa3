/*
 * Reads, cuts and rewrites UTF-8 text held as plain bytes. DecodeRune is the base: loops over
 * characters step by the width it returns, which is at least 1 inside the text, so they advance
 * over invalid bytes too. kRuneError with width 1 means a bad byte, while a real U+FFFD in the
 * text has width 3; code that keeps or rejects bad bytes tests both. Character classes and case
 * mapping come from utf8proc. The trimming functions and Cut return views into the caller's text,
 * which must outlive them.
 */
#include "base/strings.h"

#include <utf8proc.h>

#include <cstdint>
#include <cstring>

namespace velmora::base {

std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  // Width 0 appears only here, at or past the end; a loop that steps by the width must check its
  // index first or it would stand still.
  if (i >= s.size()) return {kRuneError, 0};
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t n;
  char32_t r;
  char32_t min;
  // C0 and C1 could only begin overlong forms, and F5 upwards would pass U+10FFFF, so none of them
  // counts as a lead byte. min is the smallest value that needs n bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) { n = 2; r = b0 & 0x1F; min = 0x80; }
  else if (b0 >= 0xE0 && b0 <= 0xEF) { n = 3; r = b0 & 0x0F; min = 0x800; }
  else if (b0 >= 0xF0 && b0 <= 0xF4) { n = 4; r = b0 & 0x07; min = 0x10000; }
  else return {kRuneError, 1};
  if (i + n > s.size()) return {kRuneError, 1};
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {kRuneError, 1};
    // Each continuation byte adds six bits: E4 B8 AD gives 0x4, then 0x138, then 0x4E2D.
    r = (r << 6) | (b & 0x3F);
  }
  // Refuses overlong forms (E0 80 80 decodes to 0, below 0x800), values past U+10FFFF and
  // surrogates (ED A0 80 is 0xD800).
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
  return {r, n};
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values past U+10FFFF have no UTF-8 form; they become U+FFFD so that the bytes
  // appended are well formed.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::u32string Runes(std::string_view s) {
  std::u32string out;
  // A character takes at least one byte, so the byte count is enough room and the loop never
  // reallocates.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    out.push_back(r);
    i += n;
  }
  return out;
}

std::string FromRunes(std::u32string_view rs) {
  std::string out;
  out.reserve(rs.size());
  for (char32_t r : rs) AppendRune(out, r);
  return out;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (r == kRuneError && n == 1) return false;
    i += n;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  // True while inside a run of bad bytes, so that the run gets one replacement: a, FF, FE, b with
  // "?" gives "a?b".
  bool in_bad = false;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      in_bad = false;
      ++i;
      continue;
    }
    auto [r, n] = DecodeRune(s, i);
    if (r == kRuneError && n == 1) {
      if (!in_bad) out.append(replacement);
      in_bad = true;
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    in_bad = false;
    i += n;
  }
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t c = 0;
  // An invalid byte counts as one character, as it does in RuneOffset, so the two agree on
  // positions.
  for (size_t i = 0; i < s.size(); ++c) i += DecodeRune(s, i).second;
  return c;
}

size_t RuneOffset(std::string_view s, size_t n) {
  size_t i = 0;
  // Stops at the end of the text when n is larger than its character count, so the result can be
  // used in substr as it is.
  for (size_t c = 0; c < n && i < s.size(); ++c) i += DecodeRune(s, i).second;
  return i;
}

std::string TruncateRunes(std::string_view s, size_t n) { return std::string(s.substr(0, RuneOffset(s, n))); }

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
      return true;
  }
  // No space character lies between U+00A0 and U+1680, so most text is answered without the table
  // lookup.
  if (r < 0x1680) return false;
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

bool IsHan(char32_t r) { return r >= 0x3400 && r <= 0x9FFF; }

bool ContainsHan(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (IsHan(r)) return true;
    i += n;
  }
  return false;
}

bool IsLetter(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  auto c = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  // utf8proc numbers the letter categories LU, LL, LT, LM and LO in a row, so two comparisons
  // cover them.
  return c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_LO;
}

bool IsDigit(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  return utf8proc_category(static_cast<utf8proc_int32_t>(r)) == UTF8PROC_CATEGORY_ND;
}

bool IsPunct(char32_t r) {
  auto c = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  // PC to PO are also consecutive. Symbols have categories of their own, so '+' and '$' are not
  // punctuation here.
  return c >= UTF8PROC_CATEGORY_PC && c <= UTF8PROC_CATEGORY_PO;
}

std::string_view TrimLeftSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto [r, n] = DecodeRune(s, i);
    if (!IsSpace(r)) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view TrimRightSpace(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    // Step back to the start of the last character.
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    // For "a" followed by U+3000 (E3 80 80), end is 4 and start has moved from 3 to 1; the width
    // of 3 reaches end exactly, so the whole space is dropped.
    auto [r, n] = DecodeRune(s, start);
    if (start + n != end) {  // invalid tail byte: not space
      break;
    }
    if (!IsSpace(r)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view TrimSpace(std::string_view s) { return TrimRightSpace(TrimLeftSpace(s)); }

std::string_view Trim(std::string_view s, std::string_view cutset) {
  size_t b = s.find_first_not_of(cutset);
  // Here s is empty or made up of cutset bytes alone; past this point the search from the right
  // must find something.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(cutset);
  return s.substr(b, e - b + 1);
}

std::string_view TrimPrefix(std::string_view s, std::string_view p) {
  return s.starts_with(p) ? s.substr(p.size()) : s;
}
std::string_view TrimSuffix(std::string_view s, std::string_view p) {
  return s.ends_with(p) ? s.substr(0, s.size() - p.size()) : s;
}

std::string FirstNonBlank(std::initializer_list<std::string_view> values) {
  for (auto v : values)
    if (!TrimSpace(v).empty()) return std::string(v);
  return {};
}

std::string FirstNonBlankTrimmed(std::initializer_list<std::string_view> values) {
  // The trimmed view points into the temporary string, which lives until the end of this
  // expression, just long enough to be copied.
  return std::string(TrimSpace(FirstNonBlank(values)));
}

namespace {
// Applies f to each character and encodes the result again. ASCII results are written as a single
// byte, so f must map ASCII to ASCII.
template <class F>
std::string mapRunes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(f(b)));
      ++i;
      continue;
    }
    auto [r, n] = DecodeRune(s, i);
    if (r == kRuneError && n == 1) {
      out.push_back(s[i]);  // keep invalid bytes as they are
    } else {
      AppendRune(out, f(r));
    }
    i += n;
  }
  return out;
}
}  // namespace

// Takes the cheapest path that fits at each position: eight ASCII bytes together, one ASCII byte,
// a three-byte copy, or a full decode with a table lookup. The output may differ in length from s,
// since a lower-case form can need fewer or more bytes.
void AppendLower(std::string& out, std::string_view s) {
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  auto cont = [&](size_t at) { return at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80; };
  size_t i = 0;
  while (i < s.size()) {
    for (; i + 8 <= s.size(); i += 8) {
      uint64_t w;
      // memcpy reads the word at any alignment. Byte order does not matter, since each byte is
      // changed on its own and goes back to its place.
      std::memcpy(&w, s.data() + i, 8);
      // One non-ASCII byte sends the word to the paths below, which take one character and then
      // come back to this loop.
      if (w & kHigh) break;
      // Bit 7 of each byte: at least 'A' xor above 'Z'; no byte carries into the next.
      uint64_t upper = ((w + 0x3F3F3F3F3F3F3F3Full) ^ (w + 0x2525252525252525ull)) & kHigh;
      // Moves bit 7 to bit 5, the 0x20 between the cases. 'A' (0x41) gives 0x80 and 0x66, which
      // differ in bit 7, so it is lowered; '[' (0x5B) gives 0x9A and 0x80, which do not.
      w |= upper >> 2;
      char lowered[8];
      std::memcpy(lowered, &w, 8);
      out.append(lowered, 8);
    }
    if (i >= s.size()) break;
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : static_cast<char>(b));
      ++i;
      continue;
    }
    // Runes without case that Chinese text is made of (U+3000-U+9FFF, the full-width punctuation
    // U+FF00-U+FF20) are copied as they are.
    auto b1 = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
    auto b2 = i + 2 < s.size() ? static_cast<unsigned char>(s[i + 2]) : 0;
    // E3 to E9 with two continuation bytes is exactly U+3000 to U+9FFF. The last range ends before
    // full-width A (EF BC A1), which has a lower case. Cut-off or malformed sequences fail cont
    // and go to DecodeRune.
    if (((b >= 0xE3 && b <= 0xE9) || (b == 0xEF && b1 == 0xBC && b2 <= 0xA0)) && cont(i + 1) && cont(i + 2)) {
      out.append(s.data() + i, 3);
      i += 3;
      continue;
    }
    auto [r, n] = DecodeRune(s, i);
    if (r == kRuneError && n == 1) {
      out.push_back(s[i]);  // keep invalid bytes as they are
    } else {
      AppendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))));
    }
    i += n;
  }
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendLower(out, s);
  return out;
}

std::string ToUpper(std::string_view s) {
  return mapRunes(s, [](char32_t r) -> char32_t {
    if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
    return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
  });
}

std::string AsciiLower(std::string_view s) {
  std::string out(s.size(), '\0');
  const char* in = s.data();
  char* o = out.data();
  // Without a branch, so that the compiler lowers whole vectors at a time (notes run to megabytes).
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(in[i]);
    // The unsigned subtraction maps A-Z to 0-25 and wraps the rest to 26 or more ('@' gives 255,
    // '[' gives 26), so one comparison tests the range. Bytes of non-ASCII characters stay as they
    // are.
    o[i] = static_cast<char>(c | (static_cast<unsigned char>(c - 'A') < 26 ? 0x20 : 0));
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    // Two ASCII letters fold alike only as ASCII (header names and keywords are all ASCII).
    const auto ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
    if (ca < 0x80 && cb < 0x80) {
      if (ca != cb) {
        const unsigned la = ca | 0x20u;
        // Setting bit 0x20 also makes '@' equal to '`' and '[' equal to '{', so the result must be
        // a letter as well.
        if (la != (cb | 0x20u) || la < 'a' || la > 'z') return false;
      }
      ++i;
      ++j;
      continue;
    }
    // One side may still be ASCII: the Kelvin sign U+212A lower-cases to k. Widths can differ, so
    // i and j move separately.
    auto [ra, na] = DecodeRune(a, i);
    auto [rb, nb] = DecodeRune(b, j);
    i += na;
    j += nb;
    if (ra == rb) continue;
    auto la = utf8proc_tolower(static_cast<utf8proc_int32_t>(ra));
    auto lb = utf8proc_tolower(static_cast<utf8proc_int32_t>(rb));
    if (la == lb) continue;
    // Catches characters that share only their upper case, such as the two small sigmas U+03C2 and
    // U+03C3.
    if (utf8proc_toupper(static_cast<utf8proc_int32_t>(ra)) == utf8proc_toupper(static_cast<utf8proc_int32_t>(rb))) continue;
    return false;
  }
  // Both texts must be used up; otherwise a mere prefix would count as equal.
  return i == a.size() && j == b.size();
}

// Builds lower-case copies of both texts on each call. An empty n is found in any text.
bool ContainsFold(std::string_view h, std::string_view n) { return Contains(ToLower(h), ToLower(n)); }

bool Contains(std::string_view s, std::string_view sub) { return s.find(sub) != std::string_view::npos; }

// A positive n caps the number of pieces and the last keeps the rest unsplit: "a,b,c" with n = 2
// gives "a" and "b,c". Zero gives none, and a negative n sets no limit.
std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n) {
  std::vector<std::string> out;
  if (n == 0) return out;
  // An empty separator splits into characters. Empty text then gives no pieces, whereas with a
  // real separator it gives one empty piece.
  if (sep.empty()) {
    for (size_t i = 0; i < s.size();) {
      if (n > 0 && static_cast<int>(out.size()) == n - 1) {
        out.emplace_back(s.substr(i));
        return out;
      }
      auto w = DecodeRune(s, i).second;
      out.emplace_back(s.substr(i, w));
      i += w;
    }
    return out;
  }
  size_t start = 0;
  for (;;) {
    if (n > 0 && static_cast<int>(out.size()) == n - 1) break;
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) break;
    out.emplace_back(s.substr(start, p - start));
    start = p + sep.size();
  }
  out.emplace_back(s.substr(start));
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) { return SplitN(s, sep, -1); }

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  // npos means that no word is open; otherwise this is the byte where the current word began.
  size_t start = std::string_view::npos;
  while (i < s.size()) {
    auto [r, n] = DecodeRune(s, i);
    if (IsSpace(r)) {
      if (start != std::string_view::npos) {
        out.emplace_back(s.substr(start, i - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  // A word that runs to the end of the text has no space after it to close it in the loop.
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty from would match at start again and again without moving it, and the loop would not
  // end.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(from, start);
    if (p == std::string_view::npos) break;
    out.append(s.substr(start, p - start));
    out.append(to);
    // Goes on after the match in s, so inserted text is not searched again: "aaa" with "aa"
    // replaced by "a" gives "aa".
    start = p + from.size();
  }
  out.append(s.substr(start));
  return out;
}

// Either output may be null. Without a match, before gets all of s and after becomes empty. The
// views come in by value, so an output may be the very variable passed as s.
bool Cut(std::string_view s, std::string_view sep, std::string_view* before, std::string_view* after) {
  size_t p = s.find(sep);
  if (p == std::string_view::npos) {
    if (before) *before = s;
    if (after) *after = {};
    return false;
  }
  if (before) *before = s.substr(0, p);
  if (after) *after = s.substr(p + sep.size());
  return true;
}

}  // namespace velmora::base
