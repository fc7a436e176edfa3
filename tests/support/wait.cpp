/*
 * Polls a condition on the calling thread against the steady clock; with a zero limit it is still
 * asked once.
 */
#include "support/wait.h"

#include <thread>

namespace velmora::testing {

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit, std::chrono::milliseconds every) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(every);
  }
  return done();
}

}  // namespace velmora::testing
