// Shared pieces of the server tests: requests built by hand and a telemetry fake that records
// reports. The data root of the test process is TestHome() (support/data_root.h).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "http/http.h"
#include "server/server.h"
#include "server/hooks.h"
#include "support/data_root.h"

namespace velmora::testing {

inline http::Request MakeRequest(const std::string& method, const std::string& target,
                                         std::vector<std::pair<std::string, std::string>> headers = {},
                                         std::string body = {}) {
  http::Request r;
  r.method = method;
  r.SetTarget(target);
  bool host = false;
  for (auto& [k, v] : headers) {
    if (k == "Host") host = true;
    r.headers.Add(k, v);
  }
  if (!host) r.headers.Add("Host", "127.0.0.1:18520");
  r.body = std::move(body);
  return r;
}

// Records what the server reports through its telemetry hooks; Install sets those hooks.
class FakeTelemetry : public std::enable_shared_from_this<FakeTelemetry> {
 public:
  void Install(server::Hooks& hooks) {
    auto self = shared_from_this();
    hooks.ReportError = [self](const server::ErrorReport& r) { return self->ReportError(r); };
    hooks.Track = [self](const std::string& e, const base::Json& p) { self->Track(e, p); };
  }
  bool ReportError(const server::ErrorReport& r) {
    std::lock_guard<std::mutex> l(mu);
    reports.push_back(r);
    return true;
  }
  void Track(const std::string& e, const base::Json& p) {
    std::lock_guard<std::mutex> l(mu);
    tracked.emplace_back(e, p);
  }
  std::vector<server::ErrorReport> Reports() {
    std::lock_guard<std::mutex> l(mu);
    return reports;
  }
  std::mutex mu;
  std::vector<server::ErrorReport> reports;
  std::vector<std::pair<std::string, base::Json>> tracked;
};

}  // namespace velmora::testing
