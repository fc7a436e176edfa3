/*
 * Runs the HTTP client against fake servers on this machine and compares what the caller gets with
 * what the servers recorded. Plain calls cover redirects, body limits, time limits and connection
 * reuse. A peer that resets its connections exercises the error classification and the single
 * retry built on top of the client. The last groups replace the proxy choice, the name lookup and
 * the address rule through options, to show which hosts are dialled directly, sent to a proxy or
 * refused. Tests that expect a refusal also check that no request reached a server.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "netutil/http.h"
#include "netutil/proxy.h"
#include "support/fake_http.h"
#include "support/tempdir.h"

namespace velmora::netutil {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::FakeReply;
using testing::FakeTcpServer;

// One background context shared by the tests. It is static, so the returned reference stays valid
// for contexts derived from it and for calls on other threads.
const base::Context& Bg() {
  static base::Context c = base::Context::Background();
  return c;
}

TEST(Client, SendsMethodHeadersBodyAndReadsTheAnswer) {
  FakeHttpServer srv;
  // The handler copies the request's body and header into its answer, so the checks below cover
  // both directions of the exchange.
  srv.Handle("POST", "/echo", [](const testing::RecordedRequest& r) {
    FakeReply rep = FakeReply::Json("{\"got\":\"" + r.body + "\"}", 201);
    rep.headers.emplace_back("X-Seen", r.Header("X-Test"));
    return rep;
  });
  Client c;
  Request req;
  req.method = "POST";
  req.url = srv.URL() + "/echo?a=1";
  req.headers = {{"X-Test", "yes"}, {"Content-Type", "application/json"}};
  req.body = "hello";
  auto resp = c.Do(Bg(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, "{\"got\":\"hello\"}");
  // The server wrote X-Seen; the lookup ignores case.
  EXPECT_EQ(resp->Header("x-seen"), "yes");
  EXPECT_EQ(resp->Header("Content-Type"), "application/json");
  EXPECT_EQ(resp->url, req.url);
  auto last = srv.Last();
  ASSERT_TRUE(last);
  // The handler is registered for /echo alone, yet the server receives the query as well.
  EXPECT_EQ(last->target, "/echo?a=1");
  EXPECT_EQ(last->Header("Content-Type"), "application/json");
  // Without an Expect header the body is sent at once, with no wait for a 100 Continue.
  EXPECT_FALSE(last->HasHeader("Expect"));

  // Error statuses are answers, not failures.
  auto missing = c.Get(Bg(), srv.URL() + "/nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST(Client, FollowsRedirectsAsGoDoes) {
  FakeHttpServer srv;
  srv.Reply("POST", "/see-other", FakeReply::Redirect("/final", 303));
  srv.Reply("POST", "/temporary", FakeReply::Redirect("/final", 307));
  // The same server and port under another name. The different host name alone is enough to make
  // it a foreign host.
  srv.Reply("GET", "/cross", FakeReply::Redirect("http://localhost:" + std::to_string(srv.port()) + "/final"));
  srv.Reply("GET", "/loop", FakeReply::Redirect("/loop"));
  // Answers with method, body and credentials joined by colons, so one string shows what survived
  // the redirect.
  srv.Handle("*", "/final", [](const testing::RecordedRequest& r) {
    return FakeReply::Bytes(r.method + ":" + r.body + ":" + r.Header("Authorization"), "text/plain");
  });
  Client c;
  Request post;
  post.method = "POST";
  post.body = "data";
  post.headers = {{"Authorization", "Bearer t"}};

  post.url = srv.URL() + "/see-other";
  auto r1 = c.Do(Bg(), post);
  ASSERT_TRUE(r1) << r1.error().message();
  // After a 303 the POST becomes a GET and its body is dropped, hence the empty middle part. The
  // credentials stay because the host is the same.
  EXPECT_EQ(r1->body, "GET::Bearer t");
  EXPECT_EQ(r1->url, srv.URL() + "/final");

  post.url = srv.URL() + "/temporary";
  auto r2 = c.Do(Bg(), post);
  ASSERT_TRUE(r2);
  // A 307 repeats the request unchanged, so method and body both arrive at the target.
  EXPECT_EQ(r2->body, "POST:data:Bearer t");

  Request cross;
  cross.url = srv.URL() + "/cross";
  cross.headers = {{"Authorization", "Bearer t"}};
  auto r3 = c.Do(Bg(), cross);
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->body, "GET::");  // another host never sees the credentials

  // The address redirects to itself. The call has to end with an error instead of running on or
  // handing back the last redirect.
  auto r4 = c.Get(Bg(), srv.URL() + "/loop");
  ASSERT_FALSE(r4);
  EXPECT_NE(r4.error().message().find("stopped after 10 redirects"), std::string::npos);

  Request nofollow;
  nofollow.url = srv.URL() + "/loop";
  // With following switched off, the same address gives its 302 as an ordinary answer.
  nofollow.follow_redirects = false;
  auto r5 = c.Do(Bg(), nofollow);
  ASSERT_TRUE(r5);
  EXPECT_EQ(r5->status, 302);
}

TEST(Client, BodyCapFailsInsteadOfTruncating) {
  FakeHttpServer srv;
  srv.Reply("GET", "/big", FakeReply::Bytes(std::string(5000, 'x'), "application/octet-stream"));
  FakeReply chunked = FakeReply::Bytes(std::string(5000, 'y'), "application/octet-stream");
  // A chunked answer does not announce its total length, so the cap has to be kept while reading:
  // four chunks make 4000 bytes and fit into 4096, the fifth makes 5000 and does not.
  chunked.chunked = true;
  chunked.chunk_size = 1000;
  srv.Reply("GET", "/chunked", chunked);
  ClientOptions o;
  o.max_body = 4096;
  Client c(o);
  for (const char* path : {"/big", "/chunked"}) {
    auto r = c.Get(Bg(), srv.URL() + path);
    ASSERT_FALSE(r) << path;
    const auto* te = r.error().As<TransportError>();
    ASSERT_TRUE(te) << path;
    EXPECT_TRUE(te->body_too_large) << path;
    // An answer that is too large must not look like a dropped connection, since asking again
    // would only bring the same body.
    EXPECT_FALSE(IsTransientReset(r.error()));
  }
  Request exact;
  exact.url = srv.URL() + "/big";
  // The request's own cap replaces the client's 4096. A body of exactly 5000 bytes passes, so the
  // limit is inclusive.
  exact.max_body = 5000;
  auto ok = c.Do(Bg(), exact);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body.size(), 5000u);
}

TEST(Client, ABodySinkTakesTheAnswerAsItArrivesWithinTheCap) {
  FakeHttpServer srv;
  FakeReply chunked = FakeReply::Bytes(std::string(5000, 'y'), "application/octet-stream");
  chunked.chunked = true;
  chunked.chunk_size = 1000;
  srv.Reply("GET", "/chunked", chunked);
  srv.Reply("GET", "/missing", FakeReply::Bytes("no such file", "text/plain", 404));
  srv.Reply("GET", "/moved", FakeReply::Redirect("/chunked"));
  struct Case {
    const char* path;
    int64_t cap;
    bool sinkOK;
    int status;        // 0: the call fails
    size_t sunk;       // bytes the sink saw
    std::string body;  // what stays in Response::body
  };
  const Case cases[] = {
      {"/chunked", 5000, true, 200, 5000, ""},
      {"/chunked", 4999, true, 0, 0, ""},             // over the cap: fails, never cut short
      {"/moved", 5000, true, 200, 5000, ""},          // only the final answer is sunk
      {"/chunked", 5000, false, 0, 0, ""},            // the sink could not take it: stops at once
      {"/missing", 5000, true, 404, 0, "no such file"},  // error pages are no download
  };
  for (const auto& c : cases) {
    Request req;
    req.url = srv.URL() + c.path;
    req.max_body = c.cap;
    size_t sunk = 0, pieces = 0;
    // Counts bytes and calls separately: the bytes show that nothing was lost, the calls show how
    // soon a refusal takes effect. Returning false tells the client to stop.
    req.on_body = [&](std::string_view piece) {
      sunk += piece.size();
      ++pieces;
      return c.sinkOK;
    };
    auto r = Client().Do(Bg(), req);
    // A failed call is mapped to 0 so that one column can describe both outcomes.
    EXPECT_EQ(r ? r->status : 0, c.status) << c.path << " " << c.cap;
    if (r) {
      EXPECT_EQ(r->body, c.body) << c.path;
      // Compared only when the call succeeded. With a cap of 4999 the sink may already have taken
      // some pieces before the failure, so a caller has to discard what it collected when the call
      // fails.
      EXPECT_EQ(sunk, c.sunk) << c.path;
    } else if (c.cap < 5000) {
      const auto* te = r.error().As<TransportError>();
      ASSERT_TRUE(te);
      EXPECT_TRUE(te->body_too_large);
    }
    if (!c.sinkOK) {
      // The first refusal is final; no further piece is offered to the sink.
      EXPECT_EQ(pieces, 1u);
    }
  }
}

TEST(Client, TimeLimitsAndCancellation) {
  FakeHttpServer srv;
  FakeReply slow = FakeReply::Bytes("late", "text/plain");
  // Three seconds is longer than each limit below, so a call that returns early was stopped by its
  // limit or its cancellation.
  slow.delay = 3s;
  srv.Reply("GET", "/slow", slow);

  auto c = NewClient(300ms);
  auto t0 = base::Clock::now();
  auto r = c->Get(Bg(), srv.URL() + "/slow");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kDeadlineExceeded)) << r.error().message();
  // Measures that the call really gave up early; the error kind alone would not show that it had
  // not waited for the late answer.
  EXPECT_LT(base::Clock::now() - t0, 2s);
  EXPECT_EQ(FriendlyNetworkError(r.error()), "连接官网超时，请检查当前网络或代理设置后重试");
  EXPECT_FALSE(IsTransientReset(r.error()));

  Request per_call;
  per_call.url = srv.URL() + "/slow";
  // Here the limit belongs to the request, while the client is a default one.
  per_call.timeout = 200ms;
  auto r2 = Client().Do(Bg(), per_call);
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().Is(base::ErrorKind::kDeadlineExceeded));

  auto [ctx, cancel] = base::WithCancel(Bg());
  // The thread holds its own copy of cancel and fires while the main thread is blocked in the
  // call.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  t0 = base::Clock::now();
  auto r3 = Client().Get(ctx, srv.URL() + "/slow");
  // Joined before the assertions: a failing ASSERT leaves the function, and destroying a thread
  // that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(r3);
  EXPECT_TRUE(r3.error().Is(base::ErrorKind::kCancelled)) << r3.error().message();
  EXPECT_LT(base::Clock::now() - t0, 1s);  // the wait notices a cancellation within 50 ms

  // A deadline on the context is reported as the same kind of error as the client's own limit,
  // whereas an explicit cancellation has a kind of its own.
  auto [dctx, dcancel] = base::WithTimeout(Bg(), 250ms);
  auto r4 = Client().Get(dctx, srv.URL() + "/slow");
  dcancel();
  ASSERT_FALSE(r4);
  EXPECT_TRUE(r4.error().Is(base::ErrorKind::kDeadlineExceeded));
}

TEST(Client, SequentialCallsReuseConnections) {
  FakeHttpServer srv;
  srv.Reply("GET", "/ping", FakeReply::Bytes("pong", "text/plain"));
  // The test keeps hold of the transport so that it can read its connection count and close idle
  // connections itself.
  auto t = NewTransport();
  ClientOptions o;
  o.transport = t;
  Client c(o);
  for (int i = 0; i < 100; ++i) {
    auto r = c.Get(Bg(), srv.URL() + "/ping");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->body, "pong");
  }
  // A hundred calls may use at most three connections, counted on the server's side and on the
  // transport's. The small margin avoids demanding exactly one.
  EXPECT_LE(srv.Connections(), 3u);
  EXPECT_LE(t->ConnectionsOpened(), 3);
  // Dropping the idle connections must not disturb the transport: the next call succeeds and both
  // counts still agree.
  t->CloseIdleConnections();
  ASSERT_TRUE(c.Get(Bg(), srv.URL() + "/ping"));
  EXPECT_EQ(t->ConnectionsOpened(), int64_t(srv.Connections()));
}

// Answers the n-th connection (counting from 1) with a reset when reset(n) says so, else 200 "ok".
class ResettingPeer {
 public:
  // The request head is read before the decision, so a reset hits a client that has already sent
  // its request. The answer closes its connection too, which makes the count of connections equal
  // to the count of requests.
  explicit ResettingPeer(std::function<bool(int)> reset)
      : server_([this, reset](int fd) {
          int n = ++count_;
          FakeTcpServer::ReadRequestHead(fd);
          if (reset(n)) {
            FakeTcpServer::Reset(fd);
            return;
          }
          FakeTcpServer::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
        }) {}
  std::string URL() const { return server_.URL(); }
  int count() const { return count_.load(); }

 private:
  // Declared before server_, whose handler uses it: the counter is ready before the first
  // connection and is destroyed only after the server.
  std::atomic<int> count_{0};
  FakeTcpServer server_;
};

TEST(Retry, ResetIsRecognisedAndRetriedOnce) {
  ResettingPeer always([](int) { return true; });
  auto once = Client().Get(Bg(), always.URL() + "/x");
  ASSERT_FALSE(once);
  EXPECT_TRUE(IsTransientReset(once.error())) << once.error().message();
  // Finding the text at position 0 means the message starts with it; the rest of the wording is
  // left open.
  EXPECT_EQ(FriendlyNetworkError(once.error()).rfind("连接官网时被远端或运营商链路重置", 0), 0u);

  int makes = 0;
  // The request is built anew for each attempt, so makes counts the attempts.
  auto make = [&]() -> base::Result<Request> {
    ++makes;
    Request r;
    r.url = always.URL() + "/x";
    return r;
  };
  auto t0 = base::Clock::now();
  // A null client is accepted, so callers without special limits need not create one.
  auto twice = DoWithRetry(Bg(), nullptr, make);
  ASSERT_FALSE(twice);
  EXPECT_EQ(makes, 2);
  // The second attempt follows after a pause of at least 200 ms, not immediately.
  EXPECT_GE(base::Clock::now() - t0, 200ms);

  // Connection 1 is reset and connection 2 gets the answer, so a successful call needs exactly two
  // attempts.
  ResettingPeer first_only([](int n) { return n == 1; });
  makes = 0;
  auto recovered = DoWithRetry(Bg(), nullptr, [&]() -> base::Result<Request> {
    ++makes;
    Request r;
    r.url = first_only.URL() + "/x";
    return r;
  });
  ASSERT_TRUE(recovered) << recovered.error().message();
  EXPECT_EQ(recovered->body, "ok");
  EXPECT_EQ(makes, 2);
}

TEST(Retry, StatusesAndDeadlinesAreNotRetried) {
  FakeHttpServer srv;
  srv.Reply("GET", "/fail", FakeReply::Bytes("boom", "text/plain", 500));
  FakeReply slow;
  slow.delay = 2s;
  srv.Reply("GET", "/slow", slow);
  // The returned builder keeps its own copy of path, because the parameter is gone by the time
  // DoWithRetry calls it. The server outlives the builders and is held by reference.
  auto mk = [&](std::string path) {
    return [&srv, path]() -> base::Result<Request> {
      Request r;
      r.url = srv.URL() + path;
      return r;
    };
  };
  auto r = DoWithRetry(Bg(), nullptr, mk("/fail"));
  // A 500 is a complete answer and is handed back as a result; the count of one shows that it was
  // not requested again.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(srv.Count("/fail"), 1u);

  // The 200 ms limit runs out long before the two-second answer. One recorded request shows that a
  // timeout is final.
  auto r2 = DoWithRetry(Bg(), NewClient(200ms), mk("/slow"));
  ASSERT_FALSE(r2);
  EXPECT_EQ(srv.Count("/slow"), 1u);

  // When the request cannot be built, the builder's error comes back with its text unchanged.
  auto r3 = DoWithRetry(Bg(), nullptr, []() -> base::Result<Request> { return base::Fail("cannot build"); });
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().message(), "cannot build");
}

TEST(Errors, TextTests) {
  // Plain errors are recognised by their text, also behind a prefix such as "read: " and in the
  // Windows wording.
  EXPECT_TRUE(IsTransientReset(base::Error("EOF")));
  EXPECT_TRUE(IsTransientReset(base::Error::Prefix("read: ", base::Error("unexpected EOF"))));
  EXPECT_TRUE(IsTransientReset(base::Error("write tcp: broken pipe")));
  EXPECT_TRUE(IsTransientReset(base::Error("An existing connection was forcibly closed by the remote host.")));
  EXPECT_FALSE(IsTransientReset(base::Error("no such host")));
  // A cancellation stays a cancellation behind a prefix and must not pass for a reset.
  EXPECT_FALSE(IsTransientReset(base::Error::Prefix("x: ", base::CancelledError())));
  EXPECT_EQ(FriendlyNetworkError(base::Error("EOF")).empty(), false);
  // An empty text means there is no special wording for the error; a missing error gives the same.
  EXPECT_EQ(FriendlyNetworkError(base::Error("something else")), "");
  EXPECT_EQ(FriendlyNetworkError(std::nullopt), "");
}

TEST(Proxying, EnvironmentProxyCarriesTheRequestButNeverLoopback) {
  FakeHttpServer proxy;
  proxy.Reply("*", "*", FakeReply::Bytes("via proxy", "text/plain"));
  FakeHttpServer direct;
  direct.Reply("GET", "/here", FakeReply::Bytes("direct", "text/plain"));
  // Both spellings of NO_PROXY are removed, so a value set on the developer's machine cannot
  // exempt the host from the proxy.
  testing::ScopedEnv a("HTTP_PROXY", proxy.URL()), b("NO_PROXY", std::nullopt), c("no_proxy", std::nullopt);
  Client cl;
  // Names under .invalid are reserved and do not resolve, so an answer can only come by way of the
  // proxy.
  auto r = cl.Get(Bg(), "http://images.example.invalid/pic.png");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "via proxy");
  ASSERT_TRUE(proxy.Last());
  // A proxy receives the whole URL as the request target, not just the path.
  EXPECT_EQ(proxy.Last()->target, "http://images.example.invalid/pic.png");

  auto d = cl.Get(Bg(), direct.URL() + "/here");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->body, "direct");
  // Still one request: the loopback call went straight to its server although the same proxy
  // setting applied.
  EXPECT_EQ(proxy.Requests().size(), 1u);
}

TEST(Dialling, NamesTryIPv4FirstThenIPv6) {
  FakeHttpServer v6(8, "::1");
  v6.Reply("GET", "/", FakeReply::Bytes("over v6", "text/plain"));
  FakeHttpServer v4;
  v4.Reply("GET", "/", FakeReply::Bytes("over v4", "text/plain"));
  std::string port6 = std::to_string(v6.port());
  TransportOptions o;
  // Supplies the addresses for the made-up names, so the outcome does not depend on the machine's
  // own name service.
  o.resolver = [&](const base::Context&, const std::string& host) -> base::Result<std::vector<std::string>> {
    if (host == "v6only.test") return std::vector<std::string>{"::1"};
    // Lists the IPv6 address first, so following the order of the list would not be IPv4 first.
    if (host == "both.test") return std::vector<std::string>{"::1", "127.0.0.1"};
    return base::Fail("no such host");
  };
  ClientOptions co;
  co.transport = Transport::New(o);
  Client c(co);
  auto r6 = c.Get(Bg(), "http://v6only.test:" + port6 + "/");
  ASSERT_TRUE(r6) << r6.error().message();
  EXPECT_EQ(r6->body, "over v6");
  auto r4 = c.Get(Bg(), "http://both.test:" + std::to_string(v4.port()) + "/");
  ASSERT_TRUE(r4) << r4.error().message();
  EXPECT_EQ(r4->body, "over v4");
  EXPECT_EQ(v4.Last()->remote_addr, "127.0.0.1");
  // Literal addresses are dialled as written.
  auto lit = c.Get(Bg(), v6.URL() + "/");
  ASSERT_TRUE(lit);
  EXPECT_EQ(lit->body, "over v6");
}

// ---- guarded mode ----

TEST(Guarded, RefusesLocalTargetsInEveryForm) {
  FakeHttpServer srv;
  srv.Reply("GET", "*", FakeReply::Bytes("secret", "text/plain"));
  const std::string port = std::to_string(srv.port());
  auto g = NewGuardedClient(5s);
  for (std::string host : {"127.0.0.1", "2130706433", "0x7f.1", "0177.0.0.1", "127.1", "[::ffff:127.0.0.1]", "[::1]",
                           "localhost", "0.0.0.0"}) {
    auto r = g->Get(Bg(), "http://" + host + ":" + port + "/x");
    ASSERT_FALSE(r) << host;
    const auto* te = r.error().As<TransportError>();
    ASSERT_TRUE(te) << host << ": " << r.error().message();
    // The flag tells a refusal from a failed connection. A server really is listening on this
    // port, so nothing but the guard stands in the way.
    EXPECT_TRUE(te->refused_address) << host;
  }
  for (std::string url : {"ftp://example.com/x", "file:///etc/passwd", "gopher://example.com/"}) {
    EXPECT_FALSE(g->Get(Bg(), url)) << url;
  }
  // The refusals happen before anything is sent; the server has not seen a single request.
  EXPECT_EQ(srv.Requests().size(), 0u);
}

TEST(Guarded, LocalNamesAreRefusedBeforeAnyProxyOrLookup) {
  // A proxy on this machine would resolve such names on its own side, that is, here.
  FakeHttpServer proxy;
  proxy.Reply("*", "*", FakeReply::Bytes("through the proxy", "text/plain"));
  GuardOptions o;
  std::vector<std::string> looked_up;
  o.resolver = [&](const base::Context&, const std::string& host) -> base::Result<std::vector<std::string>> {
    // Records each lookup, so the test can show that local names never got as far as the resolver.
    looked_up.push_back(host);
    return base::Fail("no such host");
  };
  const std::string proxyURL = proxy.URL();
  // Picks the proxy for each URL, so a name that got past the guard would show up in the proxy's
  // requests.
  o.proxy = [proxyURL](const URL&) -> base::Result<std::optional<URL>> { return std::optional<URL>(*ParseURL(proxyURL)); };
  auto g = NewGuardedClient(5s, o);
  for (std::string host : {"localhost", "foo.localhost", "A.LocalHost", "printer.local", "metadata.google.internal"}) {
    auto r = g->Get(Bg(), "http://" + host + ":8080/x");
    ASSERT_FALSE(r) << host;
    const auto* te = r.error().As<TransportError>();
    ASSERT_TRUE(te) << host;
    EXPECT_TRUE(te->refused_address) << host;
  }
  EXPECT_EQ(proxy.Requests().size(), 0u);
  EXPECT_TRUE(looked_up.empty());
  // A public name still goes through the proxy.
  auto pub = g->Get(Bg(), "http://public.example/x");
  ASSERT_TRUE(pub) << pub.error().message();
  EXPECT_EQ(pub->body, "through the proxy");

  // Without a proxy, a name that does not resolve says which one.
  o.proxy = [](const URL&) -> base::Result<std::optional<URL>> { return std::optional<URL>{}; };
  // A new client is built from the changed options; an empty optional from the proxy function
  // means a direct connection.
  auto direct = NewGuardedClient(5s, o);
  auto miss = direct->Get(Bg(), "http://nowhere.example/x");
  ASSERT_FALSE(miss);
  ASSERT_TRUE(miss.error().As<TransportError>());
  EXPECT_EQ(miss.error().As<TransportError>()->lookup_host, "nowhere.example");
}

TEST(Guarded, ResolverAndEveryRedirectAreChecked) {
  FakeHttpServer srv;
  const std::string port = std::to_string(srv.port());
  srv.Reply("GET", "/ok", FakeReply::Bytes("fine", "text/plain"));
  srv.Reply("GET", "/to-local", FakeReply::Redirect("http://127.0.0.2:" + port + "/ok"));
  srv.Reply("GET", "/to-name", FakeReply::Redirect("http://intranet.example:" + port + "/ok"));
  srv.Reply("GET", "/to-file", FakeReply::Redirect("file:///etc/passwd"));
  srv.Reply("GET", "/to-public", FakeReply::Redirect("http://pics.example:" + port + "/ok"));

  std::vector<std::string> looked_up;
  GuardOptions o;
  // Only the fake's own address counts as "public" here; every other address is refused.
  o.address_allowed = [](const IP& ip) { return ip.String() == "127.0.0.1"; };
  // Gives intranet.example a private address: the name looks harmless and only the resolved
  // address reveals the target.
  o.resolver = [&](const base::Context&, const std::string& host) -> base::Result<std::vector<std::string>> {
    looked_up.push_back(host);
    if (host == "pics.example") return std::vector<std::string>{"127.0.0.1"};
    if (host == "intranet.example") return std::vector<std::string>{"10.0.0.7"};
    return base::Fail("no such host");
  };
  auto g = NewGuardedClient(5s, o);

  auto ok = g->Get(Bg(), "http://pics.example:" + port + "/ok");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->body, "fine");

  // The first request of each is allowed, since pics.example resolves to the permitted address.
  // The refusal therefore has to come from checking the redirect's target.
  for (const char* path : {"/to-local", "/to-name", "/to-file"}) {
    auto r = g->Get(Bg(), "http://pics.example:" + port + path);
    EXPECT_FALSE(r) << path;
  }
  auto hop = g->Get(Bg(), "http://pics.example:" + port + "/to-public");
  ASSERT_TRUE(hop) << hop.error().message();
  EXPECT_EQ(hop->body, "fine");
  // The two hits are the direct call and the one through /to-public; the three refused redirects
  // add none.
  EXPECT_EQ(srv.Count("/ok"), 2u);  // never reached through a refused hop
  EXPECT_FALSE(g->Get(Bg(), "http://unknown.example/"));
  // The name was looked up, so the redirect to it was refused because of its address and not for
  // some earlier reason.
  EXPECT_NE(std::find(looked_up.begin(), looked_up.end(), "intranet.example"), looked_up.end());
}

}  // namespace
}  // namespace velmora::netutil
