// URLs as the HTTP client and its callers see them (parsed by libcurl's URL parser, so that what
// is checked is exactly what is fetched).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::netutil {

struct URL {
  std::string scheme;    // lower case
  std::string user;      // user:password, empty when absent
  std::string host;      // without IPv6 brackets, lower case
  std::string port;      // as written, empty when absent
  std::string path;      // "/" at least for http(s)
  std::string query;     // without "?"
  std::string fragment;  // without "#"

  // Host with brackets for IPv6, and ":port" when a port is given.
  std::string HostPort() const;
  // The port, or the scheme's default (http 80, https 443, socks* 1080), as a number.
  int EffectivePort() const;
  // path + "?" + query when a query is present.
  std::string RequestURI() const;
  std::string String() const;
};

// Parses an absolute URL of any scheme. Fails with "parse \"<s>\": <reason>".
base::Result<URL> ParseURL(std::string_view s);
// Resolves ref (absolute or relative, as a Location header or a link holds) against base.
base::Result<URL> ResolveReference(const URL& base, std::string_view ref);

// The origin of a request's Origin header: scheme "://" host [":" port] and nothing else (an
// optional "/" aside). Parsed by the same URL parser as every fetch, so a user part, a path, a
// query or a stray backslash (as in "http://evil.com\@localhost") is refused rather than read
// differently from a browser.
struct Origin {
  std::string scheme;  // lower case
  std::string host;    // lower case, without IPv6 brackets
  std::string port;    // empty when absent
};
base::Result<Origin> ParseOrigin(std::string_view s);

// Percent-encoding of one query value (as Go's url.QueryEscape: space becomes "+").
std::string QueryEscape(std::string_view s);
// Percent-encoding of one path segment (Go's url.PathEscape: "/" is escaped too).
std::string PathEscape(std::string_view segment);
// Decodes %XX escapes of a path ("+" stays); false on a bad escape.
bool PathUnescape(std::string_view in, std::string* out);
// Reads one value of a raw query text ("a=1&b=2"); empty when absent.
std::string QueryValue(std::string_view query, std::string_view key);
// Sets (replaces) key=value in a raw query text, keeping the order of the other entries.
std::string QuerySet(std::string_view query, std::string_view key, std::string_view value);
std::string QueryDel(std::string_view query, std::string_view key);
// Decodes a query key or value: "+" is a space, %XX a byte; a bad escape is kept as written.
std::string QueryUnescape(std::string_view s);

}  // namespace velmora::netutil
