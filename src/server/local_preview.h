// Serving files from the disk to the front end: only inside the allowed roots (symbolic links
// resolved first), active documents sandboxed, and small JPEG previews on request, rendered once
// and kept in a disk cache. Also the local media route (the pack and remote ones are in
// files_remote.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "server/api.h"
#include "http/http.h"

namespace velmora::server {

class Server;

// The preview edges; the largest is 960.
inline constexpr int kPreviewEdges[] = {48, 96, 160, 240, 320, 480, 640, 960};

struct localFileInfo {
  int64_t size = 0;
  int64_t mtime_ns = 0;  // modification time, nanoseconds since the Unix epoch
};

// Whether the extension of the last element is one that can run script (.htm .html .mht .mhtml
// .svg .svgz .xml .xsl .xhtml, any case).
bool isActiveDocumentExt(std::string_view path);
// Whether a served content type is passive (images other than SVG, video, audio, plain text);
// every other answer gets Content-Security-Policy: sandbox.
bool isPassiveContentType(std::string_view content_type);

// The allowed roots, in order, cleaned and resolved (empty entries skipped).
std::vector<std::string> localAllowedRoots(Server& s);

// Answers r with the file at path, or 403 "forbidden" / 404 "404 page not found".
void serveLocal(Server& s, http::ResponseWriter& w, const http::Request& r, const std::string& path);
// Answers with a preview of the file fitted within the edge chosen for width; false when the
// caller must serve the file itself (nothing was written then).
bool serveLocalPreview(http::ResponseWriter& w, const std::string& absPath, const localFileInfo& info, int64_t width);
void writeLocalPreviewBytes(http::ResponseWriter& w, std::string_view jpeg, int edge, std::string_view mark);
// The edge for a requested width (0 when no preview).
int previewEdgeFor(int64_t width);
// The cache file of a preview.
std::string localPreviewCachePath(const std::string& absPath, const localFileInfo& info, int edge);

// GET /files/local.
HandlerResult fileLocal(Server& s, http::ResponseWriter& w, http::Request& r);

}  // namespace velmora::server
