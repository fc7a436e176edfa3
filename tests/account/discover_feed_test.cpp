// The discovery wall against services that answer slowly or not at all: a feed that only runs
// into its deadline is that request's own failure and leaves the service reachable for sign-in
// and check-in; a service whose port is closed is held as unreachable.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "account/manager.h"
#include "netutil/host_backoff.h"
#include "support/fake_http.h"
#include "support/fake_site.h"

namespace velmora::account {
namespace {

using base::Json;
using namespace std::chrono_literals;
using testing::FakeReply;
using testing::FakeSite;
using testing::FakeTcpServer;
using testing::RecordedRequest;

// A signed-in account on the given base with a short wall deadline and its own host hold.
struct Account {
  std::shared_ptr<netutil::HostBackoff> backoff = std::make_shared<netutil::HostBackoff>(std::chrono::minutes(5));
  std::shared_ptr<site::Client> client;
  std::shared_ptr<Manager> mgr;
  std::mutex mu;
  std::map<std::string, Json> kv;

  explicit Account(std::string base) {
    site::ClientConfig cfg;
    cfg.version = "vtest";
    cfg.base = [base] { return base; };
    cfg.token = []() -> base::Result<std::string> { return std::string("tok"); };
    cfg.backoff = backoff;
    client = std::make_shared<site::Client>(std::move(cfg));
    AccountEnv env;
    env.site = [this] { return client; };
    env.loadToken = []() -> base::Result<std::string> { return std::string("tok"); };
    env.kvGet = [this](const std::string& k) {
      std::lock_guard<std::mutex> l(mu);
      return kv.count(k) ? kv[k] : Json(nullptr);
    };
    env.kvSet = [this](const std::string& k, const Json& v) {
      std::lock_guard<std::mutex> l(mu);
      kv[k] = v;
    };
    env.discoverDeadline = 300ms;
    mgr = std::make_shared<Manager>(std::move(env));
  }
  bool held() { return backoff->Blocked(client->Base() + "/api/boot").has_value(); }
};

// Answers that never come until the test ends.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [this] { return open; });
  }
  void release() {
    {
      std::lock_guard<std::mutex> l(mu);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(DiscoveryFeed, ASlowFeedIsItsOwnFailureAndTheServiceStaysReachable) {
  FakeSite site;
  Gate gate;
  struct Release {
    Gate& g;
    ~Release() { g.release(); }
  } release{gate};
  site.API("GET", "/api/works/feed", [&](const RecordedRequest&) {
    gate.wait();
    return FakeReply::Json(R"({"items":[]})");
  });
  site.API("GET", "/api/boot", FakeReply::Json(R"({"topics":[]})"));
  site.API("GET", "/data/catalog.json", FakeReply::Json(R"({"resources":[]})"));
  site.API("POST", "/api/wallet/checkin", FakeReply::Json(R"({"ok":true,"points":5})"));
  // Three calls at once answered together: three connections stay open for the wall's three
  // requests to reuse.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  site.API("GET", "/api/warm", [&](const RecordedRequest&) {
    std::unique_lock<std::mutex> l(mu);
    ++arrived;
    cv.notify_all();
    cv.wait(l, [&] { return arrived >= 3; });
    return FakeReply::Json("{}");
  });
  Account a(site.URL());
  std::vector<std::thread> warm;
  for (int i = 0; i < 3; ++i) {
    warm.emplace_back([&] { EXPECT_TRUE(a.client->GetPublic(base::Context::Background(), "/api/warm")); });
  }
  for (auto& t : warm) t.join();

  for (int round = 0; round < 3; ++round) {
    Json wall = a.mgr->Discover(base::Context::Background());
    EXPECT_EQ(wall["offline"], true) << round;
    EXPECT_FALSE(a.held()) << round;
    auto checkin = a.mgr->Checkin(base::Context::Background());
    ASSERT_TRUE(checkin) << checkin.error().message();
    EXPECT_EQ((*checkin)["points"], 5);
  }
}

TEST(DiscoveryFeed, AServiceThatAcceptsAndNeverAnswersIsNotHeldUnreachable) {
  Gate gate;
  FakeTcpServer silent([&](int fd) {
    (void)FakeTcpServer::ReadRequestHead(fd);
    gate.wait();
  });
  struct Release {
    Gate& g;
    ~Release() { g.release(); }
  } release{gate};
  Account a(silent.URL());
  Json wall = a.mgr->Discover(base::Context::Background());
  EXPECT_EQ(wall["offline"], true);
  EXPECT_EQ(wall["items"], Json::array());
  EXPECT_FALSE(a.held());
}

TEST(DiscoveryFeed, AClosedPortIsHeldUnreachable) {
  // A port that was just free and has nobody listening.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int port = ntohs(addr.sin_port);
  Account a("http://127.0.0.1:" + std::to_string(port));
  Json wall = a.mgr->Discover(base::Context::Background());
  ::close(fd);
  EXPECT_EQ(wall["offline"], true);
  EXPECT_TRUE(a.held());
  auto checkin = a.mgr->Checkin(base::Context::Background());
  ASSERT_FALSE(checkin);
  EXPECT_NE(checkin.error().message().find("无法连接网站"), std::string::npos) << checkin.error().message();
}

}  // namespace
}  // namespace velmora::account
