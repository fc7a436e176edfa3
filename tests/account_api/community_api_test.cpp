// The community pass-through routes: login rules, path escaping, query re-encoding, answer
// shapes, the balance event after unlocks, comment checks, the history fallback and import,
// and the open route's scheme check.
#include <filesystem>

#include "live.h"
#include "store/store.h"
#include "support/outside_attacks.h"

namespace velmora::server {
namespace {

using base::Json;
using testing::FakeReply;

// Calls the community and open routes and checks both ends: the answer given to the caller and the
// exact request the fake service received, with its target, body and Authorization header. Each
// test registers the fake's answers before the call that needs them, and registering a route again
// changes its answer for the next step. Last() returns the newest request, so it is read right
// after the call it belongs to. Expected answers are built with fake.URL() because siteBase is the
// address of the running fake.
class CommunityAPI : public testing::AccountServer {};

TEST_F(CommunityAPI, OptionalLoginAndAnswerShapes) {
  fake.site().API("GET", "/api/works/*", FakeReply::Json(R"({"id":"abc","title":"T"})"));
  auto anon = get("/api/site/works/%20abc%20");
  EXPECT_EQ(anon.body, Json::parse(R"({"id":"abc","title":"T","siteBase":")" + fake.URL() + R"("})"));
  auto last = fake.http().Last();
  // The id decodes to " abc " and is trimmed before the service path is built.
  EXPECT_EQ(last->path, "/api/works/abc");
  // No token is stored yet, so the request goes out anonymously instead of being refused.
  EXPECT_FALSE(last->HasHeader("Authorization"));

  signIn("tok-p");
  get("/api/site/works/a%2Fb");
  last = fake.http().Last();
  // The decoded id a/b is escaped again, so it stays one path segment.
  EXPECT_EQ(last->target, "/api/works/a%2Fb");
  EXPECT_EQ(last->Header("Authorization"), "Bearer tok-p");

  // An array on an object route gives just the base.
  fake.site().API("GET", "/api/inspirations/*", FakeReply::Json("[1,2]"));
  EXPECT_EQ(get("/api/site/inspirations/x").body, Json::parse(R"({"siteBase":")" + fake.URL() + R"("})"));
  fake.site().API("GET", "/api/inspirations/feed", FakeReply::Json(R"({"items":[]})"));
  get("/api/site/inspirations?tag=a&page=2&tag=b%20c");
  // Keys are sorted, so page comes before tag, while the two tag values keep their order. The
  // space in "b c" is written as + here, not as %20.
  EXPECT_EQ(fake.http().Last()->target, "/api/inspirations/feed?page=2&tag=a&tag=b+c");

  // The id is empty once trimmed, so the route refuses it.
  EXPECT_EQ(get("/api/site/works/%20").status, 400);
  EXPECT_EQ(get("/api/site/works/%20").body["error"], "缺少作品 ID");
}

TEST_F(CommunityAPI, RequiredLoginRoutes) {
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/site/collections"},
           {"POST", "/api/site/collections/toggle"},
           {"POST", "/api/site/interactions/like"},
           {"GET", "/api/site/history"},
           {"POST", "/api/site/works/w1/unlock"},
           {"POST", "/api/site/inspirations/i1/unlock"},
           {"GET", "/api/site/creator-earnings"},
       }) {
    auto a = call(method, path);
    EXPECT_EQ(a.status, 401) << path;
    EXPECT_EQ(a.body["code"], "login_required") << path;
  }
  // No request at all means each route refused before contacting the service.
  EXPECT_EQ(fake.http().Requests().size(), 0u);

  signIn("tok-q");
  fake.site().API("GET", "/api/v1/me/collection-items", FakeReply::Json(R"([{"id":1}])"));
  // An array on this list route is wrapped in data, unlike the object routes above, which drop it.
  EXPECT_EQ(get("/api/site/collections").body, Json::parse(R"({"data":[{"id":1}],"siteBase":")" + fake.URL() + R"("})"));
  fake.site().API("POST", "/api/interactions/like", FakeReply::Json(R"({"liked":true})"));
  EXPECT_EQ(call("POST", "/api/site/interactions/like", R"({"targetId":"w9"})").body, Json::parse(R"({"liked":true})"));
  // The caller's body reaches the service unchanged.
  EXPECT_EQ(fake.http().Last()->body, R"({"targetId":"w9"})");
  EXPECT_EQ(call("POST", "/api/site/interactions/like", "{bad").status, 400);

  fake.site().API("POST", "/api/unlocks", FakeReply::Json(R"({"ok":true})"));
  auto sub = srv->events().subscribe();
  auto u = call("POST", "/api/site/works/w1/unlock");
  EXPECT_EQ(u.body["ok"], true);
  // The route builds this body from its own path: works/w1 becomes type "work" and id "w1". Both
  // sides are parsed, so key order does not matter.
  EXPECT_EQ(Json::parse(fake.http().Last()->body), Json::parse(R"({"targetType":"work","targetId":"w1"})"));
  EXPECT_EQ(testing::nextEvent(*sub, "balance"), Json::parse(R"({"refresh":true})"));
  // Service refusals keep their status and code.
  fake.site().API("POST", "/api/unlocks", FakeReply::Json(R"({"code":"insufficient_balance","message":"余额不足"})", 402));
  auto poor = call("POST", "/api/site/works/w1/unlock");
  EXPECT_EQ(poor.status, 402);
  EXPECT_EQ(poor.body["code"], "insufficient_balance");
  srv->events().unsubscribe(sub);
}

TEST_F(CommunityAPI, CommentsCheckTheIdFirstThenTheText) {
  // Both the id and the body are bad; the error about the id shows which is checked first. The
  // test is still signed out, so a 400 also shows that these checks come before the login check.
  auto noID = call("POST", "/api/site/inspirations/%20/comments", "{bad json");
  EXPECT_EQ(noID.status, 400);
  EXPECT_EQ(noID.body["error"], "缺少灵感 ID");
  auto blank = call("POST", "/api/site/inspirations/x/comments", R"({"text":"   "})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body["error"], "请输入评论内容");
  signIn("tok-c");
  fake.site().API("POST", "/api/inspirations/x/comments", FakeReply::Json(R"({"id":"c1"})"));
  auto ok = call("POST", "/api/site/inspirations/x/comments", R"({"text":"  好看 "})");
  EXPECT_EQ(ok.body["id"], "c1");
  // The text is trimmed before it is sent, not just for the blank check.
  EXPECT_EQ(fake.http().Last()->body, R"({"text":"好看"})");
}

TEST_F(CommunityAPI, HistoryFallsBackToTheOlderPathOnce) {
  signIn("tok-h");
  // A 404 on the newer path is what leads to the second request.
  fake.site().API("GET", "/api/v1/me/generations", FakeReply::Json(R"({"code":"gone"})", 404));
  fake.site().API("GET", "/api/studio/history", FakeReply::Json(R"({"items":[1]})"));
  auto h = get("/api/site/history?cursor=a%26b");
  EXPECT_EQ(h.body["data"], Json::parse(R"({"items":[1]})"));
  auto reqs = fake.http().Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The cursor a&b is escaped again so that it cannot start a new parameter. The fallback request
  // has its own limit and carries no cursor.
  EXPECT_EQ(reqs[0].target, "/api/v1/me/generations?limit=24&cursor=a%26b");
  EXPECT_EQ(reqs[1].target, "/api/studio/history?limit=40");
  fake.site().API("GET", "/api/studio/history", FakeReply::Json(R"({"code":"down"})", 500));
  auto both = get("/api/site/history");
  // When both paths fail, the first error is answered: 404 "gone", not the fallback's 500 "down".
  EXPECT_EQ(both.status, 404);
  EXPECT_EQ(both.body["code"], "gone");
}

TEST_F(CommunityAPI, HistoryImportMakesADoneRunLinkedToItsWork) {
  // Bytes with the PNG signature (their decoding does not matter here).
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "not really";
  fake.site().AddFile("/generated/a.png", png, "image/png");
  fake.site().AddFile("/generated/b.png", png, "image/png");
  // An empty list is refused before any run is made. This test never signs in, so the import also
  // works without a token.
  EXPECT_EQ(call("POST", "/api/site/history/g1/download", R"({"images":[]})").body["error"], "没有可下载的图片");
  auto a = call("POST", "/api/site/history/g1/download",
                R"({"prompt":"猫","workId":"w5","images":[")" + fake.URL() + R"(/generated/a.png","/generated/b.png"]})");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  // A reference into a.body, so a must outlive it.
  const Json& run = a.body["run"];
  EXPECT_EQ(run["title"], "网站历史作品");
  EXPECT_EQ(run["source"], "site");
  EXPECT_EQ(run["status"], "done");
  EXPECT_EQ(run["remoteRunId"], "g1");
  // The work id w5 becomes the page /t/work-w5 on the service.
  EXPECT_EQ(run["publishedUrl"], fake.URL() + "/t/work-w5");
  ASSERT_EQ(run["images"].size(), 2u);
  // File names count from 01, so the image at index 1 is 02.png. It was given as a bare path,
  // which is resolved against the service's address.
  EXPECT_EQ(std::filesystem::path(run["images"][1]["path"].get<std::string>()).filename(), "02.png");
  EXPECT_EQ(Json::parse(run["images"][0]["meta"].dump())["remoteUrl"], fake.URL() + "/generated/a.png");
  // The run must be in the store as well as in the answer.
  EXPECT_TRUE(db->GetRun(run["id"].get<std::string>()));
}

TEST_F(CommunityAPI, HistoryImportFetchesOriginalsAndOtherHostsOnlyThroughTheGuard) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "not really";
  for (const char* p : {"/generated/a.png", "/uploads/b.png", "/images/c.png"}) fake.site().AddFile(p, png, "image/png");
  testing::FakeHttpServer cdn(8, testing::kPublicFakeAddress);
  cdn.Reply("GET", "/pic.png", FakeReply::Bytes(png, "image/png"));
  // Set before the import, because page.test is fetched through this guard.
  srv->OutsideGuard = testing::AttackGuard();
  signIn("tok-h");
  const std::string cdnURL = "http://page.test:" + std::to_string(cdn.port()) + "/pic.png";
  auto a = call("POST", "/api/site/history/g1/download",
                Json{{"images", {"/generated/a.png?w=480&x=1", fake.URL() + "/uploads/b.png?w=1&download=1",
                                 "/images/c.png?w=3", cdnURL}}}.dump());
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["run"]["images"].size(), 4u);
  // The reduced-size parameter is dropped and the original asked for, in the media folders only.
  auto find = [&](const std::string& path) {
    // Looks up by path, so the order of the downloads does not matter. A missing request records a
    // failure and returns an empty one, letting the later checks still run.
    for (const auto& r : fake.http().Requests())
      if (r.path == path) return r;
    ADD_FAILURE() << path << " never asked";
    return testing::RecordedRequest{};
  };
  // w=480 is removed, x=1 stays and original=1 is added at the end.
  EXPECT_EQ(find("/generated/a.png").target, "/generated/a.png?x=1&original=1");
  EXPECT_EQ(find("/generated/a.png").Header("Authorization"), "Bearer tok-h");
  // With download=1 already present, only w is removed and original=1 is not added.
  EXPECT_EQ(find("/uploads/b.png").target, "/uploads/b.png?download=1");
  // /images/ is not one of the media folders, so even w=3 stays and no token is sent.
  EXPECT_EQ(find("/images/c.png").target, "/images/c.png?w=3");
  EXPECT_FALSE(find("/images/c.png").HasHeader("Authorization"));
  // Another host is fetched without the token, through the guard.
  ASSERT_EQ(cdn.Requests().size(), 1u);
  EXPECT_FALSE(cdn.Requests()[0].HasHeader("Authorization"));

  auto missing = call("POST", "/api/site/history/g2/download", R"({"images":["/generated/none.png"]})");
  // The service's status becomes part of the message.
  EXPECT_EQ(missing.body["error"], "下载图片失败：404");
  // Stands for a server that must never be reached. The redirects registered on cdn lead to it, so
  // the zero count at the end covers redirected addresses as well as direct ones.
  testing::FakeHttpServer secret(4);
  for (const auto& [path, location] : testing::OutsideRedirects(secret.port())) cdn.Reply("GET", path, FakeReply::Redirect(location));
  for (const auto& at : testing::OutsideAttacks(secret.port(), cdn.port())) {
    auto r = call("POST", "/api/site/history/g3/download", Json{{"images", {at.url}}}.dump());
    EXPECT_EQ(r.status, 400) << at.what << ": " << r.body.dump();
  }
  EXPECT_EQ(secret.Requests().size(), 0u);
}

TEST_F(CommunityAPI, OpenAllowsOnlyWebLinks) {
  EXPECT_EQ(call("POST", "/api/open", R"({"url":"file:///etc/passwd"})").status, 400);
  // The j delimiter is needed because the text contains )" which would end a plain raw string.
  EXPECT_EQ(call("POST", "/api/open", R"j({"url":"javascript:alert(1)"})j").body["error"], "只允许打开 http/https 链接");
  EXPECT_EQ(call("POST", "/api/open", "{}").body["error"], "缺少 url 或 path");
  // The test server has no desktop: a valid link reaches the host, which refuses it.
  auto up = call("POST", "/api/open", R"({"url":"HTTPS://example.test/x"})");
  // 503 and not 400 shows that the upper-case HTTPS passed the scheme check.
  EXPECT_EQ(up.status, 503);
  EXPECT_EQ(up.body["error"].get<std::string>().rfind("打开浏览器失败：", 0), 0u);
}

TEST_F(CommunityAPI, DiscoveryIsCachedAndFallsBackWhenTheServiceFails) {
  // The wall is built from three sources, and each needs an answer for the first call to succeed.
  fake.site().API("GET", "/api/works/feed", FakeReply::Json(R"({"items":[{"id":"w1","coverUrl":"/generated/w1.png","author":"ann"}]})"));
  fake.site().API("GET", "/api/boot", FakeReply::Json(R"({"topics":[]})"));
  fake.site().API("GET", "/data/catalog.json", FakeReply::Json(R"({"resources":[]})"));
  auto a = get("/api/site/discover");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body["siteBase"], fake.URL());
  ASSERT_EQ(a.body["items"].size(), 1u);
  // The link is built from the item's id: w1 gives /t/w1.
  EXPECT_EQ(a.body["items"][0]["href"], fake.URL() + "/t/w1");
  EXPECT_FALSE(a.body.contains("offline"));
  EXPECT_EQ(fake.http().Last()->HasHeader("Authorization"), false);
  // One request for each source; the same total after the second call proves that it was served
  // from the cache.
  EXPECT_EQ(fake.http().Requests().size(), 3u);
  EXPECT_EQ(fake.http().Requests()[1].method, "GET");
  // Fresh: no network call.
  EXPECT_EQ(get("/api/site/discover").body, a.body);
  EXPECT_EQ(fake.http().Requests().size(), 3u);

  // Stale and the service fails (a missing list counts as a failure): the stored wall, offline.
  Json stale = kv("site_discovery_v3");
  // Only the date is changed, so the stored items remain available for the fallback.
  stale["cachedAt"] = "2020-01-01T00:00:00Z";
  ASSERT_TRUE(db->SetKV("site_discovery_v3", stale));
  // The status is 200, but topics is missing, and that alone makes the refresh fail.
  fake.site().API("GET", "/api/boot", FakeReply::Json(R"({"inspirations":[]})"));
  auto off = get("/api/site/discover");
  EXPECT_EQ(off.body["offline"], true);
  EXPECT_EQ(off.body["items"].size(), 1u);

  // A wall stored for another base is never answered: empty and offline.
  stale["siteBase"] = "http://elsewhere.test";
  ASSERT_TRUE(db->SetKV("site_discovery_v3", stale));
  fake.site().API("GET", "/data/catalog.json", FakeReply::Json(R"({"code":"down"})", 500));
  auto empty = get("/api/site/discover");
  // The whole body is compared, so no stored item can slip through; the year 1 date is what
  // cachedAt holds when there is no usable wall.
  EXPECT_EQ(empty.body, Json::parse(R"({"siteBase":")" + fake.URL() +
                                    R"(","cachedAt":"0001-01-01T00:00:00Z","offline":true,"items":[]})"));
}

}  // namespace
}  // namespace velmora::server
