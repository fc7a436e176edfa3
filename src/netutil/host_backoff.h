// Memory of hosts that could not be reached: after a call found a host's name unresolvable or its
// port closed, further calls to that origin fail at once with the same error for a short while
// instead of each waiting for its own connect attempt. One success or the end of the hold clears it.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/context.h"

namespace velmora::netutil {

class HostBackoff {
 public:
  explicit HostBackoff(base::Duration hold = std::chrono::seconds(30)) : hold_(hold) {}

  // The remembered failure of url's origin (scheme, host, port) while its hold lasts.
  std::optional<base::Error> Blocked(std::string_view url) const;
  // After a call to url: an unreachable-host error (IsUnreachable) starts a hold, anything else
  // (a success or an answer of the host) ends one.
  void Note(std::string_view url, const base::Error* err);

  base::Duration hold() const { return hold_; }

 private:
  static std::string originOf(std::string_view url);

  base::Duration hold_;
  mutable std::mutex mu_;
  struct Entry {
    base::Clock::time_point until;
    base::Error err;
  };
  mutable std::map<std::string, Entry> held_;
  mutable std::string last_url_, last_key_;  // the address asked about last, and its origin
};

}  // namespace velmora::netutil
