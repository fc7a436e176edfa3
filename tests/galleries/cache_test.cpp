// The picture cache against a loopback picture host: one download per cache file, waiters that
// give up, answers that are not pictures, the size cap, and the guard against private addresses.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "fixture.h"
#include "galleries/cache.h"
#include "support/fake_http.h"

namespace velmora::galleries {
namespace {

namespace fs = std::filesystem;
using testing::FakeHttpServer;
using testing::FakeReply;

// Runs the picture cache against a fake HTTP server on loopback. Each test sets replies by path,
// calls EnsureCachedImage with a local path, a cache file and a list of addresses, and compares
// the result with the files on disk or the requests the host counted. The fixture's cache gets a
// client that may reach loopback, which the default client refuses. GoogleTest builds a new
// fixture for each test, so no files or counts carry over, and the cache, declared last, is
// destroyed before the folder and the host.
class PictureCache : public ::testing::Test {
 protected:
  std::string url(const std::string& path) { return host.URL() + path; }
  // Only names the path: no test creates these folders, so the cache has to.
  std::string cacheFile(const std::string& name) { return (dir / "cache" / "g" / name).string(); }
  FakeHttpServer host;
  testing::TempDir dir;
  ImageCache cache{testing::LoopbackClient()};
};

TEST_F(PictureCache, LocalFirstThenCacheThenOneDownloadStoredForGood) {
  host.Reply("GET", "/a.png", FakeReply::Bytes(testing::Png(), "image/png"));
  std::string local = dir.Write("local.png", testing::Png()).string();
  auto ctx = base::Context::Background();
  EXPECT_EQ(*cache.EnsureCachedImage(ctx, local, cacheFile("a.png"), {url("/a.png")}), local);
  EXPECT_EQ(host.Count("/a.png"), 0u);

  auto got = cache.EnsureCachedImage(ctx, "", cacheFile("a.png"), {url("/a.png")});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, cacheFile("a.png"));
  EXPECT_EQ(testing::ReadAll(*got), testing::Png());
  EXPECT_EQ(fs::status(*got).permissions() & fs::perms::all, fs::perms(0644));
  // The file is now on disk, so this call is answered from it and the host's count stays at 1.
  EXPECT_EQ(*cache.EnsureCachedImage(ctx, "", cacheFile("a.png"), {url("/a.png")}), cacheFile("a.png"));
  EXPECT_EQ(host.Count("/a.png"), 1u);

  // An existing cache file is not enough without addresses: the caller passes it as local then.
  auto none = cache.EnsureCachedImage(ctx, "", cacheFile("a.png"), {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "not found");
  // No temporary files are left beside the cache file.
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir / "cache" / "g")) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

TEST_F(PictureCache, BadAnswersTryTheNextAddressAndTheLastErrorIsReturned) {
  // The filler makes the page longer than the 15 bytes refused below as too small, so this refusal
  // is for being HTML.
  host.Reply("GET", "/html", FakeReply::Bytes("<html>" + std::string(64, 'x') + "</html>", "text/html; charset=utf-8"));
  host.Reply("GET", "/missing", FakeReply::Bytes("nope", "text/plain", 404));
  host.Reply("GET", "/tiny", FakeReply::Bytes(std::string(15, 'x'), "image/png"));
  host.Reply("GET", "/good", FakeReply::Bytes(testing::Png(), "image/png"));
  auto ctx = base::Context::Background();
  // Addresses are tried in order. With /html, /missing and /tiny the error is that of /tiny, the
  // last; with /good in third place the two earlier failures are forgotten.
  struct Case {
    std::vector<std::string> paths;
    std::string error;  // empty: success
  } cases[] = {
      {{"/html"}, "unexpected HTML response"},
      {{"/missing"}, "HTTP 404"},
      {{"/tiny"}, "image too small"},
      {{"/html", "/missing", "/tiny"}, "image too small"},
      {{"/html", "/missing", "/good"}, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::vector<std::string> urls;
    for (const auto& p : c.paths) urls.push_back(url(p));
    // A file name of its own, case0.png to case4.png, keeps one case from being answered by what
    // another stored.
    std::string file = cacheFile("case" + std::to_string(n++) + ".png");
    auto got = cache.EnsureCachedImage(ctx, "", file, urls);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE(fs::exists(file));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_FALSE(fs::exists(file));  // a failed download leaves nothing behind
    }
  }
}

TEST_F(PictureCache, APictureOverTheCapIsRefusedNotStoredCut) {
  // Starts as a real PNG and exceeds the cap by exactly that PNG's length, so size is what is
  // wrong with it.
  std::string big = testing::Png() + std::string(static_cast<size_t>(kMaxPictureBytes), 'x');
  host.Reply("GET", "/big", FakeReply::Bytes(big, "image/png"));
  auto got = cache.EnsureCachedImage(base::Context::Background(), "", cacheFile("big.png"), {url("/big")});
  ASSERT_FALSE(got);
  EXPECT_FALSE(fs::exists(cacheFile("big.png")));
}

TEST_F(PictureCache, ConcurrentCallersShareOneDownloadAndAWaiterMayGiveUp) {
  FakeReply slow = FakeReply::Bytes(testing::Png(), "image/png");
  // Long enough for the other two callers to arrive while the download is still running, and for
  // the 50 ms one to run out of time.
  slow.delay = std::chrono::milliseconds(600);
  host.Reply("GET", "/slow", slow);
  auto ctx = base::Context::Background();
  std::string file = cacheFile("slow.png");
  auto first = std::async(std::launch::async, [&] { return cache.EnsureCachedImage(ctx, "", file, {url("/slow")}); });
  // Once the host has the request, the first caller's download is under way and the later callers
  // can only join it.
  ASSERT_TRUE(host.WaitForRequests(1));
  auto second = std::async(std::launch::async, [&] { return cache.EnsureCachedImage(ctx, "", file, {url("/slow")}); });
  auto [short_, cancel] = base::WithTimeout(ctx, std::chrono::milliseconds(50));
  auto gaveUp = cache.EnsureCachedImage(short_, "", file, {url("/slow")});
  // Called after the wait has ended, so the error checked below is the deadline's and not a
  // cancellation's.
  cancel();
  ASSERT_FALSE(gaveUp);
  EXPECT_EQ(gaveUp.error().message(), base::DeadlineError().message());
  // Both still get the file, so the caller that gave up did not stop the shared download.
  auto a = first.get(), b = second.get();
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(*a, file);
  EXPECT_EQ(*b, file);
  EXPECT_EQ(host.Count("/slow"), 1u);
  EXPECT_EQ(cache.downloads(), 1);
}

TEST(PictureCacheGuard, TheDefaultClientRefusesLoopbackAddresses) {
  FakeHttpServer host;
  host.Reply("GET", "/a.png", FakeReply::Bytes(testing::Png(), "image/png"));
  testing::TempDir dir;
  ImageCache cache;  // the guarded client a real build uses
  auto got = cache.EnsureCachedImage(base::Context::Background(), "", (dir / "a.png").string(), {host.URL() + "/a.png"});
  EXPECT_FALSE(got);
  // The reply was ready, so a count of 0 shows the refusal came before any request reached the
  // host.
  EXPECT_EQ(host.Count("/a.png"), 0u);
}

}  // namespace
}  // namespace velmora::galleries
