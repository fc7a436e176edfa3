#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "server/events.h"
#include "test_env.h"

namespace velmora::server {
namespace {

TEST(Hub, SendWithoutSubscribersAndUnencodableData) {
  Hub hub;
  hub.send("job", Json{{"a", 1}});  // nothing to deliver to
  auto s = hub.subscribe();
  hub.send("bad", Json(std::nan("")));
  hub.send("job", Json{{"runId", "r1"}});
  auto ev = s->Next(base::Context::Background(), std::chrono::milliseconds(10));
  ASSERT_TRUE(ev);
  // Envelope key order: data, then type.
  EXPECT_EQ(*ev, "{\"data\":{\"runId\":\"r1\"},\"type\":\"job\"}");
  EXPECT_FALSE(s->Next(base::Context::Background(), std::chrono::milliseconds(1)));
}

TEST(Hub, StalledSubscriberLosesOverflowOnlyForItself) {
  Hub hub;
  auto stalled = hub.subscribe();
  auto reader = hub.subscribe();
  auto start = std::chrono::steady_clock::now();
  int got = 0;
  for (int i = 0; i < 1000; ++i) {
    hub.send("job", Json{{"i", i}});
    while (reader->Next(base::Context::Background(), std::chrono::milliseconds(0))) ++got;
  }
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(got, 1000);
  EXPECT_EQ(stalled->Pending(), Hub::kQueueSize);
  // The stalled one kept the first 64, then reads again and gets new events.
  auto first = stalled->Next(base::Context::Background(), std::chrono::milliseconds(0));
  EXPECT_EQ(*first, "{\"data\":{\"i\":0},\"type\":\"job\"}");
  hub.send("job", Json{{"i", "late"}});
  for (int i = 1; i < 64; ++i) stalled->Next(base::Context::Background(), std::chrono::milliseconds(0));
  auto late = stalled->Next(base::Context::Background(), std::chrono::milliseconds(0));
  ASSERT_TRUE(late);
  EXPECT_EQ(*late, "{\"data\":{\"i\":\"late\"},\"type\":\"job\"}");
  // Never waited on anybody: a thousand sends take far less than one poll interval each.
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(Hub, ServeNeedsAStreamingWriter) {
  Hub hub;
  http::RecordingWriter w;
  auto r = testing::MakeRequest("GET", "/api/events");
  hub.serve(w, r);
  EXPECT_EQ(w.Code(), 500);
  EXPECT_EQ(w.Body(), "streaming unsupported\n");
  EXPECT_EQ(hub.subscribers(), 0u);
}

}  // namespace
}  // namespace velmora::server
