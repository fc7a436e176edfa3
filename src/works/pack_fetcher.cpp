/*
 * Lets callers that ask for the same key share one background download and limits how many
 * downloads run at once. The first caller registers a call under the key and starts a task; later
 * callers find that call and wait on it. The task takes a slot, runs the download with retries,
 * gives the slot back, then publishes the result. State and call are held by shared pointers, so
 * the task can finish after its callers have gone.
 */
#include "works/pack_fetcher.h"

#include <thread>

#include "base/task.h"
#include "site/client.h"

namespace velmora::works {

// One running download. mu guards done and res; res is filled before done turns true, and waiters
// read it only after seeing done.
struct PackImageFetcher::call {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  PackFetchResult res;
};

// Shared with the background tasks, which may outlive a waiting caller.
struct PackImageFetcher::state {
  std::mutex mu;  // guards inflight
  std::map<std::string, std::shared_ptr<call>> inflight;
  std::mutex sem_mu;
  std::condition_variable sem_cv;
  int free_slots = 0;
};

PackImageFetcher::PackImageFetcher(int slots) : st_(std::make_shared<state>()) { st_->free_slots = slots; }
PackImageFetcher::~PackImageFetcher() = default;

PackFetchResult PackImageFetcher::fetch(const base::Context& ctx, const std::string& key, DownloadFn fn) {
  std::shared_ptr<call> c;
  bool start = false;
  {
    std::lock_guard<std::mutex> l(st_->mu);
    auto it = st_->inflight.find(key);
    if (it != st_->inflight.end()) {
      c = it->second;
    } else {
      // Registered under the same lock as the lookup, so two callers arriving together cannot both
      // start a download for the key.
      c = std::make_shared<call>();
      st_->inflight.emplace(key, c);
      start = true;
    }
  }
  if (start) {
    // The task gets its own reference to the state and copies of the timings, so it does not use
    // the fetcher object itself.
    auto self_state = st_;
    base::Duration dl = deadline, bo = backoff;
    base::Go(
        [self_state, c, key, fn = std::move(fn), dl, bo]() mutable {
          auto [tctx, cancel] = base::WithTimeout(base::Context::Background(), dl);
          PackFetchResult res;
          // A slot, or the deadline.
          bool got = false;
          {
            std::unique_lock<std::mutex> l(self_state->sem_mu);
            // The wait is cut into 20 ms steps because the deadline does not signal sem_cv; each
            // step looks at the clock again. Time spent waiting for a slot counts against the same
            // deadline as the download.
            while (self_state->free_slots <= 0 && !tctx.Done()) {
              self_state->sem_cv.wait_for(l, std::chrono::milliseconds(20));
            }
            if (self_state->free_slots > 0 && !tctx.Done()) {
              --self_state->free_slots;
              got = true;
            }
          }
          if (!got) {
            res.err = tctx.Err().value_or(base::DeadlineError());
          } else {
            for (int n = 0; n < 3; ++n) {
              auto r = fn(tctx);
              if (r) {
                res.data = std::move(r->first);
                res.ct = std::move(r->second);
                res.err.reset();
                break;
              }
              res.err = r.error();
              const site::APIError* ae = r.error().As<site::APIError>();
              bool busy = ae && (ae->Status == 429 || ae->Status == 503);
              // Only a busy answer is tried again. With a backoff of 350 ms the waits are 350, 700
              // and 1400 ms, and the slot stays taken during them. After a third busy answer the
              // loop ends with that error in res.
              if (!busy) break;
              // Busy: back off (also after the last attempt, so a burst of callers does not
              // come straight back), then try again while fewer than 3 attempts were made.
              if (!base::Sleep(tctx, bo * (1 << n))) {
                res.err = tctx.Err().value_or(base::DeadlineError());
                break;
              }
            }
            {
              std::lock_guard<std::mutex> l(self_state->sem_mu);
              ++self_state->free_slots;
            }
            self_state->sem_cv.notify_one();
          }
          {
            std::lock_guard<std::mutex> l(c->mu);
            c->res = std::move(res);
          }
          {
            // The key is removed before done is set, so a caller that wakes up and asks again
            // starts a new download instead of joining the finished one. Waiters already holding
            // the call are unaffected.
            std::lock_guard<std::mutex> l(self_state->mu);
            self_state->inflight.erase(key);
          }
          {
            std::lock_guard<std::mutex> l(c->mu);
            c->done = true;
          }
          c->cv.notify_all();
          cancel();
        },
        "pack-image-fetch");
  }
  std::unique_lock<std::mutex> l(c->mu);
  while (!c->done) {
    // Checked only while the result is not ready, so a finished download is returned even to a
    // cancelled caller. The 10 ms wait below bounds how late a cancellation is noticed.
    if (ctx.Done()) {
      PackFetchResult r;
      r.err = ctx.Err().value_or(base::CancelledError());
      return r;
    }
    c->cv.wait_for(l, std::chrono::milliseconds(10));
  }
  // Returned as a copy, since other waiters may still read the same call.
  return c->res;
}

PackImageFetcher& packImg() {
  static PackImageFetcher f(4);
  return f;
}

}  // namespace velmora::works
