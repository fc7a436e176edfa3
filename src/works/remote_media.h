// The web service's media (pack images, remote media) kept in a one-day disk cache below the
// cache folder and downloaded through the shared fetcher when missing or old. Only the service's
// own origin is fetched, and only picture answers are kept.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "site/client.h"

namespace velmora::works {

// The absolute address of a service media reference: a path on the service or a full address on
// the service's own origin (site::Client::IsServiceURL); a width > 0 asks the service's media folders
// for a thumbnail of that width (fitted to the preview edges by edgeFor, never above a width the
// address already asks). Errors: "图片地址无效" (invalid argument), "不允许代理该图片地址"
// (permission).
base::Result<std::string> resolveRemoteMediaURL(const site::Client* site, std::string_view address, int width,
                                                int (*edgeFor)(int width));

// A picture to answer with: a cached file (path), or fresh bytes (data) that were just cached.
struct RemoteMedia {
  std::string path;
  std::string data;
  std::string ext;   // ".png", ".jpg", … ".svg"
  std::string name;  // the cache name (key + ext)
};

// The cached picture of url, or the download through client. A failed download falls back to a
// stale cached copy; otherwise the error is the download's (a site::APIError carries the
// service's status) or "远程地址返回的不是图片".
base::Result<RemoteMedia> cachedRemoteMedia(const base::Context& ctx, std::shared_ptr<site::Client> client,
                                            const std::string& url);

// The content type of a cached extension.
std::string mimeOfMediaExt(std::string_view ext);

}  // namespace velmora::works
