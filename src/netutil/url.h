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

// Percent-encoding of one query value (as Go's url.QueryEscape: space becomes "+").
std::string QueryEscape(std::string_view s);
// Reads one value of a raw query text ("a=1&b=2"); empty when absent.
std::string QueryValue(std::string_view query, std::string_view key);
// Sets (replaces) key=value in a raw query text, keeping the order of the other entries.
std::string QuerySet(std::string_view query, std::string_view key, std::string_view value);
std::string QueryDel(std::string_view query, std::string_view key);
std::string QueryUnescape(std::string_view s);

}  // namespace velmora::netutil
