// Images: type sniffing, safe decoding (PNG, JPEG, GIF first frame, WebP), Catmull-Rom scaling,
// flattening over white and JPEG/PNG encoding. Dimensions are read from the header and checked
// before any pixel of an untrusted file is decoded.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::media {

// Starts the image library once per process with a bounded cache and thread count. Every entry
// point below calls it; calling it early only moves the cost.
void Init();

// The extension of a picture by its first bytes: ".png" for the PNG signature, ".jpg" for FF D8,
// ".webp" for RIFF....WEBP, ".gif" for GIF8, ".avif"/".heic" for the ftyp brands; ".png" for
// anything else.
std::string sniffImageExt(std::string_view data);
// The decodable type by its first bytes: "png", "jpeg", "gif", "webp", or "" when none of them.
std::string SniffDecodable(std::string_view data);
// "image/png", "image/jpeg", ... for the four decodable types; "" otherwise.
std::string MimeOfDecodable(std::string_view type);

// False for ".svg" and ".gif" (extension of the last element, any case), true otherwise.
bool isResizableImageExt(std::string_view path);

struct Limits {
  int64_t max_pixels = 50'000'000;
  int64_t max_bytes = int64_t(50) << 20;
};

struct ImageInfo {
  int width = 0;
  int height = 0;
  std::string type;  // as SniffDecodable
};

// Reads the size from the header only (no pixel decoding). Fails for other types, damaged
// headers, zero sizes and anything over the limits.
base::Result<ImageInfo> Probe(std::string_view data, const Limits& limits = {});

// A decoded image (pixels are produced lazily by the library, on encode).
class Image {
 public:
  struct Impl;
  Image();
  explicit Image(std::shared_ptr<Impl> impl);
  int width() const;
  int height() const;
  bool has_alpha() const;
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// Decodes after Probe's checks; GIF gives its first frame. Colours become 8-bit sRGB (plus alpha
// when the file has it).
base::Result<Image> Decode(std::string_view data, const Limits& limits = {});
// Scales to exactly w × h with the Catmull-Rom kernel.
base::Result<Image> Resize(const Image& img, int w, int h);
// Composites over opaque white; an image without alpha comes back unchanged.
base::Result<Image> FlattenWhite(const Image& img);
base::Result<std::string> EncodeJPEG(const Image& img, int quality);
base::Result<std::string> EncodePNG(const Image& img);

// The size an image of w × h gets to fit within edge × edge: kept when it fits (never enlarged),
// else the longer side becomes edge and the other scales by integer division (at least 1).
std::pair<int, int> FitWithin(int w, int h, int edge);

struct Preview {
  std::string jpeg;
  int width = 0;
  int height = 0;
  int source_width = 0;
  int source_height = 0;
};
// A JPEG of the picture fitted within edge (FitWithin), flattened over white, Catmull-Rom scaled.
// JPEG sources are shrunk while decoding when that still leaves at least the target size.
base::Result<Preview> RenderPreview(std::string_view data, int edge, int quality = 82,
                                    const Limits& limits = {});

}  // namespace velmora::media
