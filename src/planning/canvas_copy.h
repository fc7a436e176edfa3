// The canvas copy node's back end: platform-specific post copy (candidate titles, body, topic
// tags) for a set of slides, written through the host AI chat (scene "canvas", JSON mode with
// one retry without it). Replies that are not the asked-for JSON are still read as copy.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_codec.h"
#include "planning/host_chat.h"
#include "planning/roads.h"

namespace velmora::planning {

struct CanvasCopyRefSpec {
  std::string label, role, note;
};
const base::FieldTable<CanvasCopyRefSpec>& JsonTable(const CanvasCopyRefSpec*);

struct CanvasCopySlideItem {
  std::string theme, text, style, layout, ratio;
  std::vector<CanvasCopyRefSpec> refSpecs;
};
const base::FieldTable<CanvasCopySlideItem>& JsonTable(const CanvasCopySlideItem*);

struct CanvasCopyRequest {
  std::string platform, tone, title, requirement, modelRef;
  std::optional<std::vector<std::string>> skillIds;  // absent: the default choice of skills
  std::vector<CanvasCopySlideItem> items;
};
const base::FieldTable<CanvasCopyRequest>& JsonTable(const CanvasCopyRequest*);

// {ok, platform, titles, content, tags, usedSkills, source, model, ...chat meta}
base::Result<base::Json> canvasCopy(const PlanningEnv& env, const base::Context& ctx, const CanvasCopyRequest& req,
                                    const RoutePolicy& policy = {});

// "wechat", "moments", "douyin" or "xiaohongshu".
std::string normalizeCanvasCopyPlatform(std::string_view platform);
// The persona text and the platform's label for the prompt.
std::pair<std::string, std::string> canvasCopyPlatformPrompt(std::string_view key);

// The user text sent to the model (exposed for tests).
std::string buildCanvasCopyUserText(const CanvasCopyRequest& req, const std::string& label, const std::string& requirement);

struct CopyReply {
  std::vector<std::string> titles;
  std::string content;
  std::vector<std::string> tags;
};
// The model's reply read as copy (JSON, else plain text), before the fallbacks for the answer.
CopyReply readCanvasCopyReply(std::string_view text, std::string_view requestTitle,
                              const std::function<std::vector<std::string>(const std::vector<std::string>&)>& dedupeTags);

}  // namespace velmora::planning
