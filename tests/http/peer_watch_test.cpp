// A POST whose client leaves while it runs has its context cancelled (a stopped chat turn ends its
// model call); one whose client waits for the answer is left alone.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/raw_http.h"
#include "http/http.h"
#include "http/peer_watch.h"
#include "support/wait.h"

namespace velmora::http {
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

// Requests share one watcher: of two running POSTs only the one whose client left is cancelled,
// and the other still gets its answer.
TEST(PeerWatch, OnlyTheRequestWhoseClientLeftIsCancelled) {
  Watched t;
  int leaving = testing::ConnectLoopback(t.port, 5);
  ASSERT_GE(leaving, 0);
  ASSERT_TRUE(testing::SendAll(leaving, "POST /turn HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}"));
  testing::RawResponse stayed;
  std::thread staying([&] { stayed = testing::Request(t.port, "POST", "/turn", {}, "{}"); });
  ASSERT_TRUE(t.waitFor([&] { return t.started.load() == 2; }));
  ::close(leaving);
  staying.join();
  EXPECT_EQ(stayed.status, 200);
  EXPECT_EQ(stayed.body, "done");
  EXPECT_EQ(t.cancelled.load(), 1);
}

// The watcher itself, on socket pairs: the peer's close (or shutdown of its writing side) cancels
// once the grace is over; a socket forgotten first never does.
TEST(PeerWatcher, CancelsOnThePeersCloseOnlyWhileWatched) {
  struct Case {
    const char* name;
    bool forget_first;
    bool shutdown_only;
    bool want_cancel;
  };
  for (const Case& c : {Case{"peer closes", false, false, true}, Case{"peer shuts down its side", false, true, true},
                        Case{"forgotten before the close", true, false, false}}) {
    PeerWatcher watcher(std::chrono::milliseconds(0));
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    auto [ctxMade, cancel] = base::WithCancel(base::Context::Background());
    base::Context ctx = ctxMade;
    // A second socket stays open throughout: only the closed one is acted on.
    int other[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
    auto [otherCtxMade, otherCancel] = base::WithCancel(base::Context::Background());
    base::Context otherCtx = otherCtxMade;
    uint64_t keep = watcher.Watch(other[0], otherCancel);
    uint64_t id = watcher.Watch(sv[0], cancel);
    if (c.forget_first) watcher.Forget(id);
    if (c.shutdown_only) {
      ::shutdown(sv[1], SHUT_WR);
    } else {
      ::close(sv[1]);
    }
    if (c.want_cancel) {
      EXPECT_TRUE(testing::WaitFor([&] { return ctx.Done(); }, std::chrono::seconds(20))) << c.name;
      EXPECT_EQ(watcher.Size(), 1u) << c.name;  // the cancelled one is gone
    } else {
      // A later watch that fires shows the thread has looked at the closed socket by then.
      int probe[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, probe), 0);
      auto [probeCtxMade, probeCancel] = base::WithCancel(base::Context::Background());
      base::Context probeCtx = probeCtxMade;
      uint64_t p = watcher.Watch(probe[0], probeCancel);
      ::close(probe[1]);
      EXPECT_TRUE(testing::WaitFor([&] { return probeCtx.Done(); }, std::chrono::seconds(20)));
      watcher.Forget(p);
      ::close(probe[0]);
      EXPECT_FALSE(ctx.Done()) << c.name;
    }
    EXPECT_FALSE(otherCtx.Done()) << c.name;
    watcher.Forget(id);
    watcher.Forget(keep);
    EXPECT_EQ(watcher.Size(), 0u);
    ::close(sv[0]);
    if (c.shutdown_only) ::close(sv[1]);
    ::close(other[0]);
    ::close(other[1]);
  }
}

// Requests on many workers at once: each is watched from its own thread, and only those whose
// peer left are cancelled, whichever thread watched them.
TEST(PeerWatcher, WatchesFromManyThreadsCancelOnlyTheLeft) {
  PeerWatcher watcher(std::chrono::milliseconds(0));
  constexpr int kThreads = 24;
  struct Slot {
    int sv[2] = {-1, -1};
    base::Context ctx = base::Context::Background();
    uint64_t id = 0;
  };
  std::vector<Slot> slots(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, slots[i].sv), 0);
    threads.emplace_back([&, i] {
      auto [ctx, cancel] = base::WithCancel(base::Context::Background());
      slots[i].ctx = ctx;
      slots[i].id = watcher.Watch(slots[i].sv[0], cancel);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(watcher.Size(), static_cast<size_t>(kThreads));
  for (int i = 1; i < kThreads; i += 2) ::close(slots[i].sv[1]);
  for (int i = 1; i < kThreads; i += 2) {
    EXPECT_TRUE(testing::WaitFor([&] { return slots[i].ctx.Done(); }, std::chrono::seconds(20))) << i;
  }
  EXPECT_TRUE(testing::WaitFor([&] { return watcher.Size() == kThreads / 2; }, std::chrono::seconds(20)));
  for (int i = 0; i < kThreads; i += 2) EXPECT_FALSE(slots[i].ctx.Done()) << i;
  for (auto& s : slots) watcher.Forget(s.id);
  EXPECT_EQ(watcher.Size(), 0u);
  for (int i = 0; i < kThreads; ++i) {
    ::close(slots[i].sv[0]);
    if (i % 2 == 0) ::close(slots[i].sv[1]);
  }
}

}  // namespace
}  // namespace velmora::http
