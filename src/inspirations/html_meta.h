// Reading a web page's title, meta data and body text with patterns (no document tree), HTML
// character references decoded with the complete HTML5 table.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora::inspirations {

// Decodes named (HTML5 table, with the legacy forms that need no ";"), decimal and hexadecimal
// character references as browsers do in text.
std::string DecodeHTMLEntities(std::string_view s);

struct HTMLMeta {
  std::string Title, Description, Author;
  std::vector<std::string> Images;
  std::string BodyText;
};

// Title, the first 120 meta tags (og:/twitter: title, description, author, images) and up to 40
// text blocks (2,400 characters) of the body.
HTMLMeta parseHTMLMetadata(std::string_view html, std::string_view baseURL);
// A picture reference made absolute against base; empty for data:, javascript: and non-web results.
std::string resolveAbsURL(std::string_view base, std::string_view ref);
// Appends address (trimmed) unless it is empty or already listed.
void appendUniqueURL(std::vector<std::string>& list, std::string_view address);

}  // namespace velmora::inspirations
