/*
 * Simulates a paid image-generation service on a FakeSite: quote, submit, poll, then download. A
 * submission becomes a Task in tasks_, and polling is what moves it forward, since no timer or
 * worker runs. The setters change shared fields under mu_, and the handlers read them on each
 * request, so a test can switch behaviour midway. Quote ids are stored with a task but not checked
 * against the quotes handed out.
 */
#include "support/fake_site_generate.h"

#include <nlohmann/json.hpp>

#include "site/paths.h"
#include "support/fake_provider.h"

namespace velmora::testing {

namespace {
using J = nlohmann::ordered_json;
// Never throws: a body that does not parse becomes an empty object, so the value() lookups fall
// back to their defaults.
J parse(const std::string& body) {
  J j = J::parse(body, nullptr, false);
  return j.is_discarded() ? J::object() : j;
}
}  // namespace

// The handlers capture this, so the object must stay alive for as long as the site can receive
// requests.
FakeSiteGenerate::FakeSiteGenerate(FakeSite& site) : site_(site) {
  site_.API("POST", std::string(site::paths::kStudioQuote), [this](const RecordedRequest& r) {
    J b = parse(r.body);
    std::lock_guard<std::mutex> l(mu_);
    quotes_++;
    int64_t count = b.value("count", int64_t(1));
    // Free images cannot exceed the count. With count 4, one free and a unit price of 10, the
    // total is (4 - 1) × 10 = 30. Quoting does not use up the free allowance.
    int64_t free = std::min<int64_t>(free_, count);
    J out{{"totalCents", (count - free) * unit_},
          {"freeCount", free},
          {"unitCents", unit_},
          {"quoteId", "q" + std::to_string(quotes_)},
          {"expiresAt", "2099-01-01T00:00:00Z"}};
    return FakeReply::Json(out.dump());
  });
  site_.API("GET", std::string(site::paths::kStudioLimits), [this](const RecordedRequest&) {
    std::lock_guard<std::mutex> l(mu_);
    return FakeReply::Json(J{{"maxConcurrent", maxConcurrent_}}.dump());
  });
  site_.API("POST", std::string(site::paths::kStudioGenerate), [this](const RecordedRequest& r) {
    J b = parse(r.body);
    std::lock_guard<std::mutex> l(mu_);
    // Counts every attempt that passes the token check, including those refused below.
    submissions_++;
    // The scripted failures apply in the order busy, expired quote, transient, and each request
    // uses up one. After BusyNext(2) and TransientNext(1), the first two submissions get 429, the
    // third 502, and the fourth goes on.
    if (busy_ > 0) {
      busy_--;
      return FakeReply::Json(R"({"code":"busy","message":"排队中"})", 429);
    }
    if (expire_ > 0) {
      expire_--;
      return FakeReply::Json(R"({"code":"quote_expired","message":"报价已过期"})", 409);
    }
    if (transient_ > 0) {
      transient_--;
      return FakeReply::Json(R"({"message":"bad gateway"})", 502);
    }
    if (cash_) return FakeReply::Json(R"({"code":"insufficient_cash","message":"余额不足"})", 402);
    std::string reqID = b.value("requestId", "");
    auto it = byRequest_.find(reqID);
    // requestId makes submission idempotent: a repeated id skips this block and gets the existing
    // task back, so a retry adds no second task. An empty id always creates a new one.
    if (it == byRequest_.end() || reqID.empty()) {
      Task t;
      t.id = "t" + std::to_string(tasks_.size() + 1);
      t.requestId = reqID;
      t.model = b.value("model", "");
      t.prompt = b.value("prompt", "");
      t.quoteId = b.value("quoteId", "");
      t.visibility = b.value("visibility", "");
      if (b.contains("images") && b["images"].is_array()) t.images = b["images"].size();
      tasks_.push_back(t);
      // Stores an index rather than a pointer, because push_back may move the tasks.
      if (!reqID.empty()) byRequest_[reqID] = tasks_.size() - 1;
      active_++;
      maxActive_ = std::max(maxActive_, active_);
      it = byRequest_.find(reqID);
      // Reached only for an empty requestId, which has no map entry to look up below.
      if (it == byRequest_.end()) return FakeReply::Json(J{{"taskId", t.id}, {"genId", "g-" + t.id}}.dump());
    }
    const Task& t = tasks_[it->second];
    return FakeReply::Json(J{{"taskId", t.id}, {"genId", "g-" + t.id}, {"status", "queued"}}.dump());
  });
  site_.API("GET", std::string(site::paths::kStudioTasks), [this](const RecordedRequest& r) {
    std::string id = r.Query("id");
    std::lock_guard<std::mutex> l(mu_);
    for (auto& t : tasks_) {
      if (t.id != id) continue;
      t.polls++;
      // With pollsBeforeDone_ at 2, polls 1 and 2 answer "running" and poll 3 finishes the task.
      if (never_ || t.polls <= pollsBeforeDone_) return FakeReply::Json(J{{"status", "running"}}.dump());
      // A client may poll again after the end; the flag makes active_ drop only once per task.
      // Failed tasks pass here too, so they also free their slot.
      if (!t.finished) {
        t.finished = true;
        active_--;
      }
      if (!failMsg_.empty()) {
        return FakeReply::Json(J{{"status", "failed"}, {"error", failMsg_}, {"code", failCode_}}.dump());
      }
      J out{{"status", "done"},
            {"images", J::array({site_.URL() + "/generated/" + t.id + ".png"})},
            {"costCents", unit_},
            {"genId", "g-" + t.id}};
      if (work_) {
        out["workId"] = "w-" + t.id;
        out["workUrl"] = site_.URL() + "/t/work-w-" + t.id;
      }
      return FakeReply::Json(out.dump());
    }
    return FakeReply::Json(R"({"code":"not_found","message":"任务不存在"})", 404);
  });
  // Registered directly on the HTTP server, so image downloads need no token, unlike the API
  // routes above.
  site_.http().Handle("GET", "/generated/*", [this](const RecordedRequest&) {
    std::lock_guard<std::mutex> l(mu_);
    if (notImage_) return FakeReply::Bytes("<html>oops</html>", "text/html");
    return FakeReply::Bytes(FakeProvider::PNG(), "image/png");
  });
}

void FakeSiteGenerate::SetPrice(int64_t unitCents, int64_t freeCount) {
  std::lock_guard<std::mutex> l(mu_);
  unit_ = unitCents;
  free_ = freeCount;
}
void FakeSiteGenerate::SetMaxConcurrent(int n) {
  std::lock_guard<std::mutex> l(mu_);
  maxConcurrent_ = n;
}
void FakeSiteGenerate::SetPollsBeforeDone(int n) {
  std::lock_guard<std::mutex> l(mu_);
  pollsBeforeDone_ = n;
}
void FakeSiteGenerate::BusyNext(int n) {
  std::lock_guard<std::mutex> l(mu_);
  busy_ = n;
}
void FakeSiteGenerate::ExpireQuoteNext(int n) {
  std::lock_guard<std::mutex> l(mu_);
  expire_ = n;
}
void FakeSiteGenerate::TransientNext(int n) {
  std::lock_guard<std::mutex> l(mu_);
  transient_ = n;
}
void FakeSiteGenerate::InsufficientCash(bool on) {
  std::lock_guard<std::mutex> l(mu_);
  cash_ = on;
}
void FakeSiteGenerate::FailTasks(std::string message, std::string code) {
  std::lock_guard<std::mutex> l(mu_);
  failMsg_ = std::move(message);
  failCode_ = std::move(code);
}
void FakeSiteGenerate::ResultNotImage(bool on) {
  std::lock_guard<std::mutex> l(mu_);
  notImage_ = on;
}
void FakeSiteGenerate::NeverFinish(bool on) {
  std::lock_guard<std::mutex> l(mu_);
  never_ = on;
}
void FakeSiteGenerate::WithWork(bool on) {
  std::lock_guard<std::mutex> l(mu_);
  work_ = on;
}
int FakeSiteGenerate::Quotes() const {
  std::lock_guard<std::mutex> l(mu_);
  return quotes_;
}
int FakeSiteGenerate::Submissions() const {
  std::lock_guard<std::mutex> l(mu_);
  return submissions_;
}
// A copy taken under the lock, so the poll counts in it do not change afterwards.
std::vector<FakeSiteGenerate::Task> FakeSiteGenerate::Tasks() const {
  std::lock_guard<std::mutex> l(mu_);
  return tasks_;
}
// The highest number of tasks open at once. A task stays open until a poll sees it finish, so one
// that is never polled keeps counting.
int FakeSiteGenerate::MaxActive() const {
  std::lock_guard<std::mutex> l(mu_);
  return maxActive_;
}

}  // namespace velmora::testing
