// The studio chat plan: one chat message plus the user's picks become a plan of 1 to 12
// pictures. An explicit route uses its back end alone and reports its failure; the automatic
// route tries the web service, a provider, the service's series planner, and finally a plan
// built locally from the message, so the studio always gets a plan. Every plan passes the same
// normalisation and overrides (plan_normalize.h).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_codec.h"
#include "planning/plan_normalize.h"
#include "planning/roads.h"
#include "providers/types.h"

namespace velmora::planning {

struct ChatPlanTurn {
  std::string role, content;
};
const base::FieldTable<ChatPlanTurn>& JsonTable(const ChatPlanTurn*);

struct ChatPlanRequest {
  std::string message;
  std::vector<ChatPlanTurn> history;
  ChatPlanSelected selected;
  std::string modelRef;
  bool designRequest = false;
};
const base::FieldTable<ChatPlanRequest>& JsonTable(const ChatPlanRequest*);

// 503 "资源包未加载" when no pack is loaded (checked before the body is read).
base::Result<resources::PackPtr> requirePack(const PlanningEnv& env);

base::Result<ChatPlanResponse> studioChatPlan(const PlanningEnv& env, const base::Context& ctx,
                                              const resources::PackPtr& pack, ChatPlanRequest req);

std::vector<providers::ChatMessage> buildChatPlanMessages(const resources::Pack* pack,
                                                          const catalog::CommunitySnapshot& snap,
                                                          const ChatPlanRequest& req);
std::pair<std::string, bool> resolvePlanIntent(std::string_view intent, size_t items, bool designRequest);
// How many pictures a message asks for (1 to 12), and its list lines when it is a list.
std::pair<int, std::vector<std::string>> detectMultiIntent(std::string_view message);
int parseZhOrInt(std::string_view text);
ChatPlanResponse buildLocalChatPlan(const resources::Pack* pack, std::string_view message,
                                    const ChatPlanSelected& picks);

}  // namespace velmora::planning
