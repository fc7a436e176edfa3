// The reverse proxy against a scripted upstream on a loopback socket: every framing of an answer,
// kept connections, a target that closed one meanwhile, broken answers.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "support/raw_http.h"
#include "http/http.h"
#include "http/reverse_proxy.h"

namespace velmora::http {
namespace {

// What the upstream saw of one request.
struct Seen {
  std::string head;
  std::string body;
  // Counts from 1, so two requests with the same number shared a connection.
  int conn = 0;  // which accepted connection carried it
};

// Serves connections one after another; for each request the script gives the bytes to answer
// and whether to close the connection afterwards.
class Upstream {
 public:
  struct Reply {
    std::string bytes;
    // Left out of a Reply, this keeps the connection open for the next request.
    bool close = false;
  };
  using Script = std::function<Reply(const Seen&)>;

  // The socket is listening and the port is known before the thread starts, so a proxy can connect
  // as soon as the constructor returns; the kernel queues it until accept runs.
  explicit Upstream(Script script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    // The zeroed address asked for port 0, so the kernel picked a free one; getsockname reads it
    // back.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // The order matters: stop_ keeps run from another round, the shutdowns wake a thread blocked in
  // accept or recv, and only then can join return. Without the one on current_, serve would wait
  // for a next request on a connection that is still kept.
  ~Upstream() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::shutdown(current_.load(), SHUT_RDWR);  // a connection the proxy keeps open
    ::close(fd_);
    thread_.join();
  }
  // Returns a copy made under the lock, since the serving thread may still append.
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }
  std::string target() const { return "http://127.0.0.1:" + std::to_string(port); }
  int port = 0;

 private:
  // Takes one connection at a time: a second one waits in the backlog until serve returns for the
  // first.
  void run() {
    int n = 0;
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++n;
      current_ = c;
      serve(c, n);
      // Cleared before the close, so that current_ does not go on naming a descriptor number the
      // process may hand out again.
      current_ = -1;
      ::close(c);
    }
  }
  // Answers requests on one connection until the peer ends it, the destructor shuts it down or a
  // Reply asks to close. Bytes read past one request stay in buf and begin the next.
  void serve(int c, int n) {
    std::string buf;
    char tmp[4096];
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t got = ::recv(c, tmp, sizeof tmp, 0);
        if (got <= 0) return;
        buf.append(tmp, size_t(got));
      }
      Seen s;
      s.conn = n;
      // The head stops before the blank line, so its last field has no trailing CRLF; searches in
      // it have to allow for that.
      s.head = buf.substr(0, end);
      size_t length = 0;
      // 16 is the length of "Content-Length: ", and stoul stops at the CR after the digits.
      // Without the field the body counts as empty.
      if (auto p = s.head.find("Content-Length: "); p != std::string::npos) length = std::stoul(s.head.substr(p + 16));
      buf.erase(0, end + 4);
      while (buf.size() < length) {
        ssize_t got = ::recv(c, tmp, sizeof tmp, 0);
        if (got <= 0) return;
        buf.append(tmp, size_t(got));
      }
      s.body = buf.substr(0, length);
      buf.erase(0, length);
      {
        // Recorded before the answer is sent, so a test that has its answer finds the request in
        // seen().
        std::lock_guard<std::mutex> l(mu_);
        seen_.push_back(s);
      }
      Reply r = script_(s);
      testing::SendAll(c, r.bytes);
      if (r.close) return;
    }
  }

  Script script_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> current_{-1};
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

Request get(std::string_view target) {
  Request r;
  r.method = "GET";
  r.SetTarget(target);
  r.headers.Add("Host", "127.0.0.1:9");
  return r;
}

// Takes the request by value, so the proxy works on a copy and a test can still compare its own
// request afterwards.
RecordingWriter call(const SingleHostReverseProxy& p, Request r) {
  RecordingWriter w;
  p.ServeHTTP(w, r);
  return w;
}

TEST(ReverseProxy, EveryFramingOfAnAnswerArrivesWhole) {
  struct Case {
    const char* name;
    std::string answer;
    bool close;
    int status;
    std::string body;
  };
  // X-A stands in the final head of each case. In the interim case the 103 head lacks it, so
  // finding it shows that the later head was used. The chunked body joins "abc" (size 3) and "de"
  // (size 2).
  const std::vector<Case> cases = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: 1\r\n\r\nhello", false, 200, "hello"},
      {"chunked with extension and trailer",
       "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\nX-A: 1\r\n\r\n3;x=y\r\nabc\r\n2\r\nde\r\n0\r\nX-T: 1\r\n\r\n",
       false, 201, "abcde"},
      {"until close", "HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\nto the end", true, 200, "to the end"},
      {"interim answer first", "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-A: 1\r\n\r\nok",
       false, 200, "ok"},
      {"no body", "HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n", false, 204, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Upstream up([&](const Seen&) { return Upstream::Reply{c.answer, c.close}; });
    SingleHostReverseProxy proxy(up.target(), nullptr);
    auto w = call(proxy, get("/p?q=1"));
    EXPECT_EQ(w.Code(), c.status);
    EXPECT_EQ(w.Body(), c.body);
    EXPECT_EQ(w.headers().Get("X-A"), "1");
    // The recorded body is already without its chunk sizes, so the field would describe it
    // wrongly.
    EXPECT_FALSE(w.headers().Has("Transfer-Encoding"));
    ASSERT_EQ(up.seen().size(), 1u);
    // The request line with its CRLF is 21 characters; the 22nd is the first letter of the Host
    // field.
    EXPECT_EQ(up.seen()[0].head.substr(0, 22), "GET /p?q=1 HTTP/1.1\r\nH");
  }
}

TEST(ReverseProxy, ForwardsTheRequestWithTheRewriteAndWithoutConnectionFields) {
  Upstream up([](const Seen&) { return Upstream::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}; });
  SingleHostReverseProxy proxy(up.target(), [](Headers& h) { h.Set("X-Secret", "s3"); });
  Request r = get("/in");
  r.method = "POST";
  r.headers.Add("Connection", "keep-alive");
  r.headers.Add("Transfer-Encoding", "chunked");
  // Wrong on purpose: the body is 200 * 1024 = 204800 bytes, and the proxy has to send that length
  // instead.
  r.headers.Add("Content-Length", "999");
  r.headers.Add("X-Secret", "from the caller");
  // Passed on as it is, this value would add a header line of its own to the upstream request.
  r.headers.Add("X-Bad", "a\r\nInjected: 1");
  r.body = std::string(200 * 1024, 'b');  // large enough to leave apart from the head
  EXPECT_EQ(call(proxy, r).Code(), 200);
  auto seen = up.seen();
  ASSERT_EQ(seen.size(), 1u);
  const std::string& h = seen[0].head;
  EXPECT_NE(h.find("X-Secret: s3\r\n"), std::string::npos);
  EXPECT_EQ(h.find("from the caller"), std::string::npos);
  EXPECT_EQ(h.find("Connection"), std::string::npos);
  EXPECT_EQ(h.find("Transfer-Encoding"), std::string::npos);
  EXPECT_EQ(h.find("Injected"), std::string::npos);
  // No CRLF is expected after the number, because this may be the last field of the recorded head.
  EXPECT_NE(h.find("\r\nContent-Length: 204800"), std::string::npos);
  EXPECT_EQ(seen[0].body, r.body);
}

TEST(ReverseProxy, KeepsConnectionsAndRetriesOneTheTargetClosed) {
  // The first answer keeps the connection; then the upstream drops it without a word, as a
  // server does with an idle connection. The next call must still get its answer.
  std::atomic<int> n{0};
  Upstream up([&](const Seen&) {
    int i = ++n;
    // The length of 1 holds only while the counter has a single digit.
    std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n" + std::to_string(i);
    return Upstream::Reply{ok, i == 2};
  });
  SingleHostReverseProxy proxy(up.target(), nullptr);
  EXPECT_EQ(call(proxy, get("/a")).Body(), "1");
  EXPECT_EQ(call(proxy, get("/b")).Body(), "2");  // same connection, closed after this answer
  // Gives the upstream 50 ms to close, so the third call starts with a kept connection that is
  // already dead.
  usleep(50 * 1000);
  EXPECT_EQ(call(proxy, get("/c")).Body(), "3");
  auto seen = up.seen();
  // Exactly three: the third request reached the upstream once, on connection 2, after two on
  // connection 1.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].conn, seen[1].conn);
  EXPECT_NE(seen[1].conn, seen[2].conn);
}

TEST(ReverseProxy, BrokenOrMissingAnswersAre502) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"garbage", "NOT HTTP\r\n\r\n"},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
      {"bad chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n"},
      {"unknown coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nabc"},
      {"nothing", ""},
  };
  for (const auto& [name, answer] : cases) {
    SCOPED_TRACE(name);
    // Closing after each answer lets the proxy see the end of input; "cut short" then stops at 3
    // of its 10 promised bytes.
    Upstream up([&](const Seen&) { return Upstream::Reply{answer, true}; });
    SingleHostReverseProxy proxy(up.target(), nullptr);
    EXPECT_EQ(call(proxy, get("/x")).Code(), 502);
  }
  int port;
  {
    // Lives only long enough to learn a port; once it is destroyed nothing listens there, so
    // connecting fails.
    Upstream gone([](const Seen&) { return Upstream::Reply{}; });
    port = gone.port;
  }
  SingleHostReverseProxy proxy("http://127.0.0.1:" + std::to_string(port), nullptr);
  EXPECT_EQ(call(proxy, get("/x")).Code(), 502);
}

// Through the real server: an answer of unknown length streams to the client as it comes.
TEST(ReverseProxy, StreamsThroughTheServer) {
  Upstream up([](const Seen&) {
    return Upstream::Reply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/event-stream\r\n\r\n"
                           "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"};
  });
  SingleHostReverseProxy proxy(up.target(), nullptr);
  Server srv([&](ResponseWriter& w, Request& r) { proxy.ServeHTTP(w, r); }, Server::Options{});
  int port = srv.Bind("127.0.0.1", 0);
  std::thread serving([&] { srv.Serve(); });
  for (int i = 0; i < 2; ++i) {  // the second call goes over the kept connection
    // Connection: close ends only the client's side; the connection compared at the end is the one
    // between proxy and upstream.
    auto resp = testing::RawExchange(port, "GET /s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, "hello world");
    EXPECT_EQ(resp.header("Content-Type"), "text/event-stream");
  }
  // Shutdown lets Serve return so that join can finish, and both come before proxy and up, which
  // the handler uses, go out of scope.
  srv.Shutdown(std::chrono::seconds(2));
  serving.join();
  auto seen = up.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].conn, seen[1].conn);
}

}  // namespace
}  // namespace velmora::http
