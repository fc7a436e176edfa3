// The workers that serve connections: at least `min` threads, more (up to `max`) while every
// worker is busy, and the extra ones end after `idle` without work so that a burst does not keep
// a thousand threads for the life of the process.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace velmora::http {

class WorkerPool {
 public:
  WorkerPool(size_t min, size_t max, base::Duration idle);
  ~WorkerPool() { Shutdown(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues fn; a new worker starts when no idle one can take it and the pool is below max.
  // After Shutdown the job is dropped.
  void Submit(std::function<void()> fn);
  // Runs what is queued, then joins every worker.
  void Shutdown();

  size_t Threads() const;
  size_t Idle() const;
  // Whether a job submitted now would be taken at once: a worker is idle or another may start.
  bool Spare() const;

 private:
  void spawnLocked();
  void work(std::list<std::thread>::iterator self);
  void reapLocked();

  const size_t min_;
  const size_t max_;
  const base::Duration idle_timeout_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::list<std::thread> threads_;
  std::list<std::thread> ended_;  // workers that left on idleness, joined by the next caller
  size_t idle_ = 0;
  bool stopped_ = false;
};

}  // namespace velmora::http
