/*
 * Binds the chat records to their JSON keys. Four records are described by field tables that pair
 * each key with its member, and ToJson writes the answer by hand because some of its keys are left
 * out when empty. The request record nests the message and confirmed-action records, so a change
 * to their tables changes the request as well. A key spelled here is part of what the chat view
 * sends or reads.
 */
#include "chat/types.h"

namespace velmora::chat {

const base::FieldTable<ChatHistoryMessage>& JsonTable(const ChatHistoryMessage*) {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid; C++ makes this first construction thread-safe. The pointer parameter has no name and is
  // not read: its type alone picks the overload.
  static const base::FieldTable<ChatHistoryMessage> t("chat.historyMessage", {
      base::Field("role", &ChatHistoryMessage::role),
      base::Field("content", &ChatHistoryMessage::content),
  });
  return t;
}

const base::FieldTable<ConfirmedAction>& JsonTable(const ConfirmedAction*) {
  static const base::FieldTable<ConfirmedAction> t("chat.confirmedAction", {
      base::Field("tool", &ConfirmedAction::tool),
      base::Field("arguments", &ConfirmedAction::arguments),
  });
  return t;
}

const base::FieldTable<ChatTurnRequest>& JsonTable(const ChatTurnRequest*) {
  static const base::FieldTable<ChatTurnRequest> t("chat.turnRequest", {
      base::Field("sessionId", &ChatTurnRequest::sessionId),
      base::Field("messages", &ChatTurnRequest::messages),
      base::Field("textModelRef", &ChatTurnRequest::textModelRef),
      base::Field("imageModelRef", &ChatTurnRequest::imageModelRef),
      base::Field("skillIds", &ChatTurnRequest::skillIds),
      base::Field("directPrompt", &ChatTurnRequest::directPrompt),
      base::Field("refs", &ChatTurnRequest::refs),
      base::Field("resolution", &ChatTurnRequest::resolution),
      base::Field("ratio", &ChatTurnRequest::ratio),
      base::Field("confirmed", &ChatTurnRequest::confirmed),
      base::Field("confirmedCount", &ChatTurnRequest::confirmedCount),
      base::Field("confirmAction", &ChatTurnRequest::confirmAction),
  });
  return t;
}

const base::FieldTable<ChatToolTrace>& JsonTable(const ChatToolTrace*) {
  static const base::FieldTable<ChatToolTrace> t("chat.toolTrace", {
      base::Field("name", &ChatToolTrace::name),
      base::Field("label", &ChatToolTrace::label),
      base::Field("summary", &ChatToolTrace::summary),
      base::Field("ok", &ChatToolTrace::ok),
  });
  return t;
}

Json ToJson(const ChatTurnResponse& r) {
  Json out = Json::object();
  out["ok"] = r.ok;
  out["reply"] = r.reply;
  out["source"] = r.source;
  out["textModel"] = r.textModel;
  out["imageModel"] = r.imageModel;
  Json used = Json::array();
  for (const auto& s : r.usedSkills) used.push_back(Json{{"id", s.id}, {"name", s.name}});
  // Lists are written even when empty, so a turn without skills, calls or runs gives [] for each
  // of them.
  out["usedSkills"] = used;
  Json calls = Json::array();
  for (const auto& c : r.toolCalls) calls.push_back(base::EncodeJSON(c));
  out["toolCalls"] = calls;
  Json runs = Json::array();
  for (const auto& run : r.runs) runs.push_back(run);
  out["runs"] = runs;
  // The next three keys exist only when they have a value: a turn with no pending action has no
  // "pendingAction" key at all, not one set to null.
  if (r.usage) out["usage"] = providers::ToJson(*r.usage);
  if (!r.pendingConfirm.is_null()) out["pendingConfirm"] = r.pendingConfirm;
  if (!r.pendingAction.is_null()) out["pendingAction"] = r.pendingAction;
  out["skillsChanged"] = r.skillsChanged;
  out["pluginsChanged"] = r.pluginsChanged;
  return out;
}

}  // namespace velmora::chat
