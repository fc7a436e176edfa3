/*
 * Answers the AI endpoints from per-path lists of scripted replies and keeps the bodies it was
 * sent. A request is first recorded in bodies_, then next() picks the reply, so Bodies() and
 * Count() also include requests that got a 404. Both steps and the test's own calls share the maps
 * under mu_.
 */
#include "support/fake_site_planning.h"

namespace velmora::testing {

FakeSitePlanning::FakeSitePlanning() {
  for (const char* path : {kAIChat, kChatPlan, kBatchPlan, kCanvasAssistant, kArticlePlan}) {
    std::string p = path;
    site_.API("POST", p, [this, p](const RecordedRequest& r) {
      {
        // The inner scope frees mu_ before next() locks it again; std::mutex is not recursive, so
        // holding it across the call would hang.
        std::lock_guard<std::mutex> l(mu_);
        // With exceptions off, a body that is not JSON is stored as a discarded value and still
        // counts.
        bodies_[p].push_back(nlohmann::ordered_json::parse(r.body, nullptr, false));
      }
      return next(p);
    });
  }
}

void FakeSitePlanning::Script(const std::string& path, std::vector<FakeReply> replies) {
  std::lock_guard<std::mutex> l(mu_);
  replies_[path] = std::move(replies);
  // Restarts the count, so a new script begins at its first reply even after earlier requests.
  served_[path] = 0;
}

FakeReply FakeSitePlanning::AIChatContent(const std::string& content, const std::string& service) {
  nlohmann::ordered_json j = {{"ok", true},       {"capability", "text"}, {"service", service}, {"content", content},
                              {"text", "unused"}, {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 4}, {"total_tokens", 7}}}};
  return FakeReply::Json(j.dump());
}

FakeReply FakeSitePlanning::Failure(int status, const std::string& code, const std::string& message) {
  return FakeReply::Json(nlohmann::ordered_json{{"code", code}, {"message", message}}.dump(), status);
}

FakeReply FakeSitePlanning::next(const std::string& path) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = replies_.find(path);
  if (it == replies_.end() || it->second.empty()) return FakeReply::Json(R"({"code":"not_found","message":"not found"})", 404);
  size_t& n = served_[path];
  // The index stops at the last reply: with two scripted, requests 1, 2 and 3 get replies 0, 1 and
  // 1. The empty list was ruled out above, so size() - 1 cannot wrap.
  const FakeReply& r = it->second[std::min(n, it->second.size() - 1)];
  ++n;
  return r;
}

std::vector<nlohmann::ordered_json> FakeSitePlanning::Bodies(const std::string& path) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = bodies_.find(path);
  return it == bodies_.end() ? std::vector<nlohmann::ordered_json>{} : it->second;
}

size_t FakeSitePlanning::Count(const std::string& path) const { return Bodies(path).size(); }

}  // namespace velmora::testing
