/*
 * Failures are filed by Note under a scheme, host and port key, and Blocked looks them up under
 * the same key, so all paths of one origin share a hold. Both guard the map with one mutex. An
 * expired entry stays until either method next meets its origin.
 */
#include "netutil/host_backoff.h"

#include "netutil/http.h"
#include "netutil/url.h"

namespace velmora::netutil {

std::string HostBackoff::originOf(std::string_view url) {
  auto u = ParseURL(url);
  if (!u || u->host.empty()) return {};
  return u->scheme + "://" + u->host + ":" + std::to_string(u->EffectivePort());
}

std::optional<base::Error> HostBackoff::Blocked(std::string_view url) const {
  std::unique_lock<std::mutex> l(mu_);
  if (held_.empty()) return std::nullopt;  // nothing held: the address need not be read
  // Callers ask about the same base address with every request; its origin is read once.
  if (url != last_url_) {
    // Parsing runs unlocked; address and key are then stored together under the lock, so they
    // always match.
    l.unlock();
    std::string key = originOf(url);
    l.lock();
    last_url_.assign(url);
    last_key_ = std::move(key);
  }
  if (last_key_.empty()) return std::nullopt;
  auto it = held_.find(last_key_);
  if (it == held_.end()) return std::nullopt;
  if (base::Clock::now() >= it->second.until) {
    held_.erase(it);
    return std::nullopt;
  }
  return it->second.err;
}

void HostBackoff::Note(std::string_view url, const base::Error* err) {
  std::string key = originOf(url);
  if (key.empty()) return;
  std::lock_guard<std::mutex> l(mu_);
  if (err && IsUnreachable(*err)) {
    // A repeated failure restarts the hold: with 30 s, failures at 0 and 20 block until 50.
    held_.insert_or_assign(key, Entry{base::Clock::now() + hold_, *err});
  } else if (!err || !err->Is(base::ErrorKind::kCancelled)) {
    // A cancelled call proves nothing about the host, so it leaves an existing hold alone.
    held_.erase(key);
  }
}

}  // namespace velmora::netutil
