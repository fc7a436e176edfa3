// What the chat agent needs from the rest of the workbench. The server fills it (cmd/velmora and
// src/server/h_chat.cpp); tests fill it with fakes. An unset plugin function answers a clear
// error, so the tools that reach a subsystem which is not wired in fail visibly for the model.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "catalog/community.h"
#include "resources/resources.h"

namespace velmora::site {
class Client;
}
namespace velmora::skills {
class Manager;
}

namespace velmora::chat {

using base::Json;

struct ChatEnv {
  // The web-service client; null: no web service (counts as signed out).
  std::shared_ptr<const site::Client> site;
  // The current pack with the user's own resources merged in; null when none is loaded.
  std::function<resources::PackPtr()> pack;
  // The community catalogue as last read (never forces a refresh).
  std::function<catalog::CommunitySnapshot(const base::Context&)> catalogSnapshot;
  // The skill store; null: none.
  std::function<std::shared_ptr<skills::Manager>()> skills;
  // An event for every open event stream.
  std::function<void(const std::string& type, const Json& data)> emit;
  // The generation handler run in process with a JSON body: its answer or its error.
  std::function<base::Result<Json>(const base::Context&, const Json&)> generate;
  // The studio chat planner run in process with a JSON body.
  std::function<base::Result<Json>(const base::Context&, const Json&)> studioChatPlan;
  // A live stored run with its images, as JSON; nothing when it cannot be read.
  std::function<std::optional<Json>(const std::string& id)> getRun;

  // Plugins. The module states and the installed community plugins (enabled from the map).
  std::function<Json()> pluginStates;
  std::function<Json(const std::map<std::string, bool>& enabled)> listCommunity;
  // The plugin market listing (its cache, preferred mirror) and the market install (the same call
  // as the route's, which leaves a DSH plugin whose code the user has not confirmed off).
  std::function<base::Result<Json>(const base::Context&)> marketList;
  std::function<base::Result<Json>(const base::Context&, const Json& body)> marketInstall;
  // Installs a community plugin from a source text; answers the installed record.
  std::function<base::Result<Json>(const base::Context&, const std::string& source)> installPlugin;
};

}  // namespace velmora::chat
