// Waiting in tests for something that another thread or process makes true.
#pragma once

#include <chrono>
#include <functional>

namespace velmora::testing {

// Asks `done` every `every` until it answers true or `limit` has passed; `done` is asked once
// more at the end, so a condition that turns true just then still counts. Returns its last
// answer. Use it as ASSERT_TRUE(WaitFor(...)) or read the state afterwards with the assertion
// the test needs.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit,
             std::chrono::milliseconds every = std::chrono::milliseconds(10));

}  // namespace velmora::testing
