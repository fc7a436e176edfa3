// The chat turn route and the wiring of the chat agent to the server (pack, community
// catalogue, skills, generation and the studio planner in process, stored runs, plugins).
#pragma once

#include <memory>

#include "chat/manager.h"
#include "server/api.h"

namespace velmora::server {

std::shared_ptr<chat::Manager> newChatManager(Server& s);

HandlerResult chatTurn(Server& s, http::ResponseWriter& w, http::Request& r);  // POST /api/chat/turn

}  // namespace velmora::server
