/*
 * Turns encoded picture bytes into sizes, images and JPEG or PNG data through a libvips that is
 * opened at run time. Init fills and publishes one shared function table, and Probe calls it
 * first, so Decode and RenderPreview reach the library through Probe; Resize, FlattenWhite and the
 * encoders need an image that came from there. Each step wraps a libvips image in a shared handle
 * that owns its reference, along with the source bytes if it must keep them alive. The work is
 * lazy: the steps mostly build a pipeline, and pixels are computed when an encoder asks for them.
 */
#include "media/media.h"

#include <dlfcn.h>
#include <vips/vips.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace velmora::media {

using base::Error;
using base::Result;

namespace {

// libvips is opened with the first picture, not at start-up: it and the libraries it loads (about
// a hundred, some 16 MiB resident) are most of the process's size, and a session that never
// touches a picture should not carry them. Its functions are called through this table, filled
// once from the library the headers describe.
#define VELMORA_VIPS_FUNCTIONS(X) \
  X(g_free) \
  X(g_log_set_handler) \
  X(g_object_unref) \
  X(vips_area_unref) \
  X(vips_array_double_newv) \
  X(vips_cache_set_max) \
  X(vips_cache_set_max_files) \
  X(vips_cache_set_max_mem) \
  X(vips_cast_uchar) \
  X(vips_colourspace) \
  X(vips_concurrency_set) \
  X(vips_error_buffer) \
  X(vips_error_clear) \
  X(vips_flatten) \
  X(vips_gifload_buffer) \
  X(vips_gravity) \
  X(vips_image_get_format) \
  X(vips_image_get_height) \
  X(vips_image_get_interpretation) \
  X(vips_image_get_width) \
  X(vips_image_hasalpha) \
  X(vips_init) \
  X(vips_jpegload_buffer) \
  X(vips_jpegsave_buffer) \
  X(vips_leak_set) \
  X(vips_pngload_buffer) \
  X(vips_pngsave_buffer) \
  X(vips_resize) \
  X(vips_rshift_const1) \
  X(vips_version) \
  X(vips_webpload_buffer)

struct VipsAPI {
// The member type is taken from the header's declaration, so calls through the table are
// type-checked like direct calls, variadic arguments aside.
#define X(fn) decltype(&::fn) fn = nullptr;
  VELMORA_VIPS_FUNCTIONS(X)
#undef X
};

// Null until Init has opened and started the library (and after a failure to).
const VipsAPI* g_vips = nullptr;

// The table; only called once a picture is in hand (Init succeeded).
const VipsAPI& api() { return *g_vips; }

// The library's major number by the libtool rule, current minus age. A current of 60 with an age
// of 18 would give "libvips.so.42".
std::string vipsLibraryName() {
  return "libvips.so." + std::to_string(VIPS_LIBRARY_CURRENT - VIPS_LIBRARY_AGE);
}

const VipsAPI* openVips() {
  // RTLD_NOW resolves the library's functions here, so a broken installation fails at opening and
  // not in the middle of a picture. RTLD_LOCAL keeps its symbols out of later global lookups.
  void* lib = dlopen(vipsLibraryName().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) return nullptr;
  static VipsAPI t;  // the library stays open for the process
  bool all = true;
// dlsym on a handle also searches the libraries it depends on, which is how the g_ functions of
// GLib are found through libvips.
#define X(fn)                                                    \
  t.fn = reinterpret_cast<decltype(&::fn)>(dlsym(lib, #fn));      \
  all = all && t.fn != nullptr;
  VELMORA_VIPS_FUNCTIONS(X)
#undef X
  if (!all) return nullptr;
  // The library the headers were written for, or none (VIPS_INIT's check).
  if (t.vips_version(3) - t.vips_version(5) != VIPS_LIBRARY_CURRENT - VIPS_LIBRARY_AGE) return nullptr;
  if (t.vips_init("velmora") != 0) return nullptr;
  // The table is handed out only after all names were found, the version matched and vips_init
  // succeeded; every earlier return leaves callers with null.
  return &t;
}

}  // namespace

// Owns exactly one reference to a libvips image. Copies of Image share this object through a
// shared_ptr, so the reference is dropped when the last copy goes.
struct Image::Impl {
  VipsImage* img = nullptr;
  // The loaders read lazily from the caller's buffer: every image derived from a decoded file
  // keeps that buffer alive.
  std::shared_ptr<const std::string> source;
  Impl(VipsImage* i, std::shared_ptr<const std::string> src) : img(i), source(std::move(src)) {}
  // The body runs before the members are destroyed, so the image reference is released while the
  // source buffer still exists.
  ~Impl() {
    if (img) api().g_object_unref(img);
  }
  // A copy would release the same reference twice.
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
};

namespace {

// Call this right after a failed libvips call. The error text is copied before the buffer is
// cleared, and clearing keeps it from turning up in the next failure's message.
Error VipsError(std::string_view what) {
  std::string detail = api().vips_error_buffer();
  api().vips_error_clear();
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
  std::string msg(what);
  if (!detail.empty()) msg += ": " + detail;
  return Error(std::move(msg), base::ErrorKind::kInvalidArgument);
}

// Takes over the caller's reference to v, which must not be released again elsewhere. A null src
// means the caller itself keeps the encoded bytes alive.
Image Wrap(VipsImage* v, std::shared_ptr<const std::string> src) {
  return Image(std::make_shared<Image::Impl>(v, std::move(src)));
}

// substr clamps to the data's length, so input shorter than the prefix compares unequal instead of
// reading past the end.
bool StartsWith(std::string_view d, std::string_view p) { return d.substr(0, p.size()) == p; }

// Loads with the one loader that matches the type, never vips' generic sniffing (which would
// also accept SVG, PDF and other active formats).
VipsImage* LoadHeader(std::string_view data, const std::string& type, int jpeg_shrink = 1) {
  // The loader's signature wants a mutable pointer, but it only reads. The bytes are not copied,
  // so they must outlive the returned image.
  void* buf = const_cast<char*>(data.data());
  VipsImage* out = nullptr;
  // Stays -1 for a type without a branch below, so an unknown type ends as null like a failed
  // load.
  int rc = -1;
  if (type == "png") {
    // Sequential access promises one read from top to bottom, which lets libvips keep only a few
    // rows in memory. With fail_on set to error, damaged data becomes a failure instead of a
    // partly filled picture.
    rc = api().vips_pngload_buffer(buf, data.size(), &out, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_ERROR,
                             nullptr);
  } else if (type == "jpeg") {
    // With autorotate off the orientation tag does not swap the sides, so width and height agree
    // with those Probe reported.
    rc = api().vips_jpegload_buffer(buf, data.size(), &out, "access", VIPS_ACCESS_SEQUENTIAL, "shrink", jpeg_shrink,
                              "autorotate", FALSE, "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
  } else if (type == "gif") {
    // One page from page 0 loads the first frame only; loading all frames would stack them into
    // one tall image.
    rc = api().vips_gifload_buffer(buf, data.size(), &out, "access", VIPS_ACCESS_SEQUENTIAL, "n", 1, "page", 0,
                             "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
  } else if (type == "webp") {
    rc = api().vips_webpload_buffer(buf, data.size(), &out, "access", VIPS_ACCESS_SEQUENTIAL, "n", 1, "page", 0,
                              "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
  }
  if (rc != 0) {
    if (out) api().g_object_unref(out);
    return nullptr;
  }
  return out;
}

// 8-bit sRGB with the alpha band (if any) last.
Result<Image> Normalise(VipsImage* in, const std::shared_ptr<const std::string>& src) {
  // Wrapped before anything can fail, so each early return below releases the input.
  Image cur = Wrap(in, src);
  VipsImage* v = cur.impl()->img;
  // Greyscale passes through as it is; other colour spaces are converted to sRGB.
  if (api().vips_image_get_interpretation(v) != VIPS_INTERPRETATION_sRGB &&
      api().vips_image_get_interpretation(v) != VIPS_INTERPRETATION_B_W) {
    VipsImage* out = nullptr;
    if (api().vips_colourspace(v, &out, VIPS_INTERPRETATION_sRGB, nullptr) != 0) return base::Fail(VipsError("colour conversion failed"));
    // Replacing cur drops this function's reference to the old image, but the new one holds its
    // own reference to its input, so the pipeline stays whole.
    cur = Wrap(out, src);
    v = out;
  }
  if (api().vips_image_get_format(v) != VIPS_FORMAT_UCHAR) {
    VipsImage* out = nullptr;
    // 16-bit sources: scale to 8 bits rather than clip.
    if (api().vips_image_get_format(v) == VIPS_FORMAT_USHORT) {
      // Shifting right by 8 maps 65535 to 255 and 256 to 1; a plain cast would turn each value
      // above 255 into 255.
      VipsImage* shifted = nullptr;
      if (api().vips_rshift_const1(v, &shifted, 8, nullptr) != 0) return base::Fail(VipsError("conversion failed"));
      Image keep = Wrap(shifted, src);
      if (api().vips_cast_uchar(shifted, &out, nullptr) != 0) return base::Fail(VipsError("conversion failed"));
    } else if (api().vips_cast_uchar(v, &out, nullptr) != 0) {
      return base::Fail(VipsError("conversion failed"));
    }
    cur = Wrap(out, src);
  }
  return cur;
}

}  // namespace

// Concurrent first callers wait until the one run is over. A failed opening is not tried again:
// g_vips stays null for the rest of the process, and Probe reports the library as unavailable.
void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    const VipsAPI* v = openVips();
    if (!v) return;
    // One process serves many small previews: a small operation cache and few worker threads
    // keep memory flat under bursts.
    v->vips_cache_set_max(50);
    v->vips_cache_set_max_mem(size_t(32) << 20);
    v->vips_cache_set_max_files(16);
    v->vips_concurrency_set(2);
    v->vips_leak_set(FALSE);
    // Damaged files come from outside all the time; their failure is an error value, not a log.
    v->g_log_set_handler("VIPS", GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO),
                         [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
    // Published last, so no caller gets the table before the limits and the log handler are in
    // place.
    g_vips = v;
  });
}

Image::Image() = default;
Image::Image(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
// An empty Image answers 0 without touching the function table, so this works even when the
// library was never opened.
int Image::width() const { return impl_ ? api().vips_image_get_width(impl_->img) : 0; }
int Image::height() const { return impl_ ? api().vips_image_get_height(impl_->img) : 0; }
bool Image::has_alpha() const { return impl_ && api().vips_image_hasalpha(impl_->img); }

// Looser than SniffDecodable: two bytes are enough for JPEG, and formats that Decode refuses are
// named too. Since unknown data also gives ".png", that answer alone does not prove a PNG.
std::string sniffImageExt(std::string_view d) {
  if (StartsWith(d, "\x89PNG\r\n\x1a\n")) return ".png";
  if (StartsWith(d, "\xFF\xD8")) return ".jpg";
  // A RIFF header is the tag, four size bytes, then the form type at offset 8.
  if (d.size() > 12 && StartsWith(d, "RIFF") && d.substr(8, 4) == "WEBP") return ".webp";
  if (StartsWith(d, "GIF8")) return ".gif";
  // Bytes 0 to 3 hold the box length, 4 to 7 "ftyp" and 8 to 11 the major brand, hence the minimum
  // of 12 bytes.
  if (d.size() > 11 && d.substr(4, 4) == "ftyp") {
    std::string_view brand = d.substr(8, 4);
    if (brand == "avif" || brand == "avis") return ".avif";
    if (brand == "heic" || brand == "heix" || brand == "mif1") return ".heic";
  }
  return ".png";
}

// The gate for decoding: its result picks the loader in LoadHeader, so a new name here needs a
// branch there.
std::string SniffDecodable(std::string_view d) {
  if (StartsWith(d, "\x89PNG\r\n\x1a\n")) return "png";
  if (StartsWith(d, "\xFF\xD8\xFF")) return "jpeg";
  if (StartsWith(d, "GIF87a") || StartsWith(d, "GIF89a")) return "gif";
  if (d.size() > 12 && StartsWith(d, "RIFF") && d.substr(8, 4) == "WEBP") return "webp";
  return "";
}

std::string MimeOfDecodable(std::string_view type) {
  if (type == "png") return "image/png";
  if (type == "jpeg") return "image/jpeg";
  if (type == "gif") return "image/gif";
  if (type == "webp") return "image/webp";
  return "";
}

// Only the part after the last slash or backslash is searched for a dot, so "a.gif/photo" has no
// extension and counts as resizable.
bool isResizableImageExt(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return true;
  std::string ext(last.substr(dot));
  // The unsigned char parameter matters: passing a negative char to tolower is undefined.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return ext != ".svg" && ext != ".gif";
}

// The checks that need no parsing come first, then the type, and only then is the header opened. A
// limit of zero or less switches that limit off.
Result<ImageInfo> Probe(std::string_view data, const Limits& limits) {
  Init();
  if (!g_vips) return base::Fail(Error("image: the image library is not available", base::ErrorKind::kUnavailable));
  if (data.empty()) return base::Fail(Error("image: empty data", base::ErrorKind::kInvalidArgument));
  if (limits.max_bytes > 0 && int64_t(data.size()) > limits.max_bytes) {
    return base::Fail(Error("image: file too large", base::ErrorKind::kInvalidArgument));
  }
  std::string type = SniffDecodable(data);
  if (type.empty()) return base::Fail(Error("image: unknown format", base::ErrorKind::kUnsupported));
  VipsImage* v = LoadHeader(data, type);
  if (!v) return base::Fail(VipsError("image: cannot read header"));
  // The sizes are copied out before the image is released on the next line.
  ImageInfo info{api().vips_image_get_width(v), api().vips_image_get_height(v), type};
  api().g_object_unref(v);
  if (info.width <= 0 || info.height <= 0) {
    return base::Fail(Error("image: empty dimensions", base::ErrorKind::kInvalidArgument));
  }
  // Multiplied in 64 bits: 50000 by 50000 is 2,500,000,000, which does not fit a 32-bit int.
  if (limits.max_pixels > 0 && int64_t(info.width) * info.height > limits.max_pixels) {
    return base::Fail(Error("image: too many pixels", base::ErrorKind::kInvalidArgument));
  }
  return info;
}

Result<Image> Decode(std::string_view data, const Limits& limits) {
  auto info = VTRY(Probe(data, limits));
  // The loader reads lazily, so the image gets its own copy of the bytes and the caller may free
  // data once Decode returns.
  auto src = std::make_shared<const std::string>(data);
  VipsImage* v = LoadHeader(*src, info.type);
  if (!v) return base::Fail(VipsError("image: cannot decode"));
  return Normalise(v, src);
}

// An empty Image has no alpha and so comes back as it is, without an error.
Result<Image> FlattenWhite(const Image& img) {
  if (!img.has_alpha()) return img;
  VipsImage* out = nullptr;
  VipsArrayDouble* bg = api().vips_array_double_newv(3, 255.0, 255.0, 255.0);
  int rc = api().vips_flatten(img.impl()->img, &out, "background", bg, nullptr);
  // Released before the result is checked, so the array is freed on success and failure alike.
  api().vips_area_unref(VIPS_AREA(bg));
  if (rc != 0) return base::Fail(VipsError("image: flatten failed"));
  return Wrap(out, img.impl()->source);
}

Result<Image> Resize(const Image& img, int w, int h) {
  if (!img.impl()) return base::Fail(Error("image: empty", base::ErrorKind::kInvalidArgument));
  if (w <= 0 || h <= 0) return base::Fail(Error("image: bad target size", base::ErrorKind::kInvalidArgument));
  if (w == img.width() && h == img.height()) return img;
  // Each axis has its own scale, because integer targets rarely keep the exact ratio: 1000 by 333
  // to 500 by 166 needs 0.5 and about 0.4985.
  double hs = double(w) / img.width();
  double vs = double(h) / img.height();
  VipsImage* out = nullptr;
  if (api().vips_resize(img.impl()->img, &out, hs, "vscale", vs, "kernel", VIPS_KERNEL_CUBIC, nullptr) != 0) {
    return base::Fail(VipsError("image: resize failed"));
  }
  Image r = Wrap(out, img.impl()->source);
  // Rounding inside the resampler can leave one pixel over or under the asked size.
  if (r.width() != w || r.height() != h) {
    VipsImage* fixed = nullptr;
    // Cuts or extends at the right and bottom only. Copying the edge pixels fills a missing row or
    // column with picture colour instead of black.
    if (api().vips_gravity(out, &fixed, VIPS_COMPASS_DIRECTION_NORTH_WEST, w, h, "extend", VIPS_EXTEND_COPY, nullptr) != 0) {
      return base::Fail(VipsError("image: resize failed"));
    }
    r = Wrap(fixed, img.impl()->source);
  }
  return r;
}

// The lazy pipeline runs during the save, so damage deeper in the file that the header did not
// show can surface here. JPEG has no alpha channel, hence the flattening first.
Result<std::string> EncodeJPEG(const Image& img, int quality) {
  if (!img.impl()) return base::Fail(Error("image: empty", base::ErrorKind::kInvalidArgument));
  Image src = img;
  if (img.has_alpha()) src = VTRY(FlattenWhite(img));
  void* buf = nullptr;
  size_t len = 0;
  if (api().vips_jpegsave_buffer(src.impl()->img, &buf, &len, "Q", quality, "strip", TRUE, nullptr) != 0) {
    return base::Fail(VipsError("image: jpeg encoding failed"));
  }
  // The buffer was allocated by GLib, so it is copied and then given back through g_free, not free
  // or delete.
  std::string out(static_cast<const char*>(buf), len);
  api().g_free(buf);
  if (out.empty()) return base::Fail(Error("image: jpeg encoding gave no bytes"));
  return out;
}

// Unlike EncodeJPEG this keeps the alpha channel, so no flattening is needed.
Result<std::string> EncodePNG(const Image& img) {
  if (!img.impl()) return base::Fail(Error("image: empty", base::ErrorKind::kInvalidArgument));
  void* buf = nullptr;
  size_t len = 0;
  if (api().vips_pngsave_buffer(img.impl()->img, &buf, &len, "strip", TRUE, nullptr) != 0) {
    return base::Fail(VipsError("image: png encoding failed"));
  }
  std::string out(static_cast<const char*>(buf), len);
  api().g_free(buf);
  return out;
}

// With edge 512, 4000 by 3000 gives 512 by 384. For 5000 by 3 the short side is 3 * 512 / 5000 = 0
// and is raised to 1. The products are 64-bit, so large sides do not overflow.
std::pair<int, int> FitWithin(int w, int h, int edge) {
  if (w <= edge && h <= edge) return {w, h};
  int tw, th;
  if (w < h) {
    th = edge;
    tw = int(int64_t(w) * edge / h);
  } else {
    tw = edge;
    th = int(int64_t(h) * edge / w);
  }
  return {std::max(tw, 1), std::max(th, 1)};
}

Result<Preview> RenderPreview(std::string_view data, int edge, int quality, const Limits& limits) {
  auto info = VTRY(Probe(data, limits));
  auto [tw, th] = FitWithin(info.width, info.height, edge);
  int shrink = 1;
  if (info.type == "jpeg") {
    // libjpeg's DCT scaling gives ceil(side / shrink), but a side below the shrink factor loads
    // as zero pixels (which aborts libvips): shrink only while both sides keep the target.
    for (int s : {8, 4, 2}) {
      // For 4000 by 3000 and a target of 512 by 384, 8 fails as 500 is below 512, and 4 is taken
      // with 1000 by 750. The largest factor that fits wins, leaving the least to decode.
      if (info.width / s >= tw && info.height / s >= th) {
        shrink = s;
        break;
      }
    }
  }
  VipsImage* v = LoadHeader(data, info.type, shrink);
  if (!v) return base::Fail(VipsError("image: cannot decode"));
  Image img = VTRY(Normalise(v, nullptr));  // data outlives every image of this call
  // Flattened before scaling, so colours hidden under transparent pixels do not bleed into visible
  // edges.
  img = VTRY(FlattenWhite(img));
  // Resize takes its scale from the loaded image, so it reaches the same target whatever shrink
  // was used.
  img = VTRY(Resize(img, tw, th));
  Preview p;
  p.jpeg = VTRY(EncodeJPEG(img, quality));
  p.width = tw;
  p.height = th;
  // The source size comes from Probe, not from the loaded image, which may already be shrunk.
  p.source_width = info.width;
  p.source_height = info.height;
  return p;
}

}  // namespace velmora::media
