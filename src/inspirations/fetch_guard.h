// The address rules for links that users paste or clips carry, and the page client built on the
// guarded mode of netutil: every request's target and every redirect checked by name, every
// connected address checked, a name refused as a whole when any of its addresses is private,
// at most 5 redirects, the user's proxy honoured (its own address is never refused).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "netutil/http.h"

namespace velmora::inspirations {

// The pasted text as one absolute http(s) address and nothing else (surrounding white space,
// <, >, " and ' trimmed); nullopt otherwise.
std::optional<std::string> isBareURL(std::string_view text);
// Loopback, private, link-local, multicast, unspecified, carrier-grade NAT and the IPv6 forms
// that embed such an IPv4 address.
bool isBlockedIP(const netutil::IP& ip);
// Empty, localhost, *.localhost, *.local, *.internal, or a blocked address literal.
bool isPrivateOrLocalHost(std::string_view host);
// http(s) with a host that is not local; kInvalidArgument with the user-facing message.
base::Status validatePublicHTTPURL(const netutil::URL* u);
// A page client with that overall limit. guard: tests inject a resolver or an address rule.
netutil::GuardedClient newSafeExtractHTTPClient(base::Duration limit, netutil::GuardOptions guard = {});
// The user-facing text of a failed guarded fetch (refusals and failed lookups in words; any other
// failure keeps its own text).
std::string guardErrorText(const base::Error& e);
// Whether a fetch failed because the guard refused the address (a local or private one), as
// opposed to a page that could not be read.
bool isRefusedAddress(const base::Error& e);

}  // namespace velmora::inspirations
