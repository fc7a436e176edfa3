/*
 * Splits, builds and checks URLs, and escapes, decodes and edits query text. Parsing is left to
 * libcurl's URL API: each entry point takes a CurlUse, sets the text on a CURLU handle and, if
 * that succeeds, copies the parts into plain strings through FromHandle, so no result refers to
 * libcurl memory. The query functions need no libcurl: they walk raw text with ForEachPair,
 * compare decoded keys and carry untouched entries over byte for byte.
 */
#include "netutil/url.h"

#include "netutil/curl_lib.h"

#include <algorithm>
#include <charconv>
#include <memory>

namespace velmora::netutil {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { lib().curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

// Copies one part out and frees libcurl's buffer. A part that is absent or can't be read gives "",
// so callers can't tell the two apart.
std::string Part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* v = nullptr;
  if (lib().curl_url_get(u, part, &v, flags) != CURLUE_OK || !v) return {};
  std::string s(v);
  lib().curl_free(v);
  return s;
}

// Every parse needs the library (a use of it held until the parse is done); an address cannot be
// read without it.
base::Status needCurl(const CurlUse& use, std::string_view what) {
  // kUnavailable separates a library that didn't load from a malformed address, which is
  // kInvalidArgument.
  if (use) return {};
  return base::Fail(base::Error(fmt::format("parse \"{}\": {}", what, CurlLoadError()), base::ErrorKind::kUnavailable));
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

// Turns a parsed handle into a URL; scheme and host are lowered so that later comparisons can be
// exact.
base::Result<URL> FromHandle(CURLU* u) {
  URL out;
  out.scheme = Lower(Part(u, CURLUPART_SCHEME));
  std::string user = Part(u, CURLUPART_USER);
  std::string pass = Part(u, CURLUPART_PASSWORD);
  out.user = pass.empty() ? user : user + ":" + pass;
  out.host = Lower(Part(u, CURLUPART_HOST));
  // "[::1]" is stored as "::1"; HostPort puts the brackets back when it sees the colon.
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  out.port = Part(u, CURLUPART_PORT);
  out.path = Part(u, CURLUPART_PATH);
  out.query = Part(u, CURLUPART_QUERY);
  out.fragment = Part(u, CURLUPART_FRAGMENT);
  return out;
}

// Accepts schemes libcurl can't fetch itself, and spaces, which are percent-encoded. ParseOrigin
// passes only the first of these flags.
const unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE;

}  // namespace

std::string URL::HostPort() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) h += ":" + port;
  return h;
}

// A written port must be a number to its last character: "8080" gives 8080, while "80a" or a value
// too large for int gives 0. A scheme not listed here falls back to 80.
int URL::EffectivePort() const {
  if (!port.empty()) {
    int n = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    return ec == std::errc() && end == port.data() + port.size() ? n : 0;
  }
  if (scheme == "https") return 443;
  if (scheme == "socks" || scheme == "socks5" || scheme == "socks5h" || scheme == "socks4") return 1080;
  return 80;
}

// The fragment is left out, since HTTP doesn't send it to the server.
std::string URL::RequestURI() const {
  std::string p = path.empty() ? "/" : path;
  if (!query.empty()) p += "?" + query;
  return p;
}

// Puts the parts back together as text; ResolveReference feeds this to libcurl as the base.
std::string URL::String() const {
  std::string s = scheme + "://";
  if (!user.empty()) s += user + "@";
  s += HostPort();
  s += path;
  if (!query.empty()) s += "?" + query;
  if (!fragment.empty()) s += "#" + fragment;
  return s;
}

base::Result<URL> ParseURL(std::string_view s) {
  CurlUse use;
  VTRY(needCurl(use, s));
  // Declared after use, so it is destroyed first: the handle is cleaned up while the library is
  // still held.
  UrlPtr u(lib().curl_url());
  // A string_view needn't end in a NUL, which curl_url_set relies on, hence the copy.
  std::string text(s);
  CURLUcode rc = lib().curl_url_set(u.get(), CURLUPART_URL, text.c_str(), kParseFlags);
  if (rc != CURLUE_OK) {
    return base::Fail(base::Error(fmt::format("parse \"{}\": {}", text, lib().curl_url_strerror(rc)),
                                  base::ErrorKind::kInvalidArgument));
  }
  return FromHandle(u.get());
}

base::Result<URL> ResolveReference(const URL& base, std::string_view ref) {
  CurlUse use;
  VTRY(needCurl(use, ref));
  UrlPtr u(lib().curl_url());
  std::string b = base.String();
  if (lib().curl_url_set(u.get(), CURLUPART_URL, b.c_str(), kParseFlags) != CURLUE_OK) {
    return base::Fail(base::Error("parse \"" + b + "\": invalid base", base::ErrorKind::kInvalidArgument));
  }
  std::string r(ref);
  CURLUcode rc = lib().curl_url_set(u.get(), CURLUPART_URL, r.c_str(), kParseFlags);
  if (rc != CURLUE_OK) {
    return base::Fail(base::Error(fmt::format("parse \"{}\": {}", r, lib().curl_url_strerror(rc)),
                                  base::ErrorKind::kInvalidArgument));
  }
  return FromHandle(u.get());
}

// The text itself is checked as well as the parsed parts, because an empty part leaves no trace
// after parsing.
base::Result<Origin> ParseOrigin(std::string_view s) {
  auto bad = [&](std::string_view why) {
    return base::Fail(base::Error(fmt::format("origin \"{}\": {}", s, why), base::ErrorKind::kInvalidArgument));
  };
  // libcurl reads "\\" as part of a user name; browsers read it as "/". Neither belongs in an origin.
  if (s.find('\\') != std::string_view::npos) return bad("backslash");
  if (s.find("://") == std::string_view::npos) return bad("no scheme");
  CurlUse use;
  if (!use) return bad(CurlLoadError());
  UrlPtr u(lib().curl_url());
  std::string text(s);
  CURLUcode rc = lib().curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return bad(lib().curl_url_strerror(rc));
  URL url = VTRY(FromHandle(u.get()));
  if (!url.user.empty() || text.find('@') != std::string::npos) return bad("user part");
  // Likewise a bare "?" or "#" leaves query and fragment empty and is found only in the text. A
  // path of "/" passes, as libcurl reports it even when none was written.
  if ((url.path != "/" && !url.path.empty()) || !url.query.empty() || !url.fragment.empty() ||
      text.find_first_of("?#") != std::string::npos) {
    return bad("more than an origin");
  }
  if (url.host.empty()) return bad("no host");
  return Origin{url.scheme, url.host, url.port};
}

// Works on bytes, so a UTF-8 character becomes several escapes: "é" turns into "%C3%A9".
std::string QueryEscape(std::string_view s) {
  // Every byte but the unreserved ones is escaped, as Go does; a space is written as "+".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else if (c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High four bits first: "/" is 0x2F, giving "2" and then "F".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

namespace {

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte of the escape "%XY" at s[i], or -1.
int EscapeAt(std::string_view s, size_t i) {
  // Both digits must lie inside s, so "%4" at the end is no escape.
  if (s[i] != '%' || i + 2 >= s.size()) return -1;
  int hi = HexVal(s[i + 1]), lo = HexVal(s[i + 2]);
  // "%2F" gives 2 * 16 + 15 = 47, the code of "/".
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

}  // namespace

std::string PathEscape(std::string_view segment) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because isalnum is undefined for negative values and the shifts below need 0 to 255.
  for (unsigned char c : segment) {
    bool keep = std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' ||
                c == '+' || c == ':' || c == '=' || c == '@';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Builds the result aside, so *out is unchanged when false is returned.
bool PathUnescape(std::string_view in, std::string* out) {
  std::string res;
  res.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      res.push_back(in[i]);
      continue;
    }
    int b = EscapeAt(in, i);
    if (b < 0) return false;
    res.push_back(static_cast<char>(b));
    // Skips the two digits; the loop's ++i steps over the "%".
    i += 2;
  }
  *out = std::move(res);
  return true;
}

std::string QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (int b = EscapeAt(s, i); b >= 0) {
      out += static_cast<char>(b);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

namespace {

// Calls f(entry, key, value) with raw, still escaped views into q, skipping empty entries.
// "a=1&&b" gives ("a=1", "a", "1") and ("b", "b", "").
template <class F>
void ForEachPair(std::string_view q, F f) {
  size_t start = 0;
  while (start <= q.size()) {
    size_t amp = q.find('&', start);
    std::string_view kv = q.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!kv.empty()) {
      size_t eq = kv.find('=');
      f(kv, kv.substr(0, eq), eq == std::string_view::npos ? std::string_view{} : kv.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
}

}  // namespace

// The first entry with the key wins. key is given decoded, so "a b" matches both "a+b" and
// "a%20b".
std::string QueryValue(std::string_view query, std::string_view key) {
  std::string found;
  bool have = false;
  ForEachPair(query, [&](std::string_view, std::string_view k, std::string_view v) {
    if (!have && QueryUnescape(k) == key) {
      found = QueryUnescape(v);
      have = true;
    }
  });
  return found;
}

// Removes every entry with this key; the others keep their original escaping.
std::string QueryDel(std::string_view query, std::string_view key) {
  std::string out;
  ForEachPair(query, [&](std::string_view kv, std::string_view k, std::string_view) {
    if (QueryUnescape(k) == key) return;
    if (!out.empty()) out += '&';
    out += kv;
  });
  return out;
}

// The first match is replaced in place and later duplicates are dropped: setting a to 9 in
// "a=1&b=2&a=3" gives "a=9&b=2". A key not found is appended.
std::string QuerySet(std::string_view query, std::string_view key, std::string_view value) {
  std::string out;
  bool placed = false;
  std::string entry = QueryEscape(key) + "=" + QueryEscape(value);
  ForEachPair(query, [&](std::string_view kv, std::string_view k, std::string_view) {
    if (QueryUnescape(k) == key) {
      if (placed) return;
      placed = true;
      if (!out.empty()) out += '&';
      out += entry;
      return;
    }
    if (!out.empty()) out += '&';
    out += kv;
  });
  if (!placed) {
    if (!out.empty()) out += '&';
    out += entry;
  }
  return out;
}

}  // namespace velmora::netutil
