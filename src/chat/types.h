// The records of one chat turn: the request the chat view posts, the answer it gets, and the
// trace of one tool call as the user sees it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_codec.h"
#include "providers/types.h"

namespace velmora::chat {

using base::Json;

struct ChatHistoryMessage {
  std::string role;
  std::string content;
};
const base::FieldTable<ChatHistoryMessage>& JsonTable(const ChatHistoryMessage*);

// A guarded management action (install, remove) that the user agreed to after the model asked
// for it: the tool and the exact arguments the confirmation named.
struct ConfirmedAction {
  std::string tool;
  std::string arguments;
};
const base::FieldTable<ConfirmedAction>& JsonTable(const ConfirmedAction*);

struct ChatTurnRequest {
  std::string sessionId;
  std::vector<ChatHistoryMessage> messages;
  std::string textModelRef;
  std::string imageModelRef;
  std::optional<std::vector<std::string>> skillIds;  // absent or null: every enabled skill
  bool directPrompt = false;
  std::optional<std::vector<std::string>> refs;
  std::string resolution;
  std::string ratio;
  bool confirmed = false;
  // How many pictures the user's cost confirmation covered (the count the notice named).
  int64_t confirmedCount = 0;
  std::optional<ConfirmedAction> confirmAction;
};
const base::FieldTable<ChatTurnRequest>& JsonTable(const ChatTurnRequest*);

struct ChatToolTrace {
  std::string name;
  std::string label;
  std::string summary;
  bool ok = false;
};
const base::FieldTable<ChatToolTrace>& JsonTable(const ChatToolTrace*);

struct UsedSkill {
  std::string id, name;
};

struct ChatTurnResponse {
  bool ok = true;
  std::string reply;
  std::string source;
  std::string textModel;
  std::string imageModel;
  std::vector<UsedSkill> usedSkills;
  std::vector<ChatToolTrace> toolCalls;
  std::vector<Json> runs;
  std::optional<providers::TokenUsage> usage;
  Json pendingConfirm;  // null: none
  // A management action the model asked for that waits for the user: {tool, label, target,
  // arguments}; null: none.
  Json pendingAction;
  bool skillsChanged = false;
  bool pluginsChanged = false;
};
Json ToJson(const ChatTurnResponse& r);

}  // namespace velmora::chat
