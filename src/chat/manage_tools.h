// The chat agent's skill and plugin tools. Each is a thin layer over the skill store, the plugin
// runtime or the plugin market: it decodes the model's arguments, calls one operation, tells the
// front end (event and the turn's changed flags) and answers with a short result and summary.
//
// Installs and removals change what runs on the machine or what enters every prompt, so a model
// cannot do them on its own: unless the turn carries the user's own command or confirmation, the
// tool answers a confirmation request naming the exact source or skill, and the turn's answer
// holds it as pendingAction for the chat view to ask the user.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "chat/tools.h"

namespace velmora::chat {

// The tools whose effect waits for the user.
bool needsUserConfirmation(std::string_view tool);

std::pair<std::string, ChatToolTrace> listSkillsTool(ExecContext& ec);
std::pair<std::string, ChatToolTrace> installSkillTool(ExecContext& ec, const base::Context& ctx, std::string_view arguments);
std::pair<std::string, ChatToolTrace> updateSkillTool(ExecContext& ec, const base::Context& ctx, std::string_view arguments);
std::pair<std::string, ChatToolTrace> removeSkillTool(ExecContext& ec, std::string_view arguments);
std::pair<std::string, ChatToolTrace> listPluginsTool(ExecContext& ec);
std::pair<std::string, ChatToolTrace> searchMarketPluginsTool(ExecContext& ec, const base::Context& ctx,
                                                              std::string_view arguments);
std::pair<std::string, ChatToolTrace> installPluginTool(ExecContext& ec, const base::Context& ctx, std::string_view arguments);

}  // namespace velmora::chat
