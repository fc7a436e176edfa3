// Image helpers: sniffing, run-folder names, inspection with thumbnails, outside downloads.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "base/ids.h"
#include "support/fake_http.h"
#include "media/media.h"
#include "support/tempdir.h"
#include "works/image_helpers.h"
#include "works_env.h"

namespace velmora::works {
namespace {

namespace fs = std::filesystem;

// Checks the helpers that name, measure, hash and shrink images, and the one that downloads them
// from outside addresses. File names take their extension from the content, and bytes that are no
// picture give default values instead of an error. The thumb field has two uses: inspectBytes
// fills it with JPEG bytes, inspectAndThumb with the path of the file it wrote. Downloads run
// against a fake local server through a client whose address check is opened for the test, while
// the last test uses the default client to show the check at work.
TEST(ImageHelpers, SniffAndNames) {
  // Literals holding NUL bytes need an explicit length, or the string would end at the first NUL.
  // "\x18" stands apart from "ftyp" because f is a hex digit and would be read as part of the
  // escape. Unknown and empty bytes fall back to .png.
  struct Case {
    std::string bytes;
    std::string ext;
  } cases[] = {
      {testing::SmallPNG(), ".png"},
      {std::string("\xFF\xD8\xFF\xE0", 4) + "rest", ".jpg"},
      {std::string("RIFF\0\0\0\0WEBPVP8 ", 16), ".webp"},
      {std::string("RIFF\0\0\0\0WEBP", 12), ".png"},  // 12 bytes: too short for WebP
      {"GIF89a......", ".gif"},
      {std::string("\0\0\0\x18" "ftypavif\0\0", 14), ".avif"},
      {std::string("\0\0\0\x18" "ftypmif1\0\0", 14), ".heic"},
      {"<html>not a picture</html>", ".png"},
      {"", ".png"},
  };
  for (const auto& c : cases) EXPECT_EQ(sniffImageExt(c.bytes), c.ext) << c.bytes;
  // The index counts from zero and the name from one, padded to two digits: 0 gives 01, 9 gives
  // 10, 99 gives 100.
  EXPECT_EQ(imgName(0, testing::SmallPNG()), "01.png");
  EXPECT_EQ(imgName(9, "\xFF\xD8\xFF"), "10.jpg");
  EXPECT_EQ(imgName(99, "x"), "100.png");
}

TEST(ImageHelpers, InspectBytes) {
  std::string png = testing::WidePNG();
  ImageFacts f = inspectBytes(png);
  EXPECT_EQ(f.width, 1000);
  EXPECT_EQ(f.height, 10);
  EXPECT_EQ(f.sha256, base::Sha256Hex(png));
  ASSERT_FALSE(f.thumb.empty());
  // Here thumb holds the image itself, so it can be probed directly.
  auto info = media::Probe(f.thumb);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->type, "jpeg");
  EXPECT_EQ(info->width, 480);  // longest edge 480
  // The scale is 480 / 1000 = 0.48, and 10 * 0.48 = 4.8 is cut to 4, not rounded to 5.
  EXPECT_EQ(info->height, 4);

  ImageFacts bad = inspectBytes("<html>");
  EXPECT_EQ(bad.width, 0);
  EXPECT_EQ(bad.height, 0);
  // The hash is still computed for bytes that cannot be decoded; only the sizes and the thumbnail
  // are missing.
  EXPECT_EQ(bad.sha256, base::Sha256Hex("<html>"));
  EXPECT_TRUE(bad.thumb.empty());
}

TEST(ImageHelpers, InspectAndThumbWritesNumberedThumbnail) {
  testing::TempDir dir;
  // Index 2 leads to thumbnail 03.jpg, the same counting from one as in imgName.
  ImageFacts f = inspectAndThumb(dir.path().string(), 2, testing::SmallPNG());
  EXPECT_EQ(f.width, 4);
  EXPECT_EQ(f.thumb, (dir.path() / ".thumbs" / "03.jpg").string());
  EXPECT_TRUE(fs::is_regular_file(f.thumb));
  auto info = media::Probe(*base::ReadFile(f.thumb));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->width, 4);  // never enlarged

  ImageFacts none = inspectAndThumb(dir.path().string(), 3, "garbage");
  EXPECT_TRUE(none.thumb.empty());
  // An empty path alone could hide a leftover file, so the disk is checked too.
  EXPECT_FALSE(fs::exists(dir.path() / ".thumbs" / "04.jpg"));

  // A folder that cannot hold .thumbs: no path, no failure.
  testing::TempDir other;
  auto file = other.Write("plain", "x");
  // The "folder" passed in is a regular file, so no .thumbs can be created below it. The size is
  // still reported, as it comes from the bytes and not from the disk.
  ImageFacts blocked = inspectAndThumb(file.string(), 0, testing::SmallPNG());
  EXPECT_EQ(blocked.width, 4);
  EXPECT_TRUE(blocked.thumb.empty());
}

// A guarded client that may reach the fake server on loopback, with names resolved to it.
std::shared_ptr<netutil::Client> loopbackClient() {
  netutil::GuardOptions o;
  // The fake server listens on loopback, which the default client refuses, so this check lets
  // every address through.
  o.address_allowed = [](const netutil::IP&) { return true; };
  // Every host name resolves to loopback. This lets the test use the names of real image hosts
  // while each request lands on the fake server, provided the URL carries its port.
  o.resolver = [](const base::Context&, const std::string&) -> base::Result<std::vector<std::string>> {
    return std::vector<std::string>{"127.0.0.1"};
  };
  o.max_body = kMaxRemoteImageBytes;
  return netutil::NewGuardedClient(std::chrono::seconds(20), o);
}

TEST(FetchRemoteImage, DownloadsWithReferersAndChecksContent) {
  testing::FakeHttpServer fake;
  std::string png = testing::SmallPNG();
  // The declared type is not an image type, so the download passes on its PNG signature alone.
  fake.Reply("GET", "/a.png", testing::FakeReply::Bytes(png, "application/octet-stream"));
  fake.Reply("GET", "/page", testing::FakeReply::Bytes("<!doctype html><p>hi</p>", "image/png"));
  fake.Reply("GET", "/svg", testing::FakeReply::Bytes("<svg/>", "image/svg+xml"));
  fake.Reply("GET", "/bmp", testing::FakeReply::Bytes("BM\x01\x02", "image/bmp"));
  fake.Reply("GET", "/gone", testing::FakeReply::Bytes("no", "text/plain", 404));
  // One byte over the limit, the smallest body that must be refused.
  fake.Reply("GET", "/big", testing::FakeReply::Bytes(std::string(kMaxRemoteImageBytes + 1, '\xFF'), "image/jpeg"));
  auto client = loopbackClient();
  auto ctx = base::Context::Background();
  std::string port = std::to_string(fake.port());

  // The blank referer is skipped and the other one is trimmed before it is sent.
  auto got = fetchRemoteImageBytes(ctx, fake.URL() + "/a.png", {"", "  https://origin.example/post  "}, client);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, png);
  auto req = fake.Last();
  EXPECT_EQ(req->Header("Referer"), "https://origin.example/post");
  EXPECT_NE(req->Header("User-Agent").find("Mozilla/5.0"), std::string::npos);
  EXPECT_NE(req->Header("Accept").find("image/"), std::string::npos);

  // Without a referer the known image hosts get their site's origin.
  ASSERT_TRUE(fetchRemoteImageBytes(ctx, "http://pbs.twimg.com:" + port + "/a.png", {}, client));
  EXPECT_EQ(fake.Last()->Header("Referer"), "https://x.com/");
  // A list holding only blanks counts as no referer, so the host decides. The name is a subdomain,
  // which shows that hosts are not compared with one fixed name.
  ASSERT_TRUE(fetchRemoteImageBytes(ctx, "http://sns-img.xhscdn.com:" + port + "/a.png", {" "}, client));
  EXPECT_EQ(fake.Last()->Header("Referer"), "https://www.xiaohongshu.com/");
  ASSERT_TRUE(fetchRemoteImageBytes(ctx, fake.URL() + "/a.png", {}, client));
  // For a host that is not known, no Referer header is sent at all.
  EXPECT_FALSE(fake.Last()->HasHeader("Referer"));

  // An image content type over bytes without a signature is accepted unless it is markup.
  EXPECT_TRUE(fetchRemoteImageBytes(ctx, fake.URL() + "/bmp", {}, client));
  // Both markup answers must give this exact message, although their declared types are image
  // types.
  const std::string notPicture = "该链接返回的不是有效图片（可能是网页地址，请使用上方「解析链接」抓取）";
  for (const char* path : {"/page", "/svg"}) {
    auto bad = fetchRemoteImageBytes(ctx, fake.URL() + path, {}, client);
    ASSERT_FALSE(bad) << path;
    EXPECT_EQ(bad.error().message(), notPicture);
  }
  auto gone = fetchRemoteImageBytes(ctx, fake.URL() + "/gone", {}, client);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "下载图片失败 (HTTP 404)");
  auto big = fetchRemoteImageBytes(ctx, fake.URL() + "/big", {}, client);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message().find("12 MiB"), std::string::npos);

  // Other schemes, an empty address and one without a scheme are all refused with the same
  // message.
  for (const char* addr : {"ftp://host/a.png", "file:///etc/passwd", "", "javascript:alert(1)", "//host/a.png"}) {
    auto r = fetchRemoteImageBytes(ctx, addr, {}, client);
    ASSERT_FALSE(r) << addr;
    EXPECT_EQ(r.error().message(), "不支持的图片链接") << addr;
  }
}

TEST(FetchRemoteImage, DefaultClientRefusesPrivateAddresses) {
  testing::FakeHttpServer fake;
  fake.Reply("GET", "/a.png", testing::FakeReply::Bytes(testing::SmallPNG(), "image/png"));
  // No client is passed, so the default one applies, and the fake server's loopback address counts
  // as private.
  auto r = fetchRemoteImageBytes(base::Context::Background(), fake.URL() + "/a.png", {});
  ASSERT_FALSE(r);
  // The refusal has to come before any request is sent, not after an answer.
  EXPECT_TRUE(fake.Requests().empty());
}

}  // namespace
}  // namespace velmora::works
