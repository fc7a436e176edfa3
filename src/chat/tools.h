// The chat agent's tools as the model sees them (names, labels, schemas), the state one turn
// shares between its tool calls, and the runner that executes one call. A call never fails the
// turn: every failure comes back as {"error", "ok": false} for the model and a trace with ok
// false for the user. The two creative tools live here; the skill and plugin tools in
// manage_tools.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "chat/env.h"
#include "chat/types.h"
#include "providers/types.h"

namespace velmora::chat {

// Bounds on what one model may fan out to.
inline constexpr size_t kMaxToolCallsPerStep = 8;
inline constexpr int64_t kMaxImagesPerTurn = 24;
inline constexpr size_t kMaxItemsPerRequest = 12;

// The state of one turn, shared by its tool calls.
struct ExecContext {
  const ChatEnv* env = nullptr;
  std::string imageModel;
  std::string resolution;
  std::string ratio = "3:4";
  bool directPrompt = false;
  std::optional<std::vector<std::string>> refs;
  bool confirmed = false;
  // Pictures the user's cost confirmation still covers in this turn.
  int64_t confirmedLeft = 0;
  // Installs and removals run at once (a command the user typed, or an action the user
  // confirmed); otherwise they wait for the user's confirmation.
  bool userConfirmed = false;
  ChatTurnResponse* response = nullptr;
  std::string lastTitle;
  std::vector<Json> submittedItems;
  int64_t imagesSubmitted = 0;
};

// The Chinese display label of a tool; the name itself for an unknown one.
std::string chatToolLabel(std::string_view name);

// The tools of one turn: nine in the normal mode, eight (no search_resources, the direct form of
// generate_images) in prompt pass-through mode.
std::vector<providers::ToolDef> chatAgentToolDefs(bool directPrompt);

// Runs one tool call: the result text for the model and the trace for the user.
std::pair<std::string, ChatToolTrace> runTool(ExecContext& ec, const base::Context& ctx, std::string_view name,
                                              std::string_view arguments);

// Pieces shared with the management tools: a result's text (keys sorted, HTML characters
// escaped), the failure shape and a success.
std::string resultText(const Json& result);
std::pair<std::string, ChatToolTrace> toolFailure(std::string_view name, const std::string& message);
std::pair<std::string, ChatToolTrace> toolSuccess(std::string_view name, Json result, const std::string& summary);

std::pair<std::string, ChatToolTrace> searchResources(ExecContext& ec, const base::Context& ctx,
                                                      std::string_view arguments);
std::pair<std::string, ChatToolTrace> generateImages(ExecContext& ec, const base::Context& ctx,
                                                     std::string_view arguments);

}  // namespace velmora::chat
