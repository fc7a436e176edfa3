// The desktop keyring through the Secret Service (libsecret). One item per secret, found by the
// attributes service=<service> and key=<key>; stored in the default collection so it survives
// logins and restarts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::platform {

// Code (kind kUnavailable) of the errors that mean no keyring answers at all: no session bus, or
// no Secret Service on it.
inline constexpr std::string_view kNoKeyringCode = "keyring_unavailable";

// Stores or replaces the item.
base::Status SecretServiceStore(std::string_view service, std::string_view key, std::string_view value);
// The stored value, or nullopt when there is no such item. Other failures (no session bus, no
// keyring, a locked keyring the user refused to open) are errors.
base::Result<std::optional<std::string>> SecretServiceLookup(std::string_view service, std::string_view key);
// Removes the item; true when one was removed, false when there was none.
base::Result<bool> SecretServiceClear(std::string_view service, std::string_view key);

}  // namespace velmora::platform
