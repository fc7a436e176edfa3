// The one static-file answer every file route shares: content type from the name (else from the
// first bytes), byte ranges (single and multipart), conditional requests (ETag / If-None-Match,
// If-Modified-Since, If-Match, If-Unmodified-Since, If-Range), HEAD. Large files are streamed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/embedfs.h"
#include "http/http.h"

namespace velmora::http {

using SysTime = std::chrono::system_clock::time_point;

// A body to serve: either bytes in memory, or a size and a reader for pieces of it.
struct Content {
  int64_t size = 0;
  std::optional<std::string_view> memory;
  // Reads n bytes at offset into out; false on a read failure.
  std::function<bool(int64_t offset, size_t n, std::string* out)> read_at;

  static Content FromMemory(std::string_view data);
};

// Answers r with the content. `name` gives the content type when the handler has not set one;
// `modtime` (when known) gives Last-Modified and the date conditions. An ETag header set by the
// caller takes part in the conditions.
void ServeContent(ResponseWriter& w, const Request& r, std::string_view name,
                  std::optional<SysTime> modtime, const Content& content);

// Answers r with a regular file from disk (404 when missing or not a regular file, 403 when it
// cannot be read).
void ServeFile(ResponseWriter& w, const Request& r, const std::filesystem::path& file);

// Serves `name` (relative, "/"-separated, "" for the root) from an embedded tree as a file server
// would: a request path ending in "/index.html" is redirected to "./", a folder asked without a
// final slash is redirected to the path with it, a folder is answered by its index.html or else
// by a listing of its entries.
void ServeFS(ResponseWriter& w, const Request& r, const base::EmbeddedFS& fs, std::string_view name);

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHTTPDate(SysTime t);
std::optional<SysTime> ParseHTTPDate(std::string_view s);

}  // namespace velmora::http
