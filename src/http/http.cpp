/*
 * Holds the lookups handlers make on a request and two ready-made responses. Header fields sit in
 * an ordered list searched without regard to case, so repeated names survive. SetTarget splits a
 * request target into path and query, and the query accessors share one list of pairs that is
 * parsed at first use and kept until the target changes. Error and Redirect set their headers
 * first, then the status, then write the body.
 */
#include "http/http.h"

#include <strings.h>

#include "base/strings.h"
#include "netutil/url.h"

namespace velmora::http {

namespace {

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// Returns the first match. An absent field and an empty one both give an empty string; Has tells
// them apart.
std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (SameName(k, name)) return v;
  }
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (SameName(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (SameName(f.first, name)) return true;
  }
  return false;
}

void Headers::Set(std::string_view name, std::string_view value) {
  // Removing every match first leaves exactly one field of this name, now at the end of the list.
  Del(name);
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return SameName(f.first, name); });
}

// Resolves the path segment by segment: "/a/./b//../c/" pushes a and b, pops b at "..", pushes c
// and gives "/a/c/". A ".." at the root is ignored, so the result never climbs above "/", and a
// trailing slash is kept.
std::string CleanURLPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string in;
  if (p[0] != '/') in.push_back('/');
  in.append(p);
  std::vector<std::string_view> parts;
  std::string_view rest = in;
  size_t pos = 0;
  while (pos <= rest.size()) {
    size_t next = rest.find('/', pos);
    if (next == std::string_view::npos) next = rest.size();
    std::string_view seg = rest.substr(pos, next - pos);
    if (seg.empty() || seg == ".") {
      // skip
    } else if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    pos = next + 1;
  }
  std::string out;
  for (auto s : parts) {
    out.push_back('/');
    out.append(s);
  }
  if (out.empty()) out.push_back('/');
  if (in.size() > 1 && in.back() == '/' && out != "/") out.push_back('/');
  return out;
}

void Request::SetTarget(std::string_view t) {
  target = std::string(t);
  size_t q = t.find('?');
  raw_path = std::string(t.substr(0, q));
  raw_query = q == std::string_view::npos ? std::string() : std::string(t.substr(q + 1));
  std::string decoded;
  // A path whose escapes do not decode is kept in its raw form instead of being refused here.
  path = netutil::PathUnescape(raw_path, &decoded) ? decoded : raw_path;
  // Without the reset, QueryPairs would go on returning the pairs of the previous target.
  query_.reset();
}

std::string Request::PathValue(std::string_view name) const {
  auto it = path_values.find(name);
  return it == path_values.end() ? std::string() : it->second;
}

// The first call fills the cache even though the method is const. The returned reference holds
// until SetTarget clears it.
const std::vector<std::pair<std::string, std::string>>& Request::QueryPairs() const {
  if (!query_) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& part : base::Split(raw_query, "&")) {
      // Parts that are empty or contain a semicolon are dropped: "a=1&b;c=2&&d" yields a with "1"
      // and d with an empty value.
      if (part.empty() || part.find(';') != std::string::npos) continue;
      size_t eq = part.find('=');
      std::string k = netutil::QueryUnescape(std::string_view(part).substr(0, eq));
      std::string v = eq == std::string::npos ? std::string()
                                              : netutil::QueryUnescape(std::string_view(part).substr(eq + 1));
      pairs.emplace_back(std::move(k), std::move(v));
    }
    query_ = std::move(pairs);
  }
  return *query_;
}

std::string Request::Query(std::string_view name) const {
  for (const auto& [k, v] : QueryPairs()) {
    if (k == name) return v;
  }
  return {};
}

bool Request::HasQuery(std::string_view name) const {
  for (const auto& kv : QueryPairs()) {
    if (kv.first == name) return true;
  }
  return false;
}

std::vector<std::string> Request::QueryValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : QueryPairs()) {
    if (k == name) out.push_back(v);
  }
  return out;
}

// The first cookie of that name wins across all Cookie fields. One with an empty value gives an
// empty string, while nullopt means there is none.
std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (const auto& line : headers.Values("Cookie")) {
    for (const auto& part : base::Split(line, ";")) {
      std::string_view p = base::TrimSpace(part);
      size_t eq = p.find('=');
      if (eq == std::string_view::npos) continue;
      if (base::TrimSpace(p.substr(0, eq)) != name) continue;
      std::string_view v = base::TrimSpace(p.substr(eq + 1));
      // The length check keeps a lone quote from being taken as both the opening and the closing
      // one.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return std::nullopt;
}

void Error(ResponseWriter& w, std::string_view message, int status) {
  // A length set earlier would describe a different body from the one written here.
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body.push_back('\n');
  w.Write(body);
}

void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int status) {
  std::string loc(location);
  // Relative locations are resolved against the request path, as browsers would.
  if (loc.empty() || loc[0] != '/') {
    // A location with a scheme is sent unchanged, as is one starting with a slash. For path
    // "/a/b", "../c?x=1" is joined to "/a/" and becomes "/c?x=1".
    if (loc.find("://") == std::string::npos) {
      std::string dir = r.path;
      size_t slash = dir.rfind('/');
      dir = slash == std::string::npos ? "/" : dir.substr(0, slash + 1);
      std::string q;
      size_t qpos = loc.find('?');
      if (qpos != std::string::npos) {
        // The query is set aside so that slashes and dots in it are not cleaned as path segments.
        q = loc.substr(qpos);
        loc = loc.substr(0, qpos);
      }
      bool trailing = !loc.empty() && loc.back() == '/';
      loc = CleanURLPath(dir + loc);
      if (trailing && loc.back() != '/') loc.push_back('/');
      loc += q;
    }
  }
  w.Header().Set("Location", loc);
  if (r.method == "GET" || r.method == "HEAD") {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(status);
  // HEAD gets the same headers as GET but no body; other methods get neither the content type nor
  // the body.
  if (r.method == "GET") {
    w.Write("<a href=\"" + loc + "\">" + (status == 301 ? "Moved Permanently" : "Found") +
            "</a>.\n\n");
  }
}

}  // namespace velmora::http
