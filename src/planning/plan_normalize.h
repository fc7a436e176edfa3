// The chat-plan contract that every planner of the studio answers in, and its normalisation:
// the user's picks, picture modes and ratios, the reading of an AI plan reply, and the final
// overrides that make a plan obey the picks and the reference pack (style lock and restricted
// styles, colours and tones, user-only settings, per-item layouts, the pure-image rules,
// default titles, kind and reply).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_codec.h"
#include "catalog/community.h"
#include "resources/resources.h"

namespace velmora::planning {

using OptList = std::optional<std::vector<std::string>>;

// The user's picks in the studio.
struct ChatPlanSelected {
  std::string style1, style2, layout;
  OptList colors;
  std::string color;  // separated text, used when colors is empty
  OptList tones;
  std::string tone;
  OptList moods;
  std::string mood;
  std::string mode, ratio, whitespace, audience, businessScene;
};
const base::FieldTable<ChatPlanSelected>& JsonTable(const ChatPlanSelected*);

struct ChatPlanCommon {
  std::string style1, style1Name, style2, style2Name, mode, ratio;
  std::vector<std::string> colors, colorNames, tones, moods;
  std::string whitespace, audience, businessScene;
};
const base::FieldTable<ChatPlanCommon>& JsonTable(const ChatPlanCommon*);

struct ChatPlanItem {
  int64_t index = 0;
  std::string title, subject, displayCopy, layout, layoutName, ratio, mood;
};
const base::FieldTable<ChatPlanItem>& JsonTable(const ChatPlanItem*);

struct ChatPlanResponse {
  bool ok = true;
  std::string source;
  std::string intent;  // omitted when empty
  bool designRequest = false;
  bool styleLocked = false;
  std::string kind;
  std::string reply;
  ChatPlanCommon common;
  std::vector<ChatPlanItem> items;
};
const base::FieldTable<ChatPlanResponse>& JsonTable(const ChatPlanResponse*);

ChatPlanSelected normalizeChatSelected(ChatPlanSelected picks);
// "pure-image", "poster" or "graphic-text".
std::string normalizeChatMode(std::string_view mode);
// The trimmed ratio when it reads like "3:4" or "1.5:1", else the trimmed fallback when it does,
// else "3:4".
std::string normalizeChatRatio(std::string_view ratio, std::string_view fallback);

// Reads a plan reply (strictly typed: a wrong type in a known key is an error) and finalises it
// once without message and catalogue. No items: 400 "规划未返回任何画面条目"; no item with a
// subject: 400 "规划未包含有效画面描述".
base::Result<ChatPlanResponse> parseAndNormalizeChatPlan(std::string_view reply, const resources::Pack* pack,
                                                         std::string_view source, const ChatPlanSelected& picks);

void finalizeChatPlanWithOverrides(ChatPlanResponse& plan, const resources::Pack* pack, std::string_view message,
                                   const ChatPlanSelected& picks, const catalog::CommunitySnapshot& snap);
void finalizeChatPlan(ChatPlanResponse& plan, const resources::Pack* pack, std::string_view message,
                      const ChatPlanSelected& picks);

}  // namespace velmora::planning
