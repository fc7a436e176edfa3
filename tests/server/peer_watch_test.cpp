// A POST whose client leaves while it runs has its context cancelled (a stopped chat turn ends its
// model call); one whose client waits for the answer is left alone.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "raw_http.h"
#include "server/http/http.h"

namespace velmora::server::http {
namespace {

using namespace std::chrono_literals;

struct Watched {
  std::atomic<int> started{0};
  std::atomic<int> cancelled{0};
  std::atomic<int> finished{0};
  Server srv{[this](ResponseWriter& w, Request& r) {
               started++;
               // Waits for its context, or 3 s at most (the answered case).
               auto end = std::chrono::steady_clock::now() + 3s;
               while (!r.ctx.Done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
               if (r.ctx.Done()) cancelled++;
               finished++;
               w.Write("done");
             },
             Server::Options{}};
  int port = -1;
  std::thread serving;
  Watched() {
    port = srv.Bind("127.0.0.1", 0);
    serving = std::thread([this] { srv.Serve(); });
  }
  ~Watched() {
    srv.Shutdown(std::chrono::seconds(2));
    serving.join();
  }
  template <class F>
  bool waitFor(F f) {
    auto end = std::chrono::steady_clock::now() + 20s;
    while (!f()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
};

TEST(PeerWatch, ClientThatLeavesCancelsTheRequest) {
  Watched t;
  int fd = testing::ConnectLoopback(t.port, 5);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testing::SendAll(fd, "POST /turn HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}"));
  ASSERT_TRUE(t.waitFor([&] { return t.started.load() == 1; }));
  ::close(fd);
  ASSERT_TRUE(t.waitFor([&] { return t.finished.load() == 1; }));
  EXPECT_EQ(t.cancelled.load(), 1);
}

TEST(PeerWatch, ClientThatWaitsGetsItsAnswer) {
  Watched t;
  testing::RawResponse r = testing::Request(t.port, "POST", "/turn", {}, "{}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "done");
  EXPECT_EQ(t.cancelled.load(), 0);
}

}  // namespace
}  // namespace velmora::server::http
