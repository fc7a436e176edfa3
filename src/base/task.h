// Background tasks. Go(fn) runs fn on its own thread; an exception escaping fn is logged and
// swallowed so that one failing task never takes the process down.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"

namespace velmora::base {

void Go(std::function<void()> fn, std::string name = {});

// Counts running tasks; Wait blocks until all have called Done.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();
  // Waits at most d; returns true when all finished.
  bool WaitFor(Duration d);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// A bounded multi-producer, multi-consumer queue. TryPush never blocks (a full queue refuses);
// Pop blocks until an item arrives, the queue closes or the context ends.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : cap_(capacity) {}

  bool TryPush(T v) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_ || q_.size() >= cap_) return false;
      q_.push_back(std::move(v));
    }
    cv_.notify_one();
    return true;
  }

  std::optional<T> Pop(const Context& ctx) {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      if (!q_.empty()) {
        T v = std::move(q_.front());
        q_.pop_front();
        return v;
      }
      if (closed_ || ctx.Done()) return std::nullopt;
      cv_.wait_for(l, std::chrono::milliseconds(50));
    }
  }

  std::optional<T> TryPop() {
    std::lock_guard<std::mutex> l(mu_);
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }

  void Close() {
    {
      std::lock_guard<std::mutex> l(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  size_t Size() const {
    std::lock_guard<std::mutex> l(mu_);
    return q_.size();
  }
  size_t Capacity() const { return cap_; }

 private:
  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace velmora::base
