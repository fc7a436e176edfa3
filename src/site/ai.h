// The web service's AI calls: chat (with tools), style analysis of pictures, the studio chat and
// batch plans, the canvas assistant and the article plan. They go through the client's request
// routine (sign-in token, identifying headers, error mapping) with their own, longer time limits.
//
// The two dedicated endpoints that a service may not offer yet (style analysis and the canvas
// assistant) remember a 403 or 404 answer per base address and path for the rest of the process;
// later calls fail at once with an APIError of that status and code "endpoint_unavailable".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "providers/types.h"
#include "site/client.h"

namespace velmora::site {

inline constexpr auto kAIChatTimeout = std::chrono::seconds(180);
inline constexpr auto kPlanTimeout = std::chrono::seconds(240);

// Fields left unset (empty text or list, null, no value) are left out of the body.
struct AIChatRequest {
  std::string capability;
  std::string system;
  std::vector<providers::ChatMessage> messages;
  std::vector<providers::ToolDef> tools;
  base::Json toolChoice;  // e.g. "auto"
  std::optional<bool> jsonMode;
  std::optional<double> temperature;
  std::optional<int64_t> maxTokens;
  std::string featureScope;
};
base::Json ToJson(const AIChatRequest& r);

struct AIChatResult {
  bool ok = false;
  std::string capability;
  std::string service;
  std::string content;
  std::string text;
  std::vector<providers::ToolCall> toolCalls;
  std::string finishReason;
  base::Json usage;    // as the service sent it (read it with providers::ExtractTokenUsage)
  base::Json billing;  // as the service sent it
};
base::Result<AIChatResult> ParseAIChatResult(std::string_view body);

// POST /api/ai/chat with login, 180 s.
base::Result<AIChatResult> AIChat(const Client& c, const base::Context& ctx, const AIChatRequest& req);
// POST /api/studio/analyze-style {images, purpose, model} with login, 180 s; the raw answer.
base::Result<std::string> AnalyzeStyle(const Client& c, const base::Context& ctx, const std::vector<std::string>& images,
                                       std::string_view purpose, std::string_view model = {});
// POST /api/studio/chat-plan with login, 240 s; the raw answer.
base::Result<std::string> ChatPlan(const Client& c, const base::Context& ctx, const base::Json& body);
// POST /api/studio/batch-plan with login, 240 s; the raw answer.
base::Result<std::string> BatchPlan(const Client& c, const base::Context& ctx, const base::Json& body);
// POST /api/studio/canvas-assistant with login, 180 s; the answer as a JSON document.
base::Result<base::Json> CanvasAssistant(const Client& c, const base::Context& ctx, const base::Json& body);
// POST /api/studio/article-plan with login, 240 s; the raw answer.
base::Result<std::string> ArticlePlan(const Client& c, const base::Context& ctx, const base::Json& body);

// Forgets every remembered unavailable endpoint (tests only).
void ResetEndpointMemoryForTest();

}  // namespace velmora::site
