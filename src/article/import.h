// Article import: an uploaded Word document (.docx) or text file, the address of the user's own
// web page, or pasted text becomes a title and plain article text for the editor. Nothing is
// stored. Inputs over their caps are refused rather than cut.
#pragma once

#include <string>
#include <string_view>

#include "article/env.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace velmora::article {

inline constexpr size_t kMaxUploadBytes = size_t(30) << 20;
inline constexpr size_t kMaxDocxBytes = size_t(20) << 20;  // a Word file's document part
inline constexpr size_t kMaxPageBytes = size_t(4) << 20;

// The text of word/document.xml (transitional or strict): the text of runs (w:t, w:tab as a tab,
// w:br and w:cr as a line break), two line feeds after each paragraph, trimmed; mc:Fallback
// copies are skipped. A document with a DTD or an entity declaration is refused; any other XML
// fault ends the text where it stands.
base::Result<std::string> extractDocxText(std::string_view docx);

struct PageText {
  std::string title;
  std::string text;
};
// The title element's text and the page text without scripts, styles and tags, one paragraph
// per non-blank line.
PageText stripHTMLArticle(std::string_view page);

// {title, content} of an uploaded file: the title is the file name without its last extension.
base::Result<base::Json> importUpload(std::string_view filename, std::string_view bytes);
// {title, content} of a web page at an http(s) address.
base::Result<base::Json> importPage(const ArticleEnv& env, const base::Context& ctx, const std::string& url);

}  // namespace velmora::article
