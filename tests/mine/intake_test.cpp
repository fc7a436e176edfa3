/*
 * Checks how pictures enter the local store: as raw bytes, as a data URL, through a link, or as a
 * file part of a multipart form. Accepted pictures end up as files in a TempDir, and the tests
 * read back path, size and hash. Refusals are compared by their exact message, or by its fixed
 * start where the rest varies. Links are served by a fake server on loopback, so the client passed
 * to FetchPicture decides whether they can be reached.
 */
#include "mine/intake.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "base/ids.h"
#include "mine/multipart.h"
#include "netutil/http.h"
#include "support/fake_http.h"
#include "support/fake_provider.h"
#include "support/tempdir.h"

namespace velmora::mine {
namespace {

const std::string kPNG = testing::FakeProvider::PNG();

// A PNG header claiming 20000 × 20000 pixels: over the pixel cap without 400 MB of data.
std::string hugePNGHeader() {
  // The first 16 bytes are the PNG signature (8), the IHDR length (4) and its name (4). Width and
  // height follow as big-endian 32-bit values, 0x4e20 = 20000 each, and the rest of the real file
  // resumes at byte 24.
  std::string p = kPNG.substr(0, 16);
  std::string dims = {0, 0, 0x4e, 0x20, 0, 0, 0x4e, 0x20};
  return p + dims + kPNG.substr(24);
}

// The file name is the first 16 hex digits of the SHA-256 plus the sniffed extension. Equal bytes
// therefore share one file, whether they came raw or as base64.
TEST(Intake, SamePictureSamePathWhicheverWayItCame) {
  testing::TempDir dir;
  auto a = SaveUploadedBytes(dir.path().string(), kPNG);
  ASSERT_TRUE(a) << a.error().message();
  auto b = SaveUploadedDataURL(dir.path().string(), "data:image/png;base64," + base::Base64Encode(kPNG));
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(a->path, b->path);
  EXPECT_EQ(a->width, 2);
  EXPECT_EQ(a->height, 2);
  EXPECT_EQ(a->sha256, base::Sha256Hex(kPNG));
  EXPECT_EQ(std::filesystem::path(a->path).filename().string(), a->sha256.substr(0, 16) + ".png");
  // The path travels as a query value, so its leading slash must be escaped as %2F.
  EXPECT_EQ(a->url.rfind("/files/local?p=%2F", 0), 0u) << a->url;
  auto back = base::ReadFile(a->path);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, kPNG);
}

TEST(Intake, RefusesWhatIsNoPictureOrTooLargeAndStoresNothing) {
  testing::TempDir dir;
  std::string d = dir.path().string();
  // Four length bytes, ftyp and the brand heic make the 12 bytes that sniffing needs; the zeros
  // are filler with no readable size.
  std::string heic = std::string("\0\0\0\x18" "ftypheic", 12) + std::string(20, '\0');
  struct Case {
    std::string bytes, msg;
  } cases[] = {
      {"", "图片内容为空"},
      {"hello, I am a text file", "不是支持的图片格式"},
      {hugePNGHeader(), "图片无法识别或尺寸过大"},
      {std::string(kMaxUploadBytes + 1, '\x89'), "图片超过 40 MB，无法导入"},
  };
  for (const auto& c : cases) {
    auto r = SaveUploadedBytes(d, c.bytes);
    ASSERT_FALSE(r) << c.msg;
    EXPECT_EQ(r.error().message(), c.msg);
    EXPECT_TRUE(r.error().Is(base::ErrorKind::kInvalidArgument));
  }
  // This must come before the HEIC save below, which does leave a file in the directory.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  auto h = SaveUploadedBytes(d, heic);  // HEIC/AVIF pass without a size read
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(std::filesystem::path(h->path).extension(), ".heic");
}

// The cases are a missing data: scheme, no comma, invalid base64 and an empty body. The directory
// does not exist, so the error kind also shows that the input is judged before anything is
// written.
TEST(Intake, DataURLErrorsAreBadRequests) {
  for (const char* u : {"image/png;base64,AAAA", "data:image/png;base64", "data:image/png;base64,@@@@", "data:,"}) {
    auto r = SaveUploadedDataURL("/nonexistent", u);
    ASSERT_FALSE(r) << u;
    EXPECT_TRUE(r.error().Is(base::ErrorKind::kInvalidArgument)) << u << " " << r.error().message();
  }
}

TEST(Intake, LinksThroughTheGivenClient) {
  testing::TempDir dir;
  testing::FakeHttpServer srv;
  srv.Reply("GET", "/a.png", testing::FakeReply::Bytes(kPNG, "image/png"));
  // Ten bytes over the download cap are enough to trigger the refusal.
  srv.Reply("GET", "/big", testing::FakeReply::Bytes(std::string(kMaxDownloadBytes + 10, 'x'), "image/png"));
  netutil::Client plain;  // the fake is on loopback, which the guarded client refuses by design
  // Spaces around the link are part of the test: they must be trimmed before the request.
  auto ok = FetchPicture(base::Context::Background(), plain, dir.path().string(), " " + srv.URL() + "/a.png ");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->sha256, base::Sha256Hex(kPNG));
  EXPECT_EQ(srv.Requests().back().Header("User-Agent"), "VelmoraClient/1.0");
  auto nf = FetchPicture(base::Context::Background(), plain, dir.path().string(), srv.URL() + "/none");
  ASSERT_FALSE(nf);
  EXPECT_EQ(nf.error().message(), "远端图片返回状态 404");
  auto big = FetchPicture(base::Context::Background(), plain, dir.path().string(), srv.URL() + "/big");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "远端图片超过 25 MB，无法导入");
  for (const char* u : {"HTTP://x/a.png", "ftp://x/a.png", "/etc/passwd"}) {
    auto r = FetchPicture(base::Context::Background(), plain, dir.path().string(), u);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "仅支持 http/https 图片链接");
  }
  auto guarded = netutil::NewGuardedClient(std::chrono::seconds(5));
  // The same link worked with the plain client above, so the failure comes from the guarded one.
  // Only the start of the message is compared, as the client supplies the rest.
  auto refused = FetchPicture(base::Context::Background(), *guarded, dir.path().string(), srv.URL() + "/a.png");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind("下载远端图片失败：", 0), 0u);
}

TEST(Multipart, FindsTheFilePartOrSaysWhatIsMissing) {
  const std::string ct = "multipart/form-data; boundary=XyZ";
  std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nx.png\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.png\"\r\n"
      "Content-Type: image/png\r\n\r\n" + kPNG + "\r\n--XyZ--\r\n";
  auto got = MultipartFile(ct, body, "file");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, kPNG);
  // The field is called filename, so a loose search for file would match it. Only a part whose
  // name equals the wanted field counts.
  std::string noFile = "--XyZ\r\nContent-Disposition: form-data; name=\"filename\"\r\n\r\nv\r\n--XyZ--\r\n";
  auto missing = MultipartFile(ct, noFile, "file");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "缺少文件字段 file");
  // 60 bytes end just after the first part's value, before its closing boundary, so this is a
  // parse error and not a missing field.
  auto cut = MultipartFile(ct, body.substr(0, 60), "file");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message().rfind("解析上传文件失败：", 0), 0u);
  // Without a boundary parameter the body can't be split at all.
  EXPECT_FALSE(MultipartFile("multipart/form-data", body, "file"));
}

}  // namespace
}  // namespace velmora::mine
