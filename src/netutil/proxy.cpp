/*
 * Chooses between a direct connection and a proxy for a request, and formats addresses for
 * dialing. SystemProxyFunc runs the choice in a fixed order: loopback and NO_PROXY first, then the
 * proxy environment variables, then the system reading handed to parseWindowsProxy. Request hosts
 * go through PrepareHost before they are compared, so brackets and letter case do not matter. The
 * process-wide ProxyCache, guarded by its mutex, holds the installed reader and its latest reading
 * for five seconds.
 */
#include "netutil/proxy.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>


namespace velmora::netutil {

namespace {

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // bytes above 0x7f would be where char is signed.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

std::string TrimSp(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace((unsigned char)s[a])) ++a;
  while (b > a && std::isspace((unsigned char)s[b - 1])) --b;
  return std::string(s.substr(a, b - a));
}

// Brackets trimmed from both ends, then blanks, then lower case.
std::string PrepareHost(std::string_view host) {
  size_t a = 0, b = host.size();
  while (a < b && (host[a] == '[' || host[a] == ']')) ++a;
  while (b > a && (host[b - 1] == '[' || host[b - 1] == ']')) --b;
  return LowerASCII(TrimSp(host.substr(a, b - a)));
}

// Empty pieces are kept: "a,,b" gives three strings and "" gives one empty string, so callers must
// cope with empty entries.
std::vector<std::string> SplitOn(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    out.emplace_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

// Shell-style pattern: "*" any run, "?" one character, "[...]" a class (with "^"/"!" negation
// and ranges).
bool GlobMatch(std::string_view pat, std::string_view s) {
  // Only the latest "*" is remembered. On a mismatch the scan returns to just after it and lets it
  // swallow one more character. With "*.b" against "a.b.b" the first ".b" leaves text over, so the
  // star grows until it covers "a.b" and the last ".b" fits.
  size_t p = 0, i = 0, star_p = std::string_view::npos, star_i = 0;
  auto class_match = [&](size_t& pp, char c, bool& ok) -> bool {
    // pp at '['; on success pp moves past ']'.
    size_t q = pp + 1;
    bool neg = false;
    if (q < pat.size() && (pat[q] == '^' || pat[q] == '!')) { neg = true; ++q; }
    bool matched = false;
    // Lets a "]" right after the opening stand for itself: "[]a]" holds "]" and "a".
    bool first = true;
    while (q < pat.size() && (pat[q] != ']' || first)) {
      first = false;
      char lo = pat[q];
      char hi = lo;
      // A dash makes a range only with a character other than "]" after it, so "[a-]" means "a" or
      // "-".
      if (q + 2 < pat.size() && pat[q + 1] == '-' && pat[q + 2] != ']') {
        hi = pat[q + 2];
        q += 3;
      } else {
        q += 1;
      }
      if (lo <= c && c <= hi) matched = true;
    }
    if (q >= pat.size()) return false;  // malformed class: no match
    pp = q + 1;
    ok = matched != neg;
    return true;
  };
  while (i < s.size()) {
    if (p < pat.size() && pat[p] == '*') {
      star_p = p++;
      star_i = i;
      continue;
    }
    if (p < pat.size() && pat[p] == '?') { ++p; ++i; continue; }
    if (p < pat.size() && pat[p] == '[') {
      size_t pp = p;
      bool ok = false;
      // A malformed class ends the whole match, even after a star. A well-formed class that
      // refuses the character falls through to the star retry below.
      if (!class_match(pp, s[i], ok)) return false;
      if (ok) { p = pp; ++i; continue; }
    } else if (p < pat.size() && pat[p] == s[i]) {
      ++p; ++i;
      continue;
    }
    if (star_p != std::string_view::npos) {
      p = star_p + 1;
      i = ++star_i;
      continue;
    }
    return false;
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  // The text is used up, so the pattern must be too; trailing stars were skipped because they
  // match nothing as well.
  return p == pat.size();
}

// The upper-case name wins unless it is unset or empty. Unset and empty both come back as an empty
// string.
std::string Getenv2(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  if (v && *v) return v;
  v = std::getenv(lower);
  return v ? v : "";
}

// A proxy variable without a scheme means an HTTP proxy; what does not parse is an error.
base::Result<std::optional<URL>> ParseEnvProxy(const std::string& raw) {
  // No proxy configured is a success holding nullopt, which callers must tell apart from the
  // failure at the end.
  if (raw.empty()) return std::optional<URL>{};
  if (raw.find("://") == std::string::npos) {
    auto u = ParseURL("http://" + raw);
    if (u && !u->host.empty()) return std::optional<URL>(*u);
  } else {
    auto u = ParseURL(raw);
    if (u && !u->host.empty()) return std::optional<URL>(*u);
  }
  return base::Fail(base::Error("invalid proxy address \"" + raw + "\"", base::ErrorKind::kInvalidArgument));
}

// NO_PROXY as Go reads it: "*" for all; entries host[:port], ".domain" (subdomains only),
// "domain" (the domain and its subdomains), CIDR blocks and IP addresses.
bool GoNoProxyMatches(const std::string& no_proxy, const URL& u) {
  std::string host = PrepareHost(u.host);
  auto ip = ParseIP(host);
  std::string port = std::to_string(u.EffectivePort());
  for (std::string entry : SplitOn(no_proxy, ',')) {
    entry = LowerASCII(TrimSp(entry));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // An entry with a slash is tried only as a CIDR block, so a host that is a name never matches
    // it.
    if (entry.find('/') != std::string::npos) {
      if (auto net = ParseCIDR(entry); net && ip && net->Contains(*ip)) return true;
      continue;
    }
    std::string eport;
    // Exactly one colon marks a port: "example.com:8443" is split, while "fe80::1" stays whole.
    if (auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(']') == std::string::npos &&
                                       std::count(entry.begin(), entry.end(), ':') == 1) {
      eport = entry.substr(colon + 1);
      entry = entry.substr(0, colon);
    }
    // An entry without a port covers every port; one with a port must equal the request's
    // effective port.
    if (!eport.empty() && eport != port) continue;
    entry = PrepareHost(entry);
    if (auto eip = ParseIP(entry)) {
      if (ip && *ip == *eip) return true;
      continue;
    }
    // "*.example.com" becomes ".example.com" and so takes the subdomains-only branch.
    if (entry.rfind("*.", 0) == 0) entry = entry.substr(1);
    if (entry.front() == '.') {
      if (host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0) return true;
      continue;
    }
    if (host == entry) return true;
    // The added dot forces a label boundary: "a.example.com" matches "example.com",
    // "badexample.com" does not.
    std::string dotted = "." + entry;
    if (host.size() > dotted.size() && host.compare(host.size() - dotted.size(), dotted.size(), dotted) == 0) return true;
  }
  return false;
}

// The default reading leaves opened false, which SystemProxyFunc takes as no system proxy.
WindowsProxyReading DefaultReader() { return {}; }  // no registry on this platform

// mu guards the other fields. at and reading mean something only while have is true.
struct ProxyCache {
  std::mutex mu;
  WindowsProxyReader reader = DefaultReader;
  bool have = false;
  std::chrono::steady_clock::time_point at;
  WindowsProxyReading reading;
};

// A function-local static is built on first use, and the language makes that safe across threads.
ProxyCache& Cache() {
  static ProxyCache c;
  return c;
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  std::string h = PrepareHost(host);
  // An empty host counts as loopback, so such a request goes direct.
  if (h.empty() || h == "localhost") return true;
  // ".localhost" is 10 characters long, and the strict comparison demands at least one more in
  // front of it.
  if (h.size() > 10 && h.compare(h.size() - 10, 10, ".localhost") == 0) return true;
  if (auto ip = ParseIP(h)) return IsLoopbackIP(*ip);
  return false;
}

bool matchCIDROverride(std::string_view entry, const IP& ip) {
  if (auto net = ParseCIDR(entry)) return net->Contains(ip);
  size_t slash = entry.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view addr = entry.substr(0, slash);
  if (addr.find(':') != std::string_view::npos) return false;
  auto parts = SplitOn(addr, '.');
  // Four parts have already failed as a full block, so padding could not help them.
  if (parts.empty() || parts.size() > 3) return false;
  while (parts.size() < 4) parts.push_back("0");
  std::string full = parts[0] + "." + parts[1] + "." + parts[2] + "." + parts[3];
  if (auto net = ParseCIDR(full + std::string(entry.substr(slash)))) return net->Contains(ip);
  return false;
}

bool matchProxyOverride(std::string_view list, std::string_view host_in) {
  std::string host = PrepareHost(host_in);
  if (host.empty()) return false;
  auto ip = ParseIP(host);
  for (std::string entry : SplitOn(list, ';')) {
    entry = LowerASCII(TrimSp(entry));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry == "<local>") {
      if (host.find('.') == std::string::npos) return true;
      continue;
    }
    if (auto p = entry.find("://"); p != std::string::npos) entry = entry.substr(p + 3);
    // The port is dropped, not compared, so "intra:8080" covers the host on every port, unlike in
    // GoNoProxyMatches.
    if (auto colon = entry.rfind(':'); colon != std::string::npos && colon > 0 &&
                                       entry.find(']') == std::string::npos && entry.find('/') == std::string::npos) {
      entry = entry.substr(0, colon);
    }
    if (entry.find('/') != std::string::npos && ip) {
      if (matchCIDROverride(entry, *ip)) return true;
      continue;
    }
    if (entry == host) return true;
    if (!entry.empty() && entry[0] == '.') {
      // ".corp" also matches the bare host "corp" here, whereas GoNoProxyMatches takes only its
      // subdomains.
      if (host == entry.substr(1)) return true;
      if (host.size() >= entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0) return true;
    }
    if (entry.find_first_of("*?") != std::string::npos) {
      // The pattern works on the host text and a star crosses dots, so "10.*" matches the address
      // 10.1.2.3.
      if (GlobMatch(entry, host)) return true;
      if (entry.rfind("*.", 0) == 0) {
        std::string suffix = entry.substr(1);
        if (host.size() >= suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0) return true;
      }
    }
  }
  return false;
}

bool envNoProxyMatches(std::string_view host) {
  // The value is trimmed before the test, so a blank NO_PROXY also falls back to no_proxy. An
  // unset variable is replaced by "" because a null pointer cannot become a string_view.
  std::string v = TrimSp(std::getenv("NO_PROXY") ? std::getenv("NO_PROXY") : "");
  if (v.empty()) v = TrimSp(std::getenv("no_proxy") ? std::getenv("no_proxy") : "");
  if (v.empty()) return false;
  // matchProxyOverride splits only at ";", so "a,b;c" has to become "a;b;c" to give three entries.
  std::replace(v.begin(), v.end(), ',', ';');
  return matchProxyOverride(v, host);
}

std::optional<URL> parseWindowsProxy(std::string_view server_in, std::string_view override_list,
                                     const URL& request) {
  std::string server = TrimSp(server_in);
  if (server.empty()) return std::nullopt;
  if (isLoopbackHost(request.host) || matchProxyOverride(override_list, request.host)) return std::nullopt;
  std::string scheme = LowerASCII(TrimSp(request.scheme));
  if (scheme.empty()) scheme = "https";
  std::string addr;
  // Without "=" the one address serves every scheme. Otherwise it is a list such as
  // "http=a:80;https=b:443", where pieces lacking a key or value are skipped and a repeated key
  // keeps its last value.
  if (server.find('=') == std::string::npos) {
    addr = server;
  } else {
    std::map<std::string, std::string> entries;
    for (const std::string& raw : SplitOn(server, ';')) {
      std::string e = TrimSp(raw);
      size_t eq = e.find('=');
      if (eq == std::string::npos) continue;
      std::string k = LowerASCII(TrimSp(e.substr(0, eq)));
      std::string v = TrimSp(e.substr(eq + 1));
      if (k.empty() || v.empty()) continue;
      entries[k] = v;
    }
    auto get = [&](const char* k) -> std::string {
      auto it = entries.find(k);
      return it == entries.end() ? std::string() : it->second;
    };
    addr = get(scheme.c_str());
    // The order of preference is the request's own scheme, then the http entry for https requests,
    // then socks for any scheme.
    if (addr.empty() && scheme == "https") addr = get("http");
    if (addr.empty()) {
      std::string socks = get("socks");
      if (socks.empty()) socks = get("socks5");
      if (!socks.empty()) addr = socks.find("://") == std::string::npos ? "socks5://" + socks : socks;
    }
    if (addr.empty()) return std::nullopt;
  }
  addr = TrimSp(addr);
  if (addr.empty()) return std::nullopt;
  if (addr.find("://") == std::string::npos) addr = "http://" + addr;
  auto u = ParseURL(addr);
  // Unusable text means a direct connection here, not an error as in ParseEnvProxy.
  if (!u || u->host.empty()) return std::nullopt;
  return *u;
}

void SetWindowsProxyReader(WindowsProxyReader reader) {
  auto& c = Cache();
  std::lock_guard<std::mutex> l(c.mu);
  // A null reader restores DefaultReader, so c.reader can always be called.
  c.reader = reader ? std::move(reader) : WindowsProxyReader(DefaultReader);
  c.have = false;
}

WindowsProxyReading readWindowsSystemProxy() {
  auto& c = Cache();
  WindowsProxyReader reader;
  {
    std::lock_guard<std::mutex> l(c.mu);
    if (c.have && std::chrono::steady_clock::now() - c.at < std::chrono::seconds(5)) return c.reading;
    // Copied under the lock so that the call below uses one whole function object even if
    // SetWindowsProxyReader replaces it meanwhile.
    reader = c.reader;
  }
  // The registry is read outside the lock; two callers after expiry may both read (last wins).
  WindowsProxyReading r = reader();
  std::lock_guard<std::mutex> l(c.mu);
  c.reading = r;
  // Taken after the read, so a slow reader does not eat into the five seconds. The steady clock
  // ignores changes to the wall clock.
  c.at = std::chrono::steady_clock::now();
  c.have = true;
  return r;
}

base::Result<std::optional<URL>> SystemProxyFunc(const URL& request) {
  if (request.host.empty() && request.scheme.empty()) return std::optional<URL>{};
  std::string host = request.host;
  if (isLoopbackHost(host) || envNoProxyMatches(host)) return std::optional<URL>{};
  // The environment variables with their usual (Go) meaning.
  std::string env = request.scheme == "https" ? Getenv2("HTTPS_PROXY", "https_proxy") : Getenv2("HTTP_PROXY", "http_proxy");
  if (!env.empty()) {
    std::string no_proxy = Getenv2("NO_PROXY", "no_proxy");
    // This second look adds Go's rules: "example.com" failed for "a.example.com" in
    // envNoProxyMatches but matches here. It applies only when an environment proxy is set.
    if (!no_proxy.empty() && GoNoProxyMatches(no_proxy, request)) return std::optional<URL>{};
    // A set variable ends the search: a malformed one gives an error and does not fall through to
    // the system proxy.
    return ParseEnvProxy(env);
  }
  WindowsProxyReading w = readWindowsSystemProxy();
  if (w.opened && w.proxy_enable == 1 && !TrimSp(w.proxy_server).empty()) {
    return parseWindowsProxy(w.proxy_server, w.proxy_override, request);
  }
  return std::optional<URL>{};
}

std::string ProxyEndpointAddr(const std::optional<URL>& proxy) {
  if (!proxy || proxy->host.empty()) return {};
  std::string host = PrepareHost(proxy->host);
  std::string port = proxy->port;
  if (port.empty()) {
    std::string s = LowerASCII(proxy->scheme);
    if (s == "https") port = "443";
    else if (s == "socks" || s == "socks5" || s == "socks5h") port = "1080";
    else port = "80";
  }
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return LowerASCII(host + ":" + port);
}

std::vector<std::string> OrderIPsPreferIPv4(const std::vector<std::string>& ips) {
  if (ips.size() < 2) return ips;
  std::vector<std::string> v4, rest;
  for (const auto& s : ips) {
    auto ip = ParseIP(s);
    if (ip && ip->As4()) v4.push_back(s);
    else rest.push_back(s);
  }
  v4.insert(v4.end(), rest.begin(), rest.end());
  return v4;
}

}  // namespace velmora::netutil
