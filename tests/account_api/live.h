// The server in process on a loopback port with a store, the account manager and the fake web
// service (account side) as its web-service client.
#pragma once

#include <gtest/gtest.h>

#include "account/manager.h"
#include "secrets/secrets.h"
#include "server/account_env.h"
#include "support/raw_http.h"
#include "server/server.h"
#include "support/fake_site_account.h"
#include "support/tempdir.h"

namespace velmora::testing {

class AccountServer : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)secrets::Delete("site-token");
    auto opened = store::DB::Open((dir / "velmora.db").string());
    ASSERT_TRUE(opened);
    db = *opened;
    srv = std::make_unique<server::Server>("vtest");
    srv->DB = db;
    site::ClientConfig cfg;
    cfg.version = "vtest";
    std::string base = fake.URL();
    cfg.base = [base] { return base; };
    cfg.token = [] { return secrets::Get("site-token"); };
    fakeClient = std::make_shared<site::Client>(std::move(cfg));
    srv->Site = fakeClient;
    srv->resourceLoopDelay = std::chrono::hours(1);
    srv->Account = std::make_shared<account::Manager>(server::accountEnv(*srv));
    auto [c, cancel] = base::WithCancel(base::Context::Background());
    stop = cancel;
    auto addr = srv->Listen(c, 0);
    ASSERT_TRUE(addr);
    port = std::atoi(addr->substr(addr->rfind(':') + 1).c_str());
  }
  void TearDown() override {
    if (srv->Account) srv->Account->LoginCancel();
    stop();
    srv->WaitShutdown();
    (void)secrets::Delete("site-token");
  }
  // Signs in as a stored token would after a restart (read by the manager on first use).
  void signIn(const std::string& token) {
    (void)secrets::Set("site-token", token);
    fake.site().SetToken(token);
    srv->Account = std::make_shared<account::Manager>(server::accountEnv(*srv));
  }

  struct Answer {
    int status = 0;
    base::Json body;
  };
  Answer call(const std::string& method, const std::string& target, const std::string& body = {}) {
    RawResponse r = Request(port, method, target, {{"X-Velmora-Token", srv->Token}}, body);
    Answer a;
    a.status = r.status;
    auto parsed = base::ParseJSON(r.body);
    if (parsed) a.body = *parsed;
    return a;
  }
  Answer get(const std::string& target) { return call("GET", target); }
  base::Json kv(const std::string& key) {
    base::Json v;
    if (!db->GetKV(key, v)) return nullptr;
    return v;
  }

  TempDir dir;
  FakeSiteAccount fake;
  std::shared_ptr<site::Client> fakeClient;  // the client of the fake service
  std::shared_ptr<store::DB> db;
  std::unique_ptr<server::Server> srv;
  base::CancelFunc stop;
  int port = 0;
};

// The next event of the given type within two seconds, or null.
inline base::Json nextEvent(server::Hub::Subscriber& sub, const std::string& type) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < deadline) {
    auto ev = sub.Next(base::Context::Background(), std::chrono::milliseconds(200));
    if (!ev) continue;
    auto j = base::Json::parse(*ev);
    if (j["type"] == type) return j["data"];
  }
  return nullptr;
}

}  // namespace velmora::testing
