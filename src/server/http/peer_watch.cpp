#include "server/http/peer_watch.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace velmora::server::http {

using Clock = std::chrono::steady_clock;

PeerWatcher::PeerWatcher(std::chrono::milliseconds grace) : grace_(grace) {
  ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;  // ids start at 1
  ::epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev);
}

PeerWatcher::~PeerWatcher() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
  }
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(wake_);
  ::close(ep_);
}

uint64_t PeerWatcher::Watch(int fd, base::CancelFunc cancel) {
  bool wake = false;
  uint64_t id;
  {
    std::lock_guard<std::mutex> l(mu_);
    id = next_++;
    auto due = Clock::now() + grace_;
    entries_.emplace(id, Entry{fd, std::move(cancel), due});
    waiting_.emplace(due, id);
    // The thread starts with the first request that needs it; one already waiting for an
    // earlier deadline sees this one in time (every deadline is the same grace away).
    if (!thread_.joinable()) {
      thread_ = std::thread([this] { run(); });
    } else if (sleeping_) {
      sleeping_ = false;
      wake = true;
    }
  }
  if (wake) {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  return id;
}

void PeerWatcher::Forget(uint64_t id) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  if (it->second.armed) {
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, it->second.fd, nullptr);
  } else {
    waiting_.erase({it->second.due, id});
  }
  entries_.erase(it);
}

size_t PeerWatcher::Size() const {
  std::lock_guard<std::mutex> l(mu_);
  return entries_.size();
}

void PeerWatcher::run() {
  std::vector<epoll_event> events(64);
  std::unique_lock<std::mutex> l(mu_);
  while (!stop_) {
    // Sockets whose grace is over join the set; the socket is the request's until Forget, which
    // takes them out under the same lock.
    auto now = Clock::now();
    while (!waiting_.empty() && waiting_.begin()->first <= now) {
      uint64_t id = waiting_.begin()->second;
      waiting_.erase(waiting_.begin());
      Entry& e = entries_.at(id);
      epoll_event ev{};
      ev.events = EPOLLRDHUP;  // hang-ups and errors are always reported
      ev.data.u64 = id;
      if (::epoll_ctl(ep_, EPOLL_CTL_ADD, e.fd, &ev) == 0) e.armed = true;
    }
    int timeout = -1;
    if (!waiting_.empty()) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(waiting_.begin()->first - now).count();
      timeout = static_cast<int>(std::clamp<int64_t>(ms, 0, 60000));
    }
    sleeping_ = timeout < 0;
    l.unlock();
    int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), timeout);
    std::vector<base::CancelFunc> gone;
    l.lock();
    sleeping_ = false;
    for (int i = 0; i < n; ++i) {
      uint64_t id = events[i].data.u64;
      if (id == 0) {
        uint64_t v;
        (void)!::read(wake_, &v, sizeof v);
        continue;
      }
      // An entry forgotten since epoll_wait returned is no longer ours to look at.
      auto it = entries_.find(id);
      if (it == entries_.end()) continue;
      ::epoll_ctl(ep_, EPOLL_CTL_DEL, it->second.fd, nullptr);
      gone.push_back(std::move(it->second.cancel));
      entries_.erase(it);
    }
    if (gone.empty()) continue;
    l.unlock();
    for (auto& cancel : gone) cancel();
    l.lock();
  }
}

}  // namespace velmora::server::http
