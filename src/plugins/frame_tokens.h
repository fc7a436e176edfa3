// Tokens of plugin frames. A plugin page runs in a sandboxed frame and must not see the main API
// token; its address carries a token of its own instead, valid only for that plugin's files and
// its host-call route. One random token per plugin id, fixed for the life of the process.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace velmora::plugins {

class FrameTokens {
 public:
  // The token of the plugin's frames (made on first use).
  std::string For(const std::string& pluginID);
  // The plugin whose token this is (constant-time comparison), else empty.
  std::string Owner(const std::string& token) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> byPlugin_;
};

}  // namespace velmora::plugins
