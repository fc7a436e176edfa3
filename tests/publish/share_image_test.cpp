#include <gtest/gtest.h>

#include "base/ids.h"
#include "media/images.h"
#include "publish/share_image.h"
#include "support/tempdir.h"

namespace velmora::publish {
namespace {

using media::testimg::Make;
using media::testimg::Pixel;
using media::testimg::Size;

std::string bytesOf(const SharedImage& s) {
  std::string b;
  EXPECT_TRUE(DataURLBytes(s.dataUrl, &b));
  return b;
}

TEST(ShareImage, SmallWebPStaysAndEverythingElseBecomesJPEGOnWhite) {
  testing::TempDir t;
  auto allowAll = [](const std::string&) { return true; };

  // A tall transparent PNG: 512 × 1024 JPEG, white where it was transparent.
  t.Write("tall.png", Make("png", 1500, 3000, /*alpha=*/true));
  auto tall = shareImage("", (t.path() / "tall.png").string(), allowAll);
  ASSERT_TRUE(tall) << tall.error().message();
  EXPECT_EQ(tall->name, "tall.jpg");
  ASSERT_EQ(tall->dataUrl.rfind("data:image/jpeg;base64,", 0), 0u);
  std::string jpeg = bytesOf(*tall);
  EXPECT_EQ(Size(jpeg), std::make_pair(512, 1024));
  auto px = Pixel(jpeg, 10, 500);  // in the transparent left half
  for (double v : px) EXPECT_GT(v, 245);

  // A 1024 × 1024 WebP file goes as it is; a 1025 × 10 one is re-encoded (1024 × 9).
  std::string square = Make("webp", 1024, 1024);
  t.Write("sq.webp", square);
  auto sq = shareImage("", (t.path() / "sq.webp").string(), allowAll);
  ASSERT_TRUE(sq);
  EXPECT_EQ(sq->name, "sq.webp");
  EXPECT_EQ(bytesOf(*sq), square);
  t.Write("wide.webp", Make("webp", 1025, 10));
  auto wide = shareImage("", (t.path() / "wide.webp").string(), allowAll);
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->name, "wide.jpg");
  EXPECT_EQ(Size(bytesOf(*wide)), std::make_pair(1024, 9));

  // A ready WebP within 1024 wins over the file; one 1100 wide is ignored for the file.
  std::string ready = "data:image/webp;base64," + base::Base64Encode(Make("webp", 300, 200));
  auto r1 = shareImage(ready, (t.path() / "tall.png").string(), allowAll);
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->dataUrl, ready);
  EXPECT_EQ(r1->name, "tall.webp");
  std::string tooWide = "data:image/webp;base64," + base::Base64Encode(Make("webp", 1100, 20));
  auto r2 = shareImage(tooWide, (t.path() / "sq.webp").string(), allowAll);
  ASSERT_TRUE(r2);
  EXPECT_EQ(bytesOf(*r2), square);
}

TEST(ShareImage, UnreadableUndecodableAndUnallowedFilesFail) {
  testing::TempDir t;
  t.Write("notes.txt", "not a picture");
  t.Write("ok.png", Make("png", 20, 20));
  auto allowAll = [](const std::string&) { return true; };

  auto missing = shareImage("", (t.path() / "gone.png").string(), allowAll);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("读取图片失败：", 0), 0u) << missing.error().message();

  auto text = shareImage("", (t.path() / "notes.txt").string(), allowAll);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message().rfind("无法解码图片 notes.txt：", 0), 0u) << text.error().message();

  // A file the guard refuses is never read, even when it is a good picture.
  auto refused = shareImage("", (t.path() / "ok.png").string(), [](const std::string&) { return false; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind("读取图片失败：", 0), 0u);
}

}  // namespace
}  // namespace velmora::publish
