/*
 * Mints a plugin's token on first request and maps tokens back to plugin ids by scanning the same
 * mutex-guarded map.
 */
#include "plugins/frame_tokens.h"

#include "base/ids.h"
#include "base/strings.h"

namespace velmora::plugins {

std::string FrameTokens::For(const std::string& pluginID) {
  std::lock_guard lk(mu_);
  auto& t = byPlugin_[pluginID];
  if (t.empty()) t = "pf_" + base::RandomHex(24);
  return t;
}

std::string FrameTokens::Owner(const std::string& token) const {
  if (token.rfind("pf_", 0) != 0) return {};
  std::lock_guard lk(mu_);
  std::string owner;
  for (const auto& [id, t] : byPlugin_) {
    // No break on a match, so the owner's position does not shorten the scan.
    if (t.size() == token.size() && base::ConstantTimeEqual(t, token)) owner = id;
  }
  return owner;
}

}  // namespace velmora::plugins
