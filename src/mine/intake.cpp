/*
 * Turns uploaded bytes, a data URL or a web link into a picture file named after its content.
 * DecodeDataURL and FetchPicture only obtain bytes; both routes end in SaveUploadedBytes, where
 * the format and dimension checks run before anything is written. Refused input comes back as an
 * invalid-argument error with a message for the user, while a failed file write passes its own
 * error on.
 */
#include "mine/intake.h"

#include <sys/stat.h>

#include <filesystem>

#include "base/files.h"
#include "base/ids.h"
#include "base/strings.h"
#include "media/media.h"
#include "netutil/http.h"
#include "netutil/url.h"

namespace velmora::mine {

namespace {

base::Error bad(std::string msg) { return base::Error(std::move(msg), base::ErrorKind::kInvalidArgument); }

// AVIF and HEIC: an ISO box "ftyp" at offset 4 with one of their brands.
bool isHeifFamily(std::string_view b, std::string_view ext) {
  // Twelve bytes cover the box size, "ftyp" and the major brand. The brand is not compared here;
  // the sniffed extension stands for it.
  return (ext == ".avif" || ext == ".heic") && b.size() >= 12 && b.substr(4, 4) == "ftyp";
}

}  // namespace

base::Json Uploaded::ToJson() const {
  return base::Json{{"path", path}, {"url", url}, {"width", width}, {"height", height}, {"sha256", sha256}};
}

base::Result<Uploaded> SaveUploadedBytes(const std::string& dir, std::string_view bytes) {
  if (bytes.empty()) return base::Fail(bad("图片内容为空"));
  if (static_cast<int64_t>(bytes.size()) > kMaxUploadBytes) return base::Fail(bad("图片超过 40 MB，无法导入"));
  std::string ext = media::sniffImageExt(bytes);
  Uploaded up;
  // Decodable formats must yield their dimensions within the limits. Others pass only as AVIF or
  // HEIC, and their width and height stay 0.
  if (!media::SniffDecodable(bytes).empty()) {
    media::Limits lim;
    lim.max_pixels = kMaxPicturePixels;
    lim.max_bytes = kMaxUploadBytes;
    auto info = media::Probe(bytes, lim);
    if (!info) return base::Fail(bad("图片无法识别或尺寸过大"));
    up.width = info->width;
    up.height = info->height;
  } else if (!isHeifFamily(bytes, ext)) {
    return base::Fail(bad("不是支持的图片格式"));
  }
  up.sha256 = base::Sha256Hex(bytes);
  // The error code is not examined; if the folder cannot be made, the write below fails and
  // reports it.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0755);
  // The name depends only on content and extension, so uploading the same picture twice gives the
  // same path and no second copy.
  up.path = (std::filesystem::path(dir) / (up.sha256.substr(0, 16) + ext)).string();
  VTRY(base::WriteFileAtomic(up.path, bytes));
  ::chmod(up.path.c_str(), 0644);
  // Escaping keeps characters such as "&" or a space in the path from ending or altering the p
  // parameter.
  up.url = "/files/local?p=" + netutil::QueryEscape(up.path);
  return up;
}

base::Result<std::string> DecodeDataURL(std::string_view text) {
  if (text.substr(0, 5) != "data:") return base::Fail(bad("不是有效的 data URL"));
  size_t comma = text.find(',');
  if (comma == std::string_view::npos) return base::Fail(bad("data URL 缺少编码内容"));
  // What precedes the first comma is not interpreted, so a declared media type has no influence;
  // the bytes themselves decide the format later.
  std::string_view payload = text.substr(comma + 1);
  // Four Base64 characters per three bytes: refuse before decoding what could not be stored.
  if (static_cast<int64_t>(payload.size()) / 4 * 3 > kMaxUploadBytes + 3) {
    return base::Fail(bad("图片超过 40 MB，无法导入"));
  }
  std::string out;
  if (!base::Base64Decode(payload, &out)) return base::Fail(bad("data URL 的 Base64 内容无效"));
  return out;
}

base::Result<Uploaded> SaveUploadedDataURL(const std::string& dir, std::string_view dataURL) {
  std::string bytes = VTRY(DecodeDataURL(dataURL));
  return SaveUploadedBytes(dir, bytes);
}

base::Result<Uploaded> FetchPicture(const base::Context& ctx, const netutil::Client& client,
                                    const std::string& dir, std::string_view rawURL) {
  std::string url(base::TrimSpace(rawURL));
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
    return base::Fail(bad("仅支持 http/https 图片链接"));
  }
  netutil::Request req;
  req.url = url;
  req.headers = {{"User-Agent", "VelmoraClient/1.0"}};
  req.timeout = std::chrono::seconds(20);
  req.max_body = kMaxDownloadBytes;
  auto resp = client.Do(ctx, req);
  if (!resp) {
    // Exceeding max_body arrives as a transport error, so it is told apart here to give the size
    // message instead of a general download failure.
    if (auto* te = resp.error().As<netutil::TransportError>(); te && te->body_too_large) {
      return base::Fail(bad("远端图片超过 25 MB，无法导入"));
    }
    return base::Fail(bad("下载远端图片失败：" + resp.error().message()));
  }
  if (resp->status >= 400) return base::Fail(bad("远端图片返回状态 " + std::to_string(resp->status)));
  if (resp->body.empty()) return base::Fail(bad("读取远端图片失败"));
  // A good status does not prove a picture: an HTML page answered with 200 gets this far and is
  // refused here.
  return SaveUploadedBytes(dir, resp->body);
}

}  // namespace velmora::mine
