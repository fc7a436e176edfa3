// The web service's image generation protocol on top of FakeSite: quotes, the per-user
// concurrency limit, task submission (deduplicated by request id) and task polling with result
// addresses the fake serves itself. Faults are scripted by count: busy answers, expired quotes,
// transient 502s, failed tasks, results that are not images, tasks that never finish.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_site.h"

namespace velmora::testing {

class FakeSiteGenerate {
 public:
  // Installs the protocol's routes on site (which must outlive this object).
  explicit FakeSiteGenerate(FakeSite& site);

  struct Task {
    std::string id;
    std::string requestId;
    std::string model;
    std::string prompt;
    std::string quoteId;
    std::string visibility;
    size_t images = 0;  // references sent
    int polls = 0;
    bool finished = false;
  };

  // Settings of the fake (thread-safe).
  void SetPrice(int64_t unitCents, int64_t freeCount);
  void SetMaxConcurrent(int n);
  void SetPollsBeforeDone(int n);  // task polls answered "running" before "done" (default 1)
  void BusyNext(int n);            // the next n submissions answer 429 "busy"
  void ExpireQuoteNext(int n);     // the next n submissions answer 409 "quote_expired"
  void TransientNext(int n);       // the next n submissions answer 502
  void InsufficientCash(bool on);  // submissions answer 402 "insufficient_cash"
  void FailTasks(std::string message, std::string code = {});  // finished tasks report failure
  void ResultNotImage(bool on);    // result addresses serve an HTML page
  void NeverFinish(bool on);       // tasks stay "running"
  void WithWork(bool on);          // finished tasks carry a published work id

  int Quotes() const;
  int Submissions() const;  // every submission answer, including faults
  std::vector<Task> Tasks() const;
  // Most tasks running at the same time (submitted, not yet reported finished).
  int MaxActive() const;

 private:
  FakeSite& site_;
  mutable std::mutex mu_;
  int64_t unit_ = 30, free_ = 0;
  int maxConcurrent_ = 2;
  int pollsBeforeDone_ = 1;
  int busy_ = 0, expire_ = 0, transient_ = 0;
  bool cash_ = false, notImage_ = false, never_ = false, work_ = false;
  std::string failMsg_, failCode_;
  int quotes_ = 0, submissions_ = 0;
  int active_ = 0, maxActive_ = 0;
  std::vector<Task> tasks_;
  std::map<std::string, size_t> byRequest_;
};

}  // namespace velmora::testing
