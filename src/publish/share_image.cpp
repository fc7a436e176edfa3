/*
 * Prepares a picture for sending as a data URL, trying the least work first. A supplied small WebP
 * is taken without touching the file; otherwise the folder guard is asked, the file is read, and a
 * small WebP goes out byte for byte. Other pictures are decoded, shrunk if too large, flattened on
 * white and encoded as JPEG.
 */
#include "publish/share_image.h"

#include <filesystem>

#include "base/files.h"
#include "base/ids.h"
#include "media/media.h"

namespace velmora::publish {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWebPPrefix = "data:image/webp;base64,";
constexpr size_t kMaxWebP = 12u << 20;
constexpr int kEdge = 1024;

}  // namespace

bool IsSmallWebP(std::string_view b) {
  // Twelve bytes hold the RIFF tag, a length and the WEBP tag, which the next line reads.
  if (b.size() < 12 || b.size() > kMaxWebP) return false;
  if (b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WEBP") return false;
  auto info = media::Probe(b);
  return info && info->type == "webp" && info->width <= kEdge && info->height <= kEdge;
}

bool DataURLBytes(std::string_view dataUrl, std::string* out) {
  size_t comma = dataUrl.find(',');
  // Text without a comma, or starting with one, is no data URL.
  if (comma == std::string_view::npos || comma == 0) return false;
  return base::Base64Decode(dataUrl.substr(comma + 1), out);
}

base::Result<SharedImage> shareImage(std::string_view ready, const std::string& path, const PathGuard& allowed) {
  fs::path p(path);
  std::string stem = p.stem().string();
  if (ready.substr(0, kWebPPrefix.size()) == kWebPPrefix) {
    std::string bytes;
    if (base::Base64Decode(ready.substr(kWebPPrefix.size()), &bytes) && IsSmallWebP(bytes)) {
      return SharedImage{std::string(ready), stem + ".webp"};
    }
  }
  if (allowed && !allowed(path)) {
    return base::Fail(base::Error("读取图片失败：该文件不在允许的图片目录中", base::ErrorKind::kPermission));
  }
  auto data = base::ReadFile(path);
  if (!data) return base::Fail(base::Error::Prefix("读取图片失败：", data.error()));
  if (IsSmallWebP(*data)) return SharedImage{std::string(kWebPPrefix) + base::Base64Encode(*data), stem + ".webp"};

  auto img = media::Decode(*data);
  if (!img) return base::Fail(base::Error::Prefix("无法解码图片 " + p.filename().string() + "：", img.error()));
  int w = img->width(), h = img->height();
  int nw = w, nh = h;
  // The longer side becomes 1024 and the other is rounded down: 3000x2000 gives 1024x682. A 5000x2
  // strip would come to 0, hence the minimum of 1 below.
  if (w > kEdge || h > kEdge) {
    if (w < h) {
      nw = static_cast<int>(int64_t(w) * kEdge / h);
      nh = kEdge;
    } else {
      nh = static_cast<int>(int64_t(h) * kEdge / w);
      nw = kEdge;
    }
    if (nw < 1) nw = 1;
    if (nh < 1) nh = 1;
  }
  media::Image out = *img;
  if (nw != w || nh != h) {
    auto r = media::Resize(out, nw, nh);
    if (!r) return base::Fail(r.error());
    out = *r;
  }
  // JPEG has no transparency, so it is filled with white first.
  auto flat = media::FlattenWhite(out);
  if (!flat) return base::Fail(flat.error());
  auto jpeg = media::EncodeJPEG(*flat, 88);
  if (!jpeg) return base::Fail(jpeg.error());
  return SharedImage{"data:image/jpeg;base64," + base::Base64Encode(*jpeg), stem + ".jpg"};
}

}  // namespace velmora::publish
