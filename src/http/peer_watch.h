// Cancels a request's context when its client goes away: a chat turn the user stopped then ends
// its model call instead of running on for nobody. One thread watches the sockets of every
// request that is still running after a short while, so a request that ends quickly costs no
// more than two map updates.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/context.h"

namespace velmora::http {

class PeerWatcher {
 public:
  explicit PeerWatcher(std::chrono::milliseconds grace = std::chrono::milliseconds(800));
  ~PeerWatcher();
  PeerWatcher(const PeerWatcher&) = delete;
  PeerWatcher& operator=(const PeerWatcher&) = delete;

  // Calls cancel once the peer of the connected socket fd has closed (or reset) its end, from
  // grace after now on. The caller keeps fd open until Forget(id) has returned.
  uint64_t Watch(int fd, base::CancelFunc cancel);
  void Forget(uint64_t id);

  // Sockets being watched or waiting for their grace to end (for tests).
  size_t Size() const;

 private:
  struct Entry {
    int fd;
    base::CancelFunc cancel;
    std::chrono::steady_clock::time_point due;
    bool armed = false;  // in the epoll set
  };
  // Requests on different threads watch and forget in different stripes (the thread's own), so
  // that every request does not take one lock twice.
  static constexpr uint64_t kStripes = 16;
  struct alignas(64) Stripe {
    std::mutex mu;
    std::map<uint64_t, Entry> entries;
    std::set<std::pair<std::chrono::steady_clock::time_point, uint64_t>> waiting;  // not armed yet
    uint64_t next = 1;
  };
  Stripe& stripeOf(uint64_t id) { return stripes_[id % kStripes]; }
  void run();

  const std::chrono::milliseconds grace_;
  int ep_ = -1;
  int wake_ = -1;
  mutable std::array<Stripe, kStripes> stripes_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> sleeping_{false};  // the thread waits with no deadline
  std::once_flag start_;
  std::thread thread_;
};

}  // namespace velmora::http
