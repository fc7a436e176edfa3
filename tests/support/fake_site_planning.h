// The AI side of the fake web service: the general AI chat and the studio's chat plan, batch
// plan, canvas assistant and article-plan endpoints. Each path answers a queue of scripted
// replies (the last one repeats; unset paths answer 404 like a service that lacks the endpoint)
// and records the bodies it received. Built on FakeSite, so the sign-in token check applies first.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_site.h"

namespace velmora::testing {

class FakeSitePlanning {
 public:
  static constexpr const char* kAIChat = "/api/ai/chat";
  static constexpr const char* kChatPlan = "/api/studio/chat-plan";
  static constexpr const char* kBatchPlan = "/api/studio/batch-plan";
  static constexpr const char* kCanvasAssistant = "/api/studio/canvas-assistant";
  static constexpr const char* kArticlePlan = "/api/studio/article-plan";

  FakeSitePlanning();

  FakeSite& site() { return site_; }
  std::string URL() { return site_.URL(); }

  // Scripted answers of one path, in order.
  void Script(const std::string& path, std::vector<FakeReply> replies);
  // An /api/ai/chat success answer whose content is `content`.
  static FakeReply AIChatContent(const std::string& content, const std::string& service = "velmora-text");
  // A failure answer {"code","message"} with that status.
  static FakeReply Failure(int status, const std::string& code = "upstream_error", const std::string& message = "服务出错");

  // The JSON bodies received on a path, in order.
  std::vector<nlohmann::ordered_json> Bodies(const std::string& path) const;
  size_t Count(const std::string& path) const;

 private:
  FakeReply next(const std::string& path);

  mutable std::mutex mu_;
  std::map<std::string, std::vector<FakeReply>> replies_;
  std::map<std::string, size_t> served_;
  std::map<std::string, std::vector<nlohmann::ordered_json>> bodies_;
  FakeSite site_;
};

}  // namespace velmora::testing
