// The guarded page client and the link reader against local fakes: pages, redirects, a proxy and
// the two tweet mirrors. Names are resolved by an injected resolver; nothing leaves the machine.
#include <gtest/gtest.h>

#include "base/strings.h"
#include "inspirations/fetch_guard.h"
#include "inspirations/html_meta.h"
#include "inspirations/link_reader.h"
#include "netutil/ipaddr.h"
#include "support/fake_http.h"

namespace velmora::inspirations {
namespace {

using testing::FakeHttpServer;
using testing::FakeReply;

// These tests drive the link reader through real HTTP exchanges and check the exact text, picture
// list, source address or error wording that comes back. A test first registers replies on the
// fixture's server, then calls read(), which builds a new LinkReader whose guard options decide
// how names resolve, which addresses are allowed and whether a proxy is used. Replies and the
// request log belong to the server, so they last through all reads of one test. The parsing and
// address helpers are called directly, without a server. Error messages are compared character for
// character, so rewording one in the reader breaks tests here.
FakeReply html(std::string body) { return FakeReply::Bytes(std::move(body), "text/html; charset=utf-8"); }

// Names of the fake world: "page.test" is the fixture server, "lan.test" a private address,
// "mixed.test" one public and one private address.
netutil::Resolver fakeDNS() {
  return [](const base::Context&, const std::string& host) -> base::Result<std::vector<std::string>> {
    if (host == "page.test") return std::vector<std::string>{"127.0.0.1"};
    if (host == "lan.test") return std::vector<std::string>{"192.168.1.1"};
    // The public address comes first on purpose: a guard that looked only at the first answer
    // would let this host through.
    if (host == "mixed.test") return std::vector<std::string>{"93.184.216.34", "10.0.0.1"};
    return base::Fail(base::Error("no such host", base::ErrorKind::kNetwork));
  };
}

// The fixture server counts as public; every real private range stays refused.
netutil::GuardOptions fixtureGuard() {
  netutil::GuardOptions g;
  g.resolver = fakeDNS();
  g.address_allowed = [](const netutil::IP& ip) { return ip.String() == "127.0.0.1" || !netutil::IsBlockedAddress(ip); };
  return g;
}

class Reader : public ::testing::Test {
 protected:
  LinkReader reader(netutil::GuardOptions g = fixtureGuard()) {
    LinkReaderConfig c;
    c.guard = std::move(g);
    // The lambdas hold their own copy of the address because they run after this function has
    // returned.
    std::string base = fake.URL();
    // This base ends in a slash and the next one does not, yet the replies are registered under
    // /fx/... and /vx/..., so the reader has to join both forms correctly.
    c.mirrorBase = [base] { return base + "/fx/"; };
    c.mirrorAltBase = [base] { return base + "/vx"; };
    return LinkReader(std::move(c));
  }
  // Expected addresses are built with this too, since the port is known only from the running
  // server.
  std::string page(const std::string& path) { return "http://page.test:" + std::to_string(fake.port()) + path; }
  base::Result<ExtractedInspiration> read(const std::string& url, netutil::GuardOptions g = fixtureGuard()) {
    return reader(std::move(g)).extractInspirationFromURL(base::Context::Background(), url);
  }
  FakeHttpServer fake;
};

TEST(Guard, AddressRules) {
  // Names are judged by their text alone, without a lookup: localhost in any case, its subdomains,
  // and the .local and .internal endings count as local alongside the numeric ranges.
  for (const char* local : {"127.0.0.1", "localhost", "LOCALHOST", "printer.local", "db.internal", "::1", "10.1.2.3",
                            "169.254.169.254", "0.0.0.0", "224.0.0.1", "100.64.0.1", "a.localhost"}) {
    EXPECT_TRUE(isPrivateOrLocalHost(local)) << local;
  }
  EXPECT_FALSE(isPrivateOrLocalHost("example.com"));
  EXPECT_FALSE(isPrivateOrLocalHost("8.8.8.8"));
  struct Case {
    std::string url, error;
  } cases[] = {
      {"ftp://example.com/a", "请输入有效的 http:// 或 https:// 链接"},
      {"http://127.0.0.1:8080/", "出于安全限制，不支持抓取本机或局域网地址"},
      {"http://[::1]/", "出于安全限制，不支持抓取本机或局域网地址"},
      {"http://localhost:3000/x", "出于安全限制，不支持抓取本机或局域网地址"},
      {"https://169.254.169.254/latest/meta-data", "出于安全限制，不支持抓取本机或局域网地址"},
      {"http://[::ffff:10.0.0.1]/", "出于安全限制，不支持抓取本机或局域网地址"},
      {"http://[64:ff9b::7f00:1]/", "出于安全限制，不支持抓取本机或局域网地址"},
      {"http://[2002:c0a8:101::1]/", "出于安全限制，不支持抓取本机或局域网地址"},
      {"https://example.com/ok", ""},
  };
  for (const auto& c : cases) {
    auto u = netutil::ParseURL(c.url);
    // Parsing must succeed even for refused URLs, because the next line dereferences the result.
    ASSERT_TRUE(u) << c.url;
    auto st = validatePublicHTTPURL(&*u);
    EXPECT_EQ(st ? std::string() : st.error().message(), c.error) << c.url;
  }
  EXPECT_FALSE(validatePublicHTTPURL(nullptr));

  // Outer spaces, then angle brackets or quotes around the link, are stripped; other words beside
  // it, another scheme or a missing host make it no bare URL.
  EXPECT_EQ(*isBareURL("  <https://example.com/a?b=1>  "), "https://example.com/a?b=1");
  EXPECT_EQ(*isBareURL("'http://example.com'"), "http://example.com");
  EXPECT_FALSE(isBareURL("look https://example.com"));
  EXPECT_FALSE(isBareURL("mailto:a@b.c"));
  EXPECT_FALSE(isBareURL("https://"));
}

// The wording shows where a link was stopped: a literal local address is refused before any fetch,
// while a resolved address or a redirect hop fails inside it and gains the 抓取网页失败 prefix.
TEST_F(Reader, RefusesLocalTargetsBeforeAndDuringTheFetch) {
  fake.Reply("GET", "/to-loopback", FakeReply::Redirect("http://127.0.0.1:" + std::to_string(fake.port()) + "/secret"));
  // The target really exists on the server, so following the redirect would succeed and be
  // noticed.
  fake.Reply("GET", "/secret", html("<p>router admin page body</p>"));
  struct Case {
    std::string url, error;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(fake.port()) + "/secret", "出于安全限制，不支持抓取本机或局域网地址"},
      {"http://lan.test/", "抓取网页失败：出于安全限制，目标域名解析到本机或局域网地址"},
      {"http://mixed.test/", "抓取网页失败：出于安全限制，目标域名解析到本机或局域网地址"},
      {page("/to-loopback"), "抓取网页失败：出于安全限制，不支持抓取本机或局域网地址"},
      {"hello", "请输入有效的网页或推文链接（以 http:// 或 https:// 开头）"},
  };
  for (const auto& c : cases) {
    // The two resolving hosts get options without address_allowed, so the built-in rule decides;
    // the others need the fixture's exemption to reach the server at all.
    auto r = read(c.url, c.url.find("lan.test") != std::string::npos || c.url.find("mixed") != std::string::npos
                             ? [] {
                                 netutil::GuardOptions g;  // the production rule, fake names only
                                 g.resolver = fakeDNS();
                                 return g;
                               }()
                             : fixtureGuard());
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().message(), c.error) << c.url;
    EXPECT_TRUE(r.error().Is(base::ErrorKind::kInvalidArgument));
  }
  // An error alone would not prove that nothing was fetched, so the log must show that no request
  // for the page arrived.
  for (const auto& req : fake.Requests()) EXPECT_NE(req.path, "/secret");
}

TEST_F(Reader, ANameThatDoesNotResolveIsSaidInWords) {
  netutil::GuardOptions g;  // the production rule, fake names only, no proxy
  g.resolver = [](const base::Context&, const std::string& host) -> base::Result<std::vector<std::string>> {
    // A lookup that succeeds with no addresses must read the same as one that fails, and the
    // resolver's own error text must not reach the user.
    if (host == "empty.test") return std::vector<std::string>{};
    return base::Fail(base::Error("lookup " + host + ": no such host", base::ErrorKind::kNetwork));
  };
  // An empty optional means a direct connection. Through a proxy the name would not need to
  // resolve here, and the expected error would not appear.
  g.proxy = [](const netutil::URL&) -> base::Result<std::optional<netutil::URL>> { return std::optional<netutil::URL>{}; };
  for (const char* host : {"nowhere.test", "empty.test"}) {
    auto r = read(std::string("http://") + host + "/post", g);
    ASSERT_FALSE(r) << host;
    EXPECT_EQ(r.error().message(), std::string("抓取网页失败：无法解析域名 ") + host);
  }
}

TEST_F(Reader, FollowsFiveRedirectsAndRefusesTheSixth) {
  // Each /rN points to /rN+1, ending at /r6. Starting at /r1 takes five hops and passes; starting
  // at /r0 takes six and fails.
  for (int i = 0; i < 6; ++i) fake.Reply("GET", "/r" + std::to_string(i), FakeReply::Redirect("/r" + std::to_string(i + 1)));
  fake.Reply("GET", "/r6", html("<title>End</title><p>the end of a long chain</p>"));
  auto ok = read(page("/r1"));
  ASSERT_TRUE(ok) << ok.error().message();
  // The reported source is the address where the chain ended, not the one that was asked for.
  EXPECT_EQ(ok->sourceUrl, page("/r6"));
  auto far = read(page("/r0"));
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().message(), "抓取网页失败：重定向次数过多");
}

TEST_F(Reader, GoesThroughTheUsersProxyOnLoopback) {
  FakeHttpServer proxy;
  proxy.Reply("*", "*", html("<title>Public</title><p>a public page seen through the proxy</p>"));
  netutil::GuardOptions g;  // the production address rule
  // The fake resolver does not know public.example, so the read below succeeds only if the name is
  // left to the proxy.
  g.resolver = fakeDNS();
  std::string proxyURL = proxy.URL();
  g.proxy = [proxyURL](const netutil::URL&) -> base::Result<std::optional<netutil::URL>> {
    return std::optional<netutil::URL>(*netutil::ParseURL(proxyURL));
  };
  auto r = read("http://public.example/page", g);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->text, "a public page seen through the proxy");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  // A plain HTTP proxy receives the whole URL as the request target, not just the path.
  EXPECT_EQ(proxy.Requests()[0].target, "http://public.example/page");
  // Loopback is accepted for the proxy itself, but the same address given as the page to read is
  // still refused.
  auto self = read(proxyURL + "/", g);
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().message(), "出于安全限制，不支持抓取本机或局域网地址");
}

TEST_F(Reader, GenericPages) {
  // One page holds several rules: og:title beats the title element, unquoted attributes are read,
  // a relative picture is resolved and a javascript: one dropped. Paragraphs inside script or nav
  // are skipped, as is the five-letter "short", while list items count as text blocks.
  fake.Reply("GET", "/article",
             html("<html><head><title>Ignored &amp; title</title><meta property=\"og:title\" content=\"OG &quot;Title&quot;\">"
                  "<meta name='author' content='Ann'><meta property=og:image content=\"/img/a.png\">"
                  "<meta property=\"og:image\" content=\"javascript:alert(1)\"><script>var p='<p>nope</p>';</script>"
                  "</head><body><nav><p>menu entries here</p></nav><p>short</p><p>First paragraph&nbsp;text &#x4e2d;</p>"
                  "<li>List entry number one</li></body></html>"));
  auto r = read(page("/article"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->adapter, "html-meta");
  EXPECT_EQ(r->title, "OG \"Title\"");
  EXPECT_EQ(r->author, "Ann");
  EXPECT_EQ(r->text, "First paragraph\u00a0text 中\n\nList entry number one");
  EXPECT_EQ(r->images, std::vector<std::string>{page("/img/a.png")});

  // The redirect makes sure that the picture address is the final one, /pic.png.
  fake.Reply("GET", "/pic", FakeReply::Redirect("/pic.png"));
  // The bytes are no complete PNG; the content type is enough to choose the picture adapter.
  fake.Reply("GET", "/pic.png", FakeReply::Bytes("\x89PNG....", "image/png"));
  auto pic = read(page("/pic"));
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->adapter, "direct-image");
  EXPECT_EQ(pic->images, std::vector<std::string>{page("/pic.png")});
  EXPECT_EQ(pic->title, "图片灵感");

  // A page with a title but no readable text still succeeds, and needClipper tells the caller that
  // the content is missing.
  fake.Reply("GET", "/spa", html("<title>App</title><div id=root></div>"));
  auto spa = read(page("/spa"));
  ASSERT_TRUE(spa);
  EXPECT_TRUE(spa->needClipper);
  EXPECT_EQ(spa->title, "App");

  // A later og:description replaces an earlier one, but a plain description does not replace
  // either, even when it comes last.
  fake.Reply("GET", "/desc", html("<meta property='og:description' content='first'><meta property='og:description' "
                                  "content='second'><meta name='description' content='third'>"));
  EXPECT_EQ(read(page("/desc"))->text, "second");

  fake.Reply("GET", "/gone", FakeReply::Bytes("x", "text/html", 403));
  EXPECT_EQ(read(page("/gone")).error().message(),
            "目标网页返回 HTTP 403，可能需要登录或触发了防爬拦截，请改用「Chrome 灵感捕手」剪藏");
}

TEST_F(Reader, LargePagesAreReadAsAPrefix) {
  std::string big = "<title>Big</title><p>" + std::string(size_t(3) << 20, 'x') + "</p>";
  fake.Reply("GET", "/big", html(big));
  // Here 3 MiB of spaces push the paragraph past the 2 MiB limit, so it is never seen.
  fake.Reply("GET", "/big-tail", html("<title>Big</title>" + std::string(size_t(3) << 20, ' ') + "<p>beyond the cap</p>"));
  auto r = read(page("/big"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->needClipper);  // the paragraph never closes inside the first 2 MiB
  EXPECT_EQ(r->title, "Big");
  EXPECT_TRUE(read(page("/big-tail"))->needClipper);
}

TEST(HTMLMeta, BlocksAreCountedAndCapped) {
  std::string page;
  for (int i = 0; i < 50; ++i) page += "<p>paragraph number " + std::to_string(i) + "</p>";
  auto m = parseHTMLMetadata(page, "https://example.com/");
  auto blocks = base::Split(m.BodyText, "\n\n");
  // Forty blocks of 18 or 19 characters come to 750, far below the length limit, so it is the
  // block count that stops the reading.
  EXPECT_EQ(blocks.size(), 40u);
  std::string longer;
  for (int i = 0; i < 10; ++i) longer += "<p>" + std::string(500, 'a') + "</p>";
  // Four blocks give 2,000, still under the limit, so the fifth is taken whole rather than cut.
  EXPECT_EQ(base::Split(parseHTMLMetadata(longer, "").BodyText, "\n\n").size(), 5u);  // 2,500 ≥ 2,400
  // Seven characters are too few for a block and eight are enough.
  EXPECT_EQ(parseHTMLMetadata("<p>1234567</p><p>12345678</p>", "").BodyText, "12345678");
}

TEST(HTMLMeta, EntitiesAndPictureAddresses) {
  // Old entity names work without a semicolon, so &notit; becomes ¬ followed by "it;". The number
  // 150 is read as Windows-1252 and gives an en dash, while unknown names and a lone ampersand
  // stay as they are.
  EXPECT_EQ(DecodeHTMLEntities("a &amp; b &lt;c&gt; &copy &notit; &#39; &#x1F600; &#150; &bogus; &"),
            "a & b <c> © ¬it; ' 😀 – &bogus; &");
  // Some entities expand to two code points.
  EXPECT_EQ(DecodeHTMLEntities("&NotNestedGreaterGreater; &fjlig;"), "⪢̸ fj");
  EXPECT_EQ(resolveAbsURL("https://example.com/a/b.html", "../img/x.png"), "https://example.com/img/x.png");
  EXPECT_EQ(resolveAbsURL("https://example.com/", "data:image/png;base64,AA"), "");
  EXPECT_EQ(resolveAbsURL("https://example.com/", "javascript:alert(1)"), "");
  EXPECT_EQ(resolveAbsURL("https://example.com/", "ftp://example.com/x.png"), "");
  // The scheme is taken from the page, and &amp; is decoded so that the query keeps both
  // parameters.
  EXPECT_EQ(resolveAbsURL("https://example.com/", "//cdn.example.com/x.png?a=1&amp;b=2"), "https://cdn.example.com/x.png?a=1&b=2");
}

TEST_F(Reader, XPostsThroughTheMirrors) {
  // The /i/web/status/ link names no user, so the mirror is asked for /i/status/111 and the author
  // comes from its answer.
  fake.Reply("GET", "/fx/i/status/111",
             FakeReply::Json(R"({"code":200,"tweet":{"id":"111","text":"post text",
               "author":{"name":"Ann","screen_name":"ann"},
               "article":{"title":"A long article title that is longer than twenty-eight characters",
                          "content":{"blocks":[{"text":" first block "},{"text":""},{"text":"second"}]}},
               "media":{"videos":[{"thumbnail_url":"https://pbs.twimg.com/media/v.jpg?name=small"}]},
               "quote":{"text":"quoted","author":{"screen_name":"bob"},"media":{"photos":[{"url":"https://q/p.jpg"}]}}}})"));
  auto r = read("https://x.com/i/web/status/111");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->adapter, "fxtwitter");
  EXPECT_EQ(r->title, "A long article title that is longer than twenty-eight characters");
  // The order is fixed: article title, trimmed non-empty article blocks, the post's own text, then
  // the quoted post under its marker.
  EXPECT_EQ(r->text, "A long article title that is longer than twenty-eight characters\n\nfirst block\n\nsecond\n\npost text\n\n[引用 @bob]\nquoted");
  // The video contributes its thumbnail, raised from small to orig; the quoted post's photo is
  // left out.
  EXPECT_EQ(r->images, std::vector<std::string>{"https://pbs.twimg.com/media/v.jpg?name=orig"});
  EXPECT_EQ(r->author, "@ann");  // the name is the handle ignoring case
  // The address is rebuilt with the author's handle in place of the anonymous /i/web/ path.
  EXPECT_EQ(r->sourceUrl, "https://x.com/ann/status/111");
  auto sent = fake.Requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().Header("User-Agent").rfind("VelmoraClient/1.0 (+", 0), 0u);

  // A server error from the first mirror must send the reader on to the second.
  fake.Reply("GET", "/fx/someone/status/222", FakeReply::Json("{}", 500));
  fake.Reply("GET", "/vx/someone/status/222",
             FakeReply::Json(R"({"text":"line one\nline two","user_name":"someone","user_screen_name":"Someone",
               "tweetID":"222","media_extended":[{"type":"image","url":"","thumbnail_url":"https://pbs.twimg.com/media/t.jpg?name=900x900"}]})"));
  auto v = read("https://twitter.com/someone/status/222");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->adapter, "vxtwitter");
  EXPECT_EQ(v->title, "line one");
  EXPECT_EQ(v->author, "@Someone");
  // With an empty url the thumbnail is used, and its explicit 900x900 size is kept.
  EXPECT_EQ(v->images, std::vector<std::string>{"https://pbs.twimg.com/media/t.jpg?name=900x900"});

  // Neither mirror has a reply registered for this post. The read still succeeds, keeping the
  // original link and asking for the clipper.
  auto fallback = read("https://x.com/i/status/333");
  ASSERT_TRUE(fallback);
  EXPECT_TRUE(fallback->needClipper);
  EXPECT_EQ(fallback->adapter, "x-fallback");
  EXPECT_EQ(fallback->sourceUrl, "https://x.com/i/status/333");

  // A profile link has no post number, so it is an error rather than a fallback; only the start of
  // the message is checked.
  auto profile = read("https://x.com/someone");
  ASSERT_FALSE(profile);
  EXPECT_EQ(profile.error().message().rfind("请粘贴具体的 X 推文详情链接（格式如 https://x.com/用户名/status/推文ID）", 0), 0u);
}

TEST(XMedia, FullSizePictures) {
  // The old size is removed and name=orig ends up last, after the other parameters.
  EXPECT_EQ(normalizeTwitterMediaOrig("https://pbs.twimg.com/media/a.jpg?name=small&format=jpg"),
            "https://pbs.twimg.com/media/a.jpg?format=jpg&name=orig");
  EXPECT_EQ(normalizeTwitterMediaOrig("https://pbs.twimg.com/media/a.jpg"), "https://pbs.twimg.com/media/a.jpg?name=orig");
  EXPECT_EQ(normalizeTwitterMediaOrig("https://pbs.twimg.com/media/a.jpg?name=900x900"),
            "https://pbs.twimg.com/media/a.jpg?name=900x900");
  // Addresses on other hosts are only trimmed; their name parameter is left alone.
  EXPECT_EQ(normalizeTwitterMediaOrig(" https://example.com/media/a.jpg?name=small "), "https://example.com/media/a.jpg?name=small");
}

TEST_F(Reader, XiaohongshuNotes) {
  // The adapter is chosen by host; the fixture server stands in for the note page.
  netutil::GuardOptions g = fixtureGuard();
  // The original resolver is copied first, because the new one replaces it in g and still passes
  // other hosts on to it.
  auto dns = g.resolver;
  g.resolver = [dns](const base::Context& c, const std::string& host) -> base::Result<std::vector<std::string>> {
    if (base::EqualFold(host, "www.xiaohongshu.com")) return std::vector<std::string>{"127.0.0.1"};
    return dns(c, host);
  };
  std::string port = std::to_string(fake.port());
  // The site suffix is cut from the title, and the text is the cleaned title followed by the
  // description.
  fake.Reply("GET", "/explore/1", html("<title>雨夜猫咪 - 小红书</title><meta name=description content='描述正文'>"));
  // A title that says only 登录 (log in) marks a login wall, so the note needs the clipper although
  // a description is present.
  fake.Reply("GET", "/explore/2", html("<title>登录 - 小红书</title><meta name=description content='x'>"));
  auto ok = read("http://www.xiaohongshu.com:" + port + "/explore/1", g);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->adapter, "xhs-meta");
  EXPECT_EQ(ok->title, "雨夜猫咪");
  EXPECT_EQ(ok->text, "雨夜猫咪\n\n描述正文");
  EXPECT_FALSE(ok->needClipper);
  auto login = read("http://www.xiaohongshu.com:" + port + "/explore/2", g);
  ASSERT_TRUE(login);
  EXPECT_TRUE(login->needClipper);
}

}  // namespace
}  // namespace velmora::inspirations
