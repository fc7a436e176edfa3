// Cancellation and deadlines, shaped like Go's context package. A Context is a cheap shared handle;
// cancelling a parent cancels every child. Blocking calls that must end on time take one.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace velmora::base {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

class Context {
 public:
  struct State;

  // A context that is never cancelled.
  static Context Background();

  // True once cancelled or past its deadline.
  bool Done() const;
  // Cancelled or deadline-exceeded error once Done(); nullopt before.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline (nullopt when there is none; zero when passed).
  std::optional<Duration> Remaining() const;

  // Blocks until Done() or until d passes; returns Done().
  bool WaitFor(Duration d) const;
  void Wait() const;

  const std::shared_ptr<State>& state() const { return state_; }
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}

 private:
  std::shared_ptr<State> state_;
};

// Cancels its context; safe to call many times and from any thread.
using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point t);

// Sleeps for d unless ctx ends first. Returns false when it ended early.
bool Sleep(const Context& ctx, Duration d);

Error CancelledError();
Error DeadlineError();

}  // namespace velmora::base
