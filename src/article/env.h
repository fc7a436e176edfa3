// What the article area needs from the rest of the workbench. The server fills it
// (cmd/velmora and src/server/h_article.cpp); tests fill it with their own pieces.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "netutil/http.h"
#include "planning/host_chat.h"
#include "skills/format.h"

namespace velmora::site {
class Client;
}

namespace velmora::article {

struct ArticleEnv {
  // Web pages are imported only through a guarded client (the link reader's rules): there is no
  // environment without one.
  explicit ArticleEnv(netutil::GuardedClient pageClient) : pageClient(std::move(pageClient)) {}

  netutil::GuardedClient pageClient;
  // The host AI chat (plain, and with its retry without JSON mode). Absent: no AI at all.
  std::function<base::Result<base::Json>(const base::Context&, const planning::HostChatRequest&)> hostChat;
  std::function<base::Result<base::Json>(const base::Context&, const planning::HostChatRequest&)> hostChatJSONFallback;
  // Every installed skill in listing order; a listing failure gives none.
  std::function<std::vector<skills::Skill>()> listSkills;
  // The web-service client; null: no web service (counts as signed out).
  std::shared_ptr<const site::Client> site;
  // The JSON object or list inside a model's free reply.
  std::function<std::string(std::string_view)> extractJSON;
  // The works folder of the settings.
  std::function<std::string()> worksDir;
  // Folders pictures placed into an export may be read from (AllowedRoots form).
  std::function<std::vector<std::string>()> imageRoots;
};

}  // namespace velmora::article
