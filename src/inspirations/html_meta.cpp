/*
 * Extracts title, meta data and readable text from HTML by running regular expressions over the
 * raw string. parseHTMLMetadata takes the title first, then lets meta tags override or complete
 * it, and finally strips unwanted elements from a copy to collect text blocks. Text from all three
 * steps passes through the entity decoder, and picture references are made absolute before they
 * join the list. The patterns are compiled once and shared by later calls.
 */
#include "inspirations/html_meta.h"

#include <re2/re2.h>

#include <algorithm>
#include <map>

#include "base/strings.h"
#include "netutil/url.h"

namespace velmora::inspirations {

namespace {

struct Entity {
  std::string_view name, text;
};
constexpr Entity kEntities[] = {
#include "inspirations/html_entities.inc"
};

// Binary search, so the included table must be sorted by name in byte order. Names with and
// without the final ";" are separate entries. The result points into the static table; null means
// unknown.
const std::string_view* lookupEntity(std::string_view name) {
  auto it = std::lower_bound(std::begin(kEntities), std::end(kEntities), name,
                             [](const Entity& e, std::string_view n) { return e.name < n; });
  if (it != std::end(kEntities) && it->name == name) return &it->text;
  return nullptr;
}

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Numeric references in 0x80..0x9F name the Windows-1252 characters, as browsers read them.
constexpr char32_t kC1[32] = {0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                              0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
                              0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                              0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};

}  // namespace

// Works in one pass and does not read its own output again, so "&amp;lt;" becomes "&lt;" and not
// "<". Whatever is not a known reference is copied unchanged.
std::string DecodeHTMLEntities(std::string_view s) {
  if (s.find('&') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c != '&') {
      out.push_back(c);
      ++i;
      continue;
    }
    size_t j = i + 1;
    if (j < s.size() && s[j] == '#') {
      ++j;
      bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
      if (hex) ++j;
      size_t start = j;
      uint64_t v = 0;
      while (j < s.size() && (hex ? std::isxdigit(static_cast<unsigned char>(s[j])) : std::isdigit(static_cast<unsigned char>(s[j])))) {
        char d = s[j];
        // Setting bit 0x20 turns "A" to "F" into lower case, so one subtraction serves both cases.
        uint64_t digit = d <= '9' ? uint64_t(d - '0') : uint64_t((d | 0x20) - 'a' + 10);
        // Once v exceeds the largest code point it stops growing, so a long run of digits cannot
        // overflow; the remaining digits are still consumed.
        if (v <= 0x10FFFF) v = v * (hex ? 16 : 10) + digit;
        ++j;
      }
      if (j == start) {  // "&#" without digits stays as written
        out.push_back('&');
        ++i;
        continue;
      }
      if (j < s.size() && s[j] == ';') ++j;
      char32_t r;
      // "&#150;" gives v = 0x96, index 22 of the table, which is 0x2013, an en dash. Zero,
      // surrogates and values past 0x10FFFF become the replacement character 0xFFFD.
      if (v >= 0x80 && v <= 0x9F) r = kC1[v - 0x80];
      else if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) r = 0xFFFD;
      else r = char32_t(v);
      base::AppendRune(out, r);
      i = j;
      continue;
    }
    while (j < s.size() && isAlnum(s[j])) ++j;
    std::string_view name = s.substr(i + 1, j - i - 1);
    if (!name.empty()) {
      // The full name with its ";" is tried first, so that a shorter legacy name cannot take its
      // beginning.
      if (j < s.size() && s[j] == ';') {
        std::string withSemi = std::string(name) + ";";
        if (const auto* t = lookupEntity(withSemi)) {
          out.append(*t);
          i = j + 1;
          continue;
        }
      }
      // Legacy references need no ";": the longest such name that starts the run.
      bool done = false;
      // For "&notit;" the lengths 5 and 4 find nothing and 3 finds "not", so the output is "¬it;":
      // i moves just past the matched letters and the rest is copied as text.
      for (size_t n = std::min<size_t>(name.size(), 32); n > 1; --n) {
        if (const auto* t = lookupEntity(name.substr(0, n))) {
          out.append(*t);
          i = i + 1 + n;
          done = true;
          break;
        }
      }
      if (done) continue;
    }
    // No match: the "&" alone is emitted, and the letters after it follow as ordinary characters.
    out.push_back('&');
    ++i;
  }
  return out;
}

void appendUniqueURL(std::vector<std::string>& list, std::string_view address) {
  std::string a(base::TrimSpace(address));
  if (a.empty() || std::find(list.begin(), list.end(), a) != list.end()) return;
  list.push_back(std::move(a));
}

// The reference is decoded first because attribute values write "&" as "&amp;". The two prefixes
// are rejected before the base is parsed, since with an unusable base the reference is returned as
// it stands.
std::string resolveAbsURL(std::string_view baseURL, std::string_view ref) {
  std::string r(base::TrimSpace(DecodeHTMLEntities(ref)));
  if (r.empty() || r.rfind("data:", 0) == 0 || r.rfind("javascript:", 0) == 0) return {};
  auto b = netutil::ParseURL(baseURL);
  if (!b) return r;
  auto u = netutil::ResolveReference(*b, r);
  if (!u) return {};
  if (u->scheme != "http" && u->scheme != "https") return {};
  return u->String();
}

namespace {

// RE2 has no backreferences, so a closing tag cannot be tied to its opening one in a single
// pattern: drop holds one pattern per element name, while block accepts any listed closing tag. In
// attr, groups 2 to 4 are the double-quoted, single-quoted and bare value. spaces leaves out the
// newline, so line breaks in a text survive.
struct Patterns {
  RE2 title{R"re((?is)<title[^>]*>(.*?)</title\s*>)re"};
  RE2 tag{R"re((?s)<[^>]*>)re"};
  RE2 spaces{R"re([ \t\f\r]+)re"};
  RE2 meta{R"re((?is)(<meta\b[^>]*>))re"};
  RE2 attr{R"re(([A-Za-z0-9:_-]+)\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s"'>]+)))re"};
  std::vector<std::unique_ptr<RE2>> drop;
  RE2 block{R"re((?is)<(?:p|h1|h2|h3|blockquote|pre|code|li)\b[^>]*>(.*?)</(?:p|h1|h2|h3|blockquote|pre|code|li)\s*>)re"};
  Patterns() {
    for (const char* n : {"script", "style", "noscript", "svg", "nav", "header", "footer"}) {
      drop.push_back(std::make_unique<RE2>(std::string("(?is)<") + n + "\\b[^>]*>.*?</" + n + "\\s*>"));
    }
  }
};

const Patterns& P() {
  static const Patterns p;
  return p;
}

// Tags go before entities are decoded; in the other order an escaped "&lt;b&gt;" would turn into a
// tag and be lost. Each tag becomes a space, so words on either side of it do not run together.
std::string cleanText(std::string_view inner) {
  std::string s(inner);
  RE2::GlobalReplace(&s, P().tag, " ");
  s = DecodeHTMLEntities(s);
  RE2::GlobalReplace(&s, P().spaces, " ");
  return std::string(base::TrimSpace(s));
}

}  // namespace

HTMLMeta parseHTMLMetadata(std::string_view html, std::string_view baseURL) {
  HTMLMeta m;
  re2::StringPiece in(html.data(), html.size());
  re2::StringPiece t;
  if (RE2::PartialMatch(in, P().title, &t)) m.Title = cleanText(std::string_view(t.data(), t.size()));

  {
    re2::StringPiece rest = in;
    re2::StringPiece tagText;
    // FindAndConsume moves rest past each match; the counter bounds the work on a page with very
    // many meta tags.
    for (int n = 0; n < 120 && RE2::FindAndConsume(&rest, P().meta, &tagText); ++n) {
      std::map<std::string, std::string> attrs;
      re2::StringPiece a(tagText);
      std::string name, dq, sq, bare;
      while (RE2::FindAndConsume(&a, P().attr, &name, &dq, &sq, &bare)) {
        // An alternative of the pattern that did not match comes back empty, so the first value
        // with visible text is the one written.
        std::string v = !base::TrimSpace(dq).empty() ? dq : !base::TrimSpace(sq).empty() ? sq : bare;
        attrs[base::AsciiLower(name)] = std::string(base::TrimSpace(DecodeHTMLEntities(v)));
      }
      std::string key = base::AsciiLower(!attrs["property"].empty() ? attrs["property"] : attrs["name"]);
      const std::string& content = attrs["content"];
      // The bounds are the shortest and longest keys handled below, "author" with 6 and
      // "twitter:description" with 19. A longer key added to the chain needs a wider bound.
      if (key.empty() || content.empty() || key.size() < 6 || key.size() > 19) continue;
      if (key == "og:title" || key == "twitter:title") {
        // The last of these tags wins and replaces the title element. For descriptions
        // og:description overrides, while the others fill an empty field; for the author the first
        // value stays.
        m.Title = content;
      } else if (key == "og:description") {
        m.Description = content;
      } else if (key == "description" || key == "twitter:description") {
        if (m.Description.empty()) m.Description = content;
      } else if (key == "author" || key == "og:site_name" || key == "twitter:creator") {
        if (m.Author.empty()) m.Author = content;
      } else if (key == "og:image" || key == "og:image:url" || key == "twitter:image" || key == "twitter:image:src") {
        std::string abs = resolveAbsURL(baseURL, content);
        if (!abs.empty()) appendUniqueURL(m.Images, abs);
      }
    }
  }

  std::string body(html);
  // Done on a copy, and before blocks are sought, so that list items of a menu or text inside a
  // script do not count as body text.
  for (const auto& re : P().drop) RE2::GlobalReplace(&body, *re, " ");
  re2::StringPiece rest(body);
  re2::StringPiece inner;
  std::vector<std::string> kept;
  size_t total = 0;
  // Every match counts towards the 40, including blocks dropped for being short. The total is
  // tested before a block is taken and blocks are kept whole, so with 2,390 characters collected
  // one more still enters at full length.
  for (int n = 0; n < 40 && total < 2400 && RE2::FindAndConsume(&rest, P().block, &inner); ++n) {
    std::string b = cleanText(std::string_view(inner.data(), inner.size()));
    size_t len = base::RuneCount(b);
    // Texts of seven characters or fewer, such as button labels, are left out. Characters are
    // counted, not bytes, so Chinese text is measured like Latin.
    if (len <= 7) continue;
    total += len;
    kept.push_back(std::move(b));
  }
  m.BodyText = base::Join(kept, "\n\n");
  return m;
}

}  // namespace velmora::inspirations
