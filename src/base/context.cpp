/*
 * Keeps cancellation and deadlines in a tree of shared states, where a child owns its parent and a
 * parent holds its children only weakly. A state ends once, by cancel or by deadline, and Finish
 * passes that end down the tree and wakes the waiters. No timer runs: a passed deadline is
 * recorded when a caller checks or waits on the context. Each state has its own mutex, which is
 * released before Finish is called on it or on its children.
 */
#include "base/context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace velmora::base {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  bool deadline_hit = false;
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<State>> children;
  size_t sweep_at = 16;  // children size at which the gone ones are dropped next
  std::shared_ptr<State> parent;  // keeps the chain alive

  // Marks the state done (deadline or cancel) and propagates to children.
  void Finish(bool by_deadline) {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard<std::mutex> l(mu);
      // The first reason wins: a cancel after the deadline was recorded still reports the
      // deadline.
      if (cancelled || deadline_hit) return;
      if (by_deadline) deadline_hit = true; else cancelled = true;
      // Taken out under the lock and finished after it, so that no parent's mutex is held while a
      // child's is taken.
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& w : kids) {
      if (auto k = w.lock()) k->Finish(by_deadline);
    }
  }

  bool CheckDone() {
    std::unique_lock<std::mutex> l(mu);
    if (cancelled || deadline_hit) return true;
    if (deadline && Clock::now() >= *deadline) {
      // Finish locks mu itself and the mutex is not recursive, so holding it here would deadlock.
      l.unlock();
      Finish(true);
      return true;
    }
    return false;
  }
};

Error CancelledError() { return Error("context canceled", ErrorKind::kCancelled); }
Error DeadlineError() { return Error("context deadline exceeded", ErrorKind::kDeadlineExceeded); }

Context Context::Background() {
  static auto bg = std::make_shared<State>();
  return Context(bg);
}

bool Context::Done() const { return state_->CheckDone(); }

std::optional<Error> Context::Err() const {
  // Records a deadline that has passed unnoticed, so that the flags read below are final; they are
  // never reset.
  if (!state_->CheckDone()) return std::nullopt;
  std::lock_guard<std::mutex> l(state_->mu);
  if (state_->deadline_hit) return DeadlineError();
  return CancelledError();
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard<std::mutex> l(state_->mu);
  return state_->deadline;
}

std::optional<Duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  auto left = *d - Clock::now();
  return left < Duration::zero() ? Duration::zero() : left;
}

bool Context::WaitFor(Duration d) const {
  auto until = Clock::now() + d;
  std::unique_lock<std::mutex> l(state_->mu);
  // Wakeups can be spurious, so every condition is tested again. The deadline is tested before
  // until, so true wins when both have passed: a wait of 5 seconds with 2 left wakes after 2 and
  // returns true.
  for (;;) {
    if (state_->cancelled || state_->deadline_hit) return true;
    auto now = Clock::now();
    if (state_->deadline && now >= *state_->deadline) {
      l.unlock();
      state_->Finish(true);
      return true;
    }
    if (now >= until) return false;
    auto wake = until;
    if (state_->deadline) wake = std::min(wake, *state_->deadline);
    state_->cv.wait_until(l, wake);
  }
}

void Context::Wait() const {
  // Does not return while the context stays alive; the 24-hour slices merely repeat the wait.
  while (!WaitFor(std::chrono::hours(24))) {
  }
}

namespace {

std::pair<Context, CancelFunc> derive(const Context& parent, std::optional<Clock::time_point> dl) {
  auto s = std::make_shared<Context::State>();
  auto& p = parent.state();
  s->parent = p;
  bool parent_done = false;
  bool parent_by_deadline = false;
  {
    std::lock_guard<std::mutex> l(p->mu);
    s->deadline = p->deadline;
    // A child can shorten the inherited deadline but not extend it: with 10 seconds left in the
    // parent, a timeout of 30 stays at 10 and one of 3 gives 3.
    if (dl && (!s->deadline || *dl < *s->deadline)) s->deadline = dl;
    // Tested under the same lock that adds the child, since a Finish in between would miss it.
    if (p->cancelled || p->deadline_hit) {
      parent_done = true;
      parent_by_deadline = p->deadline_hit;
    } else {
      // Drop children that are gone so long-lived parents do not grow without bound; only once
      // the list has doubled since the last sweep, so that a parent of many short-lived children
      // (every request) is not scanned whole, under its lock, for each new one.
      auto& ch = p->children;
      if (ch.size() >= p->sweep_at) {
        ch.erase(std::remove_if(ch.begin(), ch.end(), [](auto& w) { return w.expired(); }), ch.end());
        // With 10 of 16 children still alive the next sweep comes at 20; with 3 alive, at 16.
        p->sweep_at = std::max<size_t>(16, 2 * ch.size());
      }
      ch.push_back(s);
    }
  }
  if (parent_done) s->Finish(parent_by_deadline);
  // Weak, so a kept cancel function does not keep the state alive and does nothing once it is
  // gone.
  std::weak_ptr<Context::State> w = s;
  CancelFunc cancel = [w] {
    if (auto st = w.lock()) st->Finish(false);
  };
  return {Context(s), cancel};
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) { return derive(parent, std::nullopt); }

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d) {
  return derive(parent, Clock::now() + d);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point t) {
  return derive(parent, t);
}

bool Sleep(const Context& ctx, Duration d) { return !ctx.WaitFor(d); }

}  // namespace velmora::base
