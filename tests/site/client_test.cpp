/*
 * Runs the service client against local fake servers and checks what goes over the wire and how
 * failures come back. The fixture hands the client callbacks for its base address and token, so a
 * test can change either between calls and the next request follows. Failures fall into separate
 * kinds that callers tell apart: an APIError for an HTTP error answer or a missing login, and
 * plain errors for undecodable bodies and failed connections. The later tests cover the single
 * retry after a reset, which downloads carry the token, and the pause after an unreachable host.
 */
#include "site/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/ids.h"
#include "support/fake_http.h"
#include "support/fake_site.h"

namespace velmora::site {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;
using testing::FakeSite;

const base::Context& Bg() {
  static base::Context c = base::Context::Background();
  return c;
}

// The mutex guards base and token, which the client's callbacks read and the tests change. Take it
// for every write to either field once the client exists.
struct Fixture {
  FakeSite site;
  std::mutex mu;
  std::string base;
  std::string token = "tok-123";
  std::shared_ptr<Client> client;

  Fixture() {
    // Two slashes are added, so trimming just one would still leave a wrong request path.
    base = site.URL() + "//";
    site.SetToken("tok-123");
    ClientConfig cfg;
    cfg.version = "1.2.3";
    cfg.base = [this] {
      std::lock_guard<std::mutex> l(mu);
      return base;
    };
    cfg.token = [this]() -> base::Result<std::string> {
      std::lock_guard<std::mutex> l(mu);
      // An empty token is reported as a missing secret instead of an empty string. The client has
      // to treat that error as signed out, not as a failure of its own.
      if (token.empty()) return base::Fail(base::NotFound("secret not found"));
      // The padding checks that the client trims the stored token. Untrimmed, the space and
      // newline would end up in the Authorization header and change the fingerprint.
      return "  " + token + "\n";
    };
    client = std::make_shared<Client>(cfg);
  }
  // This changes only what the client sends. The token the fake site was given is set separately
  // through site.SetToken.
  void SetToken(std::string t) {
    std::lock_guard<std::mutex> l(mu);
    token = std::move(t);
  }
};

TEST(SiteClient, DoSendsIdentityTokenAndJSON) {
  Fixture f;
  f.site.API("POST", "/api/thing", FakeReply::Json(R"({"ok":true,"n":2})"));
  base::Json body = {{"b", 1}, {"a", "<x>"}};
  base::Json out;
  ASSERT_TRUE(f.client->Do(Bg(), "POST", "/api/thing", &body, &out));
  EXPECT_EQ(out["n"], 2);
  auto r = f.site.http().Last();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, "/api/thing");  // the trailing slashes of the base are gone
  EXPECT_EQ(r->Header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(r->Header("User-Agent"), "velmora-client/1.2.3");
  EXPECT_EQ(r->Header("X-Velmora-Client"), "desktop/1.2.3");
  EXPECT_EQ(r->Header("Accept"), "application/json");
  EXPECT_EQ(r->Header("Content-Type"), "application/json");
  EXPECT_EQ(r->body, R"({"b":1,"a":"\u003cx\u003e"})");

  // No body: no Content-Type; an empty success answer leaves the target untouched.
  f.site.API("GET", "/api/empty", FakeReply::Bytes("", "application/json"));
  base::Json keep = {{"k", 1}};
  ASSERT_TRUE(f.client->Do(Bg(), "GET", "/api/empty", nullptr, &keep));
  EXPECT_EQ(keep["k"], 1);
  EXPECT_FALSE(f.site.http().Last()->HasHeader("Content-Type"));

  // Send returns the raw body.
  auto raw = f.client->Send(Bg(), "POST", "/api/thing");
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, R"({"ok":true,"n":2})");
}

TEST(SiteClient, SignedOutAndPublicCalls) {
  Fixture f;
  f.SetToken("");
  // The site's token is cleared too, so the public call further down can be answered without an
  // Authorization header.
  f.site.SetToken("");
  f.site.API("GET", "/api/open", FakeReply::Json(R"({"v":1})"));
  EXPECT_EQ(f.client->TokenFingerprint(), "anon");
  EXPECT_FALSE(f.client->LoggedIn());
  auto st = f.client->Do(Bg(), "GET", "/api/open");
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsLoginRequired(st.error()));
  EXPECT_EQ(st.error().message(), "请先登录Velmora账号");
  const APIError* e = st.error().As<APIError>();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Status, 401);
  EXPECT_EQ(e->Code, "login_required");
  EXPECT_EQ(f.site.http().Requests().size(), 0u);  // failed before any request

  base::Json out;
  ASSERT_TRUE(f.client->Public(Bg(), "GET", "/api/open", nullptr, &out));
  EXPECT_EQ(out["v"], 1);
  EXPECT_FALSE(f.site.http().Last()->HasHeader("Authorization"));

  f.SetToken("tok-123");
  EXPECT_TRUE(f.client->LoggedIn());
  // The fingerprint is the first 16 hex digits of the hash of the trimmed token, although the
  // callback returns it with spaces and a newline around it.
  EXPECT_EQ(f.client->TokenFingerprint(), base::Sha256Hex("tok-123").substr(0, 16));
}

TEST(SiteClient, ErrorAnswersBecomeAPIError) {
  Fixture f;
  struct Case {
    int status;
    std::string body;
    std::string code, message, text;
  } cases[] = {
      {402, R"({"code":"insufficient_cash","message":"余额不足"})", "insufficient_cash", "余额不足", "余额不足"},
      {400, R"({"error":"bad thing","detail":"more"})", "", "bad thing", "bad thing"},
      {404, R"({"detail":"no such"})", "", "no such", "no such"},
      {409, R"({"error":{"code":"already_published_as_work","message":"重复"}})", "already_published_as_work", "重复",
       "重复"},
      {503, R"({"code":"busy"})", "busy", "", "网站返回 503 busy"},
      {500, "<html>oops</html>", "", "", "网站返回 500 "},
  };
  // In the table, "error" wins over "detail" as the message, and an error object supplies both
  // code and message. With no message the text is built from status and code, so the 500 row ends
  // in a space because its code is empty. Raw keeps the body as received in each row.
  for (const auto& c : cases) {
    f.site.API("GET", "/api/fail", FakeReply::Bytes(c.body, "application/json", c.status));
    auto r = f.client->Get(Bg(), "/api/fail");
    ASSERT_FALSE(r) << c.body;
    const APIError* e = r.error().As<APIError>();
    ASSERT_TRUE(e) << c.body;
    EXPECT_EQ(e->Status, c.status);
    EXPECT_EQ(e->Code, c.code);
    EXPECT_EQ(e->Message, c.message);
    EXPECT_EQ(e->Raw, c.body);
    EXPECT_EQ(r.error().message(), c.text);
    // Still found when wrapped by a caller.
    EXPECT_TRUE(base::Error::Prefix("while unlocking: ", r.error()).As<APIError>());
  }
}

TEST(SiteClient, UndecodableAnswersAndTransportFailures) {
  Fixture f;
  f.site.API("GET", "/api/garbage", FakeReply::Bytes("not json", "text/plain"));
  base::Json out;
  auto st = f.client->Do(Bg(), "GET", "/api/garbage", nullptr, &out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("网站返回无法解析：", 0), 0u);

  // The server lives only inside the next block. Its port is then known to have been free to bind,
  // and nothing listens there when the client connects.
  int port;
  {
    testing::FakeHttpServer gone;
    port = gone.port();
  }
  {
    std::lock_guard<std::mutex> l(f.mu);
    f.base = "http://127.0.0.1:" + std::to_string(port);
  }
  auto down = f.client->Get(Bg(), "/api/x");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message().rfind("无法连接网站：", 0), 0u) << down.error().message();
  // No HTTP answer arrived, so there is no status to report, and callers can tell an offline
  // service from one that refused.
  EXPECT_FALSE(down.error().As<APIError>());
}

TEST(SiteClient, ResetIsRetriedOnceAfterAPause) {
  std::atomic<int> conns{0};
  testing::FakeTcpServer peer([&](int fd) {
    int n = ++conns;
    // The request head is read first, so the reset hits a request already sent and not the
    // connection attempt.
    testing::FakeTcpServer::ReadRequestHead(fd);
    if (n == 1) {
      testing::FakeTcpServer::Reset(fd);
      return;
    }
    testing::FakeTcpServer::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\n{\"a\":1}");
  });
  ClientConfig cfg;
  cfg.version = "v";
  cfg.base = [&] { return peer.URL(); };
  // No token callback is configured, which is enough here because GetPublic does not need a login.
  Client c(cfg);
  auto t0 = base::Clock::now();
  auto r = c.GetPublic(Bg(), "/api/x");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "{\"a\":1}");
  EXPECT_EQ(conns.load(), 2);
  // The clock started before the first attempt, so this lower bound covers the pause between the
  // two connections. An immediate retry would come in far below 250 ms.
  EXPECT_GE(base::Clock::now() - t0, 250ms);
}

TEST(SiteClient, BaseIsReadOnEveryCall) {
  Fixture f;
  f.site.SetToken("");
  FakeSite other;
  other.API("GET", "/api/where", FakeReply::Json(R"({"site":"other"})"));
  f.site.API("GET", "/api/where", FakeReply::Json(R"({"site":"first"})"));
  EXPECT_EQ(f.client->GetPublic(Bg(), "/api/where").value(), R"({"site":"first"})");
  {
    std::lock_guard<std::mutex> l(f.mu);
    f.base = other.URL() + "/";
  }
  // Base() also returns the trimmed form: the slash added above is gone.
  EXPECT_EQ(f.client->Base(), other.URL());
  EXPECT_EQ(f.client->GetPublic(Bg(), "/api/where").value(), R"({"site":"other"})");
}

TEST(SiteClient, FetchSendsTheTokenOnlyToTheServiceItself) {
  Fixture f;
  // Both handlers echo the Authorization header into the body, so the downloaded data itself shows
  // which server received the token.
  f.site.http().Handle("GET", "/generated/*", [](const testing::RecordedRequest& r) {
    return FakeReply::Bytes("img:" + r.Header("Authorization"), "image/png");
  });
  f.site.AddFile("/images/a.png", "pack", "image/png");
  testing::FakeHttpServer cdn;
  cdn.Handle("GET", "/*", [](const testing::RecordedRequest& r) {
    return FakeReply::Bytes("cdn:" + r.Header("Authorization"), "image/webp");
  });
  cdn.Reply("GET", "/missing.png", FakeReply::Bytes("nope", "text/plain", 404));

  auto rel = f.client->Fetch(Bg(), "/generated/x.png");
  ASSERT_TRUE(rel) << rel.error().message();
  EXPECT_EQ(rel->data, "img:Bearer tok-123");
  EXPECT_EQ(rel->content_type, "image/png");

  // An absolute address on the service's own origin is treated like the relative path and gets the
  // token, query string included.
  auto abs = f.client->Fetch(Bg(), f.site.URL() + "/generated/y.png?w=480");
  ASSERT_TRUE(abs);
  EXPECT_EQ(abs->data, "img:Bearer tok-123");

  // Being on the service is not enough: a file under /images/ is fetched without the token, one
  // under /generated/ with it.
  ASSERT_TRUE(f.client->Fetch(Bg(), "/images/a.png"));
  EXPECT_FALSE(f.site.http().Last()->HasHeader("Authorization"));

  // The second server differs from the service by its port, which already makes it a foreign
  // origin. The empty text after "cdn:" proves that no token was sent.
  auto outside = f.client->Fetch(Bg(), cdn.URL() + "/p.webp");
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->data, "cdn:");
  EXPECT_EQ(outside->content_type, "image/webp");

  auto missing = f.client->Fetch(Bg(), cdn.URL() + "/missing.png");
  ASSERT_FALSE(missing);
  ASSERT_TRUE(missing.error().As<APIError>());
  EXPECT_EQ(missing.error().As<APIError>()->Status, 404);
}

// Offline, the service's host is asked once: later calls and downloads fail at once with the same
// error until the hold ends, so pages never queue behind connect attempts.
TEST(SiteClient, AnUnreachableServiceIsNotAskedAgainForAWhile) {
  std::atomic<int> lookups{0};
  netutil::TransportOptions o;
  // The resolver fails each lookup and counts it, so the count equals the attempts to reach the
  // host and no real network is used.
  o.resolver = [&](const base::Context&, const std::string&) -> base::Result<std::vector<std::string>> {
    lookups++;
    return base::Fail("no such host");
  };
  netutil::ClientOptions co;
  co.transport = netutil::Transport::New(o);
  ClientConfig cfg;
  cfg.version = "1.2.3";
  cfg.base = [] { return std::string("http://service.test"); };
  cfg.http = std::make_shared<netutil::Client>(co);
  cfg.backoff = std::make_shared<netutil::HostBackoff>(std::chrono::milliseconds(300));
  Client c(cfg);

  auto first = c.GetPublic(Bg(), "/api/a");
  ASSERT_FALSE(first);
  EXPECT_TRUE(netutil::IsUnreachable(first.error()));
  EXPECT_EQ(lookups.load(), 1);
  auto second = c.GetPublic(Bg(), "/api/b");
  ASSERT_FALSE(second);
  EXPECT_TRUE(netutil::IsUnreachable(second.error()));
  // Downloads share the hold with API calls: this fetch fails without a lookup although the
  // failure came from GetPublic.
  auto pic = c.Fetch(Bg(), "/images/x.png");
  ASSERT_FALSE(pic);
  EXPECT_TRUE(netutil::IsUnreachable(pic.error()));
  EXPECT_EQ(lookups.load(), 1);

  // The sleep outlasts the 300 ms hold by 50 ms, after which the next call has to look the host up
  // again.
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  ASSERT_FALSE(c.Fetch(Bg(), "/images/x.png"));
  EXPECT_EQ(lookups.load(), 2);
}

}  // namespace
}  // namespace velmora::site
