// The benchmark source picture: a 4000 × 3000 JPEG with photographic-ish noise, made in memory.
#pragma once

#include <vips/vips.h>

#include <string>

#include "media/media.h"

namespace {

inline std::string MakeJPEG(int w, int h) {
  velmora::media::Init();
  VipsImage *noise = nullptr, *u8 = nullptr, *xyz = nullptr, *mix = nullptr, *blur = nullptr;
  // Photographic-ish content: a gradient with noise, so the JPEG is not trivially compressible.
  vips_gaussnoise(&noise, w, h, "sigma", 40.0, "mean", 128.0, nullptr);
  vips_xyz(&xyz, w, h, nullptr);
  VipsImage* xb = nullptr;
  vips_extract_band(xyz, &xb, 0, nullptr);
  VipsImage* bands[3] = {noise, xb, noise};
  vips_bandjoin(bands, &mix, 3, nullptr);
  vips_gaussblur(mix, &blur, 1.5, nullptr);
  vips_cast_uchar(blur, &u8, nullptr);
  vips_image_set_int(u8, "interpretation", VIPS_INTERPRETATION_sRGB);
  void* buf = nullptr;
  size_t len = 0;
  vips_jpegsave_buffer(u8, &buf, &len, "Q", 90, nullptr);
  std::string s(static_cast<char*>(buf), len);
  g_free(buf);
  for (VipsImage* i : {noise, u8, xyz, mix, blur, xb}) g_object_unref(i);
  return s;
}

}  // namespace
