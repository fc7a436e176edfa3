// Article export into the works folder ("articles" below it): a self-contained HTML fragment with
// inline styles for pasting into a WeChat official-account editor ("wechat_html"), a zip of the
// pictures alone ("images_zip"), or a zip of the Markdown text and its pictures (anything else).
// Pictures are placed after the paragraphs that hold their slot's anchor; they are read only
// from the allowed folders and only when they are pictures.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "article/env.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_codec.h"

namespace velmora::article {

struct ExportSlot {
  std::string role;  // "cover", or anything else for an inline slot
  std::string anchor;
  std::string title;
  std::string imagePath;  // absolute path of the generated picture; may be empty
};
const base::FieldTable<ExportSlot>& JsonTable(const ExportSlot*);

struct ExportRequest {
  std::string title;
  std::string content;
  std::string format;
  std::vector<ExportSlot> slots;
};
const base::FieldTable<ExportRequest>& JsonTable(const ExportRequest*);

inline constexpr size_t kMaxExportPictureBytes = size_t(64) << 20;

// <p style=…><img src="data:…;base64,…" alt="…" style=… /></p>
std::string imageTagHTML(std::string_view bytes, std::string_view alt);
// The five characters & < > ' " as entities.
std::string escapeHTML(std::string_view s);
// The title with / \ : * ? | made "-" and " < > dropped, trimmed; "article" when blank.
std::string exportBaseName(std::string_view title);
// A paragraph with its vault links as the words a reader sees: "[[note|别名]]" gives "别名",
// "[[folder/note.md#小节]]" gives "note#小节", "![[x]]" likewise; an unclosed "[[" stays as typed.
std::string wikiLinksAsText(std::string_view text);

// {ok, html, path} for "wechat_html"; {ok, path, markdown} for the archives. A folder or file
// that cannot be written is an error.
base::Result<base::Json> articleExport(const ArticleEnv& env, const ExportRequest& req);

}  // namespace velmora::article
