/*
 * Turns a media reference into an address on the service and answers with the picture behind it,
 * from disk or by download. resolveRemoteMediaURL checks and normalises the address;
 * cachedRemoteMedia expects such a checked address, because it does no origin check of its own.
 * The hash of that address names the cache file, so the same picture must come out as the same
 * text to be found again. Downloads pass through the shared packImg() fetcher, and ImageExtOf
 * decides whether an answer may be kept.
 */
#include "works/remote_media.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "appdir/appdir.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/strings.h"
#include "media/content_type.h"
#include "media/media.h"
#include "netutil/url.h"
#include "site/paths.h"
#include "works/pack_fetcher.h"

namespace velmora::works {

namespace fs = std::filesystem;

namespace {

constexpr auto kRemoteCacheAge = std::chrono::hours(24);
const char* const kCachedExts[] = {".png", ".jpg", ".webp", ".gif", ".avif", ".heic", ".svg"};

// The unsigned char parameter matters: tolower is undefined for negative values, which plain char
// can give for non-ASCII bytes.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

// The file extension under which an upstream answer is cached, or empty when the answer is not
// a picture (by its declared type and by its bytes).
std::string ImageExtOf(std::string_view content_type, std::string_view data) {
  // Parameters after ";" are cut off and case is dropped, so "Image/PNG; q=1" is compared as
  // "image/png".
  std::string ct = Lower(std::string(base::TrimSpace(content_type.substr(0, content_type.find(';')))));
  if (ct.rfind("image/", 0) != 0) return {};
  if (!media::SniffDecodable(data).empty()) return media::sniffImageExt(data);
  std::string ext = media::sniffImageExt(data);
  if (ext == ".avif" || ext == ".heic") return ext;
  // SVG is text without a fixed signature, so both the declared type and a "<svg" tag within the
  // first 1024 bytes are required.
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

// The address does not tell the extension, so each known one is tried in turn and the first
// non-empty file wins. A file of zero bytes counts as missing.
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

// Sets path and leaves data empty, which is how the caller tells a cached file from fresh bytes.
RemoteMedia FromCache(const CachedFile& f, const std::string& key) {
  return RemoteMedia{f.path, {}, f.ext, key + f.ext};
}

}  // namespace

std::string mimeOfMediaExt(std::string_view ext) {
  std::string t = media::TypeByExtension(ext);
  return t.empty() ? "application/octet-stream" : t;
}

base::Result<std::string> resolveRemoteMediaURL(const site::Client* site, std::string_view address, int width,
                                                int (*edgeFor)(int width)) {
  std::string addr(base::TrimSpace(address));
  const std::string base_addr = site ? site->Base() : std::string();
  if (addr.empty()) return base::Fail(base::InvalidArgument("图片地址无效"));
  if (addr[0] == '/') {
    // "//host/x" and "/\host/x" begin with a slash but can be read as naming another host, so they
    // are not treated as paths on the service. Without a base address there is nothing to join a
    // path to.
    if (addr.rfind("//", 0) == 0 || addr.rfind("/\\", 0) == 0 || base_addr.empty()) {
      return base::Fail(base::InvalidArgument("图片地址无效"));
    }
    addr = base_addr + addr;
  }
  auto u = netutil::ParseURL(addr);
  // Addresses carrying user information ("user@host") are refused here, before the origin check.
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty() || !u->user.empty()) {
    return base::Fail(base::InvalidArgument("图片地址无效"));
  }
  // Only the service's own origin is proxied: another port on the same host is another server.
  if (!site || !site->IsServiceURL(addr)) {
    return base::Fail(base::Error("不允许代理该图片地址", base::ErrorKind::kPermission));
  }
  if (width > 0 && media::isResizableImageExt(u->path)) {
    bool media_path = false;
    for (std::string_view p : site::paths::kMediaPrefixes) {
      if (u->path.rfind(p, 0) == 0) media_path = true;
    }
    if (media_path) {
      int w = edgeFor ? edgeFor(width) : width;
      std::string existing = netutil::QueryValue(u->query, "w");
      int have = 0;
      // Fewer than 9 digits keeps the number within the range of int for stoi. Anything else
      // leaves have at 0, and the value is replaced below.
      if (!existing.empty() && std::all_of(existing.begin(), existing.end(), ::isdigit) && existing.size() < 9) {
        have = std::stoi(existing);
      }
      // The smaller width wins: a fitted width of 480 on an address with w=320 stays 320, while
      // w=1000 becomes 480.
      if (have > 0) w = std::min(w, have);
      u->query = netutil::QuerySet(u->query, "w", std::to_string(w));
    }
  }
  // A fragment is not sent to the server; dropping it stops the same picture from being cached
  // under several keys.
  u->fragment.clear();
  return u->String();
}

base::Result<RemoteMedia> cachedRemoteMedia(const base::Context& ctx, std::shared_ptr<site::Client> client,
                                            const std::string& url) {
  const std::string key = base::Sha256Hex(url);
  // The first two hex digits of the key form a subfolder, which spreads the files over at most 256
  // folders.
  const fs::path dir = fs::path(appdir::Cache()) / "remote-media" / key.substr(0, 2);
  auto cached = FindCached(dir, key);
  // Younger than 24 hours is served without touching the client or the network. An older copy
  // stays in cached as the fallback for a failed download.
  if (cached && fs::file_time_type::clock::now() - cached->mtime < kRemoteCacheAge) return FromCache(*cached, key);
  if (!client) return base::Fail(base::NotFound("网站客户端未就绪"));

  // The download runs on the fetcher's task, which may outlive this request: it holds its own
  // reference to the client.
  PackFetchResult res = packImg().fetch(ctx, "remote:" + url, [client, url](const base::Context& c)
                                            -> base::Result<std::pair<std::string, std::string>> {
    auto f = VTRY(client->Fetch(c, url));
    return std::make_pair(std::move(f.data), std::move(f.content_type));
  });
  std::string ext;
  std::optional<base::Error> failure = res.err;
  if (!failure) {
    ext = ImageExtOf(res.ct, res.data);
    // An answer that is not a picture is handled like a failed download, so it too falls back to
    // the old copy and is not written to the cache.
    if (ext.empty()) failure = base::Error("远程地址返回的不是图片");
  }
  if (failure) {
    if (cached) return FromCache(*cached, key);  // a stale copy beats an error
    return base::Fail(*failure);
  }

  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!ec && base::WriteFileAtomic(dir / (key + ext), res.data)) {
    // Runs only after the new file is in place. FindCached takes the first extension that exists,
    // so an old .png left behind would hide a new .jpg of the same key.
    for (const char* other : kCachedExts) {
      if (ext != other) fs::remove(dir / (key + other), ec);
    }
  }
  // The bytes are answered from memory, so the request succeeds even when the cache folder or file
  // could not be written.
  return RemoteMedia{{}, std::move(res.data), ext, key + ext};
}

}  // namespace velmora::works
