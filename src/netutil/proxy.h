// Proxy choice for outgoing requests: loopback never proxied, NO_PROXY, the proxy environment
// variables, then the Windows per-user proxy (read through an injected reader; Linux has none).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "netutil/ipaddr.h"
#include "netutil/url.h"

namespace velmora::netutil {

// The proxy URL for one request URL, or nullopt for a direct connection. Fails only when a proxy
// environment variable holds a malformed URL.
base::Result<std::optional<URL>> SystemProxyFunc(const URL& request);

// "host:port" of a proxy URL in the form a dialer receives it (IPv6 in brackets, lower case), or
// empty for none / an empty host.
std::string ProxyEndpointAddr(const std::optional<URL>& proxy);

// IPv4 (and IPv4-mapped) entries first, each group in its given order; entries that are not
// addresses go with the second group.
std::vector<std::string> OrderIPsPreferIPv4(const std::vector<std::string>& ips);

bool isLoopbackHost(std::string_view host);
// NO_PROXY (or no_proxy) read with the Windows override rules, "," as separator too.
bool envNoProxyMatches(std::string_view host);
// The proxy for a URL given the ProxyServer and ProxyOverride texts; nullopt means direct.
std::optional<URL> parseWindowsProxy(std::string_view server, std::string_view override_list,
                                     const URL& request);
bool matchProxyOverride(std::string_view list, std::string_view host);
bool matchCIDROverride(std::string_view entry, const IP& ip);

// The registry values under the per-user Internet Settings key.
struct WindowsProxyReading {
  bool opened = false;  // a key that cannot be opened counts as proxy off
  uint32_t proxy_enable = 0;
  std::string proxy_server;
  std::string proxy_override;
};
using WindowsProxyReader = std::function<WindowsProxyReading()>;

// Replaces the registry reader (there is none on Linux; tests and a Windows build install one)
// and drops the cached reading.
void SetWindowsProxyReader(WindowsProxyReader reader);
// The cached reading (renewed at most every 5 seconds).
WindowsProxyReading readWindowsSystemProxy();

}  // namespace velmora::netutil
