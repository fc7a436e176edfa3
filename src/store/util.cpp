/*
 * Turns stored JSON text into a spliceable value and writes arbitrary bytes as a quoted string in
 * the style of Go.
 */
#include "store/util.h"

#include "base/strings.h"

namespace velmora::store {

base::Json rawJSONValue(const std::string& raw) {
  if (raw.empty()) return nullptr;
  return base::RawJSON(raw);
}

std::string goQuote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    // Unsigned, because a plain char may be negative from 0x80 up, which would pass the ASCII test
    // and index kHex out of range.
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\v': out += "\\v"; break;
        default:
          if (b < 0x20 || b == 0x7f) {
            out += "\\x";
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xF]);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      ++i;
      continue;
    }
    auto [r, n] = base::DecodeRune(s, i);
    // The width tells a broken byte from a real U+FFFD, which is three bytes long and is copied as
    // it stands; a stray 0xff becomes \xff.
    if (r == base::kRuneError && n == 1) {
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += "\"";
  return out;
}

}  // namespace velmora::store
