// The two ways a chat turn is answered without a text model: the slash commands the user types
// ("/update-skill", "/install-skill", "/install-plugin"), tried on every turn, and the
// rule-based turn used when no text back end exists, which recognises a few wishes by pattern
// and carries them out with the chat tools or the studio chat planner.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "chat/tools.h"

namespace velmora::chat {

// Handled or not; a handled command that failed is the turn's error (400 with its message).
base::Result<bool> handleChatSlashCommand(const ChatEnv& env, const base::Context& ctx, std::string_view text,
                                          ChatTurnResponse& response);

// Fills the context's response (reply, traces, runs) or fails with the planner's error.
base::Status handleChatWithoutTextProvider(ExecContext& ec, const base::Context& ctx, std::string_view text);

// The install source inside a message (a link, a drive-letter path or an absolute POSIX path),
// its trailing punctuation removed; empty when there is none.
std::string findInstallSource(std::string_view text);

}  // namespace velmora::chat
