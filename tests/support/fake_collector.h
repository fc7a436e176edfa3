// A fake telemetry collector on 127.0.0.1: the web service's analytics endpoint, which records
// every batch posted to it (decoded, with the headers that matter) and answers as scripted.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_http.h"

namespace velmora::testing {

struct CollectedBatch {
  std::string authorization;  // the Authorization header, empty when absent
  std::string userAgent;
  std::string contentType;
  bool validJson = false;
  nlohmann::ordered_json body;  // the decoded body (null when it was not JSON)

  std::string AnonymousID() const;
  std::string SessionID() const;
  bool HasLinkAnon() const;
  const nlohmann::ordered_json& Events() const;  // the "events" list (an empty list when absent)
  // Names of the events, in order.
  std::vector<std::string> EventNames() const;
};

class FakeCollector {
 public:
  static constexpr const char* kPath = "/api/analytics/events";

  FakeCollector();

  // Successive answers for successive batches; the last repeats. Default: 202 {"ok":true}.
  void ScriptReplies(std::vector<FakeReply> replies);

  std::string URL() const { return http_.URL(); }
  FakeHttpServer& http() { return http_; }

  std::vector<CollectedBatch> Batches() const;
  // All events of all batches, in arrival order.
  std::vector<nlohmann::ordered_json> Events() const;
  bool WaitForBatches(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  FakeHttpServer http_;
  mutable std::mutex mu_;
  std::vector<CollectedBatch> batches_;
  std::vector<FakeReply> replies_;
  size_t served_ = 0;
};

}  // namespace velmora::testing
