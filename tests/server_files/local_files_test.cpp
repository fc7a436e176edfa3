/*
 * Checks how files on disk are served: which paths are allowed, which types are sandboxed, and
 * when an image is replaced by a scaled preview. The fixture makes two temporary trees, sets one
 * as worksDir in the settings and leaves the other outside. Tests write files into them and then
 * ask by path, mostly by calling fileLocal directly with a recording writer, and once over a
 * socket with the server's token. The settings are shared by the whole process, so worksDir must
 * be set before a test's first request.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "media/images.h"
#include "netutil/http.h"
#include "server/local_preview.h"
#include "server/server.h"
#include "server/test_env.h"
#include "settings/settings.h"
#include "support/tempdir.h"

namespace velmora::server {
namespace {

namespace fs = std::filesystem;
using http::RecordingWriter;

struct Local : ::testing::Test {
  fs::path works;
  fs::path outside;
  std::unique_ptr<Server> srv;

  void SetUp() override {
    // Both outside the data root, which is an allowed root of its own.
    works = works_.path() / "works";
    fs::create_directories(works / "sub");
    outside = out_.path();
    ASSERT_TRUE(settings::Update([&](settings::Settings& s) {
      s.worksDir = works.string();
      return base::Status{};
    }));
    srv = std::make_unique<Server>("v");
  }

  // The path is percent-encoded into p; extra_query is appended as it is and brings its own "&".
  // Refusals such as 403 and 404 are written to w, so the handler's result must be a success even
  // for them.
  RecordingWriter Get(const std::string& path, const std::string& extra_query = "") {
    RecordingWriter w;
    auto r = testing::MakeRequest("GET", "/files/local?p=" + netQ(path) + extra_query);
    auto res = fileLocal(*srv, w, r);
    EXPECT_TRUE(res);
    return w;
  }
  static std::string netQ(const std::string& s) {
    std::string out;
    // The byte must be unsigned: isalnum is undefined for negative values, and UTF-8 bytes above
    // 0x7F would be negative where char is signed. A space becomes %20, and "&" is encoded too, so
    // a path cannot end the parameter early.
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') out += char(c);
      else out += fmt::format("%{:02X}", c);
    }
    return out;
  }
  fs::path Put(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before a request reads it. An existing file is overwritten, which the changed-file check
    // relies on.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

 private:
  testing::TempDir works_, out_;
};

TEST_F(Local, OnlyFilesStrictlyInsideAnAllowedRoot) {
  Put(works / "sub" / "a.txt", "hello");
  Put(outside / "secret.txt", "top secret");

  auto ok = Get((works / "sub" / "a.txt").string());
  EXPECT_EQ(ok.Code(), 200);
  EXPECT_EQ(ok.Body(), "hello");
  EXPECT_EQ(ok.headers().Get("Cache-Control"), "private, max-age=86400");
  EXPECT_FALSE(ok.headers().Has("Content-Security-Policy"));  // plain text is passive

  auto out = Get((outside / "secret.txt").string());
  EXPECT_EQ(out.Code(), 403);
  EXPECT_EQ(out.Body(), "forbidden\n");
  EXPECT_EQ(Get((outside / "missing.txt").string()).Code(), 403);  // outside: 403 whatever it is

  EXPECT_EQ(Get((works / "sub" / "missing.txt").string()).Code(), 404);
  auto dir = Get((works / "sub").string());
  // A folder inside the root gets the same 404 as a missing file, never a listing.
  EXPECT_EQ(dir.Code(), 404);
  EXPECT_EQ(dir.Body(), "404 page not found\n");

  // Escapes by "..", by spelling and by links are judged on the resolved path.
  EXPECT_EQ(Get((works / "sub" / ".." / ".." / ".." / outside.filename() / "secret.txt").string()).Code(), 403);
  // The link lies inside the root under a harmless name, but its target is outside, and the target
  // decides.
  fs::create_symlink(outside / "secret.txt", works / "sub" / "link.png");
  EXPECT_EQ(Get((works / "sub" / "link.png").string()).Code(), 403);
  fs::create_symlink(outside, works / "dirlink");
  EXPECT_EQ(Get((works / "dirlink" / "secret.txt").string()).Code(), 403);
  // A link from outside into a root serves the file inside.
  fs::create_symlink(works / "sub" / "a.txt", outside / "in.txt");
  EXPECT_EQ(Get((outside / "in.txt").string()).Body(), "hello");

  // Roots compare case-sensitively here: another spelling is another folder.
  std::string upper = works.string();
  // Swaps only the last five characters, the folder name "works", and leaves the parents alone.
  // The result lies in no allowed root, hence 403 and not 404.
  upper.replace(upper.size() - works.filename().string().size(), 5, "WORKS");
  EXPECT_EQ(Get(upper + "/sub/a.txt").Code(), 403);
  EXPECT_EQ(Get("").Code(), 404);
}

TEST_F(Local, ActiveAndUnknownTypesAreSandboxed) {
  // Some contents hold zero bytes, so they are built with an explicit length; from a bare literal,
  // blob.bin would be empty. The mp4 literal is split in two because the "f" of "ftyp" would
  // otherwise be read as part of the hex escape.
  struct Case {
    std::string name, bytes;
    bool sandbox;
  } cases[] = {
      {"page.html", "<html><script>alert(1)</script></html>", true},
      {"vector.SVG", "<svg xmlns='http://www.w3.org/2000/svg'/>", true},
      {"data.xml", "<x/>", true},
      {"blob.bin", std::string("\x00\x01\x02garbage", 10), true},
      {"noext", "<html><body>hi</body></html>", true},
      {"notes.txt", "plain words", false},
      {"clip.mp4", std::string("\0\0\0\x18" "ftypmp42", 12), false},
      {"anim.gif", media::testimg::Make("gif", 20, 20), false},
      {"pic.png", media::testimg::Make("png", 20, 20), false},
  };
  for (const auto& c : cases) {
    auto p = Put(works / "sub" / c.name, c.bytes);
    // Every case asks for a preview, yet only the png gets one. The gif and the other types must
    // come back byte for byte despite w=160.
    auto w = Get(p.string(), "&w=160");
    EXPECT_EQ(w.Code(), 200) << c.name;
    EXPECT_EQ(w.headers().Get("Content-Security-Policy") == "sandbox", c.sandbox) << c.name;
    if (c.name == "pic.png") {
      EXPECT_EQ(w.headers().Get("X-Velmora-Cache"), "miss");
    } else {
      EXPECT_EQ(w.Body(), c.bytes) << c.name << ": served as it is, never previewed";
    }
  }
}

TEST_F(Local, PreviewsUseTheEdgeLadderAndTheCache) {
  auto pic = Put(works / "tall.jpg", media::testimg::Make("jpeg", 1000, 3000));
  // 100 is rounded up to the 160 step, which bounds the longer side: 1000 x 3000 shrinks to 160
  // high and 1000 * 160 / 3000 = 53 wide.
  auto first = Get(pic.string(), "&w=100");
  ASSERT_EQ(first.Code(), 200);
  EXPECT_EQ(first.headers().Get("Content-Type"), "image/jpeg");
  EXPECT_EQ(first.headers().Get("X-Velmora-Preview-MaxEdge"), "160");
  EXPECT_EQ(first.headers().Get("X-Velmora-Cache"), "miss");
  EXPECT_EQ(media::testimg::Size(first.Body()), std::make_pair(53, 160));
  auto second = Get(pic.string(), "&w=100");
  EXPECT_EQ(second.headers().Get("X-Velmora-Cache"), "hit");
  EXPECT_EQ(second.Body(), first.Body());

  // Requests above the largest step are held at 960, giving 320 x 960.
  auto big = Get(pic.string(), "&w=2000");
  EXPECT_EQ(big.headers().Get("X-Velmora-Preview-MaxEdge"), "960");
  EXPECT_EQ(media::testimg::Size(big.Body()), std::make_pair(320, 960));
  auto at480 = Get(pic.string(), "&w=480");
  EXPECT_EQ(media::testimg::Size(at480.Body()), std::make_pair(160, 480));

  // w=0 and no w at all both mean the original file, with no cache header.
  auto full = Get(pic.string(), "&w=0");
  EXPECT_FALSE(full.headers().Has("X-Velmora-Cache"));
  EXPECT_EQ(full.Body(), media::testimg::Make("jpeg", 1000, 3000));
  EXPECT_FALSE(Get(pic.string()).headers().Has("X-Velmora-Cache"));

  // A changed file gets a new key.
  Put(pic, media::testimg::Make("jpeg", 300, 900));
  // The new picture has the same proportions, so its preview is again 53 x 160. Only the "miss"
  // shows that the old entry was not reused.
  auto changed = Get(pic.string(), "&w=100");
  EXPECT_EQ(changed.headers().Get("X-Velmora-Cache"), "miss");
  EXPECT_EQ(media::testimg::Size(changed.Body()), std::make_pair(53, 160));
}

TEST_F(Local, SmallTransparentImagesKeepTheirSizeOverWhite) {
  auto pic = Put(works / "small.png", media::testimg::Make("png", 100, 50, true));
  auto w = Get(pic.string(), "&w=960");
  ASSERT_EQ(w.headers().Get("X-Velmora-Cache"), "miss");
  // The 960 edge is an upper bound; a smaller picture is not enlarged.
  EXPECT_EQ(media::testimg::Size(w.Body()), std::make_pair(100, 50));
  // Each channel must be nearly white. The margin below 255 allows for small encoding differences.
  for (double v : media::testimg::Pixel(w.Body(), 5, 25)) EXPECT_GT(v, 245);
}

TEST_F(Local, DamagedOrOversizedImagesFallBackToTheFile) {
  // The first 200 bytes keep the PNG signature, so the file still looks like an image and fails
  // only when decoded.
  std::string damaged = media::testimg::Make("png", 300, 300).substr(0, 200);
  std::string huge = media::testimg::PngClaiming(8000, 8000);
  for (const auto& [name, bytes] : {std::pair<std::string, std::string>{"broken.png", damaged},
                                    {"huge.png", huge},
                                    {"fake.jpg", "this is not a picture"}}) {
    auto p = Put(works / name, bytes);
    auto w = Get(p.string(), "&w=160");
    EXPECT_EQ(w.Code(), 200) << name;
    // Without the cache header no preview was made. A failed preview is not an error for the
    // client, who gets the original bytes with a 200.
    EXPECT_FALSE(w.headers().Has("X-Velmora-Cache")) << name;
    EXPECT_EQ(w.Body(), bytes) << name;
  }
}

TEST_F(Local, RoutesAnswerOverTheSocketWithTheToken) {
  auto pic = Put(works / "sub" / "p.png", media::testimg::Make("png", 300, 200));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Port 0 lets the system pick a free port; the returned address is used below as the start of
  // each url.
  auto addr = srv->Listen(ctx, 0);
  ASSERT_TRUE(addr);
  netutil::Client c;
  std::string url = *addr + "/files/local?w=100&p=" + netQ(pic.string());
  auto no_token = c.Get(base::Context::Background(), url);
  ASSERT_TRUE(no_token);
  EXPECT_EQ(no_token->status, 403);
  auto ok = c.Get(base::Context::Background(), url + "&t=" + srv->Token);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->Header("X-Velmora-Preview-MaxEdge"), "160");
  // 200 * 160 / 300 is 106.67, so the shorter side is rounded down.
  EXPECT_EQ(media::testimg::Size(ok->body), std::make_pair(160, 106));
  // The full file with a byte range, through the shared static-file answer.
  netutil::Request range;
  range.url = *addr + "/files/local?p=" + netQ(pic.string()) + "&t=" + srv->Token;
  // Both ends of a range count, so 0-7 is eight bytes, the length of the PNG signature. Without w
  // the range applies to the original file.
  range.headers = {{"Range", "bytes=0-7"}};
  auto part = c.Do(base::Context::Background(), range);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "\x89PNG\r\n\x1a\n");
  // The pack route without a web-service client is a plain 404.
  auto pack = c.Get(base::Context::Background(), *addr + "/files/pack/images/a.png?t=" + srv->Token);
  ASSERT_TRUE(pack);
  EXPECT_EQ(pack->status, 404);
  // Cancelling the context given to Listen starts the shutdown; waiting for it keeps the server
  // from running on while the fixture is torn down.
  cancel();
  srv->WaitShutdown();
}

TEST(LocalHelpers, EdgesAndExtensions) {
  struct Case {
    int64_t w;
    int edge;
  } cases[] = {{-5, 0}, {0, 0}, {1, 48}, {48, 48}, {49, 96}, {100, 160}, {480, 480}, {961, 960}, {100000, 960}};
  for (const auto& c : cases) EXPECT_EQ(previewEdgeFor(c.w), c.edge) << c.w;
  for (const char* p : {"a.HTML", "x/y.svgz", "b.xhtml", "c.mht", "d.xsl"}) EXPECT_TRUE(isActiveDocumentExt(p)) << p;
  // Only the extension of the last path part counts: "dir.html/file.txt" is a .txt, and "html"
  // without a dot has none.
  for (const char* p : {"a.png", "html", "dir.html/file.txt", "x.htmlx"}) EXPECT_FALSE(isActiveDocumentExt(p)) << p;
  for (const char* ct : {"image/png", "IMAGE/JPEG", "video/mp4", "audio/mpeg", "text/plain; charset=utf-8"}) {
    EXPECT_TRUE(isPassiveContentType(ct)) << ct;
  }
  // An SVG can carry script, so the image/ prefix alone does not make a type passive. An empty
  // type is not passive either.
  for (const char* ct : {"image/svg+xml", "text/html", "application/octet-stream", "application/pdf", "text/xml", ""}) {
    EXPECT_FALSE(isPassiveContentType(ct)) << ct;
  }
}

}  // namespace
}  // namespace velmora::server
