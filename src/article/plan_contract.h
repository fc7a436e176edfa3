// The contract every producer of an article's illustration plan shares: how the article is cut
// into numbered blocks, the body sent to the web service's article-plan call, how any plan
// reply becomes slots, and how a model's anchor is moved onto text that really stands in the
// article (so that the editor and the export can always find the place). All pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace velmora::article {

// One non-blank line of the article: idx counts non-blank lines from 0; kind "p" or "h1".."h6"
// by the leading "#" run (capped at 6); text is the trimmed line, marks included.
struct Block {
  int64_t idx = 0;
  std::string kind;
  std::string text;
};
std::vector<Block> articleBlocks(std::string_view content);
base::Json ToJson(const Block& b);

// Trims, drops the leading run of "#>*+-`", blanks and tabs, removes every "**" and "__", trims.
std::string stripMarkdownLead(std::string_view s);

// The anchor itself when the content holds it; else its marks-stripped form when that is in
// the content; else the first block that contains it or is contained by it; else the first block
// holding its first 12 characters (when they are at least 4); else the trimmed anchor.
std::string snapAnchorToContent(std::string_view anchor, std::string_view content, const std::vector<Block>& blocks);

struct PlanSlot {
  std::string role;  // "cover" or "inline"
  std::string theme;
  std::string anchor;
  std::string ratio;
  std::string title;
  std::string layout;
};
base::Json ToJson(const PlanSlot& s);

struct SlotsResult {
  std::vector<PlanSlot> slots;
  std::optional<base::Json> recommendedStyles;  // the reply's list as sent; none when absent
};
// Reads a plan reply (keys slots, cover, illustrations, recommendedStyles). Text that is not a
// JSON object, or one of those keys holding another JSON type, yields nothing at all.
SlotsResult articleSlots(std::string_view reply, std::string_view content, std::string_view coverRatio,
                         std::string_view inlineRatio, bool includeCover);

// The body of the web service's article-plan call.
base::Json articlePlanRequest(std::string_view title, std::string_view content, std::string_view styleId,
                              std::string_view coverRatio, std::string_view inlineRatio, bool includeCover);

// The non-blank trimmed lines of a text (CR LF counts as LF).
std::vector<std::string> splitParagraphs(std::string_view text);

}  // namespace velmora::article
