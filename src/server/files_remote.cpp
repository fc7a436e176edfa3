/*
 * Serves pictures over two routes that share one cached download. fileRemote turns the url and w
 * queries into an address, while filePack looks in the pack folder first and then asks the service
 * for the same path. Both resolve through resolveRemoteMediaURL and hand the result to
 * serveCachedRemoteURL, which writes the answer. A handler that has written to w itself returns an
 * empty optional; only a failed resolve in fileRemote is returned as an error.
 */
#include "server/files_remote.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "base/strings.h"
#include "http/static_file.h"
#include "server/local_preview.h"
#include "server/server.h"
#include "site/client.h"
#include "works/remote_media.h"

namespace velmora::server {

namespace {

// ext must be lower case with its dot, since the match with ".svg" is exact. An SVG opened as a
// page can carry scripts, and the bare sandbox policy keeps them from running.
void SetMediaHeaders(http::ResponseWriter& w, std::string_view ext) {
  w.Header().Set("Content-Type", works::mimeOfMediaExt(ext));
  w.Header().Set("Cache-Control", "private, max-age=86400");
  if (ext == ".svg") w.Header().Set("Content-Security-Policy", "sandbox");
}

// Goes through the text form so that numeric and query widths follow one rounding rule.
int thumbEdge(int width) { return normalizeRemoteThumbWidth(std::to_string(width)); }

std::string Lower(std::string s) {
  // std::tolower is undefined for negative values, so bytes from 0x80 up must arrive as unsigned
  // char.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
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
    // The cap at 2^40 after each digit keeps v * 10 + 9 far inside int64_t, however long the text
    // is.
    v = std::min<int64_t>(v * 10 + (t[i] - '0'), int64_t(1) << 40);
  }
  // "+", "12px", "-5" and "0" all end here.
  if (!ok || neg || v <= 0) return 480;
  // The first listed edge not below v wins; a v above all of them gets 960.
  for (int e : kPreviewEdges) {
    if (e >= v) return e;
  }
  return 960;
}

base::Result<std::string> resolveRemoteMediaURL(Server& s, std::string_view address, int width) {
  return works::resolveRemoteMediaURL(s.Site.get(), address, width, thumbEdge);
}

void serveCachedRemoteURL(Server& s, http::ResponseWriter& w, const http::Request& r, const std::string& url) {
  if (!s.Site) {
    http::Error(w, "404 page not found", 404);
    return;
  }
  auto got = works::cachedRemoteMedia(r.ctx, s.Site, url);
  if (!got) {
    // An upstream 500 is answered as 502 with 500 in the header; the header has to be set before
    // http::Error writes the answer.
    int status = 502;
    if (const site::APIError* ae = got.error().As<site::APIError>()) {
      w.Header().Set("X-Velmora-Upstream-Status", std::to_string(ae->Status));
      if (ae->Status == 404) status = 404;
    }
    http::Error(w, got.error().message(), status);
    return;
  }
  SetMediaHeaders(w, got->ext);
  // An empty path means the media is held only in got->data.
  if (!got->path.empty()) {
    http::ServeFile(w, r, got->path);
    return;
  }
  http::ServeContent(w, r, got->name, std::chrono::system_clock::now(), http::Content::FromMemory(got->data));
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
  // Cutting to the last element first keeps a dot in a folder name, as in "images/v1.png/readme",
  // from counting as an extension.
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
  // Backslashes are turned before the checks, so "images\..\a.png" is refused for its ".." like
  // the slash form.
  std::replace(path.begin(), path.end(), '\\', '/');
  if (!path.empty() && path[0] == '/') path.erase(0, 1);
  if (path.rfind("images/", 0) != 0 || path.find("..") != std::string::npos || !allowedPackImageExt(path)) {
    http::Error(w, "404 page not found", 404);
    return std::optional<Json>{};
  }
  // The pack's own pictures are answered from its folder, so the workbench shows them offline;
  // only pictures the pack does not carry are asked of the service.
  if (auto pack = resources::Current()) {
    if (auto local = pack->ImagePath(path)) {
      struct stat st{};
      if (::stat(local->c_str(), &st) == 0) {
        int64_t width = normalizeRemoteThumbWidth(r.Query("w"));
        // The file time is in nanoseconds: 2 s and 5 ns become 2000000005.
        localFileInfo info{int64_t(st.st_size), int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
        // Without w, or when serveLocalPreview returns false, the original file is sent.
        if (r.Query("w").empty() || !serveLocalPreview(w, *local, info, width)) {
          SetMediaHeaders(w, Lower(std::filesystem::path(*local).extension().string()));
          http::ServeFile(w, r, *local);
        }
        return std::optional<Json>{};
      }
    }
  }
  if (s.Site) {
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
