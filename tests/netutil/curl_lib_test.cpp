#include "netutil/curl_lib.h"

#include <link.h>

#include <atomic>
#include <barrier>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "netutil/http.h"
#include "netutil/url.h"
#include "support/fake_http.h"

namespace velmora::netutil {
namespace {

bool loaded(const char* name) {
  struct Seek {
    const char* name;
    bool found = false;
  } seek{name};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<Seek*>(data);
        if (info->dlpi_name && std::strstr(info->dlpi_name, s->name)) s->found = true;
        return 0;
      },
      &seek);
  return seek.found;
}

// libcurl's set brings GnuTLS for protocols no request enables; loading it must not start
// GnuTLS (its constructor asks the program first).
TEST(CurlLibrary, LoadsWithoutStartingGnuTLS) {
  CurlUse use;
  ASSERT_TRUE(use) << CurlLoadError();
  if (!loaded("libgnutls.so")) GTEST_SKIP() << "this libcurl does not load GnuTLS";
  EXPECT_GE(GnuTLSStartsSkipped(), 1);
}

// A quiet network lets the library go (the pool's connections with it), a running call or a
// pool in use keeps it, and the next call opens it again, also while calls race a closing.
TEST(CurlLibrary, ClosesWhenQuietAndOpensAgainForTheNextCall) {
  const bool linked = loaded("libcurl.so");  // then closing cannot unmap it
  testing::FakeHttpServer srv;
  srv.Reply("GET", "/ping", testing::FakeReply::Bytes("pong", "text/plain"));
  auto t = NewTransport();
  ClientOptions o;
  o.transport = t;
  Client c(o);
  const base::Context bg = base::Context::Background();
  auto ping = [&] {
    auto r = c.Get(bg, srv.URL() + "/ping");
    return r && r->body == "pong";
  };

  ASSERT_TRUE(ping());
  ASSERT_TRUE(CurlOpen());
  {
    CurlUse running;
    EXPECT_FALSE(CloseCurlIfQuiet(std::chrono::seconds(0)));
  }
  EXPECT_FALSE(CloseCurlIfQuiet(std::chrono::hours(1)));  // used just now
  EXPECT_TRUE(CurlOpen());
  ASSERT_TRUE(ping());

  const int64_t opened = t->ConnectionsOpened();
  EXPECT_TRUE(CloseCurlIfQuiet(std::chrono::seconds(0)));
  EXPECT_FALSE(CurlOpen());
  if (!linked) {
    EXPECT_FALSE(loaded("libcurl.so"));
  }
  auto u = ParseURL("http://example.com:8080/a?b=1");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->port, "8080");
  ASSERT_TRUE(ping());
  EXPECT_EQ(t->ConnectionsOpened(), opened + 1);  // the pooled connection went with the library

  // Calls on four threads while the library is closed whenever it is quiet; the threads end
  // after it has been closed under them.
  std::atomic<int> failed{0};
  std::atomic<bool> done{false};
  std::barrier step(5);
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        if (!ping() || !ParseURL("https://example.com/x")) failed.fetch_add(1);
      }
      step.arrive_and_wait();  // through the calls
      step.arrive_and_wait();  // the library closed
    });
  }
  std::thread closer([&] {
    while (!done.load()) CloseCurlIfQuiet(std::chrono::seconds(0));
  });
  step.arrive_and_wait();
  done.store(true);
  closer.join();
  EXPECT_TRUE(CloseCurlIfQuiet(std::chrono::seconds(0)));
  step.arrive_and_wait();
  for (auto& w : workers) w.join();
  EXPECT_EQ(failed.load(), 0);
  ASSERT_TRUE(ping());
}

}  // namespace
}  // namespace velmora::netutil
