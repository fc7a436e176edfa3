// The generation tests' shared pieces: the built-in reference pack made current in the test
// process's data root (TestHome()), a server on a loopback port with its job manager wired as at
// boot, an event-stream reader and small HTTP helpers.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "server/server.h"
#include "support/data_root.h"
#include "support/fake_provider.h"
#include "support/fake_site.h"
#include "support/fake_site_generate.h"

namespace velmora::testing {

// Makes the built-in pack current (once).
void EnsurePack();

struct HTTPResult {
  int status = 0;
  base::Json json;  // null when the body is not JSON
  std::string body;
};

// Reads GET /api/events in the background and keeps every "data:" frame.
class EventReader {
 public:
  EventReader(int port, const std::string& token);
  ~EventReader();
  std::vector<base::Json> Events() const;
  // Waits until an event of the type whose data matches (key == value) arrived.
  bool WaitFor(const std::string& type, const std::string& key, const std::string& value,
               std::chrono::milliseconds limit);

 private:
  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<base::Json> events_;
};

// A server with the job manager, against the fake provider and the fake web service.
class LiveServer {
 public:
  LiveServer();
  ~LiveServer();

  HTTPResult Call(const std::string& method, const std::string& target, const base::Json& body = nullptr);

  FakeProvider provider;
  FakeSite site;
  std::unique_ptr<FakeSiteGenerate> gen;
  std::shared_ptr<server::Server> srv;
  std::string token;  // the sign-in token the web-service client sees ("" = signed out)
  std::mutex tokenMu;
  int port = 0;
  std::string works;

 private:
  base::CancelFunc stop_;
};

}  // namespace velmora::testing
