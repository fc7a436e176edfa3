// The chat agent's one object: it holds the env (what the agent needs from the workbench) and
// answers chat turns.
#pragma once

#include <utility>

#include "chat/env.h"
#include "chat/turn.h"

namespace velmora::chat {

class Manager {
 public:
  explicit Manager(ChatEnv env) : env_(std::move(env)) {}

  const ChatEnv& env() const { return env_; }
  ChatEnv& mutableEnv() { return env_; }

  base::Result<ChatTurnResponse> Turn(const base::Context& ctx, const ChatTurnRequest& req) const {
    return chatTurn(env_, ctx, req);
  }

 private:
  ChatEnv env_;
};

}  // namespace velmora::chat
