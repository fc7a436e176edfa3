// One chat turn: the server side of the studio chat. The chat view posts the whole conversation
// of a session; the turn answers its last user message through a slash command, a confirmed
// management action, one plain call to a local agent tool, a tool loop against the web service
// or a provider (at most kMaxModelCalls model calls over a window of the last kHistoryWindow
// messages), or the rule-based turn when no text back end exists. Nothing is kept between turns
// but the provider's prompt-cache key, derived from the session id. Each tool step of the loop is
// also sent as a "chat" event {sessionId, step} while the turn runs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "chat/env.h"
#include "chat/tools.h"
#include "chat/types.h"
#include "providers/types.h"

namespace velmora::chat {

inline constexpr int kMaxModelCalls = 6;
inline constexpr size_t kHistoryWindow = 20;

base::Result<ChatTurnResponse> chatTurn(const ChatEnv& env, const base::Context& ctx, const ChatTurnRequest& req);

// The conversation window as the model gets it (after the system message): the last 20 entries,
// user and assistant only, trimmed; the entry at userIndex carries the resolved text and notes.
std::vector<providers::ChatMessage> buildChatWindow(const std::vector<ChatHistoryMessage>& messages, size_t userIndex,
                                                    const std::string& resolvedText, const std::string& ratio,
                                                    size_t refCount);

// The reply of a turn that stopped right after its image submissions.
std::string buildChatGenerateSummary(const ChatEnv& env, const base::Context& ctx, std::string_view stepText,
                                     std::string_view lastTitle, const Json& pendingConfirm,
                                     const std::vector<Json>& items, std::string_view imageModel, bool direct);

// Replaces each run of the answer by the run as stored, when it can be read back.
void refreshChatRuns(const ChatEnv& env, ChatTurnResponse& response);

}  // namespace velmora::chat
