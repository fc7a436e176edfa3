/*
 * Runs submitted jobs on between min_ and max_ threads. Submit queues a job and adds a thread when
 * the idle ones are too few; work() takes jobs in order and retires after an idle timeout. The
 * queue, the counters and both thread lists are guarded by mu_, while jobs run outside it.
 */
#include "http/worker_pool.h"

#include <exception>

#include "base/log.h"

namespace velmora::http {

WorkerPool::WorkerPool(size_t min, size_t max, base::Duration idle)
    : min_(min), max_(max < min ? min : max), idle_timeout_(idle) {
  std::lock_guard<std::mutex> l(mu_);
  for (size_t i = 0; i < min_; ++i) spawnLocked();
}

void WorkerPool::Submit(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stopped_) return;
    reapLocked();
    jobs_.push_back(std::move(fn));
    // With one idle thread and two queued jobs a second thread starts; at max_ the job waits.
    if (idle_ < jobs_.size() && threads_.size() < max_) spawnLocked();
  }
  cv_.notify_one();
}

void WorkerPool::Shutdown() {
  std::list<std::thread> threads;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stopped_) return;
    stopped_ = true;
    threads.swap(threads_);
    threads.splice(threads.end(), ended_);
  }
  cv_.notify_all();
  // Joined without mu_, which the workers need to drain the queue.
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

size_t WorkerPool::Threads() const {
  std::lock_guard<std::mutex> l(mu_);
  return threads_.size();
}

size_t WorkerPool::Idle() const {
  std::lock_guard<std::mutex> l(mu_);
  return idle_;
}

bool WorkerPool::Spare() const {
  std::lock_guard<std::mutex> l(mu_);
  return idle_ > jobs_.size() || threads_.size() < max_;
}

void WorkerPool::spawnLocked() {
  // The list slot comes first so the thread can be given its own iterator, which stays valid
  // through swap and splice.
  threads_.emplace_back();
  auto it = std::prev(threads_.end());
  *it = std::thread([this, it] { work(it); });
}

void WorkerPool::reapLocked() {
  for (auto& t : ended_) {
    if (t.joinable()) t.join();  // the thread has left work(): this returns at once
  }
  ended_.clear();
}

void WorkerPool::work(std::list<std::thread>::iterator self) {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock<std::mutex> l(mu_);
      ++idle_;
      // Once stopped_ is set this returns true even on timeout, so no worker moves itself after
      // Shutdown has taken the list.
      bool got = cv_.wait_for(l, idle_timeout_, [&] { return stopped_ || !jobs_.empty(); });
      --idle_;
      if (!got) {
        if (threads_.size() > min_) {
          // A thread cannot join itself: it joins the one that left before it and leaves its
          // own object for the next.
          reapLocked();
          ended_.splice(ended_.end(), threads_, self);
          return;
        }
        continue;
      }
      if (jobs_.empty()) return;  // stopped and drained
      fn = std::move(jobs_.front());
      jobs_.pop_front();
    }
    try {
      fn();
    } catch (const std::exception& e) {
      base::Logf("http worker: {}", e.what());
    } catch (...) {
      base::Logf("http worker: unknown exception");
    }
  }
}

}  // namespace velmora::http
