// The transport's limits on a real loopback socket: streams, workers, bodies held at once.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "raw_http.h"
#include "server/http/http.h"

namespace velmora::server::http {
namespace {

using testing::RawResponse;

// Requests to /hold/... stay in the handler until Release; /stream answers a stream that runs
// until the client leaves; everything else answers "ok" with the body size.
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

class Transport {
 public:
  explicit Transport(Server::Options opt)
      : srv_([this](ResponseWriter& w, Request& r) { handle(w, r); }, opt) {
    port = srv_.Bind("127.0.0.1", 0);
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

 private:
  void handle(ResponseWriter& w, Request& r) {
    if (r.path.rfind("/hold", 0) == 0) gate.Wait();
    if (r.path == "/stream") {
      w.Stream([](StreamSink& s) {
        while (s.Write("x\n")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      });
      return;
    }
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
  opt.body_wait = std::chrono::milliseconds(300);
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
  const size_t limit = kMaxBodyBytes;
  struct Case {
    std::string name;
    std::string head;
    size_t send;  // body bytes sent after the head
    bool chunked;
  } cases[] = {
      {"announced larger", "POST /plain HTTP/1.1\r\nContent-Length: " + std::to_string(limit + 1) + "\r\n", limit, false},
      {"chunked past the limit", "PUT /plain HTTP/1.1\r\nTransfer-Encoding: chunked\r\n", limit + (1 << 20), true},
      {"GET announced larger", "GET /plain HTTP/1.1\r\nContent-Length: " + std::to_string(limit + 1) + "\r\n", 0, false},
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

}  // namespace
}  // namespace velmora::server::http
