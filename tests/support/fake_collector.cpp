/*
 * Decodes each posted batch on a server thread and appends it, with its reply chosen, under one
 * mutex; the readers copy the list under the same mutex, so tests can inspect it while batches
 * still arrive. A batch that is not JSON is recorded too, with a null body that the accessors
 * treat as having no fields and no events.
 */
#include "support/fake_collector.h"

#include <thread>

namespace velmora::testing {

using nlohmann::ordered_json;

namespace {

std::string StringField(const ordered_json& body, const char* key) {
  if (!body.is_object()) return {};
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string CollectedBatch::AnonymousID() const { return StringField(body, "anonymousId"); }
std::string CollectedBatch::SessionID() const { return StringField(body, "sessionId"); }
bool CollectedBatch::HasLinkAnon() const { return body.is_object() && body.contains("linkAnon"); }

const ordered_json& CollectedBatch::Events() const {
  // The function returns a reference, so the fallback list must outlive the call; otherwise the
  // reference points into this batch's body.
  static const ordered_json empty = ordered_json::array();
  if (!body.is_object()) return empty;
  auto it = body.find("events");
  return it != body.end() && it->is_array() ? *it : empty;
}

std::vector<std::string> CollectedBatch::EventNames() const {
  std::vector<std::string> out;
  for (const auto& e : Events()) out.push_back(StringField(e, "event"));
  return out;
}

FakeCollector::FakeCollector() : replies_{FakeReply::Json(R"({"ok":true})", 202)} {
  http_.Handle("POST", kPath, [this](const RecordedRequest& r) {
    CollectedBatch b;
    b.authorization = r.Header("Authorization");
    b.userAgent = r.Header("User-Agent");
    b.contentType = r.Header("Content-Type");
    // With exceptions turned off, the parser reports bad input as a discarded value, which is
    // replaced by null below.
    b.body = ordered_json::parse(r.body, nullptr, false);
    b.validJson = !b.body.is_discarded();
    if (!b.validJson) b.body = nullptr;
    std::lock_guard<std::mutex> l(mu_);
    batches_.push_back(std::move(b));
    // With two replies, the third batch has served_ = 2 and gets index min(2, 1) = 1, the last
    // one. This needs a non-empty list, which is why ScriptReplies ignores an empty one.
    FakeReply reply = replies_[std::min(served_, replies_.size() - 1)];
    ++served_;
    return reply;
  });
}

void FakeCollector::ScriptReplies(std::vector<FakeReply> replies) {
  std::lock_guard<std::mutex> l(mu_);
  if (!replies.empty()) replies_ = std::move(replies);
  // Restarting the count makes the next batch get the first reply, even after earlier batches.
  served_ = 0;
}

std::vector<CollectedBatch> FakeCollector::Batches() const {
  std::lock_guard<std::mutex> l(mu_);
  return batches_;
}

std::vector<ordered_json> FakeCollector::Events() const {
  std::vector<ordered_json> out;
  for (const CollectedBatch& b : Batches()) {
    for (const auto& e : b.Events()) out.push_back(e);
  }
  return out;
}

bool FakeCollector::WaitForBatches(size_t n, std::chrono::milliseconds timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      // The lock is dropped before each sleep, so the handler can add batches meanwhile.
      std::lock_guard<std::mutex> l(mu_);
      if (batches_.size() >= n) return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace velmora::testing
