/*
 * Turns the text of a velmora link into an action word and, for studio and asset links, an intent
 * for the front end. parseDeepLink splits the text into scheme, host, path and query, then tests
 * the host or the first path segment against the known words in a fixed order. Query values are
 * looked up by name and go through one of the two cleaning functions before they reach the intent.
 * An unusable link comes back with an empty action, which callers have to tell apart from "show".
 */
#include "account/deeplink.h"

#include <vector>

#include "base/strings.h"
#include "netutil/url.h"

namespace velmora::account {

namespace {

// The scheme is stored lower-cased and the path unescaped; host and query stay as written, so the
// query can still be split at "&" before its values are decoded.
struct LinkParts {
  std::string scheme, host, path, query;
};

// Splits scheme://authority/path?query#fragment; false when there is no valid scheme or the
// path holds a bad escape.
bool splitLink(std::string_view s, LinkParts& out) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view scheme = s.substr(0, colon);
  for (size_t i = 0; i < scheme.size(); ++i) {
    char c = scheme[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool ok = alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  out.scheme = base::AsciiLower(scheme);
  std::string_view rest = s.substr(colon + 1);
  // The fragment is cut first, since a "?" behind the "#" belongs to it and must not start a
  // query. A code with a leading "#" therefore has to arrive as %23.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    out.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view auth = rest.substr(0, slash);
    // User info up to the last "@" is dropped; a port stays in host.
    if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
    out.host = std::string(auth);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  return netutil::PathUnescape(rest, &out.path);
}

// The first value of key in a raw query.
std::string firstValue(const std::string& query, std::string_view key) {
  // A name without "=" counts as found with an empty value, so it hides a later pair of the same
  // name. Decoding after the split keeps an escaped "&" inside its value.
  size_t i = 0;
  while (i <= query.size()) {
    size_t amp = query.find('&', i);
    std::string_view part = std::string_view(query).substr(i, amp == std::string::npos ? std::string::npos : amp - i);
    std::string_view k = part, v;
    if (size_t eq = part.find('='); eq != std::string_view::npos) {
      k = part.substr(0, eq);
      v = part.substr(eq + 1);
    }
    if (!part.empty() && netutil::QueryUnescape(k) == key) return netutil::QueryUnescape(v);
    if (amp == std::string::npos) break;
    i = amp + 1;
  }
  return {};
}

// Gives at least one element even for an empty path, so parseDeepLink may read segs[0] unchecked.
// Outer slashes go, inner double ones leave an empty segment: "/a//b/" gives "a", "", "b".
std::vector<std::string> splitPath(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string> out;
  size_t i = 0;
  while (true) {
    size_t slash = path.find('/', i);
    out.emplace_back(path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i));
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return out;
}

}  // namespace

base::Json DeepLinkIntent::ToJson() const {
  base::Json j = base::Json::object();
  j["action"] = action;
  auto put = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  put("style", style);
  put("layout", layout);
  put("color", color);
  put("theme", theme);
  put("code", code);
  return j;
}

std::string cleanDeepLinkCode(std::string_view s) {
  std::string_view v = base::TrimSpace(s);
  if (!v.empty() && v.front() == '#') v.remove_prefix(1);
  v = base::TrimSpace(v);
  if (v.empty() || v.size() > 64) return {};
  int dashes = 0;
  for (char c : v) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.';
    // One character outside the set rejects the whole code instead of being removed, which could
    // turn it into a different code.
    if (!ok) return {};
    if (c == '-') ++dashes;
  }
  if (v.size() == 36 && dashes == 4) return base::AsciiLower(v);
  std::string out(v);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string cleanDeepLinkTheme(std::string_view s) {
  std::string_view v = base::TrimSpace(s);
  std::string out;
  // Counts only the code points kept, so dropped control characters don't use up the 500.
  size_t kept = 0;
  for (size_t i = 0; i < v.size() && kept < 500;) {
    auto [r, w] = base::DecodeRune(v, i);
    i += w;
    if (r < 32 || r == 127) continue;
    base::AppendRune(out, r);
    ++kept;
  }
  // Dropping a control character or stopping at 500 can leave a space at the edge, hence the
  // second trim.
  return std::string(base::TrimSpace(out));
}

ParsedDeepLink parseDeepLink(std::string_view raw) {
  ParsedDeepLink out;
  LinkParts u;
  if (!splitLink(base::TrimSpace(raw), u) || u.scheme != "velmora") return out;
  std::string host = base::AsciiLower(base::TrimSpace(u.host));
  std::vector<std::string> segs = splitPath(u.path);
  std::string first = base::AsciiLower(base::TrimSpace(segs[0]));
  auto is = [&](std::string_view word) { return host == word || (host.empty() && first == word); };

  if (is("auth") || base::AsciiLower(u.path).rfind("/auth", 0) == 0) {
    out.action = "auth";
    return out;
  }
  if (is("studio")) {
    DeepLinkIntent in;
    in.action = "studio";
    in.theme = cleanDeepLinkTheme(firstValue(u.query, "theme"));
    // "prompt" is read only when "theme" is missing or cleans to nothing.
    if (in.theme.empty()) in.theme = cleanDeepLinkTheme(firstValue(u.query, "prompt"));
    in.style = cleanDeepLinkCode(firstValue(u.query, "style"));
    in.layout = cleanDeepLinkCode(firstValue(u.query, "layout"));
    in.color = cleanDeepLinkCode(firstValue(u.query, "color"));
    out.action = "studio";
    out.intent = std::move(in);
    return out;
  }
  if (is("asset") || is("style") || is("layout")) {
    std::string rawCode = firstValue(u.query, "code");
    if (rawCode.empty()) rawCode = firstValue(u.query, "id");
    if (rawCode.empty()) {
      if (!host.empty()) rawCode = segs[0];
      else if (segs.size() > 1) rawCode = segs[1];
    }
    std::string code = cleanDeepLinkCode(rawCode);
    // Without a usable code the action stays empty; the link doesn't fall through to "show".
    if (code.empty()) return out;
    out.action = "asset";
    out.intent = DeepLinkIntent{"asset", {}, {}, {}, {}, code};
    return out;
  }
  out.action = "show";
  return out;
}

}  // namespace velmora::account
