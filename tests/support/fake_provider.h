// A fake OpenAI-style provider: a real HTTP server on 127.0.0.1 (random port) that answers
// GET /v1/models, POST /v1/chat/completions with scripted replies, and POST /v1/images/generations
// and /v1/images/edits with small real PNGs (as b64_json or as a URL it serves itself). It records
// every request and counts the TCP connections it served (distinct client ports), so tests and
// benchmarks can check connection reuse.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::testing {

class FakeProvider {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::chrono::milliseconds delay{0};
  };

  struct Request {
    std::string method;
    std::string path;
    std::string authorization;
    std::string content_type;
    std::string body;
    nlohmann::ordered_json json;  // the body parsed when it is JSON, else null
    std::vector<std::string> files;  // multipart file field names, in order
    std::map<std::string, std::string> fields;  // multipart plain fields
  };

  // Ready-made chat replies.
  static Reply ChatText(const std::string& text, const std::string& finish = "stop");
  static Reply ChatTextWithUsage(const std::string& text, const nlohmann::ordered_json& usage);
  static Reply ChatParts(const std::vector<std::string>& texts);
  static Reply ChatToolCalls(const std::vector<std::pair<std::string, std::string>>& name_args,
                             const std::string& id_prefix = "call_");
  static Reply Error(int status, const std::string& message);
  static Reply Raw(int status, const std::string& body, const std::string& content_type = "application/json");

  FakeProvider();
  ~FakeProvider();
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  // "http://127.0.0.1:<port>/v1"
  std::string BaseURL() const;
  int Port() const { return port_; }

  // Chat replies are taken from the queue in order; when it is empty `default_chat` answers.
  void QueueChat(Reply r);
  void SetDefaultChat(Reply r);
  // Answer 400 to any chat request that carries `response_format` (a provider without JSON mode).
  void RejectResponseFormat(bool on) { reject_response_format_ = on; }
  // Answer 400 to any chat request that carries `prompt_cache_key`.
  void RejectCacheKey(bool on) { reject_cache_key_ = on; }
  // Answer 422 to any chat request that carries `tools`.
  void RejectTools(bool on) { reject_tools_ = on; }

  void SetModels(std::vector<std::string> ids);
  void SetModelsReply(Reply r);  // overrides the model list answer

  // Image answers: "b64" (default) or "url"; or a scripted reply for the next image call.
  void SetImageMode(const std::string& mode) {
    std::lock_guard<std::mutex> l(mu_);
    image_mode_ = mode;
  }
  void QueueImage(Reply r);
  // The PNG served for image answers (2×2 pixels).
  static std::string PNG();

  // Requires this bearer key on every call (401 otherwise); empty accepts anything.
  void RequireKey(const std::string& key) {
    std::lock_guard<std::mutex> l(mu_);
    key_ = key;
  }

  int Connections() const { return connections_.load(); }
  std::vector<Request> Requests() const;
  std::vector<Request> RequestsTo(const std::string& path_suffix) const;
  void ClearRequests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<bool> reject_response_format_{false};
  std::atomic<bool> reject_cache_key_{false};
  std::atomic<bool> reject_tools_{false};

  mutable std::mutex mu_;
  std::deque<Reply> chat_;
  Reply default_chat_;
  std::vector<std::string> models_;
  std::unique_ptr<Reply> models_reply_;
  std::string image_mode_ = "b64";
  std::deque<Reply> images_;
  std::string key_;
  std::vector<Request> requests_;

  friend struct Impl;
  void record(Request r);
};

}  // namespace velmora::testing
