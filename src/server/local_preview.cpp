/*
 * Answers requests for files on the local disk, sending either the file itself or a cached JPEG
 * preview of it. The path from the query is resolved, checked against the allowed root directories
 * and confirmed to be a regular file before its content is read. A positive width on a non-active
 * file tries the preview first, and whenever that declines, the same request falls through to the
 * full file. Files that a browser could run as documents skip the preview and are sent with a
 * sandbox policy.
 */
#include "server/local_preview.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "appdir/appdir.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/strings.h"
#include "media/content_type.h"
#include "media/media.h"
#include "profile/profile.h"
#include "resources/resources.h"
#include "http/static_file.h"
#include "server/server.h"
#include "settings/settings.h"

namespace velmora::server {

namespace fs = std::filesystem;

namespace {

// Looks at the last path component only, so "a.b/file" gives an empty string and "x/Page.HTML"
// gives ".html". The dot is kept, and a name such as ".svg" counts as all extension.
std::string LowerExt(std::string_view path) {
  size_t slash = path.find_last_of('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(last.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return ext;
}

void NotFound(http::ResponseWriter& w) { http::Error(w, "404 page not found", 404); }

// The name decides first; only an unknown extension costs a read of up to 512 bytes for sniffing.
// A file that cannot be opened is sniffed as empty data.
std::string ContentTypeFor(const std::string& path) {
  std::string ct = media::TypeByExtension(fs::path(path).filename().string());
  if (!ct.empty()) return ct;
  std::string head(512, '\0');
  FILE* f = std::fopen(path.c_str(), "rbe");
  size_t n = f ? std::fread(head.data(), 1, head.size(), f) : 0;
  if (f) std::fclose(f);
  head.resize(n);
  return media::DetectContentType(head);
}

}  // namespace

bool isActiveDocumentExt(std::string_view path) {
  static const char* kActive[] = {".htm", ".html", ".mht", ".mhtml", ".svg", ".svgz", ".xml", ".xsl", ".xhtml"};
  std::string ext = LowerExt(path);
  for (const char* a : kActive) {
    if (ext == a) return true;
  }
  return false;
}

// Parameters and case are dropped before matching, so "Text/Plain; charset=utf-8" passes as
// "text/plain". SVG is excluded from the images because it can carry script.
bool isPassiveContentType(std::string_view ct_in) {
  std::string ct(base::TrimSpace(ct_in.substr(0, ct_in.find(';'))));
  std::transform(ct.begin(), ct.end(), ct.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (ct.rfind("image/", 0) == 0) return ct.find("svg") == std::string::npos;
  return ct.rfind("video/", 0) == 0 || ct.rfind("audio/", 0) == 0 || ct == "text/plain";
}

// Settings and the current pack are read on each call, so a changed directory applies from the
// next request.
std::vector<std::string> localAllowedRoots(Server& s) {
  settings::Settings cur = settings::Get();
  std::vector<std::string> raw;
  raw.push_back(cur.worksDir);
  raw.push_back(s.PackDir);
  raw.push_back(fs::path(s.DBPathHint("x")).parent_path().string());
  raw.push_back(appdir::Galleries());
  for (const auto& d : cur.legacyWorksDirs) raw.push_back(d);
  raw.push_back(profile::TukuDir());
  if (auto pack = resources::Current()) raw.push_back(pack->ImageRoot);
  return base::AllowedRoots(raw);
}

void serveLocal(Server& s, http::ResponseWriter& w, const http::Request& r, const std::string& path) {
  if (base::TrimSpace(path).empty() || path.find('\0') != std::string::npos) {
    NotFound(w);
    return;
  }
  std::string file = base::Resolve(path).string();
  // The check uses the resolved path, and it precedes stat so that a path outside the roots gets
  // 403 whether or not it exists.
  if (!base::InAllowedRoots(localAllowedRoots(s), file)) {
    http::Error(w, "forbidden", 403);
    return;
  }
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    NotFound(w);
    return;
  }
  w.Header().Set("Cache-Control", "private, max-age=86400");
  // Both the asked name and the name it resolves to decide: a link named .png to an .html file
  // is still an active document.
  const bool active = isActiveDocumentExt(path) || isActiveDocumentExt(file);
  if (!active) {
    int64_t width = qint(r, "w", 0);
    localFileInfo info{int64_t(st.st_size), int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
    if (width > 0 && serveLocalPreview(w, file, info, width)) return;
  }
  std::string ct = ContentTypeFor(file);
  // Must be set before ServeFile sends the headers. An active extension forces the sandbox even
  // when the detected type looks passive.
  if (active || !isPassiveContentType(ct)) w.Header().Set("Content-Security-Policy", "sandbox");
  if (!w.Header().Has("Content-Type")) w.Header().Set("Content-Type", ct);
  http::ServeFile(w, r, file);
}

// Returns the first listed edge that covers the width, which is the smallest one only while
// kPreviewEdges is ascending. Wider requests get 960, and zero or less means no preview.
int previewEdgeFor(int64_t width) {
  if (width <= 0) return 0;
  for (int e : kPreviewEdges) {
    if (e >= width) return e;
  }
  return 960;
}

// A changed size or modification time gives a new key, so an outdated preview is no longer found.
// The NUL separators keep neighbouring fields apart: size 12 with edge 3 cannot match size 1 with
// edge 23.
std::string localPreviewCachePath(const std::string& absPath, const localFileInfo& info, int edge) {
  std::string material = "v1";
  material += '\0';
  material += absPath;
  material += '\0';
  material += std::to_string(info.mtime_ns);
  material += '\0';
  material += std::to_string(info.size);
  material += '\0';
  material += std::to_string(edge);
  std::string key = base::Sha256Hex(material);
  return (fs::path(appdir::Cache()) / "local-preview" / key.substr(0, 2) / (key + ".jpg")).string();
}

void writeLocalPreviewBytes(http::ResponseWriter& w, std::string_view jpeg, int edge, std::string_view mark) {
  w.Header().Set("Content-Type", "image/jpeg");
  w.Header().Set("Cache-Control", "private, max-age=86400");
  w.Header().Set("X-Velmora-Preview-MaxEdge", std::to_string(edge));
  w.Header().Set("X-Velmora-Cache", mark);
  w.WriteHeader(200);
  w.Write(jpeg);
}

// True means the response is complete; false means w is untouched and the caller can still send
// the file.
bool serveLocalPreview(http::ResponseWriter& w, const std::string& absPath, const localFileInfo& info, int64_t width) {
  const int edge = previewEdgeFor(width);
  if (edge == 0) return false;
  if (!media::isResizableImageExt(absPath)) return false;
  // The upper limit is 52,428,800 bytes, checked before the file is loaded whole into memory.
  if (info.size <= 0 || info.size > int64_t(50) << 20) return false;

  const std::string cachePath = localPreviewCachePath(absPath, info, edge);
  if (auto cached = base::ReadFile(cachePath); cached && !cached->empty()) {
    writeLocalPreviewBytes(w, *cached, edge, "hit");
    return true;
  }
  auto data = base::ReadFile(absPath);
  if (!data) return false;
  // Damaged, foreign or oversized (over 50 megapixels) pictures fall back to the full file.
  auto preview = media::RenderPreview(*data, edge, 82);
  if (!preview || preview->jpeg.empty()) return false;

  // The cache is a convenience: a failure to store only costs the next request a render.
  std::error_code ec;
  fs::path dir = fs::path(cachePath).parent_path();
  fs::create_directories(dir, ec);
  if (!ec) {
    fs::permissions(dir, fs::perms(0755), ec);
    // Writing to a randomly named file in the same directory and then renaming it keeps readers
    // from seeing a partial JPEG, and parallel renders do not share a temporary file.
    fs::path tmp = dir / (".preview-" + base::RandomHex(8) + ".tmp");
    bool ok = false;
    {
      FILE* f = std::fopen(tmp.c_str(), "wbe");
      if (f) {
        ok = std::fwrite(preview->jpeg.data(), 1, preview->jpeg.size(), f) == preview->jpeg.size();
        // Buffered data may only fail to reach the disk at close, so the fclose result counts too.
        ok = (std::fclose(f) == 0) && ok;
      }
    }
    if (ok) fs::rename(tmp, cachePath, ec);
    if (!ok || ec) fs::remove(tmp, ec);
  }
  writeLocalPreviewBytes(w, preview->jpeg, edge, "miss");
  return true;
}

// A missing "p" becomes an empty path, which serveLocal answers with 404.
HandlerResult fileLocal(Server& s, http::ResponseWriter& w, http::Request& r) {
  auto vals = r.QueryValues("p");
  serveLocal(s, w, r, vals.empty() ? std::string() : vals.front());
  return std::optional<Json>{};
}

}  // namespace velmora::server
