#include "secrets/secrets.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include "platform/secret_service.h"

namespace velmora::secrets {

namespace {

std::mutex g_mu;
std::map<std::string, std::string, std::less<>>& memory() {
  static std::map<std::string, std::string, std::less<>> m;
  return m;
}

// The keyring takes C strings: a NUL would silently cut the key or the value.
bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::mutex g_known_mu;
std::set<std::string, std::less<>>& known() {
  static std::set<std::string, std::less<>> s;
  return s;
}

void remember(std::string_view value) {
  if (value.empty()) return;
  std::lock_guard<std::mutex> lock(g_known_mu);
  if (known().find(value) == known().end()) known().emplace(value);
}

}  // namespace

const base::Error& ErrNotFound() {
  static const base::Error e("secret not found", base::ErrorKind::kNotFound);
  return e;
}

bool IsNotFound(const base::Error& e) { return e.Is(base::ErrorKind::kNotFound); }

bool MemoryMode() {
  const char* v = std::getenv("VELMORA_SECRETS");
  return v && std::string_view(v) == "memory";
}

std::vector<std::string> KnownValues() {
  std::lock_guard<std::mutex> lock(g_known_mu);
  return {known().begin(), known().end()};
}

base::Status Set(std::string_view key, std::string_view value) {
  remember(value);
  if (MemoryMode()) {
    std::lock_guard<std::mutex> lock(g_mu);
    memory()[std::string(key)] = std::string(value);
    return {};
  }
  if (value.size() > kMaxValueBytes || kService.size() >= 512) {
    return base::Fail(base::InvalidArgument("data passed to Set was too big"));
  }
  if (hasNul(key) || hasNul(value)) return base::Fail(base::InvalidArgument("secret contains a NUL byte"));
  return platform::SecretServiceStore(kService, key, value);
}

base::Result<std::string> Get(std::string_view key) {
  if (MemoryMode()) {
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = memory().find(key);
    if (it == memory().end()) return base::Fail(ErrNotFound());
    remember(it->second);
    return it->second;
  }
  if (hasNul(key)) return base::Fail(ErrNotFound());
  auto r = platform::SecretServiceLookup(kService, key);
  if (!r) return base::Fail(r.error());
  if (!*r) return base::Fail(ErrNotFound());
  remember(**r);
  return std::move(**r);
}

base::Status Delete(std::string_view key) {
  if (MemoryMode()) {
    std::lock_guard<std::mutex> lock(g_mu);
    if (auto it = memory().find(key); it != memory().end()) memory().erase(it);
    return {};
  }
  if (hasNul(key)) return {};
  auto r = platform::SecretServiceClear(kService, key);
  if (!r) return base::Fail(r.error());
  return {};
}

}  // namespace velmora::secrets
