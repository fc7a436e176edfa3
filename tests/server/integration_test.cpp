// The server in process on a real loopback socket.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "base/task.h"
#include "netutil/url.h"
#include "support/other_user.h"
#include "support/raw_http.h"
#include "server/h_article.h"
#include "server/h_mine.h"
#include "server/server.h"
#include "settings/settings.h"
#include "support/wait.h"
#include "test_env.h"

namespace velmora::embedded {
const base::EmbeddedFS& servertestweb();
}

namespace velmora::server {
namespace {

using testing::RawResponse;
using testing::Request;

int portOf(const std::string& addr) { return std::atoi(addr.substr(addr.rfind(':') + 1).c_str()); }

class Live : public ::testing::Test {
 protected:
  void SetUp() override {
    srv = std::make_unique<Server>("vtest");
    srv->Web = &embedded::servertestweb();
    auto [c, cancel] = base::WithCancel(base::Context::Background());
    ctx = c;
    stop = cancel;
    auto addr = srv->Listen(ctx, 0);
    ASSERT_TRUE(addr);
    port = portOf(*addr);
  }
  void TearDown() override {
    stop();
    srv->WaitShutdown();
  }
  RawResponse get(const std::string& target, std::map<std::string, std::string> h = {}) {
    return Request(port, "GET", target, h);
  }
  std::unique_ptr<Server> srv;
  base::Context ctx = base::Context::Background();
  base::CancelFunc stop;
  int port = 0;
};

TEST_F(Live, PagesSetTheCookieAndBootAcceptsIt) {
  RawResponse page = get("/");
  ASSERT_EQ(page.status, 200);
  std::string cookie = page.header("Set-Cookie");
  // Scripts of other pages on loopback ports would read a cookie that is not HttpOnly; the page
  // carries its own copy of the token, after <head> where it has one.
  EXPECT_EQ(cookie, "vm=" + srv->Token + "; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(page.header("Cache-Control"), "no-store");
  const std::string meta = "<meta name=\"velmora-token\" content=\"" + srv->Token + "\">";
  EXPECT_EQ(page.body, meta + "<!doctype html><title>index</title>");
  EXPECT_EQ(get("/quick.html").body, "<!doctype html><html><head>" + meta + "<title>quick</title></head></html>");
  EXPECT_EQ(get("/obsidian-host.html").body.find("velmora-token"), std::string::npos);

  RawResponse boot = get("/api/boot", {{"Cookie", "vm=" + srv->Token}});
  ASSERT_EQ(boot.status, 200);
  auto j = base::ParseJSON(boot.body);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["token"], srv->Token);
  EXPECT_EQ((*j)["version"], "vtest");
  EXPECT_TRUE((*j).contains("stats"));
  EXPECT_EQ((*j)["plugins"], nullptr);
  EXPECT_EQ(get("/api/boot").status, 403);
  // HEAD is answered by the GET route, without a body.
  RawResponse head = Request(port, "HEAD", "/api/boot", {{"X-Velmora-Token", srv->Token}});
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
}

TEST_F(Live, FrontEndRoutes) {
  struct Case {
    std::string path;
    int status;
    bool cookie;
    std::string cache;
    std::string extra;  // header that must be present as "Name: value"
  } cases[] = {
      {"/settings", 200, true, "no-store", ""},
      {"/quick.html", 200, true, "no-store", ""},
      {"/dsh-host.html", 200, true, "no-store", ""},
      {"/obsidian-host.html", 200, false, "no-store", ""},
      {"/js/obsidian-shim.js", 200, false, "no-store", "Access-Control-Allow-Origin: *"},
      {"/js/app.js", 200, false, "no-store", ""},
      {"/css/app.css", 200, false, "no-store", ""},
      {"/img/logo.svg", 200, false, "", "Content-Type: image/svg+xml"},
      {"/index.html", 301, true, "no-store", "Location: /"},
  };
  for (const auto& c : cases) {
    RawResponse r = get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(!r.header("Set-Cookie").empty(), c.cookie) << c.path;
    // Pages (and pictures that are documents) are framed by the workbench's own pages alone.
    const std::string type = r.header("Content-Type");
    const bool document = type.find("html") != std::string::npos || type.find("svg") != std::string::npos;
    EXPECT_EQ(r.header("X-Frame-Options"), document ? "SAMEORIGIN" : "") << c.path;
    EXPECT_EQ(r.head.find("Content-Security-Policy: frame-ancestors 'self'") != std::string::npos, document) << c.path;
    EXPECT_EQ(r.header("Cache-Control"), c.cache) << c.path;
    if (!c.extra.empty()) {
      size_t colon = c.extra.find(": ");
      EXPECT_EQ(r.header(c.extra.substr(0, colon)), c.extra.substr(colon + 2)) << c.path;
    }
  }
  // An API path without a route is no page: see UnknownPathsAndOtherMethodsAreNoPage.
  RawResponse api = get("/api/no-such-route", {{"X-Velmora-Token", srv->Token}});
  EXPECT_EQ(api.status, 404);
  EXPECT_EQ(api.body.find("<!doctype html>"), std::string::npos);
  // Ranges and conditions come from the shared file answer.
  RawResponse part = get("/js/app.js", {{"Range", "bytes=0-6"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "console");
  EXPECT_EQ(part.header("Content-Range"), "bytes 0-6/15");
}

// "/api/works/{id}" matches "/api/works/x1"; a pattern ending in "/" matches what is below it.
bool patternMatches(std::string_view pattern, std::string_view path) {
  std::vector<std::string> want = base::Split(pattern.substr(1), "/"), got = base::Split(path.substr(1), "/");
  const bool subtree = pattern.back() == '/';
  if (subtree) want.pop_back();
  if (subtree ? got.size() <= want.size() : got.size() != want.size()) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i].front() == '{' ? got[i].empty() : want[i] != got[i]) return false;
  }
  return true;
}

// The methods an Allow field names.
std::set<std::string> allowSet(const std::string& allow) {
  std::set<std::string> out;
  for (const auto& m : base::Split(allow, ",")) out.insert(std::string(base::TrimSpace(m)));
  return out;
}

// Every route of the table with every method it does not take is 405 with Allow naming those it
// does; paths a letter or a segment off any route are 404, in the JSON error shape under /api/;
// only GET and HEAD of other paths answer the page. No route is called with a method it takes.
TEST_F(Live, UnknownPathsAndOtherMethodsAreNoPage) {
  const std::map<std::string, std::string> token{{"X-Velmora-Token", srv->Token}};
  const char* const kMethods[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
  std::vector<std::pair<std::string, std::string>> table;  // method, path pattern
  for (const auto& p : srv->router()->Patterns()) {
    size_t sp = p.find(' ');
    ASSERT_NE(sp, std::string::npos) << p;
    table.emplace_back(p.substr(0, sp), p.substr(sp + 1));
  }
  ASSERT_GT(table.size(), 200u);
  auto takes = [&](const std::string& path) {
    std::set<std::string> out;
    for (const auto& [m, pattern] : table) {
      if (!patternMatches(pattern, path)) continue;
      out.insert(m);
      if (m == "GET") out.insert("HEAD");
    }
    return out;
  };
  auto isJSONError = [](const RawResponse& r, const std::string& code) {
    auto j = base::ParseJSON(r.body);
    if (!j || !j->is_object() || (*j)["code"] != code || !(*j)["error"].is_string()) return false;
    const std::string e = (*j)["error"].get<std::string>();
    // In the users' language.
    return std::any_of(e.begin(), e.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  };
  std::set<std::string> paths, nearMisses;
  for (const auto& [m, pattern] : table) {
    std::string path;
    for (size_t i = 0; i < pattern.size(); ++i) {
      if (pattern[i] == '{') {
        i = pattern.find('}', i);
        path += "x1";
      } else {
        path += pattern[i];
      }
    }
    paths.insert(path);
    std::string bare = path.back() == '/' ? path.substr(0, path.size() - 1) : path;
    for (const std::string& miss : {bare + "x", bare.substr(0, bare.size() - 1), bare + "/x1/x1/x1/x1/x1"}) {
      // (A path whose slash-ended form is a subtree's root is sent there.)
      if (takes(miss).empty() && takes(miss + "/").empty()) nearMisses.insert(miss);
    }
  }
  for (const auto& path : paths) {
    const std::set<std::string> allowed = takes(path);
    for (const char* m : kMethods) {
      // The clipper's two routes answer every OPTIONS themselves (their CORS preflight).
      if (allowed.count(m) || (std::string(m) == "OPTIONS" && path.rfind("/api/inspirations/clip", 0) == 0)) continue;
      SCOPED_TRACE(std::string(m) + " " + path);
      RawResponse r = Request(port, m, path, token);
      EXPECT_EQ(r.status, 405);
      EXPECT_EQ(allowSet(r.header("Allow")), allowed) << r.header("Allow");
      if (std::string(m) != "HEAD") {
        EXPECT_TRUE(isJSONError(r, "method_not_allowed")) << r.body;
      }
    }
  }
  ASSERT_GT(nearMisses.size(), 100u);
  for (const auto& path : nearMisses) {
    for (const char* m : {"GET", "POST", "DELETE"}) {
      SCOPED_TRACE(std::string(m) + " " + path);
      RawResponse r = Request(port, m, path, token);
      EXPECT_EQ(r.status, 404);
      if (path.rfind("/api/", 0) == 0) {
        EXPECT_TRUE(isJSONError(r, "not_found")) << r.body;
      } else {
        EXPECT_EQ(r.body, "404 page not found\n");
      }
    }
  }
  // Paths of neither: the page for GET and HEAD, 405 for the rest.
  for (const char* path : {"/", "/settings", "/works/x1", "/api"}) {
    SCOPED_TRACE(path);
    EXPECT_NE(Request(port, "GET", path).body.find("<title>index</title>"), std::string::npos);
    EXPECT_EQ(Request(port, "HEAD", path).status, 200);
    RawResponse r = Request(port, "POST", path, token);
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.header("Allow"), "GET, HEAD");
  }
  // Without the token an API path is refused before it is looked up.
  EXPECT_EQ(Request(port, "GET", "/api/nosuch").status, 403);
  EXPECT_EQ(Request(port, "POST", "/api/boot").status, 403);
}

// An answer to HEAD has the headers its GET has, its length included, and no body.
TEST_F(Live, HeadAnswersCarryTheHeadersOfTheirGet) {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(srv->DBPathHint("x")).parent_path();
  const fs::path small = root / "head-small.txt", large = root / "head-large.bin";
  ASSERT_TRUE(base::WriteFileAtomic(small, "a small file\n"));
  ASSERT_TRUE(base::WriteFileAtomic(large, std::string((3 << 20) + 5, 'L')));  // streamed when read
  const std::map<std::string, std::string> token{{"X-Velmora-Token", srv->Token}};
  for (const std::string& target : {std::string("/"), std::string("/img/logo.svg"), std::string("/css/app.css"),
                                   "/files/local?p=" + netutil::QueryEscape(small.string()),
                                   "/files/local?p=" + netutil::QueryEscape(large.string())}) {
    SCOPED_TRACE(target);
    RawResponse got = Request(port, "GET", target, token);
    RawResponse head = Request(port, "HEAD", target, token);
    ASSERT_EQ(got.status, 200);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Length"), std::to_string(got.body.size()));
    EXPECT_EQ(head.header("Content-Type"), got.header("Content-Type"));
    EXPECT_EQ(head.header("Last-Modified"), got.header("Last-Modified"));
    EXPECT_TRUE(head.body.empty());
  }
  fs::remove(small);
  fs::remove(large);
}

TEST_F(Live, BodyIsNotReadPastTheLimit) {
  int fd = testing::ConnectLoopback(port);
  ASSERT_GE(fd, 0);
  // Announce 1 MiB more than the settings route takes, send exactly what it takes of an
  // unfinished JSON text, then nothing more.
  const size_t limit = http::kDefaultBodyBytes;
  std::string head = "PATCH /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Velmora-Token: " + srv->Token +
                     "\r\nContent-Length: " + std::to_string(limit + (1u << 20)) + "\r\n\r\n";
  std::string body = "{\"theme\":\"" + std::string(limit - 10, 'x');
  ASSERT_EQ(body.size(), limit);
  ASSERT_TRUE(testing::SendAll(fd, head + body));
  // The answer comes although the announced rest was never sent.
  std::string all;
  char buf[4096];
  auto complete = [&] {
    size_t end = all.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    size_t cl = all.find("Content-Length: ");
    return cl != std::string::npos && cl < end && all.size() >= end + 4 + std::stoul(all.substr(cl + 16, 20));
  };
  while (!complete()) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  EXPECT_NE(all.find("Connection: close"), std::string::npos);
  ::close(fd);
  ASSERT_GT(all.size(), 12u);
  EXPECT_EQ(all.substr(0, 12), "HTTP/1.1 413");
  EXPECT_NE(all.find("请求体过大"), std::string::npos);
  EXPECT_LT(all.size(), 4096u);  // the message does not echo the body
  EXPECT_EQ(settings::Get().theme == std::string(limit - 10, 'x'), false);
}

// What each route takes, told from the head alone: a client that asks first ("Expect:
// 100-continue") is told to go on at the limit and gets the refusal at once one byte over, before
// it has sent any of its body.
TEST_F(Live, EachRouteTakesWhatItCarries) {
  // The managers of the upload routes, which word their own refusals.
  srv->Mine = newMineManager(*srv);
  srv->Article = newArticleManager(*srv);
  const std::string form = "multipart/form-data; boundary=b0", json = "application/json";
  const size_t MiB = size_t{1} << 20, slack = http::kMultipartSlack;
  struct Case {
    std::string method, path, type;
    size_t limit;
    int overStatus;
    std::string overError;  // "" for the transport's own "请求体过大"
  } cases[] = {
      {"PATCH", "/api/settings", json, 8 * MiB, 413, ""},
      {"PATCH", "/api/skills/velmora-skill", json, 64 * MiB, 413, ""},
      {"POST", "/api/skills/install", json, 64 * MiB, 400, "请求格式错误：请求内容超过 64MB 上限"},
      {"POST", "/api/skills/install", form, 16 * MiB + slack, 400, "文件大小超过 16MB 限制"},
      {"POST", "/api/article/import", form, 30 * MiB + slack, 400, "上传文件超过 30MB 上限"},
      {"POST", "/api/article/import", json, 64 * MiB, 400, "请求格式错误：请求内容超过 64MB 上限"},
      {"POST", "/api/mine/upload", form, 40 * MiB + slack, 400, "图片超过 40 MB，无法导入"},
      {"POST", "/api/images/import", json, 64 * MiB, 400, "图片超过 40 MB，无法导入"},
      {"POST", "/api/article/obsidian/install", form, 64 * MiB + slack, 400, "ZIP 文件超过 64MB 限制"},
      {"PUT", "/api/docs/note/n1", json, 64 * MiB, 413, ""},
      {"PUT", "/api/article/obsidian/vault/raw", json, 64 * MiB, 413, ""},
      {"POST", "/api/plugins/p1/call", json, 64 * MiB, 413, ""},
  };
  // The first answer to a head that declares `length`.
  auto ask = [&](const Case& c, size_t length) {
    int fd = testing::ConnectLoopback(port, 30);
    std::string head = c.method + " " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Velmora-Token: " + srv->Token +
                       "\r\nContent-Type: " + c.type + "\r\nContent-Length: " + std::to_string(length) +
                       "\r\nExpect: 100-continue\r\n\r\n";
    testing::SendAll(fd, head);
    std::string all;
    char buf[4096];
    for (;;) {
      size_t end = all.find("\r\n\r\n");
      if (end != std::string::npos && all.rfind("HTTP/1.1 100", 0) == 0) break;
      if (end != std::string::npos) {
        size_t cl = all.find("Content-Length: ");
        if (cl != std::string::npos && cl < end && all.size() >= end + 4 + std::stoul(all.substr(cl + 16, 20))) break;
      }
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      all.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return all;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.type);
    EXPECT_EQ(ask(c, c.limit), "HTTP/1.1 100 Continue\r\n\r\n");
    std::string over = ask(c, c.limit + 1);
    ASSERT_GT(over.size(), 12u) << over;
    EXPECT_EQ(std::atoi(over.c_str() + 9), c.overStatus) << over;
    auto j = base::ParseJSON(over.substr(over.find("\r\n\r\n") + 4));
    ASSERT_TRUE(j) << over;
    EXPECT_EQ((*j)["error"], c.overError.empty() ? "请求体过大" : c.overError);
  }
  // Carried whole: a skill text of more than the default limit, installed and then changed.
  const std::map<std::string, std::string> token{{"X-Velmora-Token", srv->Token}};
  const std::string text(9 * MiB, 's');
  RawResponse installed = Request(port, "POST", "/api/skills/install", token, Json{{"id", "long-text"}, {"content", text}}.dump());
  EXPECT_EQ(installed.status, 200) << installed.body.substr(0, 200);
  RawResponse changed = Request(port, "PATCH", "/api/skills/long-text", token, Json{{"content", text + "!"}}.dump());
  EXPECT_EQ(changed.status, 200) << changed.body.substr(0, 200);
  EXPECT_EQ(Request(port, "DELETE", "/api/skills/long-text", token).status, 200);
}

// The guard's refusals come from the head: a sender without the token never gets to send its body.
TEST_F(Live, RefusedSendersAreAnsweredBeforeTheirBody) {
  struct Case {
    std::string name, fields;
  } cases[] = {
      {"no token", ""},
      {"wrong token", "X-Velmora-Token: " + std::string(srv->Token.size(), '0') + "\r\n"},
      {"token only as the cookie", "Cookie: vm=" + srv->Token + "\r\n"},
      {"outside origin", "X-Velmora-Token: " + srv->Token + "\r\nOrigin: https://evil.example\r\n"},
      {"outside host", "X-Velmora-Token: " + srv->Token + "\r\nHost: 192.168.1.2:18520\r\n"},
  };
  const std::string before = settings::Get().theme;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = testing::ConnectLoopback(port, 30);
    ASSERT_GE(fd, 0);
    std::string host = c.fields.find("Host:") == std::string::npos ? "Host: 127.0.0.1\r\n" : "";
    // 64 MiB declared, one byte sent: the refusal and the close come anyway.
    ASSERT_TRUE(testing::SendAll(fd, "PATCH /api/settings HTTP/1.1\r\n" + host + c.fields +
                                         "Content-Length: 67108864\r\n\r\n{"));
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<size_t>(n));
    ::close(fd);
    EXPECT_EQ(all.substr(0, 12), "HTTP/1.1 403") << all;
    EXPECT_NE(all.find("\r\n\r\nforbidden\n"), std::string::npos);
  }
  // With the token in its header, the same request is read and served.
  RawResponse ok = Request(port, "PATCH", "/api/settings", {{"X-Velmora-Token", srv->Token}}, R"({"theme":"dark"})");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(settings::Get().theme, "dark");
  (void)settings::Update([&](settings::Settings& st) {
    st.theme = before;
    return base::Status{};
  });
}

TEST_F(Live, PagesOfOtherOriginsUseNeitherTheCookieNorTheToken) {
  const std::string self = "http://127.0.0.1:" + std::to_string(port);
  const std::string cookie = "vm=" + srv->Token;
  std::string clip = settings::EnsureClipToken();
  struct Case {
    std::string name;
    std::string method, target;
    std::map<std::string, std::string> headers;
    int want;
  } cases[] = {
      {"own page reads by cookie", "GET", "/api/boot", {{"Cookie", cookie}, {"Origin", self}}, 200},
      // Ports are one site: a page of another local program gets the browser to send the cookie
      // (in its frames, pictures and links), and says where it comes from.
      {"frame or picture of a page on another port", "GET", "/api/boot", {{"Cookie", cookie}, {"Sec-Fetch-Site", "same-site"}}, 403},
      {"link from another site", "GET", "/api/boot", {{"Cookie", cookie}, {"Sec-Fetch-Site", "cross-site"}}, 403},
      {"file for another port's page", "GET", "/files/local?path=/etc/hostname", {{"Cookie", cookie}, {"Sec-Fetch-Site", "same-site"}}, 403},
      {"own page's picture by cookie", "GET", "/api/boot", {{"Cookie", cookie}, {"Sec-Fetch-Site", "same-origin"}}, 200},
      {"address typed by the user", "GET", "/api/boot", {{"Cookie", cookie}, {"Sec-Fetch-Site", "none"}}, 200},
      {"token header from elsewhere", "GET", "/api/boot", {{"X-Velmora-Token", srv->Token}, {"Sec-Fetch-Site", "cross-site"}}, 200},
      {"other port", "GET", "/api/boot", {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:" + std::to_string(port + 1)}}, 403},
      {"no port", "GET", "/api/boot", {{"Cookie", cookie}, {"Origin", "http://127.0.0.1"}}, 403},
      {"https on the same port", "GET", "/api/boot", {{"Cookie", cookie}, {"Origin", "https://127.0.0.1:" + std::to_string(port)}}, 403},
      {"localhost on another port", "GET", "/api/boot", {{"Cookie", cookie}, {"Origin", "http://localhost:" + std::to_string(port + 1)}}, 403},
      // The same page opened under another local name is the own origin: it saves.
      {"own page under localhost saves", "POST", "/api/quick/hide",
       {{"Host", "localhost:" + std::to_string(port)}, {"X-Velmora-Token", srv->Token},
        {"Origin", "http://localhost:" + std::to_string(port)}}, 200},
      {"own page under [::1] saves", "POST", "/api/quick/hide",
       {{"Host", "[::1]:" + std::to_string(port)}, {"X-Velmora-Token", srv->Token},
        {"Origin", "http://[::1]:" + std::to_string(port)}}, 200},
      {"localhost under https", "POST", "/api/quick/hide",
       {{"X-Velmora-Token", srv->Token}, {"Origin", "https://localhost:" + std::to_string(port)}}, 403},
      {"other port with the token header", "PATCH", "/api/settings",
       {{"X-Velmora-Token", srv->Token}, {"Origin", "http://127.0.0.1:" + std::to_string(port + 1)}}, 403},
      // What a no-cors text/plain form post of another page can send.
      {"clip by cookie from another port", "POST", "/api/inspirations/clip",
       {{"Cookie", cookie}, {"Content-Type", "text/plain"}, {"Origin", "http://127.0.0.1:" + std::to_string(port + 1)}}, 403},
      {"clip by cookie from the own origin", "POST", "/api/inspirations/clip",
       {{"Cookie", cookie}, {"Content-Type", "text/plain"}, {"Origin", self}}, 403},
      {"clip by cookie without origin", "POST", "/api/inspirations/clip", {{"Cookie", cookie}, {"Content-Type", "text/plain"}}, 403},
      {"clip token from another port", "POST", "/api/inspirations/clip",
       {{"X-Velmora-Clip-Token", clip}, {"Origin", "http://127.0.0.1:" + std::to_string(port + 1)}}, 403},
      // The header forms reach the route (this server has no inspiration library: 503).
      {"clip with the token header", "POST", "/api/inspirations/clip", {{"X-Velmora-Token", srv->Token}, {"Origin", self}}, 503},
      {"clip with the clip token", "POST", "/api/inspirations/clip",
       {{"X-Velmora-Clip-Token", clip}, {"Origin", "chrome-extension://abcdefghijklmnop"}}, 503},
  };
  for (const auto& c : cases) {
    auto headers = c.headers;
    std::string host = "127.0.0.1";
    if (auto h = headers.find("Host"); h != headers.end()) {
      host = h->second;
      headers.erase(h);
    }
    RawResponse r = Request(port, c.method, c.target, headers, c.method == "GET" ? "" : "{\"text\":\"x\"}", host);
    EXPECT_EQ(r.status, c.want) << c.name << ": " << r.body;
    if (headers.count("Sec-Fetch-Site") && c.want == 403) {
      EXPECT_EQ(r.body, "拒绝来自其他网页的请求：工作台的登录凭据只能由它自己的页面使用\n") << c.name;
    }
  }
}

// The page hands out the token: another user of the machine gets not even the page (nor any
// other answer), while the owner's clients are served.
TEST_F(Live, AnotherUserOfTheMachineGetsNotEvenThePage) {
  if (auto why = testing::SkipWithoutOtherUser(); !why.empty()) GTEST_SKIP() << why;
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  for (const std::string& target : std::vector<std::string>{"/", "/quick.html", "/api/boot?t=" + srv->Token}) {
    auto r = testing::CurlAsOtherUser(base + target);
    EXPECT_NE(r.exit_code, 0) << target;
    EXPECT_EQ(r.stdout_data, "") << target;
  }
  EXPECT_EQ(get("/").status, 200);
}

TEST_F(Live, APostWithoutLengthIsAnsweredAtOnce) {
  // No Content-Length and no chunking: the request has no body (the server waits for none).
  RawResponse r = testing::RawExchange(port, "POST /api/quick/hide HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Velmora-Token: " +
                                                 srv->Token + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(r.status, 200) << r.head;
}

// A ZIP with stored (uncompressed) entries, laid out as zip writers do: local headers and data,
// then the central directory and its end record.
std::string storedZip(const std::vector<std::pair<std::string, std::string>>& files) {
  auto u16 = [](std::string& o, uint32_t v) { o.append({char(v & 0xff), char((v >> 8) & 0xff)}); };
  auto u32 = [&](std::string& o, uint32_t v) {
    u16(o, v & 0xffff);
    u16(o, v >> 16);
  };
  std::string out, central;
  for (const auto& file : files) {
    // Named references, not a structured binding: clang 14 lets no lambda capture a binding.
    const std::string &name = file.first, &data = file.second;
    uint32_t crc = static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    uint32_t offset = static_cast<uint32_t>(out.size());
    auto common = [&](std::string& o) {
      u16(o, 20), u16(o, 0), u16(o, 0), u16(o, 0), u16(o, 0x21);  // version, flags, stored, time, date
      u32(o, crc), u32(o, uint32_t(data.size())), u32(o, uint32_t(data.size()));
      u16(o, uint16_t(name.size())), u16(o, 0);
    };
    u32(out, 0x04034b50);
    common(out);
    out += name;
    out += data;
    u32(central, 0x02014b50);
    u16(central, 20);
    common(central);
    u16(central, 0), u16(central, 0), u16(central, 0), u32(central, 0100644u << 16), u32(central, offset);
    central += name;
  }
  uint32_t at = static_cast<uint32_t>(out.size());
  out += central;
  u32(out, 0x06054b50), u16(out, 0), u16(out, 0), u16(out, uint16_t(files.size())), u16(out, uint16_t(files.size()));
  u32(out, uint32_t(central.size())), u32(out, at), u16(out, 0);
  return out;
}

// A plugin ZIP of exactly `size` bytes: the manifest, the code and fillers.
std::string pluginZipOfSize(size_t size) {
  std::vector<std::pair<std::string, std::string>> files = {
      {"manifest.json", R"({"id":"big-zip","name":"Big","version":"1.0.0"})"}, {"main.js", "module.exports = class {}"}};
  for (int i = 0; i < 3; ++i) files.emplace_back("fill" + std::to_string(i) + ".bin", std::string(size / 3 - (64 << 10), char('a' + i)));
  size_t now = storedZip(files).size();
  if (now > size) return {};
  files.back().second.append(size - now, 'z');
  return storedZip(files);
}

TEST_F(Live, PluginZipUploadsUpToTheirLimitAndGetTheirOwnRefusal) {
  const size_t limit = size_t{64} << 20;
  std::string zip = pluginZipOfSize(limit);
  ASSERT_EQ(zip.size(), limit);
  const std::string type = "multipart/form-data; boundary=b0";
  auto form = [](const std::string& file) {
    return "--b0\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.zip\"\r\nContent-Type: application/zip\r\n\r\n" +
           file + "\r\n--b0\r\nContent-Disposition: form-data; name=\"enable\"\r\n\r\nfalse\r\n--b0--\r\n";
  };
  auto upload = [&](const std::string& body) {
    return Request(port, "POST", "/api/article/obsidian/install", {{"X-Velmora-Token", srv->Token}, {"Content-Type", type}}, body);
  };
  auto refusedForSize = [](const RawResponse& r) {
    auto j = base::ParseJSON(r.body);
    return r.status == 400 && j && (*j)["error"] == "ZIP 文件超过 64MB 限制";
  };
  {
    RawResponse at = upload(form(zip));
    EXPECT_EQ(at.status, 200) << at.body.substr(0, 300);
    auto j = base::ParseJSON(at.body);
    ASSERT_TRUE(j) << at.body.substr(0, 300);
    EXPECT_EQ((*j)["plugin"]["id"], "big-zip");
  }
  {
    RawResponse over = upload(form(zip + "x"));
    EXPECT_TRUE(refusedForSize(over)) << over.status << " " << over.body.substr(0, 300);
  }
  {
    // Far over: 100 MiB announced; the server reads what the route takes and answers.
    const size_t announced = size_t{100} << 20, routeTakes = limit + http::kMultipartSlack;
    int fd = testing::ConnectLoopback(port, 60);
    ASSERT_GE(fd, 0);
    std::string head = "POST /api/article/obsidian/install HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Velmora-Token: " + srv->Token +
                       "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(announced) + "\r\n\r\n";
    std::string body = form(zip + std::string(routeTakes, 'x')).substr(0, routeTakes);
    ASSERT_TRUE(testing::SendAll(fd, head + body));
    std::string all;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      all.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    RawResponse far;
    size_t end = all.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << all.substr(0, 200);
    far.head = all.substr(0, end);
    far.body = all.substr(end + 4);
    far.status = std::atoi(far.head.c_str() + 9);
    EXPECT_TRUE(refusedForSize(far)) << far.head << "\n" << far.body.substr(0, 300);
    EXPECT_EQ(far.head.find("EXCEPTION_WHAT"), std::string::npos);
  }
  EXPECT_EQ(Request(port, "DELETE", "/api/article/obsidian/plugins/big-zip", {{"X-Velmora-Token", srv->Token}}).status, 200);
}

TEST_F(Live, EventStreamsBeyondTheCapAre503) {
  srv->events().max_streams = 2;
  srv->events().ping_interval = std::chrono::milliseconds(50);  // a stream notices a gone client when it writes
  auto open = [&] {
    int fd = testing::ConnectLoopback(port, 5);
    testing::SendAll(fd, "GET /api/events?t=" + srv->Token + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    return fd;
  };
  int a = open();
  int b = open();
  for (int i = 0; i < 200 && srv->events().subscribers() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(srv->events().subscribers(), 2u);
  RawResponse over = get("/api/events?t=" + srv->Token);
  EXPECT_EQ(over.status, 503);
  auto j = base::ParseJSON(over.body);
  ASSERT_TRUE(j) << over.body;
  EXPECT_EQ((*j)["code"], "too_many_streams");
  EXPECT_NE((*j)["error"].get<std::string>().find("事件流过多"), std::string::npos);
  EXPECT_EQ(get("/api/boot", {{"X-Velmora-Token", srv->Token}}).status, 200);
  // A stream that ends frees its place.
  ::close(a);
  int c = -1;
  for (int i = 0; i < 100 && c < 0; ++i) {
    int fd = open();
    char buf[16] = {};
    if (::recv(fd, buf, 12, MSG_WAITALL) == 12 && std::string(buf, 12) == "HTTP/1.1 200") {
      c = fd;
    } else {
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  EXPECT_GE(c, 0);
  ::close(b);
  if (c >= 0) ::close(c);
}

TEST_F(Live, MalformedJSONIs400) {
  RawResponse r = Request(port, "PATCH", "/api/settings", {{"X-Velmora-Token", srv->Token}}, "{\"theme\": ");
  EXPECT_EQ(r.status, 400);
  auto j = base::ParseJSON(r.body);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["error"].get<std::string>().rfind("请求格式错误：", 0), 0u);
  EXPECT_EQ((*j)["code"], "");
}

TEST_F(Live, EventsReachReadersWhileAStalledStreamIsSkipped) {
  // A subscriber that never reads, with a tiny receive buffer.
  int stalled = ::socket(AF_INET, SOCK_STREAM, 0);
  int small = 1024;
  setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(stalled, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  testing::SendAll(stalled, "GET /api/events?t=" + srv->Token + " HTTP/1.1\r\nHost: localhost\r\n\r\n");

  int reader = testing::ConnectLoopback(port);
  testing::SendAll(reader, "GET /api/events?t=" + srv->Token + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
  testing::WaitFor([&] { return srv->events().subscribers() >= 2; }, std::chrono::seconds(2));
  ASSERT_EQ(srv->events().subscribers(), 2u);

  std::atomic<bool> sawLast{false};
  std::thread read([&] {
    std::string all;
    char buf[65536];
    while (!sawLast) {
      ssize_t n = ::recv(reader, buf, sizeof buf, 0);
      if (n <= 0) break;
      all.append(buf, static_cast<size_t>(n));
      if (all.find("\"i\":\"last\"") != std::string::npos) sawLast = true;
    }
    EXPECT_NE(all.find(": hello\n\n"), std::string::npos);
    EXPECT_NE(all.find("data: {\"data\":{\"i\":0,"), std::string::npos);
  });
  std::string pad(4096, 'x');
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 2000; ++i) {
    srv->Emit("job", Json{{"i", i}, {"pad", pad}});
    if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto took = std::chrono::steady_clock::now() - start;
  testing::WaitFor([&] {
    if (sawLast) return true;
    srv->Emit("job", Json{{"i", "last"}});
    return false;
  }, std::chrono::seconds(5));
  read.join();
  EXPECT_TRUE(sawLast);
  EXPECT_LT(took, std::chrono::seconds(10));
  ::close(reader);
  ::close(stalled);
}

TEST_F(Live, StreamGreetsThenPingsWhenIdle) {
  srv->events().ping_interval = std::chrono::milliseconds(200);
  int fd = testing::ConnectLoopback(port);
  testing::SendAll(fd, "GET /api/events?t=" + srv->Token + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
  std::string all;
  char buf[4096];
  while (all.find(": ping\n\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  EXPECT_NE(all.find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(all.find("Cache-Control: no-store"), std::string::npos);
  size_t hello = all.find(": hello\n\n"), ping = all.find(": ping\n\n");
  ASSERT_NE(hello, std::string::npos);
  ASSERT_NE(ping, std::string::npos);
  EXPECT_LT(hello, ping);
}

TEST(Listen, PortLadder) {
  auto occupy = [](int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  // Find three free neighbouring ports below the kernel's ephemeral range (32768 and up), where
  // the connections of tests running beside this one cannot take them between our checks.
  int base = 0, f0 = -1;
  for (int tryPort = 20000 + (::getpid() % 3000) * 3; tryPort < 32760 && f0 < 0; tryPort += 17) {
    int n1 = occupy(tryPort + 1), n2 = occupy(tryPort + 2);
    if (n1 >= 0 && n2 >= 0) f0 = occupy(tryPort);
    if (n1 >= 0) ::close(n1);
    if (n2 >= 0) ::close(n2);
    if (f0 >= 0) base = tryPort;
  }
  ASSERT_GE(f0, 0);
  Server s1("v");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto a1 = s1.Listen(ctx, base);
  ASSERT_TRUE(a1);
  EXPECT_EQ(*a1, "http://127.0.0.1:" + std::to_string(base + 1));
  int f2 = occupy(base + 2);
  Server s2("v");
  auto a2 = s2.Listen(ctx, base);  // base, base+1 (s1) and base+2 taken: any free port
  ASSERT_TRUE(a2);
  EXPECT_NE(portOf(*a2), base);
  EXPECT_NE(portOf(*a2), base + 1);
  EXPECT_NE(portOf(*a2), base + 2);
  Server s3("v");
  auto a3 = s3.Listen(ctx, 0);
  ASSERT_TRUE(a3);
  EXPECT_GT(portOf(*a3), 0);
  cancel();
  s1.WaitShutdown();
  s2.WaitShutdown();
  s3.WaitShutdown();
  ::close(f0);
  if (f2 >= 0) ::close(f2);
}

TEST(Listen, ShutdownEndsStreamsAndStopsAccepting) {
  Server s("v");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto addr = s.Listen(ctx, 0);
  ASSERT_TRUE(addr);
  int port = portOf(*addr);
  int stream = testing::ConnectLoopback(port);
  testing::SendAll(stream, "GET /api/events?t=" + s.Token + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
  testing::WaitFor([&] { return s.events().subscribers() >= 1; }, std::chrono::seconds(2));
  ASSERT_EQ(s.events().subscribers(), 1u);
  auto start = std::chrono::steady_clock::now();
  cancel();
  s.WaitShutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_EQ(s.events().subscribers(), 0u);
  // The stream was closed from our side.
  char buf[4096];
  std::string all;
  for (;;) {
    ssize_t n = ::recv(stream, buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  ::close(stream);
  EXPECT_NE(all.find(": hello"), std::string::npos);
  EXPECT_LT(testing::ConnectLoopback(port), 0);
}

TEST(Transport, ThrowingHandlerAnswers500AndServingGoesOn) {
  Server s("v");
  int calls = 0;
  http::Server hs(h(s, [&calls](Server&, http::ResponseWriter&, http::Request& r) -> HandlerResult {
    ++calls;
    if (r.path == "/boom") throw std::runtime_error("kaputt");
    return Json{{"ok", true}};
  }));
  int port = hs.Bind("127.0.0.1", 0);
  ASSERT_GT(port, 0);
  std::thread t([&] { hs.Serve(); });
  RawResponse boom = Request(port, "GET", "/boom");
  EXPECT_EQ(boom.status, 500);
  auto boomJson = base::ParseJSON(boom.body);
  ASSERT_TRUE(boomJson) << boom.body;
  EXPECT_EQ((*boomJson)["error"], "内部错误");
  EXPECT_EQ(boom.body.find("kaputt"), std::string::npos);
  RawResponse fine = Request(port, "GET", "/fine");
  EXPECT_EQ(fine.status, 200);
  // Even a throw that escapes every wrapper is answered by the transport.
  http::Server bare([](http::ResponseWriter&, http::Request&) { throw 42; });
  int p2 = bare.Bind("127.0.0.1", 0);
  std::thread t2([&] { bare.Serve(); });
  EXPECT_EQ(Request(p2, "GET", "/x").status, 500);
  EXPECT_EQ(Request(p2, "GET", "/y").status, 500);
  EXPECT_TRUE(bare.Shutdown(std::chrono::seconds(3)));
  EXPECT_TRUE(hs.Shutdown(std::chrono::seconds(3)));
  t.join();
  t2.join();
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace velmora::server
