#include "jobs/sitegen.h"

#include "base/strings.h"
#include "netutil/http.h"
#include "netutil/url.h"
#include "site/paths.h"

namespace velmora::jobs {

namespace {

using base::Json;

std::string lowerTrim(std::string_view s) { return base::ToLower(base::TrimSpace(s)); }

// Service answers sometimes wrap the record in "data".
const Json& unwrap(const Json& v) {
  if (v.is_object()) {
    auto it = v.find("data");
    if (it != v.end() && it->is_object()) return *it;
  }
  return v;
}

}  // namespace

bool TaskState::Done() const {
  std::string s = lowerTrim(status);
  return s == "done" || s == "succeeded" || s == "success" || s == "completed";
}

bool TaskState::Failed() const {
  std::string s = lowerTrim(status);
  return s == "failed" || s == "error" || s == "canceled" || s == "cancelled";
}

base::Result<Quote> RequestQuote(const site::Client& c, const base::Context& ctx, const QuoteRequest& q) {
  Json body{{"model", q.model},
            {"resolution", q.resolution},
            {"quality", q.quality},
            {"count", q.count},
            {"refCount", q.refCount}};
  Json out;
  VTRY(c.Do(ctx, "POST", site::paths::kStudioQuote, &body, &out));
  const Json& d = unwrap(out);
  Quote r;
  r.totalCents = base::JsonInt(d, "totalCents");
  r.freeCount = base::JsonInt(d, "freeCount");
  r.unitCents = base::JsonInt(d, "unitCents");
  r.quoteId = base::JsonString(d, "quoteId");
  r.expiresAt = base::JsonString(d, "expiresAt");
  return r;
}

base::Result<int> RequestLimits(const site::Client& c, const base::Context& ctx) {
  Json out;
  VTRY(c.Do(ctx, "GET", site::paths::kStudioLimits, nullptr, &out));
  int64_t n = base::JsonInt(unwrap(out), "maxConcurrent");
  if (n <= 0) return base::Fail("官网未返回并发上限");
  return static_cast<int>(std::min<int64_t>(n, 64));
}

base::Result<Submitted> Submit(const site::Client& c, const base::Context& ctx, const SubmitRequest& r) {
  Json body{{"requestId", r.requestId},   {"model", r.model},         {"prompt", r.prompt},
            {"ratio", r.ratio},           {"resolution", r.resolution}, {"quality", r.quality},
            {"images", r.images},         {"visibility", r.visibility}, {"clientRunId", r.clientRunId}};
  if (!r.mask.empty()) body["mask"] = r.mask;
  if (!r.quoteId.empty()) body["quoteId"] = r.quoteId;
  Json out;
  VTRY(c.Do(ctx, "POST", site::paths::kStudioGenerate, &body, &out));
  const Json& d = unwrap(out);
  Submitted s;
  s.taskId = base::JsonString(d, "taskId");
  if (s.taskId.empty()) s.taskId = base::JsonString(d, "id");
  s.genId = base::JsonString(d, "genId");
  s.status = base::JsonString(d, "status");
  if (s.taskId.empty()) return base::Fail("官网未返回任务编号");
  return s;
}

base::Result<TaskState> Task(const site::Client& c, const base::Context& ctx, const std::string& taskID,
                             const std::string& requestID) {
  std::string path = std::string(site::paths::kStudioTasks) + "?id=" + netutil::QueryEscape(taskID) +
                     "&requestId=" + netutil::QueryEscape(requestID);
  Json out;
  VTRY(c.Do(ctx, "GET", path, nullptr, &out));
  const Json& d = unwrap(out);
  TaskState t;
  t.status = base::JsonString(d, "status");
  if (auto it = d.find("images"); it != d.end() && it->is_array()) {
    for (const auto& v : *it) {
      if (v.is_string() && !base::TrimSpace(v.get<std::string>()).empty()) t.images.push_back(v.get<std::string>());
      else if (v.is_object() && !base::JsonString(v, "url").empty()) t.images.push_back(base::JsonString(v, "url"));
    }
  }
  if (t.images.empty()) {
    std::string one = base::JsonString(d, "imageUrl");
    if (!base::TrimSpace(one).empty()) t.images.push_back(one);
  }
  t.error = base::JsonString(d, "error");
  if (t.error.empty()) t.error = base::JsonString(d, "message");
  t.code = base::JsonString(d, "code");
  t.costCents = base::JsonInt(d, "costCents");
  t.genId = base::JsonString(d, "genId");
  t.workId = base::JsonString(d, "workId");
  t.workUrl = base::JsonString(d, "workUrl");
  return t;
}

bool IsBusyError(const base::Error& e) {
  const site::APIError* ae = e.As<site::APIError>();
  if (!ae) return false;
  if (ae->Status == 429) return true;
  std::string code = base::ToLower(ae->Code);
  bool busyCode = base::Contains(code, "busy") || base::Contains(code, "concurrency");
  return (ae->Status == 409 || ae->Status == 503) && busyCode;
}

bool IsQuoteExpiredError(const base::Error& e) {
  const site::APIError* ae = e.As<site::APIError>();
  if (!ae) return false;
  return ae->Code == "quote_expired" || ae->Code == "quote_required";
}

bool IsTransientError(const base::Error& e) {
  if (netutil::IsTransientReset(e)) return true;
  const site::APIError* ae = e.As<site::APIError>();
  if (!ae) return e.Is(base::ErrorKind::kNetwork);
  return ae->Status == 502 || ae->Status == 503 || ae->Status == 504;
}

std::string SiteErrorText(const base::Error& e) {
  const site::APIError* ae = e.As<site::APIError>();
  if (ae && (ae->Code == "insufficient_cash" || ae->Status == 402)) {
    std::string t = ae->Text();
    return base::Contains(t, "余额不足") ? t : "余额不足：" + t;
  }
  return e.message();
}

}  // namespace velmora::jobs
