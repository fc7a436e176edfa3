// A shared allowance of bytes (request bodies held in memory): takers wait a little for room
// and give up after that, so that many large bodies at once cannot take the machine's memory.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "base/context.h"

namespace velmora::http {

class ByteBudget {
 public:
  explicit ByteBudget(size_t total) : total_(total) {}

  // Takes n bytes (at most the whole budget), waiting up to `wait` for room; false when there was
  // none in time. A taker that asks for more than the total gets the total.
  bool Acquire(size_t n, base::Duration wait);
  void Release(size_t n);
  size_t InUse() const;
  size_t Total() const { return total_; }

 private:
  const size_t total_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t used_ = 0;
};

}  // namespace velmora::http
