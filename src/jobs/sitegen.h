// The web service's image generation calls as the workbench speaks them: price quotes, the
// per-user concurrency limit, task submission and task polling. The paths live in site/paths.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "site/client.h"

namespace velmora::jobs {

struct QuoteRequest {
  std::string model;  // the service model name (without "site:")
  std::string resolution;
  std::string quality;
  int64_t count = 1;
  int64_t refCount = 0;
};

struct Quote {
  int64_t totalCents = 0;
  int64_t freeCount = 0;
  int64_t unitCents = 0;
  std::string quoteId;
  std::string expiresAt;
};

struct SubmitRequest {
  std::string requestId;
  std::string model;
  std::string prompt;
  std::string ratio;
  std::string resolution;
  std::string quality;
  std::vector<std::string> images;  // data URLs of the references
  std::string mask;                 // data URL, optional
  std::string quoteId;
  std::string visibility;  // "private" or "public"
  std::string clientRunId;
};

struct Submitted {
  std::string taskId;
  std::string genId;
  std::string status;
};

struct TaskState {
  std::string status;  // queued, running, done/succeeded, failed
  std::vector<std::string> images;  // result addresses
  std::string error;
  std::string code;
  int64_t costCents = 0;
  std::string genId;
  std::string workId;
  std::string workUrl;

  bool Done() const;    // done, succeeded, success, completed
  bool Failed() const;  // failed, error, canceled, cancelled
};

// POST quote (signed in). Errors are the service's APIErrors (login_required, insufficient_cash…).
base::Result<Quote> RequestQuote(const site::Client& c, const base::Context& ctx, const QuoteRequest& q);
// GET limits (signed in): the number of jobs the service runs at once for this user.
base::Result<int> RequestLimits(const site::Client& c, const base::Context& ctx);
// POST generate (signed in).
base::Result<Submitted> Submit(const site::Client& c, const base::Context& ctx, const SubmitRequest& r);
// GET the task by id and request id.
base::Result<TaskState> Task(const site::Client& c, const base::Context& ctx, const std::string& taskID,
                             const std::string& requestID);

// Classification of service failures.
bool IsBusyError(const base::Error& e);          // 429; 409/503 with a busy/concurrency code
bool IsQuoteExpiredError(const base::Error& e);  // quote_expired, quote_required
bool IsTransientError(const base::Error& e);     // connection resets, 502/503/504
// The text an image keeps for a failed service call ("余额不足…" for insufficient_cash).
std::string SiteErrorText(const base::Error& e);

}  // namespace velmora::jobs
