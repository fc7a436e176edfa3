// The illustration plan of an article: the routed text AI (agent tool, provider or web service)
// plans a cover and inline pictures anchored to the text. In automatic mode the web service,
// then the first text provider, and finally a local rule plan are tried, so that the user always
// gets a plan. Every AI reply is read through articleSlots (plan_contract.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "article/env.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_codec.h"
#include "providers/types.h"

namespace velmora::article {

struct PlanRequest {
  std::string title;
  std::string content;
  std::string styleId;
  std::string coverRatio;   // blank: "2.35:1"
  std::string inlineRatio;  // blank: "4:3"
  std::optional<bool> includeCover;  // absent or null: true
  std::string modelRef;
};
const base::FieldTable<PlanRequest>& JsonTable(const PlanRequest*);

inline constexpr size_t kPlanPromptChars = 9000;

// The system prompt and the user message of every AI plan.
std::vector<providers::ChatMessage> buildArticlePlanMessages(std::string_view title, std::string_view content,
                                                             bool includeCover);

// The rule plan that needs no AI: {source "local", fallbackReason, recommendedStyles, slots}.
base::Json localArticlePlan(std::string_view title, std::string_view content, std::string_view coverRatio,
                            std::string_view inlineRatio, bool includeCover, std::string_view reason);

base::Result<base::Json> articlePlan(const ArticleEnv& env, const base::Context& ctx, PlanRequest req);

}  // namespace velmora::article
