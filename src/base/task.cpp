/*
 * Runs functions on detached threads and counts outstanding work under a lock. Go touches no
 * WaitGroup: a caller who wants to wait calls Add before starting the task and Done within it.
 */
#include "base/task.h"

#include <exception>
#include <thread>

#include "base/log.h"

namespace velmora::base {

void Go(std::function<void()> fn, std::string name) {
  // The thread owns fn and name, but whatever fn refers to must outlive it.
  std::thread([fn = std::move(fn), name = std::move(name)] {
    try {
      fn();
    } catch (const std::exception& e) {
      Logf("后台任务 {} 异常退出：{}", name.empty() ? "?" : name, e.what());
    } catch (...) {
      Logf("后台任务 {} 异常退出", name.empty() ? "?" : name);
    }
  }).detach();
}

void WaitGroup::Add(int n) {
  std::lock_guard<std::mutex> l(mu_);
  n_ += n;
}

void WaitGroup::Done() {
  std::lock_guard<std::mutex> l(mu_);
  if (--n_ <= 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return n_ <= 0; });
}

bool WaitGroup::WaitFor(Duration d) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, d, [&] { return n_ <= 0; });
}

}  // namespace velmora::base
