#include "netutil/host_backoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "netutil/http.h"
#include "support/fake_http.h"

namespace velmora::netutil {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::FakeReply;

const base::Context& Bg() {
  static base::Context c = base::Context::Background();
  return c;
}

// Unreachable hosts (name not found, port closed) are told apart from hosts that answered or
// were cut mid-way, and each gets a message a user can act on instead of the transport's text.
TEST(Unreachable, ClassifiedAndGivenAFriendlyMessage) {
  TransportOptions o;
  o.resolver = [](const base::Context&, const std::string&) -> base::Result<std::vector<std::string>> {
    return base::Fail("no such host");
  };
  ClientOptions co;
  co.transport = Transport::New(o);
  Client named(co);
  auto lookup = named.Get(Bg(), "http://nowhere.test/x");
  ASSERT_FALSE(lookup);
  EXPECT_TRUE(IsUnreachable(lookup.error()));
  EXPECT_EQ(FriendlyNetworkError(lookup.error()), "找不到服务器地址，请检查网络连接、地址是否填写正确，或代理设置");

  Client plain;
  auto refused = plain.Get(Bg(), "http://127.0.0.1:" + std::to_string(testing::ClosedLoopbackPort()) + "/x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsUnreachable(refused.error())) << refused.error().message();
  EXPECT_EQ(FriendlyNetworkError(refused.error()), "无法连接到服务器，请确认服务已启动、地址和端口正确，或检查网络与代理设置");

  FakeHttpServer srv;
  srv.Reply("GET", "/x", FakeReply::Bytes("boom", "text/plain", 500));
  auto answered = plain.Get(Bg(), srv.URL() + "/x");
  ASSERT_TRUE(answered);
  EXPECT_FALSE(IsUnreachable(base::Error("EOF")));
  EXPECT_FALSE(IsUnreachable(base::Error::Prefix("x: ", base::CancelledError())));
}

// Asked about several addresses in turn (every request asks about its service's), each is
// answered for its own origin.
TEST(HostBackoff, AddressesAskedInTurnAreEachTheirOwn) {
  HostBackoff hold(1h);
  TransportError refused;
  refused.unreachable = true;
  base::Error gone = base::Error("connect: connection refused").WithPayload(refused);
  hold.Note("http://down.test:9000/x", &gone);
  ASSERT_TRUE(hold.Blocked("http://down.test:9000/x"));
  struct Case {
    const char* url;
    bool held;
  } cases[] = {
      {"http://down.test:9000/api/community", true}, {"http://up.test:9000/api/community", false},
      {"http://down.test:9000/api/community", true}, {"http://down.test:9001/api/community", false},
      {"not a url", false},                          {"http://down.test:9000/", true},
      {"http://down.test:9000/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(hold.Blocked(c.url).has_value(), c.held) << c.url;
  hold.Note("http://down.test:9000/", nullptr);  // an answer ends the hold
  EXPECT_FALSE(hold.Blocked("http://down.test:9000/api/community"));
}

TEST(HostBackoff, HoldsAnUnreachableOriginThenLetsItBeAskedAgain) {
  std::atomic<int> lookups{0};
  TransportOptions o;
  o.resolver = [&](const base::Context&, const std::string&) -> base::Result<std::vector<std::string>> {
    lookups++;
    return base::Fail("no such host");
  };
  ClientOptions co;
  co.transport = Transport::New(o);
  Client c(co);
  HostBackoff hold(150ms);
  const std::string url = "http://nowhere.test/a";

  auto call = [&](const std::string& u) -> base::Result<Response> {
    if (auto held = hold.Blocked(u)) return base::Fail(*held);
    auto r = c.Get(Bg(), u);
    hold.Note(u, r ? nullptr : &r.error());
    return r;
  };
  ASSERT_FALSE(call(url));
  EXPECT_EQ(lookups.load(), 1);
  // Other paths of the same origin are held too, and fail with the first error at once.
  auto again = call("http://nowhere.test/b?w=1");
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsUnreachable(again.error()));
  EXPECT_EQ(lookups.load(), 1);
  // Another origin (another port) is its own.
  ASSERT_FALSE(call("http://nowhere.test:8080/a"));
  EXPECT_EQ(lookups.load(), 2);

  std::this_thread::sleep_for(200ms);
  ASSERT_FALSE(call(url));
  EXPECT_EQ(lookups.load(), 3);

  // A cancelled call keeps the hold; any other outcome ends it.
  base::Error cancelled = base::CancelledError();
  hold.Note(url, &cancelled);
  EXPECT_TRUE(hold.Blocked(url));
  hold.Note(url, nullptr);
  EXPECT_FALSE(hold.Blocked(url));
  base::Error other("EOF");
  hold.Note(url, &other);
  EXPECT_FALSE(hold.Blocked(url));
}

}  // namespace
}  // namespace velmora::netutil
