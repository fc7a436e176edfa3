/*
 * Counts the bytes taken under one mutex: Acquire sleeps on the condition variable until enough is
 * free, and Release wakes all waiters so each can check its own size.
 */
#include "http/byte_budget.h"

#include <algorithm>

namespace velmora::http {

bool ByteBudget::Acquire(size_t n, base::Duration wait) {
  // Without this cap a request above the total could never be met.
  n = std::min(n, total_);
  std::unique_lock<std::mutex> l(mu_);
  if (!cv_.wait_for(l, wait, [&] { return total_ - used_ >= n; })) return false;
  used_ += n;
  return true;
}

void ByteBudget::Release(size_t n) {
  {
    std::lock_guard<std::mutex> l(mu_);
    used_ -= std::min(n, used_);
  }
  cv_.notify_all();
}

size_t ByteBudget::InUse() const {
  std::lock_guard<std::mutex> l(mu_);
  return used_;
}

}  // namespace velmora::http
