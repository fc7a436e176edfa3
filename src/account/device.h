// The web-service calls of the device-code sign-in and of the account itself.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "site/client.h"

namespace velmora::account {

struct DeviceStart {
  std::string deviceCode, userCode, verificationUrl;
  int64_t expiresIn = 0, interval = 0;  // seconds
};

struct TokenResult {
  std::string token;
  base::Json scopes;
  base::Json user;  // the User record as the service sent it (id, username, displayName, ...)
};

struct PollResult {
  std::optional<TokenResult> token;
  std::string state;  // "ok", "authorization_pending", "slow_down", "access_denied", "expired_token", ""
};

// "Velmora工作台 <version> · <OS display name>"; the name comes from /etc/os-release.
std::string clientName(const std::string& version);
// PRETTY_NAME of /etc/os-release (or NAME), else "Linux".
std::string osDisplayName();

// POST /api/auth/device without login; asks again with the two basic scopes when the service
// refuses the studio scope. A relative verification address gets the base prefixed.
base::Result<DeviceStart> StartDevice(const site::Client& c, const base::Context& ctx);
// One token exchange. Not-yet answers (pending, slow_down) are no error; a refusal and an expired
// code are errors with their own texts, and the state word says which.
base::Result<PollResult> PollDevice(const site::Client& c, const base::Context& ctx, const std::string& deviceCode,
                                    std::string* state);
// GET /api/auth/me with the login.
base::Result<base::Json> Me(const site::Client& c, const base::Context& ctx);

}  // namespace velmora::account
