#include "http/peer_watch.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace velmora::http {

using Clock = std::chrono::steady_clock;

PeerWatcher::PeerWatcher(std::chrono::milliseconds grace) : grace_(grace) {
  ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;  // no watch has id 0
  ::epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev);
}

PeerWatcher::~PeerWatcher() {
  stop_.store(true);
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(wake_);
  ::close(ep_);
}

uint64_t PeerWatcher::Watch(int fd, base::CancelFunc cancel) {
  static std::atomic<uint64_t> threads{0};
  thread_local const uint64_t mine = threads.fetch_add(1) % kStripes;
  Stripe& st = stripes_[mine];
  uint64_t id;
  {
    std::lock_guard<std::mutex> l(st.mu);
    id = st.next++ * kStripes + mine;
    auto due = Clock::now() + grace_;
    st.entries.emplace(id, Entry{fd, std::move(cancel), due});
    st.waiting.emplace(due, id);
  }
  // The thread starts with the first request that needs it; one already waiting for an earlier
  // deadline sees this one in time (every deadline is the same grace away). One that found
  // nothing to wait for flags so before it looks, so either it sees this entry or this sees
  // the flag.
  std::call_once(start_, [this] { thread_ = std::thread([this] { run(); }); });
  if (sleeping_.exchange(false)) {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  return id;
}

void PeerWatcher::Forget(uint64_t id) {
  Stripe& st = stripeOf(id);
  std::lock_guard<std::mutex> l(st.mu);
  auto it = st.entries.find(id);
  if (it == st.entries.end()) return;
  if (it->second.armed) {
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, it->second.fd, nullptr);
  } else {
    st.waiting.erase({it->second.due, id});
  }
  st.entries.erase(it);
}

size_t PeerWatcher::Size() const {
  size_t n = 0;
  for (auto& st : stripes_) {
    std::lock_guard<std::mutex> l(st.mu);
    n += st.entries.size();
  }
  return n;
}

void PeerWatcher::run() {
  std::vector<epoll_event> events(64);
  while (!stop_.load()) {
    // Sockets whose grace is over join the set; the socket is the request's until Forget, which
    // takes them out under the same lock.
    sleeping_.store(true);
    auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (auto& st : stripes_) {
      std::lock_guard<std::mutex> l(st.mu);
      while (!st.waiting.empty() && st.waiting.begin()->first <= now) {
        uint64_t id = st.waiting.begin()->second;
        st.waiting.erase(st.waiting.begin());
        Entry& e = st.entries.at(id);
        epoll_event ev{};
        ev.events = EPOLLRDHUP;  // hang-ups and errors are always reported
        ev.data.u64 = id;
        if (::epoll_ctl(ep_, EPOLL_CTL_ADD, e.fd, &ev) == 0) e.armed = true;
      }
      if (!st.waiting.empty()) next = std::min(next, st.waiting.begin()->first);
    }
    int timeout = -1;
    if (next != Clock::time_point::max()) {
      sleeping_.store(false);
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
      timeout = static_cast<int>(std::clamp<int64_t>(ms, 0, 60000));
    }
    int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), timeout);
    sleeping_.store(false);
    std::vector<base::CancelFunc> gone;
    for (int i = 0; i < n; ++i) {
      uint64_t id = events[i].data.u64;
      if (id == 0) {
        uint64_t v;
        (void)!::read(wake_, &v, sizeof v);
        continue;
      }
      // An entry forgotten since epoll_wait returned is no longer ours to look at.
      Stripe& st = stripeOf(id);
      std::lock_guard<std::mutex> l(st.mu);
      auto it = st.entries.find(id);
      if (it == st.entries.end()) continue;
      ::epoll_ctl(ep_, EPOLL_CTL_DEL, it->second.fd, nullptr);
      gone.push_back(std::move(it->second.cancel));
      st.entries.erase(it);
    }
    for (auto& cancel : gone) cancel();
  }
}

}  // namespace velmora::http
