/*
 * Turns picture bytes into facts and files, and downloads outside pictures. inspectBytes hashes
 * and decodes the bytes and hands the thumbnail back in memory; inspectAndThumb builds on it and
 * swaps those bytes, in the same field, for the path of the file it writes. fetchRemoteImageBytes
 * stands apart from both: it checks the address, picks a Referer, sends the request through a
 * client and returns the body only when looksLikePicture accepts it.
 */
#include "works/image_helpers.h"

#include "jobs/jobs.h"

#include <sys/stat.h>

#include <filesystem>

#include "base/files.h"
#include "base/ids.h"
#include "base/strings.h"
#include "fmt/format.h"
#include "media/media.h"
#include "netutil/url.h"

namespace velmora::works {

namespace fs = std::filesystem;

std::string sniffImageExt(std::string_view data) { return media::sniffImageExt(data); }

std::string imgName(int i, std::string_view data) { return jobs::ImageFileName(i, data); }

ImageFacts inspectBytes(std::string_view data) {
  ImageFacts f;
  f.sha256 = base::Sha256Hex(data);
  // The size is the decoded picture's: a header that reads over pixels that do not decode gives 0.
  auto pv = media::RenderPreview(data, kThumbEdge, kThumbQuality);
  // The hash is already set here, so bytes that do not decode still come back with their checksum,
  // size 0 and no thumbnail.
  if (!pv || pv->jpeg.empty()) return f;
  f.width = pv->source_width;
  f.height = pv->source_height;
  f.thumb = std::move(pv->jpeg);
  return f;
}

ImageFacts inspectAndThumb(const std::string& folder, int i, std::string_view data) {
  ImageFacts f = inspectBytes(data);
  if (f.thumb.empty()) return f;
  // From here thumb changes its meaning from JPEG bytes to a path. It is emptied first so that the
  // early returns below report "no thumbnail" instead of handing raw bytes to a caller expecting a
  // path.
  std::string bytes = std::move(f.thumb);
  f.thumb.clear();
  fs::path dir = fs::path(folder) / ".thumbs";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return f;
  ::chmod(dir.c_str(), 0755);
  // i counts from 0 and two digits is a minimum width: i = 0 gives 01.jpg, i = 99 gives 100.jpg.
  fs::path p = dir / fmt::format("{:02d}.jpg", i + 1);
  if (!base::WriteFile(p, bytes)) return f;
  f.thumb = p.string();
  return f;
}

namespace {

constexpr char kUserAgent[] =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 Safari/537.36";
constexpr char kAccept[] = "image/avif,image/webp,image/apng,image/*,*/*;q=0.8";

std::string defaultReferer(const std::string& host) {
  if (host == "pbs.twimg.com") return "https://x.com/";
  if (host == "xhscdn.com" || base::TrimSuffix(host, ".xhscdn.com") != host) return "https://www.xiaohongshu.com/";
  return {};
}

// A picture by its signature; failing that, an image content type over bytes that are not markup
// (an "image" answer that is really a web page or an SVG document is refused).
bool looksLikePicture(std::string_view data, std::string_view contentType) {
  if (data.empty()) return false;
  if (!media::SniffDecodable(data).empty()) return true;
  std::string ext = media::sniffImageExt(data);
  if (ext == ".avif" || ext == ".heic") return true;
  std::string ct = base::AsciiLower(base::TrimSpace(contentType));
  if (ct.rfind("image/", 0) != 0 || ct.find("svg") != std::string::npos) return false;
  // Leading blanks are skipped before the test, so a body starting with a line break and then
  // "<html" is refused as well. A head of nothing but blanks passes on its content type.
  std::string_view head = base::TrimLeftSpace(data.substr(0, 512));
  return head.empty() || head[0] != '<';
}

std::shared_ptr<netutil::Client> guardedImageClient() {
  // Built on the first call and shared afterwards; initialising a local static is thread-safe.
  static std::shared_ptr<netutil::Client> c = [] {
    netutil::GuardOptions o;
    o.max_body = kMaxRemoteImageBytes;
    return netutil::NewGuardedClient(std::chrono::seconds(20), o);
  }();
  return c;
}

}  // namespace

base::Result<std::string> fetchRemoteImageBytes(const base::Context& ctx, std::string_view address,
                                                const std::vector<std::string>& referers,
                                                std::shared_ptr<netutil::Client> client) {
  std::string addr(base::TrimSpace(address));
  auto u = netutil::ParseURL(addr);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) {
    return base::Fail(base::Error("不支持的图片链接", base::ErrorKind::kInvalidArgument));
  }
  std::string referer;
  for (const auto& r : referers) {
    if (!base::TrimSpace(r).empty()) {
      referer = std::string(base::TrimSpace(r));
      break;
    }
  }
  if (referer.empty()) referer = defaultReferer(u->host);
  if (!client) client = guardedImageClient();
  // The request is built inside the callback, so each call of it yields a fresh one with the same
  // address and headers.
  auto resp = netutil::DoWithRetry(ctx, client, [&]() -> base::Result<netutil::Request> {
    netutil::Request req;
    req.url = addr;
    req.timeout = std::chrono::seconds(20);
    req.max_body = kMaxRemoteImageBytes;
    netutil::SetHeader(req.headers, "User-Agent", kUserAgent);
    netutil::SetHeader(req.headers, "Accept", kAccept);
    if (!referer.empty()) netutil::SetHeader(req.headers, "Referer", referer);
    return req;
  });
  if (!resp) {
    const auto* te = resp.error().As<netutil::TransportError>();
    // The size in this message is fixed text; it has to change together with kMaxRemoteImageBytes.
    if (te && te->body_too_large) return base::Fail(base::Error("下载图片失败：图片超过 12 MiB"));
    return base::Fail(base::Error::Prefix("下载图片失败：", resp.error()));
  }
  if (resp->status >= 400) return base::Fail(base::Errorf("下载图片失败 (HTTP {})", resp->status));
  if (!looksLikePicture(resp->body, resp->Header("Content-Type"))) {
    return base::Fail(base::Error("该链接返回的不是有效图片（可能是网页地址，请使用上方「解析链接」抓取）"));
  }
  return std::move(resp->body);
}

}  // namespace velmora::works
