// The transport's limits on a real loopback socket: streams, workers, bodies held at once.
#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "support/other_user.h"
#include "support/raw_http.h"
#include "support/wait.h"
#include "http/framing.h"
#include "http/http.h"

namespace velmora::http {
namespace {

using testing::RawResponse;

// Requests to /hold/... stay in the handler until Release; /stream answers a stream that runs
// until the client leaves; /echo answers method, target and field X-A as it got them; everything
// else answers "ok" with the body size ("over" when the body was larger than the route takes).
class Gate {
 public:
  void Wait() {
    std::unique_lock<std::mutex> l(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(l, [&] { return open_; });
    --waiting_;
  }
  void Release() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitFor(int n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(30), [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

// An answer far larger than a socket's buffers, so that it leaves in many sends.
std::string bigBody() {
  std::string b(size_t{8} << 20, '\0');
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return b;
}

class Transport {
 public:
  explicit Transport(Server::Options opt, const std::string& host = "127.0.0.1")
      : srv_([this](ResponseWriter& w, Request& r) { handle(w, r); }, opt) {
    port = srv_.Bind(host, 0);
    serving_ = std::thread([this] { srv_.Serve(); });
  }
  ~Transport() {
    gate.Release();
    srv_.Shutdown(std::chrono::seconds(2));
    serving_.join();
  }
  RawResponse Get(const std::string& path) { return testing::Request(port, "GET", path); }
  RawResponse Post(const std::string& path, const std::string& body) {
    return testing::Request(port, "POST", path, {}, body);
  }

  int port = -1;
  Gate gate;
  std::atomic<int> handled{0};  // requests that reached the handler

 private:
  void handle(ResponseWriter& w, Request& r) {
    handled.fetch_add(1);
    if (r.path.rfind("/hold", 0) == 0) gate.Wait();
    if (r.path == "/stream") {
      w.Stream([](StreamSink& s) {
        while (s.Write("x\n")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      });
      return;
    }
    if (r.path == "/big") return w.Write(bigBody());
    if (r.path == "/echo") return w.Write(r.method + " " + r.target + " " + r.headers.Get("X-A"));
    // A kept answer handed over shared (sent from its own bytes), and one with more written after.
    if (r.path == "/bigshared" || r.path == "/sharedthenmore") {
      static const auto kept = std::make_shared<const std::string>(bigBody());
      w.Header().Set("Content-Type", "application/json");
      w.WriteShared(kept);
      if (r.path == "/sharedthenmore") w.Write("tail");
      return;
    }
    if (r.path == "/bigstream") {
      w.Stream([](StreamSink& s) {
        const std::string all = bigBody();
        for (size_t off = 0; off < all.size(); off += 65536) {
          if (!s.Write(std::string_view(all).substr(off, 65536))) return;
        }
      });
      return;
    }
    if (r.body_over_limit) return w.Write("over " + std::to_string(r.body.size()));
    w.Write("ok " + std::to_string(r.body.size()));
  }

  Server srv_;
  std::thread serving_;
};

// Opens a streamed answer and keeps the connection; -1 when it was not a 200.
int openStream(int port) {
  int fd = testing::ConnectLoopback(port, 5);
  testing::SendAll(fd, "GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  char buf[64];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n < 12 || std::string(buf, 12) != "HTTP/1.1 200") {
    ::close(fd);
    return -1;
  }
  return fd;
}

size_t processThreads() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

TEST(Transport, StreamsBeyondTheCapAre503AndOrdinaryRequestsStillAnswer) {
  Server::Options opt;
  opt.min_workers = 2;
  opt.max_workers = 8;
  opt.max_streams = 3;
  Transport t(opt);
  std::vector<int> open;
  for (int i = 0; i < 3; ++i) {
    int fd = openStream(t.port);
    ASSERT_GE(fd, 0) << i;
    open.push_back(fd);
  }
  RawResponse over = t.Get("/stream");
  EXPECT_EQ(over.status, 503);
  auto j = base::ParseJSON(over.body);
  ASSERT_TRUE(j) << over.body;
  EXPECT_EQ((*j)["code"], "too_many_streams");
  EXPECT_NE((*j)["error"].get<std::string>().find("服务器繁忙"), std::string::npos);
  EXPECT_EQ(t.Get("/plain").body, "ok 0");
  // A stream that ends gives its place back.
  ::close(open.back());
  open.pop_back();
  int again = -1;
  for (int i = 0; i < 100 && again < 0; ++i) {
    again = openStream(t.port);
    if (again < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GE(again, 0);
  open.push_back(again);
  for (int fd : open) ::close(fd);
}

TEST(Transport, SilentConnectionsDoNotHoldWorkers) {
  Server::Options opt;
  opt.min_workers = 2;
  opt.max_workers = 4;
  opt.header_timeout_sec = 30;
  opt.keep_alive_sec = 30;
  Transport t(opt);
  // More connections than workers, none of which sends a byte.
  std::vector<int> silent;
  for (int i = 0; i < 12; ++i) silent.push_back(testing::ConnectLoopback(t.port));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The answer comes while they are all still open (the client gives up after 10 s).
  EXPECT_EQ(t.Get("/plain").body, "ok 0");
  for (int fd : silent) ::close(fd);
}

TEST(Transport, SlowHeadersOnManyConnectionsDoNotStallOthers) {
  Server::Options opt;
  opt.idle_worker = std::chrono::milliseconds(500);
  Transport t(opt);
  // 1,500 clients that started their headers and stopped; each holds a worker.
  std::vector<int> slow;
  for (int i = 0; i < 1500; ++i) {
    int fd = testing::ConnectLoopback(t.port);
    ASSERT_GE(fd, 0) << i;
    testing::SendAll(fd, "GET /plain HTTP/1.1\r\nHost: 12");
    slow.push_back(fd);
  }
  EXPECT_EQ(t.Get("/plain").body, "ok 0");
  for (int fd : slow) ::close(fd);
}

TEST(Transport, IdleWorkersBeyondTheBaseEnd) {
  Server::Options opt;
  opt.min_workers = 2;
  opt.max_workers = 64;
  opt.idle_worker = std::chrono::milliseconds(200);
  size_t before = processThreads();
  {
    Transport t(opt);
    std::vector<std::thread> clients;
    for (int i = 0; i < 24; ++i) clients.emplace_back([&] { t.Get("/hold"); });
    ASSERT_TRUE(t.gate.WaitFor(24));
    size_t busy = processThreads();
    EXPECT_GE(busy, before + 24 + 24);  // a worker for each request, beside the client threads
    t.gate.Release();
    for (auto& c : clients) c.join();
    // The extra workers leave; the base ones (and the serving thread) stay.
    size_t now = processThreads();
    for (int i = 0; i < 200 && now > before + 4; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      now = processThreads();
    }
    EXPECT_LE(now, before + 4);
    // The pool grows again for the next burst.
    EXPECT_EQ(t.Get("/plain").body, "ok 0");
  }
}

TEST(Transport, BodiesShareABudget) {
  Server::Options opt;
  opt.body_budget = 1 << 20;
  Transport t(opt);
  std::string big(700 << 10, 'a');
  RawResponse first;
  std::thread holder([&] { first = t.Post("/hold", big); });
  ASSERT_TRUE(t.gate.WaitFor(1));
  // The held body leaves no room for a second one of that size; a small one still fits.
  RawResponse busy = t.Post("/plain", big);
  EXPECT_EQ(busy.status, 503);
  auto j = base::ParseJSON(busy.body);
  ASSERT_TRUE(j) << busy.body;
  EXPECT_EQ((*j)["code"], "server_busy");
  EXPECT_EQ(t.Post("/plain", std::string(100 << 10, 'b')).body, "ok 102400");
  // A body of unknown length takes its share as it arrives.
  RawResponse chunked = testing::RawExchange(
      t.port, "POST /plain HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
                  [&] {
                    std::string c;
                    for (int i = 0; i < 8; ++i) c += "19000\r\n" + std::string(0x19000, 'c') + "\r\n";
                    return c + "0\r\n\r\n";
                  }());
  EXPECT_EQ(chunked.status, 503);
  t.gate.Release();
  holder.join();
  EXPECT_EQ(first.body, "ok " + std::to_string(big.size()));
  EXPECT_EQ(t.Post("/plain", big).body, "ok " + std::to_string(big.size()));
}

TEST(Transport, BodiesOverTheLimitAre413) {
  Transport t(Server::Options{});
  const size_t limit = kDefaultBodyBytes;
  struct Case {
    std::string name;
    std::string head;
    size_t send;  // body bytes sent after the head
    bool chunked;
  } cases[] = {
      {"announced larger", "POST /plain HTTP/1.1\r\nContent-Length: " + std::to_string(limit + 1) + "\r\n", limit, false},
      {"chunked past the limit", "PUT /plain HTTP/1.1\r\nTransfer-Encoding: chunked\r\n", limit + (1 << 20), true},
      {"GET announced larger", "GET /plain HTTP/1.1\r\nContent-Length: " + std::to_string(kMaxBodyBytes + 1) + "\r\n", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = testing::ConnectLoopback(t.port, 30);
    ASSERT_GE(fd, 0);
    std::string req = c.head + "Host: 127.0.0.1\r\n\r\n";
    std::thread sender([&] {
      testing::SendAll(fd, req);
      const size_t piece = 1 << 20;
      std::string chunk = c.chunked ? "100000\r\n" + std::string(piece, 'z') + "\r\n" : std::string(piece, 'z');
      for (size_t sent = 0; sent < c.send; sent += piece) {
        if (!testing::SendAll(fd, chunk)) break;
      }
    });
    std::string all;
    char buf[4096];
    while (all.find("\r\n\r\n") == std::string::npos || all.find("}\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      all.append(buf, static_cast<size_t>(n));
    }
    ::shutdown(fd, SHUT_RDWR);
    sender.join();
    ::close(fd);
    ASSERT_GT(all.size(), 12u);
    EXPECT_EQ(all.substr(0, 12), "HTTP/1.1 413");
    EXPECT_NE(all.find("请求体过大"), std::string::npos);
    EXPECT_NE(all.find("Connection: close"), std::string::npos);
  }
  // The server lives on.
  EXPECT_EQ(t.Get("/plain").body, "ok 0");
}

// True once the server has closed fd (the wait is bounded by the socket's receive time).
bool closedByServer(int fd) {
  char b;
  return ::recv(fd, &b, 1, 0) == 0;
}

TEST(Transport, TricklingAndIdleConnectionsHoldNoWorker) {
  Server::Options opt;
  opt.min_workers = 2;
  opt.max_workers = 4;
  opt.header_timeout_sec = 120;
  opt.keep_alive_sec = 120;
  Transport t(opt);
  // Far more clients than workers send their heads a line at a time and never finish them.
  constexpr int kTricklers = 64;
  std::vector<int> tricklers;
  for (int i = 0; i < kTricklers; ++i) {
    int fd = testing::ConnectLoopback(t.port, 60);
    ASSERT_GE(fd, 0) << i;
    ASSERT_TRUE(testing::SendAll(fd, "GET /plain HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    tricklers.push_back(fd);
  }
  std::atomic<bool> done{false};
  std::atomic<int> lost{0};
  std::atomic<int> rounds{0};
  std::thread trickle([&] {
    while (!done.load()) {
      for (int fd : tricklers) {
        if (!testing::SendAll(fd, "X-Slow: 1\r\n")) lost.fetch_add(1);
      }
      rounds.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // More clients than workers made one request each and keep their connections open, idle.
  std::vector<int> idle;
  for (int i = 0; i < 8; ++i) {
    int fd = testing::ConnectLoopback(t.port, 60);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing::SendAll(fd, "GET /plain HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_NE(testing::ReadAnswer(fd).find("ok 0"), std::string::npos) << i;
    idle.push_back(fd);
  }
  ASSERT_TRUE(testing::WaitFor([&] { return rounds.load() >= 3; }, std::chrono::seconds(60)));
  // A new client is answered while all of them are still there (the socket's 60 s receive time
  // is only the bound of a failure).
  int probe = testing::ConnectLoopback(t.port, 60);
  ASSERT_GE(probe, 0);
  ASSERT_TRUE(testing::SendAll(probe, "GET /plain HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_NE(testing::ReadAnswer(probe).find("ok 0"), std::string::npos);
  // An idle connection serves its next request.
  ASSERT_TRUE(testing::SendAll(idle[0], "POST /plain HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nabc"));
  EXPECT_NE(testing::ReadAnswer(idle[0]).find("ok 3"), std::string::npos);
  done.store(true);
  trickle.join();
  EXPECT_EQ(lost.load(), 0);  // no trickler was dropped meanwhile
  ::close(probe);
  for (int fd : tricklers) ::close(fd);
  for (int fd : idle) ::close(fd);
}

TEST(Transport, TheHeadTimeLimitCountsTheWholeHead) {
  Server::Options opt;
  opt.header_timeout_sec = 1;
  Transport t(opt);
  int fd = testing::ConnectLoopback(t.port, 60);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testing::SendAll(fd, "GET /plain HTTP/1.1\r\n"));
  // Each line comes well within the limit, the head as a whole never does: the server ends it.
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done.load() && testing::SendAll(fd, "X-Slow: 1\r\n")) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
  EXPECT_TRUE(closedByServer(fd));
  done.store(true);
  trickle.join();
  ::close(fd);
  EXPECT_EQ(t.Get("/plain").body, "ok 0");
}

TEST(Transport, KeepAliveAndPipelinedRequestsAreServedInOrder) {
  Server::Options opt;
  opt.min_workers = 1;
  opt.max_workers = 2;
  opt.header_timeout_sec = 120;  // a body that is waited for would stall far past the client's bound
  Transport t(opt);
  int fd = testing::ConnectLoopback(t.port, 30);
  ASSERT_GE(fd, 0);
  // A POST without Content-Length (and not chunked) has no body: answered at once, and the
  // connection serves what follows it.
  ASSERT_TRUE(testing::SendAll(fd, "POST /plain HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_NE(testing::ReadAnswer(fd).find("ok 0"), std::string::npos);
  ASSERT_TRUE(testing::SendAll(fd, "PUT /plain HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\nhi"
                                   "\r\nGET /plain HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                   "POST /plain HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\n\r\nx"));
  std::string rest;
  EXPECT_NE(testing::ReadAnswer(fd, &rest).find("ok 2"), std::string::npos);
  EXPECT_NE(testing::ReadAnswer(fd, &rest).find("ok 0"), std::string::npos);
  EXPECT_NE(testing::ReadAnswer(fd, &rest).find("ok 1"), std::string::npos);
  // The next head in pieces, as a client that writes its request line and fields apart sends it:
  // whoever reads the first piece (the worker waiting on the kept connection, or the acceptor),
  // the rest must still be read and the request answered.
  const std::pair<std::string, std::string> pieces[] = {
      {"Host: 127.0.0.1\r\n\r\n", "ok 0"}, {"Host: 127.0.0.1\r\nContent-Length: 3\r\n\r\nabc", "ok 3"}};
  for (const auto& [tail, answer] : pieces) {
    ASSERT_TRUE(testing::SendAll(fd, "PUT /plain HTTP/1.1\r\n"));
    ASSERT_TRUE(testing::SendAll(fd, tail));
    EXPECT_NE(testing::ReadAnswer(fd, &rest).find(answer), std::string::npos) << tail;
  }
  ::close(fd);
}

// A whole answer leaves with its head in one send when it can; large ones, answers to HEAD and
// streamed ones must still arrive whole, and the connection must go on after each.
TEST(Transport, LargeWholeHeadOnlyAndStreamedAnswersArriveIntact) {
  Transport t(Server::Options{});
  int fd = testing::ConnectLoopback(t.port, 60);
  ASSERT_GE(fd, 0);
  const std::string big = bigBody();
  const std::vector<std::pair<std::string, std::string>> wholes = {
      {"/big", big}, {"/bigshared", big}, {"/sharedthenmore", big + "tail"}};
  for (int round = 0; round < 2 * static_cast<int>(wholes.size()); ++round) {
    const auto& [path, want] = wholes[static_cast<size_t>(round) % wholes.size()];
    ASSERT_TRUE(testing::SendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    std::string a = testing::ReadAnswer(fd);
    size_t end = a.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << path;
    EXPECT_EQ(a.substr(0, 12), "HTTP/1.1 200") << path;
    EXPECT_TRUE(a.compare(end + 4, std::string::npos, want) == 0) << path << ": body of " << a.size() - end - 4 << " bytes";
    std::string head = a.substr(0, end);
    if (path != "/big") {
      EXPECT_NE(head.find("Content-Type: application/json"), std::string::npos) << head;
      EXPECT_EQ(head.find("Content-Type"), head.rfind("Content-Type")) << "one Content-Type: " << head;
    }
    if (path == "/sharedthenmore") continue;
    // HEAD: the same head, no body; the next answer on the connection starts right after it.
    ASSERT_TRUE(testing::SendAll(fd, "HEAD " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                     "GET /plain HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    head.clear();
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
    EXPECT_NE(head.find("Content-Length: " + std::to_string(want.size())), std::string::npos) << head;
    std::string next = testing::ReadAnswer(fd);
    EXPECT_EQ(next.substr(0, 12), "HTTP/1.1 200") << next.substr(0, 80);
    EXPECT_NE(next.find("ok 0"), std::string::npos);
  }
  ::close(fd);
  RawResponse streamed = t.Get("/bigstream");
  EXPECT_EQ(streamed.status, 200);
  EXPECT_EQ(streamed.header("Transfer-Encoding"), "chunked");
  EXPECT_TRUE(streamed.body == big) << streamed.body.size();
}

TEST(Transport, EachRouteTakesItsOwnBody) {
  constexpr size_t kSmall = 64 << 10, kUpload = 1 << 20;
  Server::Options opt;
  opt.body_limit = [](std::string_view, std::string_view path) {
    if (path == "/upload") return BodyLimit{kUpload, true};
    return BodyLimit{kSmall, false};
  };
  Transport t(opt);
  const std::string multipart = "Content-Type: multipart/form-data; boundary=b0\r\n";
  struct Case {
    std::string name;
    std::string path;
    std::string head;  // extra header lines
    size_t announced;
    size_t sent;
    std::string want;  // start of the status line's code, or the body
  } cases[] = {
      {"default at the limit", "/plain", "", kSmall, kSmall, "ok 65536"},
      {"default one byte over", "/plain", "", kSmall + 1, kSmall + 1, "413"},
      {"default multipart over", "/plain", multipart, kSmall + 1, kSmall + 1, "413"},
      {"default far over, announced", "/plain", multipart, 64 << 20, kSmall, "413"},
      {"upload at the limit", "/upload", multipart, kUpload, kUpload, "ok 1048576"},
      {"upload one byte over", "/upload", multipart, kUpload + 1, kUpload + 1, "over 0"},
      {"upload far over", "/upload", multipart, 8 * kUpload, 8 * kUpload, "over 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = testing::ConnectLoopback(t.port, 30);
    ASSERT_GE(fd, 0);
    std::string req = "POST " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.head +
                      "Content-Length: " + std::to_string(c.announced) + "\r\n\r\n";
    // The sender may find the connection closed once the server has read what it takes.
    std::thread sender([&] {
      if (testing::SendAll(fd, req)) testing::SendAll(fd, std::string(c.sent, 'z'));
    });
    std::string answer = testing::ReadAnswer(fd);
    ::shutdown(fd, SHUT_RDWR);
    sender.join();
    ::close(fd);
    ASSERT_GT(answer.size(), 12u);
    EXPECT_EQ(answer.find("EXCEPTION_WHAT"), std::string::npos);
    if (c.want == "413") {
      EXPECT_EQ(answer.substr(9, 3), "413");
      EXPECT_NE(answer.find("请求体过大"), std::string::npos);
    } else {
      EXPECT_EQ(answer.substr(9, 3), "200");
      EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), c.want);
    }
    if (c.want.rfind("ok", 0) != 0) {
      EXPECT_NE(answer.find("Connection: close"), std::string::npos);
    }
  }
  EXPECT_EQ(t.Get("/plain").body, "ok 0");
}

// Everything the client gets until the server closes the connection (bounded by the socket's
// receive time).
std::string readToEnd(int fd) {
  std::string all;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return all;
    all.append(buf, static_cast<size_t>(n));
  }
}

// Sends request bytes, then ends its side; returns all the server answered.
std::string exchangeHalfClosed(int port, const std::string& bytes) {
  int fd = testing::ConnectLoopback(port, 30);
  if (fd < 0) return "no connection";
  testing::SendAll(fd, bytes);
  ::shutdown(fd, SHUT_WR);
  std::string all = readToEnd(fd);
  ::close(fd);
  return all;
}

// True when the server has closed fd, without waiting.
bool closedNow(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char b;
  return ::recv(fd, &b, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
}

size_t countClosed(const std::vector<int>& fds) {
  size_t n = 0;
  for (int fd : fds) n += closedNow(fd) ? 1 : 0;
  return n;
}

std::string head(const std::string& method, const std::string& path, const std::string& fields) {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + "\r\n";
}

// A chunked body arrives in pieces cut anywhere; the decoder gives the same body and stops right
// after it, leaving what follows (the next request) unread.
TEST(Framing, ChunkedBodiesCutAnywhereDecodeTheSame) {
  const std::string wire = "3;ext=1\r\nabc\r\n10\r\n0123456789abcdef\r\n0\r\nX-Trailer: t\r\n\r\n";
  const std::string next = "GET / HTTP/1.1\r\n";
  for (size_t cut = 0; cut <= wire.size(); ++cut) {
    SCOPED_TRACE(cut);
    ChunkedDecoder d;
    std::string body, input = wire + next;
    auto append = [&](const char* p, size_t n) {
      body.append(p, n);
      return true;
    };
    bool stopped = false;
    size_t used = 0;
    auto r = d.Feed(std::string_view(input).substr(0, cut), &used, append, &stopped);
    ASSERT_EQ(used, cut);
    ASSERT_EQ(r, cut == wire.size() ? ChunkedDecoder::Result::kDone : ChunkedDecoder::Result::kMore);
    if (r == ChunkedDecoder::Result::kMore) {
      r = d.Feed(std::string_view(input).substr(cut), &used, append, &stopped);
      ASSERT_EQ(r, ChunkedDecoder::Result::kDone);
      EXPECT_EQ(cut + used, wire.size());
    }
    EXPECT_EQ(body, "abc0123456789abcdef");
  }
}

// The answers in what a connection received, in order (each with its Content-Length).
std::vector<RawResponse> answersIn(std::string_view all) {
  std::vector<RawResponse> out;
  while (!all.empty()) {
    size_t end = all.find("\r\n\r\n");
    if (end == std::string_view::npos) break;
    RawResponse r;
    r.head = std::string(all.substr(0, end));
    r.status = std::atoi(r.head.c_str() + 9);
    size_t length = std::strtoul(r.header("Content-Length").c_str(), nullptr, 10);
    r.body = std::string(all.substr(end + 4, length));
    all.remove_prefix(std::min(all.size(), end + 4 + length));
    out.push_back(std::move(r));
  }
  return out;
}

// Each request is framed one way only: what another reader could frame otherwise (a bare LF
// ending a line, two lengths, chunked not last), a target that names no path, a method or coding
// the transport does not serve is refused in the JSON error shape and the connection closes, so
// that nothing behind it is read as a request of its own. What is well framed is answered, and
// the request behind it too. Each case runs on a fresh connection and on one that has served a
// request already.
TEST(Transport, EachRequestIsFramedOneWayOnlyAndRefusalsCloseTheConnection) {
  Transport t(Server::Options{});
  const std::string hidden = "GET /hidden HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string behind = "GET /echo?behind HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string length = std::to_string(hidden.size());
  struct Case {
    std::string name;
    std::string bytes;
    int status;
    std::string body;  // of an answered request
  } cases[] = {
      {"bare LF before a length", "GET /plain HTTP/1.1\r\nHost: 127.0.0.1\r\nDummy: x\nContent-Length: " + length + "\r\n\r\n" + hidden, 400, ""},
      {"bare LF before chunked", "POST /plain HTTP/1.1\r\nHost: 127.0.0.1\r\nx:x\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + hidden, 400, ""},
      {"bare LF after the request line", "GET /plain HTTP/1.1\nHost: 127.0.0.1\r\n\r\n", 400, ""},
      {"bare LF ending the head", "GET /plain HTTP/1.1\r\nHost: 127.0.0.1\r\n\n", 400, ""},
      {"LF alone throughout", "GET /plain HTTP/1.1\nHost: 127.0.0.1\nContent-Length: " + length + "\n\n" + hidden, 400, ""},
      {"bare CR in a value", head("GET", "/plain", "X-A: a\rContent-Length: 2\r\n") + "xx", 400, ""},
      {"length and chunked", head("POST", "/plain", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n") + "0\r\n\r\n" + hidden, 400, ""},
      {"chunked and length", head("POST", "/plain", "Transfer-Encoding: chunked\r\nContent-Length: 44\r\n") + "0\r\n\r\n" + hidden, 400, ""},
      {"two differing lengths", head("POST", "/plain", "Content-Length: 3\r\nContent-Length: 30\r\n") + "abc" + hidden, 400, ""},
      {"length with a sign", head("POST", "/plain", "Content-Length: +3\r\n") + "abc", 400, ""},
      {"length list", head("POST", "/plain", "Content-Length: 3, 3\r\n") + "abc", 400, ""},
      {"space before the colon", head("POST", "/plain", "Content-Length : 3\r\n") + "abc", 400, ""},
      {"folded header", head("POST", "/plain", "X-A: 1\r\n Content-Length: 3\r\n") + "abc", 400, ""},
      {"two Host fields", head("GET", "/plain", "Host: attacker.example\r\n"), 400, ""},
      {"chunk size too long", head("POST", "/plain", "Transfer-Encoding: chunked\r\n") + "ffffffffffffffffffff\r\nab\r\n0\r\n\r\n", 400, ""},
      {"chunk size not hex", head("POST", "/plain", "Transfer-Encoding: chunked\r\n") + "zz\r\nab\r\n0\r\n\r\n", 400, ""},
      {"chunk size with 0x", head("POST", "/plain", "Transfer-Encoding: chunked\r\n") + "0x2\r\nab\r\n0\r\n\r\n", 400, ""},
      {"chunk longer than its size", head("POST", "/plain", "Transfer-Encoding: chunked\r\n") + "2\r\nabc\r\n0\r\n\r\n", 400, ""},
      {"chunked not last", head("POST", "/plain", "Transfer-Encoding: chunked, gzip\r\n") + "0\r\n\r\n", 400, ""},
      {"a coding without chunked", head("POST", "/plain", "Transfer-Encoding: gzip\r\n") + "0\r\n\r\n", 400, ""},
      {"chunked twice", head("POST", "/plain", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n") + "0\r\n\r\n", 400, ""},
      {"chunked in HTTP/1.0", "POST /plain HTTP/1.0\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, ""},
      {"another coding before chunked", head("POST", "/plain", "Transfer-Encoding: deflate, chunked\r\n") + "0\r\n\r\n" + hidden, 501, ""},
      {"gzip before chunked", head("POST", "/plain", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n") + "0\r\n\r\n", 501, ""},
      {"absolute target", head("GET", "http://127.0.0.1/plain", ""), 400, ""},
      {"asterisk target", head("OPTIONS", "*", ""), 400, ""},
      {"bad escape in the path", head("GET", "/pl%zzain", ""), 400, ""},
      {"request line too long", head("GET", "/" + std::string(kMaxRequestLine, 'a'), ""), 414, ""},
      {"field line too long", head("GET", "/plain", "X-A: " + std::string(kMaxFieldLine, 'a') + "\r\n"), 431, ""},
      {"REPORT", head("REPORT", "/plain", ""), 501, ""},
      {"SEARCH with a body", head("SEARCH", "/plain", "Content-Length: " + length + "\r\n") + hidden, 501, ""},
      {"PURGE", head("PURGE", "/plain", ""), 501, ""},
      {"LINK", head("LINK", "/plain", ""), 501, ""},
      {"M-SEARCH", head("M-SEARCH", "/plain", ""), 501, ""},
      {"PROPFIND", head("PROPFIND", "/plain", "Content-Length: 0\r\n"), 501, ""},
      {"TRACE", head("TRACE", "/plain", ""), 501, ""},
      {"CONNECT", head("CONNECT", "127.0.0.1:443", ""), 501, ""},
      {"two equal lengths", head("POST", "/plain", "Content-Length: 3\r\nContent-Length: 3\r\n") + "abc", 200, "ok 3"},
      {"chunked with extension and trailer",
       head("POST", "/plain", "Transfer-Encoding: chunked\r\n") + "3;name=v\r\nabc\r\n2 ;x\r\nde\r\n0\r\nX-Trailer: 1\r\n\r\n", 200, "ok 5"},
      {"chunked in any case", head("PUT", "/plain", "Transfer-Encoding: Chunked\r\n") + "1\r\na\r\n0\r\n\r\n", 200, "ok 1"},
      {"? in the query", head("GET", "/echo?q=a?b", ""), 200, "GET /echo?q=a?b "},
      {"an address in the query", head("GET", "/echo?next=http://h/p?z=1", ""), 200, "GET /echo?next=http://h/p?z=1 "},
      {"field values as sent", head("DELETE", "/echo", "X-A: a%41b+c%u0041\r\n"), 200, "DELETE /echo a%41b+c%u0041"},
      {"OPTIONS", head("OPTIONS", "/echo", ""), 200, "OPTIONS /echo "},
      {"a Range the handler judges", head("GET", "/echo", "Range: bytes=zz\r\nX-A: r\r\n"), 200, "GET /echo r"},
  };
  for (const auto& c : cases) {
    for (bool kept : {false, true}) {
      SCOPED_TRACE(c.name + (kept ? " (kept connection)" : " (fresh connection)"));
      int fd = testing::ConnectLoopback(t.port, 30);
      ASSERT_GE(fd, 0);
      if (kept) {
        ASSERT_TRUE(testing::SendAll(fd, head("GET", "/plain", "")));
        ASSERT_NE(testing::ReadAnswer(fd).find("ok 0"), std::string::npos);
      }
      const int before = t.handled.load();
      testing::SendAll(fd, c.bytes + behind);
      ::shutdown(fd, SHUT_WR);
      const std::string all = readToEnd(fd);
      ::close(fd);
      const auto answers = answersIn(all);
      if (answers.size() != (c.status == 200 ? 2u : 1u)) {
        ADD_FAILURE() << answers.size() << " answers: " << all;
        continue;
      }
      if (c.status != 200) {
        EXPECT_EQ(answers[0].status, c.status) << all;
        EXPECT_EQ(answers[0].header("Connection"), "close");
        EXPECT_EQ(answers[0].header("Content-Type"), "application/json; charset=utf-8");
        auto j = base::ParseJSON(answers[0].body);
        ASSERT_TRUE(j && j->is_object()) << answers[0].body;
        EXPECT_FALSE((*j)["error"].get<std::string>().empty());
        EXPECT_FALSE((*j)["code"].get<std::string>().empty());
        EXPECT_EQ(t.handled.load(), before);
      } else {
        EXPECT_EQ(answers[0].status, 200);
        EXPECT_EQ(answers[0].body, c.body);
        EXPECT_EQ(answers[1].body, "GET /echo?behind ");
        EXPECT_EQ(t.handled.load(), before + 2);
      }
    }
  }
}

TEST(Transport, ABodyIsDispatchedOnlyWhenItArrivedWhole) {
  Transport t(Server::Options{});
  struct Case {
    std::string name;
    std::string bytes;
  } cases[] = {
      // Valid JSON, shorter than declared.
      {"shorter than its length", head("PATCH", "/plain", "Content-Length: 100\r\n") + R"({"theme":"dark"})"},
      {"chunked without its last chunk", head("PATCH", "/plain", "Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n"},
      {"chunked cut inside a chunk", head("PATCH", "/plain", "Transfer-Encoding: chunked\r\n") + "a\r\nhello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exchangeHalfClosed(t.port, c.bytes), "");
  }
  EXPECT_EQ(t.handled.load(), 0);
  EXPECT_EQ(t.Get("/plain").body, "ok 0");
}

// A client that asks before sending learns of a body over the limit at once; one within it is
// told to go on.
TEST(Transport, ExpectContinueMeetsTheLimitFirst) {
  Server::Options opt;
  opt.body_limit = [](std::string_view, std::string_view) { return BodyLimit{1024, false}; };
  Transport t(opt);
  int fd = testing::ConnectLoopback(t.port, 30);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testing::SendAll(fd, head("POST", "/plain", "Content-Length: 1025\r\nExpect: 100-continue\r\n")));
  std::string all = readToEnd(fd);  // sent nothing more: the answer and the close come anyway
  ::close(fd);
  EXPECT_EQ(all.substr(0, 12), "HTTP/1.1 413") << all;
  EXPECT_EQ(all.find("100 Continue"), std::string::npos);

  fd = testing::ConnectLoopback(t.port, 30);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testing::SendAll(fd, head("POST", "/plain", "Content-Length: 1024\r\nExpect: 100-continue\r\n")));
  std::string cont;
  char ch;
  while (cont.find("\r\n\r\n") == std::string::npos && ::recv(fd, &ch, 1, 0) == 1) cont += ch;
  EXPECT_EQ(cont, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(testing::SendAll(fd, std::string(1024, 'x')));
  EXPECT_NE(testing::ReadAnswer(fd).find("ok 1024"), std::string::npos);
  ::close(fd);
}

// Refuses what lacks "X-Token: yes", as the workbench's guard refuses what lacks its token.
Server::Options guarded(Server::Options opt) {
  opt.admit = [](Request& r, ResponseWriter& w) {
    if (r.headers.Get("X-Token") == "yes") return true;
    Error(w, "forbidden", 403);
    return false;
  };
  return opt;
}

TEST(Transport, SendersWithoutTheTokenAreRefusedBeforeTheirBody) {
  Server::Options opt = guarded({});
  opt.min_workers = 1;
  opt.max_workers = 2;
  opt.body_budget = 1 << 20;  // less than any one of them declares
  Transport t(opt);
  // They declare 64 MiB and would send a byte now and then; they get their refusal at once.
  std::vector<int> slow;
  for (int i = 0; i < 5; ++i) {
    int fd = testing::ConnectLoopback(t.port, 30);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing::SendAll(fd, head("PATCH", "/plain", "Content-Length: 67108864\r\n") + "{"));
    slow.push_back(fd);
  }
  for (int fd : slow) {
    std::string all = readToEnd(fd);
    EXPECT_EQ(all.substr(0, 12), "HTTP/1.1 403") << all;
    EXPECT_NE(all.find("forbidden"), std::string::npos);
    ::close(fd);
  }
  EXPECT_EQ(t.handled.load(), 0);
  RawResponse probe = testing::Request(t.port, "PATCH", "/plain", {{"X-Token", "yes"}}, R"({"theme":"dark"})");
  EXPECT_EQ(probe.body, "ok 16");
  // On a kept connection too: a request sent right behind an admitted one is checked itself.
  std::string all = exchangeHalfClosed(t.port, head("PATCH", "/plain", "X-Token: yes\r\nContent-Length: 2\r\n") + "{}" +
                                                   head("PATCH", "/plain", "Content-Length: 2\r\n") + "{}");
  EXPECT_NE(all.find("ok 2"), std::string::npos) << all;
  EXPECT_NE(all.find("HTTP/1.1 403"), std::string::npos) << all;
  EXPECT_EQ(t.handled.load(), 2);
}

TEST(Transport, SlowBodiesHoldNoWorkerAndTheSlowestGiveWayToOthers) {
  constexpr size_t kLarge = 64 << 10, kSmall = 1 << 10;
  Server::Options opt = guarded({});
  opt.min_workers = 1;
  opt.max_workers = 2;
  opt.header_timeout_sec = 120;
  opt.body_budget = 4 * kLarge + 40 * kSmall;  // exactly what the slow senders below declare
  size_t before = processThreads();
  Transport t(opt);
  // Far more senders than workers declare a body and send one byte of it.
  auto startBody = [&](size_t declared) {
    int fd = testing::ConnectLoopback(t.port, 60);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(testing::SendAll(fd, head("PUT", "/plain", "X-Token: yes\r\nContent-Length: " + std::to_string(declared) + "\r\n") + "x"));
    return fd;
  };
  std::vector<int> large, small;
  for (int i = 0; i < 4; ++i) large.push_back(startBody(kLarge));
  for (int i = 0; i < 40; ++i) small.push_back(startBody(kSmall));
  // A probe with a body is answered: the room it needs is taken from the oldest slow sender.
  RawResponse probe = testing::Request(t.port, "PATCH", "/plain", {{"X-Token", "yes"}}, std::string(1000, 'y'));
  EXPECT_EQ(probe.body, "ok 1000");
  EXPECT_TRUE(testing::WaitFor([&] { return closedNow(large[0]); }, std::chrono::seconds(30)));
  EXPECT_EQ(countClosed(small), 0u);  // the others are still being waited for
  // The acceptor, at most two workers, the peer watcher: no thread per sender.
  EXPECT_LE(processThreads(), before + 6);
  EXPECT_EQ(t.handled.load(), 1);
  // One of them that finishes is served.
  ASSERT_TRUE(testing::SendAll(small.back(), std::string(kSmall - 1, 'x')));
  EXPECT_NE(testing::ReadAnswer(small.back()).find("ok 1024"), std::string::npos);
  for (int fd : large) ::close(fd);
  for (int fd : small) ::close(fd);
}

TEST(Transport, IdleConnectionsBeyondTheCapGiveWayOldestFirst) {
  Server::Options opt;
  opt.max_connections = 8;
  opt.keep_alive_sec = 120;
  Transport t(opt);
  // Each made a request and keeps its connection, idle.
  std::vector<int> idle;
  for (int i = 0; i < 20; ++i) {
    int fd = testing::ConnectLoopback(t.port, 60);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing::SendAll(fd, "GET /plain HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_NE(testing::ReadAnswer(fd).find("ok 0"), std::string::npos) << i;
    idle.push_back(fd);
  }
  EXPECT_EQ(t.Get("/plain").body, "ok 0");
  // The server holds no more than its cap: the oldest went first, the newest are still served.
  EXPECT_TRUE(testing::WaitFor([&] { return countClosed(idle) >= 20 - 7; }, std::chrono::seconds(30)));
  EXPECT_TRUE(closedNow(idle[0]));
  ASSERT_TRUE(testing::SendAll(idle.back(), "GET /plain HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_NE(testing::ReadAnswer(idle.back()).find("ok 0"), std::string::npos);
  for (int fd : idle) ::close(fd);
}

TEST(Transport, UnfinishedHeadsShareABoundedAllowance) {
  Server::Options opt;
  opt.head_budget = 1 << 20;
  opt.header_timeout_sec = 120;
  Transport t(opt);
  // Each sends 200 KiB of a head that never ends: all of them together would hold 3.2 MiB.
  std::vector<int> heads;
  for (int i = 0; i < 16; ++i) {
    int fd = testing::ConnectLoopback(t.port, 60);
    ASSERT_GE(fd, 0);
    std::string part = "GET /plain HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    while (part.size() < (200 << 10)) part += "X-Pad: " + std::string(4000, 'p') + "\r\n";
    ASSERT_TRUE(testing::SendAll(fd, part)) << i;
    heads.push_back(fd);
  }
  EXPECT_TRUE(testing::WaitFor([&] { return countClosed(heads) >= 16 - 5; }, std::chrono::seconds(30)));
  EXPECT_TRUE(closedNow(heads[0]));
  EXPECT_FALSE(closedNow(heads.back()));
  EXPECT_EQ(t.Get("/plain").body, "ok 0");
  for (int fd : heads) ::close(fd);
}

TEST(Transport, TheHeadLimitIsExact) {
  Transport t(Server::Options{});
  auto headOf = [](size_t total) {
    std::string h = "GET /plain HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    while (h.size() + 4000 + 2 < total) h += "X-Pad: " + std::string(4000 - 9, 'p') + "\r\n";
    std::string last = "X-End: ";
    last += std::string(total - h.size() - last.size() - 4, 'e');
    return h + last + "\r\n\r\n";
  };
  struct Case {
    size_t size;
    std::string status;
  } cases[] = {{kMaxHeadBytes, "200"}, {kMaxHeadBytes + 1, "431"}, {kMaxHeadBytes + 6, "431"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string h = headOf(c.size);
    ASSERT_EQ(h.size(), c.size);
    std::string all = exchangeHalfClosed(t.port, h);
    ASSERT_GT(all.size(), 12u);
    EXPECT_EQ(all.substr(9, 3), c.status);
  }
}

}  // namespace
}  // namespace velmora::http

namespace velmora::http {
namespace {

// Only the process's own user is served, over 127.0.0.1 and [::1]: another user's client is
// closed before its request is read (no answer, the handler never runs), and the log says so
// once for that uid however often it comes back.
TEST(Transport, OnlyTheOwnersClientsAreServed) {
  const std::string skip = testing::SkipWithoutOtherUser();
  for (const std::string host : {"127.0.0.1", "::1"}) {
    Transport t(Server::Options{}, host);
    const std::string url = "http://" + (host == "::1" ? "[::1]" : host) + ":" + std::to_string(t.port) + "/x";
    platform::ProcessOptions own;
    own.program = "/usr/bin/curl";
    own.args = {"-q", "-s", "-g", "--noproxy", "*", "--max-time", "20", url};
    auto mine = platform::Run(base::Context::Background(), own);
    ASSERT_TRUE(mine.has_value());
    EXPECT_EQ(mine->stdout_data, "ok 0") << host;
    EXPECT_EQ(t.handled.load(), 1) << host;
    if (!skip.empty()) continue;
    ::testing::internal::CaptureStderr();
    auto first = testing::CurlAsOtherUser(url);
    auto second = testing::CurlAsOtherUser(url, {"-X", "POST", "-d", "x"});
    const std::string log = ::testing::internal::GetCapturedStderr();
    for (const auto* r : {&first, &second}) {
      EXPECT_NE(r->exit_code, 0) << host;
      EXPECT_EQ(r->stdout_data, "") << host;
    }
    EXPECT_EQ(t.handled.load(), 1) << host;
    const std::string said = "connections of uid " + std::to_string(testing::kOtherUid) + " are closed";
    const size_t at = log.find(said);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(said, at + 1), std::string::npos) << log;
    // The owner is still served after them.
    mine = platform::Run(base::Context::Background(), own);
    ASSERT_TRUE(mine.has_value());
    EXPECT_EQ(mine->stdout_data, "ok 0") << host;
  }
  if (!skip.empty()) GTEST_SKIP() << skip;
}

}  // namespace
}  // namespace velmora::http
