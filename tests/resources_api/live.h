// The server in process on a loopback port, with a store, the small pack as current pack and
// the fake web service as its web-service client.
#pragma once

#include <gtest/gtest.h>

#include "base/strings.h"
#include "support/catalog_fixture.h"
#include "support/raw_http.h"
#include "server/server.h"

namespace velmora::testing {

class LiveServer : public ::testing::Test {
 protected:
  void SetUp() override {
    SignOut();
    auto opened = store::DB::Open((dir / "velmora.db").string());
    ASSERT_TRUE(opened);
    db = *opened;
    pack = SmallPack();
    resources::SetCurrent(pack);
    srv = std::make_unique<server::Server>("vtest");
    srv->DB = db;
    srv->Site = SiteClientFor(fake.URL());
    srv->resourceLoopDelay = std::chrono::hours(1);
    Configure();
    auto [c, cancel] = base::WithCancel(base::Context::Background());
    ctx = c;
    stop = cancel;
    auto addr = srv->Listen(ctx, 0);
    ASSERT_TRUE(addr);
    port = std::atoi(addr->substr(addr->rfind(':') + 1).c_str());
  }
  void TearDown() override {
    stop();
    srv->WaitShutdown();
    SignOut();
  }
  // Hook for fixtures that change the server before it listens.
  virtual void Configure() {}

  struct Answer {
    int status = 0;
    base::Json body;
  };
  Answer call(const std::string& method, const std::string& target) {
    RawResponse r = Request(port, method, target, {{"X-Velmora-Token", srv->Token}});
    Answer a;
    a.status = r.status;
    auto parsed = base::ParseJSON(r.body);
    if (parsed) a.body = *parsed;
    return a;
  }
  Answer get(const std::string& target) { return call("GET", target); }

  // Codes of an {items} answer, in order.
  static std::vector<std::string> codes(const base::Json& items, const char* key = "number") {
    std::vector<std::string> out;
    for (const auto& it : items) out.push_back(it.value(key, std::string()));
    return out;
  }

  void putDoc(const std::string& kind, const std::string& id, const base::Json& data, const std::string& name = {},
              const std::string& remoteID = {}) {
    store::Doc d;
    d.Kind = kind;
    d.ID = id;
    d.Name = name;
    d.Data = base::Marshal(data);
    d.RemoteID = remoteID;
    ASSERT_TRUE(db->PutDoc(d));
  }

  TempDir dir;
  FakeSiteResources fake;
  std::shared_ptr<store::DB> db;
  resources::PackPtr pack;
  std::unique_ptr<server::Server> srv;
  base::Context ctx = base::Context::Background();
  base::CancelFunc stop;
  int port = 0;
};

}  // namespace velmora::testing
