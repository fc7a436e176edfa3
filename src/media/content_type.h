// Content types: the one extension table and the one browser-style sniffer. Every answer that
// names a type (static files, local previews, cached remote pictures, provider uploads) asks here.
#pragma once

#include <string>
#include <string_view>

namespace velmora::media {

// The content type for a file name by its extension (any case; only the last element counts),
// empty when unknown. Text types carry "; charset=utf-8".
std::string TypeByExtension(std::string_view name);

// A content type from the first 512 bytes, in the manner of browsers: the four decodable image
// signatures, PDF, zip, HTML and XML openings, plain text, else application/octet-stream.
std::string DetectContentType(std::string_view data);

}  // namespace velmora::media
