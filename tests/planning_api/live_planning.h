// The server in process with the small pack, the planning manager, a skill store in a temporary
// folder, the fake web service (AI endpoints) as its web-service client, and helpers that
// configure a fake provider and a fake agent tool in the settings.
#pragma once

#include <gtest/gtest.h>

#include "base/json.h"
#include "server/h_planning.h"
#include "support/raw_http.h"
#include "server/server.h"
#include "settings/settings.h"
#include "site/ai.h"
#include "skills/manager.h"
#include "support/catalog_fixture.h"
#include "support/fake_provider.h"
#include "support/provider_setting.h"
#include "support/fake_site_planning.h"
#include "support/fake_tools.h"

namespace velmora::testing {

class LivePlanning : public ::testing::Test {
 protected:
  void SetUp() override {
    SignOut();
    site::ResetEndpointMemoryForTest();
    clearAI();
    auto opened = store::DB::Open((dir.path() / "velmora.db").string());
    ASSERT_TRUE(opened);
    pack = SmallPack();
    resources::SetCurrent(pack);
    srv = std::make_unique<server::Server>("vtest");
    srv->DB = *opened;
    srv->Site = SiteClientFor(fake.URL());
    srv->Skills = std::make_shared<skills::Manager>(dir.path() / "skills");
    srv->resourceLoopDelay = std::chrono::hours(1);
    srv->Planning = server::newPlanningManager(*srv);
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
    clearAI();
  }

  static void clearAI() {
    (void)settings::Update([](settings::Settings& s) {
      s.providers = std::vector<settings::Provider>{};
      s.harnesses = {};
      s.sceneModels = {};
      s.defaultTextModel = "";
      return base::Status{};
    });
  }
  // The fake provider as the one enabled provider "fakep" with the text model "chat-1".
  void useProvider() {
    ASSERT_TRUE(UseOnlyProvider(FakeProviderSetting(provider.BaseURL(), "text", {{"chat-1", "text"}})));
  }
  // An agent tool "mytool" whose every turn prints `reply`.
  void useHarness(const std::string& reply) {
    std::string body = "cat >/dev/null\ncat <<'EOF_REPLY'\n" + reply + "\nEOF_REPLY\n";
    auto tool = WriteFakeTool(dir.path(), "fake-agent", body).string();
    settings::HarnessConfig h;
    h.id = "mytool";
    h.name = "我的工具";
    h.command = tool;
    ASSERT_TRUE(settings::Update([&](settings::Settings& s) {
      s.harnesses = {h};
      return base::Status{};
    }));
  }
  void signIn() {
    SignIn("tok-1");
    fake.site().SetToken("tok-1");
  }

  struct Answer {
    int status = 0;
    base::Json body;
  };
  Answer post(const std::string& target, const base::Json& body) { return send("POST", target, base::Marshal(body)); }
  Answer get(const std::string& target) { return send("GET", target, ""); }
  Answer send(const std::string& method, const std::string& target, const std::string& body) {
    auto r = Request(port, method, target, {{"X-Velmora-Token", srv->Token}, {"Content-Type", "application/json"}}, body);
    Answer a;
    a.status = r.status;
    if (auto p = base::ParseJSON(r.body)) a.body = *p;
    return a;
  }
  // The messages of the n-th chat request the provider received.
  base::Json providerMessages(size_t n = 0) {
    auto sent = provider.RequestsTo("/chat/completions");
    return n < sent.size() ? base::Json(sent[n].json["messages"]) : base::Json();
  }

  TempDir dir;
  FakeSitePlanning fake;
  FakeProvider provider;
  resources::PackPtr pack;
  std::unique_ptr<server::Server> srv;
  base::Context ctx = base::Context::Background();
  base::CancelFunc stop;
  int port = 0;
};

}  // namespace velmora::testing
