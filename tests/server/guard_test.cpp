// The request guard: which Host, Origin and token combinations reach the routes.
#include <gtest/gtest.h>

#include "server/server.h"
#include "settings/settings.h"
#include "test_env.h"

namespace velmora::server {
namespace {

using testing::MakeRequest;

TEST(LocalNames, HostHeaderTable) {
  struct Case {
    const char* host;
    bool local;
  } cases[] = {
      {"", true},
      {"localhost", true},
      {"localhost:18520", true},
      {"LOCALHOST.:18520", true},
      {"localhost.", true},
      {"127.0.0.1", true},
      {"127.0.0.1:18520", true},
      {"[::1]:18520", true},
      {"[::1]", true},
      {"::1", true},
      {"velmora.localhost:1234", true},
      {"0.0.0.0", false},
      {"0.0.0.0:18520", false},
      {"192.168.1.2:18520", false},
      {"10.0.0.1", false},
      {"127.0.0.2", false},
      {"localhost.attacker.example", false},
      {"localhost.attacker.example:18520", false},
      {"attacker.example", false},
      {"evil.localhost", false},
      {"[::ffff:127.0.0.1]:80", false},
      {"localhost:65535", true},
      {"localhost:1", true},
      {"localhost:1@evil.example", false},
      {"localhost:99999", false},
      {"localhost:", false},
      {"[::1]:", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLocalHostHeader(c.host), c.local) << "Host: " << c.host;
}

TEST(LocalNames, OriginTable) {
  // The server's own address; pages elsewhere on loopback (other ports, https) are other programs.
  const std::string self = "http://127.0.0.1:18520";
  struct Case {
    const char* origin;
    bool local;
    bool clip;
  } cases[] = {
      {"http://127.0.0.1:18520", true, true},
      {"HTTP://127.0.0.1:18520", true, true},
      {"http://127.0.0.1:18520/", true, true},
      {"http://127.0.0.1:18521", false, false},
      {"http://127.0.0.1:8080", false, false},
      {"http://127.0.0.1", false, false},
      {"http://127.0.0.1:80", false, false},
      {"https://127.0.0.1:18520", false, false},
      {"https://127.0.0.1", false, false},
      {"http://localhost:18520", true, true},
      {"http://LOCALHOST:18520", true, true},
      {"http://[::1]:18520", true, true},
      {"https://localhost:18520", false, false},
      {"http://localhost:18521", false, false},
      {"http://[::1]:18521", false, false},
      {"http://localhost.:18520", false, false},
      {"http://127.0.0.2:18520", false, false},
      {"http://0.0.0.0:18520", false, false},
      {"http://127.0.0.1:018521", false, false},
      {"velmora-app://anything", true, true},
      {"chrome-extension://abcdefghijklmnop", false, true},
      {"CHROME-EXTENSION://abc", false, true},
      {"chrome-extension://", false, false},
      {"http://localhost.attacker.example", false, false},
      {"https://attacker.example", false, false},
      {"http://192.168.1.2:18520", false, false},
      {"file://localhost/x", false, false},
      {"null", false, false},
      {"", false, false},
      {"http://127.0.0.1:abc", false, false},
      // A user part, a backslash or a path is no origin a browser sends: the host after "@" must
      // not be taken for the origin's host.
      {"http://evil.com\\@127.0.0.1:18520", false, false},
      {"http://evil.com@127.0.0.1:18520", false, false},
      {"http://user:pw@127.0.0.1:18520", false, false},
      {"http://127.0.0.1:18520\\@evil.com", false, false},
      {"chrome-extension://evil\\@abc", false, false},
      {"http://127.0.0.1:18520/path", false, false},
      {"http://127.0.0.1:18520?x", false, false},
      {"http://127.0.0.1:99999", false, false},
      {"127.0.0.1:18520", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isLocalOrigin(c.origin, self), c.local) << c.origin;
    EXPECT_EQ(isClipOrigin(c.origin, self), c.clip) << c.origin;
  }
  // Before the server listens only the window shell's pages are its own; on port 80 the origin
  // may leave the port out.
  EXPECT_FALSE(isLocalOrigin("http://127.0.0.1:18520", ""));
  EXPECT_TRUE(isLocalOrigin("velmora-app://x", ""));
  EXPECT_TRUE(isLocalOrigin("http://127.0.0.1", "http://127.0.0.1:80"));
  EXPECT_FALSE(isLocalOrigin("https://127.0.0.1:80", "http://127.0.0.1:80"));
}

class Guard : public ::testing::Test {
 protected:
  void SetUp() override {
    srv = std::make_unique<Server>("vtest");
    handler = srv->Handler();
  }
  int status(http::Request r) {
    http::RecordingWriter w;
    handler(w, r);
    last = w;
    return w.Code();
  }
  std::unique_ptr<Server> srv;
  http::HandlerFunc handler;
  http::RecordingWriter last;
};

TEST_F(Guard, TokenSourcesAndMethods) {
  const std::string tok = srv->Token;
  ASSERT_EQ(tok.size(), 48u);
  const std::string shortTok = tok.substr(0, 47), longTok = tok + "0";
  struct Case {
    std::string name;
    http::Request req;
    int want;
  };
  std::vector<Case> cases = {
      {"header", MakeRequest("GET", "/api/boot", {{"X-Velmora-Token", tok}}), 200},
      {"query", MakeRequest("GET", "/api/boot?t=" + tok), 200},
      {"cookie", MakeRequest("GET", "/api/boot", {{"Cookie", "a=b; vm=" + tok}}), 200},
      {"no token", MakeRequest("GET", "/api/boot"), 403},
      {"short token", MakeRequest("GET", "/api/boot", {{"X-Velmora-Token", shortTok}}), 403},
      {"long token", MakeRequest("GET", "/api/boot", {{"X-Velmora-Token", longTok}}), 403},
      {"short in query", MakeRequest("GET", "/api/boot?t=" + shortTok), 403},
      {"wrong header wins over right cookie",
       MakeRequest("GET", "/api/boot", {{"X-Velmora-Token", longTok}, {"Cookie", "vm=" + tok}}), 403},
      {"files need the token", MakeRequest("GET", "/files/local?path=/etc/passwd"), 403},
      {"front end without token (no tree here: 404 from the page route)", MakeRequest("GET", "/"), 404},
      {"outside host", MakeRequest("GET", "/api/boot", {{"Host", "192.168.1.2:18520"}, {"X-Velmora-Token", tok}}), 403},
      {"rebinding name", MakeRequest("GET", "/", {{"Host", "localhost.attacker.example"}}), 403},
      {"any address", MakeRequest("GET", "/api/boot", {{"Host", "0.0.0.0:18520"}, {"X-Velmora-Token", tok}}), 403},
      {"outside origin", MakeRequest("GET", "/api/boot", {{"X-Velmora-Token", tok}, {"Origin", "https://attacker.example"}}), 403},
      {"null origin", MakeRequest("GET", "/api/boot", {{"X-Velmora-Token", tok}, {"Origin", "null"}}), 200},
      {"loopback origin of a server that listens nowhere",
       MakeRequest("GET", "/api/boot", {{"X-Velmora-Token", tok}, {"Origin", "http://127.0.0.1:18520"}}), 403},
      {"window shell origin", MakeRequest("GET", "/api/boot", {{"X-Velmora-Token", tok}, {"Origin", "velmora-app://velmora.localhost"}}), 200},
      {"patch by cookie", MakeRequest("PATCH", "/api/settings", {{"Cookie", "vm=" + tok}}, "{}"), 403},
      {"patch by query", MakeRequest("PATCH", "/api/settings?t=" + tok, {}, "{}"), 403},
      {"post by query", MakeRequest("POST", "/api/quick/hide?t=" + tok), 403},
      {"post by header", MakeRequest("POST", "/api/quick/hide", {{"X-Velmora-Token", tok}}), 200},
      {"delete by cookie", MakeRequest("DELETE", "/api/works/x", {{"Cookie", "vm=" + tok}}), 403},
  };
  for (auto& c : cases) {
    EXPECT_EQ(status(c.req), c.want) << c.name;
    if (c.want == 403) {
      EXPECT_EQ(last.Body(), "forbidden\n") << c.name;
      EXPECT_EQ(last.headers().Get("Content-Type"), "text/plain; charset=utf-8") << c.name;
    }
    EXPECT_EQ(last.headers().Get("X-Content-Type-Options"), "nosniff") << c.name;
  }
}

// The port part of Host is 1 to 5 digits up to 65535, else the request is 400 before anything
// else is looked at.
TEST_F(Guard, HostPortsThatAreNoPortsAre400) {
  const std::string tok = srv->Token;
  for (const char* host : {"localhost:1@evil.example", "localhost:99999", "localhost:", "[::1]:", "127.0.0.1:123456",
                           "localhost:-1", "localhost:+80", "localhost: 80", "localhost:0x50", "127.0.0.1:80a"}) {
    EXPECT_EQ(status(MakeRequest("GET", "/api/boot", {{"Host", host}, {"X-Velmora-Token", tok}})), 400) << host;
    EXPECT_EQ(last.Body(), "请求头 Host 的端口无效\n") << host;
    EXPECT_EQ(status(MakeRequest("POST", "/api/quick/hide", {{"Host", host}, {"X-Velmora-Token", tok}})), 400) << host;
  }
  for (const char* host : {"localhost:1", "127.0.0.1:65535", "[::1]:18520", "localhost", "[::1]"}) {
    EXPECT_EQ(status(MakeRequest("GET", "/api/boot", {{"Host", host}, {"X-Velmora-Token", tok}})), 200) << host;
  }
}

TEST_F(Guard, SettingsReadWithQueryOrCookie) {
  EXPECT_EQ(status(MakeRequest("GET", "/api/settings?t=" + srv->Token)), 200);
  EXPECT_EQ(status(MakeRequest("GET", "/api/settings", {{"Cookie", "vm=" + srv->Token}})), 200);
}

TEST_F(Guard, ClipRoutes) {
  // The pre-flight needs no token and carries the CORS headers for an extension origin.
  EXPECT_EQ(status(MakeRequest("OPTIONS", "/api/inspirations/clip", {{"Origin", "chrome-extension://abc"}})), 204);
  EXPECT_EQ(last.headers().Get("Access-Control-Allow-Origin"), "chrome-extension://abc");
  EXPECT_EQ(last.headers().Get("Access-Control-Allow-Headers"), "Content-Type, X-Velmora-Clip-Token, X-Velmora-Token");
  EXPECT_EQ(last.headers().Get("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(last.headers().Get("Vary"), "Origin");
  EXPECT_EQ(status(MakeRequest("OPTIONS", "/api/inspirations/clip")), 204);
  EXPECT_FALSE(last.headers().Has("Access-Control-Allow-Origin"));

  std::string clip = settings::EnsureClipToken();
  ASSERT_FALSE(clip.empty());
  // The clip token admits: the route is reached (this server has no inspiration library, so the
  // clip answers 503; the ping needs none).
  EXPECT_EQ(status(MakeRequest("POST", "/api/inspirations/clip",
                               {{"Origin", "chrome-extension://abc"}, {"X-Velmora-Clip-Token", clip}}, "{}")),
            503);
  EXPECT_EQ(status(MakeRequest("GET", "/api/inspirations/clip/ping", {{"X-Velmora-Clip-Token", " " + clip + " "}})), 200);
  EXPECT_EQ(status(MakeRequest("POST", "/api/inspirations/clip",
                               {{"Origin", "chrome-extension://abc"}, {"X-Velmora-Clip-Token", clip + "x"}}, "{}")),
            403);
  EXPECT_EQ(status(MakeRequest("POST", "/api/inspirations/clip",
                               {{"Origin", "https://attacker.example"}, {"X-Velmora-Clip-Token", clip}}, "{}")),
            403);
  // The cookie alone reads (the ping) but saves nothing: any page can make the browser send it.
  EXPECT_EQ(status(MakeRequest("POST", "/api/inspirations/clip",
                               {{"Cookie", "vm=" + srv->Token}, {"Content-Type", "text/plain"}}, "{}")),
            403);
  EXPECT_EQ(status(MakeRequest("POST", "/api/inspirations/clip?t=" + srv->Token, {}, "{}")), 403);
  EXPECT_EQ(status(MakeRequest("GET", "/api/inspirations/clip/ping", {{"Cookie", "vm=" + srv->Token}})), 200);
  // A wrong clip token with the API token in the header and no Origin is admitted.
  EXPECT_EQ(status(MakeRequest("POST", "/api/inspirations/clip",
                               {{"X-Velmora-Clip-Token", "nope"}, {"X-Velmora-Token", srv->Token}}, "{}")),
            503);
  EXPECT_EQ(status(MakeRequest("POST", "/api/inspirations/clip", {{"Host", "attacker.example"},
                                                                  {"X-Velmora-Clip-Token", clip}}, "{}")),
            403);
}

TEST(Tokens, DifferPerServer) {
  Server a("v"), b("v");
  EXPECT_NE(a.Token, b.Token);
  EXPECT_EQ(a.Token.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace velmora::server
