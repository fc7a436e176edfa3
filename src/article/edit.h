// AI editing of an article: one request asks the routed text AI to advise on the article or a
// selected passage, or to edit the whole article or rewrite the passage. The AI's reply is read
// tolerantly (no-edit answer, find/replace patches, a full text, or plain Markdown) and returned
// as a proposal; nothing is written, the editor applies it itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "article/env.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_codec.h"

namespace velmora::article {

struct EditHistoryTurn {
  std::string role;
  std::string content;
};
const base::FieldTable<EditHistoryTurn>& JsonTable(const EditHistoryTurn*);

struct EditRequest {
  std::string title;
  std::string content;
  std::string instruction;
  std::string mode;  // "advise" (any case, blanks around) or edit
  std::string selection;
  int64_t selectionStart = 0;
  int64_t selectionEnd = 0;
  std::vector<EditHistoryTurn> history;
  std::optional<std::vector<std::string>> skillIds;  // absent: every enabled skill
  std::string textModelRef;
  std::string sessionKey;
};
const base::FieldTable<EditRequest>& JsonTable(const EditRequest*);

inline constexpr size_t kContextWindow = 220;
inline constexpr size_t kHistoryTurns = 8;
inline constexpr size_t kHistoryTurnChars = 2000;

// Appends the last 8 turns (user and assistant only, trimmed, non-empty, each cut to 2000
// characters plus "…") to a chat message list.
void appendArticleHistory(base::Json& messages, const std::vector<EditHistoryTurn>& turns);

struct ContextWindow {
  std::string before;
  std::string after;
};
// The up to `window` characters before and after the selection, trimmed. The offsets are tried
// as characters, then as UTF-16 units (as a browser editor counts), then the first occurrence.
ContextWindow extractSelectionContextWindow(std::string_view content, std::string_view selection, int64_t start,
                                            int64_t end, size_t window);

struct EditOutcome {
  bool noEdit = false;
  std::string reply;  // noEdit
  std::string title, content, summary;
  // The reply was an edit record, but none of its patches matched the article and it carried no
  // full text: nothing to apply (the record itself is never taken as the article).
  bool unmatched = false;
};
EditOutcome parseArticleEditSmartOutput(std::string_view reply, std::string_view title, std::string_view content);
EditOutcome parseArticleEditOutput(std::string_view reply, std::string_view title);

struct SelectionOutcome {
  std::string replacement;
  std::string summary;
};
SelectionOutcome parseArticleSelectionOutput(std::string_view reply, std::string_view selection,
                                             std::string_view before, std::string_view after);
// Drops a copy of the text before (at least 12 characters, or its last line) at the start of a
// rewrite, and of the text after (or its first line) at its end.
std::string stripEchoedSelectionContext(std::string_view text, std::string_view before, std::string_view after);

// The whole request: {ok, mode, usedSkills, chat meta, and reply/selection | title/content/summary
// | selection/replacement/summary}.
base::Result<base::Json> articleEdit(const ArticleEnv& env, const base::Context& ctx, EditRequest req);

}  // namespace velmora::article
