/*
 * Talks to the image service over a site client: asks for a price or the concurrency limit,
 * submits a job and reads its state. Each call sends its request through Client::Do, hands a
 * failure straight back, then passes the answer through unwrap and read into a plain struct.
 * Decoding is lenient, so a missing key shows up as a zero or empty value, and the calls that
 * cannot go on without one check for it themselves. Submit yields the task id that Task needs,
 * together with the request id. The error helpers at the end sort failures by HTTP status and
 * service code.
 */
#include "jobs/sitegen.h"

#include "base/json_codec.h"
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
  // The result refers into v, so v must outlive it. Only an object under "data" is taken as the
  // record; with "data" as null, text or a list, the outer value is used.
  if (v.is_object()) {
    auto it = v.find("data");
    if (it != v.end() && it->is_object()) return *it;
  }
  return v;
}

// The service's answers, read leniently: a key of another type counts as absent.
const base::FieldTable<Quote>& JsonTable(const Quote*) {
  using base::Field;
  static const base::FieldTable<Quote> t("jobs.Quote", {
      Field("totalCents", &Quote::totalCents).Lenient().WholeFloat(),
      Field("freeCount", &Quote::freeCount).Lenient().WholeFloat(),
      Field("unitCents", &Quote::unitCents).Lenient().WholeFloat(),
      Field("quoteId", &Quote::quoteId).Lenient(),
      Field("expiresAt", &Quote::expiresAt).Lenient(),
  });
  return t;
}

struct Limits {
  int64_t maxConcurrent = 0;
};
const base::FieldTable<Limits>& JsonTable(const Limits*) {
  static const base::FieldTable<Limits> t(
      "jobs.Limits", {base::Field("maxConcurrent", &Limits::maxConcurrent).Lenient().WholeFloat()});
  return t;
}

// A submission's answer names the task "taskId" or "id".
struct SubmittedKeys {
  // Both spellings of the id are read side by side; Submit chooses between them.
  std::string taskId, id, genId, status;
};
const base::FieldTable<SubmittedKeys>& JsonTable(const SubmittedKeys*) {
  using base::Field;
  static const base::FieldTable<SubmittedKeys> t("jobs.Submitted", {
      Field("taskId", &SubmittedKeys::taskId).Lenient(),
      Field("id", &SubmittedKeys::id).Lenient(),
      Field("genId", &SubmittedKeys::genId).Lenient(),
      Field("status", &SubmittedKeys::status).Lenient(),
  });
  return t;
}

struct ImageRecord {
  std::string url;
};
const base::FieldTable<ImageRecord>& JsonTable(const ImageRecord*) {
  static const base::FieldTable<ImageRecord> t("jobs.image", {base::Field("url", &ImageRecord::url).Lenient()});
  return t;
}
// A task's state: result images as addresses or records with a "url", or one "imageUrl"; the
// failure text as "error" or "message".
struct TaskFields {
  std::string status, imageUrl, error, message, code, genId, workId, workUrl;
  // Kept as raw Json because an element may be a string or an object; Task takes the list apart.
  Json images;
  int64_t costCents = 0;
};
const base::FieldTable<TaskFields>& JsonTable(const TaskFields*) {
  using base::Field;
  static const base::FieldTable<TaskFields> t("jobs.TaskState", {
      Field("status", &TaskFields::status).Lenient(),
      Field("images", &TaskFields::images),
      Field("imageUrl", &TaskFields::imageUrl).Lenient(),
      Field("error", &TaskFields::error).Lenient(),
      Field("message", &TaskFields::message).Lenient(),
      Field("code", &TaskFields::code).Lenient(),
      Field("costCents", &TaskFields::costCents).Lenient().WholeFloat(),
      Field("genId", &TaskFields::genId).Lenient(),
      Field("workId", &TaskFields::workId).Lenient(),
      Field("workUrl", &TaskFields::workUrl).Lenient(),
  });
  return t;
}

// Every key is lenient: only an answer that is not an object fails, and it reads as empty.
template <class T>
T read(const Json& v) {
  // The typed null pointer is never followed; it only selects the JsonTable overload for T. The
  // decode status is dropped, so callers must test the fields they depend on.
  T out;
  if (v.is_object()) (void)JsonTable(static_cast<const T*>(nullptr)).Decode(v, out);
  return out;
}

}  // namespace

// Case and surrounding blanks do not matter: " Succeeded " is done. A status in neither this list
// nor the one in Failed, an empty one included, makes both false, so "not done" does not mean
// failed.
bool TaskState::Done() const {
  std::string s = lowerTrim(status);
  return s == "done" || s == "succeeded" || s == "success" || s == "completed";
}

bool TaskState::Failed() const {
  std::string s = lowerTrim(status);
  return s == "failed" || s == "error" || s == "canceled" || s == "cancelled";
}

// No field of the answer is required: one without the known keys gives a Quote of zeros with an
// empty quoteId, not an error.
base::Result<Quote> RequestQuote(const site::Client& c, const base::Context& ctx, const QuoteRequest& q) {
  Json body{{"model", q.model},
            {"resolution", q.resolution},
            {"quality", q.quality},
            {"count", q.count},
            {"refCount", q.refCount}};
  Json out;
  VTRY(c.Do(ctx, "POST", site::paths::kStudioQuote, &body, &out));
  return read<Quote>(unwrap(out));
}

base::Result<int> RequestLimits(const site::Client& c, const base::Context& ctx) {
  Json out;
  VTRY(c.Do(ctx, "GET", site::paths::kStudioLimits, nullptr, &out));
  int64_t n = read<Limits>(unwrap(out)).maxConcurrent;
  // A missing or mistyped limit reads as 0 and fails here instead of passing for a limit of none.
  if (n <= 0) return base::Fail("官网未返回并发上限");
  // Capped while still 64 bits wide, so a huge number cannot overflow the int: 500 becomes 64, 3
  // stays 3.
  return static_cast<int>(std::min<int64_t>(n, 64));
}

base::Result<Submitted> Submit(const site::Client& c, const base::Context& ctx, const SubmitRequest& r) {
  Json body{{"requestId", r.requestId},   {"model", r.model},         {"prompt", r.prompt},
            {"ratio", r.ratio},           {"resolution", r.resolution}, {"quality", r.quality},
            {"images", r.images},         {"visibility", r.visibility}, {"clientRunId", r.clientRunId}};
  // Optional keys are left out when empty instead of being sent as empty strings.
  if (!r.mask.empty()) body["mask"] = r.mask;
  if (!r.quoteId.empty()) body["quoteId"] = r.quoteId;
  Json out;
  VTRY(c.Do(ctx, "POST", site::paths::kStudioGenerate, &body, &out));
  auto k = read<SubmittedKeys>(unwrap(out));
  // "taskId" wins over "id"; an answer with only "id": "a7" gives taskId "a7". With neither there
  // is nothing to poll, so the submission is reported as failed.
  Submitted s{k.taskId.empty() ? k.id : k.taskId, k.genId, k.status};
  if (s.taskId.empty()) return base::Fail("官网未返回任务编号");
  return s;
}

// An error here means the query itself failed. A task that failed at the service comes back as a
// normal TaskState, so callers must also check Failed().
base::Result<TaskState> Task(const site::Client& c, const base::Context& ctx, const std::string& taskID,
                             const std::string& requestID) {
  std::string path = std::string(site::paths::kStudioTasks) + "?id=" + netutil::QueryEscape(taskID) +
                     "&requestId=" + netutil::QueryEscape(requestID);
  Json out;
  VTRY(c.Do(ctx, "GET", path, nullptr, &out));
  auto f = read<TaskFields>(unwrap(out));
  TaskState t;
  t.status = f.status;
  if (f.images.is_array()) {
    for (const auto& v : f.images) {
      // A blank string falls through to the record branch, where read gives an empty url for a
      // non-object, so it is skipped. ["u1", {"url": "u2"}, "", 5] yields u1 and u2.
      if (v.is_string() && !base::TrimSpace(v.get<std::string>()).empty()) {
        t.images.push_back(v.get<std::string>());
      } else if (auto rec = read<ImageRecord>(v); !rec.url.empty()) {
        t.images.push_back(rec.url);
      }
    }
  }
  // The single address is used only if the list gave nothing, so an answer carrying both does not
  // yield the picture twice.
  if (t.images.empty() && !base::TrimSpace(f.imageUrl).empty()) t.images.push_back(f.imageUrl);
  t.error = f.error.empty() ? f.message : f.error;
  t.code = f.code;
  t.costCents = f.costCents;
  t.genId = f.genId;
  t.workId = f.workId;
  t.workUrl = f.workUrl;
  return t;
}

// 429 is enough by itself, while 409 and 503 have other causes and need the code as well: 409 with
// "CONCURRENCY_LIMIT" is busy, 409 with "conflict" is not. A busy 503 also satisfies
// IsTransientError, so a caller that treats the two differently must ask here first.
bool IsBusyError(const base::Error& e) {
  const site::APIError* ae = e.As<site::APIError>();
  if (!ae) return false;
  if (ae->Status == 429) return true;
  std::string code = base::ToLower(ae->Code);
  bool busyCode = base::Contains(code, "busy") || base::Contains(code, "concurrency");
  return (ae->Status == 409 || ae->Status == 503) && busyCode;
}

// The status plays no part, and the codes are compared exactly, case included.
bool IsQuoteExpiredError(const base::Error& e) {
  const site::APIError* ae = e.As<site::APIError>();
  if (!ae) return false;
  return ae->Code == "quote_expired" || ae->Code == "quote_required";
}

bool IsTransientError(const base::Error& e) {
  if (netutil::IsTransientReset(e)) return true;
  const site::APIError* ae = e.As<site::APIError>();
  // Without a service answer the error kind decides; once there is one, only its status counts.
  if (!ae) return e.Is(base::ErrorKind::kNetwork);
  return ae->Status == 502 || ae->Status == 503 || ae->Status == 504;
}

std::string SiteErrorText(const base::Error& e) {
  const site::APIError* ae = e.As<site::APIError>();
  if (ae && (ae->Code == "insufficient_cash" || ae->Status == 402)) {
    std::string t = ae->Text();
    // The prefix is added only when the service's text lacks it, so the message does not say it
    // twice.
    return base::Contains(t, "余额不足") ? t : "余额不足：" + t;
  }
  return e.message();
}

}  // namespace velmora::jobs
