// The web service's media through the local server: pack images (GET /files/pack/..., from the
// pack folder when the pack carries the file, else from the service) and remote media
// (GET /files/remote?url=...), answered from the one-day disk cache of works::cachedRemoteMedia.
#pragma once

#include <string>
#include <string_view>

#include "server/api.h"
#include "http/http.h"

namespace velmora::server {

class Server;

// GET /files/pack/ (and below): only images/... paths with an image extension.
HandlerResult filePack(Server& s, http::ResponseWriter& w, http::Request& r);
// Whether the last element's extension is .gif .jpg .jpeg .png .svg or .webp (any case).
bool allowedPackImageExt(std::string_view path);

// GET /files/remote.
HandlerResult fileRemote(Server& s, http::ResponseWriter& w, http::Request& r);
// The preview edge for a requested thumbnail width: 480 when blank, not a number or not positive.
int normalizeRemoteThumbWidth(std::string_view width);
// The address to fetch for a media reference, as works::resolveRemoteMediaURL gives it with the
// service client of s (400 "图片地址无效", 403 "不允许代理该图片地址").
base::Result<std::string> resolveRemoteMediaURL(Server& s, std::string_view address, int width);
// Answers r with the media at url from the cache (downloaded when missing): 404 without the
// service or when the service says 404, 502 with the message on any other failure.
void serveCachedRemoteURL(Server& s, http::ResponseWriter& w, const http::Request& r, const std::string& url);

}  // namespace velmora::server
