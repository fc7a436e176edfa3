// The shared fetcher of the service's images: one download per key, a waiter that gives up, the
// back-off on busy answers and the slot limit.
#include "works/pack_fetcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "site/client.h"

namespace velmora::works {
namespace {

using namespace std::chrono_literals;

using Pair = std::pair<std::string, std::string>;

// Checks how PackImageFetcher runs a download function supplied by the caller. Calls that overlap
// on one key share a single run and its result, while different keys compete for the number of
// slots given to the constructor. Busy answers are tried again after growing waits, and each
// waiter can give up by its own context or by the fetcher's deadline. The tests count runs with
// atomics, as the functions may run on several threads, and their sleeps are tuned to each other,
// so changing one delay means checking the rest.
TEST(Fetcher, OneDownloadPerKeySharedByEveryWaiter) {
  PackImageFetcher f(4);
  std::atomic<int> calls{0};
  auto slow = [&](const base::Context& ctx) -> base::Result<Pair> {
    ++calls;
    base::Sleep(ctx, 300ms);
    return Pair{"bytes", "image/png"};
  };
  PackFetchResult a, b;
  std::thread t1([&] { a = f.fetch(base::Context::Background(), "k", slow); });
  std::thread t2([&] {
    // Starting 50 ms late puts the second call well inside the 300 ms download, so it joins
    // instead of starting another.
    std::this_thread::sleep_for(50ms);
    b = f.fetch(base::Context::Background(), "k", slow);
  });
  t1.join();
  t2.join();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(a.err);
  EXPECT_EQ(a.data, "bytes");
  EXPECT_EQ(b.data, "bytes");
  EXPECT_EQ(b.ct, "image/png");

  // After the download ended, the same key downloads again.
  auto c = f.fetch(base::Context::Background(), "k", slow);
  // A second run shows that finished results are not kept for later calls.
  EXPECT_EQ(calls.load(), 2);
}

TEST(Fetcher, AWaiterThatGivesUpLeavesTheDownloadRunning) {
  PackImageFetcher f(4);
  std::atomic<int> calls{0};
  auto slow = [&](const base::Context& ctx) -> base::Result<Pair> {
    ++calls;
    base::Sleep(ctx, 600ms);
    return Pair{"late", "image/png"};
  };
  PackFetchResult patient;
  std::thread t([&] { patient = f.fetch(base::Context::Background(), "k", slow); });
  // Gives the patient call time to start the download first.
  std::this_thread::sleep_for(20ms);
  // The waiter's limit of 150 ms ends long before the 600 ms download, so returning in under 500
  // ms proves it did not wait for the end.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 150ms);
  auto t0 = base::Clock::now();
  auto impatient = f.fetch(ctx, "k", slow);
  cancel();
  EXPECT_LT(base::Clock::now() - t0, 500ms);
  ASSERT_TRUE(impatient.err);
  EXPECT_TRUE(impatient.err->Is(base::ErrorKind::kDeadlineExceeded));
  t.join();
  EXPECT_EQ(patient.data, "late");
  // One run in total: giving up neither stopped the shared download nor caused a new one.
  EXPECT_EQ(calls.load(), 1);
}

TEST(Fetcher, BusyAnswersBackOffOtherErrorsEndAtOnce) {
  PackImageFetcher f(4);
  // A short first wait keeps the doubling waits within test time.
  f.backoff = 20ms;
  std::atomic<int> calls{0};
  auto busy = [&](const base::Context&) -> base::Result<Pair> {
    ++calls;
    return base::Fail(site::MakeAPIError(site::APIError{503, "busy", "", ""}));
  };
  auto t0 = base::Clock::now();
  auto r = f.fetch(base::Context::Background(), "b", busy);
  auto took = base::Clock::now() - t0;
  ASSERT_TRUE(r.err);
  ASSERT_TRUE(r.err->As<site::APIError>());
  EXPECT_EQ(r.err->As<site::APIError>()->Status, 503);
  // Three runs but 140 ms: two waits would add up to only 60 ms, so a wait follows the last try as
  // well.
  EXPECT_EQ(calls.load(), 3);
  EXPECT_GE(took, 140ms);  // 20 + 40 + 80

  calls = 0;
  auto missing = [&](const base::Context&) -> base::Result<Pair> {
    ++calls;
    return base::Fail(site::MakeAPIError(site::APIError{404, "", "", ""}));
  };
  auto m = f.fetch(base::Context::Background(), "m", missing);
  ASSERT_TRUE(m.err);
  // A 404 is not a busy answer, so it is not tried again.
  EXPECT_EQ(calls.load(), 1);

  calls = 0;
  auto recovers = [&](const base::Context&) -> base::Result<Pair> {
    // Runs 1 and 2 answer 429 and run 3 succeeds, which is the last try allowed.
    if (++calls < 3) return base::Fail(site::MakeAPIError(site::APIError{429, "", "", ""}));
    return Pair{"ok", "image/gif"};
  };
  auto ok = f.fetch(base::Context::Background(), "r", recovers);
  EXPECT_FALSE(ok.err);
  EXPECT_EQ(ok.data, "ok");
}

TEST(Fetcher, AtMostFourAtOnceAndTheFifthTimesOutWaitingForASlot) {
  PackImageFetcher f(4);
  f.deadline = 400ms;
  std::atomic<int> running{0}, peak{0};
  auto hold = [&](const base::Context& ctx) -> base::Result<Pair> {
    int now = ++running;
    int p = peak.load();
    // Keeps the highest count seen. When the exchange fails, p is reloaded with the current peak,
    // and the loop ends once that is no lower than now.
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    // A plain sleep ignores the context on purpose: one that ended at the 400 ms deadline would
    // free the slot too early.
    std::this_thread::sleep_for(700ms);  // holds its slot past the fifth one's deadline
    --running;
    return base::Fail(ctx.Err().value_or(base::DeadlineError()));
  };
  std::vector<std::thread> ts;
  std::vector<PackFetchResult> res(5);
  // Distinct keys keep the calls from sharing one download. i is copied because the loop goes on
  // changing it, and each thread writes its own element of res.
  for (int i = 0; i < 4; ++i) ts.emplace_back([&, i] { res[i] = f.fetch(base::Context::Background(), "k" + std::to_string(i), hold); });
  std::this_thread::sleep_for(50ms);
  std::atomic<int> fifth_calls{0};
  auto t0 = base::Clock::now();
  // Starting at about 50 ms, this call gives up at about 450 ms, while the first slot comes free
  // only at about 700 ms.
  res[4] = f.fetch(base::Context::Background(), "k4", [&](const base::Context&) -> base::Result<Pair> {
    ++fifth_calls;
    return Pair{"x", "image/png"};
  });
  auto waited = base::Clock::now() - t0;
  for (auto& t : ts) t.join();
  EXPECT_EQ(peak.load(), 4);
  ASSERT_TRUE(res[4].err);
  EXPECT_TRUE(res[4].err->Is(base::ErrorKind::kDeadlineExceeded));
  EXPECT_EQ(fifth_calls.load(), 0);
  // Allows 10 ms below the 400 ms deadline. The upper bound of 600 ms stays under the roughly 650
  // ms after which a slot would come free.
  EXPECT_GE(waited, 390ms);
  EXPECT_LT(waited, 600ms);
}

}  // namespace
}  // namespace velmora::works
