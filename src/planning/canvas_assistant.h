// The canvas assistant: one sentence of the user becomes a complete canvas workflow graph that
// the canvas can run at once. Roads: the web service's own canvas endpoint (falling back to its
// AI chat when the endpoint is missing), a provider, an agent tool, or a local graph built
// without any AI. Every AI-made graph is repaired (graph_repair.h) before it is answered.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_codec.h"
#include "planning/roads.h"

namespace velmora::planning {

struct CanvasAssistantRequest {
  std::string prompt, modelRef;
};
const base::FieldTable<CanvasAssistantRequest>& JsonTable(const CanvasAssistantRequest*);

base::Result<base::Json> canvasAssistant(const PlanningEnv& env, const base::Context& ctx, const CanvasAssistantRequest& req);

// The one message sent to the AI roads, with the user's sentence put in as received.
std::string buildCanvasPrompt(std::string_view prompt);
// The graph built without AI: a note graph, a series graph or a single-picture graph.
base::Json localCanvasGraph(std::string_view prompt);

}  // namespace velmora::planning
