// POST /api/telemetry/event and GET /api/telemetry/inspect through the real router, with the
// telemetry client wired as the entry wires it (settings, secret store) and a fake collector as
// the web service.
#include <gtest/gtest.h>

#include "appdir/appdir.h"
#include "appdir/internal.h"
#include "cmd/velmora/entry.h"
#include "secrets/secrets.h"
#include "support/raw_http.h"
#include "server/server.h"
#include "settings/settings.h"
#include "support/fake_collector.h"
#include "support/tempdir.h"
#include "telemetry/client.h"

namespace velmora::testing {
namespace {

using base::Json;

class TelemetryAPI : public ::testing::Test {
 protected:
  TelemetryAPI() : home_("VELMORA_HOME", (dir_.path() / "root").string()) {}

  void SetUp() override {
    appdir::ResetForTest();
    settings::ResetForTest();
    (void)secrets::Set("site-token", "tok-9");
    ASSERT_TRUE(settings::Update([&](settings::Settings& s) -> base::Status {
      s.siteBase = collector_.URL();
      return {};
    }));
    srv_ = std::make_unique<server::Server>("vtest");
    tel_ = cmd::newTelemetry();
    cmd::wireTelemetry(*srv_, tel_);
    auto [c, cancel] = base::WithCancel(base::Context::Background());
    stop_ = cancel;
    auto addr = srv_->Listen(c, 0);
    ASSERT_TRUE(addr);
    port_ = std::atoi(addr->substr(addr->rfind(':') + 1).c_str());
  }
  void TearDown() override {
    stop_();
    srv_->WaitShutdown();
    (void)secrets::Delete("site-token");
    settings::ResetForTest();
    appdir::ResetForTest();
  }

  void Consent(bool disabled = false) {
    ASSERT_TRUE(settings::Update([&](settings::Settings& s) -> base::Status {
      s.privacyConsentVersion = "2026-11";
      s.privacyConsentAt = "2026-12-26T10:00:00+08:00";
      s.telemetryDisabled = disabled;
      return {};
    }));
  }

  struct Answer {
    int status = 0;
    Json body;
  };
  Answer Call(const std::string& method, const std::string& target, const std::string& body = {}) {
    RawResponse r = Request(port_, method, target,
                            {{"X-Velmora-Token", srv_->Token}, {"Content-Type", "application/json"}}, body);
    Answer a;
    a.status = r.status;
    if (auto parsed = base::ParseJSON(r.body)) a.body = *parsed;
    return a;
  }
  Answer Post(const Json& body) { return Call("POST", "/api/telemetry/event", base::Marshal(body)); }
  Json Inspect() {
    Answer a = Call("GET", "/api/telemetry/inspect");
    EXPECT_EQ(a.status, 200);
    return a.body;
  }
  std::vector<Json> FlushedEvents() {
    tel_->Flush(base::Context::Background());
    return collector_.Events();
  }

  TempDir dir_;
  ScopedEnv home_;
  FakeCollector collector_;
  std::unique_ptr<server::Server> srv_;
  std::shared_ptr<telemetry::Client> tel_;
  base::CancelFunc stop_;
  int port_ = 0;
};

TEST_F(TelemetryAPI, AFreshInstallAcceptsEventsButKeepsAndShowsNothing) {
  Answer a = Post(Json{{"event", "client_tab_view"}, {"props", {{"tab", "works"}}}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, (Json{{"ok", true}}));
  EXPECT_EQ(Post(Json{{"event", "client_error"}, {"props", {{"message", "x"}}}}).body["ok"], true);
  EXPECT_EQ(tel_->QueuedForTest(), 0u);

  Json j = Inspect();
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["enabled"], false);
  EXPECT_EQ(j["hasConsent"], false);
  EXPECT_EQ(j["telemetryDisabled"], true);
  EXPECT_EQ(j["currentConsentVersion"], "2026-11");
  EXPECT_EQ(j["privacyConsentVersion"], "");
  EXPECT_EQ(j["sessionId"], "");
  EXPECT_EQ(j["anonymousId"], "");
  EXPECT_EQ(j["recentBatches"], Json::array());
  EXPECT_EQ(j["allowedEvents"], Json(telemetry::AllowedEvents()));
  EXPECT_EQ(j["blockedKeywords"], Json(telemetry::BlockedKeywords()));
  EXPECT_TRUE(FlushedEvents().empty());
  EXPECT_TRUE(settings::Get().telemetryId.empty());  // inspection never creates the id
}

TEST_F(TelemetryAPI, ConsentWithTelemetryDisabledStillSendsNothing) {
  Consent(/*disabled=*/true);
  Post(Json{{"event", "client_tab_view"}, {"props", {{"tab", "works"}}}});
  EXPECT_EQ(tel_->QueuedForTest(), 0u);
  Json j = Inspect();
  EXPECT_EQ(j["enabled"], false);
  EXPECT_EQ(j["hasConsent"], true);
  EXPECT_EQ(j["anonymousId"], "");
}

TEST_F(TelemetryAPI, OnlyThePagesOwnEventsAreAccepted) {
  Consent();
  for (const char* name : {"client_launch", "client_crash", "client_heartbeat", "client_update_applied", "nope"}) {
    EXPECT_EQ(Post(Json{{"event", name}, {"props", Json::object()}}).body["ok"], true) << name;
  }
  EXPECT_EQ(tel_->QueuedForTest(), 0u);
  Post(Json{{"event", " client_tab_view "}, {"props", {{"tab", "works"}, {"authorName", "zhang"}}}});
  Post(Json{{"event", "client_feature_used"}, {"props", {{"feature", "batch"}}}});
  auto events = FlushedEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["event"], "client_tab_view");
  EXPECT_EQ(events[0]["props"]["tab"], "works");
  EXPECT_FALSE(events[0]["props"].contains("authorName"));
  EXPECT_EQ(events[1]["props"]["feature"], "batch");
}

TEST_F(TelemetryAPI, PageErrorsBecomeFrontendReports) {
  Consent();
  Post(Json{{"event", "client_error"},
            {"props",
             {{"category", "api_5xx"},
              {"severity", 3},
              {"route", "GET /api/works/run_1?x=1"},
              {"location", "app.js:1:2"},
              {"domain", "https://CDN.example.com/a"},
              {"status", "500"},
              {"message", "failed for zhang@example.com"},
              {"stack", "at f (app.js:1)"}}}});
  Post(Json{{"event", "client_error"}, {"props", {{"message", "other"}, {"status", 404.9}}}});
  auto events = FlushedEvents();
  ASSERT_EQ(events.size(), 2u);
  const Json& p = events[0]["props"];
  EXPECT_EQ(p["source"], "frontend");
  EXPECT_EQ(p["category"], "api_5xx");
  EXPECT_EQ(p["severity"], "error");  // a severity that is not text counts as none
  EXPECT_EQ(p["route"], "GET /api/works/run_1?<REDACTED>");
  EXPECT_EQ(p["domain"], "cdn.example.com");
  EXPECT_FALSE(p.contains("status"));  // a text status is no status
  EXPECT_EQ(p["message"], "failed for <EMAIL>");
  EXPECT_EQ(p["stack"], "at f (app.js:1)");
  EXPECT_EQ(events[1]["props"]["status"], 404);
  EXPECT_EQ(events[1]["props"]["category"], "runtime_error");
}

TEST_F(TelemetryAPI, BodiesThatCannotBeDecodedAreRefused) {
  Consent();
  EXPECT_EQ(Call("POST", "/api/telemetry/event", "").body, (Json{{"ok", true}}));
  EXPECT_EQ(Call("POST", "/api/telemetry/event", "null").body["ok"], true);
  for (const char* bad : {"{", R"({"event": 5})", R"({"event":"client_tab_view","props":[1]})", "[]"}) {
    Answer a = Call("POST", "/api/telemetry/event", bad);
    EXPECT_EQ(a.status, 400) << bad;
    EXPECT_EQ(a.body.value("error", std::string()).rfind("请求格式错误：", 0), 0u) << bad << " " << a.body.dump();
  }
  EXPECT_EQ(tel_->QueuedForTest(), 0u);
}

TEST_F(TelemetryAPI, InspectionShowsTheInstallIdAndTheBatchesAsSent) {
  Consent();
  Post(Json{{"event", "client_tab_view"}, {"props", {{"tab", "works"}}}});
  tel_->Flush(base::Context::Background());
  ASSERT_EQ(collector_.Batches().size(), 1u);
  const auto batch = collector_.Batches()[0];

  Json j = Inspect();
  std::string id = settings::Get().telemetryId;
  EXPECT_EQ(id.rfind("dc_", 0), 0u);
  EXPECT_EQ(j["enabled"], true);
  EXPECT_EQ(j["anonymousId"], id);
  EXPECT_EQ(batch.AnonymousID(), id);
  EXPECT_EQ(batch.authorization, "Bearer tok-9");
  EXPECT_EQ(j["sessionId"], tel_->SessionID());
  EXPECT_EQ(j["privacyConsentAt"], "2026-12-26T10:00:00+08:00");
  ASSERT_EQ(j["recentBatches"].size(), 1u);
  EXPECT_EQ(j["recentBatches"][0]["eventCount"], 1);
  EXPECT_EQ(j["recentBatches"][0]["events"], batch.Events());

  // Withdrawing consent hides the ids at once.
  Consent(/*disabled=*/true);
  j = Inspect();
  EXPECT_EQ(j["anonymousId"], "");
  EXPECT_EQ(j["sessionId"], "");
}

TEST_F(TelemetryAPI, TheServersHooksReachTheClient) {
  Consent();
  EXPECT_TRUE(srv_->hooks.ReportError(
      server::ErrorReport{"http_5xx", "", "", "GET /api/x", "wrap", "", 503, "upstream down", ""}));
  srv_->hooks.Track("client_generate_done", Json{{"providerMode", "site"}, {"ok", true}, {"count", 2}});
  auto events = FlushedEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["event"], "client_error");
  EXPECT_EQ(events[0]["props"]["status"], 503);
  EXPECT_EQ(events[0]["props"]["location"], "wrap");
  EXPECT_EQ(events[0]["props"]["source"], "backend");
  EXPECT_EQ(events[1]["props"]["count"], 2);
}

}  // namespace
}  // namespace velmora::testing
