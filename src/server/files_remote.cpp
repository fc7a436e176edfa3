// The web service's media through the local server: pack images (/files/pack/...) and remote
// media (/files/remote?url=...), both from a one-day disk cache, else downloaded through the
// shared fetcher. Only the service's own host is proxied, and only image answers are served.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "appdir/appdir.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/strings.h"
#include "media/content_type.h"
#include "media/media.h"
#include "netutil/url.h"
#include "server/http/static_file.h"
#include "server/local_preview.h"
#include "server/pack_fetcher.h"
#include "server/server.h"
#include "site/client.h"
#include "site/paths.h"

namespace velmora::server {

namespace fs = std::filesystem;

namespace {

constexpr auto kRemoteCacheAge = std::chrono::hours(24);
const char* const kCachedExts[] = {".png", ".jpg", ".webp", ".gif", ".avif", ".heic", ".svg"};

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

std::string MimeOfExt(std::string_view ext) {
  std::string t = media::TypeByExtension(ext);
  return t.empty() ? "application/octet-stream" : t;
}

// The file extension under which an upstream answer is cached, or empty when the answer is not
// a picture (by its declared type and by its bytes).
std::string ImageExtOf(std::string_view content_type, std::string_view data) {
  std::string ct = Lower(std::string(base::TrimSpace(content_type.substr(0, content_type.find(';')))));
  if (ct.rfind("image/", 0) != 0) return {};
  if (!media::SniffDecodable(data).empty()) return media::sniffImageExt(data);
  std::string ext = media::sniffImageExt(data);
  if (ext == ".avif" || ext == ".heic") return ext;
  if (ct == "image/svg+xml") {
    std::string head = Lower(std::string(data.substr(0, 1024)));
    if (head.find("<svg") != std::string::npos) return ".svg";
  }
  return {};
}

struct CachedFile {
  std::string path;
  std::string ext;
  fs::file_time_type mtime;
};

std::optional<CachedFile> FindCached(const fs::path& dir, const std::string& key) {
  for (const char* ext : kCachedExts) {
    fs::path p = dir / (key + ext);
    std::error_code ec;
    if (fs::is_regular_file(p, ec) && fs::file_size(p, ec) > 0) {
      return CachedFile{p.string(), ext, fs::last_write_time(p, ec)};
    }
  }
  return std::nullopt;
}

void SetMediaHeaders(http::ResponseWriter& w, std::string_view ext) {
  w.Header().Set("Content-Type", MimeOfExt(ext));
  w.Header().Set("Cache-Control", "private, max-age=86400");
  if (ext == ".svg") w.Header().Set("Content-Security-Policy", "sandbox");
}

void ServeCached(http::ResponseWriter& w, const http::Request& r, const CachedFile& f) {
  SetMediaHeaders(w, f.ext);
  http::ServeFile(w, r, f.path);
}

}  // namespace

int normalizeRemoteThumbWidth(std::string_view width) {
  std::string t(base::TrimSpace(width));
  int64_t v = 0;
  bool ok = !t.empty();
  size_t i = 0;
  bool neg = false;
  if (ok && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    i = 1;
    ok = t.size() > 1;
  }
  for (; ok && i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') {
      ok = false;
      break;
    }
    v = std::min<int64_t>(v * 10 + (t[i] - '0'), int64_t(1) << 40);
  }
  if (!ok || neg || v <= 0) return 480;
  for (int e : kPreviewEdges) {
    if (e >= v) return e;
  }
  return 960;
}

base::Result<std::string> resolveRemoteMediaURL(Server& s, std::string_view address, int width) {
  std::string addr(base::TrimSpace(address));
  const std::string base_addr = s.Site ? s.Site->Base() : std::string();
  if (addr.empty()) return base::Fail(apiError(400, "图片地址无效"));
  if (addr[0] == '/') {
    if (addr.rfind("//", 0) == 0 || addr.rfind("/\\", 0) == 0 || base_addr.empty()) {
      return base::Fail(apiError(400, "图片地址无效"));
    }
    addr = base_addr + addr;
  }
  auto u = netutil::ParseURL(addr);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty() || !u->user.empty()) {
    return base::Fail(apiError(400, "图片地址无效"));
  }
  // Only the service's own origin is proxied: another port on the same host is another server.
  if (!s.Site || !s.Site->IsServiceURL(addr)) {
    return base::Fail(apiError(403, "不允许代理该图片地址"));
  }
  if (width > 0 && media::isResizableImageExt(u->path)) {
    bool media_path = false;
    for (std::string_view p : site::paths::kMediaPrefixes) {
      if (u->path.rfind(p, 0) == 0) media_path = true;
    }
    if (media_path) {
      int w = normalizeRemoteThumbWidth(std::to_string(width));
      std::string existing = netutil::QueryValue(u->query, "w");
      int have = 0;
      if (!existing.empty() && std::all_of(existing.begin(), existing.end(), ::isdigit) && existing.size() < 9) {
        have = std::stoi(existing);
      }
      if (have > 0) w = std::min(w, have);
      u->query = netutil::QuerySet(u->query, "w", std::to_string(w));
    }
  }
  u->fragment.clear();
  return u->String();
}

void serveCachedRemoteURL(Server& s, http::ResponseWriter& w, const http::Request& r, const std::string& url) {
  const std::string key = base::Sha256Hex(url);
  const fs::path dir = fs::path(appdir::Cache()) / "remote-media" / key.substr(0, 2);
  auto cached = FindCached(dir, key);
  if (cached && fs::file_time_type::clock::now() - cached->mtime < kRemoteCacheAge) {
    ServeCached(w, r, *cached);
    return;
  }

  std::shared_ptr<site::Client> client = s.Site;
  if (!client) {
    http::Error(w, "404 page not found", 404);
    return;
  }
  // The download runs on the fetcher's task, which may outlive this request: it holds its own
  // reference to the client.
  packFetchResult res = packImg().fetch(r.ctx, "remote:" + url, [client, url](const base::Context& ctx)
                                            -> base::Result<std::pair<std::string, std::string>> {
    auto f = VTRY(client->Fetch(ctx, url));
    return std::make_pair(std::move(f.data), std::move(f.content_type));
  });

  std::string ext;
  std::optional<base::Error> failure = res.err;
  int status = 502;
  if (!failure) {
    ext = ImageExtOf(res.ct, res.data);
    if (ext.empty()) failure = base::Error("远程地址返回的不是图片");
  } else if (const site::APIError* ae = failure->As<site::APIError>()) {
    w.Header().Set("X-Velmora-Upstream-Status", std::to_string(ae->Status));
    if (ae->Status == 404) status = 404;
  }
  if (failure) {
    if (cached) {  // a stale copy beats an error
      ServeCached(w, r, *cached);
      return;
    }
    http::Error(w, failure->message(), status);
    return;
  }

  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!ec && base::WriteFileAtomic(dir / (key + ext), res.data)) {
    for (const char* other : kCachedExts) {
      if (ext != other) fs::remove(dir / (key + other), ec);
    }
  }
  SetMediaHeaders(w, ext);
  http::ServeContent(w, r, key + ext, std::chrono::system_clock::now(), http::Content::FromMemory(res.data));
}

HandlerResult fileRemote(Server& s, http::ResponseWriter& w, http::Request& r) {
  if (!s.Site) {
    http::Error(w, "404 page not found", 404);
    return std::optional<Json>{};
  }
  int width = normalizeRemoteThumbWidth(r.Query("w"));
  auto url = resolveRemoteMediaURL(s, r.Query("url"), width);
  if (!url) return base::Fail(url.error());
  serveCachedRemoteURL(s, w, r, *url);
  return std::optional<Json>{};
}

bool allowedPackImageExt(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = Lower(std::string(last.substr(dot)));
  for (const char* a : {".gif", ".jpg", ".png", ".svg", ".jpeg", ".webp"}) {
    if (ext == a) return true;
  }
  return false;
}

HandlerResult filePack(Server& s, http::ResponseWriter& w, http::Request& r) {
  std::string path = r.path;
  constexpr std::string_view kPrefix = "/files/pack/";
  if (path.rfind(kPrefix, 0) == 0) path = path.substr(kPrefix.size());
  path = std::string(base::TrimSpace(path));
  std::replace(path.begin(), path.end(), '\\', '/');
  if (!path.empty() && path[0] == '/') path.erase(0, 1);
  if (path.rfind("images/", 0) == 0 && path.find("..") == std::string::npos && allowedPackImageExt(path) && s.Site) {
    int width = normalizeRemoteThumbWidth(r.Query("w"));
    if (auto url = resolveRemoteMediaURL(s, "/" + path, width)) {
      serveCachedRemoteURL(s, w, r, *url);
      return std::optional<Json>{};
    }
  }
  http::Error(w, "404 page not found", 404);
  return std::optional<Json>{};
}

}  // namespace velmora::server
