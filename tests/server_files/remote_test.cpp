/*
 * Runs the pack and remote image handlers in-process against a fake HTTP site and checks the
 * status, body and headers they answer. A test registers replies on the fake site, calls a handler
 * through the fixture, then reads the recorded response and the site's request log to tell a
 * fetched picture from a cached or local one. The disk cache, the current resource pack and the
 * backoff are shared by the whole process, so tests use paths of their own and put back what they
 * change. The last test checks the address and width rules directly, without a fetch.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "appdir/appdir.h"
#include "base/ids.h"
#include "media/images.h"
#include "media/media.h"
#include "resources/resources.h"
#include "server/files_remote.h"
#include "server/server.h"
#include "server/test_env.h"
#include "site/client.h"
#include "support/fake_http.h"
#include "support/tempdir.h"
#include "works/pack_fetcher.h"

namespace velmora::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using http::RecordingWriter;
using testing::FakeHttpServer;
using testing::FakeReply;

// Members are destroyed in reverse order, so the site outlives the server, whose client asks the
// fixture for the site's address.
struct Remote : ::testing::Test {
  FakeHttpServer site;
  std::unique_ptr<Server> srv;
  std::string png = media::testimg::Make("png", 40, 30);
  std::string webp = media::testimg::Make("webp", 40, 30);

  void SetUp() override {
    srv = std::make_unique<Server>("v");
    site::ClientConfig cfg;
    cfg.version = "v";
    cfg.base = [this] { return site.URL() + "/"; };
    srv->Site = std::make_shared<site::Client>(cfg);
  }
  // Unique paths per test so the shared disk cache never answers for another test.
  std::string Unique(const std::string& name) {
    // Gives "/<test name>/<name>". An empty name leaves a trailing slash, so the result serves as
    // a folder prefix.
    return "/" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/" + name;
  }
  // A handler either writes its answer or returns an error. A returned error is written to the
  // recorder here, so tests read both kinds of failure from Code() and Body().
  RecordingWriter Call(HandlerResult (*fn)(Server&, http::ResponseWriter&, http::Request&), const std::string& target) {
    RecordingWriter w;
    auto r = testing::MakeRequest("GET", target);
    auto res = fn(*srv, w, r);
    if (!res) {
      w.WriteHeader(errorStatus(res.error()));
      w.Write(res.error().message());
    }
    return w;
  }
};

TEST_F(Remote, PackPathsAreFilteredThenFetchedOnceAndCached) {
  std::string dir = "/images" + Unique("");
  site.Handle("GET", dir + "*", [&](const testing::RecordedRequest& r) {
    // The size check comes first because size() - 5 is unsigned and would wrap on a shorter path.
    if (r.path.size() > 5 && r.path.substr(r.path.size() - 5) == ".webp") return FakeReply::Bytes(webp, "image/webp");
    return FakeReply::Bytes(png, "image/png");
  });
  auto ok = Call(filePack, "/files/pack" + dir + "a/b.webp");
  ASSERT_EQ(ok.Code(), 200) << ok.Body();
  EXPECT_EQ(ok.Body(), webp);
  EXPECT_EQ(ok.headers().Get("Content-Type"), "image/webp");
  EXPECT_EQ(ok.headers().Get("Cache-Control"), "private, max-age=86400");
  ASSERT_TRUE(site.Last());
  EXPECT_EQ(site.Last()->Query("w"), "480");  // the pack route asks the service for a 480 thumbnail

  auto again = Call(filePack, "/files/pack" + dir + "a/b.webp");
  EXPECT_EQ(again.Body(), webp);
  EXPECT_EQ(site.Count(dir + "a/b.webp"), 1u);  // second answer came from the disk cache

  // The extension is matched ignoring letter case.
  EXPECT_EQ(Call(filePack, "/files/pack" + dir + "UPPER.PNG").Code(), 200);
  // substr(8) drops "/images/", so the request holds "images\" followed by the test's folder: a
  // backslash counts as a slash.
  EXPECT_EQ(Call(filePack, "/files/pack/images\\" + dir.substr(8) + "back.png").Code(), 200);
  // Refused are an extension that is not on the list, a folder outside the allowed ones, parent
  // steps with either slash, and a missing extension. In "/images.d/x" the dot belongs to the
  // folder, so it does not count as an extension.
  for (std::string bad : std::vector<std::string>{dir + "a.bmp", "/other/a.png", dir + "../a.png", "/images\\..\\a.png", dir + "noext",
                          "/images.d/x"}) {
    auto w = Call(filePack, "/files/pack" + bad);
    EXPECT_EQ(w.Code(), 404) << bad;
    EXPECT_EQ(w.Body(), "404 page not found\n") << bad;
  }
  // Without a site client even the picture cached above is answered 404. This comes last because
  // the calls before it need the client.
  srv->Site.reset();
  EXPECT_EQ(Call(filePack, "/files/pack" + dir + "a/b.webp").Code(), 404);
}

// The pack's own pictures are answered from its folder (offline too); only a picture the pack
// lacks is asked of the service.
TEST_F(Remote, PackPicturesComeFromThePackFolderFirst) {
  testing::TempDir tmp;
  // Unique() brings the slash after "images", so rel has no leading slash and the site and route
  // paths add their own.
  std::string rel = "images" + Unique("local.webp");
  tmp.Write(rel, webp);
  auto pack = std::make_shared<resources::Pack>();
  pack->Dir = tmp.path().string();
  pack->ImageRoot = tmp.path().string();
  resources::PackPtr before = resources::Current();
  resources::SetCurrent(pack);
  // The service offers PNG bytes under the same path, so a WebP body can only have come from the
  // pack folder.
  site.Reply("GET", "/" + rel, FakeReply::Bytes(png, "image/png"));
  std::string missing = "images" + Unique("missing.png");
  site.Reply("GET", "/" + missing, FakeReply::Bytes(png, "image/png"));

  auto full = Call(filePack, "/files/pack/" + rel);
  EXPECT_EQ(full.Code(), 200) << full.Body();
  EXPECT_EQ(full.Body(), webp);
  EXPECT_EQ(full.headers().Get("Content-Type"), "image/webp");
  auto thumb = Call(filePack, "/files/pack/" + rel + "?w=20");
  EXPECT_EQ(thumb.Code(), 200);
  // A width makes the handler scale the local WebP and encode it as JPEG, still without asking the
  // site.
  EXPECT_EQ(media::SniffDecodable(thumb.Body()), "jpeg");
  EXPECT_EQ(site.Count("/" + rel), 0u);

  auto fetched = Call(filePack, "/files/pack/" + missing);
  EXPECT_EQ(fetched.Code(), 200);
  EXPECT_EQ(fetched.Body(), png);
  EXPECT_EQ(site.Count("/" + missing), 1u);
  // The pack is shared by the process. The checks above are EXPECTs, which go on after a failure,
  // so the old pack is put back even then.
  resources::SetCurrent(before);
}

TEST_F(Remote, OnlyImagesFromTheServiceAreServed) {
  std::string base = Unique("");
  site.Reply("GET", "/uploads" + base + "page.png", FakeReply::Bytes("<html>login</html>", "text/html"));
  // The declared type passes but the bytes are HTML, so this checks that the content itself is
  // looked at.
  site.Reply("GET", "/uploads" + base + "liar.png", FakeReply::Bytes("<html>x</html>", "image/png"));
  site.Reply("GET", "/uploads" + base + "gone.png", FakeReply::Json(R"({"error":"missing"})", 404));
  site.Reply("GET", "/uploads" + base + "boom.png", FakeReply::Bytes("oops", "text/plain", 500));
  site.Reply("GET", "/uploads" + base + "v.svg",
             FakeReply::Bytes("<svg xmlns='http://www.w3.org/2000/svg'><script/></svg>", "image/svg+xml"));

  auto page = Call(fileRemote, "/files/remote?url=/uploads" + base + "page.png");
  EXPECT_EQ(page.Code(), 502);
  auto liar = Call(fileRemote, "/files/remote?url=/uploads" + base + "liar.png");
  EXPECT_EQ(liar.Code(), 502);
  auto gone = Call(fileRemote, "/files/remote?url=/uploads" + base + "gone.png");
  EXPECT_EQ(gone.Code(), 404);
  // An upstream 404 stays 404 while a 500 becomes 502; the header carries the site's own status in
  // both cases.
  EXPECT_EQ(gone.headers().Get("X-Velmora-Upstream-Status"), "404");
  auto boom = Call(fileRemote, "/files/remote?url=/uploads" + base + "boom.png");
  EXPECT_EQ(boom.Code(), 502);
  EXPECT_EQ(boom.headers().Get("X-Velmora-Upstream-Status"), "500");
  auto svg = Call(fileRemote, "/files/remote?url=/uploads" + base + "v.svg");
  EXPECT_EQ(svg.Code(), 200);
  // An SVG can hold scripts, and the sandbox policy keeps a browser from running them when the
  // file is opened as a page.
  EXPECT_EQ(svg.headers().Get("Content-Security-Policy"), "sandbox");
  EXPECT_EQ(svg.headers().Get("Content-Type"), "image/svg+xml");

  // Another server on the same machine is another origin.
  FakeHttpServer other;
  other.Reply("GET", "/x.png", FakeReply::Bytes(png, "image/png"));
  auto foreign = Call(fileRemote, "/files/remote?url=" + other.URL() + "/x.png");
  EXPECT_EQ(foreign.Code(), 403);
  // The port is the site's own, but the host is compared as written, so localhost is another
  // origin.
  EXPECT_EQ(Call(fileRemote, "/files/remote?url=http://localhost:" + std::to_string(site.port()) + "/x.png").Code(), 403);
  // The refusal comes before any request is sent.
  EXPECT_EQ(other.Requests().size(), 0u);
}

TEST_F(Remote, StaleCopyBeatsAnError) {
  std::string path = "/generated" + Unique("s.png");
  std::atomic<bool> fail{false};
  site.Handle("GET", path, [&](const testing::RecordedRequest&) {
    return fail ? FakeReply::Bytes("down", "text/plain", 503) : FakeReply::Bytes(png, "image/png");
  });
  works::packImg().backoff = 1ms;
  auto first = Call(fileRemote, "/files/remote?url=" + path + "&w=100");
  ASSERT_EQ(first.Code(), 200);
  // A width of 100 is raised to 160 before the site is asked.
  EXPECT_EQ(site.Last()->Query("w"), "160");
  // Age the cache entry past a day, then let the service fail.
  auto url = resolveRemoteMediaURL(*srv, path, 160);
  ASSERT_TRUE(url);
  std::string key = base::Sha256Hex(*url);
  fs::path file = fs::path(appdir::Cache()) / "remote-media" / key.substr(0, 2) / (key + ".png");
  ASSERT_TRUE(fs::exists(file));
  fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(25));
  // From here the site answers 503, so a PNG body can only be the aged copy.
  fail = true;
  auto stale = Call(fileRemote, "/files/remote?url=" + path + "&w=100");
  EXPECT_EQ(stale.Code(), 200);
  EXPECT_EQ(stale.Body(), png);
  works::packImg().backoff = 350ms;
}

TEST_F(Remote, AddressesAndWidths) {
  std::string b = site.URL();
  // A smaller width already in the address stays (96 against 480), a larger one is lowered (900
  // against 240). SVG, GIF, other folders and width 0 get no w. Malformed addresses, other schemes
  // and embedded logins give 400; a well-formed foreign host gives 403.
  struct Case {
    std::string addr;
    int width;
    std::string want;  // "400", "403" or the URL
  } cases[] = {
      {"/uploads/a.png", 160, b + "/uploads/a.png?w=160"},
      {"  /images/x/y.webp ", 480, b + "/images/x/y.webp?w=480"},
      {b + "/generated/g.jpg?w=96&k=1", 480, b + "/generated/g.jpg?w=96&k=1"},
      {b + "/generated/g.jpg?w=900", 240, b + "/generated/g.jpg?w=240"},
      {"/images/a.svg", 480, b + "/images/a.svg"},
      {"/images/a.gif", 480, b + "/images/a.gif"},
      {"/other/a.png", 480, b + "/other/a.png"},
      {"/avatars/me.png", 0, b + "/avatars/me.png"},
      {"//evil.example/a.png", 480, "400"},
      {"/\\evil.example/a.png", 480, "400"},
      {"ftp://127.0.0.1/a.png", 480, "400"},
      {"", 480, "400"},
      {"http://evil.example/a.png", 480, "403"},
      {"http://user:pw@127.0.0.1/a.png", 480, "400"},
  };
  for (const auto& c : cases) {
    auto r = resolveRemoteMediaURL(*srv, c.addr, c.width);
    if (c.want == "400" || c.want == "403") {
      ASSERT_FALSE(r) << c.addr;
      EXPECT_EQ(std::to_string(errorStatus(r.error())), c.want) << c.addr;
    } else {
      ASSERT_TRUE(r) << c.addr << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.addr;
    }
  }
  // Empty, zero, negative and non-numeric input fall back to 480. Blanks are trimmed, 100 goes up
  // to 160, and 961 is held at 960.
  struct W {
    std::string in;
    int out;
  } widths[] = {{"", 480}, {"0", 480}, {"-3", 480}, {"abc", 480}, {" 100 ", 160}, {"48", 48}, {"961", 960}};
  for (const auto& w : widths) EXPECT_EQ(normalizeRemoteThumbWidth(w.in), w.out) << w.in;
}

}  // namespace
}  // namespace velmora::server
