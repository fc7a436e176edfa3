// A server whose skill store lies in a temporary folder and downloads through a guarded client
// that admits only the fake code host on 127.0.0.1.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "server/server.h"
#include "settings/settings.h"
#include "skills/manager.h"
#include "skills/market.h"
#include "support/fake_code_host.h"
#include "support/tempdir.h"
#include "../server/test_env.h"

namespace velmora::server {

// Gives each test a new server with its own skill store, sends requests straight to the route
// handler, and returns status, JSON and skill events. SetUp first clears what outlives a test, the
// settings file and the market cache, and only then builds the server. It subscribes after the
// built-in skill is in place and before the first request, so the queue holds what the requests
// cause.
class SkillsAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    std::filesystem::remove(std::filesystem::path(testing::TestHome()) / "settings.json", ec);
    settings::ResetForTest();
    skills::ResetMarketCacheForTest();
    srv = std::make_unique<Server>("vtest");
    skills::ManagerOptions o;
    o.http = testing::GuardedLoopbackClient(std::chrono::seconds(10), skills::kMaxPackageBytes);
    o.marketHttp = testing::GuardedLoopbackClient(std::chrono::seconds(10), skills::kMaxPackageBytes);
    o.builtinText = "---\nname: velmora-skill\n---\n# Built in\n";
    o.builtinVersion = "2.1.0";
    srv->Skills = std::make_shared<skills::Manager>(tmp.path() / "skills", o);
    ASSERT_TRUE(srv->Skills->EnsureBuiltin());
    sub = srv->events().subscribe();
    handler = srv->Handler();
  }

  // A reply that is not JSON comes back as a null Json. Without a body no Content-Type is sent.
  std::pair<int, Json> call(const std::string& method, const std::string& target, const std::string& body = "",
                            const std::string& contentType = "application/json") {
    http::RecordingWriter w;
    std::vector<std::pair<std::string, std::string>> headers{{"X-Velmora-Token", srv->Token}};
    if (!body.empty()) headers.emplace_back("Content-Type", contentType);
    auto r = testing::MakeRequest(method, target, headers, body);
    handler(w, r);
    auto j = base::ParseJSON(w.Body());
    return {w.Code(), j ? *j : Json()};
  }

  // The data of every "skills" event sent since the last call.
  std::vector<Json> skillEvents() {
    std::vector<Json> out;
    // A zero wait drains what is queued and stops. Events of other types are dropped, and calling
    // this without using the result empties the queue.
    while (auto ev = sub->Next(base::Context::Background(), std::chrono::milliseconds(0))) {
      auto j = base::ParseJSON(*ev);
      if (j && (*j)["type"] == "skills") out.push_back((*j)["data"]);
    }
    return out;
  }

  testing::TempDir tmp;
  testing::FakeCodeHost host;
  std::unique_ptr<Server> srv;
  std::shared_ptr<Hub::Subscriber> sub;
  http::HandlerFunc handler;
};

}  // namespace velmora::server
