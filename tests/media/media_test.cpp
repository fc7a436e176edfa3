/*
 * Checks how leading bytes name a picture type, how sizes are fitted, and how pictures are probed,
 * previewed and re-encoded. Source pictures are built in memory by testimg, then passed to the
 * code under test. The JPEG or PNG that comes back is decoded again with testimg::Size or
 * testimg::Pixel, so sizes and colours are judged from the real output. The last tests feed false
 * headers, tight limits and damaged data, and expect an error result in place of a picture.
 */
#include "media/media.h"

#include <gtest/gtest.h>

#include "images.h"

namespace velmora::media {
namespace {

// The two sniffers answer different questions. An unknown type still gets the extension .png but
// an empty decodable name, and AVIF and HEIC have their own extension without being decodable.
// Data with zero bytes is built with an explicit length, since a plain literal would stop at the
// first zero.
TEST(Sniff, ByLeadingBytes) {
  struct Case {
    std::string data, ext, decodable;
  } cases[] = {
      {"\x89PNG\r\n\x1a\nrest", ".png", "png"},
      {"\xFF\xD8\xFF\xE0....", ".jpg", "jpeg"},
      {"GIF89a......", ".gif", "gif"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), ".webp", "webp"},
      {std::string("RIFF\x10\0\0\0WEBP", 12), ".png", ""},  // not more than 12 bytes
      {std::string("\0\0\0\x1c" "ftypavif\0\0", 14), ".avif", ""},
      {std::string("\0\0\0\x1c" "ftypmif1\0\0", 14), ".heic", ""},
      {"<svg xmlns=...>", ".png", ""},
      {"", ".png", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sniffImageExt(c.data), c.ext) << c.data;
    EXPECT_EQ(SniffDecodable(c.data), c.decodable) << c.data;
  }
  // Just the ending of the last path element counts, so dir.svg/file passes. Case is ignored, and
  // a backslash path is refused by its ending too.
  for (const char* p : {"a.png", "/x/y.JPG", "noext", "dir.svg/file", "a.webp"}) EXPECT_TRUE(isResizableImageExt(p)) << p;
  for (const char* p : {"a.svg", "/x/Y.GIF", "c:\\x\\a.Svg"}) EXPECT_FALSE(isResizableImageExt(p)) << p;
}

// The longer side is brought down to the edge and the other follows in proportion: 481x480 at 480
// gives 480 * 480 / 481 = 479.002, so 479. For 5000x1 at 48 the short side would be about 0.01 and
// is lifted to 1.
TEST(Fit, NeverEnlargesAndKeepsAtLeastOnePixel) {
  struct Case {
    int w, h, edge, tw, th;
  } cases[] = {
      {100, 50, 960, 100, 50}, {1000, 3000, 480, 160, 480}, {3000, 1000, 480, 480, 160},
      {5000, 1, 48, 48, 1},    {1, 5000, 48, 1, 48},        {480, 480, 480, 480, 480},
      {481, 480, 480, 480, 479},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FitWithin(c.w, c.h, c.edge), std::make_pair(c.tw, c.th)) << c.w << "x" << c.h << "@" << c.edge;
  }
}

TEST(Preview, EveryFormatDecodesAndScales) {
  for (const char* type : {"png", "jpeg", "gif", "webp"}) {
    std::string src = testimg::Make(type, 1000, 3000);
    auto info = Probe(src);
    ASSERT_TRUE(info) << type << ": " << info.error().message();
    EXPECT_EQ(info->width, 1000);
    EXPECT_EQ(info->height, 3000);
    EXPECT_EQ(info->type, type);
    auto p = RenderPreview(src, 480);
    ASSERT_TRUE(p) << type << ": " << p.error().message();
    EXPECT_EQ(SniffDecodable(p->jpeg), "jpeg");
    // 3000 goes to 480, a factor of 0.16, so 1000 becomes 160.
    EXPECT_EQ(testimg::Size(p->jpeg), std::make_pair(160, 480)) << type;
    EXPECT_EQ(p->source_width, 1000);
  }
}

TEST(Preview, TransparencyBecomesWhiteAndSmallImagesKeepTheirSize) {
  std::string src = testimg::Make("png", 100, 50, /*alpha=*/true);
  auto p = RenderPreview(src, 960);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(testimg::Size(p->jpeg), std::make_pair(100, 50));
  // Make leaves alpha at 0 for x below 50 here, so column 10 is transparent. The bound is 245 and
  // not 255 to allow for JPEG loss.
  auto left = testimg::Pixel(p->jpeg, 10, 25);  // transparent half
  for (double v : left) EXPECT_GT(v, 245) << "transparent parts must come out white";
  auto right = testimg::Pixel(p->jpeg, 90, 5);  // opaque half keeps its colour (blue-ish low green)
  // Green grows with y: 5 * 255 / 50 is about 25, while a pixel blended to white would be near
  // 255.
  EXPECT_LT(right[1], 100);

  // Scaling an image with alpha also blends over white, not black.
  std::string big = testimg::Make("png", 800, 400, true);
  auto q = RenderPreview(big, 160);
  ASSERT_TRUE(q);
  EXPECT_EQ(testimg::Size(q->jpeg), std::make_pair(160, 80));
  // The scale is 5, so column 20 comes from about source column 100, well inside the transparent
  // 400.
  for (double v : testimg::Pixel(q->jpeg, 20, 40)) EXPECT_GT(v, 245);
}

// A JPEG loader can shrink by 2, 4 or 8 while decoding, which rarely lands on the wanted size. At
// edge 48 the result must still be 48x36.
TEST(Preview, JPEGShrinkOnLoadStillGivesTheExactSize) {
  std::string src = testimg::Make("jpeg", 4000, 3000);
  for (int edge : {48, 96, 160, 240, 320, 480, 640, 960}) {
    auto p = RenderPreview(src, edge);
    ASSERT_TRUE(p) << edge;
    auto want = FitWithin(4000, 3000, edge);
    EXPECT_EQ(testimg::Size(p->jpeg), want) << edge;
  }
}

TEST(Preview, TinyJPEGsKeepTheirSize) {
  // These sizes lie around the 8-pixel JPEG block and below the edge of 48, so no scaling may
  // change them.
  for (auto [w, h] : {std::pair{1, 1}, {3, 5}, {7, 2}, {9, 9}}) {
    auto p = RenderPreview(testimg::Make("jpeg", w, h), 48);
    ASSERT_TRUE(p) << w << "x" << h;
    EXPECT_EQ(testimg::Size(p->jpeg), std::make_pair(w, h));
  }
}

TEST(Untrusted, HeadersAreCheckedBeforeDecoding) {
  // 8000 × 8000 = 64 megapixels claimed by a header whose data holds a tiny picture.
  auto huge = Probe(testimg::PngClaiming(8000, 8000));
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().message().find("too many pixels"), std::string::npos) << huge.error().message();
  EXPECT_FALSE(RenderPreview(testimg::PngClaiming(8000, 8000), 480));
  EXPECT_TRUE(Probe(testimg::PngClaiming(7000, 7000)));  // 49 MP passes the header check...
  EXPECT_FALSE(RenderPreview(testimg::PngClaiming(7000, 7000), 480));  // ...but its data is short

  std::string ok = testimg::Make("png", 64, 64);
  Limits small;
  small.max_bytes = int64_t(ok.size()) - 1;
  EXPECT_FALSE(Probe(ok, small));
  // Resetting the limits first leaves the pixel cap, 4095 against 4096 pixels, as the one reason
  // to refuse.
  small = {};
  small.max_pixels = 64 * 64 - 1;
  EXPECT_FALSE(Probe(ok, small));
  EXPECT_TRUE(Probe(ok));
}

TEST(Untrusted, DamagedAndForeignDataFail) {
  std::string jpeg = testimg::Make("jpeg", 300, 200);
  std::string png = testimg::Make("png", 300, 200);
  // Both cut files still start with a valid signature, so sniffing alone can't refuse them; the
  // decode has to fail.
  for (const std::string& bad : {jpeg.substr(0, jpeg.size() / 3), png.substr(0, png.size() / 2), std::string("hello"),
                                 std::string("<svg xmlns='http://www.w3.org/2000/svg'/>"), std::string()}) {
    EXPECT_FALSE(RenderPreview(bad, 160)) << bad.size();
  }
}

TEST(Codec, DecodeResizeEncodeRoundTrip) {
  auto img = Decode(testimg::Make("webp", 200, 100, true));
  ASSERT_TRUE(img);
  EXPECT_TRUE(img->has_alpha());
  auto flat = FlattenWhite(*img);
  ASSERT_TRUE(flat);
  EXPECT_FALSE(flat->has_alpha());
  // 33x17 is not the 2:1 shape of the source, which shows that Resize takes the exact size it is
  // given.
  auto small = Resize(*flat, 33, 17);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->width(), 33);
  EXPECT_EQ(small->height(), 17);
  auto png = EncodePNG(*small);
  ASSERT_TRUE(png) << png.error().message();
  EXPECT_EQ(SniffDecodable(*png), "png");
  EXPECT_EQ(testimg::Size(*png), std::make_pair(33, 17));
  auto jpg = EncodeJPEG(*img, 82);  // alpha is flattened on the way
  ASSERT_TRUE(jpg);
  EXPECT_EQ(testimg::Size(*jpg), std::make_pair(200, 100));
}

}  // namespace
}  // namespace velmora::media
