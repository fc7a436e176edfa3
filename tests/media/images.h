// Real image files for tests, made with the image library itself.
#pragma once

#include <vips/vips.h>
#include <zlib.h>

#include <string>

#include "media/media.h"

namespace velmora::media::testimg {

// A w × h gradient; with alpha, the left half is fully transparent. type: png, jpeg, gif, webp.
inline std::string Make(const std::string& type, int w, int h, bool alpha = false) {
  Init();
  VipsImage *xyz = nullptr, *r = nullptr, *rgb = nullptr, *u8 = nullptr, *out = nullptr;
  vips_xyz(&xyz, w, h, nullptr);
  // bands: x, y → (x, y, x+y) scaled into 0..255
  VipsImage *x = nullptr, *y = nullptr, *sum = nullptr;
  vips_extract_band(xyz, &x, 0, nullptr);
  vips_extract_band(xyz, &y, 1, nullptr);
  vips_add(x, y, &sum, nullptr);
  VipsImage* bands[3] = {x, y, sum};
  vips_bandjoin(bands, &r, 3, nullptr);
  double a[3] = {255.0 / w, 255.0 / h, 127.0 / (w + h)}, b[3] = {0, 0, 0};
  vips_linear(r, &rgb, a, b, 3, nullptr);
  vips_cast_uchar(rgb, &u8, nullptr);
  vips_image_set_int(u8, "interpretation", VIPS_INTERPRETATION_sRGB);
  VipsImage* final = u8;
  VipsImage *mask = nullptr, *maskc = nullptr, *joined = nullptr;
  if (alpha) {
    vips_more_const1(x, &mask, w / 2.0 - 0.5, nullptr);  // 255 where x >= w/2, else 0
    vips_cast_uchar(mask, &maskc, nullptr);
    vips_bandjoin2(u8, maskc, &joined, nullptr);
    final = joined;
  }
  void* buf = nullptr;
  size_t len = 0;
  if (type == "png") vips_pngsave_buffer(final, &buf, &len, nullptr);
  else if (type == "jpeg") vips_jpegsave_buffer(final, &buf, &len, "Q", 90, nullptr);
  else if (type == "gif") vips_gifsave_buffer(final, &buf, &len, nullptr);
  else if (type == "webp") vips_webpsave_buffer(final, &buf, &len, nullptr);
  std::string s(static_cast<char*>(buf), len);
  g_free(buf);
  for (VipsImage* i : {xyz, r, rgb, u8, x, y, sum, mask, maskc, joined, out}) {
    if (i) g_object_unref(i);
  }
  return s;
}

// A real small PNG whose header claims w × h (the pixel data no longer matches).
inline std::string PngClaiming(uint32_t w, uint32_t h) {
  std::string png = Make("png", 16, 16);
  // IHDR data starts at byte 16: width, height, then 5 bytes; its CRC follows at byte 29.
  auto put32 = [&](size_t at, uint32_t v) {
    png[at] = char(v >> 24);
    png[at + 1] = char(v >> 16);
    png[at + 2] = char(v >> 8);
    png[at + 3] = char(v);
  };
  put32(16, w);
  put32(20, h);
  put32(29, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17)));
  return png;
}

// Decodes with the library and reads one pixel (first three bands).
inline std::array<double, 3> Pixel(const std::string& data, int px, int py) {
  VipsImage* img = vips_image_new_from_buffer(data.data(), data.size(), "", nullptr);
  double* vec = nullptr;
  int n = 0;
  vips_getpoint(img, &vec, &n, px, py, nullptr);
  std::array<double, 3> out{};
  for (int i = 0; i < 3 && i < n; ++i) out[i] = vec[i];
  g_free(vec);
  g_object_unref(img);
  return out;
}

inline std::pair<int, int> Size(const std::string& data) {
  VipsImage* img = vips_image_new_from_buffer(data.data(), data.size(), "", nullptr);
  if (!img) return {0, 0};
  std::pair<int, int> s{vips_image_get_width(img), vips_image_get_height(img)};
  g_object_unref(img);
  return s;
}

}  // namespace velmora::media::testimg
